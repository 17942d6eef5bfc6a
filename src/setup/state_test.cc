// Detection, the environment file and the directories against scratch
// directories on the real file system.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/envfile.h"
#include "setup/detect.h"
#include "setup/dirs.h"
#include "setup/envwrite.h"
#include "setup/testutil_test.h"

namespace mirelo::setup {
namespace {

using testing::ReadText;
using testing::ScratchDir;
using testing::ScratchPaths;
using testing::WriteText;

// Tests detection of an existing installation, reading and writing of the environment file,
// merging of the secret key, directory modes and secret redaction, each against a scratch
// directory laid out by ScratchPaths on the real file system. Each test builds its files with
// WriteText or MakeDB, calls the code under test with DefaultHost and compares results or exact
// error texts. Every loop case and fixture gets its own ScratchDir, removed when it goes out of
// scope, so no case sees another's files. kKey is a 64-character hex string used wherever a valid
// secret key is needed.
constexpr char kKey[] =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Creates a SQLite file at path, making parent directories first. A count of zero or more gives a
// users table with that many rows; any negative count gives only an unrelated table, so detection
// sees a database that has no users table.
void MakeDB(const std::string& path, int users) {
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  if (users >= 0) {
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE users (id INTEGER)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    // Every row gets the same id; only the number of rows matters to the tests.
    for (int i = 0; i < users; ++i) {
      ASSERT_EQ(sqlite3_exec(db, "INSERT INTO users VALUES (1)", nullptr,
                             nullptr, nullptr),
                SQLITE_OK);
    }
  } else {
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE other (id INTEGER)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
  }
  sqlite3_close(db);
}

// Table-driven: each case lays out files, then the five values from Detect must match. For
// example, "key file only" has just the secret file, so the host counts as existing and
// incomplete, with a valid key and no users, and not as complete.
TEST(DetectTest, States) {
  struct Case {
    const char* name;
    std::function<void(const Paths&)> make;
    // Expected values of Existing(), Complete(), Incomplete(), secret_key_valid and users_exist,
    // in that order.
    bool existing, complete, incomplete, key, users;
  } cases[] = {
      {"fresh", [](const Paths&) {}, false, false, false, false, false},
      {"key file only",
       [](const Paths& p) {
         WriteText(p.SecretFile(), std::string(kKey) + "\n");
       },
       true, false, true, true, false},
      {"env and site",
       [](const Paths& p) {
         WriteText(p.EnvFile(), "MIRELO_PUBLIC_URL=https://geo.example.com\n");
         WriteText(p.HTTPSite(), "<VirtualHost>\n");
       },
       true, true, false, false, false},
      {"database alone", [](const Paths& p) { MakeDB(p.DBFile(), 2); }, true,
       false, true, false, true},
      {"database without users table",
       [](const Paths& p) { MakeDB(p.DBFile(), -1); }, true, false, true, false,
       false},
      {"malformed env counts as absent",
       [](const Paths& p) {
         // The stray "broken" line makes detection treat the whole file as absent, so even the
         // valid key in it is not counted and the host reads as fresh.
         WriteText(p.EnvFile(),
                   "MIRELO_SECRET_KEY=" + std::string(kKey) + "\nbroken\n");
       },
       false, false, false, false, false},
  };
  for (const Case& c : cases) {
    // A new scratch directory for each case keeps one case's files out of the next.
    ScratchDir dir;
    Paths p = ScratchPaths(dir.path());
    c.make(p);
    State s = Detect(DefaultHost(), p);
    EXPECT_EQ(s.Existing(), c.existing) << c.name;
    EXPECT_EQ(s.Complete(), c.complete) << c.name;
    EXPECT_EQ(s.Incomplete(), c.incomplete) << c.name;
    EXPECT_EQ(s.secret_key_valid, c.key) << c.name;
    EXPECT_EQ(s.users_exist, c.users) << c.name;
  }
}

// Detect reads fields from the environment file: "On" counts as raster enabled, while a lone SMTP
// host and a lone Google client id both count as incomplete settings. The hostname stays empty for
// this http URL, and no certificate is found.
TEST(DetectTest, EnvironmentFileFields) {
  ScratchDir dir;
  Paths p = ScratchPaths(dir.path());
  WriteText(p.EnvFile(),
            "MIRELO_PUBLIC_URL=http://"
            "geo.example.com\nMIRELO_RASTER_PROCESSING_ENABLED=On\n"
            "MIRELO_SMTP_HOST=mail\nMIRELO_GOOGLE_CLIENT_ID=id\n");
  State s = Detect(DefaultHost(), p);
  EXPECT_TRUE(s.env_exists);
  EXPECT_EQ(s.hostname, "");
  EXPECT_FALSE(s.certificate_exists);
  EXPECT_TRUE(s.raster_enabled);
  EXPECT_TRUE(s.smtp_incomplete);
  EXPECT_TRUE(s.google_incomplete);
  // Truthy refuses "enabled", so not every non-empty word counts as true.
  EXPECT_FALSE(Truthy("enabled"));
}

// A database without a users table counts zero users. A missing file is an error and is not
// created, and no file whose name carries a "?mode=ro" suffix appears, so the read-only open does
// not leave files behind.
TEST(CountUsersTest, ReadOnlyAndNoStrayFile) {
  ScratchDir dir;
  MakeDB(dir / "mirelo.db", -1);
  Result<int64_t> n = CountUsers(dir / "mirelo.db");
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 0);
  EXPECT_FALSE(CountUsers(dir / "absent.db").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.db"));
  EXPECT_FALSE(std::filesystem::exists(dir / "mirelo.db?mode=ro"));
  EXPECT_FALSE(UsersExist(dir / "mirelo.db"));
}

// A non-empty regular file passes. For an empty file or a directory, the error names the given
// label and the path; a missing path also fails.
TEST(MustRegularFileTest, Kinds) {
  ScratchDir dir;
  WriteText(dir / "empty.pem", "");
  WriteText(dir / "full.pem", "x");
  EXPECT_TRUE(MustRegularFile(dir / "full.pem", "TLS certificate").has_value());
  EXPECT_EQ(
      MustRegularFile(dir / "empty.pem", "TLS certificate").error().Text(),
      "TLS certificate " + (dir / "empty.pem") + " is empty");
  EXPECT_EQ(MustRegularFile(dir.path(), "TLS private key").error().Text(),
            "TLS private key " + dir.path() + " is a directory");
  EXPECT_FALSE(MustRegularFile(dir / "none", "TLS certificate").has_value());
}

// Each pair is an input and its expected rendering. Plain text and UTF-8 bytes stay bare; a space,
// quote, backslash, control character, "$", "#" or apostrophe makes the value double-quoted, with
// backslash escapes inside. Each non-empty rendering is then parsed back with config::ParseEnvLine
// and must equal the input.
TEST(FormatEnvValueTest, ServerReadsBackTheSameValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"Ada Lovelace", "\"Ada Lovelace\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"tab\there", "\"tab\\there\""},
      {"two\nlines", "\"two\\nlines\""},
      {"$HOME#x", "\"$HOME#x\""},
      {"it's", "\"it's\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) {
    std::string got = FormatEnvValue(in);
    EXPECT_EQ(got, want) << in;
    // The empty value has no round trip to check.
    if (in.empty()) continue;
    Result<config::EnvLine> line = config::ParseEnvLine("K=" + got);
    ASSERT_TRUE(line.has_value()) << in;
    EXPECT_EQ(line->value, in);
  }
  // A trailing carriage return still renders as an escaped \r, but CheckEnvValues refuses a
  // carriage return with text after it, and a bell character.
  EXPECT_EQ(FormatEnvValue("cr\r"), "\"cr\\r\"");
  // A value the server could not read back is refused, naming its key.
  for (const char* bad : {"cr\rx", "bell\x07 and space"}) {
    EXPECT_FALSE(CheckEnvValues({{"K", bad}}).has_value()) << bad;
  }
  // The refusal text starts with the offending key's name.
  Status s = CheckEnvValues({{"MIRELO_SMTP_PASSWORD", "pass\rword"}});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Text().starts_with(
      "Quarvel configuration invalid: MIRELO_SMTP_PASSWORD holds characters"));
  // Spaces and a tab pass the check.
  EXPECT_TRUE(
      CheckEnvValues({{"A", "Ada Lovelace"}, {"B", "x\ty"}}).has_value());
}

