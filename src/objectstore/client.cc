/*
 * Talks to an S3-compatible object store over signed HTTP: it downloads an object to a file
 * descriptor under a size cap, checks whether an object exists, uploads with an optional refusal
 * to overwrite, and checks or creates a bucket. Each public call runs Preflight on the endpoint,
 * derives an operation context, builds a Session for addressing and the HTTP engine, and passes a
 * Call to Session::Send, which signs it with SigV4 and may send it a second time. S3Sink collects
 * the body of a failed answer, which becomes a tagged service error whose text carries the status
 * and S3 code. AWSCode and HTTPStatus read those two back, and MapError turns any failure into a
 * coded user-facing error.
 */
#include "objectstore/client.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "codec/codec.h"
#include "objectstore/sigv4.h"
#include "strx/ascii.h"

namespace mirelo::objectstore {
namespace {

using encerr::Error;

// Marks errors built by ServiceError; AWSCode and HTTPStatus parse only errors in the cause chain
// that carry this tag.
constexpr std::string_view kServiceTag = "s3_service";
// Ten minutes, used when the context has no deadline and the client timeout is zero or negative.
constexpr std::chrono::milliseconds kDefaultTimeout{600000};
// An error body stops growing once it reaches 64 KiB, though the chunk that crosses the limit is
// still appended whole.
constexpr int64_t kErrorBodyLimit = 64 * 1024;

Error TooLarge(int64_t cap) {
  return Error::New("download_too_large",
                    "The S3 object exceeds the maximum allowed size.",
                    nlohmann::json{{"max_bytes", cap}});
}

Error ObjectExistsError(const Config& config) {
  return Error::New(
      "s3_object_exists",
      "An object already exists at this key. Choose overwrite to replace it.",
      nlohmann::json{{"bucket", config.bucket}, {"key", config.key}});
}

Error EndpointUnreached() {
  return Error::New("s3_unreachable", "The S3 endpoint could not be reached.");
}

ctx::Context OperationContext(const ctx::Context& c,
                              std::chrono::milliseconds timeout) {
  // A deadline already on the caller's context wins over any timeout.
  if (c.Deadline()) return c;
  return c.WithTimeout(timeout.count() > 0 ? timeout : kDefaultTimeout);
}

// The text between <Code> and </Code> of an S3 error document.
std::string XMLCode(std::string_view body) {
  // Only the first <Code> element counts, trimmed: "<Code> NoSuchKey </Code>" gives "NoSuchKey". A
  // missing or unclosed tag gives an empty code, which Send replaces with StatusCode.
  size_t open = body.find("<Code>");
  if (open == std::string_view::npos) return "";
  open += 6;
  size_t close = body.find("</Code>", open);
  if (close == std::string_view::npos) return "";
  return std::string(strx::TrimSpace(body.substr(open, close - open)));
}

// HEAD answers carry no error document: their code comes from the status.
std::string StatusCode(int status) {
  // Covers only the statuses that MapError and ObjectExists act on; any other status gives an
  // empty code, shown as "-" in the service error.
  switch (status) {
    case 404:
      return "NotFound";
    case 403:
      return "Forbidden";
    case 412:
      return "PreconditionFailed";
    default:
      return "";
  }
}

// Collects the body of an error answer; a success body goes to the cap
// writer of a download, or is dropped.
class S3Sink : public httpc::BodySink {
 public:
  // A negative fd drops success bodies; a cap of zero or less means no size limit.
  S3Sink(int fd, int64_t cap) : fd_(fd), cap_(cap) {}

  // Runs once, before any body. A declared Content-Length above the cap fails at once, e.g. cap
  // 1000 and length 1500; an unparsable length is ignored, and Write enforces the cap anyway.
  Result<bool> Begin(int status, const httpc::Headers& headers) override {
    status_ = status;
    content_type_ = headers.Get("Content-Type").value_or("");
    // Error answers and dropped bodies skip the length check.
    if (!ok() || fd_ < 0) return true;
    if (std::optional<std::string> len = headers.Get("Content-Length")) {
      char* end = nullptr;
      long long n = std::strtoll(len->c_str(), &end, 10);
      if (end != len->c_str() && cap_ > 0 && n > cap_) {
        return Fail(TooLarge(cap_));
      }
    }
    return true;
  }

