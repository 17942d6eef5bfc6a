/*
 * Tests SystemHost against the real machine. CanExecute's file checks are run on a script, an
 * empty file, a short file, a non-executable copy of /bin/true, a directory and a missing path.
 * The runuser probe and the trial start need root, and the trial also needs a built server under
 * MIRELO_BINARY_DIR; otherwise they are skipped. IsExecFailure and the text helpers are checked
 * over tables, and Dial and HTTPGet are checked against a loopback listener and then a port whose
 * listener is already closed.
 */
#include "setup/host.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "setup/testutil_test.h"
#include "storage/fsutil.h"

namespace mirelo::setup {
namespace {

using testing::ScratchDir;
using testing::WriteText;

// Empty text means CanExecute succeeded; otherwise it is the error's text.
std::string CanExecuteText(const std::string& user, const std::string& path) {
  Status s = SystemHost().CanExecute(user, path);
  return s ? "" : s.error().Text();
}

// Copies /bin/true, a genuine ELF program, so the mode alone decides the outcome.
std::string CopyTrue(const ScratchDir& dir, const std::string& name,
                     unsigned mode) {
  std::string path = dir / name;
  std::filesystem::copy_file("/bin/true", path);
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(CanExecuteTest, FileChecksRefuseWhatIsNoProgram) {
  ScratchDir dir;
  WriteText(dir / "script", "#!/bin/sh\necho hi\n");
  ::chmod((dir / "script").c_str(), 0755);
  WriteText(dir / "empty", "");
  ::chmod((dir / "empty").c_str(), 0755);
  // Three bytes of the four-byte magic: the read stops at end of file, and the length check fails
  // the file.
  WriteText(dir / "short",
            "\x7f"
            "EL");
  ::chmod((dir / "short").c_str(), 0755);
  std::string plain = CopyTrue(dir, "plain", 0644);
  std::filesystem::create_directory(dir / "sub");

  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir / "script", dir / "script is not a Linux ELF executable"},
      {dir / "empty", dir / "empty is not a Linux ELF executable"},
      {dir / "short", dir / "short is not a Linux ELF executable"},
      {plain, plain + " is not executable (mode 644)"},
      {dir / "sub", dir / "sub is a directory"},
      {dir / "missing", dir / "missing does not exist"},
  };
  for (const Case& c : cases) {
    // An empty user stops after the file checks; a named one must not be
    // reached either.
    EXPECT_EQ(CanExecuteText("", c.path), c.want);
    EXPECT_EQ(CanExecuteText("nobody", c.path), c.want);
  }
}

TEST(CanExecuteTest, RunsAsTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "runuser needs root";
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(CanExecuteText("nobody", CopyTrue(dir, "ok", 0755)), "");
  EXPECT_EQ(CanExecuteText("", CopyTrue(dir, "ok-nouser", 0755)), "");
  // Executable for its owner only: nobody fails the test -x probe.
  std::string owner_only = CopyTrue(dir, "owner-only", 0700);
  std::string text = CanExecuteText("nobody", owner_only);
  // rfind at position 0 checks only that the message begins with this prefix; the rest carries
  // runuser's error and output.
  EXPECT_EQ(text.rfind("user nobody cannot execute " + owner_only + ": ", 0),
            0u)
      << text;
}

// The trial run against the real server program, when it is built: its
// refusal of the invalid deployment kind proves it could be started.
TEST(CanExecuteTest, RealServerRefusesTheTrialDeployment) {
  const char* bin = std::getenv("MIRELO_BINARY_DIR");
  // The server is looked for at a fixed path under the build directory that MIRELO_BINARY_DIR
  // names.
  std::string server =
      bin != nullptr ? std::string(bin) + "/src/cmd/mirelo/quarvel" : "";
  if (::geteuid() != 0 || server.empty() || !std::filesystem::exists(server)) {
    GTEST_SKIP() << "needs root and the built server program";
  }
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // The copy sits in the scratch directory made 0755 above, so nobody can traverse to it.
  std::string copy = dir / "quarvel";
  std::filesystem::copy_file(server, copy);
  ::chmod(copy.c_str(), 0755);
  EXPECT_EQ(CanExecuteText("nobody", copy), "");
}

// Each output is paired with a failing or a successful status. The "denied config" rows show the
// same text giving opposite answers depending on the status, and naming MIRELO_DEPLOYMENT keeps a
// denial from counting.
TEST(IsExecFailureTest, Table) {
  Status failed = Fail(encerr::Error("exit status 1"));
  Status ok;
  struct Case {
    const char* name;
    std::string output;
    Status status;
    bool want;
  } cases[] = {
      {"deployment error",
       "MIRELO_DEPLOYMENT must be shared, dedicated, or onsite", failed, false},
      {"deployment wording alone",
       "config: deployment must be shared, dedicated, or onsite", failed,
       false},
      {"denied",
       "runuser: failed to execute /usr/bin/quarvel: Permission denied", failed,
       true},
      {"exec format", "cannot run: Exec format error", failed, true},
      {"systemd 203", "Main process exited, code=exited, status=203/EXEC",
       failed, true},
      {"denied config, failed", "open /etc/mirelo/config: permission denied",
       failed, true},
      {"denied config, exit 0", "open /etc/mirelo/config: permission denied",
       ok, false},
      {"denied config naming the setting",
       "MIRELO_DEPLOYMENT: config permission denied", failed, false},
      {"other failure", "segmentation fault", failed, false},
      {"clean", "", ok, false},
      {"missing", "",
       Fail(storage::PathError("exec", "/usr/bin/quarvel", ENOENT)), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsExecFailure(c.output, c.status), c.want) << c.name;
  }
}

TEST(HostTextTest, TruncateAndFirstLine) {
  EXPECT_EQ(Truncate(std::string(1000, 'x'), 400),
            std::string(400, 'x') + "\u2026");
  EXPECT_EQ(Truncate(std::string(400, 'x'), 400), std::string(400, 'x'));
  EXPECT_EQ(FirstLine("  one  \n two\n"), "one");
}

// A listener on a free loopback port; answer() serves one HTTP exchange.
class LoopbackListener {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back into
  // port_.
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Accepts one connection, reads once, writes the given response and closes; the caller must join
  // the returned thread.
  std::thread Answer(std::string response) {
    return std::thread([this, response] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)!::read(c, buf, sizeof buf);
      (void)!::write(c, response.data(), response.size());
      ::close(c);
    });
  }

 private:
  int fd_;
  int port_ = 0;
};

TEST(HostProbeTest, DialAndHTTPGetReachLoopback) {
  SystemHost host;
  LoopbackListener l;
  // Any status is an answer: the QGIS check accepts a 404.
  std::thread t = l.Answer(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: "
      "close\r\n\r\n");
  Result<int> code = host.HTTPGet(ctx::Context::Background(),
                                  "http://" + l.address() + "/ows/");
  // Joined before the checks so the thread is done with the listener before it is used again.
  t.join();
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, 404);
  EXPECT_TRUE(host.Dial("tcp", l.address(), std::chrono::seconds(3)));

  // A listener is opened and closed at once, leaving a port nothing listens on, so both probes are
  // expected to fail.
  int port;
  {
    LoopbackListener closed;
    port = std::stoi(closed.address().substr(10));
  }
  std::string gone = "127.0.0.1:" + std::to_string(port);
  EXPECT_FALSE(host.Dial("tcp", gone, std::chrono::seconds(3)));
  EXPECT_FALSE(
      host.HTTPGet(ctx::Context::Background(), "http://" + gone + "/"));
}

}  // namespace
}  // namespace mirelo::setup
