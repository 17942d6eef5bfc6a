/*
 * Parses, prints and compares IPv4 and IPv6 addresses through inet_pton and inet_ntop. Every IP is
 * built by FromBytes, so its length is 0, 4 or 16. Network::Parse reuses IP::Parse for the base
 * address, and Contains unmaps the address before it compares prefix bytes.
 */
#include "security/address.h"

#include <arpa/inet.h>

#include <cstring>

namespace mirelo::security {

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  return FromBytes(bytes, 4);
}

IP IP::FromBytes(const uint8_t* bytes, size_t len) {
  IP ip;
  // Any other length gives the absent IP (length zero), and no bytes are read.
  if (len != 4 && len != 16) return ip;
  std::memcpy(ip.bytes_.data(), bytes, len);
  ip.len_ = static_cast<uint8_t>(len);
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // The copy gives inet_pton the NUL-terminated string it needs; the 64-character cap is applied
  // first.
  std::string s(text);
  uint8_t buf[16];
  // inet_pton refuses leading zeros in dotted parts and zones in IPv6.
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) return FromBytes(buf, 4);
    return std::nullopt;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return FromBytes(buf, 16);
  return std::nullopt;
}

IP IP::Unmap() const {
  if (len_ != 16) return *this;
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0,    0,
                                          0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes_.data(), kPrefix, 12) != 0) return *this;
  return FromBytes(bytes_.data() + 12, 4);
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (len_ == 4) return inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
  if (len_ == 16) return inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  return "";
}

std::optional<Network> Network::Parse(std::string_view cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IP::Parse(cidr.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view bits = cidr.substr(slash + 1);
  // At most three digits keep n below 1000; leading zeros are accepted, so "08" gives 8.
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > static_cast<int>(ip->size() * 8)) return std::nullopt;
  Network net;
  net.base_ = *ip;
  net.bits_ = n;
  return net;
}

bool Network::Contains(const IP& raw) const {
  IP ip = raw.Unmap();
  if (!ip.present() || ip.size() != base_.size()) return false;
  int full = bits_ / 8;
  if (std::memcmp(ip.data(), base_.data(), full) != 0) return false;
  int rest = bits_ % 8;
  if (rest == 0) return true;
  // Worked case fc00::/7: full is 0, rest is 7 and mask is 0xfe, so fd00::1 matches because 0xfd &
  // 0xfe equals 0xfc. With bits_ at 0, every same-family address matches.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.data()[full] & mask) == (base_.data()[full] & mask);
}

}  // namespace mirelo::security
