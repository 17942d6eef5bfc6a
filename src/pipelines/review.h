// The review of a Job: short lines telling its owner where the data comes
// from, when it runs, what is done to it and where it goes. Built from the
// Job record alone (the saved-Job view fills the source and destination
// references first); drafted Jobs are reviewed the same way.
#ifndef MIRELO_PIPELINES_REVIEW_H_
#define MIRELO_PIPELINES_REVIEW_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pipelines/records.h"
#include "transform/operation.h"

namespace mirelo::pipelines {

Review BuildReview(const Job& job);

// One line per operation, or "No transformations".
std::vector<std::string> TransformSummaries(const std::vector<transform::Operation>& ops);
std::string OperationSummary(const transform::Operation& op);
// "<format or Keep source format> · <CRS or Keep source CRS>".
std::string ConversionSummary(std::string_view format, std::string_view crs);
// The second line of the destination: the target by destination type.
std::string DestinationTargetSummary(const Job& job);
// The target's write mode with its first letter capitalised, or empty.
std::string DestinationWriteMode(const Job& job);
// The key's value trimmed: texts as they are, other non-null values in
// their plain JSON form; empty when missing or null.
std::string StringField(const nlohmann::json& obj, std::string_view key);

// The separator between the parts of a review line.
inline constexpr char kReviewSep[] = " \u00b7 ";

}  // namespace mirelo::pipelines

#endif  // MIRELO_PIPELINES_REVIEW_H_
