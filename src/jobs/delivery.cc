/*
 * Resolves the destination a request names, either given inline or saved for the signed-in owner,
 * into a parsed spec with its secrets, delivers a completed job's result there, and tests
 * destination connections in a throwaway directory. Deliver holds the job's op_mu for the whole
 * run and takes the job's mu only briefly, to read a snapshot and to record the outcome, so the
 * slow delivery runs without mu held. Secrets are wiped by small scope guards on every way out,
 * and Drive destinations get a fresh access token through GDriveAccess just before use.
 */
#include "jobs/delivery.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "destination/deliver.h"
#include "destination/target.h"
#include "gdrive/errors.h"
#include "jobs/gdrive_access.h"
#include "logx/logx.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

using encerr::Error;

// The same refusal text GDriveAccess::Get gives when a caller who is not signed in asks for a
// Drive destination.
constexpr char kNotAllowed[] = "Download is the only destination available without signing in.";

}  // namespace

Delivery::Delivery(JobStore& store, const gdal::Runtime* runtime,
                   std::shared_ptr<logx::Logger> log, DeliveryOptions opts)
    : store_(store), gdal_(runtime), log_(logx::OrDefault(std::move(log))), opts_(std::move(opts)) {}

// Checks the table in order and returns the first row matching the kind. With delivering false,
// only rows whose convert flag is set count: "bigquery" with delivering false gives nullptr, while
// with delivering true it gives its message. Kinds not in the table, such as the download kind,
// always give nullptr.
const char* VectorOnlyMessage(std::string_view kind, bool delivering) {
  static const struct {
    const char* kind;
    const char* message;
    bool convert;  // also checked before a conversion, not only on delivery
  } kTable[] = {
      {"postgis", "PostGIS destination is for vector datasets.", true},
      {"sqlserver", "SQL Server destination is for vector datasets.", true},
      {"mysql", "MySQL destination is for vector datasets.", true},
      {"oracle", "Oracle Spatial destination is for vector datasets.", true},
      {"duckdb", "DuckDB destination is for vector datasets.", true},
      {"bigquery", "BigQuery destination is for vector datasets.", false},
      {"snowflake", "Snowflake destination is for vector datasets.", true},
      {"geoserver", "GeoServer destination is for vector datasets.", true},
      {"geonode", "GeoNode destination is for vector datasets.", true},
  };
  for (const auto& row : kTable) {
    if (kind == row.kind && (delivering || row.convert)) return row.message;
  }
  return nullptr;
}

// Saved destinations need a signed-in caller. The trimmed id is resolved for that caller's user
// id, and spec.type is passed as the kind the saved destination must have.
Result<destination::Parsed> Delivery::ResolveSaved(const Call& call,
                                                  const destination::Spec& spec) {
  if (!call.identity().SignedIn()) {
    return Fail(Error::New("destination_not_allowed", kNotAllowed));
  }
  if (saved_ == nullptr) {
    return Fail(Error::New("destination_not_found", "Destination not found."));
  }
  return saved_->Resolve(strx::TrimSpace(spec.destination_id), call.identity().user_id, spec.type);
}

Result<destination::Secrets> Delivery::SecretsFor(const Call& call,
                                                  const destination::Spec& spec,
                                                  const destination::Secrets& secrets) {
  // Only Drive needs extra secrets; every other kind gets back a copy of the given secrets.
  if (spec.type != "gdrive") return secrets;
  if (gdrive_ == nullptr) return Fail(gdrive::NotConfigured());
  return gdrive_->PrepareDelivery(call, spec, secrets);
}

Result<destination::Parsed> Delivery::ParseDestination(const Call& call,
                                                      const destination::Spec* spec) {
  // A blank or whitespace-only destination_id counts as inline, so it falls through to
  // destination::Parse.
  if (spec != nullptr && !strx::TrimSpace(spec->destination_id).empty()) {
    // A saved destination holds connection settings only; the request's
    // configuration is this run's target, laid over them and checked as a
    // complete destination of the kind before anything is delivered.
    MIRELO_ASSIGN_OR_RETURN(destination::Parsed saved, ResolveSaved(call, *spec));
    auto run = destination::ApplyTarget(&saved.spec, spec->configuration);
    if (!run) {
      // The resolved secrets are wiped before the failure returns, because no caller holds them
      // yet.
      saved.secrets.Clear();
      return Fail(run.error());
    }
    saved.spec = std::move(*run);
    return saved;
  }
  return destination::Parse(spec, call.identity().SignedIn());
}

Result<destination::Parsed> Delivery::ParseConnection(const Call& call,
                                                     const destination::Spec* spec) {
  // Unlike ParseDestination, a saved destination is used as stored here, with no target from the
  // request laid over it.
  if (spec != nullptr && !strx::TrimSpace(spec->destination_id).empty()) return ResolveSaved(call, *spec);
  return destination::ParseConnection(spec, call.identity().SignedIn(), true);
}

