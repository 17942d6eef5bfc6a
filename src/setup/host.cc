/*
 * Implements the real machine behind Host with POSIX calls. Chown, Chmod, ReadFile and WriteFile
 * open paths with O_NOFOLLOW, so a symbolic link at the final name fails instead of being
 * followed. Users and groups come from the reentrant password and group lookups. Commands run
 * through proc::Run with this process's environment, and their standard output and error are
 * joined into one text. CanExecute, ContainerExists and UnitExists call Run and LookPath on the
 * same object, each under its own short timeout on a background context; the helpers at the end
 * turn statuses and output into one-line texts and judge whether a trial start failed to execute
 * at all.
 */
#include "setup/host.h"

#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "httpc/client.h"
#include "proc/proc.h"
#include "security/guard.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"

// The process environment, which OwnEnvironment copies so that Run passes it on to each child.
extern char** environ;

namespace mirelo::setup {
namespace {

// Copies the current environment so a child sees the same variables as the setup tool; a null
// environ gives an empty list.
std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    env.emplace_back(*e);
  return env;
}

// The search path for LookPath: PATH when it is set, otherwise a fixed list of the usual system
// directories, so a tool started without PATH still finds its commands.
std::string SearchPath() {
  const char* p = std::getenv("PATH");
  return p != nullptr
             ? p
             : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
}

// Opens path for an owner or mode change; a symbolic link fails (ELOOP).
Result<int> OpenNoFollow(const std::string& path, std::string_view op) {
  int fd;
  // The open is retried when a signal interrupts it; O_NONBLOCK keeps it from waiting on a FIFO,
  // since the descriptor only serves fchown or fchmod.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(storage::PathError(op, path, errno));
  return fd;
}

// Resolves a user name to its uid with getpwnam_r and a 16384-byte buffer; an error, a buffer too
// small for the entry or an unknown name all give false and leave uid untouched.
bool LookupUser(const std::string& name, uid_t* uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  *uid = pw.pw_uid;
  return true;
}

// Same as LookupUser for a group name and its gid.
bool LookupGroup(const std::string& name, gid_t* gid) {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  *gid = gr.gr_gid;
  return true;
}

}  // namespace

// Runs the cheap checks first: the path exists, is not a directory, has an execute bit and starts
// with the ELF magic. Only then, for a named user, does runuser check test -x as that user and
// make a trial start of the program. Each step returns its own message, so the first failing step
// names the cause.
Status SystemHost::CanExecute(const std::string& user,
                              const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(encerr::Error(path + " does not exist"));
  }
  if (S_ISDIR(st.st_mode)) return Fail(encerr::Error(path + " is a directory"));
  // Any of the three execute bits passes; mode 0644 fails and is reported in octal as "mode 644".
  if ((st.st_mode & 0111) == 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 0777);
    return Fail(encerr::Error(path + " is not executable (mode " + mode + ")"));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(
        encerr::Error::Wrap(path, storage::PathError("open", path, errno)));
  }
  // Only four bytes are compared. The loop reads until it has 20 bytes or reaches end of file,
  // because a read may return fewer bytes than asked for.
  unsigned char head[20];
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // A shebang script, an empty file or a file shorter than four bytes fails here.
  if (got < 4 || std::memcmp(head,
                             "\x7f"
                             "ELF",
                             4) != 0) {
    return Fail(encerr::Error(path + " is not a Linux ELF executable"));
  }
  // With an empty user the checks end here, and nothing is run.
  if (user.empty()) return {};

  // Each probe has its own timeout on a background context, so a hung runuser cannot stall setup
  // whatever the caller's context is.
  ctx::Context probe =
      ctx::Context::Background().WithTimeout(std::chrono::seconds(8));
  RunResult r = Run(probe, "runuser", {"-u", user, "--", "test", "-x", path});
  if (!r.status) {
    return Fail(encerr::Error("user " + user + " cannot execute " + path +
                              ": " + ErrString(r.status) + " (" +
                              Truncate(r.output, 200) + ")"));
  }
  // The server refuses an unknown deployment kind at once, which proves the
  // user could start it without it ever opening the data directory.
  ctx::Context trial =
      ctx::Context::Background().WithTimeout(std::chrono::seconds(15));
  r = Run(trial, "runuser",
          {"-u", user, "--", "env", "MIRELO_DEPLOYMENT=exec-check-invalid",
           "MIRELO_LISTEN_ADDR=127.0.0.1:0", "MIRELO_DATA_DIR=/tmp", path});
  // IsExecFailure separates a program that could not start from one that started and refused the
  // trial settings; a refusal passes even with a failing exit status.
  if (IsExecFailure(r.output, r.status)) {
    return Fail(encerr::Error(FirstLine(r.output + " " + ErrString(r.status))));
  }
  return {};
}

