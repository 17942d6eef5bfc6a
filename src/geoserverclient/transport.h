// The transport shared by the publishing-target clients (GeoServer, GeoNode
// and the dataset hub): one request routine over httpc, worded by each
// client's profile.
//
// Targets are services a user configured, often self-hosted, so private
// and loopback addresses stay reachable; only cloud-metadata names and
// link-local addresses are refused (httpc::TrustedGuard). The proxy comes
// from the environment. Redirects stay on the first request's host name;
// credentials follow httpc's rule (dropped on a port change or an https to
// http hop). Success bodies are capped, error bodies read to 1 MiB and
// mapped by the profile's status table.
#ifndef MIRELO_GEOSERVERCLIENT_TRANSPORT_H_
#define MIRELO_GEOSERVERCLIENT_TRANSPORT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/context.h"
#include "encerr/result.h"
#include "httpc/body.h"
#include "httpc/client.h"

namespace mirelo::publishing {

inline constexpr int64_t kDefaultMaxBytes = 268435456;  // 256 MiB
inline constexpr int64_t kErrorBodyBytes = 1048576;     // 1 MiB

// A client's words: its service name and code prefix, and the lists that
// differ between clients.
struct Profile {
  std::string service;  // "GeoServer"
  std::string prefix;   // "geoserver": codes prefix_auth_failed, ...
  // Code and fallback sentence of a 409 answer.
  std::string conflict_code;
  std::string conflict_fallback;
  // Shown for a non-JSON API (an HTML answer).
  std::string not_api;
  // Object members searched first for a remote message, in order.
  std::vector<std::string> message_keys;
  // Lower-case words that keep a remote message from being shown.
  std::vector<std::string> unsafe_words;
  // Clients whose service words its errors its own way set these. The
  // first replaces the status table for answers of 400 and above, given the
  // status and the error body (at most 1 MiB); the second replaces
  // MapTransportError.
  std::function<encerr::Error(int status, std::string_view body)> map_status = nullptr;
  std::function<encerr::Error(const encerr::Error& err)> map_transport = nullptr;

  std::string InvalidCode() const { return "invalid_" + prefix; }
  std::string UnreachableCode() const { return prefix + "_unreachable"; }
};

// The remote text, trimmed, when it may be shown: not blank, not beginning
// with "<" or "{", free of the profile's unsafe words; cut to 240 bytes.
// Otherwise the fallback.
std::string UserSafeMessage(const Profile& p, std::string_view text, std::string_view fallback);
// Trimmed, lower-cased: begins with "<!doctype" or holds "<html".
bool LooksLikeHTML(std::string_view body);
// The coded error of a status of 400 or above, with {"status": status}.
encerr::Error MapStatus(const Profile& p, int status, std::string_view candidate,
                        std::string_view body);
// The remote message of an error body: a JSON object's first non-blank
// message member (profile order), else any text found in depth; else the
// trimmed body.
std::string ErrorText(const Profile& p, std::string_view body);
// A failure of the exchange in the profile's words; a coded error passes
// unchanged.
encerr::Error MapTransportError(const Profile& p, const encerr::Error& err);

struct Settings {
  std::string base_url;  // normalised by the client
  // Set on every request (authentication).
  std::vector<httpc::Header> headers;
  std::chrono::milliseconds connect_timeout{0};  // zero or below: 10 s
  std::chrono::milliseconds header_timeout{0};   // zero or below: 30 s
  int64_t max_bytes = 0;                         // zero or below: 256 MiB
  int max_redirects = 0;                         // zero or below: 5
  // Replaces httpc::TrustedGuard; tests only.
  httpc::DialGuard guard;
};

struct Call {
  std::string method = "GET";
  std::string path;  // appended to the base, "/" put in front when missing
  // Replaces the query, written in name order; none: no query.
  std::vector<std::pair<std::string, std::string>> query;
  std::chrono::milliseconds timeout{60000};
  std::shared_ptr<httpc::BodySource> body;  // streamed, chunked when unsized
  std::string content_type;
  // Set: a success body goes here as it arrives (Begin sees the status and
  // headers), uncapped and unread by Do; the sink's own error ends the call
  // and a coded one comes back unchanged.
  httpc::BodySink* sink = nullptr;
};

struct Answer {
  int status = 0;
  std::string body;  // empty when the call had a sink
  httpc::Headers headers;
};

// Sends one request. Failures: the profile's mapping of the exchange, the
// status table for 400 and above (with the status), and
// "download_too_large" {max_bytes} for a success body above the cap.
Result<Answer> Do(const ctx::Context& c, const Profile& p, const Settings& s, const Call& call);

// The request URL of a path under the base; "invalid_<prefix>" "The
// <service> URL is not valid." when it does not parse.
Result<std::string> RequestURL(const Profile& p, std::string_view base, const Call& call);

// A Basic credential header.
httpc::Header BasicAuth(std::string_view user, std::string_view password);
httpc::Header BearerAuth(std::string_view token);

// True when the error, or one it wraps, carries the status in its details.
bool HasStatus(const encerr::Error& err, int status);

}  // namespace mirelo::publishing

#endif  // MIRELO_GEOSERVERCLIENT_TRANSPORT_H_
