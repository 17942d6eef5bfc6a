/*
 * Tests the setup answer rules: hostname normalization, administrator checks, boolean variables,
 * reading answers from the environment, ValidateAnswers' skipping and order, the environment-map
 * states, and MergeAnswers. Several tests change process-wide environment variables. The fixture
 * unsets the ones it set in TearDown, and the other tests unset theirs at the end. ErrText turns a
 * Status into the string compared everywhere, with "" for success.
 */
#include "setup/answers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "setup/detect.h"
#include "setup/setup.h"

namespace mirelo::setup {
namespace {

std::string ErrText(const Status& s) { return s ? "" : s.error().Text(); }

TEST(NormalizeHostnameTest, Table) {
  const std::string l63(63, 'a');
  // 4 labels of 63 and a 1-character label: 63*4 + 3 dots = 255; trim to
  // 253/254.
  std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  // Three 63-byte labels and three dots make 192 bytes; a last label of 61 or 62 bytes gives 253
  // or 254 in all.
  std::string n254 = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'b');
  ASSERT_EQ(n253.size(), 253u);
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"HTTPS://Geo.Example.COM:8443/path?q=1", "geo.example.com", ""},
      {"  geo.example.com./ ", "geo.example.com", ""},
      {"https://user@geo.example.com/", "geo.example.com", ""},
      {"http://geo.example.com", "", "Dedicated public URL must use https"},
      {"ftp:/x", "", "invalid hostname \"ftp:/x\""},
      {"https://:443", "", "hostname must be a DNS name or https URL"},
      {"https://", "", "invalid hostname \"https://\""},
      {"", "", "hostname is required"},
      {"localhost", "", "hostname must be a fully qualified DNS name"},
      {"a..example.com", "", "invalid hostname \"a..example.com\""},
      {" bad name.com", "", "invalid hostname \" bad name.com\""},
      {"-a.example.com", "", "invalid hostname label \"-a\""},
      {"g\xc3\xa9o.example.com", "",
       "hostname may only contain letters, digits, dots, and hyphens"},
      {l63 + "a.example.com", "", "invalid hostname label"},
      {n253, n253, ""},
      {n254, "", "hostname is too long"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = NormalizeHostname(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Text(), c.err) << c.in;
    }
  }
}

TEST(AdministratorRulesTest, UsernameAndPassword) {
  // The padded name passes because trimming comes first. The UTF-8 "ö" fails because its bytes are
  // not ASCII letters.
  const std::pair<std::string, std::string> users[] = {
      {"ad", ""},
      {std::string(64, 'a'), ""},
      {" admin.one_2-x ", ""},
      {"ada@example.com",
       "Quarvel uses a username (letters, numbers, dots, underscores, and "
       "hyphens), not an "
       "email address"},
      {"a", "username must be 2\u201364 characters"},
      {std::string(65, 'a'), "username must be 2\u201364 characters"},
      {"j\xc3\xb6rg",
       "username may only contain letters, numbers, dots, underscores, and "
       "hyphens"},
  };
  for (const auto& [in, err] : users)
    EXPECT_EQ(ErrText(ValidateUsername(in)), err) << in;
  // Length alone decides: 9 bytes is too short, 10 spaces pass, 1024 passes and 1025 is too long.
  EXPECT_EQ(ErrText(ValidateAdminPassword(std::string(10, ' '))), "");
  EXPECT_EQ(ErrText(ValidateAdminPassword("123456789")),
            "password must be at least 10 characters");
  EXPECT_EQ(ErrText(ValidateAdminPassword(std::string(1024, 'x'))), "");
  EXPECT_EQ(ErrText(ValidateAdminPassword(std::string(1025, 'x'))),
            "password is too long");
}

TEST(EnvBoolTest, Table) {
  // A want of -1 means the fallback must come back. Each value is tried with both fallbacks, so a
  // recognised value must ignore the fallback entirely.
  const std::pair<const char*, int> cases[] = {
      {" YES ", 1}, {"on", 1},    {"y", 1}, {"1", 1},        {"OFF", 0},
      {"n", 0},     {"false", 0}, {"0", 0}, {"enabled", -1}, {"", -1}};
  for (const auto& [v, want] : cases) {
    setenv("QUARVEL_TEST_BOOL", v, 1);
    bool expect_default = want < 0;
    EXPECT_EQ(EnvBool("QUARVEL_TEST_BOOL", true),
              expect_default ? true : want == 1)
        << v;
    EXPECT_EQ(EnvBool("QUARVEL_TEST_BOOL", false),
              expect_default ? false : want == 1)
        << v;
  }
  unsetenv("QUARVEL_TEST_BOOL");
  EXPECT_TRUE(EnvBool("QUARVEL_TEST_BOOL", true));
}

