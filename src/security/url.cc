/*
 * Parses URL text into the URL struct, writes it back, resolves references, and offers
 * percent-encoding and query helpers. ParseURL cuts off the fragment, then ParseNoFragment takes
 * the scheme, the query, then either an opaque part or an authority and path, in that order. Each
 * piece is decoded through Unescape under a Mode that sets its rules. String and the Escaped
 * accessors go the other way; they reuse raw_path or raw_fragment only while it still decodes to
 * the decoded field, so edits to path or fragment take effect. ResolveReference merges paths with
 * ResolvePath and decodes the result again through SetPath.
 */
#include "security/url.h"

#include <cstdint>
#include <string>

#include "encerr/quote.h"
#include "strx/ascii.h"

namespace mirelo::security {
namespace {

// Chooses which bytes ShouldEscape leaves literal; under kHost and kZone, Unescape also refuses
// raw delimiters and most escapes.
enum class Mode {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment
};

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// Returns 0 for a byte that is not hex; every caller checks IsHex first.
int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Letters, digits and "-_.~" are never escaped. A host or zone keeps the sub-delimiters, ':',
// brackets, '<', '>' and '"'. The reserved characters depend on the mode, a fragment also keeps
// "!()*", and every other byte is escaped, including space and every byte at or above 0x80.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // A path keeps "/" and escapes only "?", while a query component escapes every one of these.
      switch (mode) {
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kPath:
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Escaped bytes become "%XX" with upper-case hex, so a space in a path gives "%20"; only a query
// component writes a space as "+".
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (ShouldEscape(c, mode)) {
      if (c == ' ' && mode == Mode::kQueryComponent) {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Decodes "%XX" escapes and, only in a query component, "+" as a space. A "%" without two hex
// digits after it fails, quoting at most three bytes of the bad escape.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      // Fewer than two bytes follow the "%", e.g. a trailing "%4".
      if (i + 2 >= s.size()) {
        std::string_view bad = s.substr(i);
        if (bad.size() > 3) bad = bad.substr(0, 3);
        return Fail("invalid URL escape " + encerr::Quote(bad));
      }
      if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail("invalid URL escape " + encerr::Quote(s.substr(i, 3)));
      }
      // In a host only escapes of non-ASCII bytes (and %25 in a zone) may
      // appear; anything else would smuggle a delimiter past the parser.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 &&
          s.substr(i, 3) != "%25") {
        return Fail("invalid URL escape " + encerr::Quote(s.substr(i, 3)));
      }
      if (mode == Mode::kZone) {
        // A zone may hold escapes of bytes that a host keeps literal, of a space, or "%25"; any
        // other escaped ASCII byte is refused.
        int v = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
        if (s.substr(i, 3) != "%25" && v != ' ' &&
            ShouldEscape(v, Mode::kHost)) {
          return Fail("invalid URL escape " + encerr::Quote(s.substr(i, 3)));
        }
      }
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 3;
      continue;
    }
    if (c == '+') {
      out.push_back(mode == Mode::kQueryComponent ? ' ' : '+');
    } else {
      // Raw ASCII bytes that a host would have to escape, such as a space or "/", are refused;
      // bytes at or above 0x80 pass through.
      if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 &&
          ShouldEscape(c, mode)) {
        return Fail("invalid character " + encerr::Quote(s.substr(i, 1)) +
                    " in host name");
      }
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out;
}

// Tells whether text is already validly encoded for the mode: sub-delimiters, "@", brackets and
// "%" are accepted, and any other byte must need no escaping.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Accepts empty text, or ":" followed only by digits: ":8080" passes, ":80a" fails, and a bare ":"
// passes with no digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool HasCTLByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The scheme and the rest, or an error for a reference starting with ':'.
Result<std::pair<std::string, std::string_view>> GetScheme(
    std::string_view raw) {
  // A scheme must start with a letter, and only letters, digits and "+-." may follow before ":".
  // So "http:x" splits into "http" and "x", while "1a:b" and "a/b:c" have no scheme.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      continue;
    }
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(std::string("missing protocol scheme"));
      return std::pair<std::string, std::string_view>{
          std::string(raw.substr(0, i)), raw.substr(i + 1)};
    }
    return std::pair<std::string, std::string_view>{"", raw};
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // rfind takes the last ']', and only the text after it is checked as a port.
    size_t i = host.rfind(']');
    if (i == std::string_view::npos)
      return Fail(std::string("missing ']' in host"));
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fail("invalid port " + encerr::Quote(colon_port) + " after host");
    }
    // An IPv6 zone ("%25eth0") is decoded with the looser zone rules.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      MIRELO_ASSIGN_OR_RETURN(std::string h1,
                              Unescape(host.substr(0, zone), Mode::kHost));
      MIRELO_ASSIGN_OR_RETURN(
          std::string h2, Unescape(host.substr(zone, i - zone), Mode::kZone));
      MIRELO_ASSIGN_OR_RETURN(std::string h3,
                              Unescape(host.substr(i), Mode::kHost));
      return h1 + h2 + h3;
    }
  } else {
    // The last colon starts the port, so "example.com:80a" is refused and "example.com:" is
    // accepted.
    size_t i = host.rfind(':');
    if (i != std::string_view::npos) {
      std::string_view colon_port = host.substr(i);
      if (!ValidOptionalPort(colon_port)) {
        return Fail("invalid port " + encerr::Quote(colon_port) +
                    " after host");
      }
    }
  }
  // Bracketed hosts without a zone are also decoded here; brackets and colons are literal in host
  // mode.
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Status ParseAuthority(std::string_view authority, URL& u) {
  // The last '@' divides userinfo from host, so a user name may contain '@'. The host is parsed
  // first, so its errors are reported before any userinfo error.
  size_t at = authority.rfind('@');
  std::string_view host_part =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  MIRELO_ASSIGN_OR_RETURN(u.host, ParseHost(host_part));
  if (at == std::string_view::npos) return Ok();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo))
    return Fail(std::string("net/url: invalid userinfo"));
  UserInfo ui;
  // The first colon splits user from password, and a password after it may be empty.
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    MIRELO_ASSIGN_OR_RETURN(ui.username,
                            Unescape(userinfo, Mode::kUserPassword));
  } else {
    MIRELO_ASSIGN_OR_RETURN(
        ui.username, Unescape(userinfo.substr(0, colon), Mode::kUserPassword));
    MIRELO_ASSIGN_OR_RETURN(
        ui.password, Unescape(userinfo.substr(colon + 1), Mode::kUserPassword));
    ui.has_password = true;
  }
  u.user = std::move(ui);
  return Ok();
}

