// Runtime start-up: prove the engine works, read the GDAL version and
// discover the drivers, once, before the server serves anything.
#include <filesystem>

#include "gdal/errors.h"
#include "gdal/registry.h"
#include "gdal/runtime.h"
#include "logx/logx.h"
#include "proc/proc.h"
#include "strx/ascii.h"

// The process environment, which HostEnviron copies for the docker commands.
extern char** environ;

namespace mirelo::gdal {
namespace {

std::string Trim(std::string_view s) { return std::string(strx::TrimSpace(s)); }

// The docker commands run with the server's own environment. The null checks make a missing
// environ yield an empty list.
std::vector<std::string> HostEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Checked in this order: a timeout wins over a signal, and a signal wins over the exit status.
std::string RunErrorText(const proc::Output& out) {
  if (out.timed_out) return "context deadline exceeded";
  if (out.signal != 0) return "signal: " + std::to_string(out.signal);
  return "exit status " + std::to_string(out.exit_code);
}

}  // namespace

// Runs "gdalinfo --version" and reads stdout, falling back to stderr when stdout is blank. Only
// the first line is kept, trimmed. An empty result is an error.
mirelo::Result<std::string> Runtime::ReadVersion(const ctx::Context& ctx) const {
  ToolRun run = DockerRunStdin(ctx, "", "", "gdalinfo", {"--version"});
  if (!run.ok()) return Fail(*run.error);
  std::string v = Trim(run.result.stdout_text);
  if (v.empty()) v = Trim(run.result.stderr_text);
  if (size_t nl = v.find('\n'); nl != std::string::npos) v = v.substr(0, nl);
  v = Trim(v);
  if (v.empty()) return Fail(std::string("empty gdalinfo --version"));
  return v;
}

// Two checks in order: "docker version" must succeed within 120 seconds, and then the image must
// be present. Every failure is logged in detail but returned only as RuntimeDown.
Status Runtime::StartDocker(const ctx::Context& ctx) {
  const std::string bin = options_.docker_bin.empty() ? "docker" : options_.docker_bin;
  // The engine answers.
  {
    proc::Spec spec;
    spec.argv = {bin, "version"};
    spec.env = HostEnviron();
    spec.timeout = std::chrono::seconds(120);
    spec.stdout_cap = 1 << 16;
    spec.stderr_cap = 1 << 16;
    auto out = runner_->Run(ctx, spec);
    std::optional<encerr::Error> err;
    std::string collected;
    if (!out) {
      err = encerr::Error::Wrap("docker version", out.error());
    } else if (out->exit_code != 0 || out->timed_out || out->canceled) {
      collected = out->stdout_data + out->stderr_data;
      err = encerr::Error::WithCause(
          "docker version: " + RunErrorText(*out) + " (" + Excerpt(collected) + ")",
          encerr::Error(RunErrorText(*out)));
    }
    if (err) {
      log_->Error("docker unavailable", {{"error", *err}});
      return Fail(encerr::RuntimeDown());
    }
  }
  // The image is present, pulled when allowed.
  {
    proc::Spec spec;
    spec.argv = {bin, "image", "inspect", options_.image};
    spec.env = HostEnviron();
    spec.stdout_cap = 1 << 16;
    spec.stderr_cap = 1 << 16;
    auto out = runner_->Run(ctx, spec);
    // Any failure of "image inspect", including an error starting it, is taken to mean the image
    // is absent.
    if (!out || out->exit_code != 0) {
      std::optional<encerr::Error> err;
      if (!options_.pull) {
        err = encerr::Error("image " + options_.image + " is not present locally");
      } else {
        log_->Info("pulling gdal image", {{"image", options_.image}});
        proc::Spec pull;
        pull.argv = {bin, "pull", options_.image};
        pull.env = HostEnviron();
        // A pull gets 900 seconds, and up to 800 characters of its output are quoted on failure.
        pull.timeout = std::chrono::seconds(900);
        pull.stdout_cap = 1 << 16;
        pull.stderr_cap = 1 << 16;
        auto p = runner_->Run(ctx, pull);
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
        log_->Error("gdal image unavailable",
                    {{"image", options_.image}, {"error", *err}});
        return Fail(encerr::RuntimeDown());
      }
    }
  }
  return Ok();
}

Status Runtime::StartSandbox(const ctx::Context& ctx) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root = options_.rootfs;
  // The error_code overloads make a filesystem error count as a missing rootfs rather than throw.
  if (options_.rootfs.empty() || !fs::is_directory(root, ec) ||
      !fs::exists(root / "usr/bin/gdalinfo", ec)) {
    log_->Error("gdal sandbox rootfs missing",
                {{"setting", "MIRELO_GDAL_ROOTFS"},
                 {"rootfs", options_.rootfs},
                 {"error", "no GDAL root filesystem at " + options_.rootfs +
                               " (build it with scripts/gdal-rootfs.sh)"}});
    return Fail(encerr::RuntimeDown());
  }
  // One real sandboxed run: user namespaces may be disabled on the host,
  // which only an actual run shows.
  ToolRun probe = ExecContainerOpts(ctx, "", "", "true", {}, {}, {});
  if (!probe.ok()) {
    log_->Error("gdal sandbox unavailable",
                {{"setting", "MIRELO_GDAL_ENGINE"},
                 {"error", probe.error->Text() + " (" +
                               Excerpt(Trim(probe.result.stderr_text)) + ")"}});
    return Fail(encerr::RuntimeDown());
  }
  return Ok();
}

// Start order: the engine check, then the version, then driver discovery. version_ and registry_
// are set only after both succeed.
Status Runtime::Start(const ctx::Context& ctx) {
  if (sandbox()) {
    MIRELO_RETURN_IF_ERROR(StartSandbox(ctx));
  } else {
    // With the docker engine and no image configured, Start fails before running any command.
    if (options_.image.empty()) return Fail(encerr::RuntimeDown());
    MIRELO_RETURN_IF_ERROR(StartDocker(ctx));
  }
  auto version = ReadVersion(ctx);
  if (!version) {
    log_->Error("gdal version check failed", {{"error", version.error()}});
    return Fail(encerr::RuntimeDown());
  }
  auto registry = DiscoverDrivers(ctx);
  if (!registry) {
    log_->Error("gdal driver discovery failed", {{"error", registry.error()}});
    return Fail(encerr::RuntimeDown());
  }
  version_ = *version;
  registry_ = std::move(*registry);
  log_->Info("gdal runtime ready",
             {{"engine", options_.engine},
              {"image", sandbox() ? options_.rootfs : options_.image},
              {"gdal_version", version_},
              {"total_gdal_drivers", registry_->total_raw},
              {"vector_input", registry_->vector_input.size()},
              {"vector_output", registry_->vector_output.size()},
              {"raster_input", registry_->raster_input.size()},
              {"raster_output", registry_->raster_output.size()},
              {"filtered", registry_->filtered.size()}});
  return Ok();
}

}  // namespace mirelo::gdal
