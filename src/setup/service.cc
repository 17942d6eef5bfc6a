/*
 * Starts the mirelo unit through the Host and waits for the server to accept TCP connections. When
 * it never does, it builds one error from systemd's status properties and the last journal lines,
 * with secret values and guarded lines removed, and then stops the unit. StartQuarvel drives the
 * wait and hands the last dial error to StartFailure, which uses FormatSystemdShow and
 * SanitizeJournal; both split text with ServiceLines. StripBootstrapAfterStart and
 * EnsureSyncRuntime are separate steps the caller runs around the start, and each does nothing
 * when there is nothing to do.
 */
#include "setup/service.h"

#include <map>
#include <thread>
#include <vector>

#include "setup/detect.h"
#include "setup/envwrite.h"
#include "setup/errors.h"
#include "strx/ascii.h"

namespace mirelo::setup {
namespace {

// Component name shared by the enable, loopback and diagnostic errors below; cancellation errors
// and the Sync installer error do not carry it.
constexpr char kStartComponent[] = "Quarvel failed to start";

// An empty listen address falls back to the default local port, so the dial and the loopback check
// both see a full host:port.
std::string ServiceListenAddr(const Paths& paths) {
  return paths.listen_addr.empty() ? "127.0.0.1:8080" : paths.listen_addr;
}

// Splits on '\n' into views of text, so the caller's buffer must outlive the result. A trailing
// newline adds no empty last entry and empty input gives none: "a\n\nb\n" yields "a", "", "b".
std::vector<std::string_view> ServiceLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::string_view::size_type nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool LoopbackAddr(const std::string& addr) {
  return addr.rfind("127.0.0.1:", 0) == 0 || addr.rfind("localhost:", 0) == 0;
}

}  // namespace

// Fails at once on cancellation or a refused enable. Otherwise it dials addr with a 2 s limit per
// try and a 400 ms pause between tries until ready_timeout has passed. A zero or negative timeout
// skips the loop and reports "timeout".
Status StartQuarvel(const ctx::Context& c, Host& host,
                    std::chrono::nanoseconds ready_timeout,
                    const Paths& paths) {
  if (std::optional<encerr::Error> e = ErrIfCanceled(&c)) return Fail(*e);
  Host::RunResult r = host.Run(c, "systemctl", {"enable", "--now", "mirelo"});
  if (!r.status) {
    return Fail(
        ComponentError(kStartComponent,
                       "systemctl enable --now mirelo: " + ErrString(r.status) +
                           " (" + Truncate(r.output, 400) + ")"));
  }
  auto deadline = std::chrono::steady_clock::now() + ready_timeout;
  std::string addr = ServiceListenAddr(paths);
  std::optional<encerr::Error> last;
  while (std::chrono::steady_clock::now() < deadline) {
    Status dialed = host.Dial("tcp", addr, std::chrono::seconds(2));
    if (dialed) {
      // The address is checked only after a successful dial, so a server reachable on another
      // interface is still refused here rather than waited on.
      if (LoopbackAddr(addr)) return {};
      return Fail(ComponentError(
          kStartComponent, "Quarvel must listen on 127.0.0.1, not " + addr));
    }
    last = dialed.error();
    // The pause ends early when the run is cancelled.
    c.WaitFor(std::chrono::milliseconds(400));
    // Checked after the pause so a cancellation during WaitFor ends the loop before another dial.
    if (std::optional<encerr::Error> e = ErrIfCanceled(&c)) return Fail(*e);
  }
  return Fail(
      StartFailure(c, host, last.value_or(encerr::Error("timeout")), paths));
}

// Gathers both records before stopping the unit, and the result of the stop is ignored. The
// journal tail of 40 lines is first redacted with the secret values read from the environment file
// and then filtered by SanitizeJournal, which keeps at most 12 lines.
encerr::Error StartFailure(const ctx::Context& c, Host& host,
                           const encerr::Error& start_err, const Paths& paths) {
  std::string systemd = FormatSystemdShow(
      host.Run(c, "systemctl",
               {"show", "mirelo", "-p", "ExecMainStatus", "-p", "Result", "-p",
                "NRestarts", "-p", "ExecMainCode", "--no-pager"})
          .output);
  std::string journal =
      host.Run(c, "journalctl",
               {"-u", "mirelo", "-n", "40", "--no-pager", "-o", "cat"})
          .output;
  journal = SanitizeJournal(
      Redact(journal, SecretsFromEnv(LoadEnvMap(paths.EnvFile()))));
  std::string text;
  // systemd's summary replaces start_err whenever FormatSystemdShow found anything, so the dial
  // error is shown only when systemd reported nothing.
  text += systemd.empty() ? start_err.Text() : "systemd: " + systemd;
  text += "\n";
  text += "Executable: " +
          (paths.server_binary.empty() ? std::string("/usr/bin/quarvel")
                                       : paths.server_binary) +
          "\n\n";
  text += "See:\njournalctl -u mirelo -n 50 --no-pager\n";
  if (!journal.empty()) text += "\n" + journal + "\n";
  host.Run(c, "systemctl", {"stop", "mirelo"});
  return ComponentError(kStartComponent, std::string(strx::TrimSpace(text)));
}

// Only ExecMainStatus and Result are read, and later lines overwrite earlier ones. A status in
// kExitNames gets its name appended, and the default "exit-code" result is dropped:
// "ExecMainStatus=203\nResult=exit-code" gives "status=203/EXEC", and an empty status with
// Result=oom-kill gives "result=oom-kill".
std::string FormatSystemdShow(std::string_view output) {
  static const std::map<std::string, std::string> kExitNames = {
      {"200", "CHDIR"}, {"201", "NICE"}, {"203", "EXEC"}, {"216", "ERRNO"}};
  std::string status;
  std::string result;
  for (std::string_view line : ServiceLines(output)) {
    line = strx::TrimSpace(line);
    std::string_view::size_type eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string value(strx::TrimSpace(line.substr(eq + 1)));
    if (key == "ExecMainStatus") status = value;
    if (key == "Result") result = value;
  }
  if (status.empty() && result.empty()) return "";
  auto named = kExitNames.find(status);
  if (named != kExitNames.end()) status += "/" + named->second;
  if (status.empty()) return "result=" + result;
  if (result.empty() || result == "exit-code") return "status=" + status;
  return "status=" + status + " result=" + result;
}

// Matching is done on the lowercased line, so "MIRELO.ENV" is dropped too. Dropped and blank lines
// do not count toward the 12 kept, and once 12 are kept the remaining lines are not read.
std::string SanitizeJournal(std::string_view journal) {
  static const char* const kGuarded[] = {"mirelo.env", "secret_key",
                                         "client_secret", "smtp_password",
                                         "bootstrap_admin_password"};
  std::string out;
  int kept = 0;
  for (std::string_view line : ServiceLines(journal)) {
    std::string lower = strx::Lower(line);
    bool guarded = false;
    for (const char* g : kGuarded) {
      if (lower.find(g) != std::string::npos) guarded = true;
    }
    std::string_view t = strx::TrimSpace(line);
    if (guarded || t.empty()) continue;
    if (kept == 12) break;
    if (kept > 0) out += "\n";
    out += t;
    ++kept;
  }
  return out;
}

// Rewrites the environment file only when a non-blank bootstrap password is present, so a file
// already stripped, or one without a password, is left untouched and the call succeeds.
Status StripBootstrapAfterStart(Host& host, const Paths& paths) {
  EnvMap env = LoadEnvMap(paths.EnvFile());
  auto it = env.find("MIRELO_BOOTSTRAP_ADMIN_PASSWORD");
  if (it == env.end() || strx::TrimSpace(it->second).empty()) return {};
  StripBootstrapKeys(env);
  return WriteEnvFile(host, paths.EnvFile(), env, paths.user, paths.group);
}

// A missing installer script counts as success and runs nothing. A failure is returned as a plain
// error, which Apply's warn_or_stop turns into a warning unless it was a cancellation.
Status EnsureSyncRuntime(const ctx::Context& c, Host& host,
                         const Paths& paths) {
  std::string script = paths.SyncInstallScript();
  if (!FileExists(script)) return {};
  Host::RunResult r = host.Run(c, "bash", {script});
  if (!r.status) {
    return Fail(encerr::Error(
        "native Sync runtime install failed (Convert still works): " +
        ErrString(r.status) + " (" + Truncate(r.output, 400) + ")"));
  }
  return {};
}

}  // namespace mirelo::setup
