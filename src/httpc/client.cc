/*
 * Sends HTTP requests through libcurl while keeping control of where each request connects, how
 * long each stage may take and which redirects are followed. Client::Do validates the request and
 * then loops. RunHop sends one request on a connection of its own, and when the answer is a
 * redirect to follow, Do rewrites the method, body, headers and URL before the next hop. RunHop
 * fills a Hop with the options, the guard's addresses, the body and the sink, and curl's callbacks
 * share that Hop to feed the body, collect headers, pass body pieces to the sink and open the
 * socket. TransferFailure turns the errors recorded in the Hop into the call's error.
 */
#include "httpc/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "encerr/quote.h"
#include "strx/ascii.h"

namespace mirelo::httpc {
namespace {

using Clock = ctx::Clock;
using encerr::Error;
using security::IP;
using security::URL;

Error Tagged(std::string_view tag, std::string text) {
  return Error::Tagged(std::string(tag), std::move(text));
}

// System error texts in the lower case of the rest of our messages.
std::string ErrnoText(int err) {
  return strx::Lower(std::strerror(err));
}

// Any byte outside ASCII letters, digits and the listed symbols is rejected, including every byte
// above 127.
bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// An empty string is not a token, so an empty method or header name fails validation.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Optional white space around a header field, and the line end after it.
std::string_view TrimOWS(std::string_view s) {
  // Trailing space, tab, CR and LF are cut first, then leading space and tab; for example, "
  // text/html \r\n" gives text/html. For an all-blank input, find_last_not_of gives npos, npos + 1
  // wraps to 0, and the result is empty.
  return strx::TrimLeftAny(s.substr(0, s.find_last_not_of(" \t\r\n") + 1),
                           " \t");
}

std::string EffectivePort(const URL& u) {
  std::string p = u.Port();
  if (!p.empty()) return p;
  return u.scheme == "https" ? "443" : "80";
}

}  // namespace

bool KeepsCredentials(const URL& from, const URL& to) {
  if (strx::Lower(from.Hostname()) != strx::Lower(to.Hostname())) return false;
  std::string fp = EffectivePort(from), tp = EffectivePort(to);
  if (from.scheme == to.scheme) return fp == tp;
  return from.scheme == "http" && to.scheme == "https" && fp == "80" &&
         tp == "443";
}

namespace {

// Only these five codes are treated as redirects, so 300 and 304 answers are returned as they are.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// curl_global_init runs once per process, from whichever Client is built first.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one request on one connection, shared with curl's callbacks.
struct Hop {
  // Points at RunHop's options; a Hop lives only inside RunHop's frame.
  const Options* opt = nullptr;
  ctx::Context ctx = ctx::Context::Background();
  // The guard's addresses, dialed in order by OpenSocketCallback.
  std::vector<IP> addrs;
  int port = 0;

  // Not owned. A length of -1 means the size is unknown and the body runs until Read returns 0.
  BodySource* body = nullptr;
  int64_t length = -1;
  int64_t sent = 0;
  // Set once the last body byte has been handed to curl; the header time-out only starts counting
  // after this.
  bool upload_done = false;
  std::optional<Error> read_error;
  // The last failure of the custom dial, reported in place of curl's generic connect error.
  std::optional<Error> dial_error;

  int status = 0;
  bool got_status = false;
  bool headers_final = false;
  Headers headers;
  // Decides, once the final header block is in, whether the answer is a
  // redirect that will be followed (its body is then not read).
  std::function<bool(int, const Headers&)> will_follow;
  // Set when the final answer is a redirect that will be followed; its body is then refused.
  bool discard = false;
  bool stopped = false;  // reading ended on purpose