// raw_path is kept only when the input differs from the default encoding of its decoded form. For
// example, "/a%2Fb" decodes to "/a/b", which encodes back as "/a/b", so "/a%2Fb" is kept.
Status SetPath(URL& u, std::string_view p) {
  MIRELO_ASSIGN_OR_RETURN(u.path, Unescape(p, Mode::kPath));
  std::string esc = Escape(u.path, Mode::kPath);
  u.raw_path = p == esc ? "" : std::string(p);
  return Ok();
}

Status SetFragment(URL& u, std::string_view f) {
  MIRELO_ASSIGN_OR_RETURN(u.fragment, Unescape(f, Mode::kFragment));
  std::string esc = Escape(u.fragment, Mode::kFragment);
  u.raw_fragment = f == esc ? "" : std::string(f);
  return Ok();
}

Result<URL> ParseNoFragment(std::string_view raw) {
  if (HasCTLByte(raw))
    return Fail(std::string("net/url: invalid control character in URL"));
  URL u;
  // "*" alone is the request target for a whole server and is kept as the path.
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  MIRELO_ASSIGN_OR_RETURN(auto scheme_rest, GetScheme(raw));
  u.scheme = strx::Lower(scheme_rest.first);
  std::string_view rest = scheme_rest.second;

  // The only '?' is the last byte, so an empty query is recorded by force_query; otherwise the
  // first '?' splits, and "a?b?" gives raw_query "b?".
  if (!rest.empty() && rest.back() == '?' &&
      rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else {
    size_t q = rest.find('?');
    if (q != std::string_view::npos) {
      u.raw_query = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
  }

  if (rest.empty() || rest[0] != '/') {
    // With a scheme and no leading '/', everything left is opaque, as in "mailto:x@y".
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // "a:b/c" without a scheme would read back as a scheme; refuse it.
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos &&
        (slash == std::string_view::npos || colon < slash)) {
      return Fail(
          std::string("first path segment in URL cannot contain colon"));
    }
  }

  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") &&
      rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    std::string_view tail;
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      tail = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    MIRELO_RETURN_IF_ERROR(ParseAuthority(authority, u));
    rest = tail;
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    // For example "file:/x": a scheme and one slash with no authority; String() then writes no
    // "//".
    u.omit_host = true;
  }
  MIRELO_RETURN_IF_ERROR(SetPath(u, rest));
  return u;
}

