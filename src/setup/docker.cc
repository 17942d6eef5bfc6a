/*
 * Makes sure a Docker engine, and a GDAL image inside it, are ready for the service user.
 * EnsureDocker either reuses the engine already on the host, starting the service if the daemon
 * does not answer, or detects the platform and installs the engine from Docker's APT repository
 * after an optional confirmation. It then puts the user in the docker group and runs
 * VerifyDockerAccess. EnsureGDALImage runs afterwards against a working engine: it inspects or
 * pulls the pinned image and checks the gdalinfo version inside it. Every failure is wrapped by
 * ComponentError under one of two labels.
 */
#include "setup/docker.h"

#include <iostream>
#include <memory>
#include <vector>

#include "config/config.h"
#include "encerr/quote.h"
#include "setup/errors.h"
#include "strx/ascii.h"

namespace mirelo::setup {
namespace {

// These labels become the component prefix of every error returned here, such as "Docker
// unavailable: ...".
constexpr char kDockerUnavailable[] = "Docker unavailable";
constexpr char kDockerInstallFailed[] = "Docker Engine installation failed";
constexpr char kDockerRepo[] = "https://download.docker.com/linux/ubuntu";
// The key path appears twice: curl downloads the key there, and the signed-by option in the
// sources line names it.
constexpr char kDockerKeyrings[] = "/etc/apt/keyrings";
constexpr char kDockerKey[] = "/etc/apt/keyrings/docker.asc";
constexpr char kDockerList[] = "/etc/apt/sources.list.d/docker.list";

// A null stream turns progress off. Each line is flushed at once so it shows before a long-running
// command starts.
void DockerProgress(std::ostream* out, const char* line) {
  if (out == nullptr) return;
  *out << line << "\n";
  out->flush();
}

// Produces "what: <status text> (<output cut to limit>)". For example, a failed docker version
// gives "daemon not reachable: exit status 1 (Cannot connect to the Docker daemon)".
std::string DockerRunFailure(const std::string& what, const Host::RunResult& r,
                             size_t limit) {
  return what + ": " + ErrString(r.status) + " (" + Truncate(r.output, limit) +
         ")";
}

// The command runs through env so that DEBIAN_FRONTEND is set only for this apt-get process. For
// example, {"update"} runs as "env DEBIAN_FRONTEND=noninteractive apt-get update".
Host::RunResult AptGet(const ctx::Context& c, Host& host,
                       std::vector<std::string> args) {
  args.insert(args.begin(), {"DEBIAN_FRONTEND=noninteractive", "apt-get"});
  return host.Run(c, "env", args);
}

// Both subcommands need the daemon, so either one failing means the daemon is unreachable. The
// error has no component label; each caller adds its own.
Status DockerDaemonReachable(const ctx::Context& c, Host& host) {
  for (const char* sub : {"version", "info"}) {
    Host::RunResult r = host.Run(c, "docker", {sub});
    if (!r.status) {
      return Fail(
          encerr::Error(DockerRunFailure("daemon not reachable", r, 400)));
    }
  }
  return {};
}

// With --now, systemctl both enables the service at boot and starts it now, so the access checks
// that follow can reach the daemon.
Status EnableDockerService(const ctx::Context& c, Host& host,
                           std::ostream* out) {
  if (std::optional<encerr::Error> e = ErrIfCanceled(&c)) return Fail(*e);
  DockerProgress(out, "Enabling Docker...");
  Host::RunResult r = host.Run(c, "systemctl", {"enable", "--now", "docker"});
  if (!r.status) {
    return Fail(ComponentError(
        kDockerUnavailable,
        DockerRunFailure("systemctl enable --now docker", r, 400)));
  }
  return {};
}

// Detects the platform again and refuses on its own when the platform is unsupported, so nothing
// is written or installed unless InstallSupported holds. The steps run in order and stop at the
// first failure: prerequisites, keyring directory, signing key, source list, then the engine
// packages.
Status InstallDockerEngine(const ctx::Context& c, Host& host,
                           std::ostream* out) {
  if (std::optional<encerr::Error> e = ErrIfCanceled(&c)) return Fail(*e);
  DockerProgress(out, "Installing Docker Engine...");
  auto failed = [](std::string cause) {
    return Fail(ComponentError(kDockerInstallFailed, std::move(cause)));
  };
  DockerPlatform p;
  Status s = DetectDockerPlatform(c, host, p);
  if (!s) return Fail(ComponentError(kDockerInstallFailed, s.error()));
  if (!p.InstallSupported()) return failed(kDockerRefusal);
  Host::RunResult r = AptGet(c, host, {"update"});
  if (!r.status) return failed(DockerRunFailure("apt-get update", r, 800));
  r = AptGet(c, host, {"install", "-y", "ca-certificates", "curl"});
  if (!r.status) {
    return failed(
        DockerRunFailure("apt-get install ca-certificates curl", r, 800));
  }
  r = host.Run(c, "install", {"-m", "0755", "-d", kDockerKeyrings});
  if (!r.status) {
    return failed(
        DockerRunFailure(std::string("create ") + kDockerKeyrings, r, 400));
  }
  // With -f, an HTTP error becomes a non-zero exit. The protocol is limited to HTTPS at TLS 1.2 or
  // above, so the key can only come over TLS.
  r = host.Run(c, "curl",
               {"-fsSL", "--proto", "=https", "--tlsv1.2",
                std::string(kDockerRepo) + "/gpg", "-o", kDockerKey});
  if (!r.status) {
    return failed(DockerRunFailure("download Docker APT signing key", r, 800));
  }
  // Makes the key world-readable so that apt can use it to check the repository signature.
  r = host.Run(c, "chmod", {"a+r", kDockerKey});
  if (!r.status) {
    return failed(DockerRunFailure(std::string("chmod ") + kDockerKey, r, 400));
  }
  // The architecture is fixed to amd64, which is the only one InstallSupported allows. The
  // codename comes from detection, for example "noble".
  std::string line = std::string("deb [arch=amd64 signed-by=") + kDockerKey +
                     "] " + kDockerRepo + " " + p.codename + " stable\n";
  s = host.WriteFile(kDockerList, line, 0644);
  if (!s) {
    return failed(std::string("write ") + kDockerList + ": " +
                  s.error().Text());
  }
  // A second update is needed so apt reads the newly written Docker list before the packages are
  // installed.
  r = AptGet(c, host, {"update"});
  if (!r.status) {
    return failed(
        DockerRunFailure("apt-get update (Docker repository)", r, 800));
  }
  std::vector<std::string> pkgs = {"docker-ce", "docker-ce-cli",
                                   "containerd.io", "docker-buildx-plugin",
                                   "docker-compose-plugin"};
  std::vector<std::string> args = {"install", "-y"};
  args.insert(args.end(), pkgs.begin(), pkgs.end());
  r = AptGet(c, host, args);
  if (!r.status) {
    return failed(DockerRunFailure(
        "apt-get install docker-ce docker-ce-cli containerd.io "
        "docker-buildx-plugin docker-compose-plugin",
        r, 800));
  }
  return {};
}

// Runs the checks in order and stops at the first failure, each labelled "Docker unavailable": the
// command exists, --version runs, the daemon answers, the user is in the group, and the user can
// actually run docker info.
Status VerifyDockerAccess(const ctx::Context& c, Host& host,
                          const std::string& user) {
  auto failed = [](std::string cause) {
    return Fail(ComponentError(kDockerUnavailable, std::move(cause)));
  };
  // CommandExists returns an empty value when none of the named commands is found.
  if (CommandExists(host, {"docker"}).empty())
    return failed("docker command not found after installation");
  Host::RunResult r = host.Run(c, "docker", {"--version"});
  if (!r.status)
    return failed("docker --version failed: " + ErrString(r.status));
  Status s = DockerDaemonReachable(c, host);
  if (!s) return Fail(ComponentError(kDockerUnavailable, s.error()));
  if (!user.empty() && host.UserExists(user) &&
      !host.UserInGroup(user, "docker")) {
    return failed("user " + user + " is not in the docker group");
  }
  // Skipped when runuser is missing. Running docker info as the user proves that a fresh session
  // of that user can reach the daemon, beyond the group entry alone.
  if (!user.empty() && !CommandExists(host, {"runuser"}).empty()) {
    r = host.Run(c, "runuser", {"-u", user, "--", "docker", "info"});
    if (!r.status) {
      return failed(
          DockerRunFailure("user " + user + " cannot use Docker", r, 400));
    }
  }
  return {};
}

}  // namespace

// Reads KEY=VALUE lines. Blank lines, lines starting with '#', and lines without '=' are skipped,
// and a repeated key keeps its last value. All leading and trailing quotes of either kind are
// stripped, so ID='debian' gives "debian" and VERSION_ID="24.04" gives "24.04".
std::map<std::string, std::string> ParseOSRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    std::string_view::size_type nl = text.find('\n');
    std::string_view line = strx::TrimSpace(text.substr(0, nl));
    // A final line with no newline is still parsed, and the loop then ends.
    text =
        nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    std::string_view::size_type eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == '"' || value.front() == '\''))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\''))
      value.remove_suffix(1);
    out[std::string(strx::TrimSpace(line.substr(0, eq)))] = std::string(value);
  }
  return out;
}

