#include "gdal/runtime.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "gdal/registry.h"
#include "logx/logx.h"
#include "mssql/mssql.h"
#include "mysql/mysql.h"
#include "oci/oci.h"
#include "proc/proc.h"
#include "strx/ascii.h"

extern char** environ;

namespace mirelo::gdal {

std::shared_ptr<JobLocks> NewJobLocks();  // preview.cc

namespace {

namespace fs = std::filesystem;

constexpr auto kDefaultRunTimeout = std::chrono::milliseconds(120000);

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    out += v[i];
  }
  return out;
}

std::string Trim(std::string_view s) { return std::string(strx::TrimSpace(s)); }

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

using strx::Lower;

std::string AbsoluteOrSame(const std::string& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(dir, ec);
  if (ec) return dir;
  return p.lexically_normal().string();
}

// "exit status N" / "signal: killed": the run error of a tool that ran.
encerr::Error RunError(const proc::Output& out) {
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

std::string ContainerName() {
  // Nanoseconds and the process id, as the engine removes by name; a
  // counter keeps two runs of the same nanosecond apart.
  static std::atomic<uint64_t> seq{0};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  uint64_t n = seq.fetch_add(1);
  std::string name = "mirelo-" + std::to_string(ns) + "-" +
                     std::to_string(::getpid());
  if (n > 0) name += "-" + std::to_string(n);
  return name;
}

std::vector<std::string> HostEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  return env;
}

}  // namespace

// ---- Paths -----------------------------------------------------------------

mirelo::Result<std::string> WorkspacePath(const std::string& job_dir,
                                          const std::string& host_path) {
  if (host_path.empty()) return Fail(encerr::WrapInternal());
  std::error_code ec;
  fs::path job = fs::absolute(job_dir, ec);
  if (ec) return Fail("abs " + job_dir + ": " + ec.message());
  fs::path p = fs::absolute(host_path, ec);
  if (ec) return Fail("abs " + host_path + ": " + ec.message());
  fs::path rel = p.lexically_normal().lexically_relative(job.lexically_normal());
  std::string r = rel.generic_string();
  if (!r.empty() && r.back() == '/') r.pop_back();
  if (r.empty()) return Fail(encerr::WrapInternal());
  if (r == ".." || r.starts_with("../")) return Fail(encerr::WrapInternal());
  if (r == ".") return std::string("/workspace");
  return "/workspace/" + r;
}

std::string WorkspaceTempDir(const std::string& job_dir) {
  if (Trim(job_dir).empty()) return "";
  return (fs::path(job_dir) / "work" / "tmp").string();
}

std::vector<std::string> DockerUserArgs() {
  return {"--user",
          std::to_string(::getuid()) + ":" + std::to_string(::getgid())};
}

// ---- Local database hosts --------------------------------------------------

bool NeedsDockerHostGateway(const std::vector<std::string>& args) {
  static const char* const kNeedles[] = {
      kHostGatewayAlias, "host=localhost", "host='localhost'",
      "host=127.0.0.1",  "host='127.0.0.1'", "host=::1",
      "host='::1'",      "host=[::1]",       "server=localhost",
      "server=127.0.0.1", "server=::1",      "@localhost:",
      "@127.0.0.1:",     "@::1:",
  };
  for (const auto& a : args) {
    for (const char* n : kNeedles) {
      if (a.find(n) != std::string::npos) return true;
    }
  }
  return false;
}

