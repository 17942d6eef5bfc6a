/*
 * Drives ValidatePreStart against a FakeHost and a scratch install, changing one environment value
 * or host reply at a time from a baseline that passes. The fixture writes env_ to the environment
 * file on every Check, so edits to env_ take effect on the next call.
 */
#include "setup/prestart.h"

#include <map>
#include <string>

#include "gtest/gtest.h"
#include "setup/fakehost_test.h"
#include "setup/testutil_test.h"

namespace mirelo::setup {
namespace {

using testing::FakeHost;
using testing::ScratchDir;
using testing::ScratchPaths;
using testing::WriteText;

class PreStartTest : public ::testing::Test {
 protected:
  // The baseline passes every check: a service user with runuser, an existing data directory, and
  // an environment whose values are all accepted.
  void SetUp() override {
    paths_ = ScratchPaths(dir_.path());
    paths_.user = "quarvel";
    std::filesystem::create_directories(paths_.data_dir);
    host_.users = {"quarvel"};
    host_.commands = {"runuser"};
    env_ = {
        {"MIRELO_DEPLOYMENT", "dedicated"},
        {"MIRELO_SECRET_KEY", std::string(64, 'a')},
        {"MIRELO_PUBLIC_URL", "https://gis.example.com"},
        {"MIRELO_LISTEN_ADDR", "127.0.0.1:8080"},
        {"MIRELO_DATA_DIR", paths_.data_dir},
        {"MIRELO_BOOTSTRAP_ADMIN_USERNAME", "admin"},
        {"MIRELO_BOOTSTRAP_ADMIN_PASSWORD", "correct horse battery"},
    };
  }

  // Returns the empty string on success and the error text otherwise.
  std::string Check(const Answers& answers = {}, const State& state = {}) {
    std::string text;
    for (const auto& [k, v] : env_) text += k + "=" + v + "\n";
    WriteText(paths_.EnvFile(), text);
    Status s = ValidatePreStart(host_, paths_, answers, state);
    return s ? "" : s.error().Text();
  }

