#include "auth/password.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "auth/crypto.h"
#include "encerr/error.h"

namespace mirelo::auth {
namespace {

using encerr::Error;

constexpr char kB64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error IllegalB64(std::size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at));
}

// Decodes standard base64; line breaks are skipped and bits past the last
// whole byte are ignored, as lenient decoders do.
Result<std::string> DecodeStd(std::string_view text, bool padded) {
  std::vector<std::pair<char, std::size_t>> chars;  // with input offsets
  chars.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    chars.emplace_back(text[i], i);
  }
  // The first character outside the alphabet (padding aside) is the error.
  std::size_t n = chars.size();
  std::size_t data = 0;
  while (data < n && B64Value(chars[data].first) >= 0) ++data;
  if (data < n && !(padded && chars[data].first == '=')) {
    return Fail(IllegalB64(chars[data].second));
  }
  if (padded) {
    const std::size_t pad = n - data;
    for (std::size_t i = data; i < n; ++i) {
      if (chars[i].first != '=' || i - data >= 2) {
        return Fail(IllegalB64(chars[i].second));
      }
    }
    if (n % 4 != 0 || (pad > 0 && data % 4 < 2)) {
      return Fail(IllegalB64(data < n ? chars[data].second : text.size()));
    }
  }
  n = data;
  if (n % 4 == 1) {
    return Fail(IllegalB64(chars[n - 1].second));
  }
  std::string out;
  out.reserve(n * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int v = B64Value(chars[i].first);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// An unsigned decimal of at most 32 bits: digits only, at least one.
bool ParseU32(std::string_view s, std::uint32_t* out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// "v=" then an optionally signed decimal; anything after the digits is
// ignored.
bool ParseVersion(std::string_view s, std::int64_t* out) {
  if (!s.starts_with("v=")) return false;
  s.remove_prefix(2);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return false;
  *out = neg ? -v : v;
  return true;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

Result<std::string> Derive(std::string_view password, std::string_view salt,
                           std::uint32_t passes, std::uint32_t memory_kib,
                           std::uint32_t parallelism, std::size_t key_len,
                           DerivationGate* gate) {
  std::string key(key_len, '\0');
  int rc;
  {
    std::optional<DerivationGate::Slot> slot;
    if (gate != nullptr) slot.emplace(gate);
    rc = argon2id_hash_raw(passes, memory_kib, parallelism, password.data(),
                           password.size(), salt.data(), salt.size(),
                           key.data(), key.size());
  }
  if (rc != ARGON2_OK) {
    return Fail(Error(std::string("argon2id: ") + argon2_error_message(rc)));
  }
  return key;
}

}  // namespace

DerivationGate::DerivationGate(int slots)
    : slots_(std::clamp(slots, 1, 1024)), sem_(slots_) {}

DerivationGate::Slot::Slot(DerivationGate* gate) : gate_(gate) {
  gate_->sem_.acquire();
}

DerivationGate::Slot::~Slot() { gate_->sem_.release(); }

Status ValidatePassword(std::string_view password) {
  if (password.size() < kMinPasswordBytes) {
    return Fail(Error::New("invalid_parameter",
                           "Password must be at least 10 characters."));
  }
  if (password.size() > kMaxPasswordBytes) {
    return Fail(Error::New("invalid_parameter", "Password is too long."));
  }
  return Ok();
}

std::string EncodeB64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kB64Alphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kB64Alphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

Result<std::string> DecodeB64(std::string_view text) {
  auto raw = DecodeStd(text, /*padded=*/false);
  if (raw) return raw;
  return DecodeStd(text, /*padded=*/true);
}

Result<std::string> HashPasswordWithSalt(std::string_view password,
                                         std::span<const std::uint8_t> salt,
                                         DerivationGate* gate) {
  const std::string_view salt_text(reinterpret_cast<const char*>(salt.data()),
                                   salt.size());
  MIRELO_ASSIGN_OR_RETURN(
      std::string key, Derive(password, salt_text, kArgonPasses,
                              kArgonMemoryKiB, kArgonParallelism, kKeyBytes,
                              gate));
  std::string text = "$argon2id$v=19$m=" + std::to_string(kArgonMemoryKiB) +
                     ",t=" + std::to_string(kArgonPasses) +
                     ",p=" + std::to_string(kArgonParallelism) + "$" +
                     EncodeB64(salt) + "$" +
                     EncodeB64(std::span<const std::uint8_t>(
                         reinterpret_cast<const std::uint8_t*>(key.data()),
                         key.size()));
  OPENSSL_cleanse(key.data(), key.size());
  return text;
}

Result<std::string> HashPassword(std::string_view password,
                                 DerivationGate* gate) {
  std::uint8_t salt[kSaltBytes];
  MIRELO_RETURN_IF_ERROR(RandomBytes(salt));
  return HashPasswordWithSalt(password, salt, gate);
}

Result<ParsedHash> ParsePasswordHash(std::string_view text) {
  const std::vector<std::string_view> parts = Split(text, '$');
  if (parts.size() != 6 || parts[1] != "argon2id") {
    return Fail("unsupported password hash");
  }
  ParsedHash h;
  if (!ParseVersion(parts[2], &h.version)) return Fail("password hash version");
  for (std::string_view element : Split(parts[3], ',')) {
    const std::size_t eq = element.find('=');
    if (eq == std::string_view::npos) return Fail("password hash params");
    std::uint32_t v;
    if (!ParseU32(element.substr(eq + 1), &v)) {
      return Fail("password hash params");
    }
    const std::string_view name = element.substr(0, eq);
    if (name == "m") h.memory_kib = v;
    else if (name == "t") h.passes = v;
    else if (name == "p") h.parallelism = v;
  }
  if (h.memory_kib == 0 || h.passes == 0 || h.parallelism == 0) {
    return Fail("password hash params");
  }
  if (h.memory_kib > HashLimits::kMaxMemoryKiB ||
      h.passes > HashLimits::kMaxPasses ||
      h.parallelism > HashLimits::kMaxParallelism ||
      h.memory_kib < 8 * h.parallelism) {
    return Fail("password hash params out of range");
  }
  MIRELO_ASSIGN_OR_RETURN(h.salt, DecodeB64(parts[4]));
  MIRELO_ASSIGN_OR_RETURN(h.key, DecodeB64(parts[5]));
  if (h.salt.size() < HashLimits::kMinSaltBytes ||
      h.salt.size() > HashLimits::kMaxSaltBytes) {
    return Fail("password hash salt out of range");
  }
  if (h.key.size() < HashLimits::kMinKeyBytes ||
      h.key.size() > HashLimits::kMaxKeyBytes) {
    return Fail("password hash key out of range");
  }
  return h;
}

Result<bool> VerifyPassword(std::string_view password, std::string_view text,
                            DerivationGate* gate) {
  MIRELO_ASSIGN_OR_RETURN(ParsedHash h, ParsePasswordHash(text));
  // The stored version is not compared: derivations always use 0x13.
  MIRELO_ASSIGN_OR_RETURN(
      std::string derived, Derive(password, h.salt, h.passes, h.memory_kib,
                                  h.parallelism, h.key.size(), gate));
  const bool match = ConstantTimeEqual(derived, h.key);
  OPENSSL_cleanse(derived.data(), derived.size());
  return match;
}

}  // namespace mirelo::auth
