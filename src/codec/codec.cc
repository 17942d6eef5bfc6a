/*
 * Implements base64 in four kinds (standard or URL alphabet, padded or raw), lowercase hex,
 * OpenSSL random bytes, SHA-256, HMAC-SHA-256 and a constant-time comparison. The decoders return
 * a Result whose error names the offending input byte or the hex fault; the encoders cannot fail.
 * RandomHex chains RandomBytes into HexEncode.
 */
#include "codec/codec.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

namespace mirelo::codec {
namespace {

constexpr char kStdAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsURL(Base64Kind k) { return k == Base64Kind::kURL || k == Base64Kind::kRawURL; }
bool IsPadded(Base64Kind k) { return k == Base64Kind::kStd || k == Base64Kind::kURL; }

// Maps each byte to its 6-bit value in the alphabet and every other byte to -1, so one lookup both
// validates and decodes.
std::array<int8_t, 256> DecodeMap(const char* alphabet) {
  std::array<int8_t, 256> m;
  m.fill(-1);
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(alphabet[i])] = i;
  return m;
}

encerr::Error Illegal(size_t at) {
  return encerr::Error("illegal base64 data at input byte " + std::to_string(at));
}

// ERR_get_error removes the oldest entry from the thread's OpenSSL error queue; when the queue is
// empty, the message is only the given text.
std::string OpenSSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + (e != 0 ? std::string(": ") + buf : "");
}

}  // namespace

std::string Base64Encode(std::string_view in, Base64Kind kind) {
  const char* a = IsURL(kind) ? kURLAlphabet : kStdAlphabet;
  std::string out;
  // Reserves the padded length: 5 input bytes give (5+2)/3*4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) |
                       uint8_t(in[i + 2]);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    out += a[v & 63];
  }
  const size_t rest = in.size() - i;
  // One leftover byte yields two symbols, plus "==" when padded. Two leftover bytes yield three
  // symbols, plus "=". Raw kinds drop the padding, so 5 bytes encode to 7 characters.
  if (rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    if (rest == 2) out += a[v >> 6 & 63];
    if (IsPadded(kind)) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Kind kind) {
  static const auto kStdMap = DecodeMap(kStdAlphabet);
  static const auto kURLMap = DecodeMap(kURLAlphabet);
  const auto& map = IsURL(kind) ? kURLMap : kStdMap;
  const bool padded = IsPadded(kind);

  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int n = 0;  // symbols in the current quantum
  bool saw_pad = false;
  size_t i = 0;
  // CR and LF are ignored everywhere, even between the two padding signs.
  auto skip_newlines = [&] {
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
  };
  while (true) {
    skip_newlines();
    if (i >= text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // An "=" in a raw kind, or one with fewer than two symbols in the quantum, is not treated as
    // padding and fails the map check below.
    if (c == '=' && padded && n >= 2) {
      // Padding: "xx==" or "xxx=", then only newlines may follow.
      const size_t pad_at = i;
      saw_pad = true;
      ++i;
      if (n == 2) {
        skip_newlines();
        // Reports the byte after the first "=", or that "=" itself when the input ends there.
        if (i >= text.size() || text[i] != '=') return Fail(Illegal(i < text.size() ? i : pad_at));
        ++i;
      }
      skip_newlines();
      if (i < text.size()) return Fail(Illegal(i));
      break;
    }
    if (map[c] < 0) return Fail(Illegal(i));
    acc = (acc << 6) | uint32_t(map[c]);
    ++n;
    ++i;
    if (n == 4) {
      out += char(acc >> 16 & 0xff);
      out += char(acc >> 8 & 0xff);
      out += char(acc & 0xff);
      acc = 0;
      n = 0;
    }
  }
  if (n == 0) return out;
  // A lone trailing symbol carries only 6 bits, less than one byte, so it is illegal.
  if (n == 1) return Fail(Illegal(text.size()));
  // Padded forms need the "=" run.
  if (padded && !saw_pad) return Fail(Illegal(text.size()));
  // Leftover bits past the last whole byte are dropped. For example, two symbols of value 16 give
  // acc 1040, and 1040 >> 4 = 65 is the single output byte.
  if (n == 2) {
    out += char(acc >> 4 & 0xff);
  } else {
    out += char(acc >> 10 & 0xff);
    out += char(acc >> 2 & 0xff);
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  // Pairs are checked before the length. So "zb1" reports an invalid byte, while "ab1" decodes
  // "ab" and then reports odd length.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return Fail("encoding/hex: invalid byte in hexadecimal text");
    }
    out += char(hi << 4 | lo);
  }
  if (text.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  return out;
}

Result<std::string> RandomBytes(size_t n) {
  // Zero bytes return an empty string without calling the random source.
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()),
                          static_cast<int>(n)) != 1) {
    return Fail(OpenSSLError("random source failed"));
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  MIRELO_ASSIGN_OR_RETURN(std::string bytes, RandomBytes(n));
  return HexEncode(bytes);
}

bool IsHexID(std::string_view id) {
  // Accepts exactly 32 lowercase hex digits; upper-case letters fail.
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string SHA256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  // Sized for the largest digest, then cut to the length HMAC reports.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()), &len);
  out.resize(len);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Strings of different lengths are unequal at once. Only equal lengths are compared in constant
  // time, and two empty strings are equal without a call.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace mirelo::codec
