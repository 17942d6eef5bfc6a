/*
 * Connects the job service to the dataset hub. Hub source specs become import requests, downloads
 * become jobs through RemoteImports, and source or destination definitions become short-lived hub
 * clients for the pickers, for pinning and for connection tests. Create gives RemoteImports a step
 * lambda that runs the hub adapter in the job directory. When a zip download was refused as an
 * unsupported format, that lambda asks GDAL to identify the extracted tree instead. Handle-based
 * paths keep the token until the Handle is destroyed, while PinLatest and Probe wipe their
 * client's token right after their single hub call.
 */
#include "jobs/hub_access.h"

#include <sys/stat.h>

#include "dataset/info.h"
#include "destination/hub.h"
#include "gdal/identify.h"
#include "gdal/runtime.h"
#include "hubclient/base_url.h"
#include "importers/naming.h"
#include "jobs/delivery.h"
#include "jobs/remote_import.h"
#include "jobs/source_resolution.h"
#include "source/wipe.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

using encerr::Error;

// Shared by Request, FromSource, FromDestination and Probe, so every blank-token refusal reads the
// same.
const char kHubTokenMissing[] = "A personal access token is required.";

// True only when stat succeeds and the path is a directory; a missing path or a plain file gives
// false, and stat follows symlinks.
bool IsHubDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// disable is forced to false, so an adapter built here always accepts hub requests whatever the
// caller configured elsewhere.
importers::HubOptions HubAdapterOptions(const HubAccessOptions& opts) {
  importers::HubOptions o;
  o.disable = false;
  o.max_bytes = opts.max_bytes;
  o.timeout = opts.connect_timeout;
  o.download_timeout = opts.download_timeout;
  o.connect_timeout = opts.connect_timeout;
  o.header_timeout = opts.header_timeout;
  return o;
}

HubAccess::Handle::~Handle() {
  // std::exchange empties cleanup before calling it, so the wipe runs at most once even if the
  // handle's cleanup was already taken.
  if (cleanup) std::exchange(cleanup, nullptr)();
}

std::shared_ptr<const importers::Hub> HubAccess::Adapter() const {
  // The lambda only supplies an adapter built from opts_ through HubAdapterOptions;
  // remote_.AdapterOf decides under the "hub" key whether it is used.
  return remote_.AdapterOf<importers::Hub>("hub", [this] {
    return std::make_shared<const importers::Hub>(HubAdapterOptions(opts_));
  });
}

// max_bytes from the options also caps the size of the client's answers; every client built in
// this file comes from here.
hubclient::Client HubAccess::NewClient(std::string base_url, std::string token) const {
  hubclient::Client c;
  c.base_url = std::move(base_url);
  c.token = std::move(token);
  c.max_bytes = opts_.max_bytes;
  return c;
}

// HubImport errors are returned before the token check, so a malformed spec reports its own error
// even when the token is blank too. A negative folder is stored as 0, and the password is copied
// untrimmed.
Result<importers::HubRequest> HubAccess::Request(const source::Spec& spec,
                                                 const source::Secrets& secrets) {
  MIRELO_ASSIGN_OR_RETURN(source::HubTarget target, source::HubImport(spec));
  if (strx::IsBlank(secrets.password)) {
    return Fail(Error::New("invalid_source", kHubTokenMissing));
  }
  importers::HubRequest req;
  req.url = std::move(target.base_url);
  req.token = secrets.password;
  req.folder = target.resource.folder > 0 ? target.resource.folder : 0;
  req.dataset = std::move(target.resource.dataset);
  req.version = std::move(target.resource.version);
  return req;
}

JobOutcome HubAccess::InspectSpec(const Call& call, const source::Spec& spec,
                                  const source::Secrets& secrets) {
  auto req = Request(spec, secrets);
  if (!req) return {nullptr, req.error()};
  // Runs only when Request succeeded, and its token copy is wiped afterwards whether the
  // inspection passed or failed.
  JobOutcome out = Inspect(call, *req);
  source::WipeText(req->token);
  return out;
}

JobOutcome HubAccess::Inspect(const Call& call, const importers::HubRequest& request) {
  JobOutcome created = Create(call, request);
  // A failed Create is returned unchanged, so a job that was already created travels back with its
  // error.
  if (!created.ok()) return created;
  return remote_.FinishInspect(call, created.job);
}

