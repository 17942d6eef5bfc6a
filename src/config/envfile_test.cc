// Environment files misread, overriding what is set, or failing unplaced.
#include "config/envfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

namespace mirelo::config {
namespace {

namespace fs = std::filesystem;

TEST(ParseEnvLineTest, Syntax) {
  struct Case {
    const char* line;
    const char* key;    // nullptr: not an assignment
    const char* value;  // or the error text when error is true
    bool error = false;
  };
  const Case cases[] = {
      {"", nullptr, nullptr},
      {"   \t", nullptr, nullptr},
      {"  # comment = x", nullptr, nullptr},
      {"A=1", "A", "1"},
      {"  A = 1", "A", " 1"},
      {"export A=1", "A", "1"},
      {"EXPORT A=1", "A", "1"},
      {"export   A=1", "A", "1"},
      {"export", nullptr, "expected KEY=VALUE", true},
      {"export\tA=1", nullptr, "invalid environment variable name", true},
      {"no equals", nullptr, "expected KEY=VALUE", true},
      {"=value", nullptr, "expected KEY=VALUE", true},
      {"A B=1", nullptr, "invalid environment variable name", true},
      {"A-B=1", nullptr, "invalid environment variable name \"A-B\"", true},
      {"a.b=1", nullptr, "invalid environment variable name \"a.b\"", true},
      {"123=x", "123", "x"},
      {"\xC3\x9C" "BER_\xD9\xA3=x", "\xC3\x9C" "BER_\xD9\xA3", "x"},
      {"A=b=c", "A", "b=c"},
      {"A=", "A", ""},
      {"A=x #note", "A", "x"},
      {"A= x #note", "A", "x"},
      {"A=x#y", "A", "x#y"},
      {"A=x  \t", "A", "x"},
      {"A='a\\nb'", "A", "a\\nb"},
      {"A=\"a\\nb\\tc\\\"d\\\\e\\qf\"", "A", "a\nb\tc\"d\\eqf"},
      {"A=\"\"", "A", ""},
      {"A=''", "A", ""},
      {"A=\"x\" # note", nullptr, "unterminated quoted value", true},
      {"A=\"x", nullptr, "unterminated quoted value", true},
      {"A='", nullptr, "unterminated quoted value", true},
      {"A=\"x\\\"", nullptr, "unterminated escape in quoted value", true},
      {"A=\"x\\\\\\\"", nullptr, "unterminated escape in quoted value", true},
      {"A=\"x\\\"\"", "A", "x\""},
      {"A=\"ab\\\"", nullptr, "unterminated escape in quoted value", true},
      {"A=\"\\\"", nullptr, "unterminated escape in quoted value", true},
      {"A=\"a\\ \"", "A", "a "},
      {"A= 'x'", "A", " 'x'"},
      {"A=it's \"fine\"", "A", "it's \"fine\""},
  };
  for (const Case& c : cases) {
    auto got = ParseEnvLine(c.line);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.line;
      EXPECT_EQ(got.error().Text(), c.value) << c.line;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error().Text();
    if (c.key == nullptr) {
      EXPECT_FALSE(got->assignment) << c.line;
      continue;
    }
    EXPECT_TRUE(got->assignment) << c.line;
    EXPECT_EQ(got->key, c.key) << c.line;
    EXPECT_EQ(got->value, c.value) << c.line;
  }
}

TEST(UnquoteEnvValueTest, DanglingBackslash) {
  // The inner text ends in a lone backslash: the closing quote is escaped.
  EXPECT_EQ(UnquoteEnvValue(R"("ab\")").error().Text(),
            "unterminated escape in quoted value");
  EXPECT_EQ(UnquoteEnvValue(R"("a\\")").value(), R"(a\)");
  EXPECT_EQ(UnquoteEnvValue(R"(  "a")").value(), R"(  "a")");
}

class EnvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("envfile_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (const std::string& name : set_) ::unsetenv(name.c_str());
    fs::remove_all(dir_);
  }

  std::string Write(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << body;
    return p.string();
  }
  // Variables the test touches are removed again afterwards.
  void Track(const std::string& name) {
    set_.push_back(name);
    ::unsetenv(name.c_str());
  }
  static std::string Get(const char* name) {
    const char* v = ::getenv(name);
    return v ? v : "<unset>";
  }

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  static Result<Pairs> Walk(const std::string& path) {
    Pairs pairs;
    Status st = WalkEnvFile(path, [&](const std::string& k, const std::string& v) {
      pairs.emplace_back(k, v);
      return Ok();
    });
    if (!st) return Fail(st.error());
    return pairs;
  }

