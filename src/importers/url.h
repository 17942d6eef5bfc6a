// The "url" adapter: downloads a file from a public http or https address
// into the job's input directory and identifies it, and answers the
// connection test of such an address.
#ifndef MIRELO_IMPORTERS_URL_H_
#define MIRELO_IMPORTERS_URL_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "importers/adapter.h"
#include "importers/download.h"

namespace mirelo::importers {

struct URLOptions {
  bool disable = false;
  // Skip every address check. Never set by the server.
  bool allow_private = false;
  int64_t max_bytes = 0;                          // zero or below: 256 MiB
  std::chrono::milliseconds connect_timeout{0};   // zero or below: 10 s
  std::chrono::milliseconds download_timeout{0};  // zero or below: 120 s
  // Wait for response headers; also the whole budget of a probe.
  std::chrono::milliseconds header_timeout{0};  // zero or below: 30 s
  int max_redirects = 0;                         // zero or below: 5
  security::LookupIP lookup;                     // empty: the system resolver
  // Replaces the strict address guard everywhere this adapter checks or
  // dials an address. Set only by tests.
  httpc::DialGuard guard;
  // Replaces the guarded client built per call. Never set by the server.
  std::shared_ptr<const httpc::Client> http;
};

class URL final : public Adapter {
 public:
  URL() = default;
  explicit URL(URLOptions options) : options_(std::move(options)) {}

  importers::Descriptor Descriptor() const override;
  std::string Kind() const override { return "url"; }
  // Downloads req.url into a temporary "url-*" file in the input
  // directory (removed on every failure, cancellation included), renames
  // it to a free name chosen from the response and identifies it under the
  // chosen name.
  Outcome Materialize(const ctx::Context& c, const Request& req) const override;
  // Whether the address answers: HEAD, and on any failure GET with
  // "Range: bytes=0-0", both within one header time-out. Statuses 200-399
  // succeed.
  Status Probe(const ctx::Context& c, std::string_view address) const;

  // The download of one address into fd under this adapter's limits and
  // redirect rules (also used by the importers that fetch linked files).
  mirelo::Result<FetchedFile> Download(const ctx::Context& c, std::string_view address,
                                       int fd) const;
  // The guarded client whose validator is ValidateRedirect.
  httpc::Client HTTPClient() const;
  // The check of each redirect target: no service address, http(s) with a
  // host, and a public host.
  Status ValidateRedirect(const ctx::Context& c, const security::URL& next) const;

  const URLOptions& options() const { return options_; }

 private:
  // Parse, service check and address check, shared by Materialize and Probe.
  mirelo::Result<security::URL> Check(const ctx::Context& c, std::string_view address) const;
  PublicClientSettings ClientSettings() const;

  URLOptions options_;
};

// The refusal of a service address of the given kind (ServiceKind).
encerr::Error ServiceRefusal(std::string_view kind);

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_URL_H_
