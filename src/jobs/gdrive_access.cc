/*
 * Turns a user's stored Google Drive connection into a fresh access token for each single
 * operation, through Get, which checks that Drive is configured, that the caller is signed in and
 * owns the connection, refreshes via OAuth, and stores a rotated refresh token. List,
 * PrepareDelivery, InspectSpec and Probe each call Get and use the token only for their own call.
 * Inspect builds the Drive adapter through RemoteImports and imports a file into a new job. Tokens
 * are zeroed when the holding Access object or request copy goes away.
 */
#include "jobs/gdrive_access.h"

#include <string.h>

#include "destination/gdrive.h"
#include "gdal/runtime.h"
#include "gdrive/errors.h"
#include "importers/gdrive.h"
#include "jobs/remote_import.h"
#include "source/kinds_storage.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

using encerr::Error;

// explicit_bzero zeroes the bytes in a way the compiler may not remove; clear() alone would only
// change the size.
void WipeToken(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

GDriveAccess::Access::~Access() {
  WipeToken(token);
  connection.Clear();
}

void GDriveAccess::Set(gdrive::Store* store, gdrive::OAuth oauth,
                       std::shared_ptr<const gdrive::API> api) {
  store_ = store;
  oauth_ = std::move(oauth);
  api_ = std::move(api);
}

Status GDriveAccess::Ready() const {
  if (store_ == nullptr || !api_ || !oauth_.Configured()) return Fail(gdrive::NotConfigured());
  return Ok();
}

Result<GDriveAccess::Access> GDriveAccess::Get(const Call& call, std::string_view connection_id,
                                               bool for_destination) {
  MIRELO_RETURN_IF_ERROR(Ready());
  const std::string& user = call.identity().user_id;
  if (user.empty()) {
    // The refusal depends on the caller: destination pickers and deliveries get the destinations'
    // message, and sources get the sources' message.
    if (for_destination) {
      return Fail(Error::New("destination_not_allowed",
                             "Download is the only destination available without signing in."));
    }
    return Fail(Error::New("source_not_allowed", "Saved sources are only available when signed in."));
  }
  auto conn = store_->GetOwned(strx::TrimSpace(connection_id), user);
  if (!conn) {
    // A connection that no longer exists is reported as expired authorisation, so the user is
    // asked to connect again. Other errors, such as another user's connection, pass through
    // unchanged.
    if (conn.error().code() == "gdrive_not_found") return Fail(gdrive::AuthExpired());
    return Fail(conn.error());
  }
  auto token = oauth_.Refresh(call.ctx(), conn->refresh_token);
  if (!token) {
    conn->Clear();
    return Fail(token.error());
  }
  // A blank refresh token in the answer, or the same one, means the stored token stays as it is
  // and nothing is written.
  if (!strx::IsBlank(token->refresh_token) && token->refresh_token != conn->refresh_token) {
    // A refresh token Google rotated must be kept, but failing to keep it
    // does not spoil this operation: the new access token is good.
    (void)store_->UpdateToken(conn->id, user, *token);
  }
  Access out;
  out.token = std::move(token->access_token);
  // The token is moved out before the leftovers are cleared, and the connection is cleared before
  // it is handed back, so the returned Access carries only the new access token.
  token->Clear();
  conn->Clear();
  out.connection = std::move(*conn);
  return out;
}

Result<gdrive::ListResult> GDriveAccess::List(const Call& call, std::string_view connection_id,
                                              std::string_view folder_id,
                                              std::string_view page_token, int page_size,
                                              bool folders_only, bool for_destination) {
  MIRELO_ASSIGN_OR_RETURN(Access access, Get(call, connection_id, for_destination));
  // access is destroyed when List returns, which wipes the token.
  return api_->List(call.ctx(), access.token, folder_id, page_token, page_size, folders_only);
}

Result<destination::Secrets> GDriveAccess::PrepareDelivery(const Call& call,
                                                          const destination::Spec& spec,
                                                          const destination::Secrets& secrets) {
  MIRELO_ASSIGN_OR_RETURN(std::string id, destination::GDriveConnectionID(spec));
  MIRELO_ASSIGN_OR_RETURN(Access access, Get(call, id, true));
  // A copy, so the caller's secrets never hold the token; the caller clears the returned copy.
  destination::Secrets out = secrets;
  out.access_key = access.token;
  return out;
}

JobOutcome GDriveAccess::InspectSpec(const Call& call, const source::Spec& spec) {
  auto req = source::ImportGDrive(spec);
  if (!req) return {nullptr, req.error()};
  auto access = Get(call, req->connection_id, false);
  if (!access) return {nullptr, access.error()};
  // A blank email in the request is filled from the stored connection's account.
  if (strx::IsBlank(req->email)) req->email = access->connection.email;
  req->access_token = access->token;
  JobOutcome out = Inspect(call, *req);
  WipeToken(req->access_token);
  return out;
}

JobOutcome GDriveAccess::Inspect(const Call& call, const importers::GDriveRequest& request) {
  // The factory reads Ready() when it runs, so the adapter's disable flag follows the
  // configuration at that moment.
  auto adapter = remote_.AdapterOf<importers::GDrive>("gdrive", [this] {
    return std::make_shared<const importers::GDrive>(importers::GDriveOptions{
        .disable = !Ready(), .max_bytes = opts_.max_bytes, .api = api_});
  });
  auto step = [&](const std::string& dir) {
    importers::Request req;
    req.job_dir = dir;
    req.gdrive = request;
    // With a null runtime the request gets no catalog.
    req.catalog = gdal_ != nullptr ? gdal_->Catalog() : nullptr;
    req.zip = opts_.zip;
    importers::Outcome out = adapter->Materialize(call.ctx(), req);
    // The request copy holding the token is wiped as soon as the adapter has used it, before the
    // job is finished.
    WipeToken(req.gdrive.access_token);
    return out;
  };
  // The job's origin records the Drive account, file id and file name, trimmed.
  dataset::Origin seed;
  seed.kind = "gdrive";
  seed.account = strx::Trim(request.email);
  seed.key = strx::Trim(request.file_id);
  seed.dataset = strx::Trim(request.file_name);
  JobOutcome created = remote_.CreateFromAdapter(call, step, seed);
  if (!created.ok()) return created;
  return remote_.FinishInspect(call, created.job);
}

Result<source::ProbeResult> GDriveAccess::Probe(const Call& call, const source::Spec& spec) {
  MIRELO_ASSIGN_OR_RETURN(std::string id, source::GDriveConnectionID(spec));
  MIRELO_ASSIGN_OR_RETURN(Access access, Get(call, id, false));
  auto who = api_->About(call.ctx(), access.token);
  if (!who) return Fail(gdrive::MapAPIError(who.error(), "about"));
  std::string name = strx::Trim(who->email);
  // The account email from Drive is preferred; the stored connection's email is the fallback, and
  // with neither, the message names no account.
  if (name.empty()) name = strx::Trim(access.connection.email);
  source::ProbeResult out;
  out.type = "gdrive";
  out.message = name.empty() ? "Connected to Google Drive."
                             : "Connected to Google Drive as " + name + ".";
  return out;
}

}  // namespace mirelo::jobs
