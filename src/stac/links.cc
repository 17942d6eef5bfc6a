/*
 * Normalizes STAC link data: it matches relation names loosely, resolves link references against a
 * base URL, strips user information, fragments and secret-bearing query parameters from links, and
 * formats bounding boxes. Text comparisons first trim ASCII white space and lower-case through the
 * strx helpers. URL parsing, resolution and query encoding go through security::ParseURL and its
 * URL type. The functions keep no state and can be called in any order.
 */
#include "stac/links.h"

#include <charconv>

#include "security/url.h"
#include "strx/ascii.h"

namespace mirelo::stac {

bool LinkRelMatch(std::string_view rel, std::string_view wanted) {
  std::string r = strx::Lower(strx::TrimSpace(rel));
  std::string w = strx::Lower(strx::TrimSpace(wanted));
  if (r.empty() || w.empty()) return false;
  if (r == w) return true;
  // The suffix counts only after '/' or ':', so "ogc:data" matches "data" while "research" does
  // not match "search".
  if (r.size() > w.size() && r.ends_with(w)) {
    char before = r[r.size() - w.size() - 1];
    if (before == '/' || before == ':') return true;
  }
  // This matches anywhere in r, and bytes after wanted are not checked here, so
  // "a/rel/items-extra" also matches "items".
  return r.find("/rel/" + w) != std::string::npos;
}

std::string ResolveRef(std::string_view base, std::string_view ref) {
  std::string_view r = strx::TrimSpace(ref);
  if (r.empty()) return "";
  auto parsed = security::ParseURL(r);
  // A ref that fails to parse gives empty even when base is valid. A base that fails to parse
  // instead falls back to the parsed ref, unresolved.
  if (!parsed) return "";
  std::string_view b = strx::TrimSpace(base);
  if (b.empty()) return parsed->String();
  auto base_url = security::ParseURL(b);
  if (!base_url) return parsed->String();
  return base_url->ResolveReference(*parsed).String();
}

bool SignedQueryKey(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "sig", "apikey", "api_key", "secret", "password", "id_token", "access_token",
      "refresh_token", "authorization", "client_secret", "awsaccesskeyid", "signature",
      "x-amz-date", "x-amz-expires", "x-amz-algorithm", "x-amz-signature", "x-amz-credential",
      "x-amz-signature-v4", "x-amz-signedheaders", "x-amz-security-token"};
  std::string n = strx::Lower(strx::TrimSpace(name));
  for (std::string_view k : kNames) {
    if (n == k) return true;
  }
  // Beyond the exact names, any name with an x-amz or x-goog- prefix counts, and so does any name
  // containing "signature", such as "mysignature".
  return n.starts_with("x-amz") || n.starts_with("x-goog-") ||
         n.find("signature") != std::string::npos;
}

std::string PublicLink(std::string_view link, std::span<const std::string> secrets) {
  auto parsed = security::ParseURL(strx::TrimSpace(link));
  // Relative links such as "/relative?page=2" have no scheme or host and yield empty.
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) return "";
  security::URL u = std::move(*parsed);
  u.user.reset();
  u.fragment.clear();
  u.raw_fragment.clear();
  security::QueryValues values = security::ParseQuery(u.raw_query);
  for (auto it = values.begin(); it != values.end();) {
    bool drop = SignedQueryKey(it->first);
    for (const auto& v : it->second) {
      std::string_view tv = strx::TrimSpace(v);
      for (const auto& s : secrets) {
        // Secrets shorter than four bytes are ignored, so "abc" does not drop b=abc. A name is
        // dropped when any one of its values contains a secret.
        if (s.size() >= 4 && tv.find(s) != std::string_view::npos) drop = true;
      }
    }
    it = drop ? values.erase(it) : std::next(it);
  }
  u.raw_query = security::EncodeQuery(values);
  // Clearing force_query keeps a bare trailing "?" from being written when every parameter was
  // dropped.
  u.force_query = false;
  return u.String();
}

std::string JoinBBox(const std::vector<double>& bbox) {
  std::string out;
  for (size_t i = 0; i < bbox.size(); ++i) {
    char buf[512];
    // Fixed format with no precision gives the shortest digits that read back exactly, never an
    // exponent, so 1e21 prints as 1 followed by 21 zeros. 512 bytes holds any double written this
    // way.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, bbox[i], std::chars_format::fixed);
    if (i > 0) out += ",";
    // On a conversion error nothing is appended for that value, so the output has an empty field
    // between commas.
    out.append(buf, ec == std::errc() ? end : buf);
  }
  return out;
}

std::vector<double> BBox2D(const std::vector<double>& values) {
  // Six numbers are a 3-D box whose z values sit at indexes 2 and 5 and are skipped:
  // {1,2,100,3,4,200} gives {1,2,3,4}.
  if (values.size() == 6) return {values[0], values[1], values[3], values[4]};
  // Any other size of four or more keeps the first four numbers, so a five-number list gives its
  // first four.
  if (values.size() >= 4) return {values[0], values[1], values[2], values[3]};
  return {};
}

}  // namespace mirelo::stac
