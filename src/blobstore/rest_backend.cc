// The Blob service REST backend: one engine per storage call, requests
// signed with SharedKey (or carrying the SAS token in their query), one
// retry after a transport failure or a 5xx answer, error answers turned
// into ServiceError with the code of x-ms-error-code first.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "blobstore/client.h"
#include "blobstore/sharedkey.h"
#include "objectstore/sigv4.h"
#include "strx/ascii.h"

namespace mirelo::blobstore {
namespace {

using encerr::Error;

// Only the first 64 KiB of an error answer is kept, which is enough to find its XML error code.
constexpr int64_t kRestErrorBodyLimit = 64 * 1024;
// A listing page larger than 32 MiB fails instead of growing the buffer further.
constexpr int64_t kRestListingLimit = 32 * 1024 * 1024;

// Percent-encodes through the objectstore escaping. keep_slash is true only for blob names, so
// their "/" separators stay path separators.
std::string RestEscape(std::string_view s, bool keep_slash) {
  return objectstore::AwsEscape(s, keep_slash);
}

// Decodes the five named XML entities and numeric references (decimal, or hex after "#x") into
// UTF-8. For example, "&#233;" gives code point 233, encoded as the bytes 0xC3 0xA9. An "&" with
// no later ";" is kept as is, and an unknown entity is copied through whole.
std::string XMLUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    // The entity runs from the "&" to the next ";", wherever that is.
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out += s[i];
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") {
      out += '&';
    } else if (ent == "lt") {
      out += '<';
    } else if (ent == "gt") {
      out += '>';
    } else if (ent == "quot") {
      out += '"';
    } else if (ent == "apos") {
      out += '\'';
    } else if (ent.starts_with('#')) {
      const bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
      unsigned long cp = std::strtoul(std::string(ent.substr(hex ? 2 : 1)).c_str(), nullptr,
                                      hex ? 16 : 10);
      // Chooses one to four UTF-8 bytes by the code point's range.
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
      } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
      }
    } else {
      out += s.substr(i, semi - i + 1);
    }
    // Jumps to the ";"; the loop's ++i then moves past it.
    i = semi;
  }
  return out;
}

// The text of the first element named tag within s (attributes allowed, a
// self-closed element is empty), or nullopt.
std::optional<std::string> XMLElement(std::string_view s, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  size_t pos = 0;
  // A match needs ">", a space or "/" right after the name, so searching for "Blob" skips
  // "<Blobs>" and "<BlobPrefix>".
  while ((pos = s.find(open, pos)) != std::string_view::npos) {
    size_t after = pos + open.size();
    if (after < s.size() && (s[after] == '>' || s[after] == ' ' || s[after] == '/')) break;
    pos = after;
  }
  if (pos == std::string_view::npos) return std::nullopt;
  size_t gt = s.find('>', pos);
  if (gt == std::string_view::npos) return std::nullopt;
  // In "<tag/>" the "/" sits just before ">": the element is present but empty. gt is past pos, so
  // gt - 1 is in range.
  if (s[gt - 1] == '/') return std::string();
  const std::string close = "</" + std::string(tag) + ">";
  size_t end = s.find(close, gt + 1);
  if (end == std::string_view::npos) return std::nullopt;
  // The text between the opening tag and the first matching close tag, with entities decoded.
  return XMLUnescape(s.substr(gt + 1, end - gt - 1));
}

// The bodies of the successive elements named tag, exactly (no
// attributes), in document order.
std::vector<std::string_view> XMLBlocks(std::string_view s, std::string_view tag) {
  std::vector<std::string_view> out;
  // The opening tag must match exactly, so "<Blob>" never matches "<Blobs>" or "<BlobPrefix>".
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  size_t pos = 0;
  while ((pos = s.find(open, pos)) != std::string_view::npos) {
    size_t start = pos + open.size();
    size_t end = s.find(close, start);
    // An unclosed element ends the scan; blocks already found are kept.
    if (end == std::string_view::npos) break;
    // The views point into s, so s must outlive the returned vector.
    out.push_back(s.substr(start, end - start));
    pos = end + close.size();
  }
  return out;
}

