// The GeoDiff wrapper: copy a GeoPackage into PostGIS, compare two
// versions, tell an empty changeset and apply one. The database password
// goes only into PGPASSWORD.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "pgconn/pgconn.h"
#include "strx/ascii.h"
#include "sync/engine.h"
#include "sync/readers.h"

namespace mirelo::sync {

namespace {

using nlohmann::json;

// True only when insert, update and delete all read zero through NumberField.
bool NoChangeCounts(const json& obj) {
  return NumberField(obj, "insert") == 0 && NumberField(obj, "update") == 0 &&
         NumberField(obj, "delete") == 0;
}

// An empty array counts as empty; any entry that is not an object or shows a change makes the
// summary non-empty.
bool EmptySummaryArray(const json& arr) {
  for (const json& e : arr) {
    if (!e.is_object() || !NoChangeCounts(e)) return false;
  }
  return true;
}

class GeoDiffCLI : public GeoDiff {
 public:
  explicit GeoDiffCLI(std::shared_ptr<const Runtime> rt) : rt_(std::move(rt)) {}

  Status Copy(const ctx::Context& ctx, const std::string& gpkg, const std::string& conn_info,
              const std::string& schema, const std::string& password) override {
    // The password never enters args; it reaches the child through SchemaPasswordEnv and is handed
    // to ToolError with the failure message.
    return Tool(ctx, {"copy", "--driver-1", "sqlite", "", "--driver-2", "postgres", conn_info, gpkg, schema},
                password, "GeoDiff could not copy the GeoPackage into PostGIS.");
  }

  Status Diff(const ctx::Context& ctx, const std::string& base, const std::string& modified,
              const std::string& changeset) override {
    // Diff works on local files, so no password environment is built.
    return Tool(ctx, {"diff", base, modified, changeset}, "", "GeoDiff could not compare GeoPackage versions.");
  }

  Status Apply(const ctx::Context& ctx, const std::string& conn_info, const std::string& schema,
               const std::string& changeset, const std::string& password) override {
    return Tool(ctx, {"apply", "--driver", "postgres", conn_info, schema, changeset}, password,
                "GeoDiff could not apply changes to PostGIS.");
  }

  Result<bool> EmptyChangeset(const ctx::Context& ctx, const std::string& changeset) override {
    struct stat st {};
    // A missing changeset reads as empty; any other stat error is reported as internal.
    if (::stat(changeset.c_str(), &st) != 0) {
      if (errno == ENOENT) return true;
      return Fail(encerr::WrapInternal(encerr::Error("stat " + changeset + ": " + std::strerror(errno))));
    }
    // Shorter than any changeset that records a change.
    if (st.st_size < 8) return true;
    ToolRun run = rt_->Run(ctx, "", rt_->GeoDiff(), rt_->RunTimeout(), {"as-summary", changeset}, {});
    // A failing summary run reports the changeset as not empty.
    if (!run.ok()) return false;
    return EmptySummary(run.result.stdout_text);
  }

 private:
  Status Tool(const ctx::Context& ctx, const std::vector<std::string>& args, const std::string& password,
              std::string_view message) {
    ToolRun run = rt_->Run(ctx, "", rt_->GeoDiff(), rt_->RunTimeout(), args, SchemaPasswordEnv(password));
    if (!run.ok()) return Fail(ToolError(run, password, message));
    return Ok();
  }

  std::shared_ptr<const Runtime> rt_;
};

}  // namespace

// Anything it cannot read as zero changes counts as not empty.
bool EmptySummary(std::string_view raw) {
  std::string_view text = strx::TrimSpace(raw);
  if (text.empty() || text == "[]" || text == "{}") return true;
  // Parsed without exceptions; invalid text or JSON null counts as having changes.
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded() || v.is_null()) return false;
  if (v.is_object()) {
    auto it = v.find("geodiff_summary");
    // A geodiff_summary array is checked entry by entry, so [{"insert":0,"update":0,"delete":0}]
    // is empty; a bare object must carry insert and show zero counts.
    if (it != v.end() && it->is_array()) return EmptySummaryArray(*it);
    return v.contains("insert") && NoChangeCounts(v);
  }
  if (v.is_array()) return EmptySummaryArray(v);
  return false;
}

std::shared_ptr<GeoDiff> NewGeoDiff(std::shared_ptr<const Runtime> rt) {
  return std::make_shared<GeoDiffCLI>(std::move(rt));
}

}  // namespace mirelo::sync
