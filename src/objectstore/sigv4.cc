/*
 * Signs S3 requests with AWS Signature Version 4. SignV4 rebuilds the canonical request from the
 * method, the URL text and the request's own headers, and hashes it into a string to sign under a
 * date/region/service scope. It then writes the signature into the Authorization header. SignV4
 * escapes nothing itself, so the path and query must already be in their sent form, which
 * AwsEscape produces. AmzDateNow supplies the timestamp, and its first eight characters also
 * become the scope date.
 */
#include "objectstore/sigv4.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "security/url.h"
#include "strx/ascii.h"

namespace mirelo::objectstore {
namespace {

// Host as a signer sees it: without the default port of the scheme.
std::string SigningHost(const security::URL& u) {
  // When the port is the scheme default (80 for http, 443 for https), that many characters plus
  // one more are cut from the end of host, so the signed value carries no default port.
  std::string port = u.Port();
  if ((u.scheme == "http" && port == "80") ||
      (u.scheme == "https" && port == "443")) {
    return u.host.substr(0, u.host.size() - port.size() - 1);
  }
  return u.host;
}

// Collapses runs of spaces and trims, as the canonical header form wants.
std::string TrimAll(std::string_view v) {
  // A whitespace run only sets the flag, and the flag turns true only once something has been
  // written. So leading whitespace is dropped, trailing whitespace never emits its space, and "  a
  // \t b " becomes "a b".
  std::string out;
  bool space = false;
  for (char ch : v) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(ch);
  }
  return out;
}

// Splits on "&" and at the first "=", sorts the pairs by name then value, and rejoins them
// unescaped. For example, "b=2&a&c=1=x" becomes "a=&b=2&c=1=x". An empty query gives an empty
// string, and a trailing "&" adds an empty pair that prints as "=".
std::string CanonicalQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (!raw.empty() && start <= raw.size()) {
    size_t amp = raw.find('&', start);
    std::string_view part = raw.substr(
        start, amp == std::string_view::npos ? raw.size() - start
                                             : amp - start);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(std::string(part), "");
    } else {
      pairs.emplace_back(std::string(part.substr(0, eq)),
                         std::string(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

}  // namespace

std::string AwsEscape(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Works on unsigned bytes, so a UTF-8 letter becomes one %XX per byte and the kHex indexes stay
  // within 0-15. With keep_slash false, "a b/c" becomes "a%20b%2Fc".
  for (unsigned char ch : s) {
    bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                 (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' ||
                 ch == '.' || ch == '~' || (keep_slash && ch == '/');
    if (plain) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

Status SignV4(std::string_view method, std::string_view url,
              httpc::Headers& headers, std::string_view payload_hash,
              const SigningKey& key, std::string_view amz_date) {
  Result<security::URL> parsed = security::ParseURL(url);
  if (!parsed || parsed->host.empty()) {
    return Fail(encerr::Error("sigv4: the request URL does not parse"));
  }
  // The date and payload hash are set before the headers are collected, so both are signed. Any
  // earlier Authorization is removed so it is not signed into the new one.
  headers.Set("X-Amz-Date", amz_date);
  headers.Set("X-Amz-Content-SHA256", payload_hash);
  headers.Del("Authorization");

  // std::map keeps the lower-cased names sorted, as both the canonical header block and
  // SignedHeaders need. A repeated header name gets its values joined with commas.
  std::map<std::string, std::string> signed_values;
  for (const httpc::Header& h : headers.list()) {
    std::string name = strx::Lower(h.name);
    if (name == "user-agent" || name == "expect" ||
        name == "x-amzn-trace-id") {
      continue;
    }
    std::string value = TrimAll(h.value);
    auto [it, fresh] = signed_values.emplace(name, value);
    if (!fresh) it->second += "," + value;
  }
  // A Host header the caller set is kept; otherwise the URL's host is signed.
  if (!signed_values.contains("host")) {
    signed_values["host"] = SigningHost(*parsed);
  }
  std::string canonical_headers;
  std::string signed_names;
  for (const auto& [name, value] : signed_values) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_names.empty()) signed_names += ';';
    signed_names += name;
  }
  // Path and query exactly as they go out on the request line.
  std::string_view rest = url.substr(url.find("://") + 3);
  size_t slash = rest.find('/');
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t q = rest.find('?');
  std::string path(rest.substr(0, q));
  std::string_view query =
      q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  if (path.empty()) path = "/";
  std::string canonical = std::string(method) + "\n" + path + "\n" +
                          CanonicalQuery(query) + "\n" +
                          canonical_headers + "\n" + signed_names + "\n" +
                          std::string(payload_hash);

  // The scope date is the YYYYMMDD part, the first eight characters of amz_date.
  std::string date(amz_date.substr(0, 8));
  std::string scope =
      date + "/" + key.region + "/" + key.service + "/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" +
                        scope + "\n" +
                        codec::HexEncode(codec::SHA256(canonical));
  // The secret is chained through HMAC-SHA256 with the date, region, service and the fixed
  // terminator, each step keyed by the result of the previous one.
  std::string k = codec::HMACSHA256("AWS4" + key.secret_key, date);
  k = codec::HMACSHA256(k, key.region);
  k = codec::HMACSHA256(k, key.service);
  k = codec::HMACSHA256(k, "aws4_request");
  std::string signature = codec::HexEncode(codec::HMACSHA256(k, to_sign));
  headers.Set("Authorization", "AWS4-HMAC-SHA256 Credential=" +
                                   key.access_key + "/" + scope +
                                   ", SignedHeaders=" + signed_names +
                                   ", Signature=" + signature);
  return {};
}

// Uses UTC through gmtime_r, which gives the sixteen-character YYYYMMDD'T'HHMMSS'Z' form.
std::string AmzDateNow() {
  std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace mirelo::objectstore
