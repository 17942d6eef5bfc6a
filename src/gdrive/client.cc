/*
 * Talks to the Drive v3 REST API for listing, stat, download, upload and account lookup. Each
 * Client method checks its inputs, opens a fresh Session holding the bearer token and HTTP
 * options, sends requests through Session::Send, and turns JSON answers into Item, ListResult,
 * DownloadInfo or Account with ItemFrom and Str. Failed answers become an APIError through
 * AnswerError, and errors from Drive calls are passed through MapAPIError with the operation's
 * name. Downloads stream into the caller's descriptor through CapSink, which enforces the byte
 * cap. Uploads read the body in kUploadChunkSize chunks and choose the multipart or resumable
 * protocol by how many chunks there are.
 */
#include "gdrive/client.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "gdrive/errors.h"
#include "security/url.h"
#include "strx/ascii.h"

namespace mirelo::gdrive {
namespace {

using encerr::Error;
using nlohmann::json;

constexpr std::string_view kDefaultEndpoint = "https://www.googleapis.com/drive/v3/";
constexpr std::chrono::milliseconds kDefaultTimeout{600000};
// Set by CapSink when a chunk would pass the cap; Download recognises it with encerr::Is and
// replaces it with a "download_too_large" error that carries max_bytes.
constexpr std::string_view kTooLargeTag = "gdrive_download_too_large";
constexpr const char* kTooLargeMessage = "The Google Drive file exceeds the maximum allowed size.";
// Limits Drive's answer to the fields ItemFrom reads, plus nextPageToken for paging.
constexpr const char* kListFields = "nextPageToken, files(id, name, mimeType, size, modifiedTime)";
constexpr const char* kStatFields = "id, name, mimeType, size, modifiedTime";

Error FolderInvalid() {
  return Error::New("invalid_parameter", "The Google Drive folder is not valid.");
}
Error FileRequired() { return Error::New("invalid_parameter", "A Google Drive file is required."); }

// The classification of one MIME type.
struct NativeKind {
  std::string_view mime;
  const char* reason;
};
// Compared with the trimmed, lowercased MIME type in NativeReason; any other native type gets
// kOtherNativeReason, and folders never reach the lookup because IsNative excludes them.
constexpr NativeKind kNativeReasons[] = {
    {"application/vnd.google-apps.document",
     "Google Docs cannot be imported. Export the file as a downloadable format first."},
    {"application/vnd.google-apps.spreadsheet",
     "Google Sheets cannot be imported. Export as CSV or another downloadable format first."},
    {"application/vnd.google-apps.presentation", "Google Slides cannot be imported."},
    {"application/vnd.google-apps.form", "Google Forms cannot be imported."},
    {"application/vnd.google-apps.drawing", "Google Drawings cannot be imported."},
    {"application/vnd.google-apps.shortcut", "Google Drive shortcuts cannot be imported."},
};
constexpr const char* kOtherNativeReason =
    "This Google-native file cannot be imported. Choose a downloadable file.";

// Accepts an integer or a numeric string: "1024" gives 1024 and "12abc" gives 12, because stoll
// parses a leading number. A missing key, another type, or a string stoll rejects ("abc") gives 0.
int64_t SizeOf(const json& file) {
  auto it = file.find("size");
  if (it == file.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// Returns "" for a non-object, a missing key or a non-string value, so callers need no type
// checks; a numeric "id", for example, reads as "".
std::string Str(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// An unparseable or blank modifiedTime leaves modified empty; folder, native and reason are
// derived from the MIME type alone.
Item ItemFrom(const json& file) {
  Item item;
  item.id = Str(file, "id");
  item.name = Str(file, "name");
  item.mime_type = Str(file, "mimeType");
  item.size = SizeOf(file);
  if (std::string m = Str(file, "modifiedTime"); !strx::IsBlank(m)) {
    if (auto t = timex::Parse(strx::TrimSpace(m))) item.modified = *t;
  }
  item.folder = IsFolder(item.mime_type);
  item.native = IsNative(item.mime_type);
  item.reason = NativeReason(item.mime_type);
  return item;
}

// A failed answer of Drive: the status and Google's error body.
Error AnswerError(int status, std::string_view body) {
  // The raw body is kept even when it is not JSON. The parse does not throw (allow_exceptions
  // false), and message, errors and detail reasons are filled only when the body has an object
  // under "error".
  APIError api;
  api.status = status;
  api.body = std::string(body);
  json doc = json::parse(body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object() && doc.contains("error") && doc["error"].is_object()) {
    const json& e = doc["error"];
    api.message = Str(e, "message");
    if (auto it = e.find("errors"); it != e.end() && it->is_array()) {
      for (const json& x : *it) api.errors.push_back({Str(x, "reason"), Str(x, "message")});
    }
    if (auto it = e.find("details"); it != e.end() && it->is_array()) {
      for (const json& x : *it) api.detail_reasons.push_back(Str(x, "reason"));
    }
  }
  return DriveAPIFailure(api);
}

// Downloads go through the cap: a chunk that would pass it is refused
// whole, so the descriptor never holds more than the cap.
class CapSink final : public httpc::BodySink {
 public:
  CapSink(int fd, int64_t max) : fd_(fd), max_(max) {}
  // Records the status and Content-Type before any body arrives, so Write can tell an error answer
  // from content.
  Result<bool> Begin(int status, const httpc::Headers& headers) override {
    status_ = status;
    content_type_ = headers.Get("Content-Type").value_or("");
    return true;
  }
  Result<bool> Write(std::string_view chunk) override {
    // Error bodies are collected in memory instead of being written to the descriptor, so a failed
    // answer never lands in the file; Download reads them back through error_body().
    if (status_ >= 400) {
      if (error_body_.size() < 65536) error_body_.append(chunk.substr(0, 65536));
      return true;
    }
    // The cap is checked before any byte of the chunk is written. With max 100, 90 bytes written
    // and a 20-byte chunk, 110 > 100 refuses the chunk and the descriptor keeps 90. A max of zero
    // or below means no cap.
    if (max_ > 0 && n_ + static_cast<int64_t>(chunk.size()) > max_) {
      return Fail(Error::Tagged(std::string(kTooLargeTag), "gdrive download too large"));
    }
    while (!chunk.empty()) {
      // write may take fewer bytes than asked, so the loop advances past what was written and
      // retries when a signal interrupts it (EINTR).
      ssize_t w = ::write(fd_, chunk.data(), chunk.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(Error("write download: " + std::string(strerror(errno))));
      }
      n_ += w;
      chunk.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
  int status() const { return status_; }
  int64_t written() const { return n_; }
  const std::string& content_type() const { return content_type_; }
  const std::string& error_body() const { return error_body_; }

 private:
  int fd_;
  int64_t max_;
  int64_t n_ = 0;
  int status_ = 0;
  std::string content_type_;
  std::string error_body_;
};

// Fills buf from the body as far as it goes; fewer bytes mean its end.
Result<std::string> ReadChunk(httpc::BodySource& body, size_t want) {
  // Body reads may return fewer bytes than asked, so the loop keeps reading until want bytes
  // arrive or a zero-byte read marks the end. A result shorter than want therefore means the body
  // ended, which Upload relies on.
  std::string buf(want, '\0');
  size_t got = 0;
  while (got < want) {
    MIRELO_ASSIGN_OR_RETURN(size_t n, body.Read(buf.data() + got, want - got));
    if (n == 0) break;
    got += n;
  }
  buf.resize(got);
  return buf;
}

// One authenticated use of Drive: the base URLs and the engine settings,
// built afresh for every call.
class Session {
 public:
  Session(const Client& client, std::string token) : token_(std::move(token)) {
    // The base is trimmed, defaults to kDefaultEndpoint when blank, and always ends in '/', so
    // paths such as "files?" can be appended directly. The upload base keeps the scheme and host
    // and puts "/upload" before the path, so "/drive/v3/" becomes "/upload/drive/v3/"; if the base
    // does not parse, upload_base_ stays empty.
    std::string base(strx::TrimSpace(client.endpoint));
    if (base.empty()) base = kDefaultEndpoint;
    if (base.back() != '/') base += '/';
    base_ = base;
    if (auto u = security::ParseURL(base)) {
      upload_base_ = u->scheme + "://" + u->host + "/upload" + u->EscapedPath();
    }
    options_.guard = GoogleGuard(client.guard);
    options_.total_timeout = client.timeout.count() > 0 ? client.timeout : kDefaultTimeout;
    options_.user_agent = "quarvel";
  }
  // Overwrites the token with zeros before its memory is released.
  ~Session() { std::fill(token_.begin(), token_.end(), '\0'); }

  const std::string& base() const { return base_; }
  const std::string& upload_base() const { return upload_base_; }

  // Sends one request; any status of 400 or above is Drive's error.
  Result<httpc::Response> Send(const ctx::Context& c, httpc::Request req,
                               httpc::BodySink* sink = nullptr, bool follow = true) const {
    // The token is attached to every request, and the options are copied so that follow can change
    // per call without altering the session.
    req.headers.Set("Authorization", "Bearer " + token_);
    httpc::Options o = options_;
    o.redirects.follow = follow;
    httpc::Client http(o);
    MIRELO_ASSIGN_OR_RETURN(httpc::Response res, http.Do(c, req, sink));
    // With a sink, the error body has gone to the sink, so the status check is left to the caller
    // (Download reads sink.status()).
    if (res.status >= 400 && sink == nullptr) return Fail(AnswerError(res.status, res.body));
    return res;
  }

  Result<json> GetJSON(const ctx::Context& c, const std::string& url) const {
    httpc::Request req;
    req.url = url;
    MIRELO_ASSIGN_OR_RETURN(httpc::Response res, Send(c, std::move(req)));
    // An answer that is not a JSON object is tagged as a network failure, like a broken
    // connection.
    json doc = json::parse(res.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      return Fail(Error::Tagged(std::string(httpc::kNet), "drive answer is not JSON"));
    }
    return doc;
  }

 private:
  std::string token_;
  std::string base_;
  std::string upload_base_;
  httpc::Options options_;
};

Result<std::unique_ptr<Session>> Open(const Client& client, std::string_view token) {
  // A token that is blank after trimming fails with AuthExpired before any request is made.
  std::string t(strx::TrimSpace(token));
  if (t.empty()) return Fail(AuthExpired());
  return std::make_unique<Session>(client, std::move(t));
}

std::string Param(std::string_view key, std::string_view value) {
  // Only the value is escaped; keys are fixed names written into the code.
  return std::string(key) + "=" + security::QueryEscape(value);
}

json Metadata(const std::string& name, const std::string& folder) {
  json meta = {{"name", name}};
  // No parents field is sent for the root, only for a named folder.
  if (folder != kRootID) meta["parents"] = json::array({folder});
  return meta;
}

Result<Item> CreatedItem(const httpc::Response& res) {
  json doc = json::parse(res.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(Error::Tagged(std::string(httpc::kNet), "drive answer is not JSON"));
  }
  Item item = ItemFrom(doc);
  // Size and modified time are cleared, so a created Item carries only the id, the name, the MIME
  // type and the flags derived from it.
  item.size = 0;
  item.modified.reset();
  return item;
}

Result<Item> UploadMultipart(const ctx::Context& c, const Session& s, const json& meta,
                             const std::string& content_type, std::string data) {
  // A fresh random boundary for each upload, so fixed content is unlikely to contain it.
  MIRELO_ASSIGN_OR_RETURN(std::string rnd, codec::RandomHex(12));
  const std::string boundary = "quarvel" + rnd;
  std::string body;
  body.reserve(data.size() + 512);
  // Layout: a JSON metadata part, then the content part with its own Content-Type, then the
  // closing boundary followed by "--".
  body += "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
  body += meta.dump();
  body += "\r\n--" + boundary + "\r\nContent-Type: " + content_type + "\r\n\r\n";
  body += data;
  body += "\r\n--" + boundary + "--\r\n";
  data.clear();
  httpc::Request req;
  req.method = "POST";
  req.url = s.upload_base() + "files?uploadType=multipart&supportsAllDrives=true";
  req.headers.Set("Content-Type", "multipart/related; boundary=" + boundary);
  req.body = httpc::BytesBody(std::move(body));
  MIRELO_ASSIGN_OR_RETURN(httpc::Response res, s.Send(c, std::move(req)));
  return CreatedItem(res);
}

// The resumable protocol: a session is opened with the metadata, then the
// content goes up chunk by chunk, each answered 308 until the last. The
// total is only named with the last chunk, once the body has ended.
Result<Item> UploadResumable(const ctx::Context& c, const Session& s, const json& meta,
                             const std::string& content_type, httpc::BodySource& body,
                             std::string first, std::string second) {
  httpc::Request start;
  start.method = "POST";
  start.url = s.upload_base() + "files?uploadType=resumable&supportsAllDrives=true";
  start.headers.Set("Content-Type", "application/json; charset=UTF-8");
  start.headers.Set("X-Upload-Content-Type", content_type);
  start.body = httpc::BytesBody(meta.dump());
  // Redirects are not followed here, so the answer that carries the session's Location header
  // comes back as it is.
  MIRELO_ASSIGN_OR_RETURN(httpc::Response opened, s.Send(c, std::move(start), nullptr, false));
  std::string location = opened.headers.Get("Location").value_or("");
  if (strx::IsBlank(location)) {
    return Fail(Error::Tagged(std::string(httpc::kNet), "drive opened no upload session"));
  }
  int64_t offset = 0;
  std::string current = std::move(first);
  std::string next = std::move(second);
  for (;;) {
    const bool last = next.empty();
    const int64_t end = offset + static_cast<int64_t>(current.size());
    httpc::Request put;
    put.method = "PUT";
    put.url = location;
    put.headers.Set("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                         std::to_string(end - 1) + "/" +
                                         (last ? std::to_string(end) : std::string("*")));
    put.body = httpc::BytesBody(std::move(current));
    MIRELO_ASSIGN_OR_RETURN(httpc::Response res, s.Send(c, std::move(put), nullptr, false));
    if (last) {
      // Only the last chunk may be answered 200 or 201; any other status there, including 308,
      // becomes Drive's error.
      if (res.status != 200 && res.status != 201) return Fail(AnswerError(res.status, res.body));
      return CreatedItem(res);
    }
    // An intermediate chunk must be answered 308. A 200 or 201 means Drive closed the upload
    // before the remaining bytes were sent.
    if (res.status != 308) {
      if (res.status == 200 || res.status == 201) {
        return Fail(Error::Tagged(std::string(httpc::kNet), "drive ended the upload early"));
      }
      return Fail(AnswerError(res.status, res.body));
    }
    // Drive names the bytes it kept; anything short of the chunk is a
    // broken transfer, which is not resent.
    const std::string range = res.headers.Get("Range").value_or("");
    // The kept range must run exactly from 0 to the end of this chunk; after the first 8 MiB that
    // is "bytes=0-8388607".
    if (range != "bytes=0-" + std::to_string(end - 1)) {
      return Fail(Error::Tagged(std::string(httpc::kNet), "drive kept a partial chunk"));
    }
    offset = end;
    current = std::move(next);
    // The next chunk is read only once the current one has been accepted, so no more than two
    // chunks are held at a time.
    MIRELO_ASSIGN_OR_RETURN(next, ReadChunk(body, kUploadChunkSize));
  }
}

}  // namespace

json ItemToJSON(const Item& item) {
  json j = {{"id", item.id}, {"name", item.name}, {"mime_type", item.mime_type}};
  // A size of 0 is left out, so an empty file and an unknown size give the same JSON.
  if (item.size != 0) j["size"] = item.size;
  if (item.modified) j["modified"] = timex::Format(*item.modified);
  j["folder"] = item.folder;
  // Native items set both native and unsupported, so the two are always equal.
  if (item.native) {
    j["native"] = true;
    j["unsupported"] = true;
  }
  if (!item.reason.empty()) j["reason"] = item.reason;
  return j;
}

json ListResultToJSON(const ListResult& result) {
  // items is always an array, even when the page is empty; the page token is left out when blank.
  json items = json::array();
  for (const Item& item : result.items) items.push_back(ItemToJSON(item));
  json j = {{"parent_id", result.parent_id}, {"items", std::move(items)}};
  if (!result.next_page_token.empty()) j["next_page_token"] = result.next_page_token;
  return j;
}

httpc::DialGuard GoogleGuard(const httpc::DialGuard& guard) {
  // An unset guard falls back to the strict guard. A failure that encerr::As accepts is replaced
  // by a kDial-tagged error, so callers see Drive as unreachable; all other results pass through
  // unchanged.
  httpc::DialGuard inner = guard ? guard : httpc::StrictGuard();
  return [inner](const ctx::Context& c,
                 const std::string& host) -> Result<std::vector<security::IP>> {
    auto ips = inner(c, host);
    if (!ips && encerr::As(ips.error())) {
      return Fail(Error::Tagged(std::string(httpc::kDial), "google host refused or unresolved"));
    }
    return ips;
  };
}

bool ValidID(std::string_view id) {
  std::string_view t = strx::TrimSpace(id);
  // Blank passes, so callers that need an id must reject blank themselves, as Stat does. "abc-1_X"
  // passes, while "a'b" and a 257-character id fail.
  if (t.empty() || t == kRootID) return true;
  if (t.size() > 256) return false;
  return std::all_of(t.begin(), t.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_' || ch == '-';
  });
}

bool IsFolder(std::string_view mime_type) {
  // Trimmed and compared without regard to case.
  return strx::EqualFold(strx::TrimSpace(mime_type), kFolderMIME);
}

bool IsNative(std::string_view mime_type) {
  // Lowercased first, so any casing of the native prefix counts; the folder type is excluded even
  // though it shares the prefix.
  const std::string m = strx::Lower(strx::TrimSpace(mime_type));
  return m.starts_with(kNativePrefix) && m != kFolderMIME;
}

std::string NativeReason(std::string_view mime_type) {
  if (!IsNative(mime_type)) return "";
  const std::string m = strx::Lower(strx::TrimSpace(mime_type));
  for (const NativeKind& k : kNativeReasons) {
    if (m == k.mime) return k.reason;
  }
  return kOtherNativeReason;
}

Error UnsupportedNative(std::string_view name) {
  constexpr const char* kMessage =
      "Google Docs, Sheets, and Slides cannot be imported. Choose a downloadable file such as "
      "GeoPackage, GeoTIFF, or GeoJSON.";
  // The message is the same in every case; only the details carry the name.
  if (strx::IsBlank(name)) return Error::New("gdrive_unsupported", kMessage);
  return Error::New("gdrive_unsupported", kMessage, json{{"name", std::string(name)}});
}

Result<ListResult> Client::List(const ctx::Context& c, std::string_view token,
                                std::string_view folder_id, std::string_view page_token,
                                int page_size, bool folders_only) const {
  std::string folder(strx::TrimSpace(folder_id));
  // A blank folder lists the root; the folder is checked with ValidID before the query quotes it.
  if (folder.empty()) folder = kRootID;
  if (!ValidID(folder)) return Fail(FolderInvalid());
  MIRELO_ASSIGN_OR_RETURN(auto s, Open(*this, token));
  std::string q = "'" + folder + "' in parents and trashed = false";
  // With folders_only set, Drive filters by the folder MIME type, so this page contains only
  // folders.
  if (folders_only) q += " and mimeType = '" + std::string(kFolderMIME) + "'";
  // A page size of 0 or below gives 50, 30 stays 30, and 500 is capped at 100.
  const int size = page_size <= 0 ? 50 : std::min(page_size, 100);
  std::string url = s->base() + "files?" + Param("q", q) + "&" + Param("fields", kListFields) +
                    "&pageSize=" + std::to_string(size) +
                    "&supportsAllDrives=true&includeItemsFromAllDrives=true&" +
                    Param("orderBy", "folder,name");
  // The page token is trimmed and left out when blank, which asks for the first page.
  if (std::string_view pt = strx::TrimSpace(page_token); !pt.empty()) {
    url += "&" + Param("pageToken", pt);
  }
  auto doc = s->GetJSON(c, url);
  if (!doc) return Fail(MapAPIError(doc.error(), "list"));
  ListResult out;
  out.parent_id = folder;
  // A missing "files" key gives an empty list, and entries that are not objects are skipped.
  if (auto it = doc->find("files"); it != doc->end() && it->is_array()) {
    for (const json& f : *it) {
      if (f.is_object()) out.items.push_back(ItemFrom(f));
    }
  }
  out.next_page_token = Str(*doc, "nextPageToken");
  return out;
}

Result<Item> Client::Stat(const ctx::Context& c, std::string_view token,
                          std::string_view file_id) const {
  std::string id(strx::TrimSpace(file_id));
  // The root is answered locally, with no request and no check of the token.
  if (id == kRootID) {
    Item root;
    root.id = std::string(kRootID);
    root.name = "My Drive";
    root.mime_type = std::string(kFolderMIME);
    root.folder = true;
    return root;
  }
  // Blank is rejected here because ValidID lets it pass.
  if (id.empty() || !ValidID(id)) return Fail(FileRequired());
  MIRELO_ASSIGN_OR_RETURN(auto s, Open(*this, token));
  auto doc = s->GetJSON(c, s->base() + "files/" + id + "?supportsAllDrives=true&" +
                               Param("fields", kStatFields));
  if (!doc) return Fail(MapAPIError(doc.error(), "stat"));
  return ItemFrom(*doc);
}

Result<DownloadInfo> Client::Download(const ctx::Context& c, std::string_view token,
                                      std::string_view file_id, int fd,
                                      int64_t max_bytes) const {
  // Stat opens its own session first, so a folder, a native file or an id Drive rejects fails
  // before any content is requested.
  MIRELO_ASSIGN_OR_RETURN(Item item, Stat(c, token, file_id));
  if (item.folder) return Fail(Error::New("invalid_parameter", "Choose a file, not a folder."));
  if (item.native) return Fail(UnsupportedNative(item.name));
  // The declared size is checked in advance when it is known (above zero); CapSink enforces the
  // cap on the bytes that actually arrive.
  if (max_bytes > 0 && item.size > 0 && item.size > max_bytes) {
    return Fail(Error::New("download_too_large", kTooLargeMessage,
                           json{{"max_bytes", max_bytes}, {"size", item.size}}));
  }
  MIRELO_ASSIGN_OR_RETURN(auto s, Open(*this, token));
  httpc::Request req;
  req.url = s->base() + "files/" + item.id + "?alt=media&supportsAllDrives=true";
  CapSink sink(fd, max_bytes);
  auto res = s->Send(c, std::move(req), &sink);
  if (!res) {
    // A transfer stopped by CapSink keeps the bytes written so far in the descriptor, and the
    // error reports max_bytes without a size.
    if (encerr::Is(res.error(), kTooLargeTag)) {
      return Fail(Error::New("download_too_large", kTooLargeMessage,
                             json{{"max_bytes", max_bytes}}));
    }
    return Fail(MapAPIError(res.error(), "download"));
  }
  // Error statuses reach the sink instead of failing Send, so they are turned into Drive's error
  // here from the collected body.
  if (sink.status() >= 400) {
    return Fail(MapAPIError(AnswerError(sink.status(), sink.error_body()), "download"));
  }
  DownloadInfo info;
  info.name = item.name;
  info.mime_type = item.mime_type;
  // The size reports the bytes actually written, not the size Drive declared.
  info.size = sink.written();
  info.content_type = sink.content_type();
  return info;
}

Result<Item> Client::Upload(const ctx::Context& c, std::string_view token,
                            const UploadInput& input) const {
  const std::string name(strx::TrimSpace(input.name));
  if (name.empty()) {
    return Fail(Error::New("invalid_destination", "A Google Drive filename is required."));
  }
  // A null body fails before any session is opened.
  if (!input.body) {
    return Fail(Error::New("job_not_ready", "The converted result is not ready for delivery."));
  }
  std::string folder(strx::TrimSpace(input.folder_id));
  if (folder.empty()) folder = kRootID;
  if (!ValidID(folder)) return Fail(FolderInvalid());
  MIRELO_ASSIGN_OR_RETURN(auto s, Open(*this, token));
  std::string content_type(strx::TrimSpace(input.content_type));
  if (content_type.empty()) content_type = "application/octet-stream";
  const json meta = Metadata(name, folder);

  // The first chunk is read before a protocol is chosen, because the body's length is known only
  // by reading it.
  auto first = ReadChunk(*input.body, kUploadChunkSize);
  if (!first) return Fail(MapAPIError(first.error(), "upload"));
  Result<Item> created = [&]() -> Result<Item> {
    // A short first chunk means the whole body is in memory, so a single multipart request sends
    // it.
    if (static_cast<int64_t>(first->size()) < kUploadChunkSize) {
      return UploadMultipart(c, *s, meta, content_type, std::move(*first));
    }
    MIRELO_ASSIGN_OR_RETURN(std::string second, ReadChunk(*input.body, kUploadChunkSize));
    // A body of exactly one chunk (8 MiB) still goes up as multipart, because the second read
    // comes back empty.
    if (second.empty()) return UploadMultipart(c, *s, meta, content_type, std::move(*first));
    return UploadResumable(c, *s, meta, content_type, *input.body, std::move(*first),
                           std::move(second));
  }();
  // Failures of either protocol, including body reads, pass through MapAPIError under "upload".
  if (!created) return Fail(MapAPIError(created.error(), "upload"));
  return created;
}

Result<Account> Client::About(const ctx::Context& c, std::string_view token) const {
  MIRELO_ASSIGN_OR_RETURN(auto s, Open(*this, token));
  auto doc = s->GetJSON(c, s->base() + "about?fields=user");
  if (!doc) return Fail(MapAPIError(doc.error(), "about"));
  auto user = doc->find("user");
  // An answer without a "user" object counts as denied access, not as a network failure.
  if (user == doc->end() || !user->is_object()) {
    return Fail(Error::New("gdrive_auth_denied",
                           "Google Drive did not return an account identifier."));
  }
  Account a;
  // A missing field gives "" after trimming; no field is required here.
  a.id = strx::Trim(Str(*user, "permissionId"));
  a.email = strx::Trim(Str(*user, "emailAddress"));
  a.display_name = strx::Trim(Str(*user, "displayName"));
  return a;
}

}  // namespace mirelo::gdrive
