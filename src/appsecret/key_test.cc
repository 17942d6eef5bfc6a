// Weak, damaged or racing key files, and seals that open when they must not.
#include "appsecret/key.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "storage/fsutil.h"

namespace mirelo::appsecret {
namespace {

// 64 lower-case hex characters (32 bytes), used both as configured text and as file content.
const std::string kHex =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// On a parse failure it records the failure and returns an absent Key so the test can go on.
// Absent Keys compare equal to one another.
Key MustParse(std::string_view text) {
  auto k = ParseKey(text);
  EXPECT_TRUE(k && *k) << text;
  return k && *k ? **k : Key();
}

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/appsecret_test.XXXXXX";
    // mkdtemp fills in the XXXXXX of the local array, and path_ copies it before the array goes
    // out of scope.
    path_ = ::mkdtemp(tmpl);
  }
  // A leftover temporary folder fails no test.
  ~TempDir() { (void)storage::RemoveAll(path_); }
  const std::string& path() const { return path_; }
  std::string file() const { return path_ + "/mirelo.secret"; }

 private:
  std::string path_;
};

TEST(ParseKeyTest, KeyTextRules) {
  const std::string hex_upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  std::string not_hex = kHex;
  // A 'g' at index 10 makes AllHex fail while the length stays 64, which sends the text down the
  // hashing path.
  not_hex[10] = 'g';
  const std::string k32(32, 'p');
  const Key direct = Key::FromBytes(*codec::HexDecode(kHex));

  EXPECT_EQ(MustParse(kHex), direct);
  EXPECT_EQ(MustParse(hex_upper), direct) << "either letter case";
  EXPECT_EQ(MustParse("  " + kHex + "\n"), direct) << "trimmed";
  EXPECT_EQ(MustParse(k32), Key::FromBytes(codec::SHA256(k32)));
  EXPECT_EQ(MustParse(not_hex), Key::FromBytes(codec::SHA256(not_hex)))
      << "64 characters with one non-hexadecimal one are hashed, not refused";

  // "\xc2\xa0" is a UTF-8 no-break space, which TrimUnicodeSpace removes, so the text counts as
  // blank.
  for (std::string_view blank : {"", "   ", "\t\n", "\xc2\xa0"}) {
    auto k = ParseKey(blank);
    ASSERT_TRUE(k);
    EXPECT_FALSE(*k);
  }
  auto short_key = ParseKey(std::string(31, 'p'));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().Text(),
            "MIRELO_SECRET_KEY must be at least 32 characters, or 64 "
            "hexadecimal characters");
}

TEST(ResolveTest, ConfiguredKeyWinsWithoutReadingTheFile) {
  TempDir tmp;
  // "short" would fail to parse if it were read, so success shows the file was not consulted.
  std::ofstream(tmp.file()) << "short";  // malformed, must be ignored
  auto r = Resolve(tmp.path(), kHex);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->created);
  EXPECT_EQ(r->key, MustParse(kHex));
  EXPECT_EQ(ReadFile(tmp.file()), "short");

  auto bad = Resolve(tmp.path(), "too short");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("at least 32"), std::string::npos);
  // Blank configured text with a blank data directory reaches the directory check.
  auto no_dir = Resolve("  ", "");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().Text(),
            "data directory is required to store mirelo.secret");
}

TEST(ResolveTest, FirstStartWritesKeyFileSecondReadsIt) {
  // The umask is fixed so the mode check below does not depend on the environment.
  TempDir tmp;
  ::umask(022);
  // Two missing directory levels exercise MkdirAll.
  const std::string dir = tmp.path() + "/new/data";
  auto first = Resolve(dir, " ");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->created);
  const std::string path = dir + "/mirelo.secret";
  const std::string content = ReadFile(path);
  // 64 hex characters plus the line feed.
  ASSERT_EQ(content.size(), 65u);
  EXPECT_EQ(content.back(), '\n');
  for (char c : content.substr(0, 64)) {
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // MustParse trims the trailing line feed, matching what ReadKeyFile does.
  EXPECT_EQ(first->key, MustParse(content));

  auto second = Resolve(dir, "");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->key, first->key);
}

TEST(ResolveTest, BadKeyFilesAreReportedNotReplaced) {
  TempDir tmp;
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {" \n\t", tmp.file() + " is empty"},
      {"short", tmp.file() +
                    ": MIRELO_SECRET_KEY must be at least 32 characters, or 64 "
                    "hexadecimal characters"},
  };
  for (const auto& c : cases) {
    // Each case truncates and rewrites the file. The final read shows a failing Resolve left it
    // unchanged.
    std::ofstream(tmp.file(), std::ios::trunc) << c.content;
    auto r = Resolve(tmp.path(), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(ReadFile(tmp.file()), c.content);
  }
  // A pass phrase placed by an operator is accepted.
  std::ofstream(tmp.file(), std::ios::trunc) << "correct horse battery staple 1234\n";
  auto phrase = Resolve(tmp.path(), "");
  ASSERT_TRUE(phrase);
  EXPECT_EQ(phrase->key, MustParse("correct horse battery staple 1234"));
}

