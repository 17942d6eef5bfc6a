// Connection tests of source definitions: whether a source, inline or
// saved, can be reached, answered by the check of its kind. No job is made.
//
// Every method may be called from any thread once start-up has registered
// the adapters; the tests take no lock.
#ifndef MIRELO_JOBS_SOURCE_PROBE_H_
#define MIRELO_JOBS_SOURCE_PROBE_H_

#include <memory>

#include "encerr/result.h"
#include "importers/url.h"
#include "jobs/identity.h"
#include "jobs/intake.h"
#include "jobs/remote_import.h"
#include "jobs/source_resolution.h"
#include "source/spec.h"

namespace mirelo::jobs {

class DatabaseImports;
class PublicDataImports;

class SourceProbes {
 public:
  // Every reference must outlive the object; url_options are those the
  // service builds its URL adapter from.
  SourceProbes(SourceResolver& resolver, RemoteImports& frame, const Intake& intake,
               IntakeOptions url_options)
      : resolver_(resolver), frame_(frame), intake_(intake), url_options_(std::move(url_options)) {}
  SourceProbes(const SourceProbes&) = delete;
  SourceProbes& operator=(const SourceProbes&) = delete;

  // Resolves the definition for a connection (a saved one as stored, the
  // request's configuration ignored) and runs its kind's check. Resolution
  // errors come back as they are; a failed check comes back with every
  // credential masked ("The source could not be reached." when masking is
  // not enough). The resolved credentials are cleared on every way out.
  Result<source::ProbeResult> TestSource(const Call& call, const source::Spec* spec);
  // May be null (the database kinds then answer "unsupported_source"); set
  // before serving.
  void SetDatabaseImports(DatabaseImports* db) { db_ = db; }
  // The STAC and CKAN imports; may be null.
  void SetPublicDataImports(PublicDataImports* p) { public_data_ = p; }
  // The Drive source test; unset, a Drive source cannot be tested.
  using GDriveProbe = std::function<Result<source::ProbeResult>(const Call&, const source::Spec&)>;
  void SetGDriveProbe(GDriveProbe probe) { gdrive_probe_ = std::move(probe); }
  using HubProbe = std::function<Result<source::ProbeResult>(const Call&, const source::Spec&,
                                                             const source::Secrets&)>;
  void SetHubProbe(HubProbe probe) { hub_probe_ = std::move(probe); }

 private:
  Result<source::ProbeResult> ProbeSource(const Call& call, const source::Spec& spec,
                                          const source::Secrets& secrets);
  // The registered URL adapter; a switched-off one when none is registered;
  // one built from the service's settings when the registered one cannot
  // probe.
  std::shared_ptr<const importers::URL> URLProbe() const;

  SourceResolver& resolver_;
  RemoteImports& frame_;
  const Intake& intake_;
  const IntakeOptions url_options_;
  DatabaseImports* db_ = nullptr;
  PublicDataImports* public_data_ = nullptr;
  GDriveProbe gdrive_probe_;
  HubProbe hub_probe_;
};

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_SOURCE_PROBE_H_