  Result<bool> Write(std::string_view chunk) override {
    if (!ok()) {
      if (static_cast<int64_t>(error_body_.size()) < kErrorBodyLimit) {
        error_body_.append(chunk);
      }
      return true;
    }
    if (fd_ < 0) return true;
    // A chunk that would pass the cap is refused whole, so the file never
    // holds more than the cap whatever length was declared.
    if (cap_ > 0 && written_ + static_cast<int64_t>(chunk.size()) > cap_) {
      return Fail(TooLarge(cap_));
    }
    // write may accept fewer bytes than offered, so the loop runs until the chunk is used up and
    // retries after EINTR.
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error(std::string("s3: writing the download: ") +
                          std::strerror(errno)));
      }
      written_ += n;
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // status_ stays 0 until Begin, so ok is false before any answer arrives.
  bool ok() const { return status_ >= 200 && status_ < 300; }
  int status() const { return status_; }
  const std::string& error_body() const { return error_body_; }
  const std::string& content_type() const { return content_type_; }

 private:
  int fd_;
  int64_t cap_;
  int64_t written_ = 0;
  int status_ = 0;
  std::string content_type_;
  std::string error_body_;
};

// The SHA-256 of a body read from its start; the body is rewound after.
Result<std::string> PayloadHash(httpc::BodySource& body) {
  // Rewinding first makes the hash cover the whole body even if it was read before.
  if (!body.Rewind()) {
    return Fail(Error("s3: the upload body cannot be replayed"));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(
      EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Fail(Error("s3: cannot start the payload hash"));
  }
  std::string buf(64 * 1024, '\0');
  for (;;) {
    MIRELO_ASSIGN_OR_RETURN(size_t n, body.Read(buf.data(), buf.size()));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  // A second rewind makes the upload start from the first byte after hashing.
  if (!body.Rewind()) {
    return Fail(Error("s3: the upload body cannot be replayed"));
  }
  return codec::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest), len));
}

struct Call {
  std::string method;
  std::string key;  // empty: the bucket itself
  httpc::Headers headers;
  std::shared_ptr<httpc::BodySource> body;
  int64_t content_length = -1;
  // A request without a body is signed with the empty-payload hash; Upload replaces it with its
  // body's hash.
  std::string payload_hash = std::string(kEmptyPayloadHash);

  Call(std::string m, std::string k) : method(std::move(m)), key(std::move(k)) {}
};

// Retries only while the context is live, and only after a 5xx answer or a transport failure that
// carries no user-facing code.
bool Retryable(const Result<httpc::Response>& r, const ctx::Context& c) {
  if (c.Done()) return false;
  if (!r) return !encerr::As(r.error()).has_value();
  return r->status >= 500;
}

}  // namespace

// The text ends in "<status> <code>", with "-" for an empty code, so the last two words can be
// parsed back: 404 and "NoSuchKey" give "s3: the service answered 404 NoSuchKey".
Error ServiceError(int status, std::string_view code) {
  return Error::Tagged(std::string(kServiceTag),
                       "s3: the service answered " + std::to_string(status) +
                           " " + std::string(code.empty() ? "-" : code));
}

// Walks the cause chain to the first tagged error and returns its last word, with "-" turned back
// into an empty code.
std::string AWSCode(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->tag() != kServiceTag) continue;
    std::string_view text = e->message();
    size_t sp = text.rfind(' ');
    std::string code(text.substr(sp + 1));
    return code == "-" ? "" : code;
  }
  return "";
}

// Reads the second-to-last word of the first tagged error, e.g. 404 from the text above; 0 when
// the chain has no tagged error.
int HTTPStatus(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->tag() != kServiceTag) continue;
    std::string_view text = e->message();
    size_t sp = text.rfind(' ');
    size_t before = text.rfind(' ', sp - 1);
    return std::atoi(std::string(text.substr(before + 1, sp - before - 1))
                         .c_str());
  }
  return 0;
}

