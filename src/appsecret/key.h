// The server's one secret key and the sealed form of stored credentials.
//
// A Key is 32 bytes for AES-256-GCM, immutable once made, so Encrypt and
// Decrypt may run on any number of threads at once. A default-constructed
// Key is absent: both then fail with "MIRELO_SECRET_KEY is not configured".
//
// Sealed text: "mirelo1:" + unpadded standard base64 of
// nonce (12 bytes) || ciphertext (as long as the secret) || tag (16 bytes),
// with no additional data. Decrypt refuses any other form, a padded text
// included; a text without the prefix is never taken as a plain secret.
#ifndef MIRELO_APPSECRET_KEY_H_
#define MIRELO_APPSECRET_KEY_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::appsecret {

inline constexpr std::string_view kSealedPrefix = "mirelo1:";
inline constexpr std::string_view kKeyFileName = "mirelo.secret";

// The Decrypt failure of a text sealed under another key or altered,
// carrying this tag besides its message.
inline constexpr std::string_view kWrongKeyTag = "secret_wrong_key";

class Key {
 public:
  Key() = default;
  // bytes must be exactly 32 bytes long; any other length gives an absent
  // key.
  static Key FromBytes(std::string_view bytes);
  ~Key();
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;

  bool present() const { return present_; }

  Result<std::string> Encrypt(std::string_view secret) const;
  Result<std::string> Decrypt(std::string_view sealed) const;

  bool operator==(const Key& other) const {
    return present_ == other.present_ && key_ == other.key_;
  }

 private:
  std::array<uint8_t, 32> key_{};
  bool present_ = false;
};

// Key text, trimmed of white space at both ends: empty gives nullopt; 64
// hexadecimal characters (either case) are the key bytes; any other text of
// at least 32 bytes is hashed with SHA-256; shorter fails with
// "MIRELO_SECRET_KEY must be at least 32 characters, or 64 hexadecimal
// characters".
Result<std::optional<Key>> ParseKey(std::string_view text);

struct Resolved {
  Key key;
  bool created = false;  // this call wrote the key file
};

// The configured key when it is not blank (the key file is then neither read
// nor written); otherwise the key in <data_dir>/mirelo.secret, which is
// created with a fresh random key (64 hexadecimal characters and a line
// feed, mode 0600) when missing. The file appears whole or not at all
// (written aside, then linked to its name, which fails when the name
// exists); when another process creates it first, its key is read and
// returned.
Result<Resolved> Resolve(std::string_view data_dir, std::string_view configured);

namespace internal {
// Test seam: runs between the failed read and the exclusive creation.
Result<Resolved> ResolveWithHook(std::string_view data_dir,
                                 std::string_view configured,
                                 const std::function<void(const std::string& path)>& before_create);
Result<Key> ReadKeyFile(const std::string& path);
Result<Key> WriteKeyFile(const std::string& path);
}  // namespace internal

}  // namespace mirelo::appsecret

#endif  // MIRELO_APPSECRET_KEY_H_
