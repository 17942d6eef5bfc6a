// SQL Transform: one user query over one layer, run by the embedded DuckDB
// runner inside the engine (Runtime::SQLTransform), with the parts it is
// built from. The runner checks the query again on DuckDB's own syntax
// tree, loads the layer as the relation "source", writes the result as a
// GeoPackage layer "sql_result" (with geometry) or a Parquet file (without)
// and reports the result's CRS.
#ifndef MIRELO_GDAL_SQL_TRANSFORM_H_
#define MIRELO_GDAL_SQL_TRANSFORM_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"

namespace mirelo::gdal {

struct SQLTransformSpec {
  std::string sql;
  bool preview = false;
  int64_t limit = 0;  // preview rows: <= 0 is 100, above 500 is 500
  std::string source_format;
  std::string layer;
  std::string geom_field;  // the name "source" gives the geometry; empty: none
  std::string source_crs;
  std::vector<std::string> field_names;
  std::string fid_column;
};

struct SQLColumn {
  std::string name;
  std::string type;
};

// The runner's result line.
struct SQLTransformMeta {
  bool ok = false;
  std::string dest;
  std::string format;  // "GPKG" or "Parquet"
  std::string layer;
  bool has_geometry = false;
  std::string geometry_field;
  std::string geometry_type;
  std::string crs;
  std::string crs_mode;  // "preserved", "derived" or "unknown"
  int64_t row_count = 0;
  bool truncated = false;
  std::vector<SQLColumn> columns;
  std::string duckdb_version;
  std::string spatial_version;
  std::string geom_alias;
};

// The file the runner really wrote for a requested output: ".parquet" for
// a Parquet result, ".gpkg" otherwise.
std::string SQLResultDest(const std::string& path, const SQLTransformMeta* meta);

// Empties a SQL workspace of its database files and scratch directory.
Status ResetSQLWorkspace(const std::string& dir);
// The result line of the runner's standard output (notices and tracebacks
// before it are ignored); "duckdb_failed" when there is none, it does not
// read, or it is not "ok".
Result<SQLTransformMeta> ParseSQLTransformMeta(std::string_view output);
std::string LastJSONLine(std::string_view text);
// Three quarters of a container memory value in MB ("2g" gives "1536MB").
std::string ScaleDuckDBMemory(std::string_view value);
// A container CPU value as a whole count (2 when it does not read).
int ParseCPUCount(std::string_view value);

}  // namespace mirelo::gdal

#endif  // MIRELO_GDAL_SQL_TRANSFORM_H_