// The rendered file is a header comment, a blank line, the known keys in a fixed order, a blank
// line, then the other keys sorted by name. Empty or blank values, here BLANK and
// MIRELO_SMTP_HOST, are left out.
TEST(RenderEnvFileTest, FixedOrderThenSortedTail) {
  std::string text = RenderEnvFile({{"ZED", "1"},
                                    {"MIRELO_LOG_LEVEL", "debug"},
                                    {"MIRELO_DEPLOYMENT", "dedicated"},
                                    {"ALPHA", "two words"},
                                    {"BLANK", " "},
                                    {"MIRELO_SMTP_HOST", ""}});
  EXPECT_TRUE(
      text.starts_with("# Quarvel Dedicated installation configuration.\n"));
  // Everything after the first blank line is the body, so only the header's first line is pinned
  // down.
  std::string body = text.substr(text.find("\n\n") + 2);
  EXPECT_EQ(body,
            "MIRELO_DEPLOYMENT=dedicated\nMIRELO_LOG_LEVEL=debug\n\nALPHA="
            "\"two words\"\nZED=1\n");
}

// Fixture with scratch paths, the compiled pins, and answers whose hostname has capitals and whose
// username has surrounding spaces, so the tests can see MergeEnv lower-case the one and trim the
// other.
class MergeEnvTest : public ::testing::Test {
 protected:
  MergeEnvTest() : paths_(ScratchPaths(dir_.path())), pins_(CompiledPins()) {
    answers_.hostname = "Geo.Example.com";
    answers_.admin_username = " admin ";
    answers_.admin_password = "long enough password";
  }
  Result<MergedEnv> Merge() {
    return MergeEnv(DefaultHost(), paths_, answers_, state_, pins_);
  }

