/*
 * Derives the server's 32-byte AES-256-GCM key from configured text or from a key file, and seals
 * or opens stored credentials with that key. ParseKey turns key text into a Key. Resolve prefers
 * the configured text, then reads the key file, and creates the file with a fresh random key when
 * it is missing; when another process creates it first, Resolve reads that file back instead.
 * Encrypt and Decrypt each build their own cipher context through SetUp, so a Key holds only its
 * bytes and a presence flag. Key bytes and file text are wiped with OPENSSL_cleanse once they are
 * no longer needed.
 */
#include "appsecret/key.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include "codec/codec.h"
#include "encerr/quote.h"
#include "storage/fsutil.h"
#include "strx/utf8.h"

namespace mirelo::appsecret {
namespace {

// GCM nonce length: SetUp sets it as the IV length, and it is the leading part of every sealed
// value.
constexpr size_t kNonceSize = 12;
// GCM tag length; the tag is stored after the ciphertext.
constexpr size_t kTagSize = 16;
// Shortest text that ParseKey accepts as a pass phrase and hashes.
constexpr size_t kMinKeyText = 32;

// Returns true for an empty view, so callers check the length first. Both letter cases pass, so
// upper-case and lower-case hex give the same key.
bool AllHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
          (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Takes only the oldest error off this thread's OpenSSL error queue. ERR_error_string_n truncates
// the text to the buffer and always terminates it.
std::string OpenSSLReason() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown failure";
  char buf[256] = {0};
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The deleter frees the context on every return path of SetUp, Encrypt and Decrypt.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// AES-256 with the key, then GCM with a 12-byte nonce; the two set-up
// failures keep their own messages.
Result<Ctx> SetUp(const std::array<uint8_t, 32>& key, bool encrypt) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    return Fail(encerr::Error::Wrap("encryption is not available",
                                    encerr::Error(OpenSSLReason())));
  }
  // The cipher is chosen with no key or IV, because the IV length must be set before any nonce is
  // supplied.
  const EVP_CIPHER* cipher = EVP_aes_256_gcm();
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr)
                   : EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr);
  if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN,
                                     kNonceSize, nullptr) != 1) {
    return Fail(encerr::Error::Wrap("encryption is not available",
                                    encerr::Error(OpenSSLReason())));
  }
  // The key goes in a second init call, and Encrypt or Decrypt supplies the nonce later in a
  // third.
  ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr)
               : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr);
  if (ok != 1) {
    return Fail(encerr::Error::Wrap("encryption key is not valid",
                                    encerr::Error(OpenSSLReason())));
  }
  return ctx;
}

// Shared by Encrypt and Decrypt when the Key is absent.
const char kNotConfigured[] = "MIRELO_SECRET_KEY is not configured";

}  // namespace

// FromBytes receives either a HexDecode result or a SHA-256 digest, both 32 bytes. With any other
// length it returns the zeroed, absent Key.
Key Key::FromBytes(std::string_view bytes) {
  Key k;
  if (bytes.size() != k.key_.size()) return k;
  std::copy(bytes.begin(), bytes.end(), k.key_.begin());
  k.present_ = true;
  return k;
}

// Each copy made by the defaulted copy operations wipes its own array when it is destroyed.
Key::~Key() { OPENSSL_cleanse(key_.data(), key_.size()); }

// Example: sealing "secret" (6 bytes) gives 12 + 6 + 16 = 34 raw bytes, which is 46 unpadded
// base64 characters, so the result is 54 characters with the 8-character prefix.
Result<std::string> Key::Encrypt(std::string_view secret) const {
  if (!present_) return Fail(kNotConfigured);
  MIRELO_ASSIGN_OR_RETURN(Ctx ctx, SetUp(key_, true));
  // A fresh random nonce per call makes two seals of the same secret differ.
  MIRELO_ASSIGN_OR_RETURN(std::string nonce, codec::RandomBytes(kNonceSize));
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    return Fail(encerr::Error::Wrap("encryption is not available",
                                    encerr::Error(OpenSSLReason())));
  }
  // After the resize, the region after the nonce is zero-filled until the update call and the tag
  // request overwrite it.
  std::string out = nonce;
  out.resize(kNonceSize + secret.size() + kTagSize);
  auto* ct = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  int len = 0, total = 0;
  // An empty secret skips the update, so len stays 0. The tag then lands right after the nonce,
  // giving 28 raw bytes.
  if (!secret.empty() &&
      EVP_EncryptUpdate(ctx.get(), ct, &len,
                        reinterpret_cast<const unsigned char*>(secret.data()),
                        static_cast<int>(secret.size())) != 1) {
    return Fail(encerr::Error(OpenSSLReason()));
  }
  total = len;
  // GCM produces ciphertext as long as the input and Final adds no bytes, so the tag starts at ct
  // + secret.size().
  if (EVP_EncryptFinal_ex(ctx.get(), ct + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          ct + secret.size()) != 1) {
    return Fail(encerr::Error(OpenSSLReason()));
  }
  return std::string(kSealedPrefix) +
         codec::Base64Encode(out, codec::Base64Kind::kRawStd);
}

