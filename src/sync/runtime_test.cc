/*
 * Tests the tool runtime from two sides. Pure helpers are checked with fixed inputs: path
 * fallback, default timeouts, missing-tool sentences, secret masking, detail cutting, error
 * mapping and the child environment. RuntimeProcessTest instead writes real shell scripts into a
 * scratch directory and starts them through Run, to see captured output, the exit code, the
 * environment the child inherits, timeouts and missing executables. The last test builds a Runtime
 * from each deployment kind and checks which service URLs its guard lets through.
 */
#include "sync/runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "sync/test_support.h"

namespace mirelo::sync {
namespace {

using testing::ScratchDir;
using testing::WriteFile;

// A whitespace-only configured value counts as unset, so geodiff falls back to the installed
// default and then to its bare name. A padded value is only trimmed.
TEST(RuntimePaths, ConfiguredTrimmedElseInstalledElseBareName) {
  config::Config cfg;
  cfg.qfieldcloud_cli = "  /opt/tools/qfield  ";
  cfg.geodiff_bin = "   ";
  Runtime rt = NewRuntime(cfg);
  EXPECT_EQ(rt.QFieldCLI(), "/opt/tools/qfield");
  // Nothing is installed under /opt/mirelo or /usr/local/bin here.
  EXPECT_EQ(rt.GeoDiff(), "geodiff");
  EXPECT_EQ(rt.MerginPython(), "python3");
  EXPECT_EQ(rt.MerginDBSync(), "dbsync_daemon.py");
  // A default-constructed Runtime has zero timeouts, and the getters then give 10 minutes for runs
  // and 60 seconds for listings.
  Runtime empty;
  EXPECT_EQ(empty.RunTimeout(), std::chrono::minutes(10));
  EXPECT_EQ(empty.ListTimeout(), std::chrono::seconds(60));
}

// The sentence is chosen by the executable's base name, whatever directory comes before it. The
// match is case-sensitive, so "GeoDiff" gets the generic sentence.
TEST(RuntimeMessages, MissingToolSentenceByExecutableName) {
  const std::pair<const char*, const char*> cases[] = {
      {"/x/qfieldcloud-cli", "QFieldCloud CLI is not installed."},
      {"geodiff", "GeoDiff is not installed."},
      {"/opt/db/dbsync_daemon.py", "Mergin Maps db-sync is not installed."},
      {"/venv/bin/python3", "The Mergin Maps Python runtime is not installed."},
      {"GeoDiff", "Synchronization runtime is unavailable."},
  };
  for (const auto& [exe, message] : cases) EXPECT_EQ(MissingToolMessage(exe), message) << exe;
}

// Three bytes is too short to mask, so "abc" stays. "hunt" has four bytes and is replaced at every
// occurrence. CutDetail keeps exactly 800 bytes as they are, while 801 bytes become 800 plus
// "...".
TEST(RuntimeMasking, ShortSecretsStayAndLongOnesAreMaskedEverywhere) {
  EXPECT_EQ(RedactSecret("abc and abc", "abc"), "abc and abc");
  EXPECT_EQ(RedactSecret("pw=hunt hunt", "hunt"), "pw=*** ***");
  EXPECT_EQ(CutDetail(std::string(800, 'x')), std::string(800, 'x'));
  EXPECT_EQ(CutDetail(std::string(801, 'x')), std::string(800, 'x') + "...");
}

// Stderr is trimmed before masking, so " err s3cret-pw \n" gives "err ***". Empty stderr falls
// back to trimmed stdout, and both empty fall back to the caller's message. 900 bytes of stderr
// are cut to 800 plus "...".
TEST(RuntimeToolError, DetailComesFromStderrThenStdoutThenMessage) {
  struct Case {
    std::string out, err;
    std::string want;
  } cases[] = {
      {"  out text ", " err s3cret-pw \n", "err ***"},
      {" only stdout \n", "", "only stdout"},
      {"", "", "Step failed."},
      {"", std::string(900, 'e'), std::string(800, 'e') + "..."},
  };
  // Each run fails with an uncoded "exit status 1", so the code is always sync_failed and the
  // message is always the caller's.
  for (const Case& c : cases) {
    ToolRun run{{c.out, c.err, 1}, encerr::Error("exit status 1")};
    encerr::Error err = ToolError(run, "s3cret-pw", "Step failed.");
    EXPECT_EQ(err.code(), "sync_failed");
    EXPECT_EQ(err.message(), "Step failed.");
    EXPECT_EQ(err.details()["detail"], c.want);
  }
  // A coded failure wins; a missing executable is "not configured".
  ToolRun timed{{}, TimeoutError()};
  EXPECT_EQ(ToolError(timed, "", "Step failed.").code(), "timeout");
  ToolRun missing{{}, encerr::Error("exec: \"geodiff\": executable file not found in $PATH")};
  EXPECT_EQ(ToolError(missing, "", "Step failed.").code(), "sync_not_configured");
}

// Server credentials such as MIRELO_SECRET_KEY, OPENAI_API_KEY and MIRELO_SMTP_PASSWORD are
// dropped while the other inherited entries keep their order. The extra PGPASSWORD replaces the
// inherited one, so only one entry remains.
TEST(RuntimeEnvironment, ExtraEntriesOverrideAndServerSecretsAreWithheld) {
  const std::vector<std::string> base{"PATH=/bin", "MIRELO_SECRET_KEY=k", "OPENAI_API_KEY=o",
                                      "MIRELO_SMTP_PASSWORD=s", "HOME=/root", "PGPASSWORD=old"};
  const std::vector<std::string> env = ToolEnvironment(base, {"PGPASSWORD=new"});
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "HOME=/root", "PGPASSWORD=new"}));
}