// The machine and arch fields are filled before /etc/os-release is read, so they stay set even if
// that read fails. x86_64 is normalised to amd64, and dpkg's answer replaces that when dpkg exists
// and prints something non-empty. Other machines pass through unchanged, for example aarch64.
Status DetectDockerPlatform(const ctx::Context& c, Host& host,
                            DockerPlatform& p) {
  Host::RunResult r = host.Run(c, "uname", {"-m"});
  if (!r.status) {
    return Fail(encerr::Error(DockerRunFailure("uname -m", r, 200)));
  }
  p.machine = std::string(strx::TrimSpace(r.output));
  p.arch = p.machine == "x86_64" || p.machine == "amd64" ? "amd64" : p.machine;
  if (!CommandExists(host, {"dpkg"}).empty()) {
    r = host.Run(c, "dpkg", {"--print-architecture"});
    std::string_view arch = strx::TrimSpace(r.output);
    if (r.status && !arch.empty()) p.arch = std::string(arch);
  }
  r = host.Run(c, "cat", {"/etc/os-release"});
  if (!r.status) {
    return Fail(
        encerr::Error(DockerRunFailure("read /etc/os-release", r, 200)));
  }
  std::map<std::string, std::string> os = ParseOSRelease(r.output);
  p.id = os["ID"];
  p.version_id = os["VERSION_ID"];
  p.codename = os["VERSION_CODENAME"];
  // Without VERSION_CODENAME, 24.04 is assumed to be noble, so the source line still gets a
  // codename.
  if (p.codename.empty() && p.version_id == "24.04") p.codename = "noble";
  return {};
}

