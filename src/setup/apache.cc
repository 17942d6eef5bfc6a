/*
 * Installs the Quarvel Apache sites from two templates, then brings TLS to "active" or records why
 * it is still "pending". ConfigureApache checks the tools, loads the templates and enables the
 * modules. It then decides from the TLS mode and certificate files whether to write the SSL site,
 * and backs up both site files. Next it writes and enables the sites, disables the default sites,
 * runs configtest, reloads Apache and confirms the HTTP proxy settings. Failures after the backup
 * restore the site files through rollback or settle. Results and notes go into the caller's
 * ApacheResult.
 */
#include "setup/apache.h"

#include <sys/stat.h>

#include "setup/errors.h"
#include "strx/ascii.h"

namespace mirelo::setup {
namespace {

constexpr char kApacheInvalid[] = "Apache configuration invalid";
constexpr char kTmpSuffix[] = ".quarvel-setup.tmp";
constexpr char kBakSuffix[] = ".quarvel-setup.bak";
constexpr char kOptionsInclude[] =
    "Include /etc/letsencrypt/options-ssl-apache.conf";

// The search resumes after the inserted text, so a replacement that contains from is not matched
// again. An empty from returns at once, because it would match at every position.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string::size_type at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// Plain files count, and so do links whose target is not a directory. A dangling link fails stat
// and reads as absent. This link check uses the real filesystem rather than host.
bool ApacheFileExists(Host& host, const std::string& path) {
  Result<FileInfo> info = host.Lstat(path);
  if (!info) return false;
  if (!info->is_link) return !info->is_dir;
  // Enabled sites are links into sites-available.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string LetsEncryptLive(const std::string& hostname) {
  return "/etc/letsencrypt/live/" + hostname;
}

// On cancellation the error is stored in *s and true is returned, so callers can simply return s.
bool Canceled(const ctx::Context& c, Status* s) {
  if (std::optional<encerr::Error> e = ErrIfCanceled(&c)) {
    *s = Fail(*e);
    return true;
  }
  return false;
}

// Builds "what: status (output)", with the command output shortened to limit.
std::string RunFailure(const std::string& what, const Host::RunResult& r,
                       size_t limit) {
  return what + ": " + ErrString(r.status) + " (" + Truncate(r.output, limit) +
         ")";
}

// All five modules are enabled in one call, and a missing a2enmod fails before anything runs.
Status EnableApacheModules(const ctx::Context& c, Host& host) {
  Status s;
  if (Canceled(c, &s)) return s;
  if (CommandExists(host, {"a2enmod"}).empty()) {
    return Fail(
        ComponentError("Apache module enable failed", "a2enmod not found"));
  }
  std::vector<std::string> mods = {"rewrite", "proxy", "proxy_http", "headers",
                                   "ssl"};
  Host::RunResult r = host.Run(c, "a2enmod", mods);
  if (!r.status) {
    return Fail(ComponentError(
        "Apache module enable failed",
        RunFailure("a2enmod rewrite proxy proxy_http headers ssl", r, 400)));
  }
  return {};
}

// Runs whichever control command CommandExists reports, and keeps up to 800 bytes of configtest
// output.
Status ApacheConfigTest(const ctx::Context& c, Host& host) {
  Status s;
  if (Canceled(c, &s)) return s;
  std::string ctl = CommandExists(host, {"apache2ctl", "apachectl"});
  if (ctl.empty())
    return Fail(ComponentError(kApacheInvalid, "apachectl not found"));
  Host::RunResult r = host.Run(c, ctl, {"configtest"});
  if (!r.status) {
    return Fail(ComponentError(kApacheInvalid,
                               RunFailure(ctl + " configtest", r, 800)));
  }
  return {};
}

Status EnableSite(const ctx::Context& c, Host& host, const std::string& site) {
  Status s;
  if (Canceled(c, &s)) return s;
  if (CommandExists(host, {"a2ensite"}).empty()) {
    return Fail(
        ComponentError("Apache site enable failed", "a2ensite not found"));
  }
  Host::RunResult r = host.Run(c, "a2ensite", {site});
  if (!r.status) {
    return Fail(ComponentError("Apache site enable failed",
                               RunFailure("a2ensite " + site, r, 400)));
  }
  return {};
}

// Best effort: a missing a2dissite and a failed run are both ignored.
void DisableSite(const ctx::Context& c, Host& host, const std::string& site) {
  if (!CommandExists(host, {"a2dissite"}).empty())
    host.Run(c, "a2dissite", {site});
}

Status ReloadApache(const ctx::Context& c, Host& host) {
  Status s;
  if (Canceled(c, &s)) return s;
  Host::RunResult r = host.Run(c, "systemctl", {"reload", "apache2"});
  if (!r.status) {
    return Fail(ComponentError("Apache reload failed",
                               RunFailure("systemctl reload apache2", r, 400)));
  }
  return {};
}

// Uses a2query's exit status when the tool exists; otherwise looks for the enabled link or file.
bool DefaultSiteEnabled(const ctx::Context& c, Host& host, const Paths& paths) {
  if (!CommandExists(host, {"a2query"}).empty())
    return host.Run(c, "a2query", {"-s", "000-default"}).status.has_value();
  return ApacheFileExists(host, paths.sites_enabled_dir + "/000-default.conf");
}

// Writes a temporary file beside the target, then renames it over the target, after removing any
// stale temporary first. If the rename fails, the target is removed and the rename tried again. If
// that also fails, the temporary is deleted and the first rename error is returned.
Status WriteSiteAtomic(Host& host, const std::string& path,
                       const std::string& text) {
  std::string tmp = path + kTmpSuffix;
  (void)host.Remove(tmp);
  Status s = host.WriteFile(tmp, text, 0644);
  if (!s) return s;
  Status renamed = host.Rename(tmp, path);
  if (renamed) return {};
  (void)host.Remove(path);
  if (host.Rename(tmp, path)) return {};
  (void)host.Remove(tmp);
  return renamed;
}

// A missing original yields an empty backup path, which RestoreFile treats as "delete the file".
// Any other read error or write error fails.
Result<std::string> BackupFile(Host& host, const std::string& path) {
  Result<std::string> data = host.ReadFile(path);
  if (!data) {
    if (encerr::Is(data.error(), "not_exist")) return std::string();
    return Fail(data.error());
  }
  std::string bak = path + kBakSuffix;
  Status s = host.WriteFile(bak, *data, 0644);
  if (!s) return Fail(s.error());
  return bak;
}

// Copies the backup's contents back, ignoring failures, and leaves the backup file in place.
void RestoreFile(Host& host, const std::string& path, const std::string& bak) {
  if (bak.empty()) {
    (void)host.Remove(path);
    return;
  }
  Result<std::string> data = host.ReadFile(bak);
  if (data) (void)host.WriteFile(path, *data, 0644);
}

std::vector<std::string> RemainingCertbot(const std::string& hostname) {
  return {"HTTP site quarvel is enabled and reverse-proxies " + hostname +
              " to http://127.0.0.1:8080/. The HTTPS site was not enabled "
              "because certificate files are not present.",
          "Remaining TLS action: sudo certbot --apache -d " + hostname,
          "After certificates exist: sudo a2ensite quarvel-le-ssl && sudo "
          "apache2ctl configtest && sudo systemctl reload apache2"};
}

}  // namespace

// Reads the templates through its own SystemHost rather than the caller's Host, and both files are
// required.
Result<ApacheTemplates> LoadApacheTemplates(const std::string& dir) {
  ApacheTemplates t;
  SystemHost host;
  Result<std::string> http = host.ReadFile(dir + "/quarvel.conf");
  if (!http) {
    return Fail(
        encerr::Error::Wrap("Apache template quarvel.conf", http.error()));
  }
  Result<std::string> ssl = host.ReadFile(dir + "/quarvel-le-ssl.conf");
  if (!ssl) {
    return Fail(encerr::Error::Wrap("Apache template quarvel-le-ssl.conf",
                                    ssl.error()));
  }
  return ApacheTemplates{*http, *ssl};
}

// When keep_redirects is false, every line whose trimmed text starts with a Rewrite directive is
// dropped, and the remaining lines are joined with '\n'. For example, "A\n  RewriteRule x\nB\n"
// becomes "A\nB\n". A final empty line survives, so a trailing newline is preserved.
std::string HTTPVhost(const std::string& tmpl, const std::string& hostname,
                      bool keep_redirects) {
  std::string text = tmpl;
  ReplaceAll(text, kTemplateHostname, hostname);
  if (keep_redirects) return text;
  std::string out;
  bool first = true;
  std::string_view rest = text;
  for (;;) {
    std::string_view::size_type nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::string_view t = strx::TrimSpace(line);
    bool rewrite = t.rfind("RewriteEngine", 0) == 0 ||
                   t.rfind("RewriteCond", 0) == 0 ||
                   t.rfind("RewriteRule", 0) == 0;
    if (!rewrite) {
      if (!first) out += "\n";
      out += line;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// The hostname is substituted first, so the template's certificate paths then match the live
// directory for this hostname and can be swapped for cert and key. Without an options file on
// disk, each include line ending in a newline becomes "SSLEngine on", keeping a leading tab.
std::string SSLVhost(const std::string& tmpl, const std::string& hostname,
                     const std::string& cert, const std::string& key,
                     const std::string& options_file) {
  std::string text = tmpl;
  ReplaceAll(text, kTemplateHostname, hostname);
  ReplaceAll(text, LetsEncryptLive(hostname) + "/fullchain.pem", cert);
  ReplaceAll(text, LetsEncryptLive(hostname) + "/privkey.pem", key);
  if (!options_file.empty() && FileExists(options_file)) return text;
  ReplaceAll(text, std::string("\t") + kOptionsInclude + "\n",
             "\tSSLEngine on\n");
  ReplaceAll(text, std::string(kOptionsInclude) + "\n", "SSLEngine on\n");
  return text;
}

// Refuses relative paths, spaces, control bytes, DEL, quotes and backslashes, because these paths
// are pasted into the SSL site text. Bytes at or above 0x80 pass, since they are read as unsigned
// char.
Status CheckSitePath(const std::string& path, const std::string& label) {
  if (path.empty() || path.front() != '/') {
    return Fail(encerr::Error(label + " path must be absolute: " + path));
  }
  for (unsigned char ch : path) {
    if (ch <= 0x20 || ch == 0x7f || ch == '"' || ch == '\'' || ch == '\\') {
      return Fail(
          encerr::Error(label +
                        " path must not contain white space, quotes or control "
                        "characters"));
    }
  }
  return {};
}

// Plain substring checks on the written file. ProxyPass is accepted with the template's wide
// spacing or a single space, and the enabled entry must resolve to a file.
Status RequireHTTPReverseProxy(Host& host, const std::string& hostname,
                               const Paths& paths) {
  Result<std::string> site = host.ReadFile(paths.HTTPSite());
  if (!site) {
    return Fail(
        encerr::Error::Wrap("Quarvel HTTP vhost missing", site.error()));
  }
  if (site->find("ServerName " + hostname) == std::string::npos) {
    return Fail(
        encerr::Error("Quarvel HTTP vhost missing ServerName " + hostname));
  }
  if (site->find("ProxyPass        / http://127.0.0.1:8080/") ==
          std::string::npos &&
      site->find("ProxyPass / http://127.0.0.1:8080/") == std::string::npos) {
    return Fail(encerr::Error(
        "Quarvel HTTP vhost missing ProxyPass to 127.0.0.1:8080"));
  }
  if (site->find("ProxyPassReverse / http://127.0.0.1:8080/") ==
      std::string::npos) {
    return Fail(encerr::Error(
        "Quarvel HTTP vhost missing ProxyPassReverse to 127.0.0.1:8080"));
  }
  if (!ApacheFileExists(host, paths.HTTPSiteEnabled())) {
    return Fail(encerr::Error("Quarvel HTTP site quarvel is not enabled"));
  }
  return {};
}

// Any HTTP status passes, and only a failed request is an error. Trailing slashes are trimmed so
// that exactly one is requested.
Status VerifyPublicHTTPS(const ctx::Context& c, Host& host,
                         const std::string& public_url) {
  std::string url = public_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  Result<int> code = host.HTTPGet(c, url + "/");
  if (!code) return Fail(code.error());
  return {};
}

Status ConfigureApache(const ctx::Context& c, Host& host, std::ostream* out,
                       const Paths& paths, const Answers& answers,
                       const State& state, ApacheResult& result) {
  auto progress = [out](const char* line) {
    if (out != nullptr) {
      *out << line << "\n";
      out->flush();
    }
  };
  Status s;
  if (Canceled(c, &s)) return s;
  progress("Configuring Apache...");
  // Fails only when none of the three commands is found.
  if (CommandExists(host, {"apache2ctl", "apachectl", "a2ensite"}).empty()) {
    return Fail(ComponentError("Apache is not installed", "install apache2"));
  }
  Result<ApacheTemplates> tmpl =
      LoadApacheTemplates(paths.apache_templates_dir);
  if (!tmpl) return Fail(ComponentError(kApacheInvalid, tmpl.error()));
  progress("Enabling Apache modules...");
  s = EnableApacheModules(c, host);
  if (!s) return s;

  const std::string& hostname = answers.hostname;
  std::string live = LetsEncryptLive(hostname);
  std::string cert = live + "/fullchain.pem";
  std::string key = live + "/privkey.pem";
  // A lambda, so the files are looked for again at each use; certbot may create them later in this
  // call.
  auto le_files = [&] {
    return FileExists(live + "/fullchain.pem") &&
           FileExists(live + "/privkey.pem");
  };
  // tls decides whether the SSL site is written and whether redirects stay. Existing mode uses the
  // checked custom paths. Unchanged mode is active when a certificate is known, the Let's Encrypt
  // files exist, or the SSL site is available and enabled; otherwise it is pending. Every other
  // mode depends on the Let's Encrypt files alone.
  bool tls = false;
  std::string prelim;
  const std::string& mode = answers.tls_mode;
  if (mode == kTLSExisting) {
    s = CheckSitePath(answers.tls_cert, "TLS certificate");
    if (s) s = CheckSitePath(answers.tls_key, "TLS private key");
    if (!s) return Fail(ComponentError("TLS provisioning failed", s.error()));
    cert = answers.tls_cert;
    key = answers.tls_key;
    tls = true;
  } else if (mode == kTLSUnchanged) {
    if (state.certificate_exists || le_files()) {
      tls = true;
      prelim = "active";
    } else if (state.ssl_site_available &&
               ApacheFileExists(host, paths.SSLSiteEnabled())) {
      tls = true;
      prelim = "active";
    } else {
      prelim = "pending";
    }
  } else {
    tls = le_files();
  }

  // Without TLS, the Rewrite lines are stripped from the HTTP site. The SSL text is built in every
  // case but written only when tls is set.
  std::string http_text = HTTPVhost(tmpl->http, hostname, tls);
  std::string ssl_text =
      SSLVhost(tmpl->ssl, hostname, cert, key, paths.ssl_options_file);

  // Both backups are taken before any write, even when the SSL site will not be written, so
  // rollback can return both files to how they were.
  Result<std::string> http_bak = BackupFile(host, paths.HTTPSite());
  if (!http_bak) return Fail(ComponentError(kApacheInvalid, http_bak.error()));
  Result<std::string> ssl_bak = BackupFile(host, paths.SSLSite());
  if (!ssl_bak) return Fail(ComponentError(kApacheInvalid, ssl_bak.error()));
  // Restores the file contents only; enabled-site links are left as they are.
  auto rollback = [&] {
    RestoreFile(host, paths.HTTPSite(), *http_bak);
    RestoreFile(host, paths.SSLSite(), *ssl_bak);
  };

  s = WriteSiteAtomic(host, paths.HTTPSite(), http_text);
  if (s && tls) s = WriteSiteAtomic(host, paths.SSLSite(), ssl_text);
  if (!s) {
    rollback();
    return Fail(ComponentError(kApacheInvalid, s.error()));
  }
  s = EnableSite(c, host, "quarvel");
  if (!s) {
    rollback();
    return s;
  }
  // Captured before the SSL site is enabled. After a failed configtest, the SSL site is disabled
  // unless TLS was wanted and it had already been enabled.
  bool ssl_was_enabled = ApacheFileExists(host, paths.SSLSiteEnabled());
  if (tls) {
    s = EnableSite(c, host, "quarvel-le-ssl");
    if (!s) {
      rollback();
      DisableSite(c, host, "quarvel-le-ssl");
      return s;
    }
  }
  // Recorded before disabling, so a failure can enable the default site again.
  bool default_was_enabled = DefaultSiteEnabled(c, host, paths);
  DisableSite(c, host, "000-default");
  DisableSite(c, host, "000-default-ssl");

  progress("Validating Apache configuration...");
  s = ApacheConfigTest(c, host);
  if (!s) {
    rollback();
    if (!(tls && ssl_was_enabled)) DisableSite(c, host, "quarvel-le-ssl");
    if (default_was_enabled) (void)EnableSite(c, host, "000-default");
    return s;
  }
  // Used once Apache may have been reloaded. It restores the files, re-enables the default site if
  // it was on, then tests and reloads, ignoring both results.
  auto settle = [&] {
    rollback();
    if (default_was_enabled) (void)EnableSite(c, host, "000-default");
    (void)ApacheConfigTest(c, host);
    (void)ReloadApache(c, host);
  };
  s = ReloadApache(c, host);
  if (!s) {
    settle();
    return s;
  }
  progress("Confirming HTTP vhost...");
  s = RequireHTTPReverseProxy(host, hostname, paths);
  if (!s) {
    settle();
    return Fail(ComponentError(kApacheInvalid, s.error()));
  }

  progress("Configuring TLS...");
  std::vector<std::string>& notes = result.tls_notes;
  if (DefaultSiteEnabled(c, host, paths)) {
    notes.push_back(
        "Apache site 000-default is still enabled after setup tried to "
        "disable it. Quarvel uses ServerName " +
        hostname + ".");
  }
  auto pending = [&] {
    for (std::string& n : RemainingCertbot(hostname)) notes.push_back(n);
    result.tls_status = "pending";
  };
  // The TLS status is settled here. Existing mode, and unchanged mode that was found active, are
  // marked active. Let's Encrypt mode is active only if its files exist and the SSL site is
  // enabled. Otherwise certbot runs when it is installed and an email is given, and the remaining
  // outcomes are pending with notes. Any other mode, including empty, follows tls.
  if (mode == kTLSUnchanged && prelim == "active") {
    result.tls_status = "active";
  } else if (mode == kTLSExisting) {
    result.tls_status = "active";
  } else if (mode == kTLSLetsEncrypt) {
    if (le_files() && ApacheFileExists(host, paths.SSLSiteEnabled())) {
      result.tls_status = "active";
    } else if (!CommandExists(host, {"certbot"}).empty() &&
               !strx::TrimSpace(answers.tls_email).empty()) {
      Host::RunResult r =
          host.Run(c, "certbot",
                   {"--apache", "-d", hostname, "--non-interactive",
                    "--agree-tos", "-m", answers.tls_email, "--redirect"});
      if (!r.status) {
        notes.push_back(
            "TLS provisioning failed: certbot could not issue a certificate.");
        pending();
      } else if (le_files()) {
        (void)WriteSiteAtomic(host, paths.HTTPSite(),
                              HTTPVhost(tmpl->http, hostname, true));
        (void)WriteSiteAtomic(
            host, paths.SSLSite(),
            SSLVhost(tmpl->ssl, hostname, live + "/fullchain.pem",
                     live + "/privkey.pem", paths.ssl_options_file));
        if (EnableSite(c, host, "quarvel-le-ssl")) {
          // rollback here restores the files as they were before this call, and no reload follows.
          if (!ApacheConfigTest(c, host)) {
            rollback();
            notes.push_back(
                "Apache configuration invalid after Certbot; previous site "
                "restored.");
            pending();
          } else {
            (void)ReloadApache(c, host);
            result.tls_status = "active";
          }
        } else {
          pending();
        }
      } else {
        pending();
      }
    } else {
      pending();
    }
  } else if (tls) {
    result.tls_status = "active";
  } else {
    pending();
  }
  // Set whether TLS ended active or pending; only the earlier failures return without it.
  result.configured = true;
  return {};
}

}  // namespace mirelo::setup
