// URLs and hosts as users type them: the reference parser with its
// serialising and resolution, the query and escape helpers, and the address
// guards' host and address parsing (name resolution replaced by a fixed
// answer, so nothing leaves the process).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.h"
#include "fuzz_support.h"
#include "security/address.h"
#include "security/guard.h"
#include "security/url.h"

namespace sec = mirelo::security;
using mirelo::fuzz::Check;

namespace {

void CheckIP(std::string_view text) {
  auto ip = sec::IP::Parse(text);
  if (!ip) return;
  Check(ip->present(), "parsed address is absent", text);
  auto again = sec::IP::Parse(ip->String());
  Check(again.has_value() && *again == *ip, "address text does not read back", text);
  (void)sec::BlockedIP(*ip);
  (void)sec::BlockedMetadataIP(*ip);
}

void CheckGuards(std::string_view host) {
  static const sec::LookupIP lookup = [](const mirelo::ctx::Context&,
                                         const std::string&)
      -> mirelo::Result<std::vector<sec::IP>> {
    return std::vector<sec::IP>{sec::IP::V4(93, 184, 216, 34)};
  };
  const auto c = mirelo::ctx::Context::Background();
  auto pub = sec::ResolvePublicIPs(c, host, lookup);
  if (pub) {
    Check(!sec::BlockedHost(host), "strict guard let a blocked host through", host);
    for (const sec::IP& ip : *pub) {
      Check(!sec::BlockedIP(ip), "strict guard let a blocked address through", host);
    }
  }
  (void)sec::ResolveTrustedIPs(c, host, lookup);
}

void CheckURL(std::string_view raw) {
  auto u = sec::ParseURL(raw);
  if (!u) {
    (void)u.error().Text();
    return;
  }
  const std::string text = u->String();
  (void)u->Redacted();
  (void)u->EscapedPath();
  (void)u->EscapedFragment();
  (void)u->RequestURI();
  const std::string hostname = u->Hostname();
  (void)u->Port();

  // What the server writes out must read back as the same reference. Two
  // shapes do not, as with the parser this one follows, and neither can pass
  // the guards: an IPv6 zone (a byte above 0x7f is taken raw in a zone but
  // refused when escaped, which is how it is written out:
  // "http://[fe80::1%25eth\xfc0]/"), and a path starting with "//" without a
  // host ("ss:/%2F(x" is written "ss://%28x", which reads as an authority).
  const bool authority_like_path = u->host.empty() && u->path.starts_with("//");
  if (hostname.find('%') == std::string::npos && !authority_like_path) {
    auto again = sec::ParseURL(text);
    Check(again.has_value(), "serialised URL does not parse", text);
    Check(again->String() == text, "serialised URL reads back differently", text);
  }

  CheckIP(hostname);
  CheckGuards(hostname);

  auto hp = sec::SplitHostPort(u->host);
  if (hp) {
    auto joined = sec::SplitHostPort(sec::JoinHostPort(hp->first, hp->second));
    Check(joined.has_value() && *joined == *hp, "host and port do not join back", u->host);
  }

  std::optional<mirelo::encerr::Error> bad;
  sec::QueryValues q = sec::ParseQuery(u->raw_query, &bad);
  if (!bad) {
    sec::QueryValues back = sec::ParseQuery(sec::EncodeQuery(q));
    Check(back == q, "encoded query reads back differently", u->raw_query);
  }

  static const sec::URL base = *sec::ParseURL("http://a/b/c/d;p?q");
  (void)base.ResolveReference(*u).String();
  (void)u->ResolveReference(base).String();
  (void)u->ResolveReference(*u).String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  CheckURL(text);
  (void)sec::ParseHTTPURL(text);
  (void)sec::ParseOutboundURL(text);
  (void)sec::DisplayHost(text);

  CheckIP(text);
  CheckGuards(text);
  (void)sec::BlockedMetadataHost(text);
  if (auto net = sec::Network::Parse(text)) {
    (void)net->Contains(sec::IP::V4(10, 1, 2, 3));
    (void)net->Contains(*sec::IP::Parse("fd00::1"));
  }

  const std::string s(text);
  auto qu = sec::QueryUnescape(sec::QueryEscape(s));
  Check(qu.has_value() && *qu == s, "query escape does not undo");
  auto pu = sec::PathUnescape(sec::PathEscape(s));
  Check(pu.has_value() && *pu == s, "path escape does not undo");
  (void)sec::QueryUnescape(s);
  (void)sec::PathUnescape(s);
  return 0;
}
