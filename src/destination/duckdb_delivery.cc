/*
 * Parses, decodes and delivers a DuckDB destination, which writes a converted vector dataset into
 * a DuckDB database file under the job's output directory. NormalizeDuckDB holds the config rules:
 * the table is trimmed and checked, and the write mode is create or replace, defaulting to create.
 * DuckDBConfigJSON writes the config back, and Parse and Decode both rely on these two.
 * DeliverDuckDB decodes with a required target and stages a zipped result as a GeoPackage. It then
 * removes or refuses an existing file by write mode, writes through the runtime and reports the
 * file's size and path. The DuckDB destination uses no secrets.
 */
#include "destination/duckdb_delivery.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "duckdb/duckdb.h"
#include "gdal/catalog.h"
#include "gdal/runtime.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"

namespace mirelo::destination {
namespace {

using json = nlohmann::json;
using encerr::Error;

constexpr char kDuckDBBadJSON[] = "DuckDB destination configuration is not valid JSON.";
// Name of the staging GeoPackage placed in the job's output directory. RemoveStage unlinks it on
// every return once it has been set.
constexpr char kDuckDBStage[] = ".duckdb_stage.gpkg";

Error DuckDBWriteFailed() {
  return Error::New("duckdb_failed", "The dataset could not be written to DuckDB.");
}

// Without a required target this returns an empty target and never parses, which is why
// ParseDuckDB and DecodeDuckDB check the JSON themselves. A blank configuration counts as {}. A
// missing or null key keeps its default, while a non-string value is a bad-JSON error.
mirelo::Result<DuckDBTarget> NormalizeDuckDB(std::string_view configuration, bool require_target) {
  DuckDBTarget t;
  if (!require_target) return t;
  json j = json::object();
  if (!strx::TrimSpace(configuration).empty()) {
    j = json::parse(configuration, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Fail(InvalidDestination(kDuckDBBadJSON));
  }
  auto text = [&](const char* key, std::string* out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  if (!text("table", &t.table) || !text("write_mode", &t.write_mode)) {
    return Fail(InvalidDestination(kDuckDBBadJSON));
  }
  t.table = strx::Trim(t.table);
  if (!duckdb::ValidateTable(t.table)) {
    return Fail(duckdb::WrapDest(Error::New("invalid_parameter", "DuckDB table is required.")));
  }
  // Example: " Replace " becomes "replace" and "" becomes "create". "append" is rejected, with the
  // normalised mode placed in the error details.
  t.write_mode = strx::Lower(strx::TrimSpace(t.write_mode));
  if (t.write_mode.empty()) t.write_mode = "create";
  if (t.write_mode != "create" && t.write_mode != "replace") {
    return Fail(InvalidDestination("DuckDB write mode must be create or replace.",
                                   json{{"write_mode", t.write_mode}}));
  }
  return t;
}

// Empty fields are left out, so a target that was not required serialises as "{}".
std::string DuckDBConfigJSON(const DuckDBTarget& t) {
  json j = json::object();
  if (!t.table.empty()) j["table"] = t.table;
  if (!t.write_mode.empty()) j["write_mode"] = t.write_mode;
  return j.dump();
}

// Compares the last extension case-insensitively, and only inside the final path segment.
// "out/a.ZIP" is true; "a.zip/b" is false because the dot comes before the last slash; "a.zipx" is
// false because the whole suffix must match.
bool EndsWithZip(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  return strcasecmp(path.c_str() + dot, ".zip") == 0;
}

// lstat counts a symlink at the path as existing, even when it points nowhere.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// When no target is required NormalizeDuckDB skips parsing, so malformed JSON has to be caught
// here. The resulting spec always carries empty Secrets.
mirelo::Result<Parsed> ParseDuckDB(std::string_view configuration, bool require_target) {
  if (!require_target && !strx::TrimSpace(configuration).empty() &&
      !json::accept(configuration)) {
    return Fail(InvalidDestination(kDuckDBBadJSON));
  }
  MIRELO_ASSIGN_OR_RETURN(DuckDBTarget t, NormalizeDuckDB(configuration, require_target));
  return Parsed{Spec{"duckdb", "", DuckDBConfigJSON(t)}, Secrets{}};
}

mirelo::Result<DuckDBTarget> DecodeDuckDB(const Spec* spec, bool require_target) {
  if (spec == nullptr) return Fail(InvalidDestination("DuckDB destination is required."));
  if (!strx::TrimSpace(spec->configuration).empty() && !json::accept(spec->configuration)) {
    return Fail(InvalidDestination(kDuckDBBadJSON));
  }
  return NormalizeDuckDB(spec->configuration, require_target);
}

mirelo::Result<Result> DeliverDuckDB(const ctx::Context& ctx, const Spec& spec, const Secrets&,
                                     const Input& input) {
  // An empty dataset kind is accepted; only a different, non-empty kind is refused.
  if (!input.dataset_kind.empty() && input.dataset_kind != "vector") {
    return Fail(InvalidDestination("DuckDB destination is for vector datasets."));
  }
  if (strx::TrimSpace(input.output_path).empty()) {
    return Fail(Error::New("job_not_ready", "The converted result is not ready for delivery."));
  }
  if (input.runtime == nullptr) return Fail(encerr::RuntimeDown());
  const gdal::Runtime& rt = *input.runtime;
  MIRELO_RETURN_IF_ERROR(gdal::RequireDuckDB(&rt, true));
  MIRELO_ASSIGN_OR_RETURN(DuckDBTarget target, DecodeDuckDB(&spec, true));
  auto source = gdal::WorkspacePath(input.job_dir, input.output_path);
  if (!source) return Fail(encerr::WrapInternal());
  const std::string out_dir = input.job_dir + "/output";

  std::string stage;
  // Holds a reference to stage, so it only unlinks once stage has been assigned. It is declared
  // before any early return so that the destructor runs on every exit, success included.
  struct RemoveStage {
    const std::string& path;
    ~RemoveStage() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } remove_stage{stage};
  std::string src = *source;
  // A zipped result is converted through /vsizip/ into the staging GeoPackage, with -overwrite
  // replacing any stale stage. The database is then written from that stage instead of from the
  // zip.
  if (EndsWithZip(input.output_path)) {
    if (!storage::MkdirAll(out_dir, 0750)) return Fail(encerr::WrapInternal());
    const std::string stage_path = out_dir + "/" + kDuckDBStage;
    MIRELO_ASSIGN_OR_RETURN(std::string c_stage, gdal::WorkspacePath(input.job_dir, stage_path));
    stage = stage_path;
    gdal::ToolRun staged = rt.Ogr2Ogr(ctx, input.job_dir,
                                      {"-overwrite", "-f", "GPKG", c_stage, "/vsizip/" + src});
    if (!staged.ok()) return Fail(DuckDBWriteFailed());
    src = c_stage;
  }
  if (!storage::MkdirAll(out_dir, 0750)) return Fail(encerr::WrapInternal());
  // The file name comes only from the table, through duckdb::SafeStem, so two deliveries with the
  // same table in one job target the same file.
  const std::string name = duckdb::SafeStem(target.table) + ".duckdb";
  const std::string dest = out_dir + "/" + name;
  // replace unlinks first and ignores the result, which covers a missing file. create refuses when
  // anything already exists at the path.
  if (target.write_mode == "replace") {
    ::unlink(dest.c_str());
  } else if (FileExists(dest)) {
    return Fail(Error::New("duckdb_failed", "The DuckDB database already exists. Use Replace.",
                           json{{"table", target.table}}));
  }
  MIRELO_ASSIGN_OR_RETURN(std::string c_dest, gdal::WorkspacePath(input.job_dir, dest));
  gdal::ToolRun run = rt.WriteDuckDB(ctx, input.job_dir, src, c_dest, target.table);
  // A failed write removes any partial file. An error whose message starts with the generic DuckDB
  // failure text is rewritten as duckdb_failed with the trimmed "detail" appended. For example, a
  // detail of " x " gives "...written to DuckDB: x". All other errors pass through unchanged.
  if (run.error) {
    ::unlink(dest.c_str());
    Error mapped = *run.error;
    if (mapped.message().starts_with("The DuckDB operation failed")) {
      std::string detail;
      if (mapped.has_details() && mapped.details().is_object()) {
        auto d = mapped.details().find("detail");
        if (d != mapped.details().end() && d->is_string()) detail = strx::Trim(d->get<std::string>());
      }
      Error replaced = Error::New(
          "duckdb_failed",
          detail.empty() ? "The dataset could not be written to DuckDB."
                         : "The dataset could not be written to DuckDB: " + detail);
      if (mapped.has_details()) replaced.set_details(mapped.details());
      return Fail(replaced);
    }
    return Fail(mapped);
  }
  struct stat st {};
  // stat both confirms that the runtime produced the file and supplies the size reported in the
  // result.
  if (::stat(dest.c_str(), &st) != 0) return Fail(DuckDBWriteFailed());
  Result r;
  r.type = "duckdb";
  r.table = target.table;
  r.write_mode = target.write_mode;
  r.filename = name;
  r.format = "DuckDB";
  r.size = static_cast<int64_t>(st.st_size);
  r.local_path = dest;
  return r;
}

// Only checks that the runtime exists and supports DuckDB; the spec is not decoded and nothing is
// written.
mirelo::Result<ProbeResult> ProbeDuckDB(const ctx::Context&, const Spec&, const Secrets&,
                                        const Input& input) {
  if (input.runtime == nullptr) return Fail(encerr::RuntimeDown());
  MIRELO_RETURN_IF_ERROR(gdal::RequireDuckDB(input.runtime, true));
  return ProbeResult{"duckdb", "DuckDB writes are available in this runtime."};
}

}  // namespace mirelo::destination
