// The Docker engine: one `docker run` container of the pinned image per tool
// call, through the Docker command-line client, removed by name afterwards.
#include <unistd.h>

#include <atomic>

#include "gdal/errors.h"
#include "gdal/process_engine.h"
#include "logx/logx.h"
#include "strx/ascii.h"

namespace mirelo::gdal {
namespace {

// Both sides are lower-cased before comparing, so "mssql:" matches an "MSSQL:" prefix. Used for
// every form except "PG:".
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         strx::Lower(s.substr(0, prefix.size())) == strx::Lower(prefix);
}

std::string ContainerName() {
  // Nanoseconds and the process id, as the engine removes by name; a
  // counter keeps two runs of the same nanosecond apart.
  static std::atomic<uint64_t> seq{0};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The first name made in a process has no counter suffix and later ones add it, e.g.
  // "mirelo-123-45" and then "mirelo-124-45-1". The counter is atomic, so concurrent calls get
  // distinct values.
  uint64_t n = seq.fetch_add(1);
  std::string name =
      "mirelo-" + std::to_string(ns) + "-" + std::to_string(::getpid());
  if (n > 0) name += "-" + std::to_string(n);
  return name;
}

// Picks one reason in order of precedence: a time-out first, then a killing signal, then the exit
// status. For example, exit code 3 with no signal gives "exit status 3".
std::string RunErrorText(const proc::Output& out) {
  if (out.timed_out) return "context deadline exceeded";
  if (out.signal != 0) return "signal: " + std::to_string(out.signal);
  return "exit status " + std::to_string(out.exit_code);
}

// Runs each tool call as its own container. Prepare builds the docker run command line and a
// removal step, the ProcessEngine base carries out the run, and Start checks the client and the
// image beforehand.
class DockerEngine final : public ProcessEngine {
 public:
  DockerEngine(const RuntimeOptions& options, std::shared_ptr<logx::Logger> log,
               proc::Runner* runner)
      : ProcessEngine(options, std::move(log), runner, "gdal docker") {}

  Status Start(const ctx::Context& ctx) override;

 private:
  // With no image there is nothing to run.
  bool Configured() const override { return !options().image.empty(); }
  Launch Prepare(const ToolCall& call) const override;

  // Uses the plain name "docker" when no client path is configured.
  std::string Bin() const {
    return options().docker_bin.empty() ? "docker" : options().docker_bin;
  }
  // A run of the client itself, outside any container.
  mirelo::Result<proc::Output> Client(const ctx::Context& ctx,
                                      std::vector<std::string> args,
                                      std::chrono::milliseconds timeout) const {
    // Runs the client with the host environment and its own time-out, keeping up to 1 << 16 =
    // 65536 of each output stream.
    proc::Spec spec;
    spec.argv.push_back(Bin());
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = HostEnviron();
    spec.timeout = timeout;
    spec.stdout_cap = 1 << 16;
    spec.stderr_cap = 1 << 16;
    return runner().Run(ctx, spec);
  }
};

// Fails with RuntimeDown when no image is configured, when the client cannot report its version,
// or when the image is absent and may not or cannot be pulled. The details go only to the log.
Status DockerEngine::Start(const ctx::Context& ctx) {
  if (options().image.empty()) return Fail(encerr::RuntimeDown());
  // The engine answers.
  {
    auto out = Client(ctx, {"version"}, std::chrono::seconds(120));
    std::optional<encerr::Error> err;
    // A client that could not be launched is wrapped as is. A client that ran but exited non-zero,
    // timed out or was canceled gets an error naming the reason plus an excerpt of both streams,
    // which is where daemon messages such as a failed connection show up.
    if (!out) {
      err = encerr::Error::Wrap("docker version", out.error());
    } else if (out->exit_code != 0 || out->timed_out || out->canceled) {
      const std::string collected = out->stdout_data + out->stderr_data;
      err = encerr::Error::WithCause("docker version: " + RunErrorText(*out) +
                                         " (" + Excerpt(collected) + ")",
                                     encerr::Error(RunErrorText(*out)));
    }
    if (err) {
      log().Error("docker unavailable", {{"error", *err}});
      return Fail(encerr::RuntimeDown());
    }
  }
  // The image is present, pulled when allowed.
  auto out = Client(ctx, {"image", "inspect", options().image},
                    std::chrono::milliseconds(0));
  // Any inspect failure, including a failed launch, is treated as a missing image.
  if (out && out->exit_code == 0) return Ok();
  std::optional<encerr::Error> err;
  if (!options().pull) {
    err = encerr::Error("image " + options().image + " is not present locally");
  } else {
    log().Info("pulling gdal image", {{"image", options().image}});
    // The pull gets 900 seconds. Its success is taken as the image being present, without a second
    // inspect.
    auto p = Client(ctx, {"pull", options().image}, std::chrono::seconds(900));
    if (!p) {
      err = encerr::Error::Wrap("docker pull", p.error());
    } else if (p->exit_code != 0 || p->timed_out || p->canceled) {
      err = encerr::Error::WithCause(
          "docker pull: " + RunErrorText(*p) + " (" +
              Excerpt(p->stdout_data + p->stderr_data, 800) + ")",
          encerr::Error(RunErrorText(*p)));
    }
  }
  if (err) {
    log().Error("gdal image unavailable",
                {{"image", options().image}, {"error", *err}});
    return Fail(encerr::RuntimeDown());
  }
  return Ok();
}

ProcessEngine::Launch DockerEngine::Prepare(const ToolCall& call) const {
  Launch launch;
  // Local database hosts are rewritten only when networking is on. The rewritten list is what the
  // container receives, and it stays in launch.tool_args.
  launch.tool_args =
      call.opts.network ? RewriteLocalDBHost(call.args) : call.args;
  const std::string name = ContainerName();
  ContainerOpts o = call.opts;
  // Any text to send turns on "-i" even if the call did not ask for stdin; without "-i" the client
  // would not forward standard input to the tool.
  o.stdin = call.opts.stdin || !call.stdin_text.empty();
  const std::string bin = Bin();

  launch.spec.argv.push_back(bin);
  auto dargs = DockerRunArgs(options(), name, call.job_dir, call.tool,
                             launch.tool_args, o, call.env);
  launch.spec.argv.insert(launch.spec.argv.end(), dargs.begin(), dargs.end());
  // Secrets reach the container through the client's own environment. DockerRunArgs lists only
  // their names, and the full NAME=value entries are appended here, so values stay off the command
  // line.
  launch.spec.env = HostEnviron();
  for (const auto& e : DockerInheritEnv(call.env)) launch.spec.env.push_back(e);

  // The container goes whatever became of the run: a killed client leaves
  // it behind.
  launch.after = [this, bin, name] {
    // Runs with a background context so that a canceled or expired call still removes its
    // container. bin and name are captured by value.
    proc::Spec rm;
    rm.argv = {bin, "rm", "-f", name};
    rm.env = HostEnviron();
    rm.stdout_cap = 4096;
    rm.stderr_cap = 4096;
    // Nothing to do about a container that will not go; the name is never
    // used again.
    (void)runner().Run(ctx::Context::Background(), rm);
  };
  return launch;
}

}  // namespace

