/*
 * Runs spatial tools as child processes for a job and provides the helpers around those runs.
 * ProcessEngine::Run first makes the job's work/tmp scratch directory and takes the launch from
 * Prepare. It adds stdin, the timeout and the output caps, runs the launch through the runner, and
 * logs arguments and stderr with datasource strings and environment values masked. Timeout,
 * cancellation, a non-zero exit or a signal become the returned error, and the launch's after hook
 * is then called. Free functions map host paths into /workspace, pick the password entries a
 * container may inherit, and choose between the sandbox and docker engines.
 */
#include "gdal/engine.h"

#include <filesystem>
#include <system_error>

#include "gdal/process_engine.h"
#include "logx/logx.h"
#include "mssql/mssql.h"
#include "mysql/mysql.h"
#include "oci/oci.h"
#include "strx/ascii.h"

// The process environment from the C runtime, read by HostEnviron.
extern char** environ;

namespace mirelo::gdal {
namespace {

namespace fs = std::filesystem;

// Used when the options give no positive timeout: two minutes.
constexpr auto kDefaultRunTimeout = std::chrono::milliseconds(120000);

// Space-joined for log lines only; arguments containing spaces are not quoted, so the result is
// not a runnable command line.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    out += v[i];
  }
  return out;
}

// "exit status N" / "signal: killed": the run error of a tool that ran.
encerr::Error RunError(const proc::Output& out) {
  // A signal takes precedence over the exit code: signal 9 gives "signal: killed", and signal 7,
  // which is not in the table, gives "signal: 7".
  if (out.signal != 0) {
    const char* name = out.signal == 9    ? "killed"
                       : out.signal == 15 ? "terminated"
                       : out.signal == 6  ? "aborted"
                       : out.signal == 11 ? "segmentation fault"
                                          : nullptr;
    return encerr::Error(name != nullptr
                             ? std::string("signal: ") + name
                             : "signal: " + std::to_string(out.signal));
  }
  return encerr::Error("exit status " + std::to_string(out.exit_code));
}

// Copies only the captured streams, the exit code and the truncation flags; Run turns timeout,
// cancellation and signals into errors separately.
ToolResult FromOutput(const proc::Output& out) {
  ToolResult r;
  r.stdout_text = out.stdout_data;
  r.stderr_text = out.stderr_data;
  r.exit_code = out.exit_code;
  r.stdout_truncated = out.stdout_truncated;
  r.stderr_truncated = out.stderr_truncated;
  return r;
}

// Makes work/tmp of the job directory, each directory made here mode 0750
// (create_directories follows the umask); nothing above the job directory
// is touched.
bool PrepareScratch(const std::string& job_dir) {
  std::error_code ec;
  // A whitespace-only job_dir yields an empty path here, so the final directory check fails and
  // Run reports an internal error.
  fs::path tmp = WorkspaceTempDir(job_dir);
  // Existence is checked before creating so that only directories this call makes get mode 0750;
  // existing ones keep their mode.
  const bool had_work = fs::exists(fs::path(job_dir) / "work", ec);
  const bool had_tmp = fs::exists(tmp, ec);
  fs::create_directories(tmp, ec);
  // A creation error skips the permission changes, and permission errors are ignored; success
  // depends only on work/tmp being a directory afterwards.
  if (!ec) {
    if (!had_work)
      fs::permissions(fs::path(job_dir) / "work", fs::perms(0750), ec);
    if (!had_tmp) fs::permissions(tmp, fs::perms(0750), ec);
  }
  return fs::is_directory(tmp);
}

// The database passwords a networked run may carry, each read by its
// client library from the environment so that it stands in no argument.
bool AllowedEnv(const std::string& entry) {
  // Entries without '=' are rejected. Only the name before the first '=' is compared, exactly and
  // case-sensitively, so PGPASSWORD=x passes and a lowercase pgpassword=x does not.
  const size_t eq = entry.find('=');
  if (eq == std::string::npos) return false;
  const std::string_view name(entry.data(), eq);
  return name == "PGPASSWORD" || name == "MYSQL_PWD";
}

// The three maskers are applied in turn, so a string holding several datasource forms is masked by
// each of them.
std::string RedactDatasources(std::string s) {
  s = mssql::Redact(s, "");
  s = mysql::Redact(s, "");
  s = oci::Redact(s, "");
  return s;
}

}  // namespace

// An empty pattern would match everywhere, so it returns at once. Skipping past the inserted text
// keeps a replacement such as "a" to "aa" from looping.
void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s->find(from, pos)) != std::string::npos) {
    s->replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Returns the input unchanged when it cannot be made absolute; otherwise "a/../b" with current
// directory /srv becomes "/srv/b".
std::string AbsoluteOrSame(const std::string& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(dir, ec);
  if (ec) return dir;
  return p.lexically_normal().string();
}

// A null runner selects the process-wide default runner, and a null logger is replaced through
// OrDefault.
ProcessEngine::ProcessEngine(const RuntimeOptions& options,
                             std::shared_ptr<logx::Logger> log,
                             proc::Runner* runner, const char* run_log)
    : options_(options),
      log_(logx::OrDefault(std::move(log))),
      runner_(runner != nullptr ? runner : &proc::DefaultRunner()),
      run_log_(run_log) {}

// A zero or negative configured timeout falls back to the default.
std::chrono::milliseconds ProcessEngine::RunTimeout() const {
  return options_.timeout.count() > 0 ? options_.timeout : kDefaultRunTimeout;
}

// Copies every NAME=VALUE entry without filtering.
std::vector<std::string> ProcessEngine::HostEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    env.emplace_back(*e);
  return env;
}

