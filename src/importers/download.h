// The public download client shared by the importers that fetch remote
// files: an HTTP client that only connects to public addresses, vets every
// redirect and caps the redirect chain; a download into an open file with a
// byte cap; and the mapping of transport failures to coded errors.
#ifndef MIRELO_IMPORTERS_DOWNLOAD_H_
#define MIRELO_IMPORTERS_DOWNLOAD_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ctx/context.h"
#include "encerr/result.h"
#include "httpc/client.h"
#include "security/guard.h"
#include "security/url.h"

namespace mirelo::importers {

inline constexpr int64_t kDefaultMaxBytes = 268435456;  // 256 MiB
inline constexpr std::string_view kUserAgent = "Mirelo-Transform/1.0";

// Decides whether the next request of a redirect chain may be made.
using RedirectValidator =
    std::function<Status(const ctx::Context&, const security::URL& next)>;

struct PublicClientSettings {
  // Skip every address check.
  bool allow_private = false;
  std::chrono::milliseconds connect_timeout{0};  // zero or below: 10 s
  std::chrono::milliseconds header_timeout{0};   // zero or below: 30 s
  // Requests that end a redirect chain; zero or below: 5.
  int max_redirects = 0;
  // How host names are resolved; empty: the system resolver.
  security::LookupIP lookup;
  // Replaces the strict address guard over lookup. Set only by tests, to
  // let a loopback peer count as public.
  httpc::DialGuard guard;
  RedirectValidator validator;
};

// The addresses a host may be dialled at under these settings: the strict
// guard (or the injected one), or every resolved address with
// allow_private. An empty list is "url_unreachable".
httpc::DialGuard PublicGuard(const PublicClientSettings& settings);

// A client dialling only guarded addresses (resolved again at every
// connection), ignoring proxies, TLS 1.2 or newer, with the redirect check:
// "url_redirect_not_allowed" "Too many redirects." once the requests made
// reach the limit, else the validator.
httpc::Client NewPublicHTTPClient(const PublicClientSettings& settings);
// Without a client, NewPublicHTTPClient. With one, a copy that keeps its
// own redirect check or gets the one above; its dialling stays as it was,
// so a preset client is not address-guarded.
httpc::Client WrapPublicClient(const httpc::Client* client, const PublicClientSettings& settings);

// A coded error for a failed fetch: a coded error in the chain unchanged;
// a passed deadline or a text naming a time-out "url_timeout"; a text
// naming a redirect "url_redirect_not_allowed"; else "url_unreachable".
encerr::Error MapFetchError(const encerr::Error& err);

// What a download reports: the raw Content-Disposition and Content-Type.
struct FetchedFile {
  std::string disposition;
  std::string content_type;
};

struct DownloadOptions {
  std::chrono::milliseconds timeout{0};  // the whole download; zero or below: 120 s
  int64_t max_bytes = 0;                 // zero or below: kDefaultMaxBytes
};

// GETs the address into fd (opened for writing by the caller, who also
// removes the file on failure) within the time-out and byte cap. User
// information in the address goes as Basic authentication on the first
// request only. Failures: "invalid_url", "download_failed" (status outside
// 200-299), "download_too_large" {max_bytes} and MapFetchError's codes.
mirelo::Result<FetchedFile> Download(const ctx::Context& c, const httpc::Client& client,
                             std::string_view address, int fd, const DownloadOptions& options);

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_DOWNLOAD_H_