// Resolves uid and gid before opening the file. When the group name is unknown, a group named
// after the user is used instead; the error names the group only when both lookups fail.
Status SystemHost::Chown(const std::string& path, const std::string& user,
                         const std::string& group) {
  if (user.empty()) return {};
  uid_t uid;
  if (!LookupUser(user, &uid)) {
    return Fail(encerr::Error("user " + user + ": unknown user " + user));
  }
  gid_t gid;
  if (!LookupGroup(group, &gid) && !LookupGroup(user, &gid)) {
    return Fail(encerr::Error("group " + group + ": unknown group " + group));
  }
  // Changing the owner through a descriptor opened with O_NOFOLLOW means a symbolic link at path
  // fails with ELOOP, and its target never changes owner.
  Result<int> fd = OpenNoFollow(path, "chown");
  if (!fd) return Fail(fd.error());
  int rc;
  do {
    rc = ::fchown(*fd, uid, gid);
  } while (rc != 0 && errno == EINTR);
  // errno is saved before close, which may overwrite it.
  int err = errno;
  ::close(*fd);
  if (rc != 0) return Fail(storage::PathError("chown", path, err));
  return {};
}

// Any successful docker inspect with non-empty output counts, so a stopped container that prints
// "false" exists too; an empty name, or no docker on the path, gives false without running
// anything.
bool SystemHost::ContainerExists(const std::string& name) {
  if (name.empty() || CommandExists(*this, {"docker"}).empty()) return false;
  ctx::Context c =
      ctx::Context::Background().WithTimeout(std::chrono::seconds(8));
  RunResult r = Run(c, "docker", {"inspect", "-f", "{{.State.Running}}", name});
  return r.status.has_value() && !strx::TrimSpace(r.output).empty();
}

// Splits at the last colon so that "[::1]:80" keeps the colons inside the brackets; the brackets
// are then stripped for getaddrinfo. Each resolved address is tried in turn with a non-blocking
// connect, and the last failure is reported when none connects.
Status SystemHost::Dial(const std::string& network, const std::string& address,
                        std::chrono::milliseconds timeout) {
  std::string where = "dial " + network + " " + address;
  std::string::size_type colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Fail(encerr::Error(where + ": missing port in address"));
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  // tcp4 and tcp6 limit the address family; any other network name lets both families resolve.
  hints.ai_family = network == "tcp4"   ? AF_INET
                    : network == "tcp6" ? AF_INET6
                                        : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // An empty host, as in ":8080", passes null, which getaddrinfo resolves to a loopback address.
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(),
                          &hints, &list);
  if (gai != 0) return Fail(encerr::Error(where + ": " + gai_strerror(gai)));
  std::string last = "no address";
  // One deadline covers every address, so a later address gets only the time that is left; once it
  // has passed, poll gets 0 and returns at once.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                 a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    // A non-blocking connect normally returns EINPROGRESS; poll waits until the socket is
    // writable, and SO_ERROR then holds the outcome of the connect.
    if (rc != 0 && err == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      int n;
      do {
        n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      } while (n < 0 && errno == EINTR);
      // poll returning 0 means the time ran out; this is reported as "i/o timeout".
      if (n == 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
          err = errno;
      }
    }
    // The socket is closed in every case: only reachability is checked, and nothing is sent.
    int closed = ::close(fd);
    if (err == 0) {
      ::freeaddrinfo(list);
      if (closed != 0) {
        return Fail(encerr::Error(where + ": close: " + std::strerror(errno)));
      }
      return {};
    }
    last = err == ETIMEDOUT ? "i/o timeout" : std::strerror(err);
  }
  ::freeaddrinfo(list);
  return Fail(encerr::Error(where + ": " + last));
}

namespace {

// Reads a bounded piece of the body, so a probe never holds a large answer.
class HostProbeSink : public httpc::BodySink {
 public:
  // Counts the bytes and answers false once 65536 or more have arrived; the data itself is
  // dropped, since a probe uses only the status.
  Result<bool> Write(std::string_view chunk) override {
    read_ += chunk.size();
    return read_ < 65536;
  }

 private:
  size_t read_ = 0;
};

}  // namespace

