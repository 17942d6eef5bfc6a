// The QFieldCloud provider: every operation runs qfieldcloud-cli and reads
// its JSON listing tolerantly. The password travels only in the child's
// environment.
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

// Blank input gives the default service URL as it is; otherwise every trailing slash is stripped
// and exactly one is added back, so input ending in "//" and input ending in no slash both come
// out ending in a single "/".
std::string QFieldAPIURL(std::string_view raw) {
  std::string_view url = strx::TrimSpace(raw);
  if (url.empty()) return std::string(source::kQFieldCloudDefaultURL);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url) + "/";
}

// StringField renders an object value as its JSON text, so a leading "{" marks an owner given as
// an object, whose username or else name is used; a plain string such as "ana" is returned
// unchanged.
std::string NestedName(const json& record, std::string_view key) {
  const std::string text = StringField(record, key);
  if (!text.empty() && text[0] != '{') return text;
  auto it = record.find(std::string(key));
  if (it != record.end() && it->is_object()) {
    return FirstNonEmpty({StringField(*it, "username"), StringField(*it, "name")});
  }
  return "";
}

// Records with neither id nor uuid are dropped. The path is "namespace/name" only when both parts
// are known, and a project without a name or title shows its id as its name.
std::vector<Project> ParseQFieldProjects(const std::vector<json>& records) {
  std::vector<Project> out;
  for (const json& r : records) {
    Project p;
    p.id = FirstNonEmpty({StringField(r, "id"), StringField(r, "uuid")});
    if (p.id.empty()) continue;
    std::string name = FirstNonEmpty({StringField(r, "name"), StringField(r, "title")});
    p.namespace_ = FirstNonEmpty({NestedName(r, "owner"), StringField(r, "namespace")});
    if (!p.namespace_.empty() && !name.empty()) p.path = p.namespace_ + "/" + name;
    p.name = name.empty() ? p.id : name;
    p.description = StringField(r, "description");
    out.push_back(std::move(p));
  }
  return out;
}

// Only entries whose path (or, failing that, name) ends in .gpkg in any letter case are kept; md5
// and checksum each take the first non-blank of several spellings, and a size that is not a JSON
// number reads as 0.
std::vector<GeoPackage> ParseQFieldFiles(const std::vector<json>& records) {
  std::vector<GeoPackage> out;
  for (const json& r : records) {
    const std::string path = FirstNonEmpty({StringField(r, "path"), StringField(r, "name")});
    if (!IsGeoPackage(path)) continue;
    GeoPackage g;
    g.name = std::string(LastElement(path));
    g.path = path;
    g.md5 = FirstNonEmpty({StringField(r, "md5sum"), StringField(r, "md5"), StringField(r, "md5_sum")});
    g.checksum = FirstNonEmpty({StringField(r, "sha256"), StringField(r, "checksum")});
    g.size = static_cast<int64_t>(NumberField(r, "size"));
    out.push_back(std::move(g));
  }
  return out;
}

// A failure the client reports with a zero exit status.
std::string QFieldCLIFailureText(const ExecResult& r) {
  // Both marker phrases together in stdout count as a failure report, and the whole of stdout
  // becomes its text.
  std::string_view out = strx::TrimSpace(r.stdout_text);
  if (out.find("Requested\"") != std::string_view::npos && out.find("and got\"") != std::string_view::npos) {
    return std::string(out);
  }
  std::string_view err = strx::TrimSpace(r.stderr_text);
  // Stderr counts only when stdout is empty, so log lines on stderr beside a normal listing are
  // not a failure; an empty return means success.
  if (out.empty() && !err.empty()) return std::string(err);
  return "";
}

// Each listing operation calls Run, which records the command in an Invocation, then checks the
// run outcome, the zero-exit failure text and the JSON listing in that order, turning each failure
// into an error through ExecError; Download reports through ToolError instead.
class QFieldCloudProvider : public Provider {
 public:
  explicit QFieldCloudProvider(std::shared_ptr<const Runtime> rt) : rt_(std::move(rt)) {}

  std::string Type() const override { return "qfieldcloud"; }

