// The AI import executor: runs a checked plan over the whole file inside
// the server, one whitelisted operation after another, checks the
// intermediate result after each, and ends with a validated GeoJSON
// FeatureCollection written as normalized.geojson.
//
// Every error is coded: the plan's refusal as ValidatePlan gives it, or
// "ai_import_failed" with {step, operation, cause} for a failed step and
// {cause} otherwise. Inputs beyond kMaxInputBytes and documents nested
// beyond kMaxNestingDepth are refused the same way, the cause naming the
// limit. Calls share nothing and may run at the same time.
#ifndef MIRELO_AIIMPORT_EXECUTE_H_
#define MIRELO_AIIMPORT_EXECUTE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "aiimport/plan.h"
#include "encerr/result.h"

namespace mirelo::aiimport {

// The whole file, its text and its tree are held in memory.
inline constexpr int64_t kMaxInputBytes = int64_t{256} << 20;

inline constexpr char kNormalizedFileName[] = "normalized.geojson";

struct StageResult {
  int step = 0;
  std::string op;
  bool ok = false;
  std::string detail;
};

struct Execution {
  // The GeoJSON text; empty on failure.
  std::string geojson;
  // One per executed step (the failed one last), plus the closing
  // "serialize_geojson" stage on success.
  std::vector<StageResult> stages;
  // Set on failure.
  std::optional<encerr::Error> error;
};

Execution ExecuteWithStages(std::string_view input, const Plan& plan);
Result<std::string> Execute(std::string_view input, const Plan& plan);
// Writes out_dir/normalized.geojson (directory 0750, file 0640) and returns
// its path.
Result<std::string> ExecuteFile(const std::string& input_path, const std::string& out_dir,
                                const Plan& plan);

}  // namespace mirelo::aiimport

#endif  // MIRELO_AIIMPORT_EXECUTE_H_
