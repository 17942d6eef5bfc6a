// Codecs and digests off the standard vectors or accepting malformed input.
#include "codec/codec.h"

#include <gtest/gtest.h>

namespace mirelo::codec {
namespace {

// Each case round-trips through three kinds, and only the raw kind drops "=" padding. The last row
// shows how the alphabets differ: bytes fb ff bf split into the six-bit groups 62, 63, 62, 63,
// which read as "+/+/" in the standard alphabet and "-_-_" in the URL one.
TEST(Base64Test, EncodesEveryVariant) {
  struct Case {
    std::string in, std, raw, url;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg=="},
      {"fo", "Zm8=", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg=="},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64Encode(c.in, Base64Kind::kRawStd), c.raw);
    EXPECT_EQ(Base64Encode(c.in, Base64Kind::kURL), c.url);
    EXPECT_EQ(*Base64Decode(c.std), c.in);
    EXPECT_EQ(*Base64Decode(c.raw, Base64Kind::kRawStd), c.in);
    EXPECT_EQ(*Base64Decode(c.url, Base64Kind::kURL), c.in);
  }
  // Two bytes fill 16 bits, so the third group is padded with two zero bits: 111110 111111 111100
  // gives 62, 63, 60, written "-", "_", "8", with no "=" in the raw form.
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64Kind::kRawURL), "-_8");
}

// The byte named in each error is an offset into the input as given. It points at the first "="
// the raw kinds refuse, the end of input when padding is missing, the first byte after a complete
// padded block, or the first byte outside the alphabet. CR and LF are skipped; a space is not.
TEST(Base64Test, DecodeRefusesWrongPaddingAndAlphabet) {
  struct Case {
    std::string text;
    Base64Kind kind;
    std::string error;  // empty: decodes
  } cases[] = {
      {"Zg==", Base64Kind::kRawStd, "illegal base64 data at input byte 2"},
      {"Zm8=", Base64Kind::kRawStd, "illegal base64 data at input byte 3"},
      {"Zg", Base64Kind::kStd, "illegal base64 data at input byte 2"},
      {"Zg=", Base64Kind::kStd, "illegal base64 data at input byte 2"},
      {"Zg==Zg==", Base64Kind::kStd, "illegal base64 data at input byte 4"},
      {"Z", Base64Kind::kRawStd, "illegal base64 data at input byte 1"},
      {"Zm9v!", Base64Kind::kRawStd, "illegal base64 data at input byte 4"},
      {"-_8", Base64Kind::kRawStd, "illegal base64 data at input byte 0"},
      {"Zm9v\r\nYg", Base64Kind::kRawStd, ""},
      {"Zm 9v", Base64Kind::kRawStd, "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text, c.kind);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.error) << c.text;
    }
  }
}

TEST(HexTest, RoundTripAndErrors) {
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  // Decoding takes either letter case, while encoding writes only lower case; an odd length and a
  // non-hexadecimal pair both fail.
  EXPECT_EQ(*HexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(HexTest, IDsAreExactlyLowerCaseRandomHex) {
  EXPECT_TRUE(IsHexID(*RandomHex(16)));
  EXPECT_TRUE(IsHexID("0123456789abcdef0123456789abcdef"));
  // Rejected: empty, an upper-case letter, a space on either side, 31 and 33 characters, and a
  // non-hexadecimal "g".
  for (const char* id : {"", "0123456789ABCDEF0123456789abcdef",
                         " 0123456789abcdef0123456789abcdef",
                         "0123456789abcdef0123456789abcdef ", "0123456789abcdef0123456789abcde",
                         "0123456789abcdef0123456789abcdefa", "0123456789abcdeg0123456789abcdef"}) {
    EXPECT_FALSE(IsHexID(id)) << id;
  }
}

TEST(DigestTest, KnownVectors) {
  EXPECT_EQ(HexEncode(SHA256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // Different lengths give false rather than a comparison of the common prefix.
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

TEST(RandomTest, FreshBytesEachCall) {
  auto a = RandomHex(16), b = RandomHex(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // Asking for zero bytes still succeeds and returns an empty string.
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
}

}  // namespace
}  // namespace mirelo::codec