Status Delivery::DeliverDestination(const Call& call, Job& job, const destination::Spec* spec,
                                   const destination::Secrets& secrets) {
  // A null spec is delivered as destination::Default().
  const destination::Spec used = spec != nullptr ? *spec : destination::Default();
  destination::Input input;
  {
    std::lock_guard l(*job.mu);
    input.job_dir = job.dir;
    input.output_path = job.output_path;
    input.filename = job.output ? job.output->filename : "";
    input.format = job.output ? job.output->format : "";
    input.dataset_kind = job.DatasetType();
  }
  input.runtime = gdal_;
  // A call without its own run id falls back to the job id.
  input.run_id = RunID(call).empty() ? job.id : RunID(call);
  input.strict_guard = opts_.strict_guard;
  if (opts_.s3_client) input.s3 = opts_.s3_client();
  if (opts_.azure_client) input.azureblob = opts_.azure_client();
  if (gdrive_ != nullptr) input.drive = gdrive_->api();
  input.log = log_;
  auto used_secrets = SecretsFor(call, used, secrets);
  auto delivered = used_secrets ? destination::Deliver(call.ctx(), &used, *used_secrets, input)
                                : mirelo::Result<destination::Result>(Fail(used_secrets.error()));
  // Only the copy made by SecretsFor is cleared; the caller's secrets stay the caller's to clear.
  if (used_secrets) used_secrets->Clear();

  std::lock_guard l(*job.mu);
  job.destination = destination::Public(&used);
  // A failure clears any earlier delivery record and keeps the error on the job, so the job shows
  // only this attempt's result.
  if (!delivered) {
    job.destination_error = ToEncErr(delivered.error());
    job.delivery.reset();
    store_.PersistLocked(job);
    return Fail(delivered.error());
  }
  job.delivery = *delivered;
  job.destination_error.reset();
  // When the destination reports a local file, that file becomes the job's result, and its output
  // path and output details are replaced.
  if (!strx::TrimSpace(delivered->local_path).empty()) {
    job.output_path = delivered->local_path;
    job.output = Output{delivered->filename, delivered->format, delivered->size};
  }
  store_.PersistLocked(job);
  return Ok();
}

JobOutcome Delivery::Deliver(const Call& call, std::string_view job_id,
                            const destination::Spec* spec) {
  auto got = store_.GetForRequest(call, job_id);
  if (!got) return {nullptr, got.error()};
  SharedJob job = *got;
  // op_mu is held for the whole delivery, so other operations on this job wait until it ends,
  // while mu is still taken only briefly.
  std::lock_guard op(*job->op_mu);
  auto dest = ParseDestination(call, spec);
  if (!dest) return {job, dest.error()};
  // Clears the parsed secrets when Deliver returns, whichever return is taken.
  struct Wipe {
    destination::Secrets* s;
    ~Wipe() { s->Clear(); }
  } wipe{&dest->secrets};

  bool ready;
  std::string dataset_type;
  {
    std::lock_guard l(*job->mu);
    // Ready means completed, with an output path and output details set; a not-ready job is
    // refused without anything being persisted.
    ready = job->status == kStatusCompleted && !job->output_path.empty() && job->output;
    dataset_type = job->DatasetType();
  }
  if (!ready) {
    return {job, Error::New("job_not_ready", "The result is not ready for delivery.")};
  }
  {
    // The delivery starts here; an error of an earlier run is not its own.
    std::lock_guard l(*job->mu);
    job->error.reset();
  }
  // Checked with delivering true, so every vector-only kind refuses a raster job. The refusal is
  // stored and persisted as the job's destination_error.
  if (const char* msg = VectorOnlyMessage(dest->spec.type, true);
      msg != nullptr && dataset_type != "vector") {
    Error err = Error::New("invalid_destination", msg);
    std::lock_guard l(*job->mu);
    job->destination_error = err;
    store_.PersistLocked(*job);
    return {job, err};
  }
  if (auto delivered = DeliverDestination(call, *job, &dest->spec, dest->secrets); !delivered) {
    return {job, delivered.error()};
  }
  return {job, std::nullopt};
}

Result<destination::ProbeResult> Delivery::TestDestination(const Call& call,
                                                          const destination::Spec* spec) {
  // Both the parsed secrets and the copy returned by SecretsFor have their own guard, so each is
  // cleared on every return, including a failure in SecretsFor.
  MIRELO_ASSIGN_OR_RETURN(destination::Parsed dest, ParseConnection(call, spec));
  struct Wipe {
    destination::Secrets* s;
    ~Wipe() { s->Clear(); }
  } wipe{&dest.secrets};
  // A Drive test needs its token before anything else is made.
  MIRELO_ASSIGN_OR_RETURN(destination::Secrets used, SecretsFor(call, dest.spec, dest.secrets));
  struct WipeUsed {
    destination::Secrets* s;
    ~WipeUsed() { s->Clear(); }
  } wipe_used{&used};
  std::string parent = opts_.scratch_parent;
  // With no scratch_parent configured, a non-empty TMPDIR is used, otherwise /tmp.
  if (parent.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    parent = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  }
  std::string tmpl = parent + "/dest-test-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl then holds the path of the directory it
  // made.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(encerr::WrapInternal());
  destination::Input input;
  input.job_dir = tmpl;
  input.runtime = gdal_;
  input.strict_guard = opts_.strict_guard;
  if (opts_.s3_client) input.s3 = opts_.s3_client();
  if (opts_.azure_client) input.azureblob = opts_.azure_client();
  if (gdrive_ != nullptr) input.drive = gdrive_->api();
  auto probe = destination::Probe(call.ctx(), dest.spec, used, input);
  // Failing to remove the directory is only logged, and the probe's own result is returned either
  // way.
  if (auto removed = storage::RemoveAll(tmpl); !removed) {
    log_->Warn("destination test folder not removed",
               {{"dir", tmpl}, {"error", removed.error()}});
  }
  return probe;
}

}  // namespace mirelo::jobs
