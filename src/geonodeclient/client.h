// The GeoNode REST API v2 client: what a site is and holds (connection
// test, the signed-in user, optional API features, categories, datasets),
// the naming rules of a new resource, and the publication of a GeoPackage
// as a dataset (upload, processing, metadata, permissions).
//
// A Client holds settings and the last detected capabilities; it is used
// by one task at a time.
#ifndef MIRELO_GEONODECLIENT_CLIENT_H_
#define MIRELO_GEONODECLIENT_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.h"
#include "encerr/result.h"
#include "geoserverclient/transport.h"
#include "httpc/client.h"

namespace mirelo::geonodeclient {

// GeoNode's words over the shared transport.
const publishing::Profile& GeoNodeProfile();
encerr::Error MapStatus(int status, std::string_view message, std::string_view body);

struct User {
  int64_t id = 0;
  std::string username;
};

struct Capabilities {
  bool upload = false;
  bool execution_request = false;
  bool categories = false;
  bool keywords = true;
  bool permissions = true;
  bool abstract = true;
  bool upload_action = false;
  bool overwrite_flag = false;
};

struct Category {
  int64_t id = 0;
  std::string identifier;
  std::string description;
};

struct Resource {
  int64_t id = 0;
  std::string title;
  std::string name;
  std::string detail_url;
  std::string resource_type;
  std::string alternate;
  std::string subtype;
};

struct UploadRequest {
  std::string file_path;
  std::string filename;
  std::string title;
  std::string resource_name;
  std::string abstract;
  std::string category_id;  // sent by UpdateMetadata, not with the upload
  std::vector<std::string> keywords;
  std::string permission_mode;
};

// What the site reports about an upload or another asynchronous request.
struct UploadStatus {
  std::string id;
  std::string status;  // lower-cased state word
  std::string progress;
  std::string detail_url;
  int64_t resource_id = 0;
  bool failed = false;
  bool finished = false;
  std::string raw;
};

struct Client {
  std::string base_url;
  std::string auth_type;  // "password" (any case): Basic; otherwise a token
  std::string username;
  std::string password;  // with a token auth type, the token when token is blank
  std::string token;
  std::chrono::milliseconds timeout{0};         // zero: 60 s
  std::chrono::milliseconds upload_timeout{0};  // zero: 300 s
  std::chrono::milliseconds poll_timeout{0};    // zero: 600 s
  std::chrono::milliseconds poll_interval{0};   // zero: 2 s
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds header_timeout{0};
  int64_t max_bytes = 0;  // zero: 256 MiB
  int max_redirects = 0;  // zero: 5
  httpc::DialGuard guard;  // tests only
  // Replaces the clock between two polls; tests set it.
  std::function<void(std::chrono::milliseconds)> sleep;

  // The site must serve API v2; the user and the capabilities are read.
  mirelo::Result<std::pair<User, Capabilities>> Authenticate(const ctx::Context& c) const;
  // Authenticate, and the site must accept uploads through the API.
  mirelo::Result<std::pair<User, Capabilities>> TestConnection(const ctx::Context& c) const;
  mirelo::Result<User> GetCurrentUser(const ctx::Context& c) const;
  mirelo::Result<Capabilities> DetectCapabilities(const ctx::Context& c) const;
  mirelo::Result<std::vector<Category>> ListCategories(const ctx::Context& c) const;
  // A dataset whose name matches without regard to case.
  mirelo::Result<std::optional<Resource>> FindResource(const ctx::Context& c,
                                                       std::string_view name) const;
  // One page of at most 200 vector datasets.
  mirelo::Result<std::vector<Resource>> ListVectorResources(const ctx::Context& c) const;
  mirelo::Result<Resource> GetResource(const ctx::Context& c, int64_t id) const;

  mirelo::Result<UploadStatus> UploadDataset(const ctx::Context& c,
                                             const UploadRequest& req) const;
  mirelo::Result<UploadStatus> GetUploadStatus(const ctx::Context& c, std::string_view id) const;
  // Polls until the site reports the upload finished or failed.
  mirelo::Result<UploadStatus> WaitForUpload(const ctx::Context& c,
                                             const std::optional<UploadStatus>& status) const;
  Status UpdateMetadata(const ctx::Context& c, int64_t resource_id, std::string_view title,
                        std::string_view abstract, std::string_view category,
                        const std::vector<std::string>& keywords) const;
  Status SetPermissions(const ctx::Context& c, int64_t resource_id, std::string_view mode) const;

  // <base>/geoserver: the GeoServer that serves the site's layers.
  mirelo::Result<std::string> GeoServerURL() const;
  // Host and port of the base URL; empty when it is not valid.
  std::string Host() const;
  // A site link made absolute on the base; a link to another host, or
  // none, gives the empty text.
  std::string AbsoluteURL(std::string_view link) const;

  mirelo::Result<publishing::Settings> Settings() const;

 private:
  mirelo::Result<publishing::Answer> Send(const ctx::Context& c, publishing::Call call) const;
  // A GET that refuses an HTML answer.
  mirelo::Result<std::string> GetJSON(const ctx::Context& c, std::string path,
                                      std::vector<std::pair<std::string, std::string>> query) const;

  mutable std::optional<Capabilities> caps_;
};

bool IsVectorResource(const Resource& r);

// Failures are "invalid_geonode": "A title is required."; "The title is
// too long." or "The title is not valid." {title}.
Status ValidateTitle(std::string_view title);
// "A resource name is required."; "The resource name is not a valid
// GeoNode name." {name}.
Status ValidateName(std::string_view name);
// A valid resource name made from a file name: lower case, letters first;
// "dataset" when none can be made.
std::string DefaultName(std::string_view file);

// Readers of the site's answers; entries that cannot be read are skipped.
std::vector<User> ParseUsers(std::string_view body);
std::vector<Category> ParseCategories(std::string_view body);
std::vector<Resource> ParseResources(std::string_view body);
std::optional<Resource> ParseResourceObject(std::string_view body);
UploadStatus ParseUploadStatus(std::string_view body);

// The permission objects of the upload form and of the permissions
// endpoint, for a mode ("public_view", any case, shares for viewing).
std::string UploadPermissionsJSON(std::string_view mode);
std::string CompactPermissionsJSON(std::string_view mode);
// The metadata patch; empty when there is nothing to send.
std::string MetadataJSON(std::string_view title, std::string_view abstract,
                         std::string_view category, const std::vector<std::string>& keywords);

}  // namespace mirelo::geonodeclient

#endif  // MIRELO_GEONODECLIENT_CLIENT_H_