// All structural problems get distinct messages. Every cryptographic failure after SetUp goes
// through wrong(), so a different key and an altered text look the same to the caller.
Result<std::string> Key::Decrypt(std::string_view sealed) const {
  if (!present_) return Fail(kNotConfigured);
  // The prefix match is exact and case-sensitive: "MIRELO1:" or a leading space fails here.
  if (!sealed.starts_with(kSealedPrefix)) {
    return Fail("saved secret is not in a recognized encrypted format");
  }
  // Decoding uses the unpadded kind, so a padded text fails with the decode message.
  auto raw = codec::Base64Decode(sealed.substr(kSealedPrefix.size()),
                                 codec::Base64Kind::kRawStd);
  if (!raw) return Fail("saved secret could not be decoded");
  // 28 bytes is the smallest valid length: a nonce and a tag with an empty ciphertext. For
  // example, 27 bytes is reported as truncated.
  if (raw->size() < kNonceSize + kTagSize) return Fail("saved secret is truncated");
  MIRELO_ASSIGN_OR_RETURN(Ctx ctx, SetUp(key_, false));
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  // For 34 raw bytes, ct_size is 34 - 12 - 16 = 6.
  const size_t ct_size = raw->size() - kNonceSize - kTagSize;
  std::string plain(ct_size, '\0');
  int len = 0;
  // wrong() clears the OpenSSL error queue so that a stale entry cannot surface in a later
  // OpenSSLReason call. It also attaches kWrongKeyTag so callers can test for this case.
  auto wrong = [] {
    ERR_clear_error();
    return Fail(encerr::Error::Tagged(
        std::string(kWrongKeyTag),
        "MIRELO_SECRET_KEY does not decrypt stored credentials"));
  };
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, bytes) != 1) return wrong();
  // An empty ciphertext skips the update, as in Encrypt, and len stays 0.
  if (ct_size > 0 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()),
                        &len, bytes + kNonceSize, static_cast<int>(ct_size)) != 1) {
    return wrong();
  }
  // The tag must be set before Final, which is where GCM verifies it. Output already written to
  // plain is wiped when verification fails.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<unsigned char*>(bytes + kNonceSize + ct_size)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(),
                          reinterpret_cast<unsigned char*>(plain.data()) + len,
                          &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return wrong();
  }
  return plain;
}

// Length is measured in bytes after trimming. For example, 64 hex characters become 32 key bytes;
// 64 characters with one non-hex letter are hashed instead; 31 characters fail. Blank text gives
// nullopt, not an error.
Result<std::optional<Key>> ParseKey(std::string_view text) {
  const std::string_view t = strx::TrimUnicodeSpace(text);
  if (t.empty()) return std::optional<Key>();
  if (t.size() == 64 && AllHex(t)) {
    MIRELO_ASSIGN_OR_RETURN(std::string bytes, codec::HexDecode(t));
    return std::optional<Key>(Key::FromBytes(bytes));
  }
  // A SHA-256 digest is 32 bytes, so FromBytes always yields a present key here.
  if (t.size() >= kMinKeyText) {
    return std::optional<Key>(Key::FromBytes(codec::SHA256(t)));
  }
  return Fail("MIRELO_SECRET_KEY must be at least " + std::to_string(kMinKeyText) +
              " characters, or 64 hexadecimal characters");
}

