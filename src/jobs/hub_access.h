// The dataset hub for the conversion-job service: a hub dataset version
// imported into a new job and inspected (with the archive rescue of a zip
// the importer could not place), hub clients built from a source or a
// destination definition for the console's folder, dataset and version
// pickers, "latest" pinned to a version number before a saved Job runs,
// and the hub source's connection test.
//
// The personal access token is the definition's password secret. Every
// operation clears the secrets it resolved before it returns.
#ifndef MIRELO_JOBS_HUB_ACCESS_H_
#define MIRELO_JOBS_HUB_ACCESS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "destination/spec.h"
#include "encerr/result.h"
#include "hubclient/client.h"
#include "importers/hub.h"
#include "jobs/identity.h"
#include "jobs/job_store.h"
#include "security/archive.h"
#include "source/hub.h"
#include "source/kinds.h"
#include "source/spec.h"

namespace mirelo::gdal {
class Runtime;
}

namespace mirelo::jobs {

class Delivery;
class RemoteImports;
class SourceResolver;

struct HubAccessOptions {
  // URL download cap, else the upload cap: downloads, and JSON answers of
  // the clients built here.
  int64_t max_bytes = 0;
  std::chrono::milliseconds connect_timeout{0};   // the URL import's
  std::chrono::milliseconds download_timeout{0};  // the URL import's
  std::chrono::milliseconds header_timeout{0};    // the URL import's
  security::ZipLimits zip;
};

// The hub adapter's settings as the service registers it.
importers::HubOptions HubAdapterOptions(const HubAccessOptions& opts);

class HubAccess {
 public:
  // Every reference must outlive the part; runtime may be null.
  HubAccess(RemoteImports& remote, SourceResolver& sources, Delivery& delivery,
            const gdal::Runtime* runtime, HubAccessOptions opts)
      : remote_(remote), sources_(sources), delivery_(delivery), gdal_(runtime),
        opts_(std::move(opts)) {}
  HubAccess(const HubAccess&) = delete;
  HubAccess& operator=(const HubAccess&) = delete;

  // The registered hub adapter, or one built as start-up builds it.
  std::shared_ptr<const importers::Hub> Adapter() const;

  // The import request of a resolved hub source: base URL, folder, dataset
  // and version from its selection, the token as stored.
  static Result<importers::HubRequest> Request(const source::Spec& spec,
                                               const source::Secrets& secrets);
  // Request, then Inspect.
  JobOutcome InspectSpec(const Call& call, const source::Spec& spec,
                         const source::Secrets& secrets);
  // A new job from the request, inspected: "completed", or failed with the
  // error (a job that was created comes back with it).
  JobOutcome Inspect(const Call& call, const importers::HubRequest& request);
  // The job around one hub download ("uploaded", or "failed" with the
  // import error). A zip download the importer refused as an unsupported
  // format is identified from its extracted tree by GDAL.
  JobOutcome Create(const Call& call, const importers::HubRequest& request);

  // A client for one call and the clean-up that clears the secrets it was
  // built from (run it after the call; safe to run twice). A source that
  // names a saved source or is of type hub is used first, else such a
  // destination; else "invalid_parameter" "A Hub source or destination is
  // required.".
  struct Handle {
    hubclient::Client client;
    std::function<void()> cleanup;
    ~Handle();
  };
  Result<std::unique_ptr<Handle>> Client(const Call& call, const source::Spec* source,
                                         const destination::Spec* destination);
  Result<std::vector<hubclient::Folder>> ListFolders(const Call& call,
                                                     const source::Spec* source,
                                                     const destination::Spec* destination,
                                                     bool tree);
  Result<std::vector<hubclient::Dataset>> ListDatasets(const Call& call,
                                                       const source::Spec* source,
                                                       const destination::Spec* destination,
                                                       int64_t folder);
  Result<hubclient::VersionList> ListVersions(const Call& call, const source::Spec* source,
                                              const destination::Spec* destination,
                                              int64_t folder, std::string_view dataset);
  // The source's selection with "latest" replaced by the version number
  // the hub reports for it; any other version comes back without a
  // request. No positive number is "hub_not_found".
  Result<source::HubResource> PinLatest(const Call& call, const source::Spec* spec);
  // "Connected as <user>." or "Connected to Hub.".
  Result<source::ProbeResult> Probe(const Call& call, const source::Spec& spec,
                                    const source::Secrets& secrets);

 private:
  hubclient::Client NewClient(std::string base_url, std::string token) const;
  Result<std::unique_ptr<Handle>> FromSource(const Call& call, const source::Spec& spec);
  Result<std::unique_ptr<Handle>> FromDestination(const Call& call,
                                                  const destination::Spec& spec);

  RemoteImports& remote_;
  SourceResolver& sources_;
  Delivery& delivery_;
  const gdal::Runtime* const gdal_;
  const HubAccessOptions opts_;
};

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_HUB_ACCESS_H_
