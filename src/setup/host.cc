#include "setup/host.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "proc/proc.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"

extern char** environ;

namespace mirelo::setup {
namespace {

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    env.emplace_back(*e);
  return env;
}

std::string SearchPath() {
  const char* p = std::getenv("PATH");
  return p != nullptr
             ? p
             : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
}

// Opens path for an owner or mode change; a symbolic link fails (ELOOP).
Result<int> OpenNoFollow(const std::string& path, std::string_view op) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(storage::PathError(op, path, errno));
  return fd;
}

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

Status SystemHost::CanExecute(const std::string&, const std::string& path) {
  // The trial run belongs to the pre-start checks, which are not built yet.
  return Fail(encerr::Error("cannot check " + path +
                            ": execution checks are not available"));
}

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
  Result<int> fd = OpenNoFollow(path, "chown");
  if (!fd) return Fail(fd.error());
  int rc;
  do {
    rc = ::fchown(*fd, uid, gid);
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  ::close(*fd);
  if (rc != 0) return Fail(storage::PathError("chown", path, err));
  return {};
}

bool SystemHost::ContainerExists(const std::string& name) {
  if (name.empty() || CommandExists(*this, {"docker"}).empty()) return false;
  ctx::Context c =
      ctx::Context::Background().WithTimeout(std::chrono::seconds(8));
  RunResult r = Run(c, "docker", {"inspect", "-f", "{{.State.Running}}", name});
  return r.status.has_value() && !strx::TrimSpace(r.output).empty();
}

Status SystemHost::Dial(const std::string& network, const std::string& address,
                        std::chrono::milliseconds) {
  return Fail(encerr::Error("dial " + network + " " + address +
                            ": network probes are not available"));
}

Result<int> SystemHost::HTTPGet(const ctx::Context&, const std::string& url) {
  return Fail(encerr::Error("GET " + url + ": HTTP probes are not available"));
}

Result<std::string> SystemHost::LookPath(const std::string& name) {
  return proc::LookPath(name, SearchPath());
}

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

bool SystemHost::UserExists(const std::string& name) {
  uid_t uid;
  return !name.empty() && LookupUser(name, &uid);
}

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
  for (int i = 0; i < n; ++i) {
    if (groups[i] == want) return true;
  }
  return false;
}

Status SystemHost::WriteFile(const std::string& path, std::string_view data,
                             unsigned mode) {
  std::string::size_type slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    Status made = storage::MkdirAll(path.substr(0, slash), 0755);
    if (!made) return made;
  }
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
  if (::close(fd) != 0) return Fail(storage::PathError("close", path, errno));
  return {};
}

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
  info.mode = st.st_mode & 07777;
  info.size = st.st_size;
  return info;
}

Status SystemHost::MkdirAll(const std::string& path, unsigned mode) {
  return storage::MkdirAll(path, mode);
}

Status SystemHost::Chmod(const std::string& path, unsigned mode) {
  Result<int> fd = OpenNoFollow(path, "chmod");
  if (!fd) return Fail(fd.error());
  int rc = ::fchmod(*fd, mode);
  int err = errno;
  ::close(*fd);
  if (rc != 0) return Fail(storage::PathError("chmod", path, err));
  return {};
}

Status SystemHost::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(storage::PathError("rename", from, errno));
  }
  return {};
}

Status SystemHost::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (err == EISDIR && ::rmdir(path.c_str()) == 0) return {};
  return Fail(storage::PathError("remove", path, err));
}

Host& DefaultHost() {
  static SystemHost* host = new SystemHost();
  return *host;
}

std::string Truncate(std::string_view text, size_t limit) {
  std::string_view t = strx::TrimSpace(text);
  if (t.size() <= limit) return std::string(t);
  return std::string(t.substr(0, limit)) + "\u2026";
}

std::string ErrString(const Status& status) {
  return status.has_value() ? std::string() : status.error().Text();
}

std::string FirstLine(std::string_view text) {
  std::string_view t = strx::TrimSpace(text);
  std::string_view::size_type nl = t.find('\n');
  if (nl != std::string_view::npos) t = t.substr(0, nl);
  return std::string(strx::TrimSpace(t));
}

std::string CommandExists(Host& host, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    Result<std::string> path = host.LookPath(name);
    if (path && !path->empty()) return name;
  }
  return "";
}

}  // namespace mirelo::setup