class RuntimeProcessTest : public ::testing::Test {
 protected:
  // The counter gives each script its own name (tool0.sh, tool1.sh, ...), so a test can write
  // several without overwriting. Mode 0755 lets the process start it directly.
  std::string Script(const std::string& body) {
    const std::string path = dir_ / ("tool" + std::to_string(n_++) + ".sh");
    WriteFile(path, "#!/bin/sh\n" + body, 0755);
    return path;
  }
  ScratchDir dir_;
  int n_ = 0;
};

// The key is set in this process just before Run, so "key=" with nothing after it proves the child
// did not inherit it, while EXTRA from extra_env does arrive. Exit 3 must give an uncoded error
// with both streams captured separately.
TEST_F(RuntimeProcessTest, CapturesOutputExitCodeAndEnvironment) {
  ::setenv("MIRELO_SECRET_KEY", "server-key-value", 1);
  Runtime rt;
  const std::string tool = Script("echo \"$1 $EXTRA key=$MIRELO_SECRET_KEY\"; echo warn >&2; exit 3\n");
  ToolRun run = rt.Run(ctx::Context::Background(), dir_.path(), tool, {}, {"arg"}, {"EXTRA=yes"});
  ::unsetenv("MIRELO_SECRET_KEY");
  EXPECT_EQ(run.result.stdout_text, "arg yes key=\n");
  EXPECT_EQ(run.result.stderr_text, "warn\n");
  EXPECT_EQ(run.result.exit_code, 3);
  ASSERT_FALSE(run.ok());
  EXPECT_FALSE(run.error->coded());
}

// A 200 ms limit on a 5 s sleep must end as the coded timeout with its fixed sentence, not as an
// ordinary failure.
TEST_F(RuntimeProcessTest, OverrunIsTimeoutNotFailure) {
  Runtime rt;
  ToolRun run = rt.Run(ctx::Context::Background(), "", Script("sleep 5\n"), std::chrono::milliseconds(200), {}, {});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error->code(), "timeout");
  EXPECT_EQ(run.error->message(), "The synchronization operation timed out.");
}

// A path inside the scratch directory that does not exist is named by its base name "geodiff".
TEST_F(RuntimeProcessTest, MissingExecutablesNameTheTool) {
  Runtime rt;
  ToolRun geodiff = rt.Run(ctx::Context::Background(), "", dir_ / "bin/geodiff", {}, {}, {});
  ASSERT_FALSE(geodiff.ok());
  EXPECT_EQ(geodiff.error->code(), "sync_not_configured");
  EXPECT_EQ(geodiff.error->message(), "GeoDiff is not installed.");
  // The interpreter meant to run db-sync is named as the interpreter.
  ToolRun python = rt.Run(ctx::Context::Background(), "", "no-such-python3", {}, {"dbsync_daemon.py"}, {});
  ASSERT_FALSE(python.ok());
  EXPECT_EQ(python.error->message(), "The Mergin Maps Python runtime is not installed.");
}

// Both deployment kinds refuse this address, and both let a blank URL through without checking it.
TEST(RuntimeURLCheck, MetadataAddressRefusedInEveryDeployment) {
  for (const char* kind : {"onsite", "shared"}) {
    config::Config cfg;
    cfg.deployment = config::Deployment(kind);
    Runtime rt = NewRuntime(cfg);
    Status st = rt.CheckServiceURL(ctx::Context::Background(), "http://169.254.169.254/api/");
    ASSERT_FALSE(st) << kind;
    EXPECT_EQ(st.error().code(), "url_not_allowed");
    EXPECT_TRUE(rt.CheckServiceURL(ctx::Context::Background(), "  "));
  }
  // A default Config gets the guard that lets a private address pass, while the shared
  // deployment's strict guard refuses the same address.
  config::Config onsite;
  // A LAN service is fine on site, refused when users sign themselves up.
  EXPECT_TRUE(NewRuntime(onsite).CheckServiceURL(ctx::Context::Background(), "http://10.1.2.3/"));
  config::Config shared;
  shared.deployment = config::Deployment("shared");
  EXPECT_FALSE(NewRuntime(shared).CheckServiceURL(ctx::Context::Background(), "http://10.1.2.3/"));
}

}  // namespace
}  // namespace mirelo::sync