// Transport tags are checked first; the lower-cased text hints catch failures from layers that
// attach no tag.
bool Unreachable(const Error& err) {
  for (std::string_view tag : {httpc::kDial, httpc::kDNS, httpc::kTLS,
                               httpc::kNet, httpc::kTimeout}) {
    if (encerr::Is(err, tag)) return true;
  }
  std::string text = strx::Lower(err.Text());
  for (std::string_view hint :
       {"connection refused", "no such host", "connection reset",
        "network is unreachable", "i/o timeout", "tls", "dial tcp"}) {
    if (text.find(hint) != std::string::npos) return true;
  }
  return false;
}

// The order sets precedence: an already coded error passes through unchanged, then cancellation
// and deadlines, then S3 codes, then a 401 or 403 status, then connection failures.
Error MapError(const Error& err) {
  if (std::optional<Error> coded = encerr::As(err)) return *coded;
  if (encerr::Is(err, ctx::kDeadlineExceeded) ||
      encerr::Is(err, ctx::kCanceled)) {
    return Error::New("timeout", "The S3 request timed out.");
  }
  const std::string code = AWSCode(err);
  if (code == "Timeout" || code == "RequestTimeout" ||
      code == "RequestCanceled") {
    return Error::New("timeout", "The S3 request timed out.");
  }
  if (code == "NotFound" || code == "NoSuchKey") {
    return Error::New("s3_not_found", "The S3 object was not found.");
  }
  if (code == "NoSuchBucket") {
    return Error::New("s3_not_found", "The S3 bucket was not found.");
  }
  if (code == "Forbidden" || code == "AccessDenied" ||
      code == "AccountProblem" || code == "AllAccessDisabled") {
    return Error::New("s3_access_denied",
                      "S3 access was denied. Check the access key, secret "
                      "key, and object permissions.");
  }
  if (code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch" ||
      code == "InvalidToken" || code == "ExpiredToken") {
    return Error::New(
        "s3_access_denied",
        "S3 authentication failed. Check the access key and secret key.");
  }
  if (code == "PreconditionFailed") {
    return Error::New("s3_object_exists",
                      "An object already exists at this key. Choose "
                      "overwrite to replace it.");
  }
  // Checked only after the codes, so a 403 that carries a known code keeps that code's message.
  int status = HTTPStatus(err);
  if (status == 401 || status == 403) {
    return Error::New("s3_access_denied",
                      "S3 access was denied. Check the access key, secret "
                      "key, and object permissions.");
  }
  if (Unreachable(err)) {
    return Error::New("s3_unreachable", "Could not connect to the S3 endpoint.");
  }
  // Every other failure, including answers with unknown codes, is reported as unreachable.
  return EndpointUnreached();
}

namespace {

// One operation's engine and addressing.
class Session {
 public:
  // Holds a reference to config, which must outlive the Session; each operation builds its own.
  Session(const Client& client, const Config& config)
      : config_(config), engine_(EngineOptions(client)) {}

  std::string URLFor(std::string_view key) const {
    std::string endpoint = config_.endpoint;
    if (endpoint.empty()) {
      endpoint = config_.region == "us-east-1"
                     ? "https://s3.amazonaws.com"
                     : "https://s3." + config_.region + ".amazonaws.com";
    }
    size_t sep = endpoint.find("://");
    std::string scheme = strx::Lower(endpoint.substr(0, sep));
    std::string host = endpoint.substr(sep + 3);
    std::string path = AwsEscape(key, true);
    if (config_.path_style) {
      return scheme + "://" + host + "/" + AwsEscape(config_.bucket, false) +
             (key.empty() ? "" : "/" + path);
    }
    return scheme + "://" + config_.bucket + "." + host + "/" + path;
  }

