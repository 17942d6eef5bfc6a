// Python pre-processing: a user's script rewrites a job's source dataset
// inside the GDAL engine (read-only root, only the job directory, no
// network, the tool time-out), and its one output file becomes the job's
// new source, inspected at once. A run that fails in any way leaves the
// job and its job.json as they were.
//
// Runs are serialised with every other operation on the job (op_mu).
#ifndef MIRELO_JOBS_PREPROCESS_H_
#define MIRELO_JOBS_PREPROCESS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "encerr/error.h"
#include "encerr/result.h"
#include "jobs/identity.h"
#include "jobs/job.h"
#include "jobs/job_store.h"

namespace mirelo::gdal {
class Runtime;
}

namespace mirelo::jobs {

class Intake;

inline constexpr char kOpPreprocess[] = "preprocess";

class Preprocessor {
 public:
  // Every argument must outlive the preprocessor; runtime may be null
  // (runs then answer "runtime_unavailable").
  Preprocessor(JobStore& store, Intake& intake, const gdal::Runtime* runtime)
      : store_(store), intake_(intake), gdal_(runtime) {}
  Preprocessor(const Preprocessor&) = delete;
  Preprocessor& operator=(const Preprocessor&) = delete;

  // Runs the script on a copy of the job's current source. Once the job is
  // found it comes back with every outcome.
  JobOutcome Preprocess(const Call& call, std::string_view job_id, std::string_view script,
                        std::string_view filename);

 private:
  JobStore& store_;
  Intake& intake_;
  const gdal::Runtime* const gdal_;
};

// Copies a dataset into dir: a directory recursively under its own name
// (links and other special files skipped), a shapefile with its companion
// files, any other file alone. Returns the copy's path.
Result<std::string> CopySource(const std::string& source, const std::string& dir);
// Copies every non-directory entry beside path whose name without its last
// extension equals path's stem, ignoring case.
Status CopyStemFiles(const std::string& path, const std::string& dir);
// The bytes of every non-directory entry under dir; stops at the first
// unreadable entry with the sum so far.
int64_t DirSize(const std::string& dir);
// Points the job's dataset description at a new source file: its path,
// name and size, and the format the registry identifies (the earlier one
// stays when it identifies nothing).
void UpdateInputForOutput(const gdal::Runtime* runtime, Job& job, const std::string& path);
// Adds the run details to a coded error (its own keys win), or wraps any
// other error as "preprocess_failed" "The Python script failed.".
encerr::Error WithRunDetails(const encerr::Error& err, const nlohmann::json& details);

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_PREPROCESS_H_