// An engine that is already installed counts as available whatever the platform, and no detection
// runs in that case. Nothing is installed here.
bool DockerAvailableOrInstallable(const ctx::Context& c, Host& host) {
  if (!CommandExists(host, {"docker"}).empty()) return true;
  DockerPlatform platform;
  return DetectDockerPlatform(c, host, platform).has_value() &&
         platform.InstallSupported();
}

Status EnsureDocker(const ctx::Context& c, Host& host, const std::string& user,
                    const DockerStep& step) {
  if (std::optional<encerr::Error> e = ErrIfCanceled(&c)) return Fail(*e);
  Status s;
  if (!CommandExists(host, {"docker"}).empty()) {
    // The engine counts as usable only when --version runs and the daemon answers. Otherwise the
    // service is enabled once, and VerifyDockerAccess later decides whether that was enough. A
    // default Status is success, so a usable engine passes straight through.
    bool usable = host.Run(c, "docker", {"--version"}).status.has_value() &&
                  DockerDaemonReachable(c, host).has_value();
    if (!usable) s = EnableDockerService(c, host, step.out);
    if (!s) return s;
  } else {
    DockerPlatform p;
    s = DetectDockerPlatform(c, host, p);
    if (!s) {
      return Fail(ComponentError(
          kDockerUnavailable,
          std::string(kDockerRefusal) + ": " + s.error().Text()));
    }
    if (!p.InstallSupported()) {
      return Fail(ComponentError(kDockerUnavailable,
                                 std::string(kDockerRefusal) + " (detected " +
                                     p.id + " " + p.version_id + " " + p.arch +
                                     ")"));
    }
    if (step.out != nullptr) {
      *step.out << "Docker Engine is required for Quarvel processing.\n";
      step.out->flush();
    }
    // In non-interactive mode the prompt is skipped and the install goes ahead.
    if (!step.non_interactive) {
      std::unique_ptr<IOPrompter> own;
      Prompter* pr = step.prompter;
      // The own pointer keeps the fallback terminal prompter alive until Confirm returns.
      if (pr == nullptr) {
        own = std::make_unique<IOPrompter>(
            0, step.out != nullptr ? *step.out : std::cout);
        pr = own.get();
      }
      // The question defaults to yes. A prompter error and an explicit no both fail as "Docker
      // unavailable".
      Result<bool> yes = pr->Confirm("Install Docker Engine now?", true);
      if (!yes) return Fail(ComponentError(kDockerUnavailable, yes.error()));
      if (!*yes) {
        return Fail(ComponentError(
            kDockerUnavailable,
            "Docker Engine is required to complete Quarvel setup"));
      }
    }
    s = InstallDockerEngine(c, host, step.out);
    if (s) s = EnableDockerService(c, host, step.out);
    if (!s) return s;
  }
  // Group membership is checked again after usermod, because a usermod that succeeds but leaves
  // the user outside the group would otherwise pass unnoticed.
  if (!user.empty() && host.UserExists(user) &&
      !host.UserInGroup(user, "docker")) {
    Host::RunResult r = host.Run(c, "usermod", {"-aG", "docker", user});
    if (!r.status) {
      return Fail(ComponentError(
          kDockerUnavailable,
          DockerRunFailure("usermod -aG docker " + user, r, 400)));
    }
    if (!host.UserInGroup(user, "docker")) {
      return Fail(ComponentError(
          kDockerUnavailable,
          "user " + user + " is not in the docker group after usermod"));
    }
  }
  return VerifyDockerAccess(c, host, user);
}

