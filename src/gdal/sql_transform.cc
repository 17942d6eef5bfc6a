/*
 * Runs the SQL Transform as a Python script inside the GDAL engine: SQLTransform validates the
 * user SQL, resets the job's work/sql workspace, writes a config.json with engine-side paths and
 * memory and thread limits, and feeds the script to python3 on stdin. The script's last JSON line
 * on stdout becomes an SQLTransformMeta through ParseSQLTransformMeta, and run and parse failures
 * both go through duckdb::MapSQLError. Once set up, the workspace is reset again on every return.
 * WriteDuckDB runs a second script that copies a dataset into a DuckDB table.
 */
#include "gdal/sql_transform.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "duckdb/duckdb.h"
#include "gdal/duckdb_scripts.h"
#include "gdal/runtime.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"
#include "transform/user_sql.h"

namespace mirelo::gdal {
namespace {

using json = nlohmann::json;
using encerr::Error;

Error DuckDBFailed(std::string message) { return Error::New("duckdb_failed", std::move(message)); }

// Reads a decimal number that fills the whole text.
std::optional<double> ReadDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string text(s);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text must be consumed and the value finite, so "12abc" and "1e400" fail here.
  if (end != text.c_str() + text.size() || errno != 0 || !std::isfinite(v)) return std::nullopt;
  // strtod also reads hexadecimal and "inf"; a plain decimal is wanted.
  for (char c : text) {
    // The letter 'e' is not allowed either, so "1e3", which strtod reads, is rejected.
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+')) {
      return std::nullopt;
    }
  }
  return v;
}

// A missing or null key leaves *out unchanged and still succeeds; only a present value of the
// wrong type fails, which makes MetaFromJSON reject the whole result.
template <class T>
bool Read(const json& j, const char* key, T* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  try {
    *out = it->get<T>();
  } catch (const json::exception&) {
    return false;
  }
  return true;
}

std::optional<SQLTransformMeta> MetaFromJSON(const json& j) {
  if (!j.is_object()) return std::nullopt;
  SQLTransformMeta m;
  bool ok = Read(j, "ok", &m.ok) && Read(j, "dest", &m.dest) && Read(j, "format", &m.format) &&
            Read(j, "layer", &m.layer) && Read(j, "has_geometry", &m.has_geometry) &&
            Read(j, "geometry_field", &m.geometry_field) &&
            Read(j, "geometry_type", &m.geometry_type) && Read(j, "crs", &m.crs) &&
            Read(j, "crs_mode", &m.crs_mode) && Read(j, "row_count", &m.row_count) &&
            Read(j, "truncated", &m.truncated) && Read(j, "duckdb_version", &m.duckdb_version) &&
            Read(j, "spatial_version", &m.spatial_version) &&
            Read(j, "geom_alias", &m.geom_alias);
  if (!ok) return std::nullopt;
  // "columns" may be absent or null; when present it must be an array of objects whose name and
  // type, if given, have the right types.
  if (auto c = j.find("columns"); c != j.end() && !c->is_null()) {
    if (!c->is_array()) return std::nullopt;
    for (const auto& e : *c) {
      SQLColumn col;
      if (!e.is_object() || !Read(e, "name", &col.name) || !Read(e, "type", &col.type)) {
        return std::nullopt;
      }
      m.columns.push_back(std::move(col));
    }
  }
  return m;
}

// Returns the extension with its dot, or empty when there is no dot or the last dot comes before
// the last slash: "out.d/file" gives "".
std::string ExtOfPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

}  // namespace

std::string SQLResultDest(const std::string& path, const SQLTransformMeta* meta) {
  if (meta == nullptr) return path;
  // Any format other than parquet, case ignored, gets ".gpkg".
  const std::string want = strx::Lower(meta->format) == "parquet" ? ".parquet" : ".gpkg";
  const std::string ext = ExtOfPath(path);
  if (strx::Lower(ext) == want) return path;
  // The old extension is replaced: "out/result.geojson" with format "Parquet" becomes
  // "out/result.parquet", and a path with no extension just gets the new one appended.
  return path.substr(0, path.size() - ext.size()) + want;
}

Status ResetSQLWorkspace(const std::string& dir) {
  // A blank directory is a no-op rather than an error.
  if (strx::TrimSpace(dir).empty()) return Ok();
  MIRELO_RETURN_IF_ERROR(storage::MkdirAll(dir, 0750));
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(storage::PathError("open", dir, errno));
  std::vector<std::string> doomed;
  // Names are collected first and removed after closedir, so the directory is not changed while it
  // is read; files such as work.duckdb.wal go along with the database.
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "work.duckdb" || name.starts_with("work.duckdb.")) doomed.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : doomed) MIRELO_RETURN_IF_ERROR(storage::RemoveAll(dir + "/" + name));
  // The tmp directory is emptied by removing and recreating it; config.json and other files stay.
  MIRELO_RETURN_IF_ERROR(storage::RemoveAll(dir + "/tmp"));
  return storage::MkdirAll(dir + "/tmp", 0750);
}

