/*
 * Starts one child program and collects its output under a time limit and a size limit. Run
 * resolves the program with LookPath and builds a ChildPlan before fork. In the child, ChildMain
 * rewires the standard streams, resets signals, applies the directory and the limit, and execs; a
 * close-on-exec report pipe tells the parent whether exec happened. The parent then runs a single
 * poll loop. The loop feeds stdin through WriteNoSigpipe, drains stdout and stderr into two
 * Capture buffers, watches the child through a pidfd or periodic waitpid, and kills the process
 * group at the deadline or on cancellation. Fd owns every descriptor, so each early return closes
 * the pipes, and after the loop the captures and the wait status are folded into Output.
 */
#include "proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace mirelo::proc {
namespace {

using Clock = std::chrono::steady_clock;

// How long output is still drained after the child is gone (or killed)
// while something else holds the pipes open.
constexpr auto kDrainGrace = std::chrono::milliseconds(1000);

// Move-only owner of one descriptor. The destructor and Reset close what it holds, Release hands
// it off without closing, and -1 means empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Moving leaves the source at -1, so only one owner ever closes a descriptor.
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    Reset(o.Release());
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the held descriptor first, so a bare Reset() is how the code below closes a pipe end
  // early.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Both ends are close-on-exec. The child therefore keeps only what ChildMain copies onto 0–2, and
// the report pipe closes itself when exec succeeds. On failure r and w are left untouched.
Status MakePipe(Fd* r, Fd* w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return Fail(std::string("pipe: ") + std::strerror(errno));
  }
  r->Reset(p[0]);
  w->Reset(p[1]);
  return Ok();
}

