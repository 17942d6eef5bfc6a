// Delivery: the destination a request names (inline or saved) resolved to a
// parsed destination with its secrets, a converted job's result delivered
// there with the outcome recorded on the job, and destination connection
// tests in a scratch directory.
//
// Shares the store's locking rules (job_store.h); every method may be
// called from any thread.
#ifndef MIRELO_JOBS_DELIVERY_H_
#define MIRELO_JOBS_DELIVERY_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "destination/spec.h"
#include "encerr/result.h"
#include "jobs/identity.h"
#include "jobs/job.h"
#include "jobs/job_store.h"
#include "blobstore/client.h"
#include "objectstore/client.h"

namespace mirelo::gdal {
class Runtime;
}
namespace mirelo::logx {
class Logger;
}

namespace mirelo::jobs {

class GDriveAccess;

// Resolves an owner's saved destination (the saved-destinations store).
class SavedDestinations {
 public:
  virtual ~SavedDestinations() = default;
  // The destination in its public form with its decrypted secrets; with a
  // non-empty kind the saved destination must be of that kind.
  virtual Result<destination::Parsed> Resolve(std::string_view destination_id,
                                              std::string_view owner_user_id,
                                              std::string_view kind) = 0;
};

// The refusal for a destination kind that takes vector data only, or
// nullptr: on delivery of a converted job, or (delivering false) before a
// conversion, where fewer kinds are checked.
const char* VectorOnlyMessage(std::string_view kind, bool delivering);

struct DeliveryOptions {
  // Where connection tests make their scratch directories; empty: TMPDIR,
  // else /tmp.
  std::string scratch_parent;
  // "shared" deployments: hosts users name for deliveries and tests pass
  // the strict address guard.
  bool strict_guard = false;
  // The S3 client settings of the registered S3 importer, read on every
  // delivery and test; unset: the client's defaults.
  std::function<objectstore::Client()> s3_client;
  // The same for Azure Blob deliveries and tests.
  std::function<blobstore::Client()> azure_client;
};

class Delivery {
 public:
  // store and runtime must outlive the delivery; runtime may be null.
  Delivery(JobStore& store, const gdal::Runtime* runtime, std::shared_ptr<logx::Logger> log,
           DeliveryOptions opts);
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // May be null (every saved destination is then not found); set before
  // serving.
  void SetSavedDestinations(SavedDestinations* saved) { saved_ = saved; }
  // Drive deliveries and tests get their access token and client here;
  // may be null (Drive is then not configured). Set before serving.
  void SetGDrive(GDriveAccess* gdrive) { gdrive_ = gdrive; }

  // Delivers a converted job's result; a null spec is the download kind.
  JobOutcome Deliver(const Call& call, std::string_view job_id, const destination::Spec* spec);
  Result<destination::ProbeResult> TestDestination(const Call& call, const destination::Spec* spec);

  // The destination of a conversion or delivery request, a saved one
  // resolved for the caller.
  Result<destination::Parsed> ParseDestination(const Call& call, const destination::Spec* spec);
  // Delivers the job's current result and records the outcome on it
  // (delivery or destination_error); the caller holds the job's op_mu.
  Status DeliverDestination(const Call& call, Job& job, const destination::Spec* spec,
                            const destination::Secrets& secrets);

  // A connection-level destination (tests, listings), a saved one
  // resolved for the caller.
  Result<destination::Parsed> ParseConnection(const Call& call, const destination::Spec* spec);

 private:
  Result<destination::Parsed> ResolveSaved(const Call& call, const destination::Spec& spec);
  // The secrets a delivery or test of the spec uses: for Drive a copy
  // holding a fresh access token, which the caller clears.
  Result<destination::Secrets> SecretsFor(const Call& call, const destination::Spec& spec,
                                          const destination::Secrets& secrets);

  JobStore& store_;
  const gdal::Runtime* const gdal_;
  const std::shared_ptr<logx::Logger> log_;
  const DeliveryOptions opts_;
  SavedDestinations* saved_ = nullptr;
  GDriveAccess* gdrive_ = nullptr;
};

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_DELIVERY_H_
