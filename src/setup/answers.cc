/*
 * Reads the installer's answers from QUARVEL_SETUP_* environment variables, checks them, and
 * reports whether an existing environment map already holds usable MIRELO_SMTP_* or
 * MIRELO_GOOGLE_* settings. AnswersFromEnv fills an Answers with defaults for unset or
 * unrecognised values, and leaves most range checks to ValidateAnswers. ValidateAnswers runs the
 * checks in a fixed order (hostname, administrator, TLS mode, certificate files, SMTP, Google) and
 * returns only the first failure, wrapped with a component label. SMTPEnvState and GoogleEnvState
 * return a {configured, incomplete} pair: the settings either form a full configuration, or some
 * key is present without one.
 */
#include "setup/answers.h"

#include <cstdlib>
#include <string_view>

#include "config/parse.h"
#include "encerr/quote.h"
#include "setup/detect.h"
#include "setup/errors.h"
#include "strx/ascii.h"

namespace mirelo::setup {
namespace {

// Unset and set-to-empty both give an empty string, so callers cannot tell them apart.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string EnvTrim(const char* name) { return strx::Trim(Env(name)); }

// A decimal integer (sign allowed), nullopt otherwise.
std::optional<int64_t> Integer(std::string_view text) {
  Result<int64_t> v = config::ParseInt(text);
  if (!v) return std::nullopt;
  return *v;
}

// Falls back to 587 only when the text is blank, is not an integer, or does not fit in an int. A
// value such as 70000 is kept as it is, and ValidateSMTP rejects it later. For example, "abc"
// gives 587 and " 70000 " gives 70000.
int PortOr587(const std::string& text) {
  std::optional<int64_t> v = Integer(strx::TrimSpace(text));
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return 587;
  return static_cast<int>(*v);
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// The first byte must be an ASCII letter; the rest may be letters, digits, '+', '-' or '.'. So
// "1a" and the empty string are refused.
bool ValidScheme(std::string_view s) {
  if (s.empty() ||
      !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) {
    return false;
  }
  for (char c : s) {
    if (!IsAlnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

// Only a non-blank host and From are required; the port and credentials are not looked at here.
bool SMTPConfig::Configured() const {
  return !strx::TrimSpace(host).empty() && !strx::TrimSpace(from).empty();
}

bool GoogleConfig::Configured() const {
  return !strx::TrimSpace(client_id).empty() &&
         !strx::TrimSpace(client_secret).empty();
}

std::string PublicURL(const std::string& hostname) {
  return "https://" + hostname;
}

std::string GoogleDriveCallbackURL(const std::string& hostname) {
  std::string url = PublicURL(hostname);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/auth/google-drive/callback";
}

// An unset variable reads as the empty string, which matches neither list and so yields the
// fallback.
bool EnvBool(const char* name, bool fallback) {
  std::string v = strx::Lower(strx::TrimSpace(Env(name)));
  if (v == "1" || v == "y" || v == "yes" || v == "true" || v == "on")
    return true;
  if (v == "0" || v == "n" || v == "no" || v == "false" || v == "off")
    return false;
  return fallback;
}

Answers AnswersFromEnv() {
  Answers a;
  a.hostname = EnvTrim("QUARVEL_SETUP_HOSTNAME");
  a.admin_username = EnvTrim("QUARVEL_SETUP_ADMIN_USERNAME");
  // The password is read untrimmed, so leading and trailing spaces count as part of it.
  a.admin_password = Env("QUARVEL_SETUP_ADMIN_PASSWORD");
  a.admin_name = EnvTrim("QUARVEL_SETUP_ADMIN_NAME");
  // Raster preview is on unless the variable holds a recognised false value.
  a.raster_preview = EnvBool("QUARVEL_SETUP_RASTER_PREVIEW", true);
  if (const char* e = std::getenv("QUARVEL_SETUP_GDAL_ENGINE"))
    a.gdal_engine = strx::Lower(strx::TrimSpace(e));
  if (const char* r = std::getenv("QUARVEL_SETUP_GDAL_ROOTFS"))
    a.gdal_rootfs = std::string(strx::TrimSpace(r));
  // Every input maps to one of the three constants, and anything unrecognised (empty included)
  // becomes Let's Encrypt. So answers built here never hit ValidateAnswers' unknown-mode error.
  std::string tls = strx::Lower(EnvTrim("QUARVEL_SETUP_TLS"));
  if (tls == "cert" || tls == "certificate" || tls == "existing") {
    a.tls_mode = kTLSExisting;
  } else if (tls == "unchanged") {
    a.tls_mode = kTLSUnchanged;
  } else {
    a.tls_mode = kTLSLetsEncrypt;
  }
  a.tls_email = EnvTrim("QUARVEL_SETUP_TLS_EMAIL");
  a.tls_cert = EnvTrim("QUARVEL_SETUP_TLS_CERT");
  a.tls_key = EnvTrim("QUARVEL_SETUP_TLS_KEY");
  a.overwrite_smtp = EnvBool("QUARVEL_SETUP_OVERWRITE_SMTP", false);
  a.overwrite_google = EnvBool("QUARVEL_SETUP_OVERWRITE_GOOGLE", false);
  // The SMTP block exists only when QUARVEL_SETUP_SMTP reads true; otherwise every SMTP variable
  // is ignored and smtp stays nullopt. An empty TLS mode or From name gets a default; the password
  // and From name are kept untrimmed.
  if (EnvBool("QUARVEL_SETUP_SMTP", false)) {
    SMTPConfig s;
    s.host = EnvTrim("QUARVEL_SETUP_SMTP_HOST");
    s.port = PortOr587(Env("QUARVEL_SETUP_SMTP_PORT"));
    s.username = EnvTrim("QUARVEL_SETUP_SMTP_USERNAME");
    s.password = Env("QUARVEL_SETUP_SMTP_PASSWORD");
    s.tls_mode = EnvTrim("QUARVEL_SETUP_SMTP_TLS");
    if (s.tls_mode.empty()) s.tls_mode = "starttls";
    s.from = EnvTrim("QUARVEL_SETUP_SMTP_FROM");
    s.from_name = Env("QUARVEL_SETUP_SMTP_FROM_NAME");
    if (s.from_name.empty()) s.from_name = "Quarvel";
    a.smtp = s;
  }
  // The client ID and secret are read only when QUARVEL_SETUP_GOOGLE reads true; on their own they
  // are ignored.
  if (EnvBool("QUARVEL_SETUP_GOOGLE", false)) {
    a.google = GoogleConfig{EnvTrim("QUARVEL_SETUP_GOOGLE_CLIENT_ID"),
                            EnvTrim("QUARVEL_SETUP_GOOGLE_CLIENT_SECRET")};
  }
  return a;
}

// Checks the trimmed name, so " admin " passes. '@' is checked first so that an email address gets
// its own message. Length is counted in bytes, 2 to 64. Any non-ASCII byte fails the character
// test.
Status ValidateUsername(const std::string& username) {
  std::string_view u = strx::TrimSpace(username);
  if (u.find('@') != std::string_view::npos) {
    return Fail(
        encerr::Error("Quarvel uses a username (letters, numbers, dots, "
                      "underscores, and hyphens), "
                      "not an email address"));
  }
  if (u.size() < 2 || u.size() > 64) {
    return Fail(encerr::Error("username must be 2\u201364 characters"));
  }
  for (char c : u) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') {
      return Fail(
          encerr::Error("username may only contain letters, numbers, dots, "
                        "underscores, and hyphens"));
    }
  }
  return {};
}

// Only the byte length is checked, 10 to 1024 inclusive; ten spaces pass.
Status ValidateAdminPassword(const std::string& password) {
  if (password.size() < 10)
    return Fail(encerr::Error("password must be at least 10 characters"));
  if (password.size() > 1024)
    return Fail(encerr::Error("password is too long"));
  return {};
}

// The username, password and From name parameters are not checked. An empty TLS mode is accepted
// alongside the three named modes. Every error is labelled with kAdminComponent.
Status ValidateSMTP(const std::string& host, int port, const std::string&,
                    const std::string&, const std::string& tls_mode,
                    const std::string& from, const std::string&) {
  if (strx::TrimSpace(host).empty() || strx::TrimSpace(from).empty()) {
    return Fail(
        ComponentError(kAdminComponent, "SMTP requires host and From address"));
  }
  if (port < 1 || port > 65535) {
    return Fail(ComponentError(kAdminComponent, "SMTP port is invalid"));
  }
  std::string mode = strx::Lower(strx::TrimSpace(tls_mode));
  if (mode != "starttls" && mode != "tls" && mode != "none" && !mode.empty()) {
    return Fail(ComponentError(kAdminComponent,
                               "SMTP TLS mode must be starttls, tls, or none"));
  }
  return {};
}

// A label must be 1 to 63 bytes of ASCII letters, digits or hyphens, and must not start or end
// with a hyphen. An empty or over-long label gets the message without the label quoted.
Status DNSLabel(const std::string& label) {
  if (label.empty() || label.size() > 63)
    return Fail(encerr::Error("invalid hostname label"));
  if (label.front() == '-' || label.back() == '-') {
    return Fail(
        encerr::Error("invalid hostname label " + encerr::Quote(label)));
  }
  for (char c : label) {
    if (!IsAlnum(c) && c != '-') {
      return Fail(encerr::Error(
          "hostname may only contain letters, digits, dots, and hyphens"));
    }
  }
  return {};
}

Result<std::string> NormalizeHostname(const std::string& input) {
  std::string text = strx::Trim(input);
  if (text.empty()) return Fail(encerr::Error("hostname is required"));
  if (text.back() == '/') text.pop_back();
  std::string::size_type sep = text.find("://");
  if (sep != std::string::npos) {
    std::string scheme = text.substr(0, sep);
    std::string rest = text.substr(sep + 3);
    // The authority runs up to the first '/', '?' or '#'. When none is present, substr with npos
    // keeps the rest of the string.
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' is used, so everything up to it is dropped as userinfo.
    std::string::size_type at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    std::string host = authority;
    // A bracketed host keeps only what lies between the brackets, and a missing ']' leaves it
    // empty. A bracketed address still contains ':' and is refused by the character check below.
    if (!host.empty() && host.front() == '[') {
      std::string::size_type close = host.find(']');
      host = close == std::string::npos ? std::string()
                                        : host.substr(1, close - 1);
    } else if (std::string::size_type colon = host.rfind(':');
               colon != std::string::npos) {
      host = host.substr(0, colon);
    }
    // Whitespace is looked for in the whole authority, port included, not just in the host.
    bool bad_chars = authority.find_first_of(" \t\r\n") != std::string::npos;
    if (!ValidScheme(scheme) || bad_chars || host.empty()) {
      return Fail(encerr::Error("hostname must be a DNS name or https URL"));
    }
    if (strx::Lower(scheme) != "https") {
      return Fail(encerr::Error("Dedicated public URL must use https"));
    }
    text = host;
  }
  // One trailing dot (a fully qualified form) is removed before the name is lower-cased.
  if (!text.empty() && text.back() == '.') text.pop_back();
  text = strx::Lower(text);
  // The error quotes the caller's original input, not the trimmed text.
  if (text.empty() || text.find_first_of("/:\\ ") != std::string::npos ||
      text.find("..") != std::string::npos) {
    return Fail(encerr::Error("invalid hostname " + encerr::Quote(input)));
  }
  // The limit applies to the normalized name: 253 bytes pass and 254 fail.
  if (text.size() >= 254) return Fail(encerr::Error("hostname is too long"));
  std::vector<std::string> labels;
  std::string::size_type start = 0;
  // Splits on every dot; a leading dot yields an empty first label, which DNSLabel refuses.
  for (;;) {
    std::string::size_type dot = text.find('.', start);
    labels.push_back(text.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // A single label such as "localhost" is refused.
  if (labels.size() < 2)
    return Fail(encerr::Error("hostname must be a fully qualified DNS name"));
  for (const std::string& label : labels) {
    Status s = DNSLabel(label);
    if (!s) return Fail(s.error());
  }
  return text;
}

Status ValidateAnswers(const Answers& a, const State& state) {
  Result<std::string> host = NormalizeHostname(a.hostname);
  // The normalized hostname serves only this check; answers is const and keeps the text as it was
  // given.
  if (!host) return Fail(ComponentError("Hostname invalid", host.error()));
  // Administrator fields are checked only when no users exist yet. The password is checked only
  // after the username passes, so only one of the two errors is reported.
  if (!state.users_exist) {
    Status s = ValidateUsername(a.admin_username);
    if (s) s = ValidateAdminPassword(a.admin_password);
    if (!s) return Fail(ComponentError(kAdminComponent, s.error()));
  }
  if (a.tls_mode != kTLSLetsEncrypt && a.tls_mode != kTLSExisting &&
      a.tls_mode != kTLSUnchanged && !a.tls_mode.empty()) {
    return Fail(
        ComponentError("TLS provisioning failed",
                       "unknown TLS mode " + encerr::Quote(a.tls_mode)));
  }
  // The certificate and key files are checked only in existing-certificate mode.
  if (a.tls_mode == kTLSExisting) {
    Status s = MustRegularFile(a.tls_cert, "TLS certificate");
    if (s) s = MustRegularFile(a.tls_key, "TLS private key");
    if (!s) return Fail(ComponentError("TLS provisioning failed", s.error()));
  }
  if (a.smtp) {
    const SMTPConfig& m = *a.smtp;
    Status s = ValidateSMTP(m.host, m.port, m.username, m.password, m.tls_mode,
                            m.from, m.from_name);
    // Returned without further wrapping, because ValidateSMTP already labels its errors with
    // kAdminComponent.
    if (!s) return s;
  }
  if (a.google && !a.google->Configured()) {
    return Fail(ComponentError(
        kAdminComponent,
        "Google Drive OAuth requires both client ID and client secret"));
  }
  return {};
}

// v holds the trimmed values in kKeys order: 0 host, 1 port, 2 username, 3 password, 4 TLS mode, 5
// From, 6 From name. any becomes true as soon as a key is present, even if its value is empty. For
// example, a lone empty MIRELO_SMTP_PASSWORD gives {false, true}.
std::pair<bool, bool> SMTPEnvState(const EnvMap* env) {
  if (env == nullptr) return {false, false};
  static constexpr const char* kKeys[] = {
      "MIRELO_SMTP_HOST",     "MIRELO_SMTP_PORT", "MIRELO_SMTP_USERNAME",
      "MIRELO_SMTP_PASSWORD", "MIRELO_SMTP_TLS",  "MIRELO_SMTP_FROM",
      "MIRELO_SMTP_FROM_NAME"};
  std::string v[7];
  bool any = false;
  for (int i = 0; i < 7; ++i) {
    auto it = env->find(kKeys[i]);
    if (it == env->end()) continue;
    any = true;
    v[i] = strx::Trim(it->second);
  }
  for (const std::string& s : v) any = any || !s.empty();
  // An empty port means 587. A port that is non-numeric or outside 1 to 65535 returns {false,
  // true} at once.
  int port = 587;
  if (!v[1].empty()) {
    std::optional<int64_t> p = Integer(v[1]);
    if (!p || *p < 1 || *p > 65535) return {false, true};
    port = static_cast<int>(*p);
  }
  // Username and password must be both set or both empty. For example, a host, a From and a
  // username alone give {false, true}.
  bool consistent = v[2].empty() == v[3].empty();
  if (!v[0].empty() && !v[5].empty() && consistent &&
      ValidateSMTP(v[0], port, v[2], v[3], v[4], v[5], v[6]).has_value()) {
    return {true, false};
  }
  return {false, any};
}

// A missing key and a blank value both come back as an empty string.
std::pair<std::string, std::string> GoogleFromEnv(const EnvMap& env) {
  auto get = [&env](const char* key) {
    auto it = env.find(key);
    return it == env.end() ? std::string() : strx::Trim(it->second);
  };
  return {get("MIRELO_GOOGLE_CLIENT_ID"), get("MIRELO_GOOGLE_CLIENT_SECRET")};
}

// Configured needs both values non-blank after trimming. A key that is present but blank still
// counts as incomplete; for example, a client ID of " " gives {false, true}.
std::pair<bool, bool> GoogleEnvState(const EnvMap* env) {
  if (env == nullptr) return {false, false};
  auto [id, secret] = GoogleFromEnv(*env);
  if (!id.empty() && !secret.empty()) return {true, false};
  bool present = env->contains("MIRELO_GOOGLE_CLIENT_ID") ||
                 env->contains("MIRELO_GOOGLE_CLIENT_SECRET");
  return {false, !id.empty() || !secret.empty() || present};
}

}  // namespace mirelo::setup
