/*
 * Turns user-entered Azure Blob settings into a checked, canonical Config, and also checks single
 * names on their own. NormalizeConnection trims and lower-cases the fields and lets a SAS URL
 * supply a missing account or container through NormalizeSAS and AccountFromHost. It then picks or
 * checks the authentication type, clears the other type's credential and resolves the endpoint.
 * Normalize runs that step first and then requires a blob and a container. The two RE2 patterns
 * are function-local statics, so each is compiled once.
 */
#include "blobstore/settings.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "security/guard.h"
#include "security/url.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::blobstore {
namespace {

using encerr::Error;

const RE2& AccountPattern() {
  // Three to 24 lower-case letters or digits only, so callers lower-case first; "ab" and "my-acct"
  // both fail.
  static const RE2 re("^[a-z0-9]{3,24}$");
  return re;
}

const RE2& ContainerPattern() {
  // Either a single letter or digit, or 3 to 63 characters that start and end with a letter or
  // digit and have hyphens inside; a two-character name can't match because the optional group
  // needs at least three. The regex alone accepts "a--b", so double hyphens are refused
  // separately.
  static const RE2 re("^[a-z0-9](?:[a-z0-9-]{1,61}[a-z0-9])?$");
  return re;
}

std::string TrimLower(std::string_view s) {
  return strx::Lower(strx::TrimSpace(s));
}

void DropLeadingSlash(std::string& s) {
  if (s.starts_with('/')) s.erase(0, 1);
}

bool HasControl(std::string_view s) {
  // Steps by decoded rune length, so a multi-byte UTF-8 character is judged as one code point. Tab
  // skips the check before the C0 test; everything up to 31, plus DEL and the C1 range 127 to 159,
  // is refused.
  for (size_t i = 0; i < s.size();) {
    auto [rune, len] = strx::DecodeRune(s, i);
    i += len;
    if (rune == U'\t') continue;
    if (rune <= 31 || (rune >= 127 && rune <= 159)) return true;
  }
  return false;
}

bool HasDotDotSegment(std::string_view s) {
  size_t start = 0;
  // Splits on every "/", so the empty segments from "//" or a trailing slash are seen but pass;
  // only a segment exactly ".." matches, not "..." or "a..".
  while (true) {
    size_t end = s.find('/', start);
    std::string_view segment =
        s.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                      : end - start);
    if (segment == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

Error AuthTypeError(std::string message, const std::string& auth_type) {
  return Error::New("invalid_azure_blob", std::move(message),
                    {{"auth_type", auth_type}});
}

}  // namespace

std::string AccountFromHost(std::string_view host) {
  // Example: "ACCT1.blob.core.windows.net" lowers to "acct1.blob.core.windows.net", and cutting
  // the dotted suffix leaves "acct1". A host with extra labels after the domain, or a remainder
  // that fails the account pattern (too short, or holding a dot), gives "".
  std::string h = TrimLower(host);
  const std::string suffix = "." + std::string(kServiceDomain);
  if (!h.ends_with(suffix)) return "";
  std::string account = h.substr(0, h.size() - suffix.size());
  if (!RE2::FullMatch(account, AccountPattern())) return "";
  return account;
}

SAS NormalizeSAS(std::string_view text) {
  SAS out;
  std::string_view t = strx::TrimSpace(text);
  if (t.empty()) return out;
  // Only text with "://" that parses with a non-empty host is read as a URL; a failed parse falls
  // through and the whole text becomes a bare token.
  if (t.find("://") != std::string_view::npos) {
    Result<security::URL> url = security::ParseURL(t);
    if (url && !url->host.empty()) {
      std::string_view query = strx::TrimSpace(url->raw_query);
      if (query.starts_with('?')) query.remove_prefix(1);
      out.token = std::string(query);
      out.account = AccountFromHost(url->Hostname());
      // Slashes are trimmed from both ends and only the first segment is kept: "/Maps/dir" gives
      // "Maps", stored as "maps". The account stays empty unless the host is a default-domain
      // host.
      std::string_view path = strx::TrimAny(strx::TrimSpace(url->path), "/");
      path = path.substr(0, path.find('/'));
      out.container = TrimLower(path);
      return out;
    }
  }
  if (t.starts_with('?')) t.remove_prefix(1);
  out.token = std::string(t);
  return out;
}

std::string DefaultEndpoint(std::string_view account) {
  std::string a = TrimLower(account);
  if (a.empty()) return "";
  return "https://" + a + "." + std::string(kServiceDomain);
}

Result<std::string> NormalizeEndpoint(std::string_view endpoint,
                                      std::string_view account) {
  std::string text(strx::TrimSpace(endpoint));
  if (text.empty()) return DefaultEndpoint(account);
  if (text.find("://") == std::string::npos) text = "https://" + text;
  Result<security::URL> url = security::ParseHTTPURL(text);
  if (!url) {
    return Fail(
        Error::New("invalid_azure_blob",
                   "The Azure Blob endpoint must be an http or https URL."));
  }
  return url->scheme + "://" + url->host;
}

Status ValidateContainer(std::string_view container) {
  std::string c = TrimLower(container);
  if (c.empty())
    return Fail(
        Error::New("invalid_parameter", "A container name is required."));
  if (c.find("--") != std::string::npos ||
      !RE2::FullMatch(c, ContainerPattern())) {
    return Fail(
        Error::New("invalid_azure_blob", "The container name is not valid."));
  }
  return Ok();
}

Result<std::string> NormalizeBlob(std::string_view blob) {
  std::string b(strx::TrimSpace(blob));
  DropLeadingSlash(b);
  // An empty result after trimming and slash removal is a success, so a caller that needs a blob
  // must check for it, as Normalize does.
  if (b.empty()) return b;
  // The 1024 limit counts bytes, not characters; exactly 1024 passes.
  if (b.find('\\') != std::string::npos || b.size() > 1024 || HasControl(b) ||
      HasDotDotSegment(b)) {
    return Fail(
        Error::New("invalid_azure_blob", "The blob name is not valid."));
  }
  return b;
}

Result<std::string> NormalizePrefix(std::string_view prefix) {
  return NormalizeBlob(prefix);
}

Result<Config> NormalizeConnection(Config c) {
  c.account = TrimLower(c.account);
  c.container = TrimLower(c.container);
  c.blob = std::string(strx::TrimSpace(c.blob));
  DropLeadingSlash(c.blob);
  c.endpoint = std::string(strx::TrimSpace(c.endpoint));
  c.auth_type = TrimLower(c.auth_type);
  // Typed account and container win; values from a SAS URL only fill blanks. The token field is
  // always replaced by the normalised token, even for account_key, and then cleared below in that
  // case.
  SAS sas = NormalizeSAS(c.sas_token);
  c.sas_token = std::move(sas.token);
  if (c.account.empty()) c.account = std::move(sas.account);
  if (c.container.empty()) c.container = std::move(sas.container);

  if (c.account.empty()) {
    return Fail(
        Error::New("invalid_parameter", "A storage account name is required."));
  }
  if (!RE2::FullMatch(c.account, AccountPattern())) {
    return Fail(Error::New("invalid_azure_blob",
                           "The storage account name is not valid."));
  }
  // The container is checked before any credential logic, so a bad container is reported even when
  // no credential is given; an empty container is allowed here.
  if (!c.container.empty())
    MIRELO_RETURN_IF_ERROR(ValidateContainer(c.container));
  if (c.auth_type.empty()) {
    // A key with no token chooses account_key. Both present, or neither, chooses sas; with
    // neither, the sas branch then fails for the missing token.
    bool key_only =
        !strx::TrimSpace(c.account_key).empty() && c.sas_token.empty();
    c.auth_type = key_only ? "account_key" : "sas";
  }
  if (c.auth_type == "entra" || c.auth_type == "managed_identity") {
    return Fail(
        AuthTypeError("Microsoft Entra ID and Managed Identity are not "
                      "available yet. Use a SAS token or "
                      "storage account key.",
                      c.auth_type));
  }
  if (c.auth_type == "sas") {
    // The normalised Config holds only the credential of its own type.
    c.account_key.clear();
    if (c.sas_token.empty()) {
      return Fail(Error::New("invalid_parameter", "A SAS token is required."));
    }
  } else if (c.auth_type == "account_key") {
    c.sas_token.clear();
    c.account_key = std::string(strx::TrimSpace(c.account_key));
    if (c.account_key.empty()) {
      return Fail(Error::New("invalid_parameter",
                             "A storage account key is required."));
    }
  } else {
    return Fail(AuthTypeError(
        "Azure authentication must be SAS or account key.", c.auth_type));
  }
  // Runs last, once the account is known valid, so a blank endpoint becomes the account's default
  // host.
  MIRELO_ASSIGN_OR_RETURN(c.endpoint, NormalizeEndpoint(c.endpoint, c.account));
  return c;
}

Result<Config> Normalize(Config config) {
  MIRELO_ASSIGN_OR_RETURN(Config c, NormalizeConnection(std::move(config)));
  // The blob is checked before the container, so a config missing both reports the blob.
  MIRELO_ASSIGN_OR_RETURN(c.blob, NormalizeBlob(c.blob));
  if (c.blob.empty())
    return Fail(Error::New("invalid_parameter", "A blob name is required."));
  if (c.container.empty()) {
    return Fail(
        Error::New("invalid_parameter", "A container name is required."));
  }
  return c;
}

std::string ServiceURL(const Config& config) {
  std::string_view endpoint = strx::TrimSpace(config.endpoint);
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  if (!endpoint.empty()) return std::string(endpoint);
  return DefaultEndpoint(config.account);
}

}  // namespace mirelo::blobstore
