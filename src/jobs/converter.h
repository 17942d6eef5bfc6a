// Conversion: the convert and reproject pipeline of a job (a new upload is
// created and inspected first), one GDAL conversion of the job into its
// output folder with packaging, and delivery of the result at the end.
// Output formats are resolved here as well.
//
// Shares the store's locking rules (job_store.h); every method may be
// called from any thread.
#ifndef MIRELO_JOBS_CONVERTER_H_
#define MIRELO_JOBS_CONVERTER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"
#include "jobs/identity.h"
#include "jobs/job.h"
#include "jobs/job_store.h"

namespace mirelo::gdal {
class Runtime;
struct Driver;
}  // namespace mirelo::gdal
namespace mirelo::httpc {
class BodySource;
}
namespace mirelo::logx {
class Logger;
}

namespace mirelo::jobs {

class Delivery;
class Intake;

// The writable driver for a format name and dataset type ("" for any);
// "runtime_unavailable" without a runtime or its registry.
Result<const gdal::Driver*> LookupOutput(const gdal::Runtime* runtime, std::string_view format,
                                         std::string_view dataset_type);

class Converter {
 public:
  // Every argument but log must outlive the converter; runtime may be null
  // (conversions then answer "runtime_unavailable").
  Converter(JobStore& store, Intake& intake, Delivery& delivery, const gdal::Runtime* runtime,
            std::shared_ptr<logx::Logger> log);
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // With a job id the existing job is converted; without one, the upload
  // (filename, body) becomes a new job first.
  JobOutcome Convert(const Call& call, std::string_view job_id, std::string_view filename,
                     std::shared_ptr<httpc::BodySource> body, const ConvertRequest& request);
  JobOutcome Reproject(const Call& call, std::string_view job_id, std::string_view filename,
                       std::shared_ptr<httpc::BodySource> body, const ConvertRequest& request);

 private:
  JobOutcome Process(const Call& call, std::string_view operation, std::string_view job_id,
                     std::string_view filename, std::shared_ptr<httpc::BodySource> body,
                     ConvertRequest request, bool reproject);
  Status ConvertJob(const Call& call, Job& job, const std::string& driver_id,
                    const std::string& target_crs, const std::vector<std::string>& layers);

  JobStore& store_;
  Intake& intake_;
  Delivery& delivery_;
  const gdal::Runtime* const gdal_;
  const std::shared_ptr<logx::Logger> log_;
};

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_CONVERTER_H_