// Records each variable it sets so that TearDown unsets them. The names are string literals, so
// the stored pointers stay valid.
class AnswersFromEnvTest : public ::testing::Test {
 protected:
  void Set(const char* k, const char* v) {
    setenv(k, v, 1);
    set_.push_back(k);
  }
  void TearDown() override {
    for (const char* k : set_) unsetenv(k);
  }
  std::vector<const char*> set_;
};

// Expected: the hostname is trimmed but the password is not. "maybe" falls back to true, and
// "Certificate" lower-cases to existing mode. The bad port becomes 587, and the SMTP TLS mode and
// From name take their defaults. The Google client ID alone is ignored because
// QUARVEL_SETUP_GOOGLE is unset.
TEST_F(AnswersFromEnvTest, ReadsEachVariableItsWay) {
  Set("QUARVEL_SETUP_HOSTNAME", "  geo.example.com ");
  Set("QUARVEL_SETUP_ADMIN_PASSWORD", "  spaced pw  ");
  Set("QUARVEL_SETUP_RASTER_PREVIEW", "maybe");
  Set("QUARVEL_SETUP_TLS", "Certificate");
  Set("QUARVEL_SETUP_SMTP", "yes");
  Set("QUARVEL_SETUP_SMTP_PORT", "abc");
  Set("QUARVEL_SETUP_GOOGLE_CLIENT_ID", "ignored");
  Answers a = AnswersFromEnv();
  EXPECT_EQ(a.hostname, "geo.example.com");
  EXPECT_EQ(a.admin_password, "  spaced pw  ");
  EXPECT_TRUE(a.raster_preview);
  EXPECT_EQ(a.tls_mode, kTLSExisting);
  ASSERT_TRUE(a.smtp.has_value());
  EXPECT_EQ(a.smtp->port, 587);
  EXPECT_EQ(a.smtp->tls_mode, "starttls");
  EXPECT_EQ(a.smtp->from_name, "Quarvel");
  EXPECT_FALSE(a.google.has_value());

  // AnswersFromEnv keeps port 70000 as given, and only ValidateSMTP refuses it.
  Set("QUARVEL_SETUP_TLS", "whatever");
  Set("QUARVEL_SETUP_RASTER_PREVIEW", "OFF");
  Set("QUARVEL_SETUP_SMTP_PORT", "70000");
  a = AnswersFromEnv();
  EXPECT_EQ(a.tls_mode, kTLSLetsEncrypt);
  EXPECT_FALSE(a.raster_preview);
  EXPECT_EQ(a.smtp->port, 70000);
  Status s = ValidateSMTP("h", a.smtp->port, "", "", "", "f@x", "");
  EXPECT_EQ(ErrText(s), "Administrator fields invalid: SMTP port is invalid");
}

// A default Answers has an empty admin username, so a fresh State fails on the length rule. Once
// users exist, that check is skipped and an empty tls_mode is accepted. A blank secret counts as
// missing.
TEST(ValidateAnswersTest, UsersExistSkipAdministrator) {
  Answers a;
  a.hostname = "geo.example.com";
  State fresh;
  EXPECT_EQ(
      ErrText(ValidateAnswers(a, fresh)),
      "Administrator fields invalid: username must be 2\u201364 characters");
  State used;
  used.users_exist = true;
  EXPECT_EQ(ErrText(ValidateAnswers(a, used)), "");
  a.tls_mode = "acme";
  EXPECT_EQ(ErrText(ValidateAnswers(a, used)),
            "TLS provisioning failed: unknown TLS mode \"acme\"");
  a.tls_mode = "";
  a.google = GoogleConfig{"id", " "};
  EXPECT_EQ(ErrText(ValidateAnswers(a, used)),
            "Administrator fields invalid: Google Drive OAuth requires both "
            "client ID and client "
            "secret");
}

