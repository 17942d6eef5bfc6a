// The Mergin Maps provider: short Python scripts over the Mergin Maps
// client library, run by the configured interpreter. The account travels
// only in the child's environment.
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "source/project.h"
#include "strx/ascii.h"
#include "sync/engine.h"
#include "sync/readers.h"

namespace mirelo::sync {

namespace {

using nlohmann::json;

// Head of every script: reads the service URL without its trailing slash and the account from the
// child's environment, and builds the one client the body uses.
constexpr char kMerginPrelude[] = R"PY(import json, os, sys
from mergin import MerginClient
url = os.environ.get("MERGIN_URL", "").rstrip("/")
mc = MerginClient(url, login=os.environ.get("MERGIN_USERNAME", ""), password=os.environ.get("MERGIN_PASSWORD", ""))
)PY";

// Lists projects under the created and shared flags, trying the client's listing calls in turn and
// skipping a flag when they fail. Rows are deduplicated by path, or by name when there is no path,
// so a project under both flags appears once; a dict reply is unwrapped through projects or items.
constexpr char kMerginListScript[] = R"PY(
def fetch(flag):
    try:
        return mc.paginated_projects_list(flag=flag)
    except TypeError:
        return mc.projects_list(flag=flag)
    except Exception:
        try:
            return mc.get_projects(flag=flag)
        except Exception:
            return None
out, seen = [], set()
for flag in ("created", "shared"):
    rows = fetch(flag)
    if rows is None:
        continue
    if isinstance(rows, dict):
        rows = rows.get("projects") or rows.get("items") or []
    for row in rows:
        if not isinstance(row, dict):
            continue
        ns = row.get("namespace") or row.get("workspace") or ""
        name = row.get("name") or ""
        path = row.get("path") or (ns + "/" + name if ns and name else name)
        key = path or name
        if not key or key in seen:
            continue
        seen.add(key)
        version = row.get("version") or row.get("latest_version") or ""
        out.append({"id": str(row.get("id") or path or name), "name": name or path, "path": path,
                    "namespace": ns, "version": str(version)})
print(json.dumps(out))
)PY";

// Prints one object for MERGIN_PROJECT listing only its .gpkg files, matched without case, each
// named by its last path segment.
constexpr char kMerginInfoScript[] = R"PY(
project = os.environ.get("MERGIN_PROJECT", "")
info = mc.project_info(project)
files = []
for f in info.get("files") or []:
    path = f.get("path") or f.get("name") or ""
    if path.lower().endswith(".gpkg"):
        files.append({"name": path.split("/")[-1], "path": path,
                      "checksum": f.get("checksum") or f.get("md5") or "", "size": f.get("size") or 0})
print(json.dumps({"id": str(info.get("id") or project), "name": info.get("name") or project,
                  "path": project, "namespace": info.get("namespace") or "",
                  "version": str(info.get("version") or ""), "files": files}))
)PY";

// Pulls when dest already holds a .mergin folder; otherwise empties dest, removing real
// directories recursively and unlinking files and links, then downloads afresh.
constexpr char kMerginDownloadScript[] = R"PY(
import shutil
project = os.environ.get("MERGIN_PROJECT", "")
dest = os.environ.get("MERGIN_DEST", ".")
if os.path.isdir(os.path.join(dest, ".mergin")):
    mc.pull_project(dest)
else:
    if os.path.isdir(dest):
        for entry in os.listdir(dest):
            p = os.path.join(dest, entry)
            if os.path.isdir(p) and not os.path.islink(p):
                shutil.rmtree(p)
            else:
                os.remove(p)
    mc.download_project(project, dest)
)PY";

// A blank URL uses the default service; the prelude strips the trailing slash again.
std::string MerginServiceURL(std::string_view raw) {
  std::string url = strx::Trim(raw);
  if (url.empty()) return std::string(source::kMerginMapsDefaultURL) + "/";
  return url;
}

class MerginProvider : public Provider {
 public:
  explicit MerginProvider(std::shared_ptr<const Runtime> rt) : rt_(std::move(rt)) {}

  std::string Type() const override { return "merginmaps"; }

  Result<std::vector<Project>> ListProjects(const ctx::Context& ctx, const Credentials& creds) override {
    MIRELO_ASSIGN_OR_RETURN(ToolRun run, Python(ctx, creds, kMerginListScript, {}, "", rt_->ListTimeout()));
    if (!run.ok()) return Fail(ToolError(run, creds.password, "Mergin Maps projects could not be listed."));
    // Only the first JSON value of stdout is read, and it must be an array of objects or nulls;
    // one bad row rejects the whole listing.
    json rows = json::parse(FirstJSON(run.result.stdout_text), nullptr, false);
    bool ok = rows.is_array();
    for (const json& r : ok ? rows : json::array()) ok = ok && (r.is_object() || r.is_null());
    if (!ok) return Fail(encerr::Error::New("sync_failed", "Mergin Maps project listing was not valid JSON."));
    std::vector<Project> out;
    for (const json& r : rows) {
      // Null rows become empty objects and are then dropped by the path-and-name check.
      const json row = r.is_null() ? json::object() : r;
      Project p{StringField(row, "id"), StringField(row, "name"), StringField(row, "path"),
                StringField(row, "namespace"), StringField(row, "version"), ""};
      // {"namespace":"ws","name":"roads"} gives path "ws/roads"; id and name then fall back to the
      // path when missing.
      if (p.path.empty() && !p.namespace_.empty() && !p.name.empty()) p.path = p.namespace_ + "/" + p.name;
      if (p.id.empty()) p.id = p.path;
      if (p.name.empty()) p.name = p.path;
      if (p.path.empty() && p.name.empty()) continue;
      out.push_back(std::move(p));
    }
    return out;
  }