namespace internal {

// Reads the whole file and retries reads interrupted by EINTR. errno is saved before close so that
// close cannot overwrite it. ResolveWithHook tests the open failure for kNotExist.
Result<Key> ReadKeyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(storage::PathError("open", path, errno));
  std::string content;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(storage::PathError("read", path, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto parsed = ParseKey(content);
  // A parse error is prefixed with the path, as in "<path>: MIRELO_SECRET_KEY must be at least…".
  // A blank file is reported as empty rather than replaced.
  OPENSSL_cleanse(content.data(), content.size());
  if (!parsed) return Fail(encerr::Error::Wrap(path, parsed.error()));
  if (!*parsed) return Fail(path + " is empty");
  return **parsed;
}

// Example: "data/mirelo.secret" gives directory "data", "mirelo.secret" gives ".", and
// "/mirelo.secret" gives "", which is mapped to "/".
Result<Key> WriteKeyFile(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (auto st = storage::MkdirAll(dir.empty() ? "/" : dir, 0750); !st) {
    return Fail(encerr::Error::Wrap("create data directory", st.error()));
  }
  // 32 random bytes, stored as 64 hexadecimal characters.
  auto bytes = codec::RandomBytes(32);
  if (!bytes) {
    return Fail(encerr::Error::Wrap("generate MIRELO_SECRET_KEY", bytes.error()));
  }
  std::string text = codec::HexEncode(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  // The key is written to a private temporary file first and then linked
  // to its name, which fails when the name exists: the creation stays
  // exclusive, and a process racing us never reads a file that exists but
  // is still empty.
  MIRELO_ASSIGN_OR_RETURN(std::string suffix, codec::RandomHex(8));
  // The random suffix keeps concurrent writers from colliding on the temporary name. O_EXCL with
  // mode 0600 creates it fresh and private.
  const std::string tmp = path + ".tmp-" + suffix;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(storage::PathError("open", tmp, errno));
  const std::string line = text + "\n";
  std::optional<encerr::Error> failure;
  size_t off = 0;
  // The loop handles partial writes. A write of zero bytes is recorded as EIO so the loop cannot
  // spin.
  while (off < line.size()) {
    const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = storage::PathError("write", path, n < 0 ? errno : EIO);
      break;
    }
    off += static_cast<size_t>(n);
  }
  // The data is synced before the link, so the name only appears once the content has been written
  // out.
  if (!failure && ::fsync(fd) != 0) failure = storage::PathError("sync", path, errno);
  // close is always attempted, but its error is kept only when nothing failed earlier.
  if (::close(fd) != 0 && !failure) failure = storage::PathError("close", path, errno);
  if (failure) {
    ::unlink(tmp.c_str());
    return Fail(encerr::Error::Wrap("write " + path, *failure));
  }
  // errno is saved before unlink can change it. The temporary name is removed whether or not the
  // link succeeded. A link that fails because the name exists is what ResolveWithHook checks for
  // with storage::kExist.
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int link_err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) return Fail(storage::PathError("link", path, link_err));
  // The returned key is parsed from the exact text written, so it matches the file.
  auto key = ParseKey(text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!key) return Fail(key.error());
  return **key;
}

// Invalid configured text fails without touching the file. Read errors other than a missing file,
// such as bad content, are returned and the file is left as it is. A lost creation race rereads
// the winner's file and reports created = false.
Result<Resolved> ResolveWithHook(
    std::string_view data_dir, std::string_view configured,
    const std::function<void(const std::string& path)>& before_create) {
  MIRELO_ASSIGN_OR_RETURN(std::optional<Key> key, ParseKey(configured));
  if (key) return Resolved{*key, false};
  if (strx::TrimUnicodeSpace(data_dir).empty()) {
    return Fail("data directory is required to store mirelo.secret");
  }
  const std::string path = storage::CleanJoin({data_dir, kKeyFileName});
  auto read = ReadKeyFile(path);
  if (read) return Resolved{*read, false};
  if (!encerr::Is(read.error(), storage::kNotExist)) return Fail(read.error());
  if (before_create) before_create(path);
  auto written = WriteKeyFile(path);
  if (written) return Resolved{*written, true};
  if (!encerr::Is(written.error(), storage::kExist)) return Fail(written.error());
  MIRELO_ASSIGN_OR_RETURN(Key again, ReadKeyFile(path));
  return Resolved{again, false};
}

}  // namespace internal

// Production path, with no hook between the read and the creation.
Result<Resolved> Resolve(std::string_view data_dir, std::string_view configured) {
  return internal::ResolveWithHook(data_dir, configured, nullptr);
}

}  // namespace mirelo::appsecret
