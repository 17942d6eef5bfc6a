// Local passwords: the length rule, Argon2id hashing and verification.
//
// A stored hash is the text
//   $argon2id$v=19$m=19456,t=2,p=1$<salt>$<key>
// with salt (16 bytes) and key (32 bytes) in standard base64 without padding:
// 97 characters in all. No secret key and no associated data enter the
// derivation.
//
// Each derivation takes its memory cost in working memory (19 MiB for the
// texts written here). Texts read back are bounded (HashLimits) before any
// memory is taken, and a DerivationGate caps how many derivations run at
// once, so a burst of sign-ins cannot exhaust the process's memory.
#ifndef MIRELO_AUTH_PASSWORD_H_
#define MIRELO_AUTH_PASSWORD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::auth {

inline constexpr std::uint32_t kArgonMemoryKiB = 19456;
inline constexpr std::uint32_t kArgonPasses = 2;
inline constexpr std::uint32_t kArgonParallelism = 1;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kKeyBytes = 32;

inline constexpr std::size_t kMinPasswordBytes = 10;
inline constexpr std::size_t kMaxPasswordBytes = 1024;

// What a stored text may ask of a derivation. Generous: the Debian argon2
// tool's defaults and what HashPassword writes fit well inside.
struct HashLimits {
  static constexpr std::uint32_t kMaxMemoryKiB = 256 * 1024;  // 256 MiB
  static constexpr std::uint32_t kMaxPasses = 16;
  static constexpr std::uint32_t kMaxParallelism = 16;
  static constexpr std::size_t kMinSaltBytes = 8;  // libargon2's minimum
  static constexpr std::size_t kMaxSaltBytes = 256;
  static constexpr std::size_t kMinKeyBytes = 4;  // libargon2's minimum
  static constexpr std::size_t kMaxKeyBytes = 256;
};

// A counting semaphore over derivations. Shared by reference; every
// HashPassword/VerifyPassword given a gate holds one slot while it derives.
class DerivationGate {
 public:
  explicit DerivationGate(int slots);
  DerivationGate(const DerivationGate&) = delete;
  DerivationGate& operator=(const DerivationGate&) = delete;

  int slots() const { return slots_; }
  // Derivations begun through this gate so far.
  std::uint64_t derivations() const { return derivations_.load(); }

  // Holds one slot for its lifetime.
  class Slot {
   public:
    explicit Slot(DerivationGate* gate);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    DerivationGate* gate_;
  };

 private:
  int slots_;
  std::counting_semaphore<1024> sem_;
  std::atomic<std::uint64_t> derivations_{0};
};

// "invalid_parameter" when the password (bytes, as given, not trimmed) is
// shorter than 10 or longer than 1,024 bytes; the short check first.
Status ValidatePassword(std::string_view password);

// The stored text for a password with a fresh 16-byte salt. The gate, when
// given, is held during the derivation.
Result<std::string> HashPassword(std::string_view password,
                                 DerivationGate* gate = nullptr);

// As HashPassword with the given salt (at least 8 bytes): the text is a pure
// function of password and salt.
Result<std::string> HashPasswordWithSalt(std::string_view password,
                                         std::span<const std::uint8_t> salt,
                                         DerivationGate* gate = nullptr);

// Whether the password derives the key of the stored text. A readable text
// and a wrong password give false; an unreadable text, or one asking more
// than HashLimits allow, gives a plain error. The keys are compared in
// constant time.
Result<bool> VerifyPassword(std::string_view password, std::string_view text,
                            DerivationGate* gate = nullptr);

// The stored text read apart.
struct ParsedHash {
  std::int64_t version = 0;
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t parallelism = 0;
  std::string salt;
  std::string key;
};

// Reads a stored text without deriving anything. Errors are plain:
// "unsupported password hash", "password hash version", "password hash
// params", a base64 error, or "password hash params out of range" /
// "password hash salt out of range" / "password hash key out of range" when
// a value lies outside HashLimits.
Result<ParsedHash> ParsePasswordHash(std::string_view text);

// Standard base64 without padding, else with padding; the error of the
// second attempt.
Result<std::string> DecodeB64(std::string_view text);

// Standard base64 without padding.
std::string EncodeB64(std::span<const std::uint8_t> bytes);

}  // namespace mirelo::auth

#endif  // MIRELO_AUTH_PASSWORD_H_