// "Wed, 16 Dec 2026 08:37:25 GMT" in the RFC 3339 form of the listings;
// empty when it does not parse.
std::string RFC1123ToRFC3339(std::string_view text) {
  struct tm tm {};
  std::string t(strx::TrimSpace(text));
  // The trailing zone name is left unparsed, and timegm reads the fields as UTC.
  const char* end = ::strptime(t.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (end == nullptr) return "";
  time_t secs = ::timegm(&tm);
  // A failed or non-positive conversion gives empty text rather than a wrong time.
  if (secs <= 0) return "";
  struct tm utc {};
  ::gmtime_r(&secs, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// Empty, non-numeric or negative text gives 0.
int64_t ParseLength(std::string_view text) {
  std::string t(strx::TrimSpace(text));
  char* end = nullptr;
  long long n = std::strtoll(t.c_str(), &end, 10);
  if (end == t.c_str() || n < 0) return 0;
  return n;
}

// Collects an error answer's body; a success body goes to a download's
// file through the cap, into a listing's text, or is dropped.
class RestSink : public httpc::BodySink {
 public:
  // fd < 0 drops a success body, cap 0 means no cap, and keep_body collects a success body in
  // memory for a listing.
  RestSink(int fd, int64_t cap, bool keep_body) : fd_(fd), cap_(cap), keep_body_(keep_body) {}

  Result<bool> Begin(int status, const httpc::Headers& headers) override {
    status_ = status;
    headers_ = headers;
    return true;
  }

  Result<bool> Write(std::string_view chunk) override {
    // A non-2xx answer keeps the start of its body for the error code. The limit is checked before
    // appending, so the kept text can pass it by one chunk.
    if (!ok()) {
      if (static_cast<int64_t>(body_.size()) < kRestErrorBodyLimit) body_.append(chunk);
      return true;
    }
    if (keep_body_) {
      if (static_cast<int64_t>(body_.size() + chunk.size()) > kRestListingLimit) {
        return Fail(Error("azure: the listing answer is too large"));
      }
      body_.append(chunk);
      return true;
    }
    // Neither a listing nor a download (HEAD, upload, container create): the body is read and
    // dropped.
    if (fd_ < 0) return true;
    // A chunk that would pass the cap is refused whole, so the file never
    // holds more than the cap.
    if (cap_ > 0 && written_ + static_cast<int64_t>(chunk.size()) > cap_) {
      return Fail(CapExceeded());
    }
    // write may take fewer bytes than offered, so the loop runs until the chunk is done and
    // retries after EINTR.
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error(std::string("azure: writing the download: ") + std::strerror(errno)));
      }
      written_ += n;
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Starts over for a retried request; a download's file is rewound.
  void Reset() {
    status_ = 0;
    body_.clear();
    if (fd_ >= 0 && written_ > 0) {
      // Rewinds only if truncation succeeded, and only when something was written.
      if (::ftruncate(fd_, 0) == 0) ::lseek(fd_, 0, SEEK_SET);
    }
    written_ = 0;
  }

  bool ok() const { return status_ >= 200 && status_ < 300; }
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  const httpc::Headers& headers() const { return headers_; }

 private:
  int fd_;
  int64_t cap_;
  bool keep_body_;
  int64_t written_ = 0;
  int status_ = 0;
  httpc::Headers headers_;
  std::string body_;
};

// One request before signing: container and blob choose the path, and the query stays unescaped
// for the signature. content_length -1 sends no Content-Length header.
struct RestCall {
  std::string method = "GET";
  std::string container;  // empty: the account
  std::string blob;       // empty: the container itself
  std::vector<QueryParam> query;
  httpc::Headers headers;
  std::shared_ptr<httpc::BodySource> body;
  int64_t content_length = -1;
};

class RestBackend final : public Backend {
 public:
  // Keeps its own copy of the Client settings for building each engine.
  explicit RestBackend(Client client) : client_(std::move(client)) {}

  Result<std::string> Download(const ctx::Context& c, const Config& config, int fd,
                               int64_t cap) const override {
    RestCall call;
    call.container = config.container;
    call.blob = config.blob;
    RestSink sink(fd, cap, false);
    MIRELO_RETURN_IF_ERROR(Send(c, config, call, sink));
    // The content type comes from the answer's headers; it is empty when absent.
    return sink.headers().Get("Content-Type").value_or("");
  }

  Result<BlobInfo> HeadBlob(const ctx::Context& c, const Config& config) const override {
    RestCall call;
    call.method = "HEAD";
    call.container = config.container;
    call.blob = config.blob;
    RestSink sink(-1, 0, false);
    MIRELO_RETURN_IF_ERROR(Send(c, config, call, sink));
    BlobInfo info;
    info.name = config.blob;
    // A HEAD answer gives size and time only in headers; a missing or bad Content-Length gives
    // size 0.
    info.size = ParseLength(sink.headers().Get("Content-Length").value_or(""));
    info.last_modified = RFC1123ToRFC3339(sink.headers().Get("Last-Modified").value_or(""));
    return info;
  }

  Status HeadContainer(const ctx::Context& c, const Config& config) const override {
    RestCall call;
    call.method = "HEAD";
    call.container = config.container;
    call.query = {{"restype", "container"}};
    RestSink sink(-1, 0, false);
    Status st = Send(c, config, call, sink);
    // Success, an account key, or any failure other than 403 returns as is.
    if (st || config.auth_type == "account_key" || HTTPStatus(st.error()) != 403) return st;
    // A SAS scoped to the container may list it without reading its
    // properties: one listed entry proves the container just as well.
    Result<ListBlobsResult> listed = ListBlobs(c, config, "", "", 1);
    if (listed) return Ok();
    // A 404 from the listing reports the container as gone; any other listing failure keeps the
    // original 403.
    if (HTTPStatus(listed.error()) == 404) return Fail(listed.error());
    return st;
  }

  Result<ListBlobsResult> ListBlobs(const ctx::Context& c, const Config& config,
                                    std::string_view prefix, std::string_view marker,
                                    int32_t page_size) const override {
    RestCall call;
    call.container = config.container;
    // The "/" delimiter makes the service fold names below the next "/" into BlobPrefix entries,
    // so each page shows one folder level.
    call.query = {{"restype", "container"}, {"comp", "list"}, {"delimiter", "/"}};
    if (!prefix.empty()) call.query.emplace_back("prefix", std::string(prefix));
    if (!marker.empty()) call.query.emplace_back("marker", std::string(marker));
    // The page size arrives already clamped by the client and is sent unchanged.
    call.query.emplace_back("maxresults", std::to_string(page_size));
    RestSink sink(-1, 0, true);
    MIRELO_RETURN_IF_ERROR(Send(c, config, call, sink));
    ListBlobsResult out;
    std::string_view doc = sink.body();
    // Entries are read only inside <Blobs>; NextMarker is looked up in the whole document.
    std::string blobs = XMLElement(doc, "Blobs").value_or("");
    // Blobs and folders come interleaved in name order; each kind keeps it.
    for (std::string_view block : XMLBlocks(blobs, "BlobPrefix")) {
      if (auto name = XMLElement(block, "Name"); name && !name->empty()) {
        out.prefixes.push_back(*name);
      }
    }
    for (std::string_view block : XMLBlocks(blobs, "Blob")) {
      auto name = XMLElement(block, "Name");
      if (!name || name->empty()) continue;
      BlobInfo info;
      info.name = *name;
      // Size and time come from each entry's elements, and the time is converted to the RFC 3339
      // form.
      info.size = ParseLength(XMLElement(block, "Content-Length").value_or(""));
      info.last_modified = RFC1123ToRFC3339(XMLElement(block, "Last-Modified").value_or(""));
      out.blobs.push_back(std::move(info));
    }
    // An empty or blank NextMarker marks the last page.
    out.next = strx::Trim(XMLElement(doc, "NextMarker").value_or(""));
    return out;
  }

  Result<ListContainersResult> ListContainers(const ctx::Context& c, const Config& config,
                                              std::string_view marker,
                                              int32_t page_size) const override {
    RestCall call;
    // With no container the path is "/", the account itself.
    call.query = {{"comp", "list"}};
    if (!marker.empty()) call.query.emplace_back("marker", std::string(marker));
    call.query.emplace_back("maxresults", std::to_string(page_size));
    RestSink sink(-1, 0, true);
    MIRELO_RETURN_IF_ERROR(Send(c, config, call, sink));
    ListContainersResult out;
    std::string_view doc = sink.body();
    const std::string containers = XMLElement(doc, "Containers").value_or("");
    for (std::string_view block : XMLBlocks(containers, "Container")) {
      if (auto name = XMLElement(block, "Name"); name && !name->empty()) {
        out.containers.push_back({*name});
      }
    }
    out.next = strx::Trim(XMLElement(doc, "NextMarker").value_or(""));
    return out;
  }

  Status Upload(const ctx::Context& c, const Config& config,
                std::shared_ptr<httpc::BodySource> body, int64_t size,
                std::string_view content_type, bool overwrite) const override {
    RestCall call;
    call.method = "PUT";
    call.container = config.container;
    call.blob = config.blob;
    // A null body becomes an empty one, so the size query and the retry rewind always have a
    // source.
    call.body = body ? std::move(body) : httpc::BytesBody("");
    // A negative size asks the body. If the body cannot tell either, the upload fails before
    // anything is sent.
    if (size < 0) size = call.body->Size();
    if (size < 0) return Fail(Error("azure: the upload size is unknown"));
    call.content_length = size;
    // Put Blob needs the blob type; the whole blob goes as one block blob in a single request.
    call.headers.Set("x-ms-blob-type", "BlockBlob");
    call.headers.Set("Content-Type",
                     content_type.empty() ? "application/octet-stream" : content_type);
    // The existence check leaves a window; the condition closes it.
    if (!overwrite) call.headers.Set("If-None-Match", "*");
    RestSink sink(-1, 0, false);
    Status st = Send(c, config, call, sink);
    // On success or with overwrite, the Send result stands as is.
    if (st || overwrite) return st;
    const std::string code = AzureCode(st.error());
    // Under If-None-Match either code means something is already at the path. It becomes the coded
    // exists error, which MapErrorOp passes unchanged.
    if (code == "ConditionNotMet" || code == "BlobAlreadyExists") {
      return Fail(Error::New("azure_blob_exists",
                             "A blob already exists at this path. Choose overwrite to replace "
                             "it."));
    }
    return st;
  }

  Status CreateContainer(const ctx::Context& c, const Config& config) const {
    RestCall call;
    call.method = "PUT";
    call.container = config.container;
    call.query = {{"restype", "container"}};
    call.headers.Set("Content-Type", "application/octet-stream");
    // The create request sends an empty body with Content-Length 0.
    call.content_length = 0;
    RestSink sink(-1, 0, false);
    return Send(c, config, call, sink);
  }

 private:
  httpc::Options EngineOptions() const {
    // An injected engine configuration is used unchanged. Otherwise zero timeouts leave the
    // engine's defaults.
    if (client_.http) return *client_.http;
    httpc::Options o;
    if (client_.connect_timeout.count() > 0) o.connect_timeout = client_.connect_timeout;
    if (client_.header_timeout.count() > 0) o.header_timeout = client_.header_timeout;
    // allow_private resolves with the injected lookup or the system resolver, without the strict
    // address checks.
    if (client_.allow_private) {
      security::LookupIP lookup = client_.lookup;
      o.guard = [lookup](const ctx::Context& c, const std::string& host)
          -> Result<std::vector<security::IP>> {
        if (lookup) return lookup(c, host);
        return security::SystemLookup(c, host);
      };
    } else {
      o.guard = httpc::StrictGuard(client_.lookup);
    }
    // Blobs arrive as stored: a gzip blob must not be decoded on the way.
    o.accept_gzip = false;
    // Redirects are not followed.
    o.redirects.follow = false;
    return o;
  }

  // Sends the call once, and once more after a transport failure or a 5xx
  // answer; an error answer becomes a ServiceError.
  Status Send(const ctx::Context& c, const Config& config, RestCall& call,
              RestSink& sink) const {
    // The path is "/container/blob" with the blob's slashes kept, "/container", or "/" for the
    // account.
    std::string path;
    if (!call.container.empty()) {
      path = "/" + RestEscape(call.container, false);
      if (!call.blob.empty()) path += "/" + RestEscape(call.blob, true);
    } else {
      path = "/";
    }
    std::string query;
    // The URL query follows call.query order, and the signature is computed from call.query.
    for (const auto& [name, value] : call.query) {
      query += (query.empty() ? "" : "&") + name + "=" + RestEscape(value, false);
    }
    const bool shared_key = config.auth_type == "account_key";
    if (!shared_key && !config.sas_token.empty()) {
      // The SAS token is appended raw and never signed. With an account key it is not sent.
      query += (query.empty() ? "" : "&") + config.sas_token;
    }
    httpc::Request req;
    req.method = call.method;
    req.url = ServiceURL(config) + path + (query.empty() ? "" : "?" + query);
    req.body = call.body;
    req.content_length = call.content_length;
    httpc::Client engine(EngineOptions());
    // Placeholder only: the first attempt always replaces it, unless signing returns first.
    Result<httpc::Response> r = Fail(Error::New("azure_blob_unreachable",
                                                "Could not connect to Azure Blob Storage."));
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt > 0) {
        // A body that cannot rewind is not resent, and the first attempt's result stands.
        if (call.body && !call.body->Rewind()) break;
        sink.Reset();
      }
      // Headers are rebuilt on each attempt, so the date is fresh and the new signature covers it.
      req.headers = call.headers;
      req.headers.Set("x-ms-version", kAPIVersion);
      req.headers.Set("x-ms-date", MsDateNow());
      if (call.content_length >= 0) {
        req.headers.Set("Content-Length", std::to_string(call.content_length));
      }
      if (shared_key) {
        MIRELO_RETURN_IF_ERROR(SignSharedKey(req.method, req.headers, config.account,
                                             config.account_key, path, call.query));
      }
      r = engine.Do(c, req, &sink);
      // A cancelled or expired context is never retried.
      if (c.Done()) break;
      // Stops on any answer below 500, or on a failure from which encerr::As reads a coded error.
      // A 5xx answer or another failure gets the second attempt.
      if (r ? r->status < 500 : encerr::As(r.error()).has_value()) break;
      // The cap is not a transport failure to retry.
      if (!r && encerr::Is(r.error(), "blob_too_large")) break;
    }
    // A transport failure passes on as a plain error for the operation to map.
    if (!r) return Fail(r.error());
    if (sink.ok()) return Ok();
    // The code comes from x-ms-error-code first, then from the <Code> element of the error body.
    // If both are empty, ServiceError carries the status alone.
    std::string code(strx::TrimSpace(sink.headers().Get("x-ms-error-code").value_or("")));
    if (code.empty()) code = strx::Trim(XMLElement(sink.body(), "Code").value_or(""));
    return Fail(ServiceError(sink.status(), code));
  }

  Client client_;
};

}  // namespace

std::shared_ptr<const Backend> Client::RestBackend() const {
  // The copy's backend is cleared, so the REST backend holds only transport settings.
  Client copy = *this;
  copy.backend = nullptr;
  return std::make_shared<const blobstore::RestBackend>(std::move(copy));
}

Status Client::CreateContainer(const ctx::Context& c, const Config& config) const {
  // Normalises the connection and always runs the preflight. It sends through a REST backend
  // directly, ignoring any injected backend, and maps failures as an upload's.
  MIRELO_ASSIGN_OR_RETURN(Config conn, NormalizeConnection(config));
  MIRELO_RETURN_IF_ERROR(Preflight(c, conn.endpoint));
  blobstore::RestBackend rest(*this);
  Status st = rest.CreateContainer(c, conn);
  if (!st) return Fail(MapErrorOp(st.error(), kOpUpload));
  return Ok();
}

}  // namespace mirelo::blobstore
