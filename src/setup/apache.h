// The public face of a dedicated installation: an Apache site proxying the
// host name to the loopback server, an HTTPS site beside it when
// certificates exist, and the TLS status and notes for the summary.
#ifndef MIRELO_SETUP_APACHE_H_
#define MIRELO_SETUP_APACHE_H_

#include <ostream>
#include <string>
#include <vector>

#include "ctx/context.h"
#include "encerr/result.h"
#include "setup/answers.h"
#include "setup/detect.h"
#include "setup/host.h"
#include "setup/paths.h"

namespace mirelo::setup {

// The host name the packaged templates are written for.
inline constexpr char kTemplateHostname[] = "quarvel.example.com";

struct ApacheResult {
  std::string tls_status;  // "active", "pending", empty on error
  std::vector<std::string> tls_notes;
  bool configured = false;
};

struct ApacheTemplates {
  std::string http;
  std::string ssl;
};

Result<ApacheTemplates> LoadApacheTemplates(const std::string& dir);
std::string HTTPVhost(const std::string& tmpl, const std::string& hostname,
                      bool keep_redirects);
std::string SSLVhost(const std::string& tmpl, const std::string& hostname,
                     const std::string& cert, const std::string& key,
                     const std::string& options_file);
// A certificate or key path goes into the site file as it is: it must be
// absolute and free of white space, quotes and control characters, which
// would otherwise end the directive or start another.
Status CheckSitePath(const std::string& path, const std::string& label);

// The operation's error ends the run; out may be null.
Status ConfigureApache(const ctx::Context& c, Host& host, std::ostream* out,
                       const Paths& paths, const Answers& answers,
                       const State& state, ApacheResult& result);
Status RequireHTTPReverseProxy(Host& host, const std::string& hostname,
                               const Paths& paths);
Status VerifyPublicHTTPS(const ctx::Context& c, Host& host,
                         const std::string& public_url);

}  // namespace mirelo::setup

#endif  // MIRELO_SETUP_APACHE_H_
