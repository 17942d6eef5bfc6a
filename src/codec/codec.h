// Byte codecs, digests and the secure random source.
//
// Texts are byte strings (std::string holding arbitrary bytes). Decoders
// follow the standard library rules other tools (and older releases of this
// server) used: base64 as in RFC 4648, where the padded forms require exact
// "=" padding and the raw forms refuse any "="; carriage returns and line
// feeds in the input are ignored; other bytes outside the alphabet fail with
// "illegal base64 data at input byte N".
#ifndef MIRELO_CODEC_CODEC_H_
#define MIRELO_CODEC_CODEC_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::codec {

enum class Base64Kind {
  kStd,     // "+/" alphabet, padded with "="
  kRawStd,  // "+/" alphabet, no padding
  kURL,     // "-_" alphabet, padded
  kRawURL,  // "-_" alphabet, no padding
};

std::string Base64Encode(std::string_view bytes, Base64Kind kind = Base64Kind::kStd);
Result<std::string> Base64Decode(std::string_view text,
                                 Base64Kind kind = Base64Kind::kStd);

// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);
// Either letter case; fails on odd length or a non-hexadecimal byte.
Result<std::string> HexDecode(std::string_view text);

// n bytes from the system's cryptographic random source.
Result<std::string> RandomBytes(size_t n);
// n random bytes as 2n lower-case hexadecimal characters (ids: n = 16).
Result<std::string> RandomHex(size_t n);

// True when id is exactly the form RandomHex(16) gives: 32 lower-case
// hexadecimal characters, nothing around them. Saved records treat any
// other id as missing.
bool IsHexID(std::string_view id);

// 32-byte digests (raw bytes; wrap in HexEncode for text).
std::string SHA256(std::string_view data);
std::string HMACSHA256(std::string_view key, std::string_view data);

// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace mirelo::codec

#endif  // MIRELO_CODEC_CODEC_H_
