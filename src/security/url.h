// URL references (RFC 3986): parsing, serialising, reference resolution and
// the percent-encoding helpers.
//
// The parsed form keeps the decoded path, user name, password and fragment
// beside the raw query, and serialises back to the text a client sends. The
// rules follow the reference parser most HTTP stacks share: a scheme is
// lower-cased, control bytes are refused, a host may hold only the
// characters allowed in a registered name or an IP literal, and a port must
// be all digits.
#ifndef MIRELO_SECURITY_URL_H_
#define MIRELO_SECURITY_URL_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"

namespace mirelo::security {

// The user information of an authority: a user name and an optional
// password (a password may be present and empty).
struct UserInfo {
  std::string username;
  std::string password;
  bool has_password = false;
};

struct URL {
  std::string scheme;  // lower case, without ":"
  std::string
      opaque;  // the rest of a reference without "//" or "/", e.g. mailto:x
  std::optional<UserInfo> user;
  std::string host;  // host or host:port as written ("[::1]:80" keeps brackets)
  std::string path;  // decoded
  std::string
      raw_path;  // the encoded path when it differs from the default encoding
  bool omit_host = false;    // "scheme:/path" without an authority
  bool force_query = false;  // a trailing "?" with an empty query
  std::string raw_query;     // encoded, without "?"
  std::string fragment;      // decoded, without "#"
  std::string
      raw_fragment;  // encoded fragment when it differs from the default

  // The reference text (scheme, authority, escaped path, query, fragment).
  std::string String() const;
  // String() with the password replaced by "xxxxx".
  std::string Redacted() const;
  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port digits, or empty text.
  std::string Port() const;
  // The path in its encoded form.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The path and query as sent in a request line ("/" when the path is empty).
  std::string RequestURI() const;
  bool IsAbs() const { return !scheme.empty(); }
  // Resolves ref against this URL as a base (RFC 3986 section 5.2).
  URL ResolveReference(const URL& ref) const;
};

// Parses an absolute URL or a relative reference. Failures are plain errors
// such as `parse "http://[::1": missing ']' in host`.
Result<URL> ParseURL(std::string_view raw);

// Splits "host:port" / "[v6]:port". The port must be present; a missing or
// malformed one is an error.
Result<std::pair<std::string, std::string>> SplitHostPort(
    std::string_view hostport);
// "host:port", bracketing a host that contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Percent-encoding of a query component (space as "+") and of a path
// segment (space as "%20"), and their inverses.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// Query values: keys to lists of values.
using QueryValues = std::map<std::string, std::vector<std::string>>;
// Parses "a=1&b=2&a=3". A malformed pair is skipped and the first failure is
// returned beside the values that could be read.
QueryValues ParseQuery(std::string_view query,
                       std::optional<encerr::Error>* first_error = nullptr);
// Encodes values sorted by key ("a=1&a=3&b=2").
std::string EncodeQuery(const QueryValues& values);

}  // namespace mirelo::security

#endif  // MIRELO_SECURITY_URL_H_
