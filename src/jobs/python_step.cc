/*
 * Checks a pre-process Python script and its file name, and builds the "transform_unavailable"
 * error for a step this build cannot run.
 */
#include "jobs/python_step.h"

#include <strings.h>

#include <nlohmann/json.hpp>

#include "security/filename.h"
#include "strx/ascii.h"

namespace mirelo::jobs {

Result<std::string> ValidatePythonScript(std::string_view filename, std::string_view script) {
  if (script.empty()) {
    return Fail(encerr::Error::New("invalid_parameter", "A Python script is required."));
  }
  // The limit is inclusive: a script of exactly kMaxPythonScriptBytes bytes passes, and one byte
  // more fails, reporting max_bytes.
  if (static_cast<int64_t>(script.size()) > kMaxPythonScriptBytes) {
    return Fail(encerr::Error::New("invalid_parameter", "The Python script is too large.",
                                   nlohmann::json{{"max_bytes", kMaxPythonScriptBytes}}));
  }
  std::string_view name = strx::TrimSpace(filename);
  // The extension is checked on the sanitised name and ignoring case, so "Run.PY" passes,
  // "run.py.txt" and "run" fail, and the sanitised name is what is returned.
  std::string safe = security::SanitizeFilename(name.empty() ? std::string_view("script.py") : name);
  size_t dot = safe.rfind('.');
  if (dot == std::string::npos || strcasecmp(safe.c_str() + dot, ".py") != 0) {
    return Fail(encerr::Error::New("invalid_parameter", "The pre-process script must be a .py file."));
  }
  return safe;
}

encerr::Error TransformStepUnavailable(std::string_view step) {
  return encerr::Error::New("transform_unavailable", "This transformation step is not available yet.",
                            nlohmann::json{{"step", std::string(step)}});
}

}  // namespace mirelo::jobs
