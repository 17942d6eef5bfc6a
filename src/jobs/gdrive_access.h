// Google Drive for the conversion-job service: a user's stored Drive
// connection turned into a fresh access token for each operation (a rotated
// refresh token is stored at once), the folder listings of the source and
// destination pickers, the import of a Drive file into a new job, the Drive
// source test and the access token a Drive destination is handed.
//
// No access token is kept: each operation refreshes and drops the token when
// it returns. The handles are set once at start and only read afterwards.
#ifndef MIRELO_JOBS_GDRIVE_ACCESS_H_
#define MIRELO_JOBS_GDRIVE_ACCESS_H_

#include <memory>
#include <string>
#include <string_view>

#include "destination/spec.h"
#include "encerr/result.h"
#include "gdrive/client.h"
#include "gdrive/oauth.h"
#include "gdrive/store.h"
#include "importers/adapter.h"
#include "jobs/identity.h"
#include "jobs/job_store.h"
#include "source/spec.h"

namespace mirelo::jobs {

class RemoteImports;

struct GDriveAccessOptions {
  int64_t max_bytes = 0;  // the import cap; zero or below: none
  security::ZipLimits zip;
};

class GDriveAccess {
 public:
  GDriveAccess(RemoteImports& remote, const gdal::Runtime* runtime, GDriveAccessOptions opts)
      : remote_(remote), gdal_(runtime), opts_(opts) {}
  GDriveAccess(const GDriveAccess&) = delete;
  GDriveAccess& operator=(const GDriveAccess&) = delete;

  // Start-up; store must outlive the service. Any of them may be absent,
  // and Drive is then not configured.
  void Set(gdrive::Store* store, gdrive::OAuth oauth, std::shared_ptr<const gdrive::API> api);
  std::shared_ptr<const gdrive::API> api() const { return api_; }
  // "gdrive_not_configured" unless store, client and OAuth client are set.
  Status Ready() const;

  struct Access {
    std::string token;
    gdrive::Connection connection;  // without its refresh token
    ~Access();
  };
  // A fresh access token for the caller's connection. A connection that is
  // gone is "gdrive_auth_expired"; another user's is "forbidden". With
  // for_destination the not-signed-in refusal is the destinations' one.
  Result<Access> Get(const Call& call, std::string_view connection_id, bool for_destination);

  Result<gdrive::ListResult> List(const Call& call, std::string_view connection_id,
                                  std::string_view folder_id, std::string_view page_token,
                                  int page_size, bool folders_only, bool for_destination);
  // A copy of the secrets with the access token as access_key.
  Result<destination::Secrets> PrepareDelivery(const Call& call, const destination::Spec& spec,
                                               const destination::Secrets& secrets);
  // Imports the file of a parsed Drive source definition and inspects it.
  JobOutcome InspectSpec(const Call& call, const source::Spec& spec);
  // The same from a ready request (its token set).
  JobOutcome Inspect(const Call& call, const importers::GDriveRequest& request);
  Result<source::ProbeResult> Probe(const Call& call, const source::Spec& spec);

 private:
  RemoteImports& remote_;
  const gdal::Runtime* const gdal_;
  const GDriveAccessOptions opts_;
  gdrive::Store* store_ = nullptr;
  gdrive::OAuth oauth_;
  std::shared_ptr<const gdrive::API> api_;
};

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_GDRIVE_ACCESS_H_