  ScratchDir dir_;
  Paths paths_;
  Pins pins_;
  Answers answers_;
  State state_;
};

// On a fresh host, MergeEnv generates a 64-character key, builds an https URL from the lower-cased
// hostname, trims the username, and fills defaults such as the admin name, raster processing off
// and the job lifetime.
TEST_F(MergeEnvTest, FreshHost) {
  Result<MergedEnv> m = Merge();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_TRUE(m->key_generated);
  EXPECT_EQ(m->env["MIRELO_SECRET_KEY"].size(), 64u);
  EXPECT_EQ(m->env["MIRELO_PUBLIC_URL"], "https://geo.example.com");
  EXPECT_EQ(m->env["MIRELO_BOOTSTRAP_ADMIN_USERNAME"], "admin");
  EXPECT_EQ(m->env["MIRELO_BOOTSTRAP_ADMIN_NAME"], "Administrator");
  EXPECT_EQ(m->env["MIRELO_RASTER_PROCESSING_ENABLED"], "false");
  EXPECT_EQ(m->env["MIRELO_JOB_TTL"], "60m");
}

// Existing values win: the key is kept and operator settings pass through. An empty upload limit
// falls back to 256, SMTP is kept because the state marks it configured, and a lone Google client
// id is dropped.
TEST_F(MergeEnvTest, KeepsKeyOperatorValuesAndCompleteSMTP) {
  WriteText(paths_.EnvFile(), std::string("MIRELO_SECRET_KEY=") + kKey +
                                  "\nMIRELO_LOG_LEVEL=debug\nMIRELO_MAX_UPLOAD_"
                                  "MB=\nMIRELO_QGIS_SERVER_URL=http://q/\n"
                                  "MIRELO_SMTP_HOST=mail\nMIRELO_SMTP_FROM=a@"
                                  "b\nMIRELO_GOOGLE_CLIENT_ID=only-id\n");
  state_.smtp_configured = true;
  Result<MergedEnv> m = Merge();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_FALSE(m->key_generated);
  EXPECT_EQ(m->env["MIRELO_SECRET_KEY"], kKey);
  EXPECT_EQ(m->env["MIRELO_LOG_LEVEL"], "debug");
  EXPECT_EQ(m->env["MIRELO_MAX_UPLOAD_MB"], "256");
  EXPECT_EQ(m->env["MIRELO_QGIS_SERVER_URL"], "http://q/");
  EXPECT_EQ(m->env["MIRELO_SMTP_HOST"], "mail");
  EXPECT_FALSE(m->env.contains("MIRELO_GOOGLE_CLIENT_ID"));
}