  BodySink* sink = nullptr;
  int64_t received = 0;
  Clock::time_point last_data{};  // the last piece of the answer
  // Set when the sink declined the body or stopped reading it.
  bool truncated = false;
  std::optional<Error> write_error;
};

// curl passes one header line per call, including status lines and the blank line that ends a
// block. Returning anything other than len makes curl fail the transfer with a write error, which
// TransferFailure treats as success when stopped is set.
size_t HeaderCallback(char* data, size_t size, size_t n, void* p) {
  auto* h = static_cast<Hop*>(p);
  size_t len = size * n;
  h->last_data = Clock::now();
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Every status line (an interim 1xx included) starts a new header block.
    h->headers = Headers();
    h->headers_final = false;
    h->got_status = true;
    h->status = 0;
    // The status is the three digits after the first space; for example, "HTTP/1.1 204 No Content"
    // gives 204. A line that is too short, or has a non-digit there, leaves the status at 0.
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        char c = line[i];
        if (c < '0' || c > '9') {
          code = 0;
          break;
        }
        code = code * 10 + (c - '0');
      }
      h->status = code;
    }
  } else if (line.empty()) {
    // A blank line after a 1xx block ends only an interim answer. The block is final when the
    // status is 200 or above, or when no status could be parsed. The redirect decision is taken
    // here, before any body arrives, so a followed redirect never reaches the sink's Begin.
    if (h->status >= 200 || h->status == 0) {
      h->headers_final = true;
      h->discard = h->will_follow && h->will_follow(h->status, h->headers);
      if (!h->discard && h->sink != nullptr) {
        auto r = h->sink->Begin(h->status, h->headers);
        if (!r) {
          h->write_error = r.error();
          return 0;
        }
        if (!*r) {
          h->truncated = true;
          h->stopped = true;
          return 0;
        }
      }
    }
  } else {
    // Lines without a colon are dropped. Names and values are trimmed of optional white space.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      h->headers.Add(TrimOWS(line.substr(0, colon)),
                     TrimOWS(line.substr(colon + 1)));
    }
  }
  return len;
}

// Any return short of len aborts the transfer with a write error; the flags set just before tell
// TransferFailure which case it was.
size_t WriteCallback(char* data, size_t size, size_t n, void* p) {
  auto* h = static_cast<Hop*>(p);
  size_t len = size * n;
  h->last_data = Clock::now();
  // A followed redirect's body is not wanted, so the hop ends here instead of draining it.
  if (h->discard) {
    h->stopped = true;
    return 0;
  }
  // Bytes are counted before the sink sees them, so the limit trips on the chunk that crosses it.
  // For example, with a limit of 100 and 90 bytes received, a 20-byte chunk fails and none of it
  // is written.
  h->received += static_cast<int64_t>(len);
  if (h->opt->max_response_bytes > 0 &&
      h->received > h->opt->max_response_bytes) {
    h->write_error = Tagged(kTooLarge, "response too large");
    return 0;
  }
  auto r = h->sink->Write(std::string_view(data, len));
  if (!r) {
    h->write_error = r.error();
    return 0;
  }
  if (!*r) {
    h->truncated = true;
    h->stopped = true;
    return 0;
  }
  return len;
}

