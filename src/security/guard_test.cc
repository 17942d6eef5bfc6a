// Addresses the guards pass or refuse wrongly; lookups that ignore cancel.
#include "security/guard.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

namespace mirelo::security {
namespace {

// Must match the refusal text in ResolvePublicIPs word for word, because the tests compare
// messages exactly.
constexpr char kStrictRefusal[] =
    "This URL points to a private or local network address and cannot be "
    "imported.";
constexpr char kLightRefusal[] = "This URL is not allowed.";

// Dereferences the parse result, so only valid literals may be passed.
IP Addr(const char* s) { return *IP::Parse(s); }

// A resolver over a fixed table that counts its calls; unknown names fail.
struct FakeDNS {
  // Keyed by the exact string the guard passes: trimmed and without its trailing dot, but not
  // lowercased.
  std::map<std::string, std::vector<IP>> names;
  int calls = 0;
  // The lambda captures this, so the FakeDNS must outlive every LookupIP it hands out. Lookups
  // from both guards increment the same calls counter.
  LookupIP Lookup() {
    return [this](const ctx::Context&,
                  const std::string& host) -> Result<std::vector<IP>> {
      ++calls;
      auto it = names.find(host);
      if (it == names.end())
        return Fail(encerr::Error("lookup " + host + ": no such host"));
      return it->second;
    };
  }
};

struct GuardCase {
  const char* host;
  bool strict_refuses;
  bool light_refuses;
};

TEST(GuardTest, RefusalTablePerGuard) {
  FakeDNS dns;
  dns.names["printer.local"] = {Addr("192.168.1.20")};
  dns.names["mixed.example"] = {Addr("93.184.216.34"), Addr("10.1.2.3")};
  dns.names["public.example"] = {Addr("93.184.216.34"),
                                 Addr("2606:2800:220:1::1")};
  dns.names["meta.example"] = {Addr("93.184.216.34"),
                               Addr("::ffff:169.254.169.254")};
  // The lighter guard resolves local names like any other.
  dns.names["LOCALHOST"] = {Addr("127.0.0.1")};
  dns.names["kubernetes.default.svc"] = {Addr("10.96.0.1")};
  dns.names["a.b.internal"] = {Addr("10.0.0.9")};
  const GuardCase cases[] = {
      {"LOCALHOST.", true, false},
      {"metadata.google.internal", true, true},
      {"Metadata.Goog.", true, true},
      {"metadata", true, true},
      {"instance-data", true, true},
      {"kubernetes.default.svc", true, false},
      {"printer.local", true, false},
      {"a.b.internal", true, false},
      {"169.254.169.254", true, true},
      {"169.254.10.1", true, true},
      {"fd00:ec2::254", true, true},
      {"fe80::1", true, true},
      {"224.0.0.251", true, true},
      {"ff02::1", true, true},
      {"0.0.0.0", true, true},
      {"::", true, true},
      {"127.0.0.1", true, false},
      {"::1", true, false},
      {"10.0.0.1", true, false},
      {"::ffff:10.0.0.1", true, false},
      {"172.16.5.4", true, false},
      {"192.168.1.10", true, false},
      {"fc00::5", true, false},
      {"100.64.0.1", true, false},
      {"198.18.0.1", true, false},
      {"2001:db8::1", true, false},
      {"240.0.0.1", true, false},
      {"255.255.255.255", true, false},
      {"mixed.example", true, false},
      {"meta.example", true, true},
      {"8.8.8.8", false, false},
      {"172.32.0.1", false, false},
      {"public.example", false, false},
  };
  auto ctx = ctx::Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto strict = ResolvePublicIPs(ctx, c.host, dns.Lookup());
    if (c.strict_refuses) {
      // ASSERT ends this row before error() could be read on a success.
      ASSERT_FALSE(strict.has_value());
      EXPECT_EQ(strict.error().code(), "url_not_allowed");
      EXPECT_EQ(strict.error().message(), kStrictRefusal);
    } else {
      EXPECT_TRUE(strict.has_value());
    }
    auto light = ResolveTrustedIPs(ctx, c.host, dns.Lookup());
    if (c.light_refuses) {
      ASSERT_FALSE(light.has_value());
      EXPECT_EQ(light.error().code(), "url_not_allowed");
      EXPECT_EQ(light.error().message(), kLightRefusal);
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is never read
      // on a success.
      EXPECT_TRUE(light.has_value()) << light.error().Text();
    }
  }
}

TEST(GuardTest, LookupOrderUnmappingAndUnreachable) {
  FakeDNS dns;
  dns.names["printer.local"] = {Addr("192.168.1.20")};
  dns.names["mixed.example"] = {Addr("93.184.216.34"), Addr("10.1.2.3")};
  dns.names["empty.example"] = {};
  auto ctx = ctx::Context::Background();

  // The strict guard refuses local suffixes without asking the resolver.
  EXPECT_FALSE(
      ResolvePublicIPs(ctx, "printer.local", dns.Lookup()).has_value());
  // Zero calls shows the suffix check runs before any lookup.
  EXPECT_EQ(dns.calls, 0);
  // The trailing dot is dropped, so the key "printer.local" is found and the count rises to one.
  auto light = ResolveTrustedIPs(ctx, "printer.local.", dns.Lookup());
  ASSERT_TRUE(light.has_value());
  EXPECT_EQ(dns.calls, 1);

  // The surrounding spaces are trimmed, and the answer keeps the resolver's order even though the
  // second address is private.
  auto both = ResolveTrustedIPs(ctx, " mixed.example ", dns.Lookup());
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].String(), "93.184.216.34");
  EXPECT_EQ((*both)[1].String(), "10.1.2.3");

  // Literals come back unchanged, without a lookup.
  auto lit = ResolveTrustedIPs(ctx, "192.168.1.10", dns.Lookup());
  ASSERT_TRUE(lit.has_value());
  EXPECT_EQ((*lit)[0].String(), "192.168.1.10");

  // A failing lookup and an empty answer give the same unreachable error from both guards.
  for (const char* host : {"nowhere.example", "empty.example"}) {
    SCOPED_TRACE(host);
    for (auto r : {ResolvePublicIPs(ctx, host, dns.Lookup()),
                   ResolveTrustedIPs(ctx, host, dns.Lookup())}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), "url_unreachable");
      EXPECT_EQ(r.error().message(), "The URL could not be reached.");
    }
  }
  // Blank hosts get each guard's refusal text, not the unreachable error.
  auto empty_strict = ResolvePublicIPs(ctx, "  ", dns.Lookup());
  auto empty_light = ResolveTrustedIPs(ctx, "", dns.Lookup());
  EXPECT_EQ(empty_strict.error().message(), kStrictRefusal);
  EXPECT_EQ(empty_light.error().message(), kLightRefusal);

  // A default IP is not present, so both predicates refuse it.
  EXPECT_TRUE(BlockedIP(IP()));
  EXPECT_TRUE(BlockedMetadataIP(IP()));
  EXPECT_FALSE(BlockedHost("local"));  // a bare suffix is a plain name
}

