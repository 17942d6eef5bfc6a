// Publication of a GeoPackage as a GeoNode dataset: the streamed upload,
// the polling of the site's processing, metadata and permissions.
#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "geonodeclient/client.h"
#include "httpc/body.h"
#include "security/filename.h"
#include "security/url.h"
#include "strx/ascii.h"

namespace mirelo::geonodeclient {
namespace {

using encerr::Error;
using json = nlohmann::json;
using std::chrono::milliseconds;

// Wraps a message in the geonode_publish_failed code used by the status, wait and permission
// checks below.
Error PublishFailed(const char* message) { return Error::New("geonode_publish_failed", message); }

// Backslashes become slashes first, so Windows-style names split too. Trailing slashes are
// dropped, so "dir/a.gpkg/" yields "a.gpkg". A path with no slash comes back whole, and an
// all-slash path yields an empty string.
std::string LastElement(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  while (path.ends_with("/")) path.pop_back();
  if (size_t slash = path.rfind('/'); slash != std::string::npos) path = path.substr(slash + 1);
  return path;
}

// Uses the sanitized last element of req.filename. When that is empty or the literal "upload", it
// takes the text after the last '/' of the trimmed file_path instead.
std::string UploadFilename(const UploadRequest& req) {
  std::string name = security::SanitizeFilename(LastElement(req.filename));
  if (name.empty() || name == "upload") {
    std::string path = strx::Trim(req.file_path);
    size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  return name;
}

}  // namespace

// Opens the file before anything else, so a blank or unreadable path fails as job_not_ready
// without contacting the server. Capabilities come from caps_ when it is set, and otherwise from a
// DetectCapabilities round trip. They decide whether the action and overwrite_existing_layer
// fields are sent.
mirelo::Result<UploadStatus> Client::UploadDataset(const ctx::Context& c,
                                                   const UploadRequest& req) const {
  const std::string path = strx::Trim(req.file_path);
  // file starts as the failure, so a blank path reaches the same job_not_ready refusal as a file
  // that cannot be opened.
  Result<std::shared_ptr<httpc::BodySource>> file =
      Fail(Error::New("job_not_ready", "The converted result is not ready for delivery."));
  if (!path.empty()) file = httpc::FileBody(path);
  if (!file) {
    return Fail(Error::New("job_not_ready", "The converted result is not ready for delivery."));
  }
  Capabilities caps;
  if (caps_) {
    caps = *caps_;
  } else {
    MIRELO_ASSIGN_OR_RETURN(caps, DetectCapabilities(c));
  }

  httpc::Multipart form;
  form.AddField("store_spatial_files", "true");
  form.AddField("skip_existing_layers", "false");
  if (caps.upload_action) form.AddField("action", "upload");
  if (caps.overwrite_flag) form.AddField("overwrite_existing_layer", "false");
  // A non-blank title is sent under both field names, title and dataset_title.
  if (std::string t = strx::Trim(req.title); !t.empty()) {
    form.AddField("title", t);
    form.AddField("dataset_title", t);
  }
  if (std::string n = strx::Trim(req.resource_name); !n.empty()) form.AddField("name", n);
  if (std::string a = strx::Trim(req.abstract); !a.empty()) form.AddField("abstract", a);
  // The mode is trimmed and lowercased before it is turned into the permissions JSON; a blank mode
  // sends no permissions field.
  if (std::string mode = strx::Lower(strx::TrimSpace(req.permission_mode)); !mode.empty()) {
    form.AddField("permissions", UploadPermissionsJSON(mode));
  }
  // Read from disk while the request is sent, of no announced length, so
  // the body goes out chunked and no file is held in memory.
  std::shared_ptr<httpc::BodySource> source = *file;
  // The lambda holds its own reference to the source, which keeps the open file alive for as long
  // as the multipart body reads from it.
  form.AddPart("base_file", UploadFilename(req), "application/geopackage+sqlite3",
               httpc::FuncBody([source](char* buf, size_t n) { return source->Read(buf, n); }));

  publishing::Call call;
  call.method = "POST";
  call.path = "/api/v2/uploads/upload/";
  // A non-positive upload_timeout falls back to 300000 ms.
  call.timeout = upload_timeout.count() > 0 ? upload_timeout : milliseconds(300000);
  call.body = form.Body();
  call.content_type = form.ContentType();
  MIRELO_ASSIGN_OR_RETURN(publishing::Answer a, Send(c, std::move(call)));
  UploadStatus s = ParseUploadStatus(a.body);
  // An answer that parses as JSON but carries no id, no resource id and no final state is marked
  // accepted. An HTML page or unparsable text keeps whatever ParseUploadStatus produced.
  if (s.id.empty() && s.resource_id == 0 && !s.finished && !s.failed &&
      !publishing::LooksLikeHTML(a.body) &&
      !json::parse(strx::TrimSpace(a.body), nullptr, false).is_discarded()) {
    s.status = "accepted";
  }
  return s;
}

// Asks the execution-request endpoint first. Only on geonode_not_found does it retry the uploads
// endpoint with the same escaped id; any other error is returned as it is. When the answer carries
// no id, the asked id is kept so that polling can go on with it.
mirelo::Result<UploadStatus> Client::GetUploadStatus(const ctx::Context& c,
                                                     std::string_view id) const {
  const std::string asked = strx::Trim(id);
  if (asked.empty()) return Fail(PublishFailed("GeoNode did not return an upload status."));
  const std::string seg = security::PathEscape(asked);
  auto body = GetJSON(c, "/api/v2/executionrequest/" + seg + "/", {});
  if (!body && encerr::HasCode(body.error(), "geonode_not_found")) {
    body = GetJSON(c, "/api/v2/uploads/" + seg + "/", {});
  }
  if (!body) return Fail(body.error());
  UploadStatus s = ParseUploadStatus(*body);
  if (s.id.empty()) s.id = asked;
  return s;
}

// Returns at once when the given status is already final: finished with a resource id is returned,
// failed is refused, and with a blank id a positive resource id counts as done. Otherwise it polls
// every pause until the status is finished or failed, the context is cancelled, or the limit
// passes. The defaults are 600000 ms and 2000 ms.
mirelo::Result<UploadStatus> Client::WaitForUpload(
    const ctx::Context& c, const std::optional<UploadStatus>& status) const {
  if (!status) return Fail(PublishFailed("GeoNode did not return an upload status."));
  if (status->finished && status->resource_id > 0) return *status;
  if (status->failed) return Fail(PublishFailed("GeoNode could not process the uploaded dataset."));
  if (strx::IsBlank(status->id)) {
    if (status->resource_id > 0) return *status;
    return Fail(PublishFailed("GeoNode did not return an upload identifier."));
  }
  const auto limit = poll_timeout.count() > 0 ? poll_timeout : milliseconds(600000);
  const auto pause = poll_interval.count() > 0 ? poll_interval : milliseconds(2000);
  // With an injected sleep the deadline follows the pauses taken, so a
  // test can run the whole wait without the clock.
  const bool own_clock = static_cast<bool>(sleep);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  milliseconds waited{0};
  UploadStatus current = *status;
  while (true) {
    // Cancellation is checked before each request and mapped through the GeoNode transport error
    // rules.
    if (auto err = c.Err()) {
      return Fail(publishing::MapTransportError(GeoNodeProfile(), *err));
    }
    MIRELO_ASSIGN_OR_RETURN(UploadStatus next, GetUploadStatus(c, current.id));
    current = std::move(next);
    if (current.failed) {
      return Fail(PublishFailed("GeoNode could not process the uploaded dataset."));
    }
    // A polled status that is finished is returned even when its resource id is zero; only the
    // first check above insists on one.
    if (current.finished) return current;
    // The limit is tested after each poll, so the server is asked at least once. With the injected
    // clock, limit 6000 and pause 2000 give polls at waited 0, 2000, 4000 and 6000, which is four
    // requests, before the timeout.
    const bool past = own_clock ? waited >= limit : std::chrono::steady_clock::now() >= deadline;
    if (past) {
      return Fail(Error::New("timeout", "GeoNode did not finish processing the upload in time.",
                             json{{"upload_id", current.id}}));
    }
    if (own_clock) {
      sleep(pause);
      waited += pause;
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
}

// A non-positive id is refused as not found. An empty patch from MetadataJSON means there is
// nothing to change, so it succeeds without a request. The PATCH goes to the datasets endpoint,
// and only on geonode_not_found to the resources endpoint.
Status Client::UpdateMetadata(const ctx::Context& c, int64_t resource_id, std::string_view title,
                              std::string_view abstract, std::string_view category,
                              const std::vector<std::string>& keywords) const {
  if (resource_id <= 0) {
    return Fail(Error::New("geonode_not_found", "The GeoNode resource was not found."));
  }
  const std::string patch = MetadataJSON(title, abstract, category, keywords);
  if (patch.empty()) return Ok();
  const std::string id = std::to_string(resource_id);
  // A fresh Call is built for each attempt because Send takes it by move. patch is captured by
  // reference and outlives both calls.
  auto send = [&](const std::string& path) {
    publishing::Call call;
    call.method = "PATCH";
    call.path = path;
    call.timeout = timeout;
    call.body = httpc::BytesBody(patch);
    call.content_type = "application/json";
    return Send(c, std::move(call));
  };
  auto done = send("/api/v2/datasets/" + id + "/");
  if (!done && encerr::HasCode(done.error(), "geonode_not_found")) {
    done = send("/api/v2/resources/" + id + "/");
  }
  if (!done) return Fail(done.error());
  return Ok();
}

// A non-positive id, a not-found answer and an HTTP 405 answer all count as success. When the
// answer is an unfinished status carrying an id, the call waits through WaitForUpload, so a
// failure or timeout there becomes this call's error.
Status Client::SetPermissions(const ctx::Context& c, int64_t resource_id,
                              std::string_view mode) const {
  if (resource_id <= 0) return Ok();
  publishing::Call call;
  call.method = "PUT";
  call.path = "/api/v2/resources/" + std::to_string(resource_id) + "/permissions";
  call.timeout = timeout;
  call.body = httpc::BytesBody(CompactPermissionsJSON(mode));
  call.content_type = "application/json";
  auto done = Send(c, std::move(call));
  if (!done) {
    if (encerr::HasCode(done.error(), "geonode_not_found") ||
        publishing::HasStatus(done.error(), 405)) {
      return Ok();
    }
    return Fail(done.error());
  }
  UploadStatus s = ParseUploadStatus(done->body);
  if (!strx::IsBlank(s.id) && !s.finished && !s.failed) {
    MIRELO_RETURN_IF_ERROR(WaitForUpload(c, s));
  }
  return Ok();
}

}  // namespace mirelo::geonodeclient
