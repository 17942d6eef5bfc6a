// The "url" and "http" source kinds: a downloadable file named by its
// address, and an HTTP/API request with its own method, query, headers,
// authentication and body. Also the authentication rules the STAC and OGC
// Features kinds share with "http". Pure functions: nothing here touches
// the network.
#ifndef MIRELO_SOURCE_URL_HTTP_H_
#define MIRELO_SOURCE_URL_HTTP_H_

#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"
#include "importers/adapter.h"
#include "source/kinds.h"
#include "source/spec.h"

namespace mirelo::source {

using HTTPPair = importers::HTTPPair;

// The normalised configuration of an "http" source, in written key order.
struct HTTPConfig {
  std::string method;
  std::string url;
  std::string auth_type;
  std::string username;
  std::string api_key_name;
  std::string api_key_in;
  std::vector<HTTPPair> query;
  std::vector<HTTPPair> headers;
  std::string body_type;
  std::string json_body;
  std::vector<HTTPPair> form;
};

// An "http" configuration as received: the record plus the inline
// credentials, wiped when the record goes.
struct HTTPInput {
  HTTPConfig config;
  std::string token;
  std::string password;
  std::string api_key;

  HTTPInput() = default;
  HTTPInput(const HTTPInput&) = default;
  HTTPInput(HTTPInput&&) = default;
  HTTPInput& operator=(const HTTPInput&) = default;
  HTTPInput& operator=(HTTPInput&&) = default;
  ~HTTPInput();
};

// Kind parses for the table: {"url"} and the "http" record. The "url" kind
// takes no flag; "http" honours require_secrets.
Result<Parsed> ParseURLKind(std::string_view configuration, const KindFlags& flags);
Result<Parsed> ParseHTTPKind(std::string_view configuration, const KindFlags& flags);

// A dataset address in canonical form; service addresses (FeatureServer,
// MapServer, WFS) are refused with "unsupported_source" {kind}.
Result<std::string> NormalizeURL(std::string_view text);
// The download address of a parsed or stored "url" source.
Result<std::string> ImportURL(const Spec& spec);

// Reads an "http" configuration ("HTTP/API source configuration is not
// valid JSON." on failure).
Result<HTTPInput> ReadHTTPInput(std::string_view configuration);
// Checks and normalises; the credential goes to secrets->password. On
// failure *secrets is left empty.
Result<HTTPConfig> NormalizeHTTP(const HTTPInput& input, bool require_secrets,
                                 Secrets* secrets);
// Writes the configuration in its key order, optional keys omitted.
std::string WriteHTTPConfig(const HTTPConfig& config);

// Blank keys dropped, keys trimmed and unique regardless of case, at most
// 32 entries; label is "Query parameter", "Header" or "Form field".
Result<std::vector<HTTPPair>> NormalizeHTTPPairs(const std::vector<HTTPPair>& list,
                                                 std::string_view label);
// NormalizeHTTPPairs as headers, then no Authorization and only names that
// may be stored.
Result<std::vector<HTTPPair>> NormalizeHTTPHeaders(const std::vector<HTTPPair>& list);
// Printable ASCII without ":" (1 to 128 bytes, trimmed) and none of the
// hop-by-hop or framing headers.
Status ValidateStoredHeaderName(std::string_view name);

// True when the configuration's auth_type (trimmed, any case) is "basic",
// "bearer" or "api_key". An unreadable configuration reads as "none".
bool HTTPAuthRequiresSecret(std::string_view configuration);
// The stored-credential rule of a saved "http" source: the trimmed
// password when the authentication needs one (refused when blank),
// nothing otherwise.
Result<Secrets> NormalizeHTTPSecrets(const Spec& spec, const Secrets& secrets);
// The request of a stored or parsed "http" source with its credential.
Result<importers::HTTPRequest> ImportHTTP(const Spec& spec, const Secrets& secrets);

// The authentication fields shared by "http", "stac" and "ogcfeatures".
struct WebAuth {
  std::string auth_type;  // in: as sent; out: normalised
  std::string username;
  std::string api_key_name;
  std::string api_key_in;
};

// Accepts "none", "basic", "bearer", "api_key" (trimmed, any case, blank
// meaning none) into auth->auth_type; the refusal names the value as sent.
Status NormalizeWebAuthType(WebAuth* auth);
// The checks after the type was accepted: unused fields dropped, a username
// for basic, the API-key place and name, the credential when required.
// query and headers, when given, are the normalised lists an API key must
// not duplicate. *credential is cleared when the type uses none.
Status NormalizeWebAuthFields(WebAuth* auth, std::string* credential, bool require_secrets,
                              const std::vector<HTTPPair>* query,
                              const std::vector<HTTPPair>* headers);
// "A bearer token is required.", "An API key is required." or "A password
// is required." for the normalised type.
encerr::Error MissingWebCredential(std::string_view auth_type);
// The first non-blank of the three, trimmed.
std::string FirstCredential(std::string_view a, std::string_view b, std::string_view c);

}  // namespace mirelo::source

#endif  // MIRELO_SOURCE_URL_HTTP_H_