  // Sends a signed request, once more after a transport failure or a 5xx
  // answer. A non-2xx answer becomes a ServiceError.
  Result<httpc::Response> Send(const ctx::Context& c, Call& call,
                               S3Sink& sink) const {
    httpc::Request req;
    req.method = call.method;
    req.url = URLFor(call.key);
    req.body = call.body;
    req.content_length = call.content_length;
    SigningKey key{config_.access_key, config_.secret_key, config_.region};
    // Starts as unreachable, so the loop can break before any send and still return an error.
    Result<httpc::Response> r = Fail(EndpointUnreached());
    for (int attempt = 0; attempt < 2; ++attempt) {
      // A second attempt happens only if the body can be rewound; otherwise the first result
      // stands.
      if (attempt > 0 && call.body && !call.body->Rewind()) break;
      // Headers are reset before each attempt, because signing adds its own headers and a fresh
      // date.
      req.headers = call.headers;
      MIRELO_RETURN_IF_ERROR(SignV4(req.method, req.url, req.headers,
                                    call.payload_hash, key, AmzDateNow()));
      r = engine_.Do(c, req, &sink);
      if (!Retryable(r, c)) break;
    }
    if (!r) return r;
    if (sink.ok()) return r;
    std::string code = XMLCode(sink.error_body());
    // A HEAD answer has no body, so its code comes from the status.
    if (code.empty()) code = StatusCode(sink.status());
    return Fail(ServiceError(sink.status(), code));
  }

 private:
  static httpc::Options EngineOptions(const Client& client) {
    // Injected engine options are used as given; the timeouts and lookup settings below are then
    // ignored.
    if (client.http) return *client.http;
    httpc::Options o;
    if (client.connect_timeout.count() > 0) {
      o.connect_timeout = client.connect_timeout;
    }
    if (client.header_timeout.count() > 0) {
      o.header_timeout = client.header_timeout;
    }
    // When private addresses are allowed, the guard only resolves the host, through the injected
    // lookup or the system resolver; otherwise StrictGuard checks it.
    if (client.allow_private) {
      security::LookupIP lookup = client.lookup;
      o.guard = [lookup](const ctx::Context& c, const std::string& host)
          -> Result<std::vector<security::IP>> {
        if (lookup) return lookup(c, host);
        return security::SystemLookup(c, host);
      };
    } else {
      o.guard = httpc::StrictGuard(client.lookup);
    }
    // Objects arrive as stored: a gzip object must not be decoded on the way.
    o.accept_gzip = false;
    // A redirect answer is not followed, so it reaches the sink as a non-2xx status and becomes a
    // service error.
    o.redirects.follow = false;
    return o;
  }

  const Config& config_;
  httpc::Client engine_;
};

}  // namespace

Status Client::Preflight(const ctx::Context& c,
                         std::string_view endpoint) const {
  // An empty endpoint, meaning the AWS default host, and allow_private both skip the address
  // checks.
  if (endpoint.empty() || allow_private) return {};
  Result<security::URL> url = security::ParseHTTPURL(endpoint);
  if (!url) {
    return Fail(Error::New("invalid_s3",
                           "The S3 endpoint must be an http or https URL."));
  }
  // An injected engine brings its own guard, which stands for the resolver
  // check as well.
  if (http) {
    // An injected engine without a guard is refused as unreachable.
    if (!http->guard) return Fail(EndpointUnreached());
    MIRELO_ASSIGN_OR_RETURN(auto ips, http->guard(c, url->Hostname()));
    (void)ips;
    return {};
  }
  MIRELO_ASSIGN_OR_RETURN(
      auto ips, security::ResolvePublicIPs(c, url->Hostname(), lookup));
  (void)ips;
  return {};
}

Result<std::string> Client::Download(const ctx::Context& c, int fd,
                                     const Config& config) const {
  MIRELO_RETURN_IF_ERROR(Preflight(c, config.endpoint));
  // Preflight runs under the caller's context; the operation's timeout applies from here on.
  ctx::Context op = OperationContext(c, timeout);
  Session s(*this, config);
  Call call("GET", config.key);
  // kDefaultMaxBytes applies when max_bytes is zero or negative.
  S3Sink sink(fd, max_bytes > 0 ? max_bytes : kDefaultMaxBytes);
  Result<httpc::Response> r = s.Send(op, call, sink);
  if (!r) return Fail(MapError(r.error()));
  // Returns the object's Content-Type, or an empty text when the answer had none.
  return sink.content_type();
}

