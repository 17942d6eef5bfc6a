// The embedded Python helpers that reach libduckdb inside the engine.
#ifndef MIRELO_GDAL_DUCKDB_SCRIPTS_H_
#define MIRELO_GDAL_DUCKDB_SCRIPTS_H_

#include <string>

namespace mirelo::gdal {

// Runs one SQL Transform; argument: the configuration file.
const std::string& SQLTransformScript();
// Writes a dataset into a new DuckDB table; arguments: source, database,
// table, extension directory.
const std::string& WriteDuckDBScript();

}  // namespace mirelo::gdal

#endif  // MIRELO_GDAL_DUCKDB_SCRIPTS_H_
