// Password hashes that verify wrongly, or cost unbounded work to check.
#include "auth/password.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace mirelo::auth {
namespace {

// This is the prefix of every text written with the built-in costs: 31 characters before the salt.
constexpr std::string_view kHead = "$argon2id$v=19$m=19456,t=2,p=1$";

TEST(PasswordRule, CountsBytesShortFirst) {
  struct Case {
    std::string password;
    const char* error;  // nullptr: accepted
  };
  // Lengths 9/10 and 1024/1025 sit on each side of both limits, and the empty password takes the
  // short check.
  const Case cases[] = {
      {std::string(9, 'a'), "Password must be at least 10 characters."},
      {std::string(10, 'a'), nullptr},
      {std::string(1024, 'a'), nullptr},
      {std::string(1025, 'a'), "Password is too long."},
      {"", "Password must be at least 10 characters."},
      // Five two-byte letters are ten bytes; four are eight.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", nullptr},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "Password must be at least 10 characters."},
      // Surrounding spaces count: the password is never trimmed.
      {"  abcdef  ", nullptr},
  };
  for (const Case& c : cases) {
    const Status st = ValidatePassword(c.password);
    if (c.error == nullptr) {
      // Failure messages print the length rather than the password.
      EXPECT_TRUE(st) << c.password.size();
    } else {
      // ASSERT stops the loop here, so the lines below never read error() from an accepted status.
      ASSERT_FALSE(st) << c.password.size();
      EXPECT_EQ(st.error().code(), "invalid_parameter");
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(HashPassword, FreshSaltFixedShapeAndVerifies) {
  auto a = HashPassword("correct horse battery");
  auto b = HashPassword("correct horse battery");
  ASSERT_TRUE(a && b);
  // The two texts differ only through their fresh salts.
  EXPECT_NE(*a, *b);
  for (const std::string& h : {*a, *b}) {
    // That is 31 prefix characters, 22 for the salt, one separator and 43 for the key.
    EXPECT_EQ(h.size(), 97u) << h;
    EXPECT_TRUE(h.starts_with(kHead)) << h;
    auto ok = VerifyPassword("correct horse battery", h);
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_TRUE(*ok);
    // A password that differs only in its last character is a readable mismatch: the result holds
    // false, not an error.
    auto wrong = VerifyPassword("correct horse batterx", h);
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(*wrong);
  }
}

// A hash text with a known salt and password, to vary one field at a time.
std::string Known() {
  // With a fixed salt the text depends only on password and salt, so every call returns the same
  // text.
  const std::uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8,
                                 9, 10, 11, 12, 13, 14, 15, 16};
  return *HashPasswordWithSalt("known-password-1", salt);
}

std::string Field(const std::string& text, int i) {
  // Splitting on '$' leaves an empty field 0 before the leading separator, so field 4 is the salt
  // and field 5 the key. at() throws if a field is missing.
  std::vector<std::string> parts;
  std::stringstream ss(text);
  std::string p;
  while (std::getline(ss, p, '$')) parts.push_back(p);
  return parts.at(i);
}

TEST(VerifyPassword, ReadsVariantsOfTheStoredText) {
  const std::string salt = Field(Known(), 4);
  const std::string key = Field(Known(), 5);
  const std::string tail = "$" + salt + "$" + key;
  // Each variant exercises one reading rule of ParsePasswordHash. The padded line appends "==" to
  // the 22-character salt and "=" to the 43-character key; the unpadded decode refuses these and
  // the padded decode reads them.
  const std::string variants[] = {
      "$argon2id$v=19$m=19456,t=2,p=1" + tail,
      "$argon2id$v=19$t=2,m=19456,p=1" + tail,        // any order
      "$argon2id$v=19$m=19456,t=2,p=1,x=7" + tail,    // unknown element
      "$argon2id$v=19$m=1,t=2,p=1,m=19456" + tail,    // later wins
      "$argon2id$v=16$m=19456,t=2,p=1" + tail,        // version not compared
      "$argon2id$v=19junk$m=19456,t=2,p=1" + tail,    // text after number
      "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "==$" + key + "=",  // padding
  };
  for (const std::string& v : variants) {
    auto ok = VerifyPassword("known-password-1", v);
    ASSERT_TRUE(ok) << v << ": " << ok.error().Text();
    EXPECT_TRUE(*ok) << v;
  }
}

TEST(VerifyPassword, RefusesUnreadableTexts) {
  const std::string salt = Field(Known(), 4);
  const std::string key = Field(Known(), 5);
  const std::string tail = "$" + salt + "$" + key;
  struct Case {
    std::string text;
    std::string error;
  };
  // The cases in order are: wrong variant, five fields, seven fields, empty text; a version with
  // no digits, then no "v="; a zero cost, a missing p, an element without '=', a signed value and
  // 2^32, which ParseU32 refuses; and a key outside the base64 alphabet.
  const Case cases[] = {
      {"$argon2i$v=19$m=19456,t=2,p=1" + tail, "unsupported password hash"},
      {"$argon2id$v=19$m=19456,t=2,p=1$" + salt, "unsupported password hash"},
      {"$argon2id$v=19$m=19456,t=2,p=1" + tail + "$x", "unsupported password hash"},
      {"", "unsupported password hash"},
      {"$argon2id$v=x$m=19456,t=2,p=1" + tail, "password hash version"},
      {"$argon2id$19$m=19456,t=2,p=1" + tail, "password hash version"},
      {"$argon2id$v=19$m=0,t=2,p=1" + tail, "password hash params"},
      {"$argon2id$v=19$m=19456,t=2" + tail, "password hash params"},
      {"$argon2id$v=19$m=19456,t,p=1" + tail, "password hash params"},
      {"$argon2id$v=19$m=19456,t=-2,p=1" + tail, "password hash params"},
      {"$argon2id$v=19$m=19456,t=2,p=4294967296" + tail, "password hash params"},
      {"$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$!!" + key,
       "illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    auto r = VerifyPassword("known-password-1", c.text);
    ASSERT_FALSE(r) << c.text;
    // All of these errors are plain, not coded.
    EXPECT_FALSE(r.error().coded());
    EXPECT_EQ(r.error().Text(), c.error) << c.text;
  }
}

// Stored parameters are bounded before any memory is taken: a text asking
// for 4 TiB, or for more lanes than the derivation can count, is refused at
// once instead of exhausting or crashing the process.
TEST(VerifyPassword, BoundsStoredParametersBeforeDeriving) {
  const std::string salt = Field(Known(), 4);
  const std::string key = Field(Known(), 5);
  const std::string tail = "$" + salt + "$" + key;
  struct Case {
    std::string text;
    std::string error;
  };
  // m=262145 and p=17 are one above their limits, and m=8,p=2 gives under 8 KiB per lane. An empty
  // key, "AAAA" (3 bytes) and 400 'A's (300 bytes) break the size bounds. The limits themselves
  // are inclusive, as the check after the loop shows.
  const Case cases[] = {
      {"$argon2id$v=19$m=4294967295,t=2,p=1" + tail, "password hash params out of range"},
      {"$argon2id$v=19$m=262145,t=2,p=1" + tail, "password hash params out of range"},
      {"$argon2id$v=19$m=19456,t=4294967295,p=1" + tail, "password hash params out of range"},
      {"$argon2id$v=19$m=19456,t=2,p=256" + tail, "password hash params out of range"},
      {"$argon2id$v=19$m=19456,t=2,p=17" + tail, "password hash params out of range"},
      {"$argon2id$v=19$m=8,t=2,p=2" + tail, "password hash params out of range"},
      {"$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$", "password hash key out of range"},
      {"$argon2id$v=19$m=19456,t=2,p=1$AAAA$" + key, "password hash salt out of range"},
      {"$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + std::string(400, 'A'),
       "password hash key out of range"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = VerifyPassword("known-password-1", c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error) << c.text;
    // The 20 ms bound checks that each refusal comes without the cost of a derivation.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  }
  // The limits still admit what the tool writes at its largest defaults.
  EXPECT_TRUE(ParsePasswordHash("$argon2id$v=19$m=262144,t=16,p=16" + tail));
}

TEST(DecodeB64, UnpaddedThenPadded) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Unpadded and padded forms of the same bytes decode alike. "YQ=" fits neither form, "Y" holds
  // too few bits for a byte, "Y===" has too much padding, and '-' lies outside the standard
  // alphabet.
  const Case cases[] = {
      {"", ""},
      {"YQ", "a"},
      {"YQ==", "a"},
      {"YWI", "ab"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YQ=", std::nullopt},
      {"Y", std::nullopt},
      {"Y===", std::nullopt},
      {"YW-j", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = DecodeB64(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, *c.out) << c.in;
    } else {
      EXPECT_FALSE(r) << c.in;
    }
  }
}

// Derivations wait for a free slot: with the only slot taken, a check does
// not finish until the slot is given back.
TEST(DerivationGate, DerivationsWaitForASlot) {
  const std::string hash = Known();
  // The gate has one slot and held takes it, so the verifying thread blocks in its own Slot
  // constructor.
  DerivationGate gate(1);
  std::atomic<bool> done{false};
  std::optional<DerivationGate::Slot> held;
  held.emplace(&gate);
  std::thread t([&] {
    auto r = VerifyPassword("known-password-1", hash, &gate);
    EXPECT_TRUE(r && *r);
    done = true;
  });
  // After 300 ms the check must still be pending; resetting held releases the slot so the thread
  // can take it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  held.reset();
  // The thread is joined before gate, hash and done go out of scope, because it captures them by
  // reference.
  t.join();
  EXPECT_TRUE(done.load());
}

// Runs the Debian argon2 tool with the password on standard input.
std::string RunTool(const std::string& password, const std::string& args) {
  // A directory named by process id keeps concurrent test processes apart.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("auth-argon2-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto in = dir / "pw";
  const auto out = dir / "out";
  {
    // The password is written to a file so it can reach the tool on standard input; the block
    // closes the file before the tool runs.
    std::ofstream f(in, std::ios::binary);
    f << password;
  }
  // Standard error is folded into the output so a failing run shows its message in the
  // expectation.
  const std::string cmd = "argon2 " + args + " < '" + in.string() + "' > '" +
                          out.string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream f(out);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << cmd << ": " << text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(Argon2Tool, TextsInteroperate) {
  // These sixteen printable bytes work both as a command-line argument and as the raw salt.
  const std::string salt = "printablesalt16!";
  const std::string tool =
      RunTool("tool-shared-pass", salt + " -id -t 2 -k 19456 -p 1 -l 32 -e");
  ASSERT_TRUE(tool.starts_with(kHead)) << tool;

  auto ok = VerifyPassword("tool-shared-pass", tool);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(*ok);
  EXPECT_FALSE(*VerifyPassword("tool-shared-pasS", tool));

  auto ours = HashPasswordWithSalt(
      "tool-shared-pass",
      std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()));
  ASSERT_TRUE(ours);
  // The same password, salt and costs give an identical text, so the two formats agree byte for
  // byte.
  EXPECT_EQ(*ours, tool);

  // Other costs and a 16-byte key: the derivation follows the stored text.
  const std::string small =
      RunTool("tool-shared-pass", salt + " -id -t 3 -k 4096 -p 2 -l 16 -e");
  // The 16-byte key and the other costs verify because Derive takes both from the stored text.
  ok = VerifyPassword("tool-shared-pass", small);
  ASSERT_TRUE(ok) << small << ": " << ok.error().Text();
  EXPECT_TRUE(*ok);
  // The tool's own defaults (-t 3 -m 12 -p 1) verify too.
  const std::string defaults = RunTool("tool-shared-pass", salt + " -id -e");
  EXPECT_TRUE(*VerifyPassword("tool-shared-pass", defaults)) << defaults;
}

}  // namespace
}  // namespace mirelo::auth