ToolRun ProcessEngine::Run(const ctx::Context& ctx,
                           const ToolCall& call) const {
  // An unconfigured engine fails before touching the disk.
  if (!Configured()) return {{}, encerr::RuntimeDown()};
  // Scratch space is prepared only for calls with a job directory; a failure surfaces as an
  // internal error rather than the filesystem message.
  if (!call.job_dir.empty() && !PrepareScratch(call.job_dir)) {
    return {{}, encerr::WrapInternal()};
  }
  Launch launch = Prepare(call);
  // Empty stdin text is left unset rather than sent as empty data.
  if (!call.stdin_text.empty()) launch.spec.stdin_data = call.stdin_text;
  launch.spec.timeout = RunTimeout();
  launch.spec.stdout_cap = options_.stdout_cap;
  launch.spec.stderr_cap = options_.stderr_cap;

  const std::string& tool = call.tool;
  auto run = runner_->Run(ctx, launch.spec);
  // Arguments are masked once and reused by every log entry below.
  const auto masked_args = Join(RedactLogArgs(launch.tool_args));
  ToolRun out;
  // The runner failed to produce output, so exit 0 and empty stderr are logged and the runner's
  // own error is returned unchanged.
  if (!run) {
    log_->Debug(
        run_log_,
        {{"bin", tool}, {"args", masked_args}, {"exit", 0}, {"stderr", ""}});
    log_->Error(
        "gdal failed",
        {{"bin", tool}, {"args", masked_args}, {"exit", 0}, {"stderr", ""}});
    out.error = run.error();
  } else {
    out.result = FromOutput(*run);
    // stderr is trimmed, then every call.env value longer than three characters is replaced by ***
    // before datasource masking, so those passwords stay out of the log.
    const std::string masked_err =
        RedactLogStderr(out.result.stderr_text, call.env);
    log_->Debug(run_log_, {{"bin", tool},
                           {"args", masked_args},
                           {"exit", out.result.exit_code},
                           {"stderr", masked_err}});
    // Timeout is checked first; the captured output stays in the result whichever error is chosen.
    if (run->timed_out) {
      log_->Error(
          "gdal timeout",
          {{"bin", tool}, {"args", masked_args}, {"stderr", masked_err}});
      out.error =
          encerr::Error::New("timeout", "The spatial operation timed out.");
    } else if (run->canceled || run->exit_code != 0 || run->signal != 0) {
      log_->Error("gdal failed", {{"bin", tool},
                                  {"args", masked_args},
                                  {"exit", out.result.exit_code},
                                  {"stderr", masked_err}});
      // A cancelled run reports the context's own error when it has one, and a generic
      // cancellation error otherwise.
      if (run->canceled) {
        out.error = ctx.Err().value_or(encerr::Error("context canceled"));
      } else {
        out.error = RunError(*run);
      }
    }
  }
  // The after hook runs on every path past Prepare, including runner failure.
  if (launch.after) launch.after();
  return out;
}

// Any engine value other than the sandbox one, including an empty value, selects docker.
std::unique_ptr<Engine> NewEngine(const RuntimeOptions& options,
                                  std::shared_ptr<logx::Logger> log) {
  if (options.engine == kEngineSandbox)
    return NewSandboxEngine(options, std::move(log));
  return NewDockerEngine(options, std::move(log));
}

// Maps a host path under the job directory to its container path: job /jobs/7 with
// /jobs/7/in/a.gpkg gives /workspace/in/a.gpkg, and /jobs/7 itself gives /workspace.
mirelo::Result<std::string> WorkspacePath(const std::string& job_dir,
                                          const std::string& host_path) {
  if (host_path.empty()) return Fail(encerr::WrapInternal());
  std::error_code ec;
  fs::path job = fs::absolute(job_dir, ec);
  if (ec) return Fail("abs " + job_dir + ": " + ec.message());
  fs::path p = fs::absolute(host_path, ec);
  if (ec) return Fail("abs " + host_path + ": " + ec.message());
  // The mapping is purely lexical, so symlinks are not followed.
  fs::path rel =
      p.lexically_normal().lexically_relative(job.lexically_normal());
  std::string r = rel.generic_string();
  if (!r.empty() && r.back() == '/') r.pop_back();
  if (r.empty()) return Fail(encerr::WrapInternal());
  // Paths outside the job directory are refused as internal errors; for example, /jobs/8/x
  // relative to /jobs/7 gives ../8/x.
  if (r == ".." || r.starts_with("../")) return Fail(encerr::WrapInternal());
  if (r == ".") return std::string("/workspace");
  return "/workspace/" + r;
}

std::string WorkspaceTempDir(const std::string& job_dir) {
  // A blank job directory yields an empty path, which callers can detect.
  if (strx::TrimSpace(job_dir).empty()) return "";
  return (fs::path(job_dir) / "work" / "tmp").string();
}

// Keeps only the allowed password entries, in full NAME=VALUE form.
std::vector<std::string> DockerInheritEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (AllowedEnv(e)) out.push_back(e);
  }
  return out;
}

// Applies the same filter but returns only the names, without their values.
std::vector<std::string> DockerEnvNames(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (AllowedEnv(e)) out.push_back(e.substr(0, e.find('=')));
  }
  return out;
}

// Each argument is masked separately, and the order and count are kept.
std::vector<std::string> RedactLogArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(RedactDatasources(a));
  return out;
}

std::string RedactLogStderr(std::string_view stderr_text,
                            const std::vector<std::string>& env) {
  std::string s(strx::TrimSpace(stderr_text));
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string value = e.substr(eq + 1);
    if (value.size() > 3) ReplaceAll(&s, value, "***");
  }
  return RedactDatasources(std::move(s));
}

}  // namespace mirelo::gdal