// Merges ref into base (a relative ref replaces the last segment of base), then removes dot
// segments. Trace for base "/a/b/c" and ref "../d": full is "/a/b/../d", dst grows to "//a/b",
// ".." cuts it to "//a", "d" makes "//a/d", and the doubled leading slash is dropped to give
// "/a/d".
std::string ResolvePath(const std::string& base, const std::string& ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full =
        (i == std::string::npos ? std::string() : base.substr(0, i + 1)) + ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      // A ".." above the root leaves just "/".
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  // A path ending in "." or ".." names a directory, so a trailing slash is kept.
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

std::string UserString(const UserInfo& ui) {
  std::string s = Escape(ui.username, Mode::kUserPassword);
  if (ui.has_password) s += ":" + Escape(ui.password, Mode::kUserPassword);
  return s;
}

}  // namespace

// Splits at the first '#'; the fragment is decoded only after the rest has parsed. Errors are
// wrapped with the quoted input and keep the inner error as their cause.
Result<URL> ParseURL(std::string_view raw) {
  std::string_view rest = raw;
  std::string_view frag;
  bool has_frag = false;
  size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    rest = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
    has_frag = true;
  }
  auto wrap = [&](const encerr::Error& e) {
    return encerr::Error::WithCause(
        "parse " + encerr::Quote(raw) + ": " + e.Text(), e);
  };
  auto u = ParseNoFragment(rest);
  if (!u) return Fail(wrap(u.error()));
  if (has_frag) {
    auto st = SetFragment(*u, frag);
    if (!st) return Fail(wrap(st.error()));
  }
  return u;
}

std::string URL::EscapedPath() const {
  // A raw_path is reused only if it is validly encoded and still decodes to path, so a path
  // changed after parsing is escaped again.
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto f = Unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) buf = scheme + ":";
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      // An omit_host URL with no host and no user writes only "scheme:" before its path.
      if (!(omit_host && host.empty() && !user)) {
        // With host, path and user all empty, "http:" is written without "//".
        if (!host.empty() || !path.empty() || user) buf += "//";
        if (user) buf += UserString(*user) + "@";
        if (!host.empty()) buf += Escape(host, Mode::kHost);
      }
    }
    std::string p = EscapedPath();
    // A relative path after a host gets a '/' so it does not merge with the host.
    if (!p.empty() && p[0] != '/' && !host.empty()) buf.push_back('/');
    if (buf.empty()) {
      // A first segment with a colon would read back as a scheme.
      size_t slash = p.find('/');
      std::string_view seg = std::string_view(p).substr(0, slash);
      if (seg.find(':') != std::string_view::npos) buf = "./";
    }
    buf += p;
  }
  // force_query writes a bare "?"; an empty fragment writes no "#".
  if (force_query || !raw_query.empty()) buf += "?" + raw_query;
  if (!fragment.empty()) buf += "#" + EscapedFragment();
  return buf;
}

std::string URL::Redacted() const {
  if (!user || !user->has_password) return String();
  // The password is replaced in a copy, so this URL keeps its password.
  URL copy = *this;
  copy.user->password = "xxxxx";
  return copy.String();
}