// SMTP cases: an empty map; a present but empty key; host and From alone, using the default port;
// a username without a password; port 0; TLS mode "ssl"; and a host alone. Failures print the map
// size because the cases have no names.
TEST(EnvStateTest, SMTPAndGoogle) {
  struct Case {
    EnvMap env;
    bool configured, incomplete;
  } smtp[] = {
      {{}, false, false},
      {{{"MIRELO_SMTP_PASSWORD", ""}}, false, true},
      {{{"MIRELO_SMTP_HOST", "m"}, {"MIRELO_SMTP_FROM", "a@b"}}, true, false},
      {{{"MIRELO_SMTP_HOST", "m"},
        {"MIRELO_SMTP_FROM", "a@b"},
        {"MIRELO_SMTP_USERNAME", "u"}},
       false,
       true},
      {{{"MIRELO_SMTP_HOST", "m"},
        {"MIRELO_SMTP_FROM", "a@b"},
        {"MIRELO_SMTP_PORT", "0"}},
       false,
       true},
      {{{"MIRELO_SMTP_HOST", "m"},
        {"MIRELO_SMTP_FROM", "a@b"},
        {"MIRELO_SMTP_TLS", "ssl"}},
       false,
       true},
      {{{"MIRELO_SMTP_HOST", "m"}}, false, true},
  };
  for (const Case& c : smtp) {
    auto [configured, incomplete] = SMTPEnvState(&c.env);
    EXPECT_EQ(configured, c.configured) << c.env.size();
    EXPECT_EQ(incomplete, c.incomplete) << c.env.size();
  }
  EXPECT_EQ(SMTPEnvState(nullptr), std::make_pair(false, false));
  // A blank client ID still counts as present, so that case is incomplete rather than
  // unconfigured.
  Case google[] = {
      {{}, false, false},
      {{{"MIRELO_GOOGLE_CLIENT_ID", " "}}, false, true},
      {{{"MIRELO_GOOGLE_CLIENT_ID", "i"}}, false, true},
      {{{"MIRELO_GOOGLE_CLIENT_ID", "i"}, {"MIRELO_GOOGLE_CLIENT_SECRET", "s"}},
       true,
       false},
  };
  for (const Case& c : google) {
    EXPECT_EQ(GoogleEnvState(&c.env),
              std::make_pair(c.configured, c.incomplete));
  }
}

}  // namespace
}  // namespace mirelo::setup

namespace mirelo::setup {
namespace {

// The existing state has an environment file with raster preview off, and bootstrap administrator
// values padded with spaces. The test expects the following. With the variable unset, the file's
// setting beats env_answers' default. A set variable wins, unless a preset hostname is given, in
// which case the preset's raster value wins. The username is trimmed while the password keeps its
// spaces. A fresh state keeps the default of true.
TEST(MergeAnswersTest, RasterAndResumedAdministrator) {
  State existing;
  existing.env_exists = true;
  existing.raster_enabled = false;
  existing.db_exists = true;  // incomplete: no Apache site
  existing.hostname = "old.example.com";
  existing.env = {{"MIRELO_BOOTSTRAP_ADMIN_USERNAME", " ada "},
                  {"MIRELO_BOOTSTRAP_ADMIN_PASSWORD", " pw with spaces "}};
  Answers env_answers;
  env_answers.raster_preview = true;  // the variable's default
  struct Case {
    const char* name;
    const char* raster_var;  // nullptr: unset
    bool preset_host;
    bool preset_raster;
    bool want;
  } cases[] = {
      {"existing file decides when unset", nullptr, false, false, false},
      {"variable wins", "1", false, false, true},
      {"preset host: preset wins", "1", true, false, false},
  };
  for (const Case& c : cases) {
    // env_answers is the same in every case, so this variable is what tells the first two cases
    // apart.
    if (c.raster_var != nullptr) {
      setenv("QUARVEL_SETUP_RASTER_PREVIEW", c.raster_var, 1);
    } else {
      unsetenv("QUARVEL_SETUP_RASTER_PREVIEW");
    }
    Answers preset;
    if (c.preset_host) preset.hostname = "new.example.com";
    preset.raster_preview = c.preset_raster;
    Answers a = MergeAnswers(env_answers, preset, existing);
    EXPECT_EQ(a.raster_preview, c.want) << c.name;
    EXPECT_EQ(a.hostname, c.preset_host ? "new.example.com" : "old.example.com")
        << c.name;
    EXPECT_EQ(a.admin_username, "ada") << c.name;
    EXPECT_EQ(a.admin_password, " pw with spaces ") << c.name;
  }
  unsetenv("QUARVEL_SETUP_RASTER_PREVIEW");
  State fresh;
  EXPECT_TRUE(MergeAnswers(env_answers, Answers{}, fresh).raster_preview);
}

}  // namespace
}  // namespace mirelo::setup