JobOutcome HubAccess::Create(const Call& call, const importers::HubRequest& request) {
  auto adapter = Adapter();
  // Run by remote_.CreateFromAdapter with the job's directory. Its local request holds a token
  // copy that is wiped once Materialize returns, before any rescue work.
  auto step = [&](const std::string& dir) -> importers::Outcome {
    importers::Request req;
    req.job_dir = dir;
    req.hub = request;
    req.catalog = gdal_ != nullptr ? gdal_->Catalog() : nullptr;
    req.zip = opts_.zip;
    importers::Outcome out = adapter->Materialize(call.ctx(), req);
    source::WipeText(req.hub.token);
    // The rescue needs all of the following: a failed import, a GDAL runtime, and a partial result
    // with dataset info; anything else is passed through as is.
    if (out.ok() || gdal_ == nullptr || !out.result || !out.result->info) return out;
    // A zip whose layout the extension rules could not place may still
    // hold one dataset GDAL recognises in the unpacked tree.
    const dataset::Info& partial = *out.result->info;
    // With no filename the name becomes "download", which fails the .zip test below, so such
    // downloads are never rescued.
    const std::string name = partial.filename.empty() ? "download" : partial.filename;
    const std::string extract = dir + "/extract";
    // The check is case-insensitive, so "ODD.ZIP" qualifies. Take the test's odd.zip: the code is
    // unsupported_format and dir/extract exists, so GDAL identifies extract/layers/roads as the
    // input.
    if (!strx::Lower(name).ends_with(".zip") || out.error->code() != "unsupported_format" ||
        !IsHubDir(extract)) {
      return out;
    }
    auto entries = gdal::IdentifyTree(*gdal_, call.ctx(), dir, extract);
    // If GDAL cannot walk the tree, the original unsupported_format outcome stands.
    if (!entries) return out;
    auto info = gdal::InfoFromIdentified(gdal_->registry(), extract, importers::BaseName(name),
                                         importers::FileSize(partial.source_path), *entries);
    // The partial result is kept, but the new error from building info replaces the importer's.
    if (!info) return importers::Outcome{std::move(out.result), info.error()};
    out.result->info = std::make_shared<dataset::Info>(std::move(*info));
    return importers::Outcome::Success(std::move(*out.result));
  };
  // If the URL cannot be normalized, the raw URL seeds the origin. For example, the test's fake
  // URL ending in "/api/v1/?page=2" is stored in the origin as the bare fake base URL.
  auto base = hubclient::NormalizeBaseURL(request.url);
  dataset::Origin seed = importers::HubOrigin(base ? *base : request.url, request);
  return remote_.CreateFromAdapter(call, step, seed);
}

Result<std::unique_ptr<HubAccess::Handle>> HubAccess::Client(
    const Call& call, const source::Spec* source, const destination::Spec* destination) {
  // A source wins whenever it names a saved source or its trimmed type equals "hub" ignoring case,
  // even beside a hub destination. A non-hub source without an id falls through to the
  // destination.
  if (source != nullptr && (!strx::IsBlank(source->source_id) ||
                            strx::EqualFold(strx::TrimSpace(source->type), "hub"))) {
    return FromSource(call, *source);
  }
  if (destination != nullptr && (!strx::IsBlank(destination->destination_id) ||
                                 strx::EqualFold(strx::TrimSpace(destination->type), "hub"))) {
    return FromDestination(call, *destination);
  }
  return Fail(Error::New("invalid_parameter", "A Hub source or destination is required."));
}

Result<std::unique_ptr<HubAccess::Handle>> HubAccess::FromSource(const Call& call,
                                                                 const source::Spec& spec) {
  // A saved source can still resolve to another type, which is why the type is checked again after
  // parsing.
  MIRELO_ASSIGN_OR_RETURN(source::Parsed parsed, sources_.ParseSource(call, &spec, false));
  // Cleared on every way out (Secrets clears itself); the client keeps a
  // copy of the token, which the handle's clean-up wipes.
  if (parsed.spec.type != "hub") {
    return Fail(Error::New("invalid_source", "A Hub source is required."));
  }
  MIRELO_ASSIGN_OR_RETURN(std::string base, source::HubConnection(parsed.spec));
  // The token is trimmed, and secrets are cleared before the emptiness check, so the failure path
  // leaves no password behind.
  std::string token = strx::Trim(parsed.secrets.password);
  parsed.secrets.Clear();
  if (token.empty()) return Fail(Error::New("invalid_source", kHubTokenMissing));
  auto h = std::make_unique<Handle>();
  h->client = NewClient(std::move(base), std::move(token));
  // The raw pointer is safe because the lambda lives inside the handle it points to and only runs
  // from that handle's destructor.
  Handle* raw = h.get();
  h->cleanup = [raw] { source::WipeText(raw->client.token); };
  return h;
}

