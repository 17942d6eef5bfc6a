/*
 * Decides which hosts and addresses outbound requests may reach. Both guards go through Resolve,
 * which trims the name and checks it against a host predicate. The name is then parsed as an
 * address literal or resolved, and every resulting address must pass an address predicate. The
 * address ranges live in one table built once and shared read-only. SystemLookup runs getaddrinfo
 * on a detached thread so a cancelled context can return without waiting for the resolver.
 */
#include "security/guard.h"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "encerr/error.h"
#include "strx/ascii.h"

namespace mirelo::security {
namespace {

using encerr::Error;

// Cloud platforms serve virtual-machine metadata under these names.
constexpr std::array<std::string_view, 4> kMetadataHosts = {
    "metadata.google.internal", "metadata.goog", "metadata", "instance-data"};

// Compared after Normalize, so case and one trailing dot do not matter.
constexpr std::array<std::string_view, 9> kBlockedHosts = {
    "localhost",
    "localhost.localdomain",
    "metadata.google.internal",
    "metadata.goog",
    "metadata",
    "instance-data",
    "kubernetes",
    "kubernetes.default",
    "kubernetes.default.svc"};

// Matched with ends_with, so the leading dot is needed: "x.local" is blocked but bare "local" is
// not.
constexpr std::array<std::string_view, 3> kBlockedSuffixes = {
    ".localhost", ".local", ".internal"};

struct Tables {
  std::vector<Network> strict;    // every range the strict guard refuses
  std::vector<Network> metadata;  // ranges the lighter guard refuses
  IP metadata_v4;
  IP metadata_v6;
};

std::vector<Network> Nets(std::initializer_list<std::string_view> cidrs) {
  std::vector<Network> out;
  // Dereferences the parse result without checking, so every literal given here must parse.
  for (auto c : cidrs) out.push_back(*Network::Parse(c));
  return out;
}

// Built on the first call; static-initialisation rules make concurrent first calls construct it
// once. The pointer is never deleted, so the table stays valid even during static destruction.
const Tables& GuardTables() {
  static const Tables* t = [] {
    auto* t = new Tables;
    t->strict = Nets({
        "127.0.0.0/8", "::1/128",  // loopback
        "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7",  // private
        "0.0.0.0/32", "::/128",         // unspecified
        "224.0.0.0/4", "ff00::/8",      // multicast
        "169.254.0.0/16", "fe80::/10",  // link-local
        "100.64.0.0/10", "198.18.0.0/15",
        "2001:db8::/32",  // shared, bench, doc
        "240.0.0.0/4",    // reserved, broadcast
    });
    // Link-local multicast (224.0.0.0/24, ff02::/16) lies inside multicast.
    t->metadata = Nets({"0.0.0.0/32", "::/128", "224.0.0.0/4", "ff00::/8",
                        "169.254.0.0/16", "fe80::/10"});
    t->metadata_v4 = *IP::Parse("169.254.169.254");
    t->metadata_v6 = *IP::Parse("fd00:ec2::254");
    return t;
  }();
  return *t;
}

// Filled before the first request is served, read-only afterwards.
[[maybe_unused]] const Tables& kWarmTables = GuardTables();

// Lowercases, trims and drops only one trailing dot: "Metadata.Goog." becomes "metadata.goog",
// while "a.." keeps one dot.
std::string Normalize(std::string_view host) {
  std::string s = strx::Lower(strx::TrimSpace(host));
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Trims like Normalize but keeps case. This form goes to the resolver, so a lookup receives
// "LOCALHOST" rather than "localhost".
std::string_view TrimDot(std::string_view host) {
  host = strx::TrimSpace(host);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view s) {
  for (auto e : set) {
    if (e == s) return true;
  }
  return false;
}

Error InvalidURL(std::string message) {
  return Error::New("invalid_url", std::move(message));
}

// Shared by both URL parsers. Empty text gets the required message. Unparsable text, or a URL
// without host or scheme, gets a fixed message. Any scheme other than http or https gets
// scheme_message, with the scheme in the details.
Result<URL> ParseShape(std::string_view raw, const char* required,
                       const char* scheme_message) {
  std::string_view s = strx::TrimSpace(raw);
  if (s.empty()) return Fail(InvalidURL(required));
  auto u = ParseURL(s);
  if (!u || u->host.empty() || u->scheme.empty())
    return Fail(InvalidURL("The URL is not valid."));
  if (u->scheme != "http" && u->scheme != "https") {
    return Fail(
        Error::New("invalid_url", scheme_message, {{"scheme", u->scheme}}));
  }
  return u;
}

Error Unreachable() {
  return Error::New("url_unreachable", "The URL could not be reached.");
}

// The host name is checked first, and a literal address then needs no lookup. Every resolved
// address is checked, and one blocked address refuses the host even when the others are public.
Result<std::vector<IP>> Resolve(const ctx::Context& c,
                                std::string_view raw_host,
                                const LookupIP& lookup,
                                bool (*blocked_host)(std::string_view),
                                bool (*blocked_ip)(const IP&),
                                const char* refusal) {
  std::string host(TrimDot(raw_host));
  auto refuse = [&] { return Fail(Error::New("url_not_allowed", refusal)); };
  // A host that is empty after trimming is refused, not reported as unreachable.
  if (host.empty() || blocked_host(host)) return refuse();
  if (auto ip = IP::Parse(host)) {
    if (blocked_ip(*ip)) return refuse();
    return std::vector<IP>{*ip};
  }
  auto ips = lookup ? lookup(c, host) : SystemLookup(c, host);
  // A failing lookup and an empty answer both become url_unreachable; the lookup's own error text
  // is dropped.
  if (!ips || ips->empty()) return Fail(Unreachable());
  for (const IP& ip : *ips) {
    if (blocked_ip(ip)) return refuse();
  }
  return ips;
}

// Held by both the caller and the detached worker through a shared_ptr, so it stays alive
// whichever finishes last.
struct LookupState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;               // guarded by mu
  Result<std::vector<IP>> result;  // guarded by mu
};

}  // namespace

Result<std::vector<IP>> SystemLookup(const ctx::Context& c,
                                     const std::string& host) {
  // A context that has already ended returns before any thread is started.
  if (auto err = c.Err()) return Fail(Error::Wrap("lookup " + host, *err));
  auto st = std::make_shared<LookupState>();
  // getaddrinfo cannot be interrupted; the worker finishes on its own and
  // its answer is dropped when the caller has gone.
  std::thread([st, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, each address can come back once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    Result<std::vector<IP>> out;
    if (rc != 0) {
      std::string why = rc == EAI_NONAME ? "no such host" : gai_strerror(rc);
      out = Fail(Error::Tagged("dns", "lookup " + host + ": " + why));
    } else {
      std::vector<IP> ips;
      for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        // Families other than IPv4 and IPv6 leave ip empty and are dropped. A repeated address
        // keeps only its first position, so resolver order survives.
        IP ip;
        if (a->ai_family == AF_INET) {
          auto* sa = reinterpret_cast<sockaddr_in*>(a->ai_addr);
          ip = IP::FromBytes(reinterpret_cast<uint8_t*>(&sa->sin_addr), 4);
        } else if (a->ai_family == AF_INET6) {
          auto* sa = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
          ip = IP::FromBytes(sa->sin6_addr.s6_addr, 16);
        }
        bool seen = false;
        for (const IP& e : ips) seen = seen || e == ip;
        if (ip.present() && !seen) ips.push_back(ip);
      }
      freeaddrinfo(res);
      out = std::move(ips);
    }
    // Written under the lock so the waiter never sees done set without the result.
    std::lock_guard<std::mutex> lock(st->mu);
    st->result = std::move(out);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(st->mu);
  // Waits in 10 ms slices and checks the context at each wake. A cancel is noticed within about 10
  // ms even though the worker cannot be told to stop.
  while (!st->done) {
    if (auto err = c.Err()) return Fail(Error::Wrap("lookup " + host, *err));
    st->cv.wait_for(lock, std::chrono::milliseconds(10));
  }
  // Copied out while the lock is held.
  return st->result;
}

Result<URL> ParseHTTPURL(std::string_view raw) {
  return ParseShape(raw, "A dataset URL is required.",
                    "Only http and https URLs can be imported.");
}

Result<URL> ParseOutboundURL(std::string_view raw) {
  MIRELO_ASSIGN_OR_RETURN(URL u,
                          ParseShape(raw, "A URL is required.",
                                     "Only http and https URLs are allowed."));
  // Any user information, even a name without a password, is refused here; ParseHTTPURL lets it
  // through.
  if (u.user) {
    return Fail(InvalidURL(
        "Do not put credentials in the URL. Use authentication or headers."));
  }
  return u;
}

bool BlockedHost(std::string_view host) {
  std::string h = Normalize(host);
  // An empty name counts as blocked.
  if (h.empty() || In(kBlockedHosts, h)) return true;
  for (auto suffix : kBlockedSuffixes) {
    if (h.ends_with(suffix)) return true;
  }
  return false;
}

bool BlockedIP(const IP& raw) {
  IP ip = raw.Unmap();
  if (!ip.present()) return true;
  for (const Network& n : GuardTables().strict) {
    if (n.Contains(ip)) return true;
  }
  return false;
}

Result<std::vector<IP>> ResolvePublicIPs(const ctx::Context& c,
                                         std::string_view host,
                                         const LookupIP& lookup) {
  return Resolve(c, host, lookup, BlockedHost, BlockedIP,
                 "This URL points to a private or local network address and "
                 "cannot be imported.");
}

bool BlockedMetadataHost(std::string_view host) {
  std::string h = Normalize(host);
  if (h.empty() || In(kMetadataHosts, h)) return true;
  if (auto ip = IP::Parse(h)) return BlockedMetadataIP(*ip);
  return false;
}

bool BlockedMetadataIP(const IP& raw) {
  IP ip = raw.Unmap();
  if (!ip.present()) return true;
  const Tables& t = GuardTables();
  if (ip == t.metadata_v4 || ip == t.metadata_v6) return true;
  for (const Network& n : t.metadata) {
    if (n.Contains(ip)) return true;
  }
  return false;
}

Result<std::vector<IP>> ResolveTrustedIPs(const ctx::Context& c,
                                          std::string_view host,
                                          const LookupIP& lookup) {
  return Resolve(c, host, lookup, BlockedMetadataHost, BlockedMetadataIP,
                 "This URL is not allowed.");
}

// Returns the parsed host as written, with its case kept.
std::string DisplayHost(std::string_view raw) {
  auto u = ParseURL(strx::TrimSpace(raw));
  if (!u) return "";
  return u->host;
}

}  // namespace mirelo::security
