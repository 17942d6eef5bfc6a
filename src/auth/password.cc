/*
 * Hashes and checks passwords with Argon2id, and writes or reads the stored text
 * "$argon2id$v=19$m=…,t=…,p=…$salt$key". HashPassword draws a salt and HashPasswordWithSalt
 * derives the key and formats the text. VerifyPassword runs ParsePasswordHash, which splits the
 * text, bounds every cost and size and decodes salt and key; it then derives again with the stored
 * costs and key length and compares the keys. Every derivation goes through Derive, which holds
 * one slot of a DerivationGate, when one is given, for the length of the library call. Raw keys
 * are wiped with OPENSSL_cleanse once they are encoded or compared.
 */
#include "auth/password.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "codec/codec.h"
#include "encerr/error.h"

namespace mirelo::auth {
namespace {

using encerr::Error;

// An unsigned decimal of at most 32 bits: digits only, at least one.
bool ParseU32(std::string_view s, std::uint32_t* out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after every digit keeps v below 2^32 before each multiply, so the 64-bit value
    // cannot wrap. "4294967295" is accepted, "4294967296" fails on its last digit, and leading
    // zeros pass ("007" reads as 7).
    if (v > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// "v=" then an optionally signed decimal; anything after the digits is
// ignored.
bool ParseVersion(std::string_view s, std::int64_t* out) {
  // Example: "v=19junk" yields 19 because from_chars stops at 'j', while "v=x" and "19" fail.
  if (!s.starts_with("v=")) return false;
  s.remove_prefix(2);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The sign was removed above, so from_chars sees the digits alone; end == data means no digit
  // was read.
  if (ec != std::errc() || end == s.data()) return false;
  *out = neg ? -v : v;
  return true;
}

// Every separator ends a part. "$a$b" gives "", "a", "b"; a trailing separator adds an empty last
// part, and an empty input gives one empty part.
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
    // The slot is optional because it is taken only when a gate exists, and the Slot constructor
    // blocks until a permit is free. The inner block ends before the error is built, so the slot
    // is released as soon as the library returns.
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

// The count is clamped to 1..1024 because 1024 is the semaphore's maximum: 0 becomes 1 and 5000
// becomes 1024. sem_ is built from the clamped slots_, which relies on slots_ being declared
// before sem_.
DerivationGate::DerivationGate(int slots)
    : slots_(std::clamp(slots, 1, 1024)), sem_(slots_) {}

// This counts each slot taken, whether or not a derivation follows it. The gate must outlive the
// Slot, since the destructor releases through this pointer.
DerivationGate::Slot::Slot(DerivationGate* gate) : gate_(gate) {
  gate_->sem_.acquire();
  gate_->derivations_.fetch_add(1);
}

DerivationGate::Slot::~Slot() { gate_->sem_.release(); }

Status ValidatePassword(std::string_view password) {
  // Sizes are in bytes, so a multi-byte character counts more than once.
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
  // No padding is written: 16 bytes give 22 characters and 32 bytes give 43.
  return codec::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()),
                       bytes.size()),
      codec::Base64Kind::kRawStd);
}

Result<std::string> DecodeB64(std::string_view text) {
  // Unpadded decoding is tried first, so texts written here decode at once. Padded ones such as
  // "YQ==" fall through to the second attempt, whose error is the one returned.
  auto raw = codec::Base64Decode(text, codec::Base64Kind::kRawStd);
  if (raw) return raw;
  return codec::Base64Decode(text, codec::Base64Kind::kStd);
}

Result<std::string> HashPasswordWithSalt(std::string_view password,
                                         std::span<const std::uint8_t> salt,
                                         DerivationGate* gate) {
  // The salt bytes go to argon2 as they stand; their length is not checked here.
  const std::string_view salt_text(reinterpret_cast<const char*>(salt.data()),
                                   salt.size());
  MIRELO_ASSIGN_OR_RETURN(
      std::string key, Derive(password, salt_text, kArgonPasses,
                              kArgonMemoryKiB, kArgonParallelism, kKeyBytes,
                              gate));
  // "v=19" is a literal, and the costs written are the same constants passed to Derive. With a
  // 16-byte salt the text is 31 + 22 + 1 + 43 = 97 characters.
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
  MIRELO_ASSIGN_OR_RETURN(std::string salt, codec::RandomBytes(kSaltBytes));
  return HashPasswordWithSalt(
      password,
      std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()),
      gate);
}

Result<ParsedHash> ParsePasswordHash(std::string_view text) {
  // parts[0] is whatever comes before the first '$' and is not checked; six parts means exactly
  // five separators.
  const std::vector<std::string_view> parts = Split(text, '$');
  if (parts.size() != 6 || parts[1] != "argon2id") {
    return Fail("unsupported password hash");
  }
  ParsedHash h;
  if (!ParseVersion(parts[2], &h.version)) return Fail("password hash version");
  // Parameters may come in any order, unknown names are skipped and a repeated name keeps its last
  // value. A missing parameter stays 0 and is refused below.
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
  // The || short-circuits, so 8 * parallelism is computed only when parallelism is at most 16 and
  // cannot wrap. Each lane needs at least 8 KiB, so m=8,p=2 is refused.
  if (h.memory_kib > HashLimits::kMaxMemoryKiB ||
      h.passes > HashLimits::kMaxPasses ||
      h.parallelism > HashLimits::kMaxParallelism ||
      h.memory_kib < 8 * h.parallelism) {
    return Fail("password hash params out of range");
  }
  // Salt and key are decoded only after the costs pass, and their sizes are bounded next. For
  // example, "AAAA" decodes to 3 bytes, under the 8-byte minimum.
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
  // A parse or range failure is returned as an error, not as false, before any derivation memory
  // is taken.
  MIRELO_ASSIGN_OR_RETURN(ParsedHash h, ParsePasswordHash(text));
  // The stored version is not compared: derivations always use 0x13.
  MIRELO_ASSIGN_OR_RETURN(
      std::string derived, Derive(password, h.salt, h.passes, h.memory_kib,
                                  h.parallelism, h.key.size(), gate));
  // The derived key has the stored key's length, so a 16-byte stored key compares like for like;
  // the derived copy is wiped before returning.
  const bool match = codec::ConstantTimeEqual(derived, h.key);
  OPENSSL_cleanse(derived.data(), derived.size());
  return match;
}

}  // namespace mirelo::auth
