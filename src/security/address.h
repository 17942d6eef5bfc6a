// IP addresses and networks for the address guards.
//
// An IP is absent, 4 bytes (IPv4) or 16 bytes (IPv6). Tests against
// networks first turn an IPv4-mapped IPv6 address into the IPv4 it carries.
#ifndef MIRELO_SECURITY_ADDRESS_H_
#define MIRELO_SECURITY_ADDRESS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirelo::security {

class IP {
 public:
  IP() = default;  // absent
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP FromBytes(const uint8_t* bytes, size_t len);  // len 4 or 16
  // Dotted IPv4 (four decimal parts, no leading zeros) or IPv6 without a
  // zone; nullopt for anything else.
  static std::optional<IP> Parse(std::string_view text);

  bool present() const { return len_ != 0; }
  bool is4() const { return len_ == 4; }
  bool is6() const { return len_ == 16; }
  size_t size() const { return len_; }
  const uint8_t* data() const { return bytes_.data(); }
  // The IPv4 form of an IPv4-mapped address; other addresses unchanged.
  IP Unmap() const;
  // "10.0.0.1", "2001:db8::1", empty when absent.
  std::string String() const;

  friend bool operator==(const IP& a, const IP& b) {
    return a.len_ == b.len_ && a.bytes_ == b.bytes_;
  }

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t len_ = 0;
};

// A network prefix such as 10.0.0.0/8 or fc00::/7.
class Network {
 public:
  // nullopt for a malformed prefix.
  static std::optional<Network> Parse(std::string_view cidr);
  // True when ip (unmapped) is of the same family and inside the prefix.
  bool Contains(const IP& ip) const;

 private:
  IP base_;
  int bits_ = 0;
};

}  // namespace mirelo::security

#endif  // MIRELO_SECURITY_ADDRESS_H_