  fs::path dir_;
  std::vector<std::string> set_;
};

TEST_F(EnvFileTest, ByteOrderMarkAndCRLFReadLikeThePlainFile) {
  const std::string plain = Write("plain.env", "# c\nA=1\nexport B='two'\n\nC=x #c");
  const std::string dos =
      Write("dos.env", "\xEF\xBB\xBF# c\r\nA=1\r\nexport B='two'\r\n\r\nC=x #c\r\n");
  auto a = Walk(plain);
  auto b = Walk(dos);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(*a, (Pairs{{"A", "1"}, {"B", "two"}, {"C", "x"}}));
  EXPECT_EQ(*a, *b);
  // The mark counts only at the very start of the file.
  auto late = Walk(Write("late.env", "A=1\n\xEF\xBB\xBF" "B=2\n"));
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().Text().find("late.env:2: invalid environment variable name"),
            std::string::npos);
}

TEST_F(EnvFileTest, ErrorsCarryPathAndLineNumber) {
  const std::string path = Write("bad.env", "# one\n\nA=1\nB=2\n\nC=3\nnonsense\nD=4\n");
  Pairs seen;
  Status st = WalkEnvFile(path, [&](const std::string& k, const std::string& v) {
    seen.emplace_back(k, v);
    return Ok();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), path + ":7: expected KEY=VALUE");
  EXPECT_EQ(seen.size(), 3u);  // D is never reached

  Status action = WalkEnvFile(path, [](const std::string& k, const std::string&) {
    if (k == "B") return Status(Fail("refused"));
    return Ok();
  });
  EXPECT_EQ(action.error().Text(), path + ":4: refused");
}

TEST_F(EnvFileTest, LineLengthLimit) {
  // 1 MiB including the line feed is the longest line accepted.
  const std::string fits = "A=" + std::string((1 << 20) - 3, 'x') + "\n";
  auto ok = Walk(Write("fits.env", fits + "B=1\n"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->size(), 2u);
  const std::string over = "A=" + std::string(1 << 20, 'x') + "\n";
  auto bad = Walk(Write("over.env", "Z=0\n" + over));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "read env file: bufio.Scanner: token too long");
}

TEST_F(EnvFileTest, OpenAndReadFailures) {
  const std::string missing = (dir_ / "missing.env").string();
  Status st = ApplyEnvFile(missing);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "open env file: open " + missing + ": no such file or directory");
  EXPECT_TRUE(encerr::Is(st.error(), "not_exist"));
  Status dir = ApplyEnvFile(dir_.string());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Text(),
            "read env file: read " + dir_.string() + ": is a directory");
}

TEST_F(EnvFileTest, ApplyNeverOverridesAndFirstKeyWins) {
  for (const char* n : {"QTEST_SET", "QTEST_EMPTY", "QTEST_DUP", "QTEST_NEW",
                        "QTEST_AFTER"}) {
    Track(n);
  }
  ::setenv("QTEST_SET", "real", 1);
  ::setenv("QTEST_EMPTY", "", 1);
  const std::string path = Write(
      "apply.env",
      "QTEST_SET=file\nQTEST_EMPTY=file\nQTEST_DUP=first\nQTEST_DUP=second\n"
      "QTEST_NEW=\"\"\nbad line\nQTEST_AFTER=x\n");
  Status st = ApplyEnvFile(path);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), path + ":6: expected KEY=VALUE");
  EXPECT_EQ(Get("QTEST_SET"), "real");
  EXPECT_EQ(Get("QTEST_EMPTY"), "");
  EXPECT_EQ(Get("QTEST_DUP"), "first");
  EXPECT_EQ(Get("QTEST_NEW"), "");  // set, to the empty text
  EXPECT_EQ(Get("QTEST_AFTER"), "<unset>");
}

TEST_F(EnvFileTest, LoadEnvFilesSearchOrder) {
  Track("MIRELO_CONFIG");
  Track("QTEST_ORDER");
  Track("QTEST_ONLY_LOCAL");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  Write("mirelo.env", "QTEST_ORDER=local\nQTEST_ONLY_LOCAL=yes\n");
  const std::string named = Write("named.env", "QTEST_ORDER=named\n");

  ::setenv("MIRELO_CONFIG", (" " + named + " ").c_str(), 1);
  Status st = LoadEnvFiles();
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(Get("QTEST_ORDER"), "named");
  EXPECT_EQ(Get("QTEST_ONLY_LOCAL"), "yes");

  // The administration commands ignore MIRELO_CONFIG.
  ::unsetenv("QTEST_ORDER");
  EXPECT_TRUE(LoadFixedEnvFiles().has_value());
  EXPECT_EQ(Get("QTEST_ORDER"), "local");

  ::setenv("MIRELO_CONFIG", "/missing/quarvel.env", 1);
  ::unsetenv("QTEST_ORDER");
  st = LoadEnvFiles();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "open env file: open /missing/quarvel.env: no such file or directory");
  EXPECT_EQ(Get("QTEST_ORDER"), "<unset>");  // nothing after it applied
  fs::current_path(cwd);
}

}  // namespace
}  // namespace mirelo::config