Result<bool> Client::ObjectExists(const ctx::Context& c,
                                  const Config& config) const {
  MIRELO_RETURN_IF_ERROR(Preflight(c, config.endpoint));
  ctx::Context op = OperationContext(c, timeout);
  Session s(*this, config);
  Call call("HEAD", config.key);
  S3Sink sink(-1, 0);
  Result<httpc::Response> r = s.Send(op, call, sink);
  // Any 2xx answer means the object exists.
  if (r) return true;
  const std::string code = AWSCode(r.error());
  if (code == "NoSuchBucket") return Fail(MapError(r.error()));
  if (code == "NotFound" || code == "NoSuchKey" ||
      HTTPStatus(r.error()) == 404) {
    // A HEAD answer has no error document, so a missing bucket looks like a
    // missing key; asking for the bucket tells them apart.
    Call bucket("HEAD", "");
    S3Sink bucket_sink(-1, 0);
    Result<httpc::Response> b = s.Send(op, bucket, bucket_sink);
    // Only a 404 on the bucket means it is missing; any other bucket answer, success or failure,
    // reports the object as absent.
    if (!b && HTTPStatus(b.error()) == 404) {
      return Fail(Error::New("s3_not_found", "The S3 bucket was not found."));
    }
    return false;
  }
  return Fail(MapError(r.error()));
}

Status Client::Upload(const ctx::Context& c,
                      std::shared_ptr<httpc::BodySource> body, int64_t size,
                      std::string_view content_type, const Config& config,
                      bool overwrite) const {
  MIRELO_RETURN_IF_ERROR(Preflight(c, config.endpoint));
  ctx::Context op = OperationContext(c, timeout);
  if (!overwrite) {
    // Runs under op, so the existence check shares the upload's deadline.
    MIRELO_ASSIGN_OR_RETURN(bool exists, ObjectExists(op, config));
    if (exists) return Fail(ObjectExistsError(config));
  }
  Session s(*this, config);
  Call call("PUT", config.key);
  call.body = body ? body : httpc::BytesBody("");
  // A negative size sends -1, meaning the length is unknown.
  call.content_length = size >= 0 ? size : -1;
  // Hashing reads the whole body before sending; a body that cannot rewind fails here.
  Result<std::string> hash = PayloadHash(*call.body);
  if (!hash) return Fail(MapError(hash.error()));
  call.payload_hash = *hash;
  if (!content_type.empty()) call.headers.Set("Content-Type", content_type);
  // The existence check leaves a window; a service that honours
  // conditional writes closes it.
  if (!overwrite) call.headers.Set("If-None-Match", "*");
  S3Sink sink(-1, 0);
  Result<httpc::Response> r = s.Send(op, call, sink);
  if (r) return {};
  // A 412 or PreconditionFailed is read as an existing object only when If-None-Match was sent.
  if (!overwrite && (AWSCode(r.error()) == "PreconditionFailed" ||
                     HTTPStatus(r.error()) == 412)) {
    return Fail(ObjectExistsError(config));
  }
  return Fail(MapError(r.error()));
}

Status Client::HeadBucket(const ctx::Context& c, const Config& config) const {
  MIRELO_RETURN_IF_ERROR(Preflight(c, config.endpoint));
  ctx::Context op = OperationContext(c, timeout);
  Session s(*this, config);
  Call call("HEAD", "");
  S3Sink sink(-1, 0);
  Result<httpc::Response> r = s.Send(op, call, sink);
  if (!r) return Fail(MapError(r.error()));
  return {};
}

Status Client::CreateBucket(const ctx::Context& c,
                            const Config& config) const {
  MIRELO_RETURN_IF_ERROR(Preflight(c, config.endpoint));
  ctx::Context op = OperationContext(c, timeout);
  Session s(*this, config);
  Call call("PUT", "");
  // Bucket creation states an explicit zero body length.
  call.content_length = 0;
  S3Sink sink(-1, 0);
  Result<httpc::Response> r = s.Send(op, call, sink);
  if (!r) return Fail(MapError(r.error()));
  return {};
}

}  // namespace mirelo::objectstore
