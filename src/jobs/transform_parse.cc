// Plain-language transformation requests on an inspected job: the model
// proposes, the parser has the engine check the proposal over the union
// schema of the selected layers.
#include <mutex>

#include "jobs/service.h"
#include "jobs/transform_plan.h"
#include "llm/parser.h"
#include "strx/ascii.h"

namespace mirelo::jobs {

namespace {

bool ParseOnRaster(std::string_view dataset_type) {
  return strx::EqualFold(dataset_type, "raster");
}

}  // namespace

Result<llm::ParseResult> Service::ParseTransform(const Call& call, std::string_view job_id,
                                                 const std::vector<std::string>& layers,
                                                 std::string_view prompt) {
  MIRELO_ASSIGN_OR_RETURN(SharedJob shared, store_->GetForRequest(call, job_id));
  transform::Schema schema;
  {
    std::lock_guard op(*shared->op_mu);
    const Job job = JobStore::Snapshot(*shared);
    if (!job.inspection) {
      return Fail(encerr::Error::New("job_not_ready",
                                     "Inspect the dataset before parsing transformations."));
    }
    if (ParseOnRaster(job.inspection->dataset_type)) {
      return Fail(encerr::Error::New(
          "invalid_parameter", "Natural-language transform is not available for raster datasets."));
    }
    std::vector<const gdal::Layer*> selected = SelectLayers(&*job.inspection, layers);
    if (selected.empty()) {
      return Fail(encerr::Error::New("invalid_parameter",
                                     "No vector layer is available to parse transformations."));
    }
    schema = UnionSchema(selected);
  }
  // The model call runs without the job's lock: it only reads the schema.
  std::shared_ptr<const llm::Parser> parser = parser_;
  if (!parser) {
    return Fail(encerr::Error::New("llm_disabled", "Natural-language transform is not configured."));
  }
  return parser->Parse(call.ctx(), schema, prompt);
}

}  // namespace mirelo::jobs