// Supplies request body bytes to curl. When the length is known, each read is capped at what
// remains, so a longer body is cut at the announced length. Cancellation and read errors return
// the abort code, which stops the upload.
size_t ReadCallback(char* buf, size_t size, size_t n, void* p) {
  auto* h = static_cast<Hop*>(p);
  if (h->ctx.Done()) return CURL_READFUNC_ABORT;
  size_t want = size * n;
  if (h->length >= 0) {
    want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(want), h->length - h->sent));
    // Everything announced has been sent; returning 0 tells curl the body is complete without
    // reading the source again.
    if (want == 0) {
      h->upload_done = true;
      return 0;
    }
  }
  auto r = h->body->Read(buf, want);
  if (!r) {
    h->read_error = r.error();
    return CURL_READFUNC_ABORT;
  }
  h->sent += static_cast<int64_t>(*r);
  // With an unknown length, the body ends at the first 0. With a known length, it ends when sent
  // reaches the length.
  if (*r == 0 || (h->length >= 0 && h->sent >= h->length))
    h->upload_done = true;
  // A body that ends early would leave the request short of its announced length. For example, a
  // length of 100 and a 0 after 60 bytes fail the call.
  if (*r == 0 && h->length > 0 && h->sent < h->length) {
    h->read_error = Error("request body shorter than its announced length");
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

// curl asks for a seek when it must resend the body. Only a seek to the start is supported, done
// through Rewind, and the counters reset so the length checks start over.
int SeekCallback(void* p, curl_off_t offset, int origin) {
  auto* h = static_cast<Hop*>(p);
  if (offset != 0 || origin != SEEK_SET || !h->body->Rewind())
    return CURL_SEEKFUNC_CANTSEEK;
  h->sent = 0;
  h->upload_done = false;
  return CURL_SEEKFUNC_OK;
}

// The socket from OpenSocketCallback is already connected, so curl must skip its own connect.
int SockoptCallback(void*, curl_socket_t, curlsocktype) {
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

// The guarded dial: the vetted addresses in order, each with its own
// connect time-out; curl is handed the first socket that connects.
curl_socket_t OpenSocketCallback(void* p, curlsocktype, struct curl_sockaddr*) {
  auto* h = static_cast<Hop*>(p);
  if (h->addrs.empty()) {
    h->dial_error =
        Error::New("url_unreachable", "The URL could not be reached.");
    return CURL_SOCKET_BAD;
  }
  // Addresses are tried in order and the first to connect wins. Only the most recent failure stays
  // in dial_error.
  for (const IP& ip : h->addrs) {
    sockaddr_storage ss{};
    socklen_t sl = 0;
    int family = 0;
    // An IPv4-mapped IPv6 address is dialed as plain IPv4.
    IP unmapped = ip.Unmap();
    if (unmapped.is4()) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = family = AF_INET;
      sa->sin_port = htons(static_cast<uint16_t>(h->port));
      std::memcpy(&sa->sin_addr, unmapped.data(), 4);
      sl = sizeof(sockaddr_in);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = family = AF_INET6;
      sa->sin6_port = htons(static_cast<uint16_t>(h->port));
      std::memcpy(&sa->sin6_addr, ip.data(), 16);
      sl = sizeof(sockaddr_in6);
    }
    std::string where =
        "dial tcp " +
        security::JoinHostPort(unmapped.String(), std::to_string(h->port));
    // The socket is nonblocking so the connect can be bounded by connect_timeout and cancelled
    // through the context.
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      h->dial_error = Tagged(kDial, where + ": socket: " + ErrnoText(errno));
      continue;
    }
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl);
    // A connect that completes at once returns the socket directly.
    if (rc == 0) return fd;
    if (errno != EINPROGRESS) {
      h->dial_error = Tagged(kDial, where + ": connect: " + ErrnoText(errno));
      ::close(fd);
      continue;
    }
    // The wait polls in slices of at most 20 ms so cancellation is noticed quickly. Each slice
    // adds 1 ms so that a sub-millisecond remainder does not become a zero, non-blocking poll.
    auto deadline = Clock::now() + h->opt->connect_timeout;
    bool connected = false;
    while (true) {
      // Cancellation ends the whole dial, not just the attempt on this address.
      if (auto err = h->ctx.Err()) {
        h->dial_error = *err;
        ::close(fd);
        return CURL_SOCKET_BAD;
      }
      auto now = Clock::now();
      if (now >= deadline) {
        h->dial_error = Tagged(kTimeout, where + ": i/o timeout");
        break;
      }
      auto slice = std::min<Clock::duration>(deadline - now,
                                             std::chrono::milliseconds(20));
      pollfd pfd{fd, POLLOUT, 0};
      int ms = static_cast<int>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(slice)
                       .count()) +
               1;
      // EINTR falls through to another slice. A 0 from poll means the slice passed without the
      // connect finishing.
      int pr = ::poll(&pfd, 1, ms);
      if (pr < 0 && errno != EINTR) {
        h->dial_error = Tagged(kDial, where + ": poll: " + ErrnoText(errno));
        break;
      }
      // Writability means the connect attempt finished; SO_ERROR tells success apart from a
      // refused or failed attempt.
      if (pr > 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr == 0) {
          connected = true;
        } else {
          h->dial_error =
              Tagged(kDial, where + ": connect: " + ErrnoText(soerr));
        }
        break;
      }
    }
    if (connected) return fd;
    ::close(fd);
  }
  // Every address failed, so dial_error holds the last reason and curl reports a connect failure.
  return CURL_SOCKET_BAD;
}

