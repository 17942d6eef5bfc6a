/*
 * Imports one table from an uploaded DuckDB database into a GeoPackage in the job's input
 * directory. WriteDuckDBFile stores the upload. Discover then lists the database's tables through
 * ogrinfo and ParseDuckDBLayers, and Materialize runs ogr2ogr to copy the chosen table into
 * "<job>/input/<stem>.gpkg". A listing is read as JSON first, then as the text of stdout and
 * stderr, and table names repeated in another letter case are dropped. Discover and Materialize
 * both need the tool function and, when a registry is set, DuckDB driver support; each stores the
 * upload again before running the tool.
 */
#include "importers/duckdb_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <nlohmann/json.hpp>

#include "duckdb/duckdb.h"
#include "gdal/catalog.h"
#include "gdal/engine.h"
#include "gdal/inspection.h"
#include "security/filename.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

using json = nlohmann::json;
using encerr::Error;

Error DuckInternal() { return Error::New("internal_error", "An unexpected error occurred."); }

// The name is split at the last '/' or '\', so a Windows-style upload path also reduces to its
// final component.
std::string DuckBaseName(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// A listed layer name as a table, or nothing when it is not one.
std::optional<DuckDBListedTable> SplitDuckDBLayerName(std::string_view name_in,
                                                      std::string_view type,
                                                      std::string_view column) {
  const std::string name(strx::TrimSpace(name_in));
  if (name.empty() || strx::Lower(name) == "table_list") return std::nullopt;
  // Any owner before the last dot is dropped, so "main.roads" gives "roads" while ".roads" stays
  // whole. The result must then pass duckdb::ValidateTable.
  const size_t dot = name.rfind('.');
  const std::string table = dot != std::string::npos && dot != 0 ? name.substr(dot + 1) : name;
  if (!duckdb::ValidateTable(table)) return std::nullopt;
  DuckDBListedTable t;
  t.name = table;
  const std::string trimmed_type(strx::TrimSpace(type));
  // Geometry is recorded only for a type that gdal::IsSpatialGeometryType accepts. Otherwise the
  // table is listed without geometry and the column name is ignored.
  if (gdal::IsSpatialGeometryType(trimmed_type)) {
    t.has_geometry = true;
    t.geometry_type = trimmed_type;
    t.geometry_column = std::string(strx::TrimSpace(column));
  }
  return t;
}

std::vector<DuckDBListedTable> ParseJSONLayers(std::string_view text) {
  std::vector<DuckDBListedTable> out;
  json j = json::parse(text, nullptr, false);
  // Malformed JSON parses to a discarded value, which is not an object, so it yields no layers
  // without throwing.
  if (!j.is_object() || !j.contains("layers") || !j["layers"].is_array()) return out;
  for (const auto& l : j["layers"]) {
    // Layers without a string name are skipped, and only the first geometry field supplies the
    // type and column.
    if (!l.is_object() || !l.contains("name") || !l["name"].is_string()) continue;
    std::string type, column;
    if (auto g = l.find("geometryFields"); g != l.end() && g->is_array() && !g->empty()) {
      const json& first = g->front();
      if (first.is_object()) {
        if (first.contains("type") && first["type"].is_string()) type = first["type"];
        if (first.contains("name") && first["name"].is_string()) column = first["name"];
      }
    }
    if (auto t = SplitDuckDBLayerName(l["name"].get<std::string>(), type, column)) {
      out.push_back(std::move(*t));
    }
  }
  return out;
}

std::vector<DuckDBListedTable> ParseTextLayers(std::string_view text) {
  std::vector<DuckDBListedTable> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = strx::TrimSpace(text.substr(start, nl - start));
    start = nl + 1;
    const size_t colon = line.find(": ");
    // As in the text listing, the ": " must sit at index 5 or earlier.
    if (line.empty() || colon == std::string_view::npos || colon > 5) continue;
    std::string_view rest = strx::TrimSpace(line.substr(colon + 2));
    std::string_view name = rest, type;
    const size_t paren = rest.rfind(" (");
    if (rest.ends_with(")") && paren != std::string_view::npos && paren > 0) {
      // For rest "roads (Point)", paren is 5 and the type is the 5 characters from index 7,
      // "Point", without the closing parenthesis.
      type = rest.substr(paren + 2, rest.size() - paren - 3);
      name = strx::TrimSpace(rest.substr(0, paren));
    }
    // Text listings carry no geometry column, so none is passed.
    if (auto t = SplitDuckDBLayerName(name, type, "")) out.push_back(std::move(*t));
  }
  return out;
}

