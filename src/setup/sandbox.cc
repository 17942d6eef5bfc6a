/*
 * Prepares the GDAL sandbox engine in order. It installs bubblewrap with apt-get when bwrap is not
 * found, and builds the root filesystem with the packaged script when it has no /usr/bin/gdalinfo.
 * It then runs gdalinfo --version inside bwrap as the service user. The trial command is built
 * from the gdal library's own sandbox environment and arguments. Every failure is reported as
 * "GDAL sandbox unavailable", and a failed trial also carries the user namespace hint.
 */
#include "setup/sandbox.h"

#include "gdal/engine.h"
#include "setup/detect.h"
#include "setup/errors.h"

namespace mirelo::setup {
namespace {

constexpr char kSandboxUnavailable[] = "GDAL sandbox unavailable";
// The usual reason an unprivileged sandbox cannot start; the tool names it
// but never changes a kernel setting itself.
constexpr char kSandboxHint[] =
    "user namespaces may be restricted on this host (for example "
    "kernel.apparmor_restrict_unprivileged_userns=1 on Ubuntu 24.04)";

// Gives "what: status error (output)", with the output cut to limit.
std::string SandboxRunFailure(const std::string& what, const Host::RunResult& r,
                              size_t limit) {
  return what + ": " + ErrString(r.status) + " (" + Truncate(r.output, limit) +
         ")";
}

}  // namespace

std::vector<std::string> SandboxTrialCommand(const std::string& user,
                                             const std::string& rootfs) {
  gdal::RuntimeOptions o;
  o.engine = gdal::kEngineSandbox;
  o.rootfs = rootfs;
  std::vector<std::string> cmd;
  // With an empty user there is no runuser prefix, and the command runs as the caller, which the
  // error message calls root.
  if (!user.empty()) cmd = {"runuser", "-u", user, "--"};
  cmd.push_back("env");
  cmd.push_back("-i");
  // env -i clears the inherited environment, so bwrap sees only the variables from SandboxEnv.
  for (std::string& e : gdal::SandboxEnv("", {})) cmd.push_back(e);
  cmd.push_back("bwrap");
  for (std::string& a :
       gdal::SandboxArgs(o, "", "gdalinfo", {"--version"}, {})) {
    cmd.push_back(a);
  }
  return cmd;
}

Result<std::string> SandboxTrial(const ctx::Context& c, Host& host,
                                 const std::string& user,
                                 const std::string& rootfs) {
  // Host::Run takes the program and its arguments separately, so the first element is split off.
  std::vector<std::string> cmd = SandboxTrialCommand(user, rootfs);
  std::string name = cmd.front();
  cmd.erase(cmd.begin());
  // The trial gets 60 seconds, derived from c.
  ctx::Context trial = c.WithTimeout(std::chrono::seconds(60));
  Host::RunResult r = host.Run(trial, name, cmd);
  if (!r.status) {
    // Cancellation is judged against c, the caller's context, not the trial context.
    if (IsCanceled(r.status.error(), c)) {
      return Fail(ComponentError(kCanceledComponent,
                                 c.Err().value_or(r.status.error())));
    }
    return Fail(ComponentError(
        kSandboxUnavailable,
        SandboxRunFailure("gdalinfo --version as " +
                              (user.empty() ? std::string("root") : user),
                          r, 400) +
            "; " + kSandboxHint));
  }
  // For example, "GDAL 3.10.3, released\n" gives "GDAL 3.10.3, released".
  return FirstLine(r.output);
}

Result<std::string> EnsureSandboxEngine(const ctx::Context& c, Host& host,
                                        std::ostream* out, const Paths& paths,
                                        const std::string& rootfs) {
  if (std::optional<encerr::Error> e = ErrIfCanceled(&c)) return Fail(*e);
  auto progress = [out](const char* line) {
    if (out == nullptr) return;
    *out << line << "\n";
    out->flush();
  };
  progress("Checking the GDAL sandbox...");
  if (CommandExists(host, {"bwrap"}).empty()) {
    progress("Installing bubblewrap...");
    Host::RunResult r = host.Run(c, "env",
                                 {"DEBIAN_FRONTEND=noninteractive", "apt-get",
                                  "install", "-y", "bubblewrap"});
    if (!r.status) {
      return Fail(ComponentError(
          kSandboxUnavailable,
          SandboxRunFailure("apt-get install -y bubblewrap", r, 800)));
    }
    // A successful apt-get run is not trusted on its own. bwrap must be found afterwards.
    if (CommandExists(host, {"bwrap"}).empty()) {
      return Fail(ComponentError(kSandboxUnavailable,
                                 "bwrap not found after installation"));
    }
  }
  // The presence of gdalinfo is what decides whether the root filesystem counts as present.
  if (!FileExists(rootfs + "/usr/bin/gdalinfo")) {
    std::string script = paths.lib_dir + "/gdal-rootfs.sh";
    if (!FileExists(script)) {
      return Fail(ComponentError(kSandboxUnavailable,
                                 "no GDAL root filesystem at " + rootfs +
                                     " and " + script + " is missing"));
    }
    progress("Building the GDAL root filesystem...");
    // The cache directory is the parent of rootfs, so "/var/cache/quarvel/gdal-rootfs" gives
    // "/var/cache/quarvel". A rootfs with no '/' yields the whole string.
    std::string cache = rootfs.substr(0, rootfs.find_last_of('/'));
    Host::RunResult r =
        host.Run(c, "env", {"QUARVEL_CACHE_DIR=" + cache, "bash", script});
    if (!r.status) {
      return Fail(ComponentError(kSandboxUnavailable,
                                 SandboxRunFailure(script, r, 800)));
    }
    // The script's success is checked again by looking for gdalinfo.
    if (!FileExists(rootfs + "/usr/bin/gdalinfo")) {
      return Fail(
          ComponentError(kSandboxUnavailable,
                         "no gdalinfo in " + rootfs + " after " + script));
    }
  }
  // The trial runs as paths.user, the same user the engine is meant to serve.
  return SandboxTrial(c, host, paths.user, rootfs);
}

}  // namespace mirelo::setup