// Adds O_NONBLOCK and keeps the other status flags; a failing F_GETFL leaves the descriptor as it
// was.
void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// True only for a regular file that the server's own user may execute; directories and missing
// paths give false.
bool IsExecutableFile(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

// Capture of one stream: the head up to `head_cap`, and, when `tail_cap` is
// non-zero, a rolling tail of the last bytes once the head is full.
class Capture {
 public:
  Capture(size_t head_cap, size_t tail_cap)
      : head_cap_(head_cap), tail_cap_(tail_cap) {}

  // Fills the head first, then keeps only the newest tail_cap_ bytes. With head_cap 100 and
  // tail_cap 100, adding 250 bytes puts 100 in the head; the remaining 150 is at least 100, so the
  // tail becomes their last 100. total_ counts every byte, kept or not.
  void Add(const char* p, size_t n) {
    total_ += n;
    size_t room = head_cap_ - std::min(head_cap_, head_.size());
    size_t take = std::min(room, n);
    head_.append(p, take);
    p += take;
    n -= take;
    if (n == 0 || tail_cap_ == 0) return;
    if (n >= tail_cap_) {
      tail_.assign(p + (n - tail_cap_), tail_cap_);
      return;
    }
    tail_.append(p, n);
    // Between trims the tail may reach twice its cap, so the erase runs only now and then; Take
    // and truncated() look at the last tail_cap_ bytes only.
    if (tail_.size() > 2 * tail_cap_) tail_.erase(0, tail_.size() - tail_cap_);
  }

  // Reports truncation when more bytes arrived than the head plus at most tail_cap_ tail bytes can
  // show. With tail_cap_ 0 this is simply total_ above the head size.
  bool truncated() const {
    return total_ > head_.size() + std::min(tail_.size(), tail_cap_);
  }
  uint64_t total() const { return total_; }

  // Consumes the capture, because head_ is moved out. In the 250-byte example, dropped is 250 −
  // 100 − 100 = 50, and the result is the head, a marker line naming 50 bytes, then the tail.
  std::string Take() {
    if (tail_.size() > tail_cap_) tail_.erase(0, tail_.size() - tail_cap_);
    if (tail_.empty()) return std::move(head_);
    uint64_t dropped = total_ - head_.size() - tail_.size();
    std::string out = std::move(head_);
    if (dropped > 0) {
      out += "\n[... " + std::to_string(dropped) + " bytes omitted ...]\n";
    }
    out += tail_;
    return out;
  }

 private:
  size_t head_cap_;
  size_t tail_cap_;
  std::string head_;
  std::string tail_;
  uint64_t total_ = 0;
};

// Writes to a pipe whose reader may be gone without SIGPIPE ending the
// server: the signal is blocked on this thread for the write and a pending
// one raised by it is consumed.
ssize_t WriteNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE that was already pending before the write is left alone; only one raised by this
  // write is taken.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, p, n);
  int saved = errno;
  // With SIGPIPE blocked, the failed write leaves the signal pending. sigtimedwait with a zero
  // timeout removes it, so restoring the mask does not deliver it.
  if (w < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Restored because the caller checks errno for EAGAIN and EINTR after the signal calls may have
  // changed it.
  errno = saved;
  return w;
}

// Returns a descriptor that becomes readable when the child exits, or -1 with ENOSYS where the
// headers lack the call; Run then finds the exit through waitpid alone.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Everything the child needs, prepared before fork so the child only makes
// async-signal-safe calls.
struct ChildPlan {
  std::string path;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* dir = nullptr;
  bool limit_as = false;
  // Run sets this as both the soft and the hard limit, so the child cannot raise it.
  struct rlimit as_limit {};
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Write end of the report pipe; the child writes (step, errno) here only when a step before exec
  // fails.
  int report_fd = -1;
};

// Runs in the forked child and never returns: either execve replaces the process or die exits with
// 127.
[[noreturn]] void ChildMain(const ChildPlan& plan) {
  // A failure is reported to the parent as (step, errno) over report_fd.
  auto die = [&](int step) {
    int msg[2] = {step, errno};
    ssize_t ignored = ::write(plan.report_fd, msg, sizeof msg);
    (void)ignored;
    ::_exit(127);
  };
  ::setpgid(0, 0);
  // Dispositions ignored by the server and a blocked mask would otherwise
  // survive exec.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    // sigaction cannot change these two, so they are skipped.
    if (s == SIGKILL || s == SIGSTOP) continue;
    ::sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Step 1 covers all three copies, and Run reports it as "start". The sources are close-on-exec
  // but the copies on 0–2 are not, so only these survive exec.
  if (::dup2(plan.stdin_fd, 0) < 0) die(1);
  if (::dup2(plan.stdout_fd, 1) < 0) die(1);
  if (::dup2(plan.stderr_fd, 2) < 0) die(1);
  // Descriptors opened elsewhere in the server without O_CLOEXEC must not
  // reach the child.
#ifdef SYS_close_range
  ::syscall(SYS_close_range, 3, ~0U, 4 /* CLOSE_RANGE_CLOEXEC */);
#endif
  // Step 2 makes Run's error name spec.dir instead of the program path.
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) die(2);
  // Step 3. The limit is set just before execve, so it binds the new program.
  if (plan.limit_as && ::setrlimit(RLIMIT_AS, &plan.as_limit) != 0) die(3);
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  // Reached only when execve returned, with errno holding its reason.
  die(4);
  ::_exit(127);
}

// The group kill reaches the child and anything it started. The direct kill still reaches the
// child if its group does not exist yet, in which case the first call's error is ignored.
void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

// Empty entries in path mean the current directory, including leading, trailing or doubled colons.
// For example, "/usr/bin::/bin" tries /usr/bin, then ".", then /bin, and an empty path tries only
// ".". The first executable match wins.
Result<std::string> LookPath(std::string_view name, std::string_view path) {
  if (name.empty()) return Fail(std::string("exec: no program given"));
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n)) return n;
    return Fail("exec: " + n + ": not an executable file");
  }
  size_t start = 0;
  // The <= lets a final empty entry after a trailing colon be tried; start passes the end only
  // after the last entry.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string d(path.substr(start, end - start));
    if (d.empty()) d = ".";
    std::string cand = d + "/" + n;
    if (IsExecutableFile(cand)) return cand;
    start = end + 1;
  }
  return Fail("exec: \"" + n + "\": executable file not found in $PATH");
}

