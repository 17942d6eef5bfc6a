/*
 * Tests the service steps against a FakeHost and a scratch directory. The systemd summary and
 * journal filtering are tested as pure functions; StartQuarvel is tested for its wait, its
 * diagnostic, its early refusals and cancellation; and the bootstrap strip and the Sync installer
 * are tested last. StartTest writes an environment file whose secret key and bootstrap settings
 * later tests expect to see redacted or removed.
 */
#include "setup/service.h"

#include <string>

#include "gtest/gtest.h"
#include "setup/fakehost_test.h"
#include "setup/testutil_test.h"

namespace mirelo::setup {
namespace {

using testing::FakeHost;
using testing::ReadText;
using testing::ScratchDir;
using testing::ScratchPaths;
using testing::WriteText;

// Each row traces one branch of FormatSystemdShow: a named status with the default result dropped,
// status plus result, result alone, a named status with an empty result, no known keys, and empty
// input.
TEST(FormatSystemdShowTest, Table) {
  struct Case {
    std::string show;
    std::string want;
  } cases[] = {
      {"ExecMainStatus=203\nResult=exit-code\nNRestarts=5\n",
       "status=203/EXEC"},
      {"ExecMainStatus=1\nResult=timeout\n", "status=1 result=timeout"},
      {"ExecMainStatus=\nResult=oom-kill\n", "result=oom-kill"},
      {"ExecMainStatus=216\nResult=\n", "status=216/ERRNO"},
      {"garbage\nExecMainCode=1\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatSystemdShow(c.show), c.want);
}

TEST(SanitizeJournalTest, DropsSecretLinesAndCuts) {
  std::string journal =
      "  started  \n"
      "loaded /etc/mirelo/MIRELO.ENV\n"
      "\n"
      "smtp: MIRELO_SMTP_PASSWORD=hunter2\n"
      "listening\n";
  // The env-file line matches in lowercase and the password line matches through "smtp_password".
  // The blank line is skipped and the rest are trimmed, leaving two lines.
  EXPECT_EQ(SanitizeJournal(journal), "started\nlistening");
  std::string many;
  for (int i = 0; i < 40; ++i) many += "line " + std::to_string(i) + "\n";
  std::string cut = SanitizeJournal(many);
  EXPECT_EQ(std::count(cut.begin(), cut.end(), '\n'), 11);
  EXPECT_EQ(cut.substr(cut.rfind('\n') + 1), "line 11");
}

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = ScratchPaths(dir_.path());
    // The 64-character key is the value the diagnostic test expects to see redacted from the
    // journal. The bootstrap password is what makes StripBootstrapAfterStart rewrite the file.
    WriteText(
        paths_.EnvFile(),
        "MIRELO_SECRET_KEY=" + std::string(64, 'b') +
            "\nMIRELO_BOOTSTRAP_ADMIN_USERNAME=admin\n"
            "MIRELO_BOOTSTRAP_ADMIN_PASSWORD=correct horse battery\n"
            "MIRELO_BOOTSTRAP_ADMIN_NAME=Admin\nMIRELO_DEPLOYMENT=dedicated\n");
  }
  ScratchDir dir_;
  Paths paths_;
  FakeHost host_;
};

TEST_F(StartTest, WaitsUntilTheServerListens) {
  int attempts = 0;
  // Refuses the first two dials and accepts the third, so the start succeeds after two 400 ms
  // pauses, well inside the ten-second limit.
  struct CountingHost : FakeHost {
    int* n;
    Status Dial(const std::string&, const std::string&,
                std::chrono::milliseconds) override {
      return ++*n < 3 ? Fail(encerr::Error("connection refused")) : Status{};
    }
  } host;
  host.n = &attempts;
  Status s = StartQuarvel(ctx::Context::Background(), host,
                          std::chrono::seconds(10), paths_);
  EXPECT_TRUE(s) << s.error().Text();
  EXPECT_EQ(attempts, 3);
  // Once the server listens, the wait has dialed but run no command beyond the enable.
  EXPECT_EQ(host.ran,
            std::vector<std::string>{"systemctl enable --now mirelo"});
}

TEST_F(StartTest, NeverListeningGivesTheDiagnostic) {
  // With ExecMainStatus=1 and the default result, the summary is "status=1". The journal carries
  // the secret key, which Redact turns into "[redacted]", and the env-file path line, which
  // SanitizeJournal drops.
  host_.replies["systemctl show mirelo"] = {
      "ExecMainStatus=1\nResult=exit-code\n", true};
  host_.replies["journalctl"] = {
      "config error: key " + std::string(64, 'b') +
          "\nreading /etc/mirelo/mirelo.env\nMIRELO_DEPLOYMENT must be "
          "shared, dedicated, or onsite\n",
      true};
  // 50 ms lets the loop run out while the fake host's dials fail, so StartFailure builds the
  // message.
  Status s = StartQuarvel(ctx::Context::Background(), host_,
                          std::chrono::milliseconds(50), paths_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "Quarvel failed to start: systemd: status=1\n"
            "Executable: /usr/bin/quarvel\n\n"
            "See:\njournalctl -u mirelo -n 50 --no-pager\n\n"
            "config error: key [redacted]\n"
            "MIRELO_DEPLOYMENT must be shared, dedicated, or onsite");
  // Stopping the unit is the last command the diagnostic runs.
  EXPECT_EQ(host_.ran.back(), "systemctl stop mirelo");

  // Nothing from systemd: the last dial error stands in its place.
  host_.replies.clear();
  // With no replies, systemd's summary is empty, so the last dial error leads the message.
  s = StartQuarvel(ctx::Context::Background(), host_,
                   std::chrono::milliseconds(50), paths_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind(
                "Quarvel failed to start: connection refused\nExecutable:", 0),
            0u)
      << s.error().Text();
}

TEST_F(StartTest, RefusalsEndAtOnce) {
  // A failed enable ends the start before any dial, with the host's output in parentheses.
  host_.replies["systemctl enable"] = {"Unit mirelo.service not found.", false};
  Status s = StartQuarvel(ctx::Context::Background(), host_,
                          std::chrono::seconds(10), paths_);
  EXPECT_EQ(s.error().Text(),
            "Quarvel failed to start: systemctl enable --now mirelo: exit "
            "status 1 (Unit mirelo.service not found.)");

  host_.replies.clear();
  paths_.listen_addr = "0.0.0.0:8080";
  host_.dialable = {"0.0.0.0:8080"};
  s = StartQuarvel(ctx::Context::Background(), host_, std::chrono::seconds(10),
                   paths_);
  EXPECT_EQ(s.error().Text(),
            "Quarvel failed to start: Quarvel must listen on 127.0.0.1, not "
            "0.0.0.0:8080");

  ctx::Context c = ctx::Context::Background().WithCancel();
  // The context is cancelled before the call, so the first check returns without running
  // systemctl.
  c.Cancel();
  s = StartQuarvel(c, host_, std::chrono::seconds(10), paths_);
  EXPECT_EQ(s.error().Text().rfind("Setup canceled", 0), 0u);
}

TEST_F(StartTest, BootstrapSettingsLeaveAfterTheStart) {
  // The first call removes every key containing BOOTSTRAP but keeps the secret key.
  ASSERT_TRUE(StripBootstrapAfterStart(host_, paths_));
  std::string after = ReadText(paths_.EnvFile());
  EXPECT_EQ(after.find("BOOTSTRAP"), std::string::npos) << after;
  EXPECT_NE(after.find("MIRELO_SECRET_KEY"), std::string::npos);
  // A second call finds no password and leaves the file alone.
  WriteText(paths_.EnvFile(), "MIRELO_BOOTSTRAP_ADMIN_USERNAME=x\n");
  ASSERT_TRUE(StripBootstrapAfterStart(host_, paths_));
  EXPECT_EQ(ReadText(paths_.EnvFile()), "MIRELO_BOOTSTRAP_ADMIN_USERNAME=x\n");
}

TEST_F(StartTest, SyncInstaller) {
  // With no installer script, the call succeeds and runs no command.
  EXPECT_TRUE(EnsureSyncRuntime(ctx::Context::Background(), host_, paths_));
  EXPECT_TRUE(host_.ran.empty());
  WriteText(paths_.SyncInstallScript(), "exit 1\n");
  // The script now exists and bash fails, so the message carries the host output and bash is the
  // only command run.
  host_.replies["bash"] = {"pip: no network", false};
  Status s = EnsureSyncRuntime(ctx::Context::Background(), host_, paths_);
  EXPECT_EQ(s.error().Text(),
            "native Sync runtime install failed (Convert still works): exit "
            "status 1 (pip: no network)");
  EXPECT_EQ(host_.ran,
            std::vector<std::string>{"bash " + paths_.SyncInstallScript()});
}

}  // namespace
}  // namespace mirelo::setup
