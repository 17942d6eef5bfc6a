// The sandbox engine: the same tool under bubblewrap over a GDAL root
// filesystem, for machines without a Docker engine.
#include <cctype>
#include <filesystem>

#include "gdal/errors.h"
#include "gdal/process_engine.h"
#include "logx/logx.h"
#include "strx/ascii.h"

namespace mirelo::gdal {
namespace {

// Runs each tool call as a bwrap command line built by SandboxArgs, with the environment from
// SandboxEnv and an address-space limit from the memory setting; ProcessEngine does the running.
class SandboxEngine final : public ProcessEngine {
 public:
  SandboxEngine(const RuntimeOptions& options,
                std::shared_ptr<logx::Logger> log, proc::Runner* runner)
      : ProcessEngine(options, std::move(log), runner, "gdal sandbox") {}

  Status Start(const ctx::Context& ctx) override;

 private:
  // Only an empty rootfs setting counts as unconfigured; whether the directory actually holds GDAL
  // is checked by Start.
  bool Configured() const override { return !options().rootfs.empty(); }
  Launch Prepare(const ToolCall& call) const override;
};

Status SandboxEngine::Start(const ctx::Context& ctx) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root = options().rootfs;
  // A missing setting and a rootfs without usr/bin/gdalinfo both fail here, before any process
  // runs; `ec` keeps filesystem errors such as a denied path from throwing, so they read as a
  // missing rootfs.
  if (options().rootfs.empty() || !fs::is_directory(root, ec) ||
      !fs::exists(root / "usr/bin/gdalinfo", ec)) {
    log().Error("gdal sandbox rootfs missing",
                {{"setting", "MIRELO_GDAL_ROOTFS"},
                 {"rootfs", options().rootfs},
                 {"error", "no GDAL root filesystem at " + options().rootfs +
                               " (build it with scripts/gdal-rootfs.sh)"}});
    return Fail(encerr::RuntimeDown());
  }
  // One real sandboxed run: user namespaces may be disabled on the host,
  // which only an actual run shows.
  ToolCall call;
  call.tool = "true";
  ToolRun probe = Run(ctx, call);
  if (!probe.ok()) {
    // The log carries the run's error text and an excerpt of its trimmed stderr; the caller only
    // sees runtime_unavailable.
    log().Error(
        "gdal sandbox unavailable",
        {{"setting", "MIRELO_GDAL_ENGINE"},
         {"error", probe.error->Text() + " (" +
                       Excerpt(strx::TrimSpace(probe.result.stderr_text)) +
                       ")"}});
    return Fail(encerr::RuntimeDown());
  }
  return Ok();
}

ProcessEngine::Launch SandboxEngine::Prepare(const ToolCall& call) const {
  Launch launch;
  // The tool's own arguments are kept apart from the full bwrap command line built below.
  launch.tool_args = call.args;
  // An empty bwrap_bin setting means bwrap is looked up by name.
  launch.spec.argv.push_back(options().bwrap_bin.empty() ? "bwrap"
                                                         : options().bwrap_bin);
  auto bargs =
      SandboxArgs(options(), call.job_dir, call.tool, call.args, call.opts);
  launch.spec.argv.insert(launch.spec.argv.end(), bargs.begin(), bargs.end());
  // The tool's environment goes to bwrap through execve and on to the tool;
  // no value is ever on a command line.
  launch.spec.env = SandboxEnv(call.job_dir, call.env);
  // An empty or unreadable memory setting gives no limit value; "512m", for example, gives
  // 536870912 bytes.
  launch.spec.address_space_limit = ParseMemoryBytes(options().memory);
  return launch;
}

}  // namespace

std::unique_ptr<Engine> NewSandboxEngine(const RuntimeOptions& options,
                                         std::shared_ptr<logx::Logger> log,
                                         proc::Runner* runner) {
  return std::make_unique<SandboxEngine>(options, std::move(log), runner);
}

