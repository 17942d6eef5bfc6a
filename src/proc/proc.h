// Child processes: the one place in the server that starts another program.
//
// A child gets exactly the argument vector and environment it is given (no
// shell, nothing inherited), its own process group, pipes for stdin, stdout
// and stderr, and optionally a working directory and an address-space limit.
// Its output is captured up to a cap: past the cap the pipe keeps draining
// so the child never blocks on a full pipe, and the capture is marked
// truncated. At the deadline (the run's own time-out or the context's, whichever
// comes first) or on cancellation the whole process group is killed.
#ifndef MIRELO_PROC_PROC_H_
#define MIRELO_PROC_PROC_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.h"
#include "encerr/result.h"

namespace mirelo::proc {

inline constexpr size_t kDefaultStdoutCap = size_t{64} << 20;
inline constexpr size_t kDefaultStderrCap = size_t{1} << 20;

struct Spec {
  // argv[0] is the program: a path containing '/' is used as is, a bare name
  // is looked up in the server's own PATH (not the child's).
  std::vector<std::string> argv;
  // The child's whole environment, "NAME=value" entries.
  std::vector<std::string> env;
  // Working directory of the child; empty keeps the server's.
  std::string dir;
  // Written to the child's stdin, which is then closed. Without it the child
  // reads /dev/null.
  std::optional<std::string> stdin_data;
  // Zero means no time-out of its own (the context's deadline still holds).
  std::chrono::milliseconds timeout{0};
  // Bytes of stdout kept; the rest is read and dropped.
  size_t stdout_cap = kDefaultStdoutCap;
  // Bytes of stderr kept: the first half and the last half of the stream,
  // joined by a marker line when something between them was dropped.
  size_t stderr_cap = kDefaultStderrCap;
  // RLIMIT_AS of the child, in bytes.
  std::optional<uint64_t> address_space_limit;
};

struct Output {
  // The exit status; -1 when the child was killed by a signal (the deadline
  // and cancellation included).
  int exit_code = -1;
  // The signal that ended the child, 0 when it exited.
  int signal = 0;
  // The run was killed because its deadline passed.
  bool timed_out = false;
  // The run was killed because its context was cancelled.
  bool canceled = false;
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  // Bytes the child wrote, kept or not.
  uint64_t stdout_total = 0;
  uint64_t stderr_total = 0;
  std::chrono::steady_clock::duration elapsed{};
};

// Runs a child to completion. Fails only when the child could not be
// started (program missing or not executable, bad working directory, no
// resources); a non-zero exit, a signal or a time-out is reported in Output.
Result<Output> Run(const ctx::Context& ctx, const Spec& spec);

// Seam for callers whose tests must see or replace the processes they start.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<Output> Run(const ctx::Context& ctx, const Spec& spec) = 0;
};

// The runner that starts real processes through Run. Lives forever.
Runner& DefaultRunner();

// Finds an executable named `name` in the colon-separated `path` list; a
// name containing '/' is checked as is. Fails with a text naming the program.
Result<std::string> LookPath(std::string_view name, std::string_view path);

}  // namespace mirelo::proc

#endif  // MIRELO_PROC_PROC_H_