// Needs a system resolver that knows localhost. The cancelled context returns at the first check,
// before any lookup thread starts.
TEST(GuardTest, SystemLookupResolvesLocalhostAndHonoursCancel) {
  auto ctx = ctx::Context::Background();
  auto ips = SystemLookup(ctx, "localhost");
  ASSERT_TRUE(ips.has_value()) << ips.error().Text();
  ASSERT_FALSE(ips->empty());
  auto done = ctx.WithCancel();
  done.Cancel();
  EXPECT_FALSE(SystemLookup(done, "localhost").has_value());
}

struct ShapeCase {
  const char* raw;
  const char* http_message;      // empty: accepted
  const char* outbound_message;  // empty: accepted
};

// An empty message means the parser must accept the input. Otherwise the code must be invalid_url
// with exactly that message.
TEST(URLShapeTest, ImportAndOutboundParsers) {
  const ShapeCase cases[] = {
      {"  ", "A dataset URL is required.", "A URL is required."},
      {"https://example.com/a.zip", "", ""},
      {"HTTPS://example.com/", "", ""},
      {"//example.com/x", "The URL is not valid.", "The URL is not valid."},
      {"http://", "The URL is not valid.", "The URL is not valid."},
      {"http://[::1/", "The URL is not valid.", "The URL is not valid."},
      {"ftp://example.com/", "Only http and https URLs can be imported.",
       "Only http and https URLs are allowed."},
      {"https://user:pw@example.com/", "",
       "Do not put credentials in the URL. Use authentication or headers."},
      {"https://user@example.com/", "",
       "Do not put credentials in the URL. Use authentication or headers."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto h = ParseHTTPURL(c.raw);
    auto o = ParseOutboundURL(c.raw);
    for (auto [r, want] :
         {std::pair{&h, c.http_message}, std::pair{&o, c.outbound_message}}) {
      // want points at the expected message; an empty C string marks acceptance.
      if (*want == '\0') {
        EXPECT_TRUE(r->has_value());
        continue;
      }
      ASSERT_FALSE(r->has_value());
      EXPECT_EQ(r->error().code(), "invalid_url");
      EXPECT_EQ(r->error().message(), want);
    }
  }
  // The scheme detail is lower case although the input said "FTP". Only the scheme error carries
  // details; the credentials error has none.
  auto ftp = ParseOutboundURL("FTP://x/");
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().details()["scheme"], "ftp");
  EXPECT_FALSE(ParseOutboundURL("https://u@x/").error().has_details());

  // The host keeps its case and includes the port when one is written. Unparsable text or a bare
  // path gives empty text.
  EXPECT_EQ(DisplayHost(" https://Example.com:8443/x "), "Example.com:8443");
  EXPECT_EQ(DisplayHost("https://example.com/x"), "example.com");
  EXPECT_EQ(DisplayHost("http://[::1"), "");
  EXPECT_EQ(DisplayHost("/just/a/path"), "");
}

// Leading-zero octets, three-part addresses, zone suffixes and names are refused. A network
// matches an IPv4-mapped address by its IPv4 form, and a prefix longer than 32 is invalid for
// IPv4.
TEST(AddressTest, ParsingAndPrefixes) {
  EXPECT_FALSE(IP::Parse("010.0.0.1").has_value());
  EXPECT_FALSE(IP::Parse("1.2.3").has_value());
  EXPECT_FALSE(IP::Parse("fe80::1%eth0").has_value());
  EXPECT_FALSE(IP::Parse("example.com").has_value());
  EXPECT_EQ(IP::Parse("::ffff:10.0.0.1")->Unmap().String(), "10.0.0.1");
  EXPECT_EQ(IP::Parse("2001:DB8::1")->String(), "2001:db8::1");
  auto net = *Network::Parse("172.16.0.0/12");
  EXPECT_TRUE(net.Contains(Addr("172.31.255.255")));
  EXPECT_FALSE(net.Contains(Addr("172.32.0.0")));
  EXPECT_TRUE(net.Contains(Addr("::ffff:172.20.0.1")));
  EXPECT_FALSE(Network::Parse("10.0.0.0/33").has_value());
}

}  // namespace
}  // namespace mirelo::security
