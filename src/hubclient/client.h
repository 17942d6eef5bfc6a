// The dataset hub's REST API (version 1): who a token belongs to, the
// folder tree, datasets and their numbered versions, the download of one
// version's file, and the upload of a file as a new dataset or as a new
// version. A profile over the publishing-target transport with the hub's
// own status table and safe-text rule.
//
// A Client holds settings only; nothing survives a call and one value may
// serve concurrent calls. Zero or negative limits mean the defaults shown.
#ifndef MIRELO_HUBCLIENT_CLIENT_H_
#define MIRELO_HUBCLIENT_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ctx/context.h"
#include "encerr/result.h"
#include "httpc/body.h"
#include "httpc/client.h"

namespace mirelo::publishing {
struct Profile;
}

namespace mirelo::hubclient {

struct User {
  int64_t id = 0;
  std::string username;
  bool admin = false;
  std::vector<std::string> groups;
};

struct Folder {
  int64_t id = 0;
  int64_t parent_id = 0;
  std::string name;
  std::string path;
  std::vector<Folder> children;
};

struct Dataset {
  std::string name;
  std::string title;
  std::string type;
  int64_t folder_id = 0;  // 0: the root level
  int64_t latest_version = 0;
  std::string file_name;
  std::string file_type;
  bool has_local_file = false;
  bool archived = false;
};

struct Version {
  int64_t version = 0;
  bool latest = false;
  std::string type;
  std::string file_name;
  std::string file_type;
  int64_t file_size = 0;
  bool has_local_file = false;
  std::string created_at;
};

struct VersionList {
  std::string dataset;
  int64_t latest_version = 0;
  std::vector<Version> versions;
};

struct UploadResult {
  std::string name;
  int64_t version = 0;
  int64_t folder_id = 0;
  bool created = false;
};

struct DownloadMeta {
  std::string filename;
  std::string content_type;
  int64_t size = 0;
};

// The records as the JSON API writes them back: zero-valued optional keys
// are left out (parent_id, path, children, title, folder_id, file_name,
// file_type, file_size, created_at, created).
nlohmann::json ToJSON(const User& u);
nlohmann::json ToJSON(const Folder& f);
nlohmann::json ToJSON(const Dataset& d);
nlohmann::json ToJSON(const Version& v);
nlohmann::json ToJSON(const VersionList& l);

struct Client {
  std::string base_url;  // normalised on every request
  std::string token;     // trimmed; sent as a bearer credential when not blank
  std::chrono::milliseconds timeout{0};           // one API call; 60 s
  std::chrono::milliseconds download_timeout{0};  // one download, body included; 120 s
  // One upload, the whole file included. A minute is too short for the
  // large results a delivery sends, so uploads get the limit the other
  // publishing targets give theirs.
  std::chrono::milliseconds upload_timeout{0};  // 300 s
  std::chrono::milliseconds connect_timeout{0};  // 10 s
  std::chrono::milliseconds header_timeout{0};   // 30 s
  int64_t max_bytes = 0;  // a JSON answer and a downloaded file; 256 MiB
  int max_redirects = 0;  // requests in one redirect chain; 5
  // Replaces the transport's guard; tests only.
  httpc::DialGuard guard;

  Result<User> Me(const ctx::Context& c) const;
  // The folder list, as a tree when asked.
  Result<std::vector<Folder>> ListFolders(const ctx::Context& c, bool tree) const;
  // A positive folder filters on the hub; folder 0 keeps only the root
  // level's datasets (no folder_id or 0), in order; a negative one lists
  // everything.
  Result<std::vector<Dataset>> ListDatasets(const ctx::Context& c, int64_t folder) const;
  Result<VersionList> ListVersions(const ctx::Context& c, std::string_view dataset,
                                   int64_t folder) const;
  // The label passes through NormalizeVersion ("latest" included).
  Result<Version> GetVersion(const ctx::Context& c, std::string_view dataset,
                             std::string_view version, int64_t folder) const;
  // Streams the version's file into out. Above the cap (declared or
  // counted) it is "download_too_large" {max_bytes}; out may then already
  // hold up to max_bytes bytes, which the caller discards.
  Result<DownloadMeta> DownloadVersion(const ctx::Context& c, std::string_view dataset,
                                       std::string_view version, int64_t folder,
                                       httpc::BodySink* out) const;
  // Post body as a multipart form, streamed and sent chunked: the file
  // part "file" last, after "name" (create only) and, for a positive
  // folder, "folder_id" and "folder". UploadVersion also puts the folder
  // in the query. body is read once, on the calling thread.
  Result<UploadResult> CreateDataset(const ctx::Context& c, std::string_view name, int64_t folder,
                                     std::string_view filename,
                                     std::shared_ptr<httpc::BodySource> body) const;
  Result<UploadResult> UploadVersion(const ctx::Context& c, std::string_view dataset,
                                     int64_t folder, std::string_view filename,
                                     std::shared_ptr<httpc::BodySource> body) const;
};

// The hub's words over the shared transport.
const publishing::Profile& HubProfile();

// The coded error of an error answer or a hub error code. Code rows come
// before the 404 row; details carry hub_code (lower case, when given) and
// status (when above 0).
encerr::Error MapStatus(int status, std::string_view hub_code, std::string_view text);
// Remote text as it may be shown: trimmed, at most 240 bytes; blank text,
// text beginning with "{" or holding "bearer " or "mhp_" (any case) gives
// "Hub returned an unexpected response.".
std::string UserSafeMessage(std::string_view text);
// An error answer's body: {"error": {"code", "message"}} or plain text.
encerr::Error DecodeError(int status, std::string_view body);
// True when NormalizeVersion of the label is "latest".
bool IsLatest(std::string_view label);
// The file part's name: the last path element (backslashes count as
// slashes), sanitised; "output.bin" when that is empty or "upload".
std::string UploadFilename(std::string_view name);

}  // namespace mirelo::hubclient

#endif  // MIRELO_HUBCLIENT_CLIENT_H_
