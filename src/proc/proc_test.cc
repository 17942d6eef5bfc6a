// Child processes that see too much, deadlock, overrun or outlive deadlines.
#include "proc/proc.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace mirelo::proc {
namespace {

using namespace std::chrono_literals;

// Runs script under /bin/sh with only PATH in its environment, so commands inside it resolve in
// the usual system directories.
Spec Sh(std::string script) {
  Spec s;
  s.argv = {"/bin/sh", "-c", std::move(script)};
  s.env = {"PATH=/usr/bin:/bin"};
  return s;
}

// Counts a start failure as a test failure and returns a default Output, so the caller's checks
// still run.
Output MustRun(const Spec& spec,
               const ctx::Context& c = ctx::Context::Background()) {
  auto r = Run(c, spec);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : Output{};
}

// A killed process whose new parent has not reaped it yet is a zombie:
// dead for this purpose.
bool Alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  // The state letter follows the parenthesised command name. rfind picks the last ')' because the
  // name itself may contain one, and a missing /proc entry means the process is gone.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() &&
         line[close + 2] != 'Z';
}

// "kill -TERM $$" makes the shell signal itself, so the run ends by signal with exit_code -1.
TEST(ProcRunTest, ExitStatusAndSignal) {
  struct Case {
    const char* script;
    int exit_code;
    int signal;
  } cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"kill -TERM $$", -1, SIGTERM},
  };
  for (const auto& c : cases) {
    Output o = MustRun(Sh(c.script));
    EXPECT_EQ(o.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(o.signal, c.signal) << c.script;
    EXPECT_FALSE(o.timed_out);
  }
}

// The variable set in the server's own environment must not appear: env must print exactly
// spec.env in order, and pwd must show spec.dir.
TEST(ProcRunTest, ChildSeesOnlyTheGivenEnvironmentAndDirectory) {
  ::setenv("MIRELO_PROC_TEST_LEAK", "leaked", 1);
  Spec s;
  s.argv = {"/usr/bin/env"};
  s.env = {"A=1", "SECRET=s p a c e"};
  s.dir = "/tmp";
  Output o = MustRun(s);
  EXPECT_EQ(o.stdout_data, "A=1\nSECRET=s p a c e\n");

  Spec pwd = Sh("pwd");
  pwd.dir = "/usr";
  EXPECT_EQ(MustRun(pwd).stdout_data, "/usr\n");
}

// printf is a bare name found through the server's PATH while the child's environment is empty.
// The empty last argument still yields one '|'.
TEST(ProcRunTest, ArgumentsReachTheChildUnchangedWithoutAShell) {
  Spec s;
  s.argv = {"printf", "%s|", "a b", "$(id)", "';rm -rf /'", ""};
  Output o = MustRun(s);
  EXPECT_EQ(o.stdout_data, "a b|$(id)|';rm -rf /'||");
}

// 3 MiB passes through cat, more than a pipe holds, so stdin must be written while stdout is
// drained; the final 'y' checks that the last byte arrives.
TEST(ProcRunTest, LargeStdinAndStdoutDoNotDeadlock) {
  Spec s;
  s.argv = {"cat"};
  s.stdin_data = std::string(3 << 20, 'x');
  s.stdin_data->back() = 'y';
  Output o = MustRun(s);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.stdout_data, *s.stdin_data);
  EXPECT_FALSE(o.stdout_truncated);
}

// The shell exits without reading 8 MiB of stdin, and the broken pipe must end only the write, not
// the run or the server.
TEST(ProcRunTest, StdinClosedEarlyByTheChildIsNotFatal) {
  Spec s = Sh("exit 0");
  s.stdin_data = std::string(8 << 20, 'x');
  EXPECT_EQ(MustRun(s).exit_code, 0);
}

// 20,000,000 bytes past the 1000-byte cap are read and dropped but still counted, and stderr
// written after them still arrives.
TEST(ProcRunTest, StdoutPastTheCapIsDrainedAndMarked) {
  Spec s = Sh("head -c 20000000 /dev/zero; echo done >&2");
  s.stdout_cap = 1000;
  Output o = MustRun(s);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.stdout_data.size(), 1000u);
  EXPECT_TRUE(o.stdout_truncated);
  EXPECT_EQ(o.stdout_total, 20000000u);
  EXPECT_EQ(o.stderr_data, "done\n");
  EXPECT_FALSE(o.stderr_truncated);
}