// An empty pin falls back to the compiled default image. If a local inspect fails, the image is
// pulled and inspected again. The image then runs with networking off so gdalinfo can report its
// version.
Result<std::string> EnsureGDALImage(const ctx::Context& c, Host& host,
                                    std::ostream* out, const Pins& pins) {
  if (std::optional<encerr::Error> e = ErrIfCanceled(&c)) return Fail(*e);
  DockerProgress(out, "Verifying GDAL image...");
  std::string image =
      pins.gdal_image.empty() ? config::kDefaultGDALImage : pins.gdal_image;
  constexpr char kPullFailed[] = "GDAL image pull failed";
  Host::RunResult r = host.Run(c, "docker", {"image", "inspect", image});
  if (!r.status) {
    // A failure caused by cancellation is reported as canceled, without trying a pull.
    if (IsCanceled(r.status.error(), c)) {
      return Fail(ComponentError(kCanceledComponent,
                                 c.Err().value_or(r.status.error())));
    }
    DockerProgress(out, "Pulling GDAL image...");
    r = host.Run(c, "docker", {"pull", image});
    if (!r.status) {
      return Fail(ComponentError(
          kPullFailed,
          ErrString(r.status) + " (" + Truncate(r.output, 800) + ")"));
    }
    r = host.Run(c, "docker", {"image", "inspect", image});
    if (!r.status) {
      return Fail(ComponentError(
          kPullFailed, "image " + image + " is not present after pull: " +
                           ErrString(r.status)));
    }
  }
  // The verify run gets its own 120-second limit, taken from c, so a hanging container cannot
  // block setup for longer.
  ctx::Context verify = c.WithTimeout(std::chrono::seconds(120));
  r = host.Run(
      verify, "docker",
      {"run", "--rm", "--network", "none", image, "gdalinfo", "--version"});
  if (!r.status) {
    return Fail(ComponentError(kPullFailed, "verify: " + ErrString(r.status) +
                                                " (" + Truncate(r.output, 400) +
                                                ")"));
  }
  std::string line = FirstLine(r.output);
  // A pinned version must appear somewhere in the output. For example, the pin 3.13.3 fails
  // against output that reports 3.10.1.
  if (!pins.gdal_version.empty() &&
      line.find(pins.gdal_version) == std::string::npos &&
      r.output.find(pins.gdal_version) == std::string::npos) {
    return Fail(ComponentError(kPullFailed, "pinned GDAL " + pins.gdal_version +
                                                " not found in " +
                                                encerr::Quote(line)));
  }
  // The first output line is returned. When that line is empty, the pinned version is returned
  // instead, which may also be empty.
  return line.empty() ? pins.gdal_version : line;
}

}  // namespace mirelo::setup
