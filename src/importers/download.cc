/*
 * Builds the HTTP client the importers use for remote files and performs one capped download into
 * a descriptor the caller supplies. PublicGuard decides which addresses a host may be dialled at,
 * and PublicRedirects bounds and vets each redirect; NewPublicHTTPClient and WrapPublicClient put
 * both into client options. Download parses the address and streams a 2xx body through CapSink,
 * which refuses any chunk that would pass the cap. Transport failures become coded errors through
 * MapFetchError. An address with user information gets a separate first request that does not
 * follow redirects, and the Authorization header is removed before any redirect is followed.
 */
#include "importers/download.h"

#include <errno.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

using encerr::Error;

Error Unreachable() { return Error::New("url_unreachable", "The URL could not be reached."); }

Error TooLarge(int64_t cap) {
  return Error::New("download_too_large", "The remote file exceeds the maximum allowed size.",
                    {{"max_bytes", cap}});
}

Error InvalidURL() { return Error::New("invalid_url", "The URL is not valid."); }

// Streams a 2xx body into a descriptor until more than max bytes arrive,
// then stops reading and remembers the overflow.
class CapSink final : public httpc::BodySink {
 public:
  // fd_ is borrowed from the caller and never closed here; max_ is the byte cap.
  CapSink(int fd, int64_t max) : fd_(fd), max_(max) {}
  // An error status or a declared length above the cap is decided
  // without reading the body.
  mirelo::Result<bool> Begin(int status, const httpc::Headers& headers) override {
    if (status < 200 || status > 299) return false;
    if (auto length = headers.Get("Content-Length")) {
      char* end = nullptr;
      // If the header does not start with a number, end stays at the string start and the header
      // is ignored, so the decision falls to Write. With a cap of 100, a declared 101 sets
      // overflow before any byte is written.
      long long declared = std::strtoll(length->c_str(), &end, 10);
      if (end != length->c_str() && declared > max_) {
        overflow_ = true;
        return false;
      }
    }
    return true;
  }
  mirelo::Result<bool> Write(std::string_view chunk) override {
    // The cap is checked before writing, so a chunk that would pass max_ is dropped whole. With
    // max 100 and 90 bytes written, a 20-byte chunk sets overflow and the file stays at 90 bytes.
    if (n_ + static_cast<int64_t>(chunk.size()) > max_) {
      overflow_ = true;
      return false;
    }
    // Short writes resume where they stopped and EINTR retries, so an accepted chunk either lands
    // entirely in the file or the sink returns an error.
    while (!chunk.empty()) {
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
  bool overflow() const { return overflow_; }

 private:
  int fd_;
  int64_t max_;
  // n_ counts the bytes actually written through this sink.
  int64_t n_ = 0;
  bool overflow_ = false;
};

// Only these statuses count as redirects; any other 3xx is handled like a plain non-2xx response.
bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

httpc::DialGuard PublicGuard(const PublicClientSettings& s) {
  // With allow_private, an address literal comes back as parsed and a name resolves through the
  // injected lookup or the system resolver. The resolved addresses are not vetted, and a failed or
  // empty resolution becomes url_unreachable, dropping the lookup's own error.
  if (s.allow_private) {
    security::LookupIP lookup = s.lookup;
    return [lookup](const ctx::Context& c,
                    const std::string& host) -> mirelo::Result<std::vector<security::IP>> {
      if (auto ip = security::IP::Parse(host)) return std::vector<security::IP>{*ip};
      auto ips = lookup ? lookup(c, host) : security::SystemLookup(c, host);
      if (!ips) return Fail(Unreachable());
      if (ips->empty()) return Fail(Unreachable());
      return ips;
    };
  }
  // Otherwise the injected guard, or the strict guard over lookup, decides. Its errors pass
  // through unchanged, and only an empty success becomes url_unreachable.
  httpc::DialGuard inner = s.guard ? s.guard : httpc::StrictGuard(s.lookup);
  return [inner](const ctx::Context& c,
                 const std::string& host) -> mirelo::Result<std::vector<security::IP>> {
    auto ips = inner(c, host);
    if (ips && ips->empty()) return Fail(Unreachable());
    return ips;
  };
}

namespace {

httpc::RedirectPolicy PublicRedirects(const PublicClientSettings& s) {
  httpc::RedirectPolicy policy;
  // One limit serves both as the client's request budget and inside the check. For example, with
  // limit 5 the check refuses any call whose request count is 5 or more.
  int limit = s.max_redirects > 0 ? s.max_redirects : 5;
  policy.max_requests = limit;
  RedirectValidator validator = s.validator;
  policy.check = [limit, validator](const ctx::Context& c, const security::URL& next,
                                    int requests) -> Status {
    if (requests >= limit) {
      return Fail(Error::New("url_redirect_not_allowed", "Too many redirects."));
    }
    // The count is checked before the validator, so a chain that is too long reports "Too many
    // redirects." even when its target would also be refused.
    if (validator) return validator(c, next);
    return Ok();
  };
  return policy;
}

}  // namespace

httpc::Client NewPublicHTTPClient(const PublicClientSettings& s) {
  httpc::Options o;
  o.connect_timeout = s.connect_timeout.count() > 0 ? s.connect_timeout
                                                    : std::chrono::milliseconds(10000);
  o.header_timeout = s.header_timeout.count() > 0 ? s.header_timeout
                                                  : std::chrono::milliseconds(30000);
  o.guard = PublicGuard(s);
  o.redirects = PublicRedirects(s);
  // Environment proxies are ignored so that connections go straight to the addresses the guard
  // returned.
  o.proxy_from_environment = false;
  o.http2 = true;
  return httpc::Client(std::move(o));
}

httpc::Client WrapPublicClient(const httpc::Client* client, const PublicClientSettings& s) {
  if (client == nullptr) return NewPublicHTTPClient(s);
  // The preset client's dialling and timeouts are copied as they are. Only a missing redirect
  // check is filled in, and the new policy keeps the client's sensitive headers and follow flag.
  httpc::Options o = client->options();
  if (!o.redirects.check) {
    httpc::RedirectPolicy policy = PublicRedirects(s);
    policy.sensitive_headers = o.redirects.sensitive_headers;
    policy.follow = o.redirects.follow;
    o.redirects = std::move(policy);
  }
  return httpc::Client(std::move(o));
}

Error MapFetchError(const Error& err) {
  // A coded error anywhere in the chain wins over text matching, so a guard refusal wrapped in a
  // time-out message stays as the guard's code. The text checks then run on lowercased text in
  // order: time-out words, then redirect words, then everything else.
  if (auto coded = encerr::As(err)) return *coded;
  std::string text = strx::Lower(err.Text());
  if (encerr::Is(err, ctx::kDeadlineExceeded) || text.find("timeout") != std::string::npos ||
      text.find("deadline") != std::string::npos) {
    return Error::New("url_timeout", "The download timed out.");
  }
  if (text.find("redirect") != std::string::npos) {
    return Error::New("url_redirect_not_allowed", "The redirect target is not allowed.");
  }
  return Unreachable();
}

mirelo::Result<FetchedFile> Download(const ctx::Context& parent, const httpc::Client& client,
                                     std::string_view address, int fd,
                                     const DownloadOptions& options) {
  // The one derived context bounds the whole call, including both requests when credentials lead
  // to a redirect.
  auto timeout = options.timeout.count() > 0 ? options.timeout : std::chrono::milliseconds(120000);
  int64_t cap = options.max_bytes > 0 ? options.max_bytes : kDefaultMaxBytes;
  ctx::Context c = parent.WithTimeout(timeout);

  auto parsed = security::ParseURL(address);
  if (!parsed || parsed->host.empty()) return Fail(InvalidURL());
  security::URL url = *parsed;

  httpc::Request req;
  req.method = "GET";
  req.headers.Set("User-Agent", kUserAgent);
  req.headers.Set("Accept", "*/*");

  // Credentials in the address are for the first request only: send them
  // as a header without following, then go on without them.
  const httpc::Client* use = &client;
  std::optional<httpc::Client> rest;
  if (url.user) {
    std::string pair = url.user->username + ":" + url.user->password;
    req.headers.Set("Authorization", "Basic " + codec::Base64Encode(pair));
    // The plain pair is wiped once encoded. The encoded form stays in the Authorization header
    // until that header is removed before a second request.
    explicit_bzero(pair.data(), pair.size());
    url.user.reset();
    httpc::Options first = client.options();
    // This request is sent with following turned off so the client cannot carry Authorization to a
    // redirect target; any redirect is handled by hand below.
    first.redirects.follow = false;
    httpc::Client once(std::move(first));
    req.url = url.String();
    CapSink sink(fd, cap);
    auto resp = once.Do(c, req, &sink);
    if (!resp) return Fail(MapFetchError(resp.error()));
    auto location = resp->headers.Get("Location");
    // A non-redirect status, or a redirect without Location, ends here with the same status and
    // overflow checks as the plain path.
    if (!IsRedirectStatus(resp->status) || !location) {
      if (resp->status < 200 || resp->status > 299) {
        return Fail(Error::New("download_failed", "The remote file could not be downloaded."));
      }
      if (sink.overflow()) return Fail(TooLarge(cap));
      return FetchedFile{resp->headers.Get("Content-Disposition").value_or(""),
                         resp->headers.Get("Content-Type").value_or("")};
    }
    auto loc = security::ParseURL(*location);
    if (!loc) return Fail(MapFetchError(Error("failed to parse Location header in redirect")));
    // A relative Location resolves against the current address. User information in the target is
    // dropped, and only an http or https target with a host continues.
    security::URL next = url.ResolveReference(*loc);
    next.user.reset();
    if ((next.scheme != "http" && next.scheme != "https") || next.host.empty()) {
      return Fail(MapFetchError(Error("redirect to an unsupported address")));
    }
    httpc::Options o = client.options();
    if (o.redirects.check) {
      // The check sees the hand-handled hop as request 1. The wrapper then adds one to every later
      // count, so with limit 5 the client's fourth request is checked as the fifth and refused.
      Status ok = o.redirects.check(c, next, 1);
      if (!ok) return Fail(MapFetchError(ok.error()));
      // The chain goes on with one request already made.
      auto inner = o.redirects.check;
      o.redirects.check = [inner](const ctx::Context& cc, const security::URL& u, int n) {
        return inner(cc, u, n + 1);
      };
    } else {
      // Without a check, the request budget loses the request already made. A budget of 1 or less
      // leaves nothing for the redirect, and the "redirect" text maps to url_redirect_not_allowed.
      if (o.redirects.max_requests <= 1) {
        return Fail(MapFetchError(Error("stopped after 1 redirects")));
      }
      o.redirects.max_requests -= 1;
    }
    req.headers.Del("Authorization");
    url = std::move(next);
    rest.emplace(std::move(o));
    use = &*rest;
    // The file is emptied and rewound so the body of the second request starts at offset 0,
    // whatever the first response left.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
      return Fail(encerr::WrapInternal());
    }
  }
  req.url = url.String();

  // A fresh sink restarts the byte count for the request that delivers the body.
  CapSink sink(fd, cap);
  auto resp = use->Do(c, req, &sink);
  if (!resp) return Fail(MapFetchError(resp.error()));
  // The status is judged before overflow; overflow can only be set on a 2xx response, because
  // Begin rejects other statuses before reading Content-Length.
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Error::New("download_failed", "The remote file could not be downloaded."));
  }
  if (sink.overflow()) return Fail(TooLarge(cap));
  // Missing headers are reported as empty strings.
  return FetchedFile{resp->headers.Get("Content-Disposition").value_or(""),
                     resp->headers.Get("Content-Type").value_or("")};
}

}  // namespace mirelo::importers