// A cap of 200 splits into a 100-byte head holding FIRST and a 100-byte tail ending in LAST-ERROR;
// the limit of 260 leaves room for the marker line.
TEST(ProcRunTest, StderrKeepsHeadAndTail) {
  Spec s = Sh(
      "echo FIRST >&2; head -c 100000 /dev/zero | tr '\\0' m >&2; "
      "echo LAST-ERROR >&2");
  s.stderr_cap = 200;
  Output o = MustRun(s);
  EXPECT_TRUE(o.stderr_truncated);
  EXPECT_EQ(o.stderr_data.rfind("FIRST\n", 0), 0u) << o.stderr_data;
  EXPECT_NE(o.stderr_data.find("bytes omitted"), std::string::npos);
  EXPECT_TRUE(o.stderr_data.ends_with("mmmLAST-ERROR\n")) << o.stderr_data;
  EXPECT_LT(o.stderr_data.size(), 260u);
}

// The shell prints the background sleep's pid before waiting, so killing only the shell would
// leave that grandchild running.
TEST(ProcRunTest, DeadlineKillsTheWholeProcessGroup) {
  Spec s = Sh("sleep 30 & echo $!; wait");
  s.timeout = 300ms;
  Output o = MustRun(s);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.exit_code, -1);
  EXPECT_LT(o.elapsed, 5s);
  pid_t grandchild = std::stoi(o.stdout_data);
  // Allows up to 50 × 20 ms = 1 s for the killed grandchild to disappear or become a zombie.
  for (int i = 0; i < 50 && Alive(grandchild); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(Alive(grandchild));
}

// The first run ends through the context's own deadline, the second through Cancel from another
// thread, and each must be reported under its own flag.
TEST(ProcRunTest, ContextDeadlineAndCancellationEndTheRun) {
  auto timed = ctx::Context::Background().WithTimeout(200ms);
  Output o = MustRun(Sh("sleep 30"), timed);
  EXPECT_TRUE(o.timed_out);
  EXPECT_LT(o.elapsed, 5s);

  auto cancellable = ctx::Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(200ms);
    cancellable.Cancel();
  });
  o = MustRun(Sh("sleep 30"), cancellable);
  t.join();
  EXPECT_TRUE(o.canceled);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.exit_code, -1);
  EXPECT_LT(o.elapsed, 5s);
}

// A 256 MiB RLIMIT_AS must make the 512 MiB allocation fail inside the child, which Python reports
// on stderr.
TEST(ProcRunTest, AddressSpaceLimitBindsTheChild) {
  Spec s;
  s.argv = {"python3", "-c", "b = bytearray(512 * 1024 * 1024)"};
  s.env = {"PATH=/usr/bin:/bin"};
  s.address_space_limit = uint64_t{256} << 20;
  Output o = MustRun(s);
  EXPECT_NE(o.exit_code, 0);
  EXPECT_NE(o.stderr_data.find("MemoryError"), std::string::npos)
      << o.stderr_data;
}

// Each case must make Run itself fail rather than return an Output; the last argument holds a NUL,
// which the pre-fork check refuses.
TEST(ProcRunTest, StartFailuresAreErrors) {
  struct Case {
    std::vector<std::string> argv;
    std::string dir;
    const char* want;
  } cases[] = {
      {{"no-such-program-xyz"}, "", "executable file not found"},
      {{"/nonexistent/prog"}, "", "not an executable file"},
      {{"/bin/true"}, "/nonexistent-dir", "chdir"},
      {{}, "", "no program"},
      {{"/bin/echo", std::string("a\0b", 3)}, "", "invalid argument"},
  };
  for (const auto& c : cases) {
    Spec spec;
    spec.argv = c.argv;
    spec.dir = c.dir;
    auto r = proc::Run(ctx::Context::Background(), spec);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos)
        << r.error().Text();
  }
}

}  // namespace
}  // namespace mirelo::proc
