// Pure helpers around DuckDB runs in the GDAL runtime: open options that
// load the preinstalled spatial extension, file and table name checks, and
// the classifiers of failed writer and SQL Transform runs.
#ifndef MIRELO_DUCKDB_DUCKDB_H_
#define MIRELO_DUCKDB_DUCKDB_H_

#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"

namespace mirelo::duckdb {

inline constexpr std::string_view kExtensionDir = "/root/.duckdb/extensions";

std::vector<std::string> OpenOptionsFor(std::string_view driver);
std::vector<std::string> InputFormatFlag(std::string_view driver);
std::vector<std::string> AppendOpenOptionsFor(std::vector<std::string> args,
                                              std::string_view driver);
Status ValidateTable(std::string_view table);
Status ValidateFilename(std::string_view filename);
std::string SafeStem(std::string_view filename);
encerr::Error Unavailable(bool write);
encerr::Error WrapSource(const encerr::Error& err);
encerr::Error WrapDest(const encerr::Error& err);

// first/second: the run's standard error then its standard output.
encerr::Error MapError(std::string_view first, std::string_view second,
                       const encerr::Error* run_error, std::string_view table);
encerr::Error MapSQLError(std::string_view first, std::string_view second,
                          const encerr::Error* run_error);
std::string SanitizeSQLError(std::string_view text);

}  // namespace mirelo::duckdb

#endif  // MIRELO_DUCKDB_DUCKDB_H_