  Result<std::vector<Project>> ListProjects(const ctx::Context& ctx, const Credentials& creds) override {
    constexpr char kMessage[] = "QFieldCloud projects could not be listed.";
    Invocation inv;
    // A refused service URL returns here, before any tool is launched.
    MIRELO_RETURN_IF_ERROR(Run(ctx, creds, {"list-projects"}, "", rt_->ListTimeout(), inv));
    if (!inv.run.ok()) return Fail(ExecError(inv, creds, *inv.run.error, kMessage));
    const std::string failure = QFieldCLIFailureText(inv.run.result);
    if (!failure.empty()) {
      return Fail(ExecError(inv, creds, encerr::Error::New("sync_failed", kMessage), kMessage, failure));
    }
    Result<std::vector<json>> records =
        JSONObjectList(inv.run.result.stdout_text, "QFieldCloud project listing was not valid JSON.");
    if (!records) return Fail(ExecError(inv, creds, records.error(), kMessage));
    return ParseQFieldProjects(*records);
  }

  Result<ProjectInfo> InspectProject(const ctx::Context& ctx, const Credentials& creds,
                                     const source::ProjectResource& res) override {
    constexpr char kMessage[] = "QFieldCloud project files could not be listed.";
    const std::string id = strx::Trim(res.project_id);
    // The trimmed id is checked before anything runs, so a blank project never launches the tool.
    if (id.empty()) {
      return Fail(encerr::Error::New("invalid_parameter", "A QFieldCloud project is required."));
    }
    Invocation inv;
    MIRELO_RETURN_IF_ERROR(Run(ctx, creds, {"list-files", id}, "", rt_->ListTimeout(), inv));
    if (!inv.run.ok()) return Fail(ExecError(inv, creds, *inv.run.error, kMessage));
    const std::string failure = QFieldCLIFailureText(inv.run.result);
    if (!failure.empty()) {
      return Fail(ExecError(inv, creds, encerr::Error::New("sync_failed", kMessage), kMessage, failure));
    }
    Result<std::vector<json>> records =
        JSONObjectList(inv.run.result.stdout_text, "QFieldCloud file listing was not valid JSON.");
    if (!records) return Fail(ExecError(inv, creds, records.error(), kMessage));
    ProjectInfo info;
    info.project.id = id;
    // Name and path come from the resource as given, not from the listing.
    info.project.name = res.project_name;
    info.project.path = res.project_path;
    info.geopackages = ParseQFieldFiles(*records);
    // The token is the chosen file's md5, else its other checksum; it stays empty when no single
    // GeoPackage is chosen, for example when two are listed and none is named.
    if (std::optional<GeoPackage> chosen = SelectedGpkg(info.geopackages, res)) {
      info.change_token = chosen->md5.empty() ? chosen->checksum : chosen->md5;
    }
    return info;
  }

  Result<std::string> ChangeToken(const ctx::Context& ctx, const Credentials& creds,
                                  const source::ProjectResource& res) override {
    // Each call lists the files again; an empty token, which also follows from no GeoPackage being
    // chosen, is an error here rather than an empty success.
    MIRELO_ASSIGN_OR_RETURN(ProjectInfo info, InspectProject(ctx, creds, res));
    if (info.change_token.empty()) {
      return Fail(encerr::Error::New("sync_failed", "The selected GeoPackage has no remote checksum."));
    }
    return info.change_token;
  }

  Result<DownloadResult> Download(const ctx::Context& ctx, const Credentials& creds,
                                  const source::ProjectResource& res, const std::string& dir) override {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail(encerr::WrapInternal(encerr::Error("mkdir " + dir + ": " + ec.message())));
    // The tool downloads into "." and runs with dir as its working directory, so the files land
    // under dir.
    std::vector<std::string> args{"download-files", strx::Trim(res.project_id), ".", "--force-download"};
    const std::string wanted = WantedGpkg(res);
    Invocation inv;
    if (!wanted.empty()) {
      std::vector<std::string> filtered = args;
      filtered.push_back("--filter");
      filtered.push_back(wanted);
      MIRELO_RETURN_IF_ERROR(Run(ctx, creds, filtered, dir, rt_->RunTimeout(), inv));
    }
    // A filter the client does not take is retried once for the whole
    // project.
    if (wanted.empty() || !inv.run.ok()) {
      // Any failed filtered run, not only a refused filter, leads here, and this run replaces the
      // earlier result in inv.
      MIRELO_RETURN_IF_ERROR(Run(ctx, creds, args, dir, rt_->RunTimeout(), inv));
    }
    // Zero-exit failure text is not checked for downloads; only the run outcome decides.
    if (!inv.run.ok()) {
      return Fail(ToolError(inv.run, creds.password, "The QFieldCloud project could not be downloaded."));
    }
    MIRELO_ASSIGN_OR_RETURN(std::string gpkg, FindDownloadedGpkg(dir, res));
    // The token comes from a fresh listing after the download, costing one more tool run.
    MIRELO_ASSIGN_OR_RETURN(std::string token, ChangeToken(ctx, creds, res));
    return DownloadResult{std::move(gpkg), std::move(token), dir};
  }