std::string LastJSONLine(std::string_view text) {
  const std::string_view trimmed = strx::TrimSpace(text);
  if (trimmed.empty()) return "";
  std::string_view rest = trimmed;
  // Walks lines from the end and returns the last one that starts with '{' and parses, so log
  // lines printed before the result are skipped: "loading\n{"ok":true}" gives {"ok":true}.
  while (!rest.empty()) {
    const size_t nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    line = strx::TrimSpace(line);
    if (line.starts_with("{") && json::accept(line)) return std::string(line);
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  // With no such single line, the whole text may still be one JSON document spread over several
  // lines.
  if (json::accept(trimmed)) return std::string(trimmed);
  return "";
}

Result<SQLTransformMeta> ParseSQLTransformMeta(std::string_view output) {
  const std::string line = LastJSONLine(output);
  if (line.empty()) return Fail(DuckDBFailed("The SQL Transform did not return a result."));
  // The line already passed json::accept, so this parse does not fail; a non-object or a wrongly
  // typed field still gives no meta.
  auto meta = MetaFromJSON(json::parse(line, nullptr, false));
  if (!meta) return Fail(DuckDBFailed("The SQL Transform result could not be read."));
  // A well-formed result that reports failure is still an error.
  if (!meta->ok) return Fail(DuckDBFailed("The SQL Transform failed."));
  return *meta;
}

std::string ScaleDuckDBMemory(std::string_view value) {
  std::string v = strx::Lower(strx::TrimSpace(value));
  double per_unit = 1;  // megabytes
  // Strips one unit suffix and records how many megabytes one unit is; the || chain stops at the
  // first match, and a bare number counts as megabytes.
  auto strip = [&](std::string_view unit, double scale) {
    if (!v.ends_with(unit)) return false;
    v.resize(v.size() - unit.size());
    per_unit = scale;
    return true;
  };
  strip("gi", 1024) || strip("g", 1024) || strip("mi", 1) || strip("m", 1) ||
      strip("ki", 1.0 / 1024) || strip("k", 1.0 / 1024);
  auto n = ReadDecimal(v);
  // An unreadable or non-positive value, including one with a unit not stripped above, falls back
  // to 1536MB.
  if (!n || *n <= 0) return "1536MB";
  // DuckDB gets three quarters of the limit, at least 128 MB: "2g" gives 2 * 1024 * 0.75 = 1536MB
  // and "100m" gives 128MB.
  const double mb = std::max(*n * per_unit * 0.75, 128.0);
  return std::to_string(static_cast<int64_t>(mb)) + "MB";
}

int ParseCPUCount(std::string_view value) {
  const std::string v(strx::TrimSpace(value));
  if (v.empty()) return 2;
  auto n = ReadDecimal(v);
  // Empty or unreadable values, zero and negatives all give 2.
  if (!n || *n <= 0) return 2;
  // A whole number written without a point is used as it stands, capped at 1e9; anything else is
  // truncated but at least 1, so "0.5" gives 1 and "4.0" gives 4.
  if (*n == std::floor(*n) && v.find('.') == std::string::npos) {
    return *n > 1e9 ? 1000000000 : static_cast<int>(*n);
  }
  return std::max(1, static_cast<int>(std::min(*n, 1e9)));
}

Result<SQLTransformMeta> Runtime::SQLTransform(const ctx::Context& ctx, const std::string& job_dir,
                                               const std::string& input,
                                               const std::string& output,
                                               const SQLTransformSpec& spec) const {
  // The user SQL is checked before anything on disk is touched; its error is returned unchanged.
  MIRELO_ASSIGN_OR_RETURN(std::string query, transform::ValidateUserSQL(spec.sql));
  if (strx::TrimSpace(input).empty() || strx::TrimSpace(output).empty()) {
    return Fail(Error::New("internal_error", "An unexpected error occurred."));
  }
  const std::string ws = job_dir + "/work/sql";
  if (auto made = storage::MkdirAll(ws + "/tmp", 0750); !made) {
    return Fail(encerr::WrapInternal(made.error()));
  }
  if (auto reset = ResetSQLWorkspace(ws); !reset) return Fail(encerr::WrapInternal(reset.error()));
  // Its destructor resets the workspace on every return from here on, successful or not, and
  // ignores any error it meets.
  struct Reset {
    std::string dir;
    ~Reset() { (void)ResetSQLWorkspace(dir); }
  } reset_after{ws};

  // Each host path becomes the path the engine sees; a path WorkspacePath refuses ends the call
  // with its error.
  MIRELO_ASSIGN_OR_RETURN(std::string c_input, WorkspacePath(job_dir, input));
  MIRELO_ASSIGN_OR_RETURN(std::string c_output, WorkspacePath(job_dir, output));
  MIRELO_ASSIGN_OR_RETURN(std::string c_db, WorkspacePath(job_dir, ws + "/work.duckdb"));
  MIRELO_ASSIGN_OR_RETURN(std::string c_config, WorkspacePath(job_dir, ws + "/config.json"));
  MIRELO_ASSIGN_OR_RETURN(std::string c_tmp, WorkspacePath(job_dir, ws + "/tmp"));
  MIRELO_ASSIGN_OR_RETURN(std::string c_home, WorkspacePath(job_dir, ws));

  int64_t limit = 0;
  // Only previews get a row limit: a non-positive limit becomes 100 and larger ones are capped at
  // 500; execute mode sends 0.
  if (spec.preview) limit = spec.limit <= 0 ? 100 : std::min<int64_t>(spec.limit, 500);
  const std::string memory = strx::TrimSpace(options_.memory).empty()
                                 ? "1536MB"
                                 : ScaleDuckDBMemory(options_.memory);
  // Threads are clamped to 1..8, so a cpus setting of "16" gives 8 and an empty one gives 2.
  const int threads = std::clamp(ParseCPUCount(options_.cpus), 1, 8);

  json cfg = json::object();
  cfg["source"] = c_input;
  cfg["dest"] = c_output;
  cfg["database"] = c_db;
  cfg["sql"] = query;
  cfg["mode"] = spec.preview ? "preview" : "execute";
  cfg["limit"] = limit;
  cfg["source_format"] = spec.source_format;
  cfg["layer"] = spec.layer;
  cfg["geom_field"] = spec.geom_field;
  cfg["source_crs"] = spec.source_crs;
  if (!spec.field_names.empty()) cfg["field_names"] = spec.field_names;
  if (!spec.fid_column.empty()) cfg["fid_column"] = spec.fid_column;
  cfg["extension_directory"] = std::string(duckdb::kExtensionDir);
  cfg["temp_directory"] = c_tmp;
  cfg["home_directory"] = c_home;
  cfg["memory_limit"] = memory;
  cfg["threads"] = threads;
  {
    std::string text;
    try {
      // dump throws on strings that are not valid UTF-8; that becomes an internal error here
      // instead of an escaping exception.
      text = cfg.dump();
    } catch (const json::exception& e) {
      return Fail(encerr::WrapInternal(Error(e.what())));
    }
    const std::string path = ws + "/config.json";
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    // Checking the stream after close catches a failed open, write or flush.
    if (!f) return Fail(encerr::WrapInternal(Error("config.json could not be written")));
    ::chmod(path.c_str(), 0640);
  }

  ToolCall call;
  call.job_dir = job_dir;
  call.stdin_text = SQLTransformScript();
  call.tool = "python3";
  // "-" makes python3 read the script from stdin; the config path is the script's only argument.
  call.args = {"-", c_config};
  call.opts.stdin = true;
  ToolRun run = engine_->Run(ctx, call);
  if (run.error) {
    // Run errors are classified together with both outputs, so an SQL error the script printed can
    // be recognised.
    return Fail(duckdb::MapSQLError(run.result.stderr_text, run.result.stdout_text, &*run.error));
  }
  auto meta = ParseSQLTransformMeta(run.result.stdout_text);
  if (!meta) {
    // An unreadable or failed result is classified the same way, with the parse error passed in
    // place of a run error.
    return Fail(duckdb::MapSQLError(run.result.stderr_text, run.result.stdout_text, &meta.error()));
  }
  return meta;
}

ToolRun Runtime::WriteDuckDB(const ctx::Context& ctx, const std::string& job_dir,
                             const std::string& source, const std::string& dest,
                             const std::string& table) const {
  ToolCall call;
  call.job_dir = job_dir;
  call.stdin_text = WriteDuckDBScript();
  call.tool = "python3";
  // The script gets source, destination, table name and the extension directory as its arguments.
  call.args = {"-", source, dest, table, std::string(duckdb::kExtensionDir)};
  call.opts.stdin = true;
  ToolRun run = engine_->Run(ctx, call);
  if (!run.error) return run;
  // Timeouts and an unavailable runtime keep their own error; anything else is classified again
  // from the outputs and the table name.
  if (auto coded = encerr::As(*run.error);
      coded && (coded->code() == "timeout" || coded->code() == "runtime_unavailable")) {
    return run;
  }
  run.error = duckdb::MapError(run.result.stderr_text, run.result.stdout_text, &*run.error, table);
  return run;
}

}  // namespace mirelo::gdal