// The first layer of each table name wins, names compared ignoring case.
std::vector<DuckDBListedTable> UniqueTables(std::vector<DuckDBListedTable> layers) {
  std::vector<DuckDBListedTable> out;
  std::set<std::string> seen;
  for (auto& l : layers) {
    // seen holds lowercased names, so "Roads" after "roads" is dropped and the earlier entry keeps
    // its geometry fields.
    if (seen.insert(strx::Lower(l.name)).second) out.push_back(std::move(l));
  }
  return out;
}

struct StoredFile {
  std::string host;
  std::string container;
};

mirelo::Result<StoredFile> WriteDuckDBFile(const std::string& job_dir, std::string_view filename,
                                           const std::shared_ptr<httpc::BodySource>& body) {
  // The filename is checked first, then the body, then the job directory, so a bad name is
  // reported even when no file was sent.
  if (auto ok = duckdb::ValidateFilename(filename); !ok) {
    return Fail(duckdb::WrapSource(ok.error()));
  }
  if (body == nullptr) return Fail(Error::New("invalid_parameter", "A file is required."));
  if (job_dir.empty()) return Fail(DuckInternal());
  const std::string input = job_dir + "/input";
  if (!storage::MkdirAll(input, 0750)) return Fail(DuckInternal());
  // The stored name goes through SanitizeFilename. An earlier file there is unlinked, and
  // O_NOFOLLOW refuses to open through a symlink at that name.
  const std::string host = input + "/" + security::SanitizeFilename(filename);
  ::unlink(host.c_str());
  int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(DuckInternal());
  // The copy reads in 64 KiB blocks. A zero-byte read ends it, and a failed read or a failed write
  // other than EINTR stops it.
  char buf[1 << 16];
  bool copied = true;
  for (;;) {
    auto n = body->Read(buf, sizeof buf);
    if (!n) {
      copied = false;
      break;
    }
    if (*n == 0) break;
    size_t off = 0;
    while (off < *n) {
      ssize_t w = ::write(fd, buf + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        copied = false;
        break;
      }
      off += static_cast<size_t>(w);
    }
    if (!copied) break;
  }
  // A failed copy is reported as unreadable_dataset, and the result of close is not checked on
  // this path.
  if (!copied) {
    ::close(fd);
    return Fail(Error::New("unreadable_dataset", "The DuckDB file could not be saved."));
  }
  if (::close(fd) != 0) return Fail(DuckInternal());
  // Both paths are returned: the host path for file operations and the container path for the
  // tool's arguments.
  MIRELO_ASSIGN_OR_RETURN(std::string container, gdal::WorkspacePath(job_dir, host));
  return StoredFile{host, container};
}

}  // namespace

std::vector<DuckDBListedTable> ParseDuckDBLayers(std::string_view stdout_text,
                                                 std::string_view stderr_text) {
  auto layers = ParseJSONLayers(stdout_text);
  // Text is tried only when JSON yields no usable tables. stderr is appended after a newline so
  // that its lines are scanned too.
  if (layers.empty()) {
    std::string both(stdout_text);
    both += '\n';
    both += stderr_text;
    layers = ParseTextLayers(both);
  }
  // Deduplication applies to whichever listing produced the tables.
  return UniqueTables(std::move(layers));
}

importers::Descriptor DuckDB::Descriptor() const {
  return {"duckdb", "Import from DuckDB", "Upload a DuckDB database and import one table", true};
}

Status DuckDB::RequireDriver() const {
  // Without a registry, driver support is not checked at all.
  if (registry_ == nullptr || gdal::DuckDBSupported(registry_, false)) return Ok();
  return Fail(duckdb::Unavailable(false));
}

std::vector<std::string> DuckDB::OgrArgs(std::vector<std::string> args) const {
  // Without a registry the ADBC driver is named. The format flag and open options for that driver
  // come first, followed by the caller's arguments.
  const std::string driver = registry_ != nullptr ? gdal::DuckDBReadDriver(registry_) : "ADBC";
  std::vector<std::string> out = duckdb::InputFormatFlag(driver);
  out = duckdb::AppendOpenOptionsFor(std::move(out), driver);
  out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return out;
}

