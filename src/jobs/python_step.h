// The Python step of a transform: the script check, and the answer given
// while running a script on a job is not part of this build.
#ifndef MIRELO_JOBS_PYTHON_STEP_H_
#define MIRELO_JOBS_PYTHON_STEP_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "encerr/error.h"
#include "encerr/result.h"

namespace mirelo::jobs {

inline constexpr int64_t kMaxPythonScriptBytes = 1048576;

// Checks a script and returns its sanitised ".py" file name ("script.py"
// for a blank name).
Result<std::string> ValidatePythonScript(std::string_view filename, std::string_view script);

// "transform_unavailable" for a transformation step this build cannot run.
encerr::Error TransformStepUnavailable(std::string_view step);

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_PYTHON_STEP_H_