// For "[::1]:80" the ":80" is removed and then the brackets, giving "::1". For "[::1]" the last
// colon is followed by "1]", which is no port, so only the brackets go.
std::string URL::Hostname() const {
  std::string h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string::npos &&
      ValidOptionalPort(std::string_view(h).substr(colon))) {
    h.resize(colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
    h = h.substr(1, h.size() - 2);
  return h;
}

std::string URL::Port() const {
  size_t colon = host.rfind(':');
  // A host such as "h:" passes with an empty port, so the result is empty.
  if (colon != std::string::npos &&
      ValidOptionalPort(std::string_view(host).substr(colon))) {
    std::string port = host.substr(colon + 1);
    // "[::1]" has colons inside the brackets but no port.
    if (host.find(']', colon) == std::string::npos) return port;
  }
  return "";
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.substr(0, 2) == "//") {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  // If the merged path fails to decode, it is stored as it stands.
  auto set_path = [&](const std::string& p) {
    // ResolvePath yields an encoded path that came from valid parts.
    if (!SetPath(url, p)) url.path = p;
  };
  // A ref with its own scheme, host or user is kept as it is; only dot segments are removed from
  // its path, and a missing scheme is taken from the base.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    set_path(ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user.reset();
    url.host.clear();
    url.path.clear();
    url.raw_path.clear();
    return url;
  }
  // A ref with an empty path and no query takes the base's query, and also the base's fragment
  // when it has none.
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = raw_query;
    if (ref.fragment.empty()) {
      url.fragment = fragment;
      url.raw_fragment = raw_fragment;
    }
  }
  if (ref.path.empty() && !opaque.empty()) {
    url.opaque = opaque;
    url.user.reset();
    url.host.clear();
    url.path.clear();
    url.raw_path.clear();
    return url;
  }
  // Otherwise authority and omit_host come from the base, and the paths are merged.
  url.host = host;
  url.user = user;
  url.omit_host = omit_host;
  set_path(ResolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

// The last colon separates the port. A bracketed host needs ']' just before that colon, and an
// unbracketed host may hold no other colon. "[::1]:80" gives ("::1", "80"), "a:b:c" fails, and
// "host:" gives an empty port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto err = [&](std::string_view why) {
    return Fail("address " + std::string(hp) + ": " + std::string(why));
  };
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return err("missing port in address");
  std::string host;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return err("missing ']' in address");
    if (end + 1 == hp.size()) return err("missing port in address");
    if (end + 1 != colon) return err("too many colons in address");
    host = std::string(hp.substr(1, end - 1));
  } else {
    host = std::string(hp.substr(0, colon));
    if (host.find(':') != std::string::npos)
      return err("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string::npos)
    return err("unexpected bracket in address");
  return std::pair<std::string, std::string>{host,
                                             std::string(hp.substr(colon + 1))};
}

// A host containing ':' is bracketed: "::1" and "80" give "[::1]:80".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

std::string QueryEscape(std::string_view s) {
  return Escape(s, Mode::kQueryComponent);
}
std::string PathEscape(std::string_view s) {
  return Escape(s, Mode::kPathSegment);
}
Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Mode::kQueryComponent);
}
Result<std::string> PathUnescape(std::string_view s) {
  return Unescape(s, Mode::kPathSegment);
}

// Pairs are split on '&'. A pair containing ';' is skipped with an error, empty pairs are skipped,
// and a key without '=' gets an empty value. Repeated keys gather their values in order, and only
// the first error reaches first_error.
QueryValues ParseQuery(std::string_view query,
                       std::optional<encerr::Error>* first_error) {
  QueryValues out;
  auto note = [&](encerr::Error e) {
    if (first_error && !first_error->has_value()) *first_error = std::move(e);
  };
  while (!query.empty()) {
    std::string_view key = query;
    size_t amp = query.find('&');
    if (amp != std::string_view::npos) {
      key = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      query = {};
    }
    if (key.find(';') != std::string_view::npos) {
      note(encerr::Error("invalid semicolon separator in query"));
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    size_t eq = key.find('=');
    if (eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = QueryUnescape(key);
    if (!k) {
      note(k.error());
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      note(v.error());
      continue;
    }
    out[*k].push_back(*v);
  }
  return out;
}

// Keys come out in std::map order. A key with an empty value list writes nothing.
std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += key + "=" + QueryEscape(v);
    }
  }
  return out;
}

}  // namespace mirelo::security