// These deleters let unique_ptr release curl handles and lists with the matching curl cleanup
// calls.
struct CurlDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl's result codes, as failure kinds and the start of their text.
struct CurlRule {
  CURLcode code;
  std::string_view tag;
  const char* prefix;
};
// TransferFailure searches this table in order. A code not listed is tagged kNet with curl's text
// alone.
constexpr CurlRule kCurlRules[] = {
    {CURLE_OPERATION_TIMEDOUT, kTimeout, "i/o timeout: "},
    {CURLE_COULDNT_RESOLVE_HOST, kDNS, "lookup: "},
    {CURLE_COULDNT_CONNECT, kDial, "dial tcp: "},
    {CURLE_SSL_CONNECT_ERROR, kTLS, "tls: "},
    {CURLE_PEER_FAILED_VERIFICATION, kTLS, "tls: "},
    {CURLE_SSL_CERTPROBLEM, kTLS, "tls: "},
    {CURLE_SSL_CIPHER, kTLS, "tls: "},
    {CURLE_SSL_CACERT_BADFILE, kTLS, "tls: "},
    {CURLE_SSL_ISSUER_ERROR, kTLS, "tls: "},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, kTLS, "tls: "},
    {CURLE_SSL_INVALIDCERTSTATUS, kTLS, "tls: "},
    {CURLE_SSL_CRL_BADFILE, kTLS, "tls: "},
    {CURLE_SSL_SHUTDOWN_FAILED, kTLS, "tls: "},
    {CURLE_USE_SSL_FAILED, kTLS, "tls: "},
    {CURLE_GOT_NOTHING, kNet, "EOF: "},
    {CURLE_PARTIAL_FILE, kNet, "unexpected EOF: "},
};

// Turns the outcome of a finished transfer into the call's failure, or
// nothing when the answer (or the part of it we wanted) arrived.
std::optional<Error> TransferFailure(const Hop& h, CURLcode code,
                                     const char* errbuf) {
  // The checks run in order of precedence. Cancellation comes first, since curl then reports only
  // an abort. Next come the body-read and sink errors recorded by the callbacks, then a sink or
  // redirect that stopped reading on purpose, which counts as success. Then the custom dial's own
  // reason explains a connect failure, and last comes curl's text, taken from errbuf when it is
  // filled.
  if (code == CURLE_OK) return std::nullopt;
  if (auto err = h.ctx.Err()) return *err;
  if (h.read_error) return Error::Wrap("read request body", *h.read_error);
  if (h.write_error) return *h.write_error;
  if (code == CURLE_WRITE_ERROR && h.stopped) return std::nullopt;
  if (code == CURLE_COULDNT_CONNECT && h.dial_error) return *h.dial_error;
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
  for (const CurlRule& r : kCurlRules) {
    if (r.code == code) return Tagged(r.tag, r.prefix + detail);
  }
  return Tagged(kNet, detail);
}

struct HopOutcome {
  bool follow = false;  // a redirect to follow; its body was not read
};

// The query is re-encoded only when a named parameter was actually present, so an untouched query
// keeps its original spelling and order.
void DropQueryParams(URL& url, const std::vector<std::string>& names) {
  if (names.empty() || url.raw_query.empty()) return;
  security::QueryValues values = security::ParseQuery(url.raw_query);
  bool dropped = false;
  for (const auto& name : names) dropped = values.erase(name) > 0 || dropped;
  if (dropped) url.raw_query = security::EncodeQuery(values);
}

}  // namespace

// Replaces every field of that name, in any letter case, with one field at the end of the list.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  list_.push_back({std::string(name), std::string(value)});
}

// Names match without regard to case.
void Headers::Del(std::string_view name) {
  std::erase_if(list_,
                [&](const Header& h) { return strx::EqualFold(h.name, name); });
}

bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