std::vector<std::string> RewriteLocalDBHost(std::vector<std::string> args) {
  const std::string alias = kHostGatewayAlias;
  for (auto& a : args) {
    if (a.starts_with("PG:")) {
      for (const char* h : {"localhost", "127.0.0.1", "::1"}) {
        ReplaceAll(a, std::string("host='") + h + "'", "host='" + alias + "'");
      }
      for (const char* h : {"localhost", "127.0.0.1", "::1", "[::1]"}) {
        ReplaceAll(a, std::string("host=") + h, "host=" + alias);
      }
    }
  }
  auto mssql_forms = [&](std::string& a) {
    for (const char* sep : {",", ";"}) {
      for (const char* h : {"localhost", "127.0.0.1", "::1"}) {
        ReplaceAll(a, std::string("server=") + h + sep,
                   "server=" + alias + sep);
      }
    }
  };
  for (auto& a : args) {
    if (HasPrefixFold(a, "MSSQL:")) {
      mssql_forms(a);
      for (const char* h : {"localhost", "127.0.0.1"}) {
        ReplaceAll(a, std::string("server={") + h + ",",
                   "server={" + alias + ",");
      }
    }
  }
  for (auto& a : args) {
    if (HasPrefixFold(a, "MYSQL:")) {
      for (const char* h : {"localhost", "127.0.0.1", "::1"}) {
        ReplaceAll(a, std::string("host=") + h, "host=" + alias);
      }
    }
  }
  for (auto& a : args) {
    if (HasPrefixFold(a, "OCI:")) {
      for (const char* h : {"localhost", "127.0.0.1", "::1"}) {
        ReplaceAll(a, std::string("@") + h + ":", "@" + alias + ":");
      }
    }
  }
  for (auto& a : args) {
    if (HasPrefixFold(a, "MSSQL:")) continue;
    std::string low = Lower(a);
    if (low.find("driver=") != std::string::npos &&
        low.find("server=") != std::string::npos) {
      mssql_forms(a);
    }
  }
  return args;
}

// ---- Environment and masks -------------------------------------------------

namespace {
bool AllowedEnv(const std::string& entry) {
  size_t eq = entry.find('=');
  return eq != std::string::npos && entry.compare(0, eq, "PGPASSWORD") == 0;
}
}  // namespace

std::vector<std::string> DockerInheritEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (AllowedEnv(e)) out.push_back(e);
  }
  return out;
}

std::vector<std::string> DockerEnvNames(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (AllowedEnv(e)) out.push_back(e.substr(0, e.find('=')));
  }
  return out;
}

namespace {
std::string RedactDatasources(std::string s) {
  s = mssql::Redact(s, "");
  s = mysql::Redact(s, "");
  s = oci::Redact(s, "");
  return s;
}
}  // namespace

std::vector<std::string> RedactLogArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(RedactDatasources(a));
  return out;
}

std::string RedactLogStderr(std::string_view stderr_text,
                            const std::vector<std::string>& env) {
  std::string s = Trim(stderr_text);
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string value = e.substr(eq + 1);
    if (value.size() > 3) ReplaceAll(s, value, "***");
  }
  return RedactDatasources(std::move(s));
}

std::optional<uint64_t> ParseMemoryBytes(std::string_view text) {
  std::string t = Lower(Trim(text));
  if (t.empty()) return std::nullopt;
  uint64_t mult = 1;
  char last = t.back();
  if (last == 'b' && t.size() > 1 && std::isalpha(static_cast<unsigned char>(t[t.size() - 2]))) {
    t.pop_back();
    last = t.back();
  }
  switch (last) {
    case 'b': mult = 1; t.pop_back(); break;
    case 'k': mult = uint64_t{1} << 10; t.pop_back(); break;
    case 'm': mult = uint64_t{1} << 20; t.pop_back(); break;
    case 'g': mult = uint64_t{1} << 30; t.pop_back(); break;
    case 't': mult = uint64_t{1} << 40; t.pop_back(); break;
    default: break;
  }
  if (t.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n == 0 || n > UINT64_MAX / mult) return std::nullopt;
  return n * mult;
}

// ---- Runtime ---------------------------------------------------------------

Runtime::Runtime(RuntimeOptions options, std::shared_ptr<logx::Logger> log,
                 proc::Runner* runner)
    : options_(std::move(options)),
      log_(logx::OrDefault(std::move(log))),
      runner_(runner != nullptr ? runner : &proc::DefaultRunner()),
      empty_registry_(std::make_unique<Registry>()),
      job_locks_(NewJobLocks()) {
  if (options_.engine.empty()) options_.engine = kEngineDocker;
}

Runtime::~Runtime() = default;