mirelo::Result<DuckDBListing> DuckDB::Discover(const ctx::Context& c, const std::string& dir,
                                               std::string_view filename,
                                               std::shared_ptr<httpc::BodySource> body) const {
  // A missing tool is reported before driver support, and the upload is written only after both
  // checks pass.
  if (!tool_) return Fail(encerr::RuntimeDown());
  MIRELO_RETURN_IF_ERROR(RequireDriver());
  MIRELO_ASSIGN_OR_RETURN(StoredFile file, WriteDuckDBFile(dir, filename, body));
  gdal::ToolRun run = tool_(c, dir, "ogrinfo", OgrArgs({"-ro", "-so", "-json", file.container}), {});
  if (run.error) {
    // A failed listing is mapped with an empty table name.
    return Fail(duckdb::MapError(run.result.stderr_text, run.result.stdout_text, &*run.error, ""));
  }
  DuckDBListing out;
  // Only the last path component of the uploaded name is reported.
  out.filename = DuckBaseName(filename);
  out.tables = ParseDuckDBLayers(run.result.stdout_text, run.result.stderr_text);
  return out;
}

Outcome DuckDB::Materialize(const ctx::Context& c, const Request& req) const {
  if (!tool_) return Outcome::Failure(encerr::RuntimeDown());
  if (auto ok = RequireDriver(); !ok) return Outcome::Failure(ok.error());
  // The table is trimmed and validated before the upload is stored, so an invalid name fails
  // without writing a file.
  const std::string table(strx::TrimSpace(req.duckdb.table));
  if (auto ok = duckdb::ValidateTable(table); !ok) {
    return Outcome::Failure(duckdb::WrapSource(ok.error()));
  }
  auto file = WriteDuckDBFile(req.job_dir, req.filename, req.body);
  if (!file) return Outcome::Failure(file.error());
  // The output file is named after duckdb::SafeStem of the table, while ogr2ogr still reads the
  // table and names the layer by its unchanged name.
  const std::string out = req.job_dir + "/input/" + duckdb::SafeStem(table) + ".gpkg";
  auto c_out = gdal::WorkspacePath(req.job_dir, out);
  if (!c_out) return Outcome::Failure(c_out.error());
  // ogr2ogr copies just this table into a GPKG layer of the same name, with feature ids in the
  // ogc_fid column.
  gdal::ToolRun run = tool_(c, req.job_dir, "ogr2ogr",
                            OgrArgs({"-f", "GPKG", *c_out, file->container, table, "-nln", table,
                                     "-lco", "FID=ogc_fid"}),
                            {});
  if (run.error) {
    ::unlink(out.c_str());
    Error mapped =
        duckdb::MapError(run.result.stderr_text, run.result.stdout_text, &*run.error, table);
    if (mapped.code() != "duckdb_failed") return Outcome::Failure(mapped);
    std::string message = mapped.message();
    if (strx::Lower(message).find("table was not found") != std::string::npos) {
      message = "The DuckDB table was not found.";
    }
    return Outcome::Failure(mapped.has_details()
                                ? Error::New("duckdb_import_failed", message, mapped.details())
                                : Error::New("duckdb_import_failed", message));
  }
  struct stat st {};
  // A run that reports success but leaves no output file still fails.
  if (::stat(out.c_str(), &st) != 0) {
    return Outcome::Failure(
        Error::New("duckdb_import_failed", "The DuckDB table could not be imported."));
  }
  Result r;
  r.origin.kind = "duckdb";
  r.origin.layer_name = table;
  r.origin.dataset = table;
  r.origin.table = table;
  // The Info mirrors what GPKGInfo builds, except that the size always comes from the stat just
  // made.
  auto info = std::make_shared<dataset::Info>();
  info->format = "GPKG";
  info->kind = "vector";
  info->display_name = "GPKG";
  info->gdal_driver = "GPKG";
  info->source_path = out;
  info->size = static_cast<int64_t>(st.st_size);
  info->filename = DuckBaseName(out);
  r.info = std::move(info);
  return Outcome::Success(std::move(r));
}

}  // namespace mirelo::importers
