// The Google Drive v3 client: one page of a folder, one file's metadata, a
// file's content into a descriptor under a byte cap, a new file uploaded
// into a folder (multipart up to 8 MiB, resumable in 8 MiB chunks above),
// and the Google account behind an access token.
//
// The client keeps no per-user state: every call takes a short-lived access
// token, sent as a bearer token on each request and never refreshed here.
// Google's own document kinds (Docs, Sheets, Slides ...) have no content to
// download; they are flagged in listings and refused by Download. Every
// failure is a coded error (errors.h).
#ifndef MIRELO_GDRIVE_CLIENT_H_
#define MIRELO_GDRIVE_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ctx/context.h"
#include "encerr/result.h"
#include "httpc/body.h"
#include "httpc/client.h"
#include "timex/timex.h"

namespace mirelo::gdrive {

inline constexpr std::string_view kFolderMIME = "application/vnd.google-apps.folder";
inline constexpr std::string_view kNativePrefix = "application/vnd.google-apps.";
inline constexpr std::string_view kRootID = "root";
inline constexpr int64_t kUploadChunkSize = 8 * 1024 * 1024;

// One Drive entry as listed, stat-ed or created.
struct Item {
  std::string id;
  std::string name;
  std::string mime_type;
  int64_t size = 0;
  std::optional<timex::TimePoint> modified;
  bool folder = false;
  bool native = false;  // unsupported is always the same
  std::string reason;
};
// {"id","name","mime_type","size"?,"modified"?,"folder","native"?,
//  "unsupported"?,"reason"?}
nlohmann::json ItemToJSON(const Item& item);

struct ListResult {
  std::string parent_id;
  std::vector<Item> items;
  std::string next_page_token;
};
// {"parent_id","items" (never null),"next_page_token"?}
nlohmann::json ListResultToJSON(const ListResult& result);

struct DownloadInfo {
  std::string name;
  std::string mime_type;
  int64_t size = 0;  // bytes written
  std::string content_type;
};

struct UploadInput {
  std::string folder_id;  // blank: the root of My Drive
  std::string name;
  int64_t size = 0;  // for the caller; not sent
  std::string content_type;  // blank: application/octet-stream
  std::shared_ptr<httpc::BodySource> body;  // null: nothing to upload
};

struct Account {
  std::string id;  // the Drive permission id
  std::string email;
  std::string display_name;
};

// The Drive operations every caller goes through, so tests may stand in.
class API {
 public:
  virtual ~API() = default;
  virtual Result<Account> About(const ctx::Context& c, std::string_view token) const = 0;
  // Writes the content into fd; bytes written before a failure stay there.
  // max_bytes zero or below: no cap.
  virtual Result<DownloadInfo> Download(const ctx::Context& c, std::string_view token,
                                        std::string_view file_id, int fd,
                                        int64_t max_bytes) const = 0;
  // page_size zero or below: 50; at most 100.
  virtual Result<ListResult> List(const ctx::Context& c, std::string_view token,
                                  std::string_view folder_id, std::string_view page_token,
                                  int page_size, bool folders_only) const = 0;
  virtual Result<Item> Stat(const ctx::Context& c, std::string_view token,
                            std::string_view file_id) const = 0;
  // Creates a new file every time; callers treat a blank id as a failure.
  virtual Result<Item> Upload(const ctx::Context& c, std::string_view token,
                              const UploadInput& input) const = 0;
};

// The server's client. A plain value, never changed after start; calls run
// concurrently, each with its own connections.
class Client final : public API {
 public:
  // Base URL of the Drive API ("https://www.googleapis.com/drive/v3/");
  // blank means Google's. Uploads go to the same origin under "/upload".
  std::string endpoint;
  // Total time of each request; zero or below: 600 s.
  std::chrono::milliseconds timeout{0};
  // Vets every connection. Unset: the system resolver under the strict
  // guard, whose refusals count as Drive being unreachable (Google's
  // hosts are fixed, so a refusal is no fault of the user's). Tests set
  // both this and the endpoint.
  httpc::DialGuard guard;

  Result<Account> About(const ctx::Context& c, std::string_view token) const override;
  Result<DownloadInfo> Download(const ctx::Context& c, std::string_view token,
                                std::string_view file_id, int fd,
                                int64_t max_bytes) const override;
  Result<ListResult> List(const ctx::Context& c, std::string_view token,
                          std::string_view folder_id, std::string_view page_token, int page_size,
                          bool folders_only) const override;
  Result<Item> Stat(const ctx::Context& c, std::string_view token,
                    std::string_view file_id) const override;
  Result<Item> Upload(const ctx::Context& c, std::string_view token,
                      const UploadInput& input) const override;
};

// The guard of Google's fixed hosts: the given one, else the strict guard,
// either with its refusals turned into plain dial failures.
httpc::DialGuard GoogleGuard(const httpc::DialGuard& guard);

// A blank id and "root" pass; any other must be 1 to 256 letters, digits,
// "_" or "-" after trimming. Ids are quoted into listing queries, so this
// also keeps them from changing the query.
bool ValidID(std::string_view id);

bool IsFolder(std::string_view mime_type);
bool IsNative(std::string_view mime_type);
std::string NativeReason(std::string_view mime_type);

// "gdrive_unsupported" for a Google-native file, details {"name"} when the
// name is not blank.
encerr::Error UnsupportedNative(std::string_view name);

}  // namespace mirelo::gdrive

#endif  // MIRELO_GDRIVE_CLIENT_H_
