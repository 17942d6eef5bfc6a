// The "duckdb" destination: the converted vector result becomes one table
// of a new DuckDB database file in the job's output directory, which then
// replaces the result as the job's download. Nothing leaves the server.
#ifndef MIRELO_DESTINATION_DUCKDB_DELIVERY_H_
#define MIRELO_DESTINATION_DUCKDB_DELIVERY_H_

#include <string>
#include <string_view>

#include "ctx/context.h"
#include "destination/spec.h"
#include "encerr/result.h"

namespace mirelo::destination {

struct DuckDBTarget {
  std::string table;
  std::string write_mode;  // "create" or "replace"
};

// The configuration {"table", "write_mode"}; without require_target both
// are dropped. The kind has no credentials.
mirelo::Result<Parsed> ParseDuckDB(std::string_view configuration, bool require_target);
mirelo::Result<DuckDBTarget> DecodeDuckDB(const Spec* spec, bool require_target);

// Writes <table stem>.duckdb in the job's output directory; a zip result
// is first staged as output/.duckdb_stage.gpkg (removed afterwards).
mirelo::Result<Result> DeliverDuckDB(const ctx::Context& ctx, const Spec& spec,
                                     const Secrets& secrets, const Input& input);
// Whether this runtime can write DuckDB files; the spec is not looked at.
mirelo::Result<ProbeResult> ProbeDuckDB(const ctx::Context& ctx, const Spec& spec,
                                        const Secrets& secrets, const Input& input);

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_DUCKDB_DELIVERY_H_