// Any HTTP status, 404 included, is a success and is returned; only a failure of the request
// itself is an error, wrapped with "GET <url>".
Result<int> SystemHost::HTTPGet(const ctx::Context& c, const std::string& url) {
  // The probes reach the operator's own host (loopback, the public name of
  // this machine), so no address guard stands in the way.
  httpc::Options o;
  o.total_timeout = std::chrono::seconds(8);
  o.connect_timeout = std::chrono::seconds(8);
  o.header_timeout = std::chrono::seconds(8);
  o.guard = [](const ctx::Context& cc, const std::string& host) {
    return security::SystemLookup(cc, host);
  };
  o.redirects.max_requests = 10;
  httpc::Client client(o);
  httpc::Request req;
  req.url = url;
  HostProbeSink sink;
  Result<httpc::Response> resp = client.Do(c, req, &sink);
  if (!resp) {
    return Fail(encerr::Error::Wrap("GET " + url, resp.error()));
  }
  return resp->status;
}

Result<std::string> SystemHost::LookPath(const std::string& name) {
  return proc::LookPath(name, SearchPath());
}

// Runs name with args through proc::Run. A start failure leaves the output empty. Otherwise the
// output holds both streams, and the status reports the first that applies of cancellation or
// timeout, a signal, or a non-zero exit code.
Host::RunResult SystemHost::Run(const ctx::Context& c, const std::string& name,
                                const std::vector<std::string>& args) {
  proc::Spec spec;
  spec.argv.push_back(name);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = OwnEnvironment();
  RunResult result;
  Result<proc::Output> out = proc::Run(c, spec);
  if (!out) {
    result.status = Fail(out.error());
    return result;
  }
  // The two streams come apart from the child; standard error follows.
  result.output = out->stdout_data + out->stderr_data;
  if (out->canceled || out->timed_out) {
    // A cancellation or timeout reports the context's own error when it has one, otherwise
    // "signal: killed".
    result.status = Fail(c.Err().value_or(encerr::Error("signal: killed")));
  } else if (out->signal != 0) {
    result.status =
        Fail(encerr::Error("signal: " + std::to_string(out->signal)));
  } else if (out->exit_code != 0) {
    result.status =
        Fail(encerr::Error("exit status " + std::to_string(out->exit_code)));
  }
  return result;
}

