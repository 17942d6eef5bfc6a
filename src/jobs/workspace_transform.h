// The stored transform of a job: its normalisation and checks when stored,
// the merge into a conversion request, and the layer rule of the
// transformed previews.
#ifndef MIRELO_JOBS_WORKSPACE_TRANSFORM_H_
#define MIRELO_JOBS_WORKSPACE_TRANSFORM_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "encerr/error.h"
#include "encerr/result.h"
#include "gdal/inspection.h"
#include "jobs/job.h"

namespace mirelo::jobs {

// The transform's JSON form: empty members left out, an empty keep list
// kept (it differs from none).
nlohmann::json WorkspaceTransformToJSON(const WorkspaceTransform& t);
// Reads a transform as a client sends it; a member of the wrong type is
// "invalid_parameter".
Result<WorkspaceTransform> WorkspaceTransformFromJSON(const nlohmann::json& j);

// An absent transform is empty too.
bool TransformEmpty(const WorkspaceTransform* t);

// Checks of a transform report "invalid_transformation": coded errors of
// the parameter and CRS checks are recoded, other coded errors kept, plain
// errors become their text.
encerr::Error AsInvalidTransformation(const encerr::Error& err);

// The trimmed, non-blank layer names of an inspection in order.
std::vector<std::string> LayerNames(const gdal::Inspection* inspection);

// Normalises a submitted transform and validates it against the inspection.
Result<WorkspaceTransform> NormalizeWorkspaceTransform(const gdal::Inspection& inspection,
                                                       const WorkspaceTransform& submitted);

// The request with a non-empty stored transform's steps in place of its own.
ConvertRequest ApplyStoredWorkspaceTransform(const WorkspaceTransform* t, ConvertRequest request);

// The job's source for transformed work: the source path when it exists,
// else the upload when it exists, else the source path as stored.
std::string OriginalSource(const Job& job);

// The preview layer of a job with a stored transform: the data-preview
// layer rule, then the transform's own layer list when it has one.
struct ResolvedLayer {
  std::string name;
  const gdal::Layer* layer = nullptr;
};
Result<ResolvedLayer> ResolveWorkspaceTransformLayer(const Job& job, std::string_view requested);

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_WORKSPACE_TRANSFORM_H_