TEST(ResolveTest, LosingTheCreationRaceReadsTheWinnersKey) {
  TempDir tmp;
  // The hook creates the file between the failed read and the exclusive creation. The link then
  // fails on the existing name, and the reread returns the hook's key.
  auto r = internal::ResolveWithHook(tmp.path(), "", [](const std::string& p) {
    std::ofstream(p) << kHex << "\n";
  });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->created);
  EXPECT_EQ(r->key, MustParse(kHex));
}

// Several processes resolving at once in one data directory end with one
// key, and exactly one of them created it.
TEST(ResolveTest, RacingProcessesAgreeOnOneKey) {
  TempDir tmp;
  constexpr int kProcs = 6;
  // Children block on go until the parent closes its write end after every fork, which releases
  // them together. out collects one line per child.
  int go[2], out[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // released together when the pipe closes
      auto r = Resolve(tmp.path(), "");
      // "C" or "R" followed by the sealed probe, or "E" when Resolve failed. Each line is short
      // enough to be written to the pipe in one piece.
      std::string line = "E\n";
      if (r) {
        auto sealed = r->key.Encrypt("probe");
        line = std::string(r->created ? "C" : "R") + (sealed ? *sealed : "") + "\n";
      }
      (void)!::write(out[1], line.data(), line.size());
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(out[1]);
  ::close(go[1]);
  std::string all;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) all.append(buf, n);
  ::close(out[0]);
  for (pid_t p : pids) ::waitpid(p, nullptr, 0);

  // Every child's seal must open with the key now in the file, which shows all six used that one
  // key.
  auto key = Resolve(tmp.path(), "");
  ASSERT_TRUE(key);
  int created = 0, lines = 0;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_FALSE(line.empty() || line[0] == 'E') << all;
    if (line[0] == 'C') ++created;
    auto opened = key->key.Decrypt(line.substr(1));
    EXPECT_TRUE(opened && *opened == "probe") << "a process used another key";
  }
  EXPECT_EQ(lines, kProcs);
  EXPECT_EQ(created, 1);
}

TEST(SealTest, RoundTripWithFreshNonces) {
  const Key key = MustParse(kHex);
  auto a = key.Encrypt("s3cr3t pa55");
  auto b = key.Encrypt("s3cr3t pa55");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("mirelo1:"));
  // Random nonces make the two seals differ.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*key.Decrypt(*a), "s3cr3t pa55");
  EXPECT_EQ(*key.Decrypt(*b), "s3cr3t pa55");
  // The encoding has no '=' padding.
  EXPECT_EQ(a->find('='), std::string::npos);

  auto empty = key.Encrypt("");
  ASSERT_TRUE(empty);
  // substr(8) strips "mirelo1:"; 28 raw bytes = 12-byte nonce + 0 ciphertext + 16-byte tag.
  EXPECT_EQ(codec::Base64Decode(empty->substr(8), codec::Base64Kind::kRawStd)->size(), 28u);
  auto opened = key.Decrypt(*empty);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "");
}

TEST(SealTest, DecryptFailuresEachHaveTheirOwnMessage) {
  const Key key = MustParse(kHex);
  const std::string sealed = *key.Encrypt("secret");
  std::string raw = *codec::Base64Decode(sealed.substr(8), codec::Base64Kind::kRawStd);
  std::string tampered_raw = raw;
  // Byte 14 lies inside the ciphertext (bytes 12 to 17 for "secret"), so tag verification fails.
  tampered_raw[14] ^= 0x01;
  const std::string tampered =
      "mirelo1:" + codec::Base64Encode(tampered_raw, codec::Base64Kind::kRawStd);
  const std::string wrong = "MIRELO_SECRET_KEY does not decrypt stored credentials";
  const std::string format = "saved secret is not in a recognized encrypted format";
  const std::string decode = "saved secret could not be decoded";

  struct Case {
    std::string name, text, error;
    const Key* key;
  } cases[] = {
      {"other key", sealed, wrong, nullptr},
      {"tampered", tampered, wrong, &key},
      {"plain secret", "secret", format, &key},
      {"prefix case", "MIRELO1:" + sealed.substr(8), format, &key},
      {"leading space", " " + sealed, format, &key},
      {"padded", "mirelo1:" + codec::Base64Encode(raw), decode, &key},
      {"not base64", "mirelo1:***", decode, &key},
      {"27 bytes", "mirelo1:" + codec::Base64Encode(std::string(27, 'x'),
                                                    codec::Base64Kind::kRawStd),
       "saved secret is truncated", &key},
  };
  // 40 characters are hashed into a key that differs from kHex's; cases with a null key use it.
  const Key other = MustParse(std::string(40, 'o'));
  // raw is 12 + 6 + 16 = 34 bytes, and 34 % 3 = 1, so the padded encoding ends in "==", which
  // Decrypt must refuse.
  ASSERT_EQ(raw.size() % 3, 1u) << "fixture must need padding";
  for (const auto& c : cases) {
    const Key& k = c.key ? *c.key : other;
    auto r = k.Decrypt(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
  EXPECT_TRUE(encerr::Is(other.Decrypt(sealed).error(), kWrongKeyTag));

  // A default-constructed Key is absent.
  const Key absent;
  EXPECT_EQ(absent.Encrypt("x").error().Text(), "MIRELO_SECRET_KEY is not configured");
  EXPECT_EQ(absent.Decrypt(sealed).error().Text(), "MIRELO_SECRET_KEY is not configured");
}

}  // namespace
}  // namespace mirelo::appsecret