std::unique_ptr<Runtime> NewRuntime(RuntimeOptions options,
                                    std::shared_ptr<logx::Logger> log) {
  return std::make_unique<Runtime>(std::move(options), std::move(log));
}

const dataset::Catalog* Runtime::Catalog() const {
  if (registry_) return registry_.get();
  return empty_registry_.get();
}

void Runtime::SetRegistryForTest(std::unique_ptr<Registry> registry) {
  registry_ = std::move(registry);
}

std::chrono::milliseconds Runtime::RunTimeout() const {
  return options_.timeout.count() > 0 ? options_.timeout : kDefaultRunTimeout;
}

std::vector<std::string> Runtime::DockerArgsOpts(
    const std::string& name, const std::string& job_dir,
    const std::string& tool, const std::vector<std::string>& args,
    ContainerOpts opts, const std::vector<std::string>& env) const {
  std::vector<std::string> out = {"run", "--rm"};
  if (opts.stdin) out.push_back("-i");
  out.insert(out.end(), {"--name", name});
  if (!opts.network) {
    out.insert(out.end(), {"--network", "none"});
  } else if (NeedsDockerHostGateway(args)) {
    out.insert(out.end(),
               {"--add-host", std::string(kHostGatewayAlias) + ":host-gateway"});
  }
  out.insert(out.end(),
             {"--read-only", "--tmpfs", "/tmp:rw,noexec,nosuid,size=64m",
              "--security-opt", "no-new-privileges", "--cap-drop", "ALL",
              "--env", "HOME=/tmp", "--env",
              job_dir.empty() ? "CPL_TMPDIR=/tmp"
                              : "CPL_TMPDIR=/workspace/work/tmp",
              "--env", "GDAL_HTTP_MAX_RETRY=0", "--env",
              "CPL_VSIL_CURL_ALLOWED_EXTENSIONS=", "--env",
              "GDAL_DISABLE_READDIR_ON_OPEN=EMPTY_DIR", "--env",
              "CPL_CURL_VERBOSE=NO"});
  for (const auto& n : DockerEnvNames(env)) out.insert(out.end(), {"--env", n});
  if (!options_.memory.empty()) out.insert(out.end(), {"--memory", options_.memory});
  if (!options_.cpus.empty()) out.insert(out.end(), {"--cpus", options_.cpus});
  if (options_.pids > 0) {
    out.insert(out.end(), {"--pids-limit", std::to_string(options_.pids)});
  }
  auto user = DockerUserArgs();
  out.insert(out.end(), user.begin(), user.end());
  if (!job_dir.empty()) {
    out.insert(out.end(),
               {"--mount",
                "type=bind,source=" + AbsoluteOrSame(job_dir) +
                    ",target=/workspace",
                "--workdir", "/workspace"});
  }
  out.push_back(options_.image);
  out.push_back(tool);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::vector<std::string> Runtime::SandboxArgs(
    const std::string& job_dir, const std::string& tool,
    const std::vector<std::string>& args, ContainerOpts opts) const {
  std::vector<std::string> out = {
      "--ro-bind", options_.rootfs, "/",   "--proc", "/proc",
      "--dev",     "/dev",          "--size", "67108864", "--tmpfs", "/tmp",
  };
  if (!job_dir.empty()) {
    out.insert(out.end(), {"--bind", AbsoluteOrSame(job_dir), "/workspace",
                           "--chdir", "/workspace"});
  } else {
    out.insert(out.end(), {"--chdir", "/tmp"});
  }
  out.push_back("--unshare-all");
  if (opts.network) {
    out.insert(out.end(), {"--share-net", "--ro-bind", "/etc/resolv.conf",
                           "/etc/resolv.conf", "--ro-bind", "/etc/hosts",
                           "/etc/hosts"});
  }
  out.insert(out.end(), {"--die-with-parent", "--new-session", "--cap-drop",
                         "ALL", "--", tool});
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::vector<std::string> Runtime::SandboxEnv(
    const std::string& job_dir, const std::vector<std::string>& env) const {
  std::vector<std::string> out = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "HOME=/tmp",
      "LANG=C.UTF-8",
      job_dir.empty() ? "CPL_TMPDIR=/tmp" : "CPL_TMPDIR=/workspace/work/tmp",
      "GDAL_HTTP_MAX_RETRY=0",
      "CPL_VSIL_CURL_ALLOWED_EXTENSIONS=",
      "GDAL_DISABLE_READDIR_ON_OPEN=EMPTY_DIR",
      "CPL_CURL_VERBOSE=NO",
  };
  for (const auto& e : DockerInheritEnv(env)) out.push_back(e);
  return out;
}

ToolRun Runtime::ExecContainer(const ctx::Context& ctx,
                               const std::string& job_dir,
                               const std::string& tool,
                               const std::vector<std::string>& args) const {
  return ExecContainerOpts(ctx, job_dir, "", tool, args, {}, {});
}

ToolRun Runtime::ExecContainerOpts(const ctx::Context& ctx,
                                   const std::string& job_dir,
                                   const std::string& stdin_text,
                                   const std::string& tool,
                                   const std::vector<std::string>& args,
                                   ContainerOpts opts,
                                   const std::vector<std::string>& env) const {
  if (sandbox() ? options_.rootfs.empty() : options_.image.empty()) {
    return {{}, encerr::RuntimeDown()};
  }
  if (!job_dir.empty()) {
    std::error_code ec;
    fs::path tmp = WorkspaceTempDir(job_dir);
    const bool had_work = fs::exists(fs::path(job_dir) / "work", ec);
    const bool had_tmp = fs::exists(tmp, ec);
    fs::create_directories(tmp, ec);
    if (!ec) {
      // Mode 0750 on the directories made here (create_directories follows
      // the umask); nothing above the job directory is touched.
      if (!had_work) fs::permissions(fs::path(job_dir) / "work", fs::perms(0750), ec);
      if (!had_tmp) fs::permissions(tmp, fs::perms(0750), ec);
    }
    if (!fs::is_directory(tmp)) return {{}, encerr::WrapInternal()};
  }
  if (sandbox()) return RunSandbox(ctx, job_dir, stdin_text, tool, args, opts, env);
  return RunDocker(ctx, job_dir, stdin_text, tool, args, opts, env);
}

namespace {
ToolResult FromOutput(const proc::Output& out) {
  ToolResult r;
  r.stdout_text = out.stdout_data;
  r.stderr_text = out.stderr_data;
  r.exit_code = out.exit_code;
  r.stdout_truncated = out.stdout_truncated;
  r.stderr_truncated = out.stderr_truncated;
  return r;
}
}  // namespace

ToolRun Runtime::RunDocker(const ctx::Context& ctx, const std::string& job_dir,
                           const std::string& stdin_text,
                           const std::string& tool,
                           const std::vector<std::string>& in_args,
                           ContainerOpts opts,
                           const std::vector<std::string>& env) const {
  std::vector<std::string> args =
      opts.network ? RewriteLocalDBHost(in_args) : in_args;
  const std::string name = ContainerName();
  ContainerOpts o = opts;
  o.stdin = opts.stdin || !stdin_text.empty();
  const std::string bin =
      options_.docker_bin.empty() ? "docker" : options_.docker_bin;

  proc::Spec spec;
  spec.argv.push_back(bin);
  auto dargs = DockerArgsOpts(name, job_dir, tool, args, o, env);
  spec.argv.insert(spec.argv.end(), dargs.begin(), dargs.end());
  spec.env = HostEnviron();
  for (const auto& e : DockerInheritEnv(env)) spec.env.push_back(e);
  if (!stdin_text.empty()) spec.stdin_data = stdin_text;
  spec.timeout = RunTimeout();
  spec.stdout_cap = options_.stdout_cap;
  spec.stderr_cap = options_.stderr_cap;

  auto cleanup = [&] {
    proc::Spec rm;
    rm.argv = {bin, "rm", "-f", name};
    rm.env = HostEnviron();
    rm.stdout_cap = 4096;
    rm.stderr_cap = 4096;
    // Best effort: --rm has normally removed the container already, and the
    // run's outcome is decided.
    (void)runner_->Run(ctx::Context::Background(), rm);
  };

  auto run = runner_->Run(ctx, spec);
  const auto masked_args = Join(RedactLogArgs(args));
  if (!run) {
    log_->Debug("gdal docker", {{"bin", tool}, {"args", masked_args},
                                {"exit", 0}, {"stderr", ""}});
    log_->Error("gdal failed", {{"bin", tool}, {"args", masked_args},
                                {"exit", 0}, {"stderr", ""}});
    cleanup();
    return {{}, run.error()};
  }
  ToolRun out{FromOutput(*run), std::nullopt};
  const std::string masked_err = RedactLogStderr(out.result.stderr_text, env);
  log_->Debug("gdal docker", {{"bin", tool}, {"args", masked_args},
                              {"exit", out.result.exit_code},
                              {"stderr", masked_err}});
  if (run->timed_out) {
    log_->Error("gdal timeout",
                {{"bin", tool}, {"args", masked_args}, {"stderr", masked_err}});
    cleanup();
    out.error = encerr::Error::New("timeout", "The spatial operation timed out.");
    return out;
  }
  if (run->canceled || run->exit_code != 0 || run->signal != 0) {
    log_->Error("gdal failed", {{"bin", tool}, {"args", masked_args},
                                {"exit", out.result.exit_code},
                                {"stderr", masked_err}});
    if (run->canceled) {
      out.error = ctx.Err().value_or(encerr::Error("context canceled"));
    } else {
      out.error = RunError(*run);
    }
  }
  cleanup();
  return out;
}

ToolRun Runtime::RunSandbox(const ctx::Context& ctx, const std::string& job_dir,
                            const std::string& stdin_text,
                            const std::string& tool,
                            const std::vector<std::string>& args,
                            ContainerOpts opts,
                            const std::vector<std::string>& env) const {
  proc::Spec spec;
  spec.argv.push_back(options_.bwrap_bin.empty() ? "bwrap" : options_.bwrap_bin);
  auto bargs = SandboxArgs(job_dir, tool, args, opts);
  spec.argv.insert(spec.argv.end(), bargs.begin(), bargs.end());
  // The tool's environment goes to bwrap through execve and on to the tool;
  // no value is ever on a command line.
  spec.env = SandboxEnv(job_dir, env);
  if (!stdin_text.empty()) spec.stdin_data = stdin_text;
  spec.timeout = RunTimeout();
  spec.stdout_cap = options_.stdout_cap;
  spec.stderr_cap = options_.stderr_cap;
  spec.address_space_limit = ParseMemoryBytes(options_.memory);

  auto run = runner_->Run(ctx, spec);
  const auto masked_args = Join(RedactLogArgs(args));
  if (!run) {
    log_->Error("gdal failed", {{"bin", tool}, {"args", masked_args},
                                {"exit", 0}, {"stderr", ""}});
    return {{}, run.error()};
  }
  ToolRun out{FromOutput(*run), std::nullopt};
  const std::string masked_err = RedactLogStderr(out.result.stderr_text, env);
  log_->Debug("gdal sandbox", {{"bin", tool}, {"args", masked_args},
                               {"exit", out.result.exit_code},
                               {"stderr", masked_err}});
  if (run->timed_out) {
    log_->Error("gdal timeout",
                {{"bin", tool}, {"args", masked_args}, {"stderr", masked_err}});
    out.error = encerr::Error::New("timeout", "The spatial operation timed out.");
    return out;
  }
  if (run->canceled || run->exit_code != 0 || run->signal != 0) {
    log_->Error("gdal failed", {{"bin", tool}, {"args", masked_args},
                                {"exit", out.result.exit_code},
                                {"stderr", masked_err}});
    if (run->canceled) {
      out.error = ctx.Err().value_or(encerr::Error("context canceled"));
    } else {
      out.error = RunError(*run);
    }
  }
  return out;
}

}  // namespace mirelo::gdal