  Result<ProjectInfo> InspectProject(const ctx::Context& ctx, const Credentials& creds,
                                     const source::ProjectResource& res) override {
    const std::string name = MerginProjectName(res);
    if (name.empty()) return Fail(encerr::Error::New("invalid_parameter", "A Mergin Maps project is required."));
    MIRELO_ASSIGN_OR_RETURN(ToolRun run, Python(ctx, creds, kMerginInfoScript, {"MERGIN_PROJECT=" + name}, "",
                                                rt_->ListTimeout()));
    if (!run.ok()) return Fail(ToolError(run, creds.password, "The Mergin Maps project could not be inspected."));
    json obj = json::parse(FirstJSON(run.result.stdout_text), nullptr, false);
    if (!obj.is_object()) {
      return Fail(encerr::Error::New("sync_failed", "Mergin Maps project info was not valid JSON."));
    }
    ProjectInfo info;
    info.project.id = StringField(obj, "id");
    info.project.name = StringField(obj, "name");
    // Path falls back to the requested name when the reply omits it.
    info.project.path = FirstNonEmpty({StringField(obj, "path"), name});
    info.project.namespace_ = StringField(obj, "namespace");
    info.project.version = StringField(obj, "version");
    // The project version doubles as the change token.
    info.change_token = StringField(obj, "version");
    auto files = obj.find("files");
    if (files != obj.end() && files->is_array()) {
      for (const json& f : *files) {
        if (!f.is_object()) continue;
        const std::string path = FirstNonEmpty({StringField(f, "path"), StringField(f, "name")});
        // Files are filtered again here, whatever the script sent.
        if (!IsGeoPackage(path)) continue;
        info.geopackages.push_back(GeoPackage{std::string(LastElement(path)), path, "",
                                              StringField(f, "checksum"),
                                              static_cast<int64_t>(NumberField(f, "size"))});
      }
    }
    return info;
  }

  Result<std::string> ChangeToken(const ctx::Context& ctx, const Credentials& creds,
                                  const source::ProjectResource& res) override {
    // Each token costs a full project inspection through the script.
    MIRELO_ASSIGN_OR_RETURN(ProjectInfo info, InspectProject(ctx, creds, res));
    if (strx::IsBlank(info.change_token)) {
      return Fail(encerr::Error::New("sync_failed", "The Mergin Maps project has no remote version."));
    }
    return strx::Trim(info.change_token);
  }

  Result<DownloadResult> Download(const ctx::Context& ctx, const Credentials& creds,
                                  const source::ProjectResource& res, const std::string& dir) override {
    std::error_code ec;
    // The directory must exist because it becomes the script's working directory.
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail(encerr::WrapInternal(encerr::Error("mkdir " + dir + ": " + ec.message())));
    MIRELO_ASSIGN_OR_RETURN(
        ToolRun run, Python(ctx, creds, kMerginDownloadScript,
                            {"MERGIN_PROJECT=" + MerginProjectName(res), "MERGIN_DEST=."}, dir, rt_->RunTimeout()));
    if (!run.ok()) return Fail(ToolError(run, creds.password, "The Mergin Maps project could not be downloaded."));
    MIRELO_ASSIGN_OR_RETURN(std::string gpkg, FindDownloadedGpkg(dir, res));
    // The token comes from a separate inspection run after the download finishes.
    MIRELO_ASSIGN_OR_RETURN(std::string token, ChangeToken(ctx, creds, res));
    return DownloadResult{std::move(gpkg), std::move(token), dir};
  }

 private:
  Result<ToolRun> Python(const ctx::Context& ctx, const Credentials& creds, const char* body,
                         std::vector<std::string> own_env, const std::string& dir,
                         std::chrono::nanoseconds timeout) {
    // The service URL must pass the runtime's check before any script runs.
    MIRELO_RETURN_IF_ERROR(rt_->CheckServiceURL(ctx, creds.url));
    // The account travels only in these variables; script-specific ones are appended after them.
    std::vector<std::string> env{"MERGIN_URL=" + MerginServiceURL(creds.url),
                                 "MERGIN_USERNAME=" + creds.username, "MERGIN_PASSWORD=" + creds.password};
    env.insert(env.end(), own_env.begin(), own_env.end());
    // The prelude and body are joined into one program passed with -c.
    return rt_->Run(ctx, dir, rt_->MerginPython(), timeout, {"-c", std::string(kMerginPrelude) + body}, env);
  }

  std::shared_ptr<const Runtime> rt_;
};

}  // namespace

std::shared_ptr<Provider> NewMerginProvider(std::shared_ptr<const Runtime> rt) {
  return std::make_shared<MerginProvider>(std::move(rt));
}

}  // namespace mirelo::sync