// Fails only before the program runs: at lookup, the NUL check, a pipe, fork or a pre-exec step.
// After that every outcome becomes an Output.
Result<Output> Run(const ctx::Context& ctx, const Spec& spec) {
  if (spec.argv.empty()) return Fail(std::string("exec: no program given"));
  const char* host_path = std::getenv("PATH");
  // The program is resolved against the server's PATH, falling back to /usr/bin:/bin when it is
  // unset; spec.env plays no part.
  MIRELO_ASSIGN_OR_RETURN(
      std::string path,
      LookPath(spec.argv[0],
               host_path != nullptr ? host_path : "/usr/bin:/bin"));
  // A context that has already ended is reported before any descriptor or process is created.
  if (auto err = ctx.Err()) return Fail(*err);
  // execve reads each argument and variable up to its first NUL, so one
  // holding a NUL would reach the child cut short (an SQL text ending
  // inside a literal, say): refuse the run instead.
  auto holds_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (std::any_of(spec.argv.begin(), spec.argv.end(), holds_nul) ||
      std::any_of(spec.env.begin(), spec.env.end(), holds_nul)) {
    return Fail("fork/exec " + path + ": invalid argument");
  }

  Fd in_r, in_w, out_r, out_w, err_r, err_w, rep_r, rep_w;
  if (spec.stdin_data.has_value()) {
    MIRELO_RETURN_IF_ERROR(MakePipe(&in_r, &in_w));
  } else {
    // Without stdin_data the child reads /dev/null and in_w stays invalid, so the loop never
    // writes stdin.
    in_r.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in_r.valid()) {
      return Fail(std::string("open /dev/null: ") + std::strerror(errno));
    }
  }
  MIRELO_RETURN_IF_ERROR(MakePipe(&out_r, &out_w));
  MIRELO_RETURN_IF_ERROR(MakePipe(&err_r, &err_w));
  MIRELO_RETURN_IF_ERROR(MakePipe(&rep_r, &rep_w));

  ChildPlan plan;
  plan.path = path;
  // The local copies give non-const char* into strings that outlive fork. plan.argv and plan.envp
  // point into them and end with nullptr, as execve needs.
  std::vector<std::string> argv = spec.argv;
  std::vector<std::string> env = spec.env;
  for (auto& a : argv) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  if (!spec.dir.empty()) plan.dir = spec.dir.c_str();
  if (spec.address_space_limit) {
    plan.limit_as = true;
    plan.as_limit.rlim_cur = *spec.address_space_limit;
    plan.as_limit.rlim_max = *spec.address_space_limit;
  }
  plan.stdin_fd = in_r.get();
  plan.stdout_fd = out_w.get();
  plan.stderr_fd = err_w.get();
  plan.report_fd = rep_w.get();

  // Taken before fork, so both spec.timeout and elapsed include start-up.
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) ChildMain(plan);
  // Also set from the parent so a kill right after fork finds the group.
  ::setpgid(pid, pid);

  // The parent closes its copies of the child's ends. Otherwise the read on rep_r below would
  // never see EOF, and neither would stdout or stderr.
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();
  rep_w.Reset();

  // Did exec succeed? The report pipe closes on exec (EOF) or carries the
  // failing step.
  int report[2] = {0, 0};
  ssize_t got;
  // Blocks until the child either goes away, with close-on-exec shutting rep_w so read returns 0,
  // or writes its two ints; EINTR retries.
  do {
    got = ::read(rep_r.get(), report, sizeof report);
  } while (got < 0 && errno == EINTR);
  // After a full report the child has exited with 127, and waitpid reaps it. Step 1, or any
  // unknown step, is named "start".
  if (got == static_cast<ssize_t>(sizeof report)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const char* what = report[0] == 2   ? "chdir"
                       : report[0] == 3 ? "setrlimit"
                       : report[0] == 4 ? "exec"
                                        : "start";
    std::string text = std::string(what) + " " +
                       (report[0] == 2 ? spec.dir : path) + ": " +
                       std::strerror(report[1]);
    return Fail(text);
  }
  rep_r.Reset();

  // The earlier of start + spec.timeout and the context's deadline. A zero timeout leaves only the
  // context's deadline; with neither there is no deadline.
  std::optional<Clock::time_point> deadline;
  if (spec.timeout.count() > 0) deadline = start + spec.timeout;
  if (auto d = ctx.Deadline()) {
    if (!deadline || *d < *deadline) deadline = *d;
  }

  Output out;
  Capture out_cap(spec.stdout_cap, 0);
  // stderr keeps a head half and a tail half: with stderr_cap 201, err_half is 100, so the head
  // keeps 101 bytes and the tail 100. stdout has tail 0, so only its head is kept.
  size_t err_half = spec.stderr_cap / 2;
  Capture err_cap(spec.stderr_cap - err_half, err_half);

  SetNonBlocking(out_r.get());
  SetNonBlocking(err_r.get());
  size_t in_off = 0;
  if (in_w.valid()) {
    SetNonBlocking(in_w.get());
    // Empty stdin_data closes stdin at once, so the child reads EOF immediately.
    if (spec.stdin_data->empty()) in_w.Reset();
  }
  // A failed pidfd_open is tolerated: pidfd stays invalid, and reap alone notices the exit.
  Fd pidfd(PidfdOpen(pid));

  bool exited = false;
  int status = 0;
  bool killed = false;
  std::optional<Clock::time_point> drain_until;
  char buf[65536];

  // Called without blocking after each poll round, and with blocking at the end. The exited flag
  // prevents a second waitpid on a reaped pid, and closing pidfd removes it from later polls.
  auto reap = [&](bool block) {
    if (exited) return;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      exited = true;
      pidfd.Reset();
    }
  };

  while (true) {
    auto now = Clock::now();
    if (!killed) {
      bool past = deadline && now >= *deadline;
      bool cancelled = false;
      if (!past) {
        // The context ended: by its own deadline (a time-out) or by
        // cancellation.
        if (auto e = ctx.Err()) {
          // A context error that is DeadlineExceeded counts as a time-out; any other counts as
          // cancellation.
          past = encerr::Is(*e, ctx::kDeadlineExceeded);
          cancelled = !past;
        }
      }
      // Stdin is closed on a kill because nothing will read it. The loop goes on draining output
      // until the pipes close or the grace period ends.
      if (past || cancelled) {
        KillGroup(pid);
        killed = true;
        out.timed_out = past;
        out.canceled = cancelled;
        in_w.Reset();
      }
    } else if (!exited) {
      // Keep the group dead: a process may have forked while we killed.
      ::kill(-pid, SIGKILL);
    }
    // The grace period starts once, in the first round after the reap, and gives grandchildren
    // that still hold stdout or stderr kDrainGrace to finish.
    if (exited && !drain_until) drain_until = now + kDrainGrace;
    // Normal end: both output pipes are at EOF and the child has been reaped.
    if (!out_r.valid() && !err_r.valid() && exited) break;
    if (drain_until && now >= *drain_until) {
      // The child is gone but someone it started still holds the pipes.
      KillGroup(pid);
      break;
    }

    // Rebuilt every round because closed descriptors drop out; out_i, err_i and in_i stay -1 for a
    // stream that is not polled.
    std::vector<pollfd> fds;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_r.valid()) {
      out_i = static_cast<int>(fds.size());
      fds.push_back({out_r.get(), POLLIN, 0});
    }
    if (err_r.valid()) {
      err_i = static_cast<int>(fds.size());
      fds.push_back({err_r.get(), POLLIN, 0});
    }
    if (in_w.valid()) {
      in_i = static_cast<int>(fds.size());
      fds.push_back({in_w.get(), POLLOUT, 0});
    }
    if (pidfd.valid() && !exited) {
      fds.push_back({pidfd.get(), POLLIN, 0});
    }
    // Without a pidfd the child's exit is noticed by polling; cancellation
    // is always checked at this rate.
    auto wait = std::chrono::milliseconds(pidfd.valid() ? 100 : 20);
    // During the grace period its end bounds the wait. After a kill the deadline no longer counts;
    // otherwise the deadline does.
    auto limit = drain_until ? drain_until : (killed ? std::nullopt : deadline);
    if (limit) {
      // The extra millisecond keeps truncation from waking the loop just before the limit: 0.4 ms
      // left casts to 0 ms and becomes 1 ms. A limit already passed gives 0, which makes the poll
      // non-blocking.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      *limit - now) +
                  std::chrono::milliseconds(1);
      if (left < wait) wait = std::max(left, std::chrono::milliseconds(0));
    }
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    // Any poll error other than EINTR leaves the loop, and the code after it kills and reaps the
    // child.
    if (n < 0 && errno != EINTR) break;

    // Reads until EAGAIN, so one readiness empties the pipe. EOF or any other error closes the
    // descriptor, which drops the stream from later polls.
    auto drain = [&](int i, Fd& fd, Capture& cap) {
      if (i < 0 || fds[i].revents == 0) return;
      while (true) {
        ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r > 0) {
          cap.Add(buf, static_cast<size_t>(r));
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) return;
        fd.Reset();  // EOF or error
        return;
      }
    };
    if (n > 0) {
      drain(out_i, out_r, out_cap);
      drain(err_i, err_r, err_cap);
      if (in_i >= 0 && fds[in_i].revents != 0) {
        // POLLERR or POLLHUP means the child closed its stdin; the data not yet written is
        // dropped.
        if (fds[in_i].revents & (POLLERR | POLLHUP)) {
          in_w.Reset();
        } else {
          const std::string& data = *spec.stdin_data;
          ssize_t w = WriteNoSigpipe(in_w.get(), data.data() + in_off,
                                     data.size() - in_off);
          if (w > 0) in_off += static_cast<size_t>(w);
          // A hard error such as EPIPE, or having written everything, closes stdin, which the
          // child sees as EOF.
          if ((w < 0 && errno != EAGAIN && errno != EINTR) ||
              in_off >= data.size()) {
            in_w.Reset();
          }
        }
      }
    }
    reap(false);
  }
  in_w.Reset();
  out_r.Reset();
  err_r.Reset();
  // Only a poll error can leave the loop with the child unreaped; it is then killed and waited
  // for.
  if (!exited) {
    KillGroup(pid);
    reap(true);
  }

  out.elapsed = Clock::now() - start;
  out.stdout_truncated = out_cap.truncated();
  out.stderr_truncated = err_cap.truncated();
  out.stdout_total = out_cap.total();
  out.stderr_total = err_cap.total();
  out.stdout_data = out_cap.Take();
  out.stderr_data = err_cap.Take();
  // A child that exits normally after a kill still gets -1, in line with timed_out and canceled; a
  // death by signal also records that signal.
  if (WIFEXITED(status) && !killed) {
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.exit_code = -1;
    out.signal = WTERMSIG(status);
  } else {
    out.exit_code = -1;
  }
  return out;
}

namespace {
class RealRunner : public Runner {
 public:
  // Forwards to the free function Run.
  Result<Output> Run(const ctx::Context& ctx, const Spec& spec) override {
    return proc::Run(ctx, spec);
  }
};
}  // namespace

// Allocated once and never deleted, so the reference stays valid for the whole process, including
// during exit.
Runner& DefaultRunner() {
  static RealRunner* runner = new RealRunner;
  return *runner;
}

}  // namespace mirelo::proc
