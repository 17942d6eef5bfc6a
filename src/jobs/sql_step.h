// The SQL Transform step of a job: which layer, geometry column, source CRS
// and field names the runtime's DuckDB runner gets, where the result goes,
// how its layer and CRS are read back (and stamped into a file that lacks
// the CRS), and the SQL preview built from it.
//
// Both callers (the conversion run and the SQL preview) hold the job's
// op_mu across the step, so two SQL runs of one job never share work/sql
// at the same time.
#ifndef MIRELO_JOBS_SQL_STEP_H_
#define MIRELO_JOBS_SQL_STEP_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"
#include "gdal/inspection.h"
#include "gdal/sql_transform.h"
#include "jobs/job.h"
#include "jobs/previews.h"
#include "jobs/workspace_transform.h"

namespace mirelo::ctx {
class Context;
}
namespace mirelo::gdal {
class Runtime;
}

namespace mirelo::jobs {

// The outcome of one SQL Transform.
struct SQLApplied {
  std::string path;  // the result file
  gdal::Inspection inspection;
  gdal::SQLTransformMeta meta;  // reconciled with what the file says
  std::string source_crs;
};

// The CRS a geometry layer of the job is read in; "unknown_crs" leaves the
// source CRS blank.
using SQLSourceCRS = std::function<Result<std::string>(const gdal::Layer&)>;

// Runs the step on the job's current source into work/sql.
Result<SQLApplied> ApplySQLTransform(const gdal::Runtime* runtime, const ctx::Context& ctx,
                                     const Job& job, std::string_view query, bool preview,
                                     int64_t limit, std::string_view layer,
                                     const SQLSourceCRS& source_crs);

// Blank selects the first layer; otherwise the preview layer rule.
Result<ResolvedLayer> ResolveSQLLayer(const gdal::Inspection* inspection,
                                      std::string_view layer);
// The result's CRS from the runner's mode and report, what the file says
// and the source's CRS, and whether to stamp it into the file.
std::pair<std::string, bool> ReconcileSQLResultCRS(std::string_view mode,
                                                   std::string_view reported,
                                                   std::string_view read_back,
                                                   std::string_view source);
// Equal as EPSG codes when both normalise, else ignoring case.
bool CRSEqual(std::string_view a, std::string_view b);
// The result's layer: the runner's, else a known result name, else the
// first with geometry, else the first.
gdal::Layer SQLResultLayer(const gdal::Inspection* inspection, const gdal::SQLTransformMeta& meta);
// Removes earlier preview and result files (with their journals) from dir.
void RemoveSQLResultArtifacts(const std::string& dir);

struct SQLPreviewRequest {
  std::string sql;
  std::string layer;
  int64_t limit = 0;
  std::string assign_crs;
};
Result<SQLPreviewRequest> SQLPreviewRequestFromJSON(const nlohmann::json& j);

struct SQLPreview {
  std::string sql;
  bool has_geometry = false;
  std::string geometry_field;
  std::string geometry_type;
  std::string crs;
  std::string crs_mode;
  bool truncated = false;
  std::optional<DataPreviewResult> data;
  std::optional<SpatialPreviewResult> spatial;
  std::string duckdb_version;
  std::string spatial_version;
};
nlohmann::json ToJSON(const SQLPreview& p);

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_SQL_STEP_H_
