// The field-sync side of saved Jobs: the run of a Sync Job, browsing the
// projects of a saved field-sync source, the synchronised files of a Job,
// and forgetting or reinitialising its state. The field-sync engine does
// the work; this file checks ownership, kind and switches and gathers the
// credentials.
#include <nlohmann/json.hpp>

#include "destination/postgis.h"
#include "destination/target.h"
#include "destinations/store.h"
#include "pipelines/service.h"
#include "sources/store.h"
#include "storage/root.h"
#include "strx/ascii.h"
#include "sync/engine.h"
#include "sync/files.h"

namespace mirelo::pipelines {

namespace {

// The single error, coded "sync_not_configured", returned wherever the field-sync engine or the
// file store dependency is null; the tests expect this code from a service built without a sync
// engine.
encerr::Error SyncUnavailable() {
  return encerr::Error::New("sync_not_configured", "Synchronization runtime is unavailable.");
}

// Trims and lowercases before comparing, so " QFieldCloud " counts as a project source; only these
// two type names qualify, and every other type, postgis included, is refused.
bool IsProjectSourceType(std::string_view type) {
  const std::string t = strx::Lower(strx::TrimSpace(type));
  return t == "qfieldcloud" || t == "merginmaps";
}

// A stored selection read leniently: what does not parse stays empty.
source::ProjectResource DecodeProjectResource(std::string_view text) {
  source::ProjectResource res;
  // Parsing with exceptions turned off yields a discarded value on bad text, which is not an
  // object, so malformed or blank stored text gives an all-empty resource instead of throwing.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return res;
  // Copies a member only when it is a string: {"project_id": 7} or a missing key leaves that field
  // at its empty default.
  auto take = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  take("project_id", res.project_id);
  take("project_name", res.project_name);
  take("project_path", res.project_path);
  take("gpkg", res.gpkg);
  take("gpkg_path", res.gpkg_path);
  take("direction", res.direction);
  return res;
}

// The URL and username come from the parsed connection spec and the password from the saved
// source's secrets; a spec ProjectConnection cannot read fails here. Each caller wipes the
// returned password once the engine is done with it.
Result<sync::Credentials> ProjectCreds(const sources::Source& src) {
  MIRELO_ASSIGN_OR_RETURN(source::ProjectSourceConfig conn, source::ProjectConnection(src.spec));
  return sync::Credentials{conn.url, conn.username, src.secrets.password};
}

// Overwrites every byte with NUL before clearing, because clear() alone keeps the old characters
// in the string's buffer.
void Wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

// The snapshot value wins unless it is blank, so a Run keeps what was frozen at queue time:
// snapshot "" and job "s1" give "s1". The view points into one argument, so both must outlive it.
std::string_view Pick(const std::string& snapshot, const std::string& job) {
  return strx::IsBlank(snapshot) ? std::string_view(job) : std::string_view(snapshot);
}

}  // namespace

// Uses the same normalisation as IsProjectSourceType, but each provider also needs its own switch
// in deps_; any other type is false.
bool Service::SyncEnabled(std::string_view type) const {
  const std::string t = strx::Lower(strx::TrimSpace(type));
  return (t == "qfieldcloud" && deps_.qfield_sync_enabled) || (t == "merginmaps" && deps_.mergin_sync_enabled);
}

// The in-process set is checked first, under running_mu_, and the lock is released before the
// store query so the mutex is never held across a database call. A store error propagates instead
// of counting as idle.
Result<bool> Service::Busy(std::string_view job_id) {
  {
    std::lock_guard<std::mutex> lock(running_mu_);
    if (running_.find(job_id) != running_.end()) return true;
  }
  return deps_.store->HasActiveRun(job_id);
}

// Checks run in this order: engine present, source fetched for this owner only (another user's id
// fails as not found), project kind (the caller's refusal message, with the type in the details),
// then the provider switch. Since the engine check comes first, a service without one answers
// "sync_not_configured" even for an unknown id.
Result<sources::Source> Service::ProjectSourceFor(std::string_view source_id, std::string_view owner,
                                                  const char* refusal) {
  if (deps_.sync == nullptr) return Fail(SyncUnavailable());
  MIRELO_ASSIGN_OR_RETURN(sources::Source src, deps_.sources->Get(source_id, owner));
  if (!IsProjectSourceType(src.type)) {
    return Fail(encerr::Error::New("invalid_source", refusal, {{"type", src.type}}));
  }
  if (!SyncEnabled(src.type)) {
    return Fail(encerr::Error::New("feature_disabled", "This Sync Source is not enabled.", {{"type", src.type}}));
  }
  return src;
}

Result<std::vector<sync::Project>> Service::ListSourceProjects(const ctx::Context& ctx,
                                                               std::string_view source_id,
                                                               std::string_view owner) {
  MIRELO_ASSIGN_OR_RETURN(sources::Source src,
                          ProjectSourceFor(source_id, owner, "This Source cannot list remote projects."));
  MIRELO_ASSIGN_OR_RETURN(sync::Credentials creds, ProjectCreds(src));
  // The result is held rather than returned directly so the password is wiped whether the listing
  // succeeded or failed.
  Result<std::vector<sync::Project>> out = deps_.sync->ListProjects(ctx, src.type, creds);
  Wipe(creds.password);
  return out;
}

Result<sync::ProjectInfo> Service::InspectSourceProject(const ctx::Context& ctx, std::string_view source_id,
                                                        std::string_view owner,
                                                        const source::ProjectResource& selection) {
  MIRELO_ASSIGN_OR_RETURN(sources::Source src,
                          ProjectSourceFor(source_id, owner, "This Source cannot inspect remote projects."));
  MIRELO_ASSIGN_OR_RETURN(sync::Credentials creds, ProjectCreds(src));
  // Same ordering as the listing: the password is wiped after the engine call on either outcome.
  Result<sync::ProjectInfo> out = deps_.sync->InspectProject(ctx, src.type, creds, selection);
  Wipe(creds.password);
  return out;
}

// Every saved reference (source, resource, destination, target) is taken from the snapshot where
// it is set, otherwise from the Job. Only SyncEnabled guards the source type here, which already
// admits nothing but the two project providers.
Result<sync::SyncRequest> Service::BuildSyncRequest(const Job& job, const Snapshot& snap) {
  const std::string_view owner = job.owner_user_id;
  MIRELO_ASSIGN_OR_RETURN(sources::Source src, deps_.sources->Get(Pick(snap.source_id, job.source_id), owner));
  if (!SyncEnabled(src.type)) {
    return Fail(encerr::Error::New("feature_disabled", "This Sync Source is not enabled.", {{"type", src.type}}));
  }
  // The stored selection is decoded leniently and then passed field by field to
  // NormalizeProjectResource, so any validation of those fields happens there, not in the decoder.
  const source::ProjectResource raw = DecodeProjectResource(Pick(snap.source_resource, job.source_resource));
  MIRELO_ASSIGN_OR_RETURN(source::ProjectResource resource,
                          source::NormalizeProjectResource(raw.project_id, raw.project_name, raw.project_path,
                                                           raw.gpkg, raw.gpkg_path, raw.direction));
  MIRELO_ASSIGN_OR_RETURN(sync::Credentials creds, ProjectCreds(src));
  MIRELO_ASSIGN_OR_RETURN(destinations::Destination dst,
                          deps_.destinations->Get(Pick(snap.destination_id, job.destination_id), owner));
  // When Public yields no spec, a bare spec carrying only the destination type stands in; in both
  // cases destination_id is then set to the saved destination's id.
  std::optional<destination::Spec> pub = destination::Public(&dst.spec);
  destination::Spec spec = pub ? *pub : destination::Spec{.type = dst.type, .destination_id = "", .configuration = ""};
  spec.destination_id = dst.id;
  // The Job's target JSON, for example {"schema": "field"}, is applied onto the spec before the
  // PostGIS configuration is read from the result.
  MIRELO_ASSIGN_OR_RETURN(destination::Spec targeted,
                          destination::ApplySchemaTarget(&spec, Pick(snap.destination_target, job.destination_target)));
  MIRELO_ASSIGN_OR_RETURN(destination::PostGISConfig pg, destination::PostGISFromSpec(&targeted));
  // The file store is checked only here, after the source, credential and destination lookups, so
  // their errors are reported first.
  if (deps_.files == nullptr) return Fail(SyncUnavailable());
  // One state directory per Job id; a failure to prepare it is wrapped as an internal error.
  Result<std::string> dir = deps_.files->PrepareSync(job.id);
  if (!dir) return Fail(encerr::WrapInternal(dir.error()));
  sync::SyncRequest req;
  req.job_id = job.id;
  req.owner_user_id = job.owner_user_id;
  req.provider = src.type;
  req.resource = std::move(resource);
  req.credentials = std::move(creds);
  req.postgis = std::move(pg);
  // The destination password comes from the saved destination's secrets, separate from the source
  // credentials; RunSync and ReinitializeSync wipe both after the engine call.
  req.password = dst.secrets.password;
  req.state_dir = *dir;
  return req;
}

Status Service::RunSync(const ctx::Context& ctx, Run& run) {
  if (deps_.sync == nullptr || deps_.files == nullptr) return Fail(SyncUnavailable());
  MIRELO_ASSIGN_OR_RETURN(Job job, deps_.store->Get(run.job_id, run.owner_user_id));
  MIRELO_ASSIGN_OR_RETURN(sync::SyncRequest req, BuildSyncRequest(job, run.snapshot));
  sync::SyncResult result;
  Status st = deps_.sync->Run(ctx, req, result);
  // Both passwords are wiped as soon as the engine returns, before the result is copied.
  Wipe(req.credentials.password);
  Wipe(req.password);
  // The result is copied into the Run even when st is a failure, so a failed Run still records
  // whatever the engine filled in.
  RunResult rr;
  rr.outcome = result.outcome;
  rr.provider = result.provider;
  rr.project = result.project;
  rr.gpkg = result.gpkg;
  rr.direction = result.direction;
  rr.previous_change_token = result.previous_token;
  rr.change_token = result.change_token;
  run.result = std::move(rr);
  return st;
}

// Owner scoping and the kind check come first; with no file store the answer is an empty list, not
// an error, which is what the tests see for a fresh Sync Job.
Result<std::vector<sync::UserFile>> Service::ListSyncFiles(std::string_view id, std::string_view owner) {
  MIRELO_ASSIGN_OR_RETURN(Job job, Get(id, owner));
  if (NormalizeKind(job.kind) != kKindSync) {
    return Fail(encerr::Error::New("invalid_parameter", "Only Sync Jobs have synchronized files."));
  }
  if (deps_.files == nullptr) return std::vector<sync::UserFile>{};
  // The Job's own saved selection, not a snapshot, tells ListUserFiles which project and
  // GeoPackage the directory holds.
  return sync::ListUserFiles(deps_.files->JobSyncDir(job.id), DecodeProjectResource(job.source_resource));
}

Result<sync::OpenedFile> Service::OpenSyncFile(std::string_view id, std::string_view file_id,
                                               std::string_view owner) {
  MIRELO_ASSIGN_OR_RETURN(Job job, Get(id, owner));
  if (NormalizeKind(job.kind) != kKindSync) {
    return Fail(encerr::Error::New("invalid_parameter", "Only Sync Jobs have synchronized files."));
  }
  // Unlike listing, opening a file with no file store is an error.
  if (deps_.files == nullptr) return Fail(sync::FileNotAvailable());
  return sync::OpenUserFile(deps_.files->JobSyncDir(job.id), file_id, DecodeProjectResource(job.source_resource));
}

// Reset and reinitialise wait for no run: a run under way would save a
// state that claims a copy the reset just forgot, or one in a schema just
// dropped, and the next run would report "unchanged" over nothing.
Status Service::ResetSync(std::string_view id, std::string_view owner) {
  MIRELO_ASSIGN_OR_RETURN(Job job, deps_.store->Get(id, owner));
  if (NormalizeKind(job.kind) != kKindSync) {
    return Fail(encerr::Error::New("invalid_parameter", "Only Sync Jobs have synchronization state."));
  }
  // A store error while checking propagates; a Job found running is refused.
  MIRELO_ASSIGN_OR_RETURN(bool busy, Busy(job.id));
  if (busy) return Fail(encerr::Error::New("job_already_running", "This Job is already running."));
  // With no file store there is no state to remove, so the reset succeeds.
  if (deps_.files == nullptr) return Ok();
  return deps_.files->RemoveSync(job.id);
}

// The kind check, then Busy, then TryLock. A failed TryLock is reported with the same error as a
// running Job.
Status Service::ReinitializeSync(const ctx::Context& ctx, std::string_view id, std::string_view owner) {
  MIRELO_ASSIGN_OR_RETURN(Job job, deps_.store->Get(id, owner));
  if (NormalizeKind(job.kind) != kKindSync) {
    return Fail(encerr::Error::New("invalid_parameter", "Only Sync Jobs can reinitialize a destination schema."));
  }
  MIRELO_ASSIGN_OR_RETURN(bool busy, Busy(job.id));
  if (busy) return Fail(encerr::Error::New("job_already_running", "This Job is already running."));
  // The lock keeps a run from starting while the schema goes.
  if (!TryLock(job.id)) return Fail(encerr::Error::New("job_already_running", "This Job is already running."));
  // The work runs in a lambda so that every early return inside it still reaches the Unlock below.
  Status st = [&]() -> Status {
    // An empty Snapshot makes every Pick fall back to the Job's saved fields.
    MIRELO_ASSIGN_OR_RETURN(sync::SyncRequest req, BuildSyncRequest(job, Snapshot{}));
    // The engine is checked after the request is built, so build errors, including PrepareSync's,
    // come first.
    if (deps_.sync == nullptr) return Fail(SyncUnavailable());
    Status done = deps_.sync->Reinitialize(ctx, req);
    Wipe(req.credentials.password);
    Wipe(req.password);
    return done;
  }();
  // Runs on success and on failure, releasing the lock taken by TryLock.
  Unlock(job.id);
  return st;
}

}  // namespace mirelo::pipelines
