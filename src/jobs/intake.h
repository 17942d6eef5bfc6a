// Intake: how datasets become jobs. The import adapters (an upload, a URL
// and the remote kinds as they are built) fill a new workspace; inspection
// and validation then describe the dataset on the job. Remote imports that
// need more than one adapter call (listing, choosing, fetching) go here
// too, beside the creation paths they end in.
//
// Shares the store's locking rules (job_store.h); every method may be
// called from any thread once start-up has registered the adapters.
#ifndef MIRELO_JOBS_INTAKE_H_
#define MIRELO_JOBS_INTAKE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/origin.h"
#include "encerr/result.h"
#include "importers/azureblob.h"
#include "importers/registry.h"
#include "importers/s3.h"
#include "importers/url.h"
#include "jobs/identity.h"
#include "jobs/job.h"
#include "jobs/job_store.h"
#include "security/archive.h"

namespace mirelo::gdal {
class Runtime;
}
namespace mirelo::httpc {
class BodySource;
}
namespace mirelo::logx {
class Logger;
}

namespace mirelo::jobs {

struct IntakeOptions {
  // Archive limits for unpacked uploads and downloads.
  security::ZipLimits zip;
  // The URL import: off switch, byte cap (already the upload cap when the
  // URL cap is unset) and time-outs.
  bool url_disabled = false;
  int64_t url_max_bytes = 0;
  std::chrono::milliseconds url_connect_timeout{0};
  std::chrono::milliseconds url_download_timeout{0};
  std::chrono::milliseconds url_header_timeout{0};
  int url_max_redirects = 0;
  // The S3 import: off switch, byte cap (already the URL or upload cap when
  // the S3 cap is unset) and operation time-out; connect and header
  // time-outs are the URL import's.
  bool s3_disabled = false;
  int64_t s3_max_bytes = 0;
  std::chrono::milliseconds s3_timeout{0};
  // The Azure Blob import, set as the S3 one.
  bool azure_disabled = false;
  int64_t azure_max_bytes = 0;
  std::chrono::milliseconds azure_timeout{0};
};

// The URL adapter's settings from the intake's.
importers::URLOptions URLOptionsOf(const IntakeOptions& opts);
// The S3 adapter's settings from the intake's.
importers::S3Options S3OptionsOf(const IntakeOptions& opts);
// The Azure Blob adapter's settings from the intake's.
importers::AzureBlobOptions AzureBlobOptionsOf(const IntakeOptions& opts);

class Intake {
 public:
  // store and runtime must outlive the intake; runtime may be null (every
  // inspection then answers "runtime_unavailable"). The registry starts
  // from the importer defaults with the URL adapter and stand-ins for the
  // remote kinds not built yet.
  Intake(JobStore& store, const gdal::Runtime* runtime, std::shared_ptr<logx::Logger> log,
         IntakeOptions opts);
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Adds or replaces the adapter of its kind; a null adapter is ignored.
  void RegisterImporter(std::shared_ptr<const importers::Adapter> adapter);
  const importers::Registry& importers() const { return importers_; }

  // A new job from an upload or a URL, inspected.
  JobOutcome InspectUpload(const Call& call, std::string_view filename,
                           std::shared_ptr<httpc::BodySource> body);
  // InspectUpload recorded as the "validate" operation.
  JobOutcome ValidateUpload(const Call& call, std::string_view filename,
                            std::shared_ptr<httpc::BodySource> body);
  JobOutcome InspectURL(const Call& call, std::string_view url);

  // A new job from an upload, not inspected ("uploaded", or "failed" when
  // the import failed).
  JobOutcome CreateFromReader(const Call& call, std::string_view filename,
                              std::shared_ptr<httpc::BodySource> body);

  // Inspects and validates the job's input; the caller holds the job's
  // op_mu. With `counting`, the slow invalid-geometry count is started on
  // its own thread instead, to run beside the conversion that follows;
  // FinishValidation adds its warnings.
  using InvalidCounts = std::vector<std::optional<int64_t>>;
  Status InspectJob(const Call& call, Job& job, std::future<InvalidCounts>* counting = nullptr);
  void FinishValidation(Job& job, std::future<InvalidCounts>& counting);

  // A new job around one materialisation step (see RemoteImports for the
  // remote kinds). The default origin stands unless the step reports an
  // origin with a kind (an upload's always stands in for it). No dataset,
  // or one with a blank path, is "invalid_source"; a failed job is
  // recorded and returned with the step's own error.
  using Creation = std::function<importers::Outcome(const std::string& job_dir)>;
  JobOutcome CreateFromAdapter(const Call& call, const Creation& step,
                               const dataset::Origin& default_origin, bool upload,
                               std::string_view upload_name);

 private:

  JobOutcome CreateFromURL(const Call& call, std::string_view url);
  JobOutcome InspectNew(const Call& call, JobOutcome created);

  JobStore& store_;
  const gdal::Runtime* const gdal_;
  const std::shared_ptr<logx::Logger> log_;
  const IntakeOptions opts_;
  importers::Registry importers_;
};

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_INTAKE_H_