std::unique_ptr<Engine> NewDockerEngine(const RuntimeOptions& options,
                                        std::shared_ptr<logx::Logger> log,
                                        proc::Runner* runner) {
  return std::make_unique<DockerEngine>(options, std::move(log), runner);
}

// The service's own user and group ids, so files the tool writes into the bind-mounted job
// directory belong to that user.
std::vector<std::string> DockerUserArgs() {
  return {"--user",
          std::to_string(::getuid()) + ":" + std::to_string(::getgid())};
}

// Builds every argument after the client binary. The image must come after all run options,
// because docker treats everything after it as the command: the tool and its arguments.
std::vector<std::string> DockerRunArgs(const RuntimeOptions& options,
                                       const std::string& name,
                                       const std::string& job_dir,
                                       const std::string& tool,
                                       const std::vector<std::string>& args,
                                       ContainerOpts opts,
                                       const std::vector<std::string>& env) {
  std::vector<std::string> out = {"run", "--rm"};
  if (opts.stdin) out.push_back("-i");
  out.insert(out.end(), {"--name", name});
  // Network off means "--network none". With network on, the gateway host entry is added only when
  // an argument points at the local host.
  if (!opts.network) {
    out.insert(out.end(), {"--network", "none"});
  } else if (NeedsDockerHostGateway(args)) {
    out.insert(out.end(), {"--add-host",
                           std::string(kHostGatewayAlias) + ":host-gateway"});
  }
  // The container root is read-only, so HOME points at the writable tmpfs. GDAL's temp dir goes to
  // the job's work/tmp when a job directory is mounted, otherwise to the 64m tmpfs.
  out.insert(
      out.end(),
      {"--read-only", "--tmpfs", "/tmp:rw,noexec,nosuid,size=64m",
       "--security-opt", "no-new-privileges", "--cap-drop", "ALL", "--env",
       "HOME=/tmp", "--env",
       job_dir.empty() ? "CPL_TMPDIR=/tmp" : "CPL_TMPDIR=/workspace/work/tmp",
       "--env", "GDAL_HTTP_MAX_RETRY=0", "--env",
       "CPL_VSIL_CURL_ALLOWED_EXTENSIONS=", "--env",
       "GDAL_DISABLE_READDIR_ON_OPEN=EMPTY_DIR", "--env",
       "CPL_CURL_VERBOSE=NO"});
  // "--env NAME" without a value makes docker copy that variable from the client's environment,
  // which Prepare fills with the full entries.
  for (const auto& n : DockerEnvNames(env)) out.insert(out.end(), {"--env", n});
  if (!options.memory.empty())
    out.insert(out.end(), {"--memory", options.memory});
  if (!options.cpus.empty()) out.insert(out.end(), {"--cpus", options.cpus});
  // A pids value of zero or below leaves the limit unset.
  if (options.pids > 0) {
    out.insert(out.end(), {"--pids-limit", std::to_string(options.pids)});
  }
  auto user = DockerUserArgs();
  out.insert(out.end(), user.begin(), user.end());
  // Without a job directory the tool sees no host files at all.
  if (!job_dir.empty()) {
    out.insert(out.end(), {"--mount",
                           "type=bind,source=" + AbsoluteOrSame(job_dir) +
                               ",target=/workspace",
                           "--workdir", "/workspace"});
  }
  out.push_back(options.image);
  out.push_back(tool);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// Case-sensitive substring search over every argument. The alias itself is a needle because
// Prepare rewrites hosts before calling DockerRunArgs, and the rewritten arguments must still
// trigger the host entry.
bool NeedsDockerHostGateway(const std::vector<std::string>& args) {
  static const char* const kNeedles[] = {
      kHostGatewayAlias,  "host=localhost",
      "host='localhost'", "host=127.0.0.1",
      "host='127.0.0.1'", "host=::1",
      "host='::1'",       "host=[::1]",
      "server=localhost", "server=127.0.0.1",
      "server=::1",       "@localhost:",
      "@127.0.0.1:",      "@::1:",
  };
  for (const auto& a : args) {
    for (const char* n : kNeedles) {
      if (a.find(n) != std::string::npos) return true;
    }
  }
  return false;
}

// Replaces local hosts with the gateway alias, one known connection-string form per pass, and
// returns the changed copy. An argument that matches no form passes through untouched.
std::vector<std::string> RewriteLocalDBHost(std::vector<std::string> args) {
  const std::string alias = kHostGatewayAlias;
  for (auto& a : args) {
    if (a.starts_with("PG:")) {
      for (const char* h : {"localhost", "127.0.0.1", "::1"}) {
        ReplaceAll(&a, std::string("host='") + h + "'", "host='" + alias + "'");
      }
      for (const char* h : {"localhost", "127.0.0.1", "::1", "[::1]"}) {
        ReplaceAll(&a, std::string("host=") + h, "host=" + alias);
      }
    }
  }
  // Replaces server=HOST only when a "," or ";" follows it, e.g. "server=localhost,1433;" becomes
  // "server=host.docker.internal,1433;".
  auto mssql_forms = [&](std::string& a) {
    for (const char* sep : {",", ";"}) {
      for (const char* h : {"localhost", "127.0.0.1", "::1"}) {
        ReplaceAll(&a, std::string("server=") + h + sep,
                   "server=" + alias + sep);
      }
    }
  };
  for (auto& a : args) {
    if (HasPrefixFold(a, "MSSQL:")) {
      mssql_forms(a);
      // The braced form, e.g. "server={localhost,1433}" becomes
      // "server={host.docker.internal,1433}".
      for (const char* h : {"localhost", "127.0.0.1"}) {
        ReplaceAll(&a, std::string("server={") + h + ",",
                   "server={" + alias + ",");
      }
    }
  }
  for (auto& a : args) {
    if (HasPrefixFold(a, "MYSQL:")) {
      for (const char* h : {"localhost", "127.0.0.1", "::1"}) {
        ReplaceAll(&a, std::string("host=") + h, "host=" + alias);
      }
    }
  }
  for (auto& a : args) {
    // The host sits between "@" and ":port", as in "OCI:u/p@localhost:1521/svc".
    if (HasPrefixFold(a, "OCI:")) {
      for (const char* h : {"localhost", "127.0.0.1", "::1"}) {
        ReplaceAll(&a, std::string("@") + h + ":", "@" + alias + ":");
      }
    }
  }
  // ODBC-style strings without the MSSQL: prefix are detected by "driver=" and "server=" in any
  // case. The replacements still use a lowercase "server=", so a capitalized "Server=localhost" is
  // left as is. MSSQL: strings were handled above and are skipped.
  for (auto& a : args) {
    if (HasPrefixFold(a, "MSSQL:")) continue;
    std::string low = strx::Lower(a);
    if (low.find("driver=") != std::string::npos &&
        low.find("server=") != std::string::npos) {
      mssql_forms(a);
    }
  }
  return args;
}

}  // namespace mirelo::gdal