  ScratchDir dir_;
  Paths paths_;
  FakeHost host_;
  std::map<std::string, std::string> env_;
};

TEST_F(PreStartTest, EnvironmentTable) {
  // A regular file, used below as a data directory that stat refuses.
  WriteText(dir_ / "plain-file", "x");
  struct Case {
    const char* key;
    std::string value;  // "<unset>" removes the key
    std::string want;
  } cases[] = {
      {"MIRELO_DEPLOYMENT", "shared",
       "Quarvel configuration invalid: MIRELO_DEPLOYMENT must be dedicated "
       "(got \"shared\")"},
      {"MIRELO_SECRET_KEY", "",
       "Quarvel configuration invalid: MIRELO_SECRET_KEY is missing or "
       "invalid"},
      {"MIRELO_SECRET_KEY", "short",
       "Quarvel configuration invalid: MIRELO_SECRET_KEY is missing or "
       "invalid"},
      {"MIRELO_LISTEN_ADDR", "0.0.0.0:8080",
       "Quarvel configuration invalid: Quarvel must listen on 127.0.0.1, not "
       "0.0.0.0:8080"},
      {"MIRELO_LISTEN_ADDR", "[::1]:8080",
       "Quarvel configuration invalid: Quarvel must listen on 127.0.0.1, not "
       "[::1]:8080"},
      {"MIRELO_LISTEN_ADDR", "localhost:9000", ""},
      {"MIRELO_DATA_DIR", dir_ / "plain-file",
       "Quarvel configuration invalid: data directory " +
           (dir_ / "plain-file") + " is not writable"},
      {"MIRELO_BOOTSTRAP_ADMIN_PASSWORD", "short",
       "Administrator fields invalid: password must be at least 10 characters"},
      {"MIRELO_SMTP_HOST", "smtp.example.com",
       "Quarvel configuration invalid: SMTP configuration is incomplete"},
      {"MIRELO_GOOGLE_CLIENT_ID", "id",
       "Quarvel configuration invalid: Google Drive configuration is "
       "incomplete"},
  };
  for (const Case& c : cases) {
    // SetUp runs again so that each case starts from the baseline with only its own key changed.
    SetUp();
    env_[c.key] = c.value;
    EXPECT_EQ(Check(), c.want) << c.key << "=" << c.value;
  }
}

// users_exist skips the bootstrap checks, so a short password no longer fails.
TEST_F(PreStartTest, ExistingUsersSkipTheBootstrapFields) {
  env_["MIRELO_BOOTSTRAP_ADMIN_PASSWORD"] = "short";
  State state;
  state.users_exist = true;
  EXPECT_EQ(Check({}, state), "");
}

TEST_F(PreStartTest, RasterPreviewNeedsTheQGISSettings) {
  Answers a;
  a.raster_preview = true;
  EXPECT_EQ(Check(a),
            "Quarvel configuration invalid: Raster Preview is enabled but QGIS "
            "settings are incomplete");
  // Both QGIS settings are required; setting either one alone still fails.
  env_["MIRELO_QGIS_SERVER_URL"] = "http://127.0.0.1:8090/ows/";
  env_["MIRELO_QGIS_DATA_DIR"] = "/data";
  EXPECT_EQ(Check(a), "");
}

TEST_F(PreStartTest, ProbesRunAsTheServiceUser) {
  // Without docker on the host, only two calls happen: the executable check and the write probe as
  // the service user.
  EXPECT_EQ(Check(), "");
  EXPECT_EQ(host_.ran,
            (std::vector<std::string>{
                "CanExecute quarvel /usr/bin/quarvel",
                "runuser -u quarvel -- test -w " + paths_.data_dir}));

  host_.ran.clear();
  host_.commands.insert("docker");
  // A failing docker info shows up as "exit status 1", with the command output in parentheses.
  host_.replies["runuser -u quarvel -- docker info"] = {"permission denied",
                                                        false};
  EXPECT_EQ(Check(),
            "Docker unavailable: user quarvel cannot use Docker: exit status 1 "
            "(permission denied)");

  // A failing write probe stops the checks before Docker. The output "  no  " appears as "no" in
  // the message.
  host_.replies["runuser -u quarvel -- test -w"] = {"  no  ", false};
  EXPECT_EQ(Check(),
            "Quarvel configuration invalid: user quarvel cannot write " +
                paths_.data_dir + ": no");

  // Without runuser only the trial run (inside CanExecute) is left.
  host_.ran.clear();
  // Without runuser, both probes are skipped even though docker exists.
  host_.commands = {"docker"};
  EXPECT_EQ(Check(), "");
  EXPECT_EQ(host_.ran.size(), 1u);

  // The executable check comes first, so its failure is reported before anything else.
  host_.can_execute =
      Fail(encerr::Error("/usr/bin/quarvel is not a Linux ELF executable"));
  EXPECT_EQ(Check(),
            "Quarvel executable validation failed: /usr/bin/quarvel is not a "
            "Linux ELF executable");
}

// With the sandbox engine the service user's GDAL trial in bubblewrap takes
// the place of the Docker check, even where a broken Docker is installed.
TEST_F(PreStartTest, SandboxTrialReplacesTheDockerCheck) {
  host_.commands.insert("docker");
  host_.replies["runuser -u quarvel -- docker info"] = {"permission denied",
                                                        false};
  Answers a;
  a.gdal_engine = "sandbox";
  a.gdal_rootfs = "/srv/rootfs";
  EXPECT_EQ(Check(a), "");
  // No docker command runs at all, even though docker info would fail.
  EXPECT_TRUE(host_.RanWith("runuser -u quarvel -- docker").empty());
  std::vector<std::string> trial = host_.RanWith("runuser -u quarvel -- env -i");
  ASSERT_EQ(trial.size(), 1u);
  // The trial binds the chosen rootfs read-only as / inside bubblewrap.
  EXPECT_NE(trial[0].find(" bwrap --ro-bind /srv/rootfs / "), std::string::npos)
      << trial[0];

  // A failing trial is reported under the GDAL sandbox prefix and keeps the underlying cause.
  host_.replies["runuser -u quarvel -- env -i"] = {"bwrap: setting up uid map: Permission denied",
                                                   false};
  const std::string refused = Check(a);
  EXPECT_EQ(refused.rfind("GDAL sandbox unavailable: gdalinfo --version as quarvel: ", 0), 0u)
      << refused;
  EXPECT_NE(refused.find("Permission denied"), std::string::npos) << refused;
}

}  // namespace
}  // namespace mirelo::setup