std::vector<std::string> SandboxArgs(const RuntimeOptions& options,
                                     const std::string& job_dir,
                                     const std::string& tool,
                                     const std::vector<std::string>& args,
                                     ContainerOpts opts) {
  // The rootfs becomes the read-only root, with fresh /proc and /dev and a 64 MiB tmpfs at /tmp
  // (bwrap's --size applies to the next tmpfs).
  std::vector<std::string> out = {
      "--ro-bind", options.rootfs, "/",        "--proc",  "/proc", "--dev",
      "/dev",      "--size",       "67108864", "--tmpfs", "/tmp",
  };
  if (!job_dir.empty()) {
    // The job directory, made absolute, is the only writable host path, seen inside as /workspace
    // and used as the working directory; without a job the tool starts in the private /tmp.
    out.insert(out.end(), {"--bind", AbsoluteOrSame(job_dir), "/workspace",
                           "--chdir", "/workspace"});
  } else {
    out.insert(out.end(), {"--chdir", "/tmp"});
  }
  // Unsharing all namespaces also takes away the network, so a call without opts.network only sees
  // its own loopback.
  out.push_back("--unshare-all");
  if (opts.network) {
    // Networked calls rejoin the host network and get the host's resolver and hosts files
    // read-only so names resolve.
    out.insert(out.end(),
               {"--share-net", "--ro-bind", "/etc/resolv.conf",
                "/etc/resolv.conf", "--ro-bind", "/etc/hosts", "/etc/hosts"});
  }
  // The tool dies with the engine process, runs in its own session with no capabilities, and "--"
  // ends bwrap's options so the tool and its arguments are never read as bwrap options.
  out.insert(out.end(), {"--die-with-parent", "--new-session", "--cap-drop",
                         "ALL", "--", tool});
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::vector<std::string> SandboxEnv(const std::string& job_dir,
                                    const std::vector<std::string>& env) {
  // CPL_TMPDIR points GDAL's temporary files into the job's work/tmp when a job is bound, else
  // into /tmp; the other GDAL settings turn off HTTP retries, directory reading on open and curl
  // logging.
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
  // Caller variables come after the base ones and are filtered by DockerInheritEnv; the tests show
  // PGPASSWORD passing and an arbitrary LEAK variable dropped.
  for (const auto& e : DockerInheritEnv(env)) out.push_back(e);
  return out;
}

std::optional<uint64_t> ParseMemoryBytes(std::string_view text) {
  std::string t = strx::Lower(strx::TrimSpace(text));
  if (t.empty()) return std::nullopt;
  uint64_t mult = 1;
  char last = t.back();
  // A trailing "b" after a unit letter is dropped, so "2gb" reads as "2g"; after a digit, as in
  // "10b", it is itself the byte unit.
  if (last == 'b' && t.size() > 1 &&
      std::isalpha(static_cast<unsigned char>(t[t.size() - 2]))) {
    t.pop_back();
    last = t.back();
  }
  switch (last) {
    case 'b':
      mult = 1;
      t.pop_back();
      break;
    case 'k':
      mult = uint64_t{1} << 10;
      t.pop_back();
      break;
    case 'm':
      mult = uint64_t{1} << 20;
      t.pop_back();
      break;
    case 'g':
      mult = uint64_t{1} << 30;
      t.pop_back();
      break;
    case 't':
      mult = uint64_t{1} << 40;
      t.pop_back();
      break;
    default:
      break;
  }
  // A unit with no digits, such as "m" alone, is rejected.
  if (t.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : t) {
    // Any non-digit, including a sign or a decimal point as in "1.5g", rejects the whole value.
    if (c < '0' || c > '9') return std::nullopt;
    // Stops before n * 10 + 9 could pass UINT64_MAX.
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  // Zero is rejected, as is a product that would overflow; "512m" gives 512 * 1048576 = 536870912.
  if (n == 0 || n > UINT64_MAX / mult) return std::nullopt;
  return n * mult;
}

}  // namespace mirelo::gdal