 private:
  // The executable and arguments are kept beside the run so ExecError can report exactly what was
  // launched.
  struct Invocation {
    std::string exe;
    std::vector<std::string> args;
    ToolRun run;
  };

  Status Run(const ctx::Context& ctx, const Credentials& creds, const std::vector<std::string>& op,
             const std::string& dir, std::chrono::nanoseconds timeout, Invocation& inv) {
    // Only this URL check makes Run itself fail; launch and tool failures are left in inv.run for
    // the caller.
    MIRELO_RETURN_IF_ERROR(rt_->CheckServiceURL(ctx, creds.url));
    const std::string url = QFieldAPIURL(creds.url);
    inv.exe = rt_->QFieldCLI();
    // The URL and username go on the command line and into the environment, the password only into
    // the environment; any "--json" in op is dropped because it is already first.
    inv.args = {"--json", "-U", url, "-u", creds.username};
    for (const std::string& a : op) {
      if (a != "--json") inv.args.push_back(a);
    }
    inv.run = rt_->Run(ctx, dir, inv.exe, timeout, inv.args,
                       {"QFIELDCLOUD_URL=" + url, "QFIELDCLOUD_USERNAME=" + creds.username,
                        "QFIELDCLOUD_PASSWORD=" + creds.password});
    return Ok();
  }

  // The listing error: the failure, with what was run and what it said.
  encerr::Error ExecError(const Invocation& inv, const Credentials& creds, const encerr::Error& failure,
                          std::string_view message, const std::string& failure_text = "") {
    // Errors coded sync_not_configured pass through without command details. Other coded errors
    // keep their code and message, while uncoded ones are classified by ToolError first; the
    // details then gain the failure text unless a detail exists, plus the executable, arguments,
    // exit code and any stdout and stderr, each redacted of the password and cut.
    std::optional<encerr::Error> coded = encerr::As(failure);
    if (coded && coded->code() == "sync_not_configured") return *coded;
    encerr::Error err = coded ? *coded : ToolError(ToolRun{inv.run.result, failure}, creds.password, message);
    json details = err.has_details() && err.details().is_object() ? err.details() : json::object();
    auto masked = [&](std::string_view text) { return CutDetail(RedactSecret(text, creds.password)); };
    if (!failure_text.empty() && !details.contains("detail")) details["detail"] = failure_text;
    if (details.contains("detail") && details["detail"].is_string()) {
      details["detail"] = masked(details["detail"].get<std::string>());
    }
    details["executable"] = inv.exe;
    details["args"] = inv.args;
    details["exit_code"] = inv.run.result.exit_code;
    std::string_view out = strx::TrimSpace(inv.run.result.stdout_text);
    std::string_view errout = strx::TrimSpace(inv.run.result.stderr_text);
    if (!out.empty()) details["stdout"] = masked(out);
    if (!errout.empty()) details["stderr"] = masked(errout);
    // A fresh record: the run's own error may be shared with other holders.
    return encerr::Error::New(err.code(), err.message(), details);
  }

  // Supplies the tool path, timeouts, URL check and launcher shared by every operation.
  std::shared_ptr<const Runtime> rt_;
};

}  // namespace

// The concrete class stays in the anonymous namespace; callers see only the Provider interface.
std::shared_ptr<Provider> NewQFieldCloudProvider(std::shared_ptr<const Runtime> rt) {
  return std::make_shared<QFieldCloudProvider>(std::move(rt));
}

}  // namespace mirelo::sync