// Without systemctl, only a regular file /etc/systemd/system/<name>.service counts. With
// systemctl, a successful "systemctl cat" is the answer, which also covers units kept in other
// directories.
bool SystemHost::UnitExists(const std::string& name) {
  if (CommandExists(*this, {"systemctl"}).empty()) {
    struct stat st {};
    std::string unit = "/etc/systemd/system/" + name + ".service";
    return ::stat(unit.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  }
  ctx::Context c =
      ctx::Context::Background().WithTimeout(std::chrono::seconds(5));
  return Run(c, "systemctl", {"cat", name}).status.has_value();
}

// An empty name is never looked up and counts as missing.
bool SystemHost::UserExists(const std::string& name) {
  uid_t uid;
  return !name.empty() && LookupUser(name, &uid);
}

// Asks getgrouplist for the user's primary and supplementary groups, starting with room for 64.
// When that is too few, getgrouplist sets n to the needed count, and the second call retries with
// that size.
bool SystemHost::UserInGroup(const std::string& user,
                             const std::string& group) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  gid_t want;
  if (!LookupGroup(group, &want)) return false;
  int n = 64;
  std::vector<gid_t> groups(n);
  if (getgrouplist(user.c_str(), pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(n);
    if (getgrouplist(user.c_str(), pw.pw_gid, groups.data(), &n) < 0)
      return false;
  }
  // n now holds the number of entries getgrouplist filled.
  for (int i = 0; i < n; ++i) {
    if (groups[i] == want) return true;
  }
  return false;
}

// Creates the parent directory first for any path with a slash past position 0; "x" and "/x" skip
// this. The loop then writes until every byte is out, because write may take only part of the
// data.
Status SystemHost::WriteFile(const std::string& path, std::string_view data,
                             unsigned mode) {
  std::string::size_type slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    Status made = storage::MkdirAll(path.substr(0, slash), 0755);
    if (!made) return made;
  }
  // O_NOFOLLOW refuses a symbolic link as the final name, so the write cannot land in the file
  // that link points to.
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(storage::PathError("open", path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(storage::PathError("write", path, err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // A failing close is reported as a failure of the write as a whole.
  if (::close(fd) != 0) return Fail(storage::PathError("close", path, errno));
  return {};
}

// Reads in 64 KiB pieces until end of file, retrying interrupted reads; O_NONBLOCK keeps the open
// from waiting on a FIFO.
Result<std::string> SystemHost::ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(storage::PathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(storage::PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<FileInfo> SystemHost::Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return Fail(storage::PathError("lstat", path, errno));
  }
  FileInfo info;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_link = S_ISLNK(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  // Keeps the setuid, setgid and sticky bits along with the permissions, so 04755 stays 04755.
  info.mode = st.st_mode & 07777;
  info.size = st.st_size;
  return info;
}

Status SystemHost::MkdirAll(const std::string& path, unsigned mode) {
  return storage::MkdirAll(path, mode);
}

// Goes through OpenNoFollow like Chown, so a symbolic link fails and its target's mode stays
// unchanged.
Status SystemHost::Chmod(const std::string& path, unsigned mode) {
  Result<int> fd = OpenNoFollow(path, "chmod");
  if (!fd) return Fail(fd.error());
  int rc = ::fchmod(*fd, mode);
  int err = errno;
  ::close(*fd);
  if (rc != 0) return Fail(storage::PathError("chmod", path, err));
  return {};
}

// The error names only the source path.
Status SystemHost::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(storage::PathError("rename", from, errno));
  }
  return {};
}

// Tries unlink first and falls back to rmdir when unlink answers EISDIR; a directory that rmdir
// cannot remove reports the unlink error.
Status SystemHost::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (err == EISDIR && ::rmdir(path.c_str()) == 0) return {};
  return Fail(storage::PathError("remove", path, err));
}

// Built once on first use and never destroyed, so every caller shares the same object.
Host& DefaultHost() {
  static SystemHost* host = new SystemHost();
  return *host;
}

// Trims first, then counts bytes: 1000 'x' with limit 400 give 400 'x' plus "…", while exactly 400
// are returned unchanged.
std::string Truncate(std::string_view text, size_t limit) {
  std::string_view t = strx::TrimSpace(text);
  if (t.size() <= limit) return std::string(t);
  return std::string(t.substr(0, limit)) + "\u2026";
}

// Empty for a success, otherwise the error's text.
std::string ErrString(const Status& status) {
  return status.has_value() ? std::string() : status.error().Text();
}

// The whole text is trimmed before the cut, so leading blank lines are skipped; "  one  \n two\n"
// gives "one".
std::string FirstLine(std::string_view text) {
  std::string_view t = strx::TrimSpace(text);
  std::string_view::size_type nl = t.find('\n');
  if (nl != std::string_view::npos) t = t.substr(0, nl);
  return std::string(strx::TrimSpace(t));
}

// Searches the output and error text together, in lower case, for markers of a failed start. A
// marker counts unless the text names MIRELO_DEPLOYMENT, or pairs "permission denied" with
// "config"; both show that the program ran and refused its settings.
bool IsExecFailure(std::string_view output, const Status& status) {
  std::string err = ErrString(status);
  std::string t = strx::Lower(std::string(output) + " " + err);
  bool names_deployment = t.find("mirelo_deployment") != std::string::npos;
  bool denied = t.find("permission denied") != std::string::npos;
  bool config_denied = denied && t.find("config") != std::string::npos;
  static const char* const kMarkers[] = {
      "permission denied", "cannot execute", "exec format",
      "no such file",      "not found",      "code=exited, status=203",
      "status=203/exec"};
  for (const char* m : kMarkers) {
    if (t.find(m) != std::string::npos && !names_deployment && !config_denied)
      return true;
  }
  if (status) return false;
  // An error tagged not_exist, such as the exec of a missing program, is a failure even with empty
  // output.
  if (encerr::Is(status.error(), storage::kNotExist)) return true;
  // Reached with "permission denied" only when "config" came with it or the setting was named. A
  // failed run with "open /etc/mirelo/config: permission denied" counts as a failure here, while
  // the same text with exit 0 already returned false above.
  return !names_deployment &&
         output.find("must be shared, dedicated, or onsite") ==
             std::string_view::npos &&
         (denied || t.find("cannot execute") != std::string::npos);
}

// Returns the first name, in the given order, that LookPath resolves to a non-empty path; an empty
// string means none was found.
std::string CommandExists(Host& host, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    Result<std::string> path = host.LookPath(name);
    if (path && !path->empty()) return name;
  }
  return "";
}

}  // namespace mirelo::setup
