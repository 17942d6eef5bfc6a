/*
 * Runs Apply from start to summary with Apache skipped and a FakeHost in place of the system. The
 * hook on "systemctl enable --now mirelo" plays the server's first start by creating the users
 * table with one row in the database. Tests then check the summary text, the written env file, the
 * recorded commands, and the error text when the GDAL sandbox or the administrator is missing.
 */
#include <sqlite3.h>

#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "setup/fakehost_test.h"
#include "setup/setup.h"
#include "setup/testutil_test.h"

namespace mirelo::setup {
namespace {

using testing::FakeHost;
using testing::ReadText;
using testing::ScratchDir;
using testing::ScratchPaths;
using testing::WriteText;

// What the server does on its first start: create the administrator.
void CreateAdministrator(const std::string& db) {
  // Uses ASSERT_* inside a void helper. A failure ends only this helper, and the caller goes on.
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(conn,
                         "CREATE TABLE users (id INTEGER PRIMARY KEY, name "
                         "TEXT); INSERT INTO users (name) VALUES ('admin');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(conn);
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.paths = ScratchPaths(dir_.path());
    opts_.host = &host_;
    opts_.out = &out_;
    // With Apache skipped, the summary is expected to read "Apache: not configured" and "TLS: not
    // configured".
    opts_.skip_apache = true;
    opts_.non_interactive = true;
    opts_.ready_timeout = std::chrono::seconds(5);
    host_.users = {opts_.paths.user};
    host_.commands = {"bwrap", "runuser", "systemctl"};
    // Only this loopback address is listed as dialable on the fake host.
    host_.dialable = {"127.0.0.1:8080"};
    host_.on_run = [this](const std::string& line) {
      if (line == "systemctl enable --now mirelo")
        CreateAdministrator(opts_.paths.DBFile());
    };
    // An empty file stands in for the gdalinfo binary inside the scratch sandbox root.
    WriteText(rootfs_ + "/usr/bin/gdalinfo", "");
    answers_.hostname = "GIS.example.org";
    answers_.admin_username = "admin";
    answers_.admin_password = "correct horse battery";
    answers_.tls_mode = kTLSLetsEncrypt;
    answers_.gdal_engine = "sandbox";
    answers_.gdal_rootfs = rootfs_;
  }

  ScratchDir dir_;
  std::string rootfs_ = dir_ / "gdal-rootfs";
  FakeHost host_;
  std::ostringstream out_;
  Options opts_;
  Answers answers_;
};

TEST_F(ApplyTest, SandboxEngineRunToTheSummary) {
  const std::string trial = "runuser -u " + opts_.paths.user + " -- env -i";
  // The reply for this prefix stands for gdalinfo --version run as the service user. The same
  // prefix appears in the sandbox error text in the next test.
  host_.replies[trial] = {"GDAL 3.10.3, released 2025/04/01\n", true};
  ApplyResult r;
  Status s = Apply(ctx::Context::Background(), opts_, answers_, State{},
                   CompiledPins(), r);
  ASSERT_TRUE(s) << s.error().Text();
  WriteSummary(out_, r);
  std::string text = out_.str();
  for (const char* line :
       {"Quarvel: running\n", "GDAL: GDAL 3.10.3, released 2025/04/01\n",
        "GDAL engine: sandbox\n", "QGIS Server: not running\n",
        "Raster Preview: disabled\n", "Apache: not configured\n",
        "TLS: not configured\n", "URL: https://gis.example.org\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // The engine step and the pre-start check both run the trial; Docker is
  // never asked for.
  EXPECT_EQ(host_.RanWith(trial).size(), 2u);
  EXPECT_TRUE(host_.RanWith("docker").empty());
  std::string env = ReadText(opts_.paths.EnvFile());
  EXPECT_NE(env.find("MIRELO_GDAL_ENGINE=sandbox\n"), std::string::npos);
  EXPECT_NE(env.find("MIRELO_GDAL_ROOTFS=" + rootfs_ + "\n"),
            std::string::npos);
  EXPECT_NE(env.find("MIRELO_RASTER_PROCESSING_ENABLED=false\n"),
            std::string::npos);
  // After the administrator row exists, the env file must hold no BOOTSTRAP entries, and the
  // result must record their removal.
  EXPECT_EQ(env.find("BOOTSTRAP"), std::string::npos) << env;
  EXPECT_TRUE(r.bootstrap_removed);
}

TEST_F(ApplyTest, SandboxFailureNamesTheCause) {
  host_.replies["runuser -u " + opts_.paths.user + " -- env -i"] = {
      "bwrap: setting up uid map: Permission denied", false};
  ApplyResult r;
  Status s = Apply(ctx::Context::Background(), opts_, answers_, State{},
                   CompiledPins(), r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "GDAL sandbox unavailable: gdalinfo --version as " +
                opts_.paths.user +
                ": exit status 1 (bwrap: setting up uid map: Permission "
                "denied); user namespaces may be restricted on this host (for "
                "example kernel.apparmor_restrict_unprivileged_userns=1 on "
                "Ubuntu 24.04)");
  // The sandbox failure must stop Apply before any systemctl command, so the service is never
  // started.
  EXPECT_TRUE(host_.RanWith("systemctl").empty());
}

TEST_F(ApplyTest, ServerThatNeverCreatesTheAdministrator) {
  // Without the hook no users table is ever created, so the start must fail on the missing
  // administrator.
  host_.on_run = nullptr;
  ApplyResult r;
  Status s = Apply(ctx::Context::Background(), opts_, answers_, State{},
                   CompiledPins(), r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "Quarvel failed to start: bootstrap administrator was not created");
}

}  // namespace
}  // namespace mirelo::setup