// With users present and no key anywhere, MergeEnv returns an error instead of generating a new
// key. Once the key file exists, its key is taken over.
TEST_F(MergeEnvTest, KeyFileAdoptedAndUsersBlockGeneration) {
  state_.users_exist = true;
  Result<MergedEnv> m = Merge();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(),
            "Quarvel configuration invalid: MIRELO_SECRET_KEY is missing or "
            "invalid on an "
            "installation that already has users; the original key was not "
            "regenerated");
  WriteText(paths_.SecretFile(), std::string(kKey) + "\n");
  WriteText(paths_.EnvFile(), "MIRELO_BOOTSTRAP_ADMIN_USERNAME=old\n");
  m = Merge();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_FALSE(m->key_generated);
  EXPECT_EQ(m->env["MIRELO_SECRET_KEY"], kKey);
  // With users_exist still set, no bootstrap admin username is written: neither the old file's
  // value nor the answer's.
  EXPECT_FALSE(m->env.contains("MIRELO_BOOTSTRAP_ADMIN_USERNAME"));
}

// A secret file that is a symbolic link is not read, so a fresh key is generated instead of taking
// the link target's key.
TEST_F(MergeEnvTest, LinkedKeyFileIsNotAdopted) {
  WriteText(dir_ / "elsewhere", std::string(kKey) + "\n");
  std::filesystem::create_directories(paths_.data_dir);
  std::filesystem::create_symlink(dir_ / "elsewhere", paths_.SecretFile());
  Result<MergedEnv> m = Merge();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_TRUE(m->key_generated);
  EXPECT_NE(m->env["MIRELO_SECRET_KEY"], kKey);
}

// An admin name with quotes must survive a write and re-read unchanged. A stale temporary file
// beside the target must be gone afterwards, and the written file must have mode 0640.
TEST_F(MergeEnvTest, WrittenFileReadsBack) {
  answers_.admin_name = "Ada \"the first\" Lovelace";
  Result<MergedEnv> m = Merge();
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(std::filesystem::create_directories(paths_.config_dir));
  WriteText(paths_.EnvFile() + ".quarvel-setup.tmp", "stale");
  Status s = WriteEnvFile(DefaultHost(), paths_.EnvFile(), m->env, paths_.user,
                          paths_.group);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_FALSE(
      std::filesystem::exists(paths_.EnvFile() + ".quarvel-setup.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(paths_.EnvFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  Result<EnvMap> back = ParseEnvFile(paths_.EnvFile());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m->env);
}

// EnsureRuntimeDataOwnership tightens modes that start looser (0755 and 0644): the config, jobs
// and sync directories become 0750 and the secret file 0600.
TEST(DirsTest, ModesOwnersAndLinks) {
  ScratchDir dir;
  Paths p = ScratchPaths(dir.path());
  ASSERT_TRUE(std::filesystem::create_directories(p.config_dir));
  ::chmod(p.config_dir.c_str(), 0755);
  WriteText(p.SecretFile(), std::string(kKey) + "\n");
  ::chmod(p.SecretFile().c_str(), 0644);
  ASSERT_TRUE(EnsureRuntimeDataOwnership(DefaultHost(), p).has_value());
  // lstat reports a link's own mode rather than its target's.
  auto mode = [](const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(p.config_dir), 0750u);
  EXPECT_EQ(mode(p.data_dir + "/jobs"), 0750u);
  EXPECT_EQ(mode(p.data_dir + "/sync"), 0750u);
  EXPECT_EQ(mode(p.SecretFile()), 0600u);

  // A database swapped for a link stops the run; the target is untouched.
  WriteText(dir / "target", "precious");
  ::chmod((dir / "target").c_str(), 0604);
  std::filesystem::create_symlink(dir / "target", p.DBFile());
  Status s = EnsureRuntimeDataOwnership(DefaultHost(), p);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "Required directories: " + p.DBFile() +
                                  " is a symbolic link; refusing to follow it");
  EXPECT_EQ(mode(dir / "target"), 0604u);

  // An unknown service user makes EnsureDirs fail, and the message points to the install script.
  p.user = "no-such-user-quarvel-test";
  s = EnsureDirs(DefaultHost(), p);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(),
            "Required directories: user no-such-user-quarvel-test not found; "
            "run deploy/install.sh "
            "first");
}

// Redact trims each secret, skips blank ones and replaces every occurrence. SecretsFromEnv returns
// the trimmed values of the secret keys.
TEST(RedactTest, SecretsReplaced) {
  EXPECT_EQ(Redact("pw=s3cret and s3cret", {" s3cret ", "", "  "}),
            "pw=[redacted] and [redacted]");
  EXPECT_EQ(SecretsFromEnv(
                {{"MIRELO_SMTP_PASSWORD", " p "}, {"MIRELO_SECRET_KEY", "k"}}),
            (std::vector<std::string>{"k", "p"}));
}

}  // namespace
}  // namespace mirelo::setup