Result<std::unique_ptr<HubAccess::Handle>> HubAccess::FromDestination(
    const Call& call, const destination::Spec& spec) {
  // Every exit after parsing calls clear(), since the parsed secrets are cleared here by hand.
  MIRELO_ASSIGN_OR_RETURN(destination::Parsed parsed, delivery_.ParseConnection(call, &spec));
  auto clear = [&parsed] { parsed.secrets.Clear(); };
  if (parsed.spec.type != "hub") {
    clear();
    return Fail(Error::New("invalid_destination", "A Hub destination is required."));
  }
  auto base = destination::HubConnectionConfig(&parsed.spec);
  if (!base) {
    clear();
    return Fail(base.error());
  }
  // Unlike FromSource, the password is only tested for blankness and passed on untrimmed.
  if (strx::IsBlank(parsed.secrets.password)) {
    clear();
    return Fail(Error::New("invalid_destination", kHubTokenMissing));
  }
  auto h = std::make_unique<Handle>();
  // The password is copied into the client before clear() wipes the parsed secrets.
  h->client = NewClient(std::move(*base), parsed.secrets.password);
  clear();
  Handle* raw = h.get();
  h->cleanup = [raw] { source::WipeText(raw->client.token); };
  return h;
}

Result<std::vector<hubclient::Folder>> HubAccess::ListFolders(
    const Call& call, const source::Spec* source, const destination::Spec* destination,
    bool tree) {
  // h lives until the return completes, so the client call finishes before ~Handle wipes the
  // token.
  MIRELO_ASSIGN_OR_RETURN(std::unique_ptr<Handle> h, Client(call, source, destination));
  return h->client.ListFolders(call.ctx(), tree);
}

Result<std::vector<hubclient::Dataset>> HubAccess::ListDatasets(
    const Call& call, const source::Spec* source, const destination::Spec* destination,
    int64_t folder) {
  MIRELO_ASSIGN_OR_RETURN(std::unique_ptr<Handle> h, Client(call, source, destination));
  return h->client.ListDatasets(call.ctx(), folder);
}

Result<hubclient::VersionList> HubAccess::ListVersions(const Call& call,
                                                       const source::Spec* source,
                                                       const destination::Spec* destination,
                                                       int64_t folder,
                                                       std::string_view dataset) {
  MIRELO_ASSIGN_OR_RETURN(std::unique_ptr<Handle> h, Client(call, source, destination));
  // The hub client takes dataset before folder, the reverse of this method's parameter order.
  return h->client.ListVersions(call.ctx(), dataset, folder);
}

Result<source::HubResource> HubAccess::PinLatest(const Call& call, const source::Spec* spec) {
  MIRELO_ASSIGN_OR_RETURN(source::Parsed parsed, sources_.ParseSource(call, spec, true));
  // parsed clears its secrets on every way out from here.
  MIRELO_ASSIGN_OR_RETURN(source::HubTarget target, source::HubImport(parsed.spec));
  source::HubResource pinned = target.resource;
  // A selection that is not "latest" returns with no client built and no request made; the test
  // checks that "v7" sends nothing to the hub.
  if (!hubclient::IsLatest(pinned.version)) return pinned;
  MIRELO_ASSIGN_OR_RETURN(std::string base, source::HubConnection(parsed.spec));
  // The trimmed token is used without a blank check, so an empty token reaches the hub and its
  // refusal is returned.
  hubclient::Client client = NewClient(std::move(base), strx::Trim(parsed.secrets.password));
  parsed.secrets.Clear();
  auto latest = client.GetVersion(call.ctx(), pinned.dataset, "latest", pinned.folder);
  // The token is wiped before the result is inspected, so both the error and success paths leave
  // it cleared.
  source::WipeText(client.token);
  if (!latest) return Fail(latest.error());
  // The hub may answer with no positive version, as the test's "zero" dataset does with
  // latest_reports 0; that counts as not found.
  if (latest->version <= 0) {
    return Fail(Error::New("hub_not_found", "Hub dataset or version was not found."));
  }
  // A dataset with three versions pins "latest" to "3".
  pinned.version = std::to_string(latest->version);
  return pinned;
}

Result<source::ProbeResult> HubAccess::Probe(const Call& call, const source::Spec& spec,
                                             const source::Secrets& secrets) {
  // Connection errors come before the token check, mirroring Request's order.
  MIRELO_ASSIGN_OR_RETURN(std::string base, source::HubConnection(spec));
  std::string token = strx::Trim(secrets.password);
  if (token.empty()) return Fail(Error::New("invalid_source", kHubTokenMissing));
  hubclient::Client client = NewClient(std::move(base), std::move(token));
  // Me asks the hub which user the token belongs to; the token is wiped right after, whatever the
  // answer.
  auto me = client.Me(call.ctx());
  source::WipeText(client.token);
  if (!me) return Fail(me.error());
  source::ProbeResult out;
  out.type = "hub";
  const std::string name = strx::Trim(me->username);
  // A blank or whitespace-only username falls back to the generic message.
  out.message = name.empty() ? "Connected to Hub." : "Connected as " + name + ".";
  return out;
}

}  // namespace mirelo::jobs