// Returns only the first match; Values returns every match.
std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& h : list_) {
    if (strx::EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : list_) {
    if (strx::EqualFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// Upper-cases the first letter and each letter after a hyphen, and lower-cases the rest; for
// example, cONTENT-tYPE becomes Content-Type. Other bytes pass through unchanged.
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// CR, LF and NUL in a value are refused because they would end or split the header line.
Status ValidateHeader(std::string_view name, std::string_view value) {
  if (!IsToken(name)) {
    return Fail(Error::New("invalid_parameter", "A header name is not valid."));
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return Fail(Error::New("invalid_parameter",
                             "A header value is not valid.",
                             {{"header", std::string(name)}}));
    }
  }
  return Ok();
}

// Both guards return a function that resolves the host through lookup. Its result becomes the only
// address list RunHop dials.
DialGuard StrictGuard(security::LookupIP lookup) {
  return [lookup = std::move(lookup)](const ctx::Context& c,
                                      const std::string& host) {
    return security::ResolvePublicIPs(c, host, lookup);
  };
}

DialGuard TrustedGuard(security::LookupIP lookup) {
  return [lookup = std::move(lookup)](const ctx::Context& c,
                                      const std::string& host) {
    return security::ResolveTrustedIPs(c, host, lookup);
  };
}

// Makes sure curl's global setup has run before any handle is created.
Client::Client(Options options) : options_(std::move(options)) { GlobalInit(); }
Client::~Client() = default;
Client::Client(const Client&) = default;
Client& Client::operator=(const Client&) = default;

namespace {

// One request and its answer on a connection of its own.
Result<HopOutcome> RunHop(const Options& opt, const ctx::Context& c,
                          const std::string& method, const URL& url,
                          const Headers& headers, BodySource* body,
                          int64_t length, BodySink* sink, Response& resp) {
  // h lives in this frame, and curl's callbacks hold its address, so the transfer must end before
  // RunHop returns.
  Hop h;
  h.opt = &opt;
  h.ctx = c;
  h.body = body;
  h.length = length;
  h.sink = sink;
  std::string host = url.Hostname();
  std::string port = EffectivePort(url);
  h.port = std::atoi(port.c_str());
  // Ports outside 1 to 65535, or text that atoi reads as 0, are refused.
  if (h.port <= 0 || h.port > 65535)
    return Fail(Tagged(kBadRequest, "invalid port " + port));

  // The guard resolves and vets the host before any socket exists.
  MIRELO_ASSIGN_OR_RETURN(h.addrs, opt.guard(c, host));
  if (auto err = c.Err()) return Fail(*err);

  bool has_body = body != nullptr;
  // An absent or empty body counts as replayable, since a 307 or 308 resend then has nothing to
  // rewind.
  bool replayable = !has_body || length == 0 || body->Replayable();
  // The lambda captures locals by reference and runs only inside curl_multi_perform below, while
  // they are alive. A 307 or 308 resends the body, so those are followed only when it can be
  // replayed; 301, 302 and 303 drop the body and are followed regardless.
  h.will_follow = [&](int status, const Headers& hs) {
    if (!opt.redirects.follow || !IsRedirect(status) || !hs.Has("Location"))
      return false;
    if ((status == 307 || status == 308) && !replayable) return false;
    return true;
  };

  std::unique_ptr<CURL, CurlDeleter> e(curl_easy_init());
  if (!e) return Fail(Error("curl: cannot create a handle"));
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* eh = e.get();
  // The fragment is never sent to the server.
  URL target = url;
  target.fragment.clear();
  target.raw_fragment.clear();
  std::string target_text = target.String();
  curl_easy_setopt(eh, CURLOPT_URL, target_text.c_str());
  curl_easy_setopt(eh, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(eh, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(eh, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are handled by Do, so every hop passes through the guard again.
  curl_easy_setopt(eh, CURLOPT_FOLLOWLOCATION, 0L);
  // Every hop gets a fresh connection, so a connection made for one vetted host is never reused
  // for another.
  curl_easy_setopt(eh, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(eh, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(eh, CURLOPT_HTTP_VERSION,
                   opt.http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                             : static_cast<long>(CURL_HTTP_VERSION_1_1));
  // CURL_BLOB_COPY makes curl copy the PEM. Clearing CAPATH keeps only the given roots.
  curl_blob ca_blob{};
  if (!opt.ca_pem.empty()) {
    ca_blob.data = const_cast<char*>(opt.ca_pem.data());
    ca_blob.len = opt.ca_pem.size();
    ca_blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(eh, CURLOPT_CAINFO_BLOB, &ca_blob);
    curl_easy_setopt(eh, CURLOPT_CAPATH, nullptr);
  } else if (!opt.ca_file.empty()) {
    curl_easy_setopt(eh, CURLOPT_CAINFO, opt.ca_file.c_str());
    curl_easy_setopt(eh, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(eh, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(eh, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(eh, CURLOPT_TCP_KEEPINTVL, 30L);
  // Our dial takes up to connect_timeout per address; the handshake gets
  // one more share on top.
  long connect_ms = static_cast<long>(opt.connect_timeout.count()) *
                    static_cast<long>(h.addrs.size() + 1);
  // For example, two addresses allow three times connect_timeout, with the count passed as
  // milliseconds.
  curl_easy_setopt(eh, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);

  std::string resolve_entry;
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  if (opt.proxy_from_environment) {
    // curl dials the proxy itself; the target was vetted above by name.
  } else {
    // An empty proxy turns off curl's environment proxies, so the guarded dial is the only route.
    curl_easy_setopt(eh, CURLOPT_PROXY, "");
    curl_easy_setopt(eh, CURLOPT_OPENSOCKETFUNCTION, OpenSocketCallback);
    curl_easy_setopt(eh, CURLOPT_OPENSOCKETDATA, &h);
    curl_easy_setopt(eh, CURLOPT_SOCKOPTFUNCTION, SockoptCallback);
    curl_easy_setopt(eh, CURLOPT_SOCKOPTDATA, &h);
    if (!security::IP::Parse(host) && !h.addrs.empty()) {
      // Keep curl from resolving the name itself; the socket it gets is
      // ours anyway.
      std::string addr = h.addrs.front().Unmap().String();
      // An IPv6 literal is bracketed for the host:port:address form; for example, host
      // example.com, port 443 and ::1 give example.com:443:[::1].
      if (addr.find(':') != std::string::npos) addr = "[" + addr + "]";
      resolve_entry = host + ":" + port + ":" + addr;
      resolve.reset(curl_slist_append(nullptr, resolve_entry.c_str()));
      curl_easy_setopt(eh, CURLOPT_RESOLVE, resolve.get());
    }
  }

  std::unique_ptr<curl_slist, SlistDeleter> list;
  // curl_slist_append returns the list head, or null with the old list intact. The pointer is
  // re-seated without freeing because the returned head is the same list, and a failed append just
  // drops that line.
  auto add_line = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      list.release();
      list.reset(next);
    }
  };
  bool has_accept = false, has_agent = false, has_encoding = false, has_type = false;
  for (const auto& hd : headers.list()) {
    // Framing headers from the caller are skipped so they cannot contradict what curl sends.
    if (strx::EqualFold(hd.name, "Host") ||
        strx::EqualFold(hd.name, "Content-Length") ||
        strx::EqualFold(hd.name, "Transfer-Encoding") ||
        strx::EqualFold(hd.name, "Connection") ||
        strx::EqualFold(hd.name, "Expect")) {
      continue;  // framing is curl's
    }
    has_accept = has_accept || strx::EqualFold(hd.name, "Accept");
    has_agent = has_agent || strx::EqualFold(hd.name, "User-Agent");
    has_encoding = has_encoding || strx::EqualFold(hd.name, "Accept-Encoding");
    has_type = has_type || strx::EqualFold(hd.name, "Content-Type");
    // For curl, Name; sends the header with an empty value, while Name: with no value would remove
    // it.
    add_line(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  if (!has_agent && !opt.user_agent.empty())
    add_line("User-Agent: " + opt.user_agent);
  if (!has_accept) add_line("Accept:");  // no default from curl
  // curl would label an empty POST as a form; an empty body has no type.
  if (!has_body && !has_type && (method == "POST" || method == "PUT" || method == "PATCH")) {
    add_line("Content-Type:");
  }
  // An empty Expect keeps curl from sending Expect: 100-continue and waiting before the body.
  add_line("Expect:");
  if (opt.accept_gzip && !has_encoding)
    curl_easy_setopt(eh, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(eh, CURLOPT_HTTPHEADER, list.get());

  // HEAD asks curl for no body. Otherwise a body goes out through ReadCallback under CURLOPT_POST,
  // with CUSTOMREQUEST renaming the method, and an announced size of -1 makes curl send it
  // chunked.
  if (method == "HEAD") {
    curl_easy_setopt(eh, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(eh, CURLOPT_POST, 1L);
    curl_easy_setopt(eh, CURLOPT_READFUNCTION, ReadCallback);
    curl_easy_setopt(eh, CURLOPT_READDATA, &h);
    curl_easy_setopt(eh, CURLOPT_SEEKFUNCTION, SeekCallback);
    curl_easy_setopt(eh, CURLOPT_SEEKDATA, &h);
    curl_easy_setopt(eh, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(length));
    if (method != "POST")
      curl_easy_setopt(eh, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    // A bodiless POST, PUT or PATCH still sends an explicit zero-length body.
    curl_easy_setopt(eh, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(eh, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(0));
    if (method != "POST")
      curl_easy_setopt(eh, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(eh, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(eh, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(eh, CURLOPT_HEADERDATA, &h);
  curl_easy_setopt(eh, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(eh, CURLOPT_WRITEDATA, &h);

  // The multi interface lets the loop below check cancellation and time-outs between steps of the
  // transfer, waking at least every 20 ms.
  std::unique_ptr<CURLM, MultiDeleter> m(curl_multi_init());
  if (!m) return Fail(Error("curl: cannot create a multi handle"));
  curl_multi_add_handle(m.get(), eh);
  std::optional<Error> aborted;
  std::optional<Clock::time_point> sent_at;
  CURLcode result = CURLE_OK;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m.get(), &running);
    if (mc != CURLM_OK) {
      aborted = Tagged(kNet, std::string("curl: ") + curl_multi_strerror(mc));
      break;
    }
    // The transfer has ended, and its result code comes from the DONE message.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    if (auto err = c.Err()) {
      aborted = *err;
      break;
    }
    // The idle time-out applies only after a status line has arrived, measured from the last
    // header or body piece.
    if (h.got_status && opt.idle_timeout.count() > 0 &&
        Clock::now() - h.last_data >= opt.idle_timeout) {
      aborted = Tagged(kTimeout, "timeout reading the response body");
      break;
    }
    // The header time-out starts once the request is fully out: after the pre-transfer phase and,
    // with a body, after its last byte. A slow upload therefore does not count against it.
    if (!h.got_status) {
      auto now = Clock::now();
      if (!sent_at) {
        curl_off_t pre = 0;
        curl_easy_getinfo(eh, CURLINFO_PRETRANSFER_TIME_T, &pre);
        if (pre > 0 && (!has_body || h.upload_done)) sent_at = now;
      } else if (now - *sent_at >= opt.header_timeout) {
        aborted = Tagged(kTimeout, "timeout awaiting response headers");
        break;
      }
    }
    curl_multi_poll(m.get(), nullptr, 0, 20, nullptr);
  }
  // The easy handle leaves the multi handle before either is cleaned up, and it stays usable for
  // getinfo below.
  curl_multi_remove_handle(m.get(), eh);
  if (aborted) return Fail(*aborted);
  if (auto failure = TransferFailure(h, result, errbuf)) return Fail(*failure);

  resp.status = h.status;
  resp.headers = std::move(h.headers);
  long version = 0;
  curl_easy_getinfo(eh, CURLINFO_HTTP_VERSION, &version);
  // curl's version constant maps to 10, 11, 20 or 30; anything else gives 0.
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      resp.http_version = 10;
      break;
    case CURL_HTTP_VERSION_1_1:
      resp.http_version = 11;
      break;
    case CURL_HTTP_VERSION_2_0:
      resp.http_version = 20;
      break;
    case CURL_HTTP_VERSION_3:
      resp.http_version = 30;
      break;
    default:
      resp.http_version = 0;
  }
  resp.truncated = h.truncated;
  HopOutcome out;
  // When follow is true, the Location header in resp.headers drives the next hop in Do.
  out.follow = h.discard;
  return out;
}

}  // namespace

Result<Response> Client::Do(const ctx::Context& parent, const Request& req,
                            BodySink* sink) const {
  // The guard is required because every hop dials only the addresses it returns.
  if (!options_.guard)
    return Fail(Tagged(kDial, "no address guard configured"));
  // Both paths derive a child context, so the total time-out covers every hop of the call.
  ctx::Context c = options_.total_timeout.count() > 0
                       ? parent.WithTimeout(options_.total_timeout)
                       : parent.WithCancel();
  std::string method = req.method.empty() ? "GET" : req.method;
  if (!IsToken(method))
    return Fail(Tagged(kBadRequest, "invalid method " + encerr::Quote(method)));

  auto parsed = security::ParseURL(req.url);
  if (!parsed)
    return Fail(Error::WithCause("invalid request URL", parsed.error()));
  URL url = *parsed;
  if (url.scheme != "http" && url.scheme != "https") {
    return Fail(Tagged(kBadRequest, "unsupported protocol scheme " +
                                        encerr::Quote(url.scheme)));
  }
  if (url.host.empty())
    return Fail(Tagged(kBadRequest, "no host in request URL"));
  for (const auto& h : req.headers.list())
    MIRELO_RETURN_IF_ERROR(ValidateHeader(h.name, h.value));

  Headers headers = req.headers;
  std::shared_ptr<BodySource> body = req.body;
  int64_t length = -1;
  // An explicit content_length takes precedence over the body's own Size; -1 from both means the
  // body is sent chunked.
  if (body)
    length = req.content_length >= 0 ? req.content_length : body->Size();

  // Without a caller sink, the body is gathered in an unlimited StringSink and copied into
  // resp.body at the end.
  StringSink own;
  BodySink* out = sink ? sink : &own;
  Response resp;
  int requests = 0;
  // first keeps the original URL for a custom keeps_credentials check, which compares against it
  // rather than against the previous hop.
  const URL first = url;
  while (true) {
    ++requests;
    if (auto err = c.Err()) return Fail(*err);
    MIRELO_ASSIGN_OR_RETURN(
        HopOutcome hop, RunHop(options_, c, method, url, headers, body.get(),
                               length, out, resp));
    if (!hop.follow) break;

    // Location is present here because will_follow required it before follow could be set.
    auto loc = security::ParseURL(*resp.headers.Get("Location"));
    if (!loc) return Fail(Tagged(kRedirect, "failed to parse Location header"));
    URL next = url.ResolveReference(*loc);
    if (next.scheme != "http" && next.scheme != "https") {
      return Fail(Tagged(kRedirect, "redirect to unsupported protocol scheme " +
                                        encerr::Quote(next.scheme)));
    }
    if (next.host.empty())
      return Fail(Tagged(kRedirect, "redirect without a host"));
    // A custom check replaces the max_requests count entirely and receives the number of requests
    // made so far. With no check and max_requests at 10, the call stops when the tenth request
    // comes back as a redirect.
    if (options_.redirects.check) {
      MIRELO_RETURN_IF_ERROR(options_.redirects.check(c, next, requests));
    } else if (requests >= options_.redirects.max_requests) {
      return Fail(
          Tagged(kRedirect,
                 "stopped after " + std::to_string(requests) + " redirects"));
    }
    // A 307 or 308 keeps the method and body, so the body must rewind. Any other redirect turns
    // the method into GET (HEAD stays HEAD) and drops the body along with its Content-Type.
    if (resp.status == 307 || resp.status == 308) {
      if (body && !body->Rewind()) {
        return Fail(Tagged(kRedirect, "cannot resend the request body"));
      }
    } else {
      if (method != "GET" && method != "HEAD") method = "GET";
      if (body) {
        body.reset();
        length = -1;
        headers.Del("Content-Type");
      }
    }
    const auto& keeps = options_.redirects.keeps_credentials;
    // Credentials are stripped when the new target fails the check; the default check compares
    // with the previous hop, a custom one with the first URL. Removed headers stay removed for all
    // later hops.
    if (keeps ? !keeps(first, next) : !KeepsCredentials(url, next)) {
      for (const auto& name : options_.redirects.sensitive_headers)
        headers.Del(name);
      DropQueryParams(next, options_.redirects.sensitive_query);
    }
    url = std::move(next);
  }
  // resp.url is the last URL requested, and requests counts every hop including the final one.
  resp.url = url.String();
  resp.requests = requests;
  if (!sink) resp.body = own.data();
  return resp;
}

}  // namespace mirelo::httpc
