/*
 * Builds the Runtime that says which tool binaries to launch, how long to wait and which service
 * URLs to allow, then launches those tools and turns their outcomes into coded errors. NewRuntime
 * fixes tool paths and the URL rule once from configuration; each Run either hands off to an
 * injected exec hook or starts the process with the server environment, minus withheld and
 * overridden names, plus the caller's extras. ToolError, MissingExecutable, RedactSecret and
 * CutDetail then shape a ToolRun into an error with secrets masked and detail bounded.
 */
#include "sync/runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "proc/proc.h"
#include "security/guard.h"
#include "security/url.h"
#include "strx/ascii.h"

extern char** environ;

namespace mirelo::sync {

namespace {

// Used when the configured timeout is zero or negative.
constexpr std::chrono::nanoseconds kFallbackRunTimeout = std::chrono::minutes(10);
constexpr std::chrono::nanoseconds kFallbackListTimeout = std::chrono::seconds(60);

// The server's own credentials: a third-party tool has no use for them.
constexpr std::string_view kWithheldVariables[] = {
    "MIRELO_SECRET_KEY",          "MIRELO_SMTP_PASSWORD", "MIRELO_GOOGLE_CLIENT_SECRET",
    "MIRELO_BOOTSTRAP_ADMIN_PASSWORD", "MIRELO_LLM_API_KEY", "OPENAI_API_KEY",
};

// The whole entry when it has no "=", so a bare name still matches.
std::string_view EntryName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// A configured value wins after trimming; else the default install path if lstat finds anything
// there, even a dangling link; else the bare name, left for the launcher to find.
std::string ChooseTool(std::string_view configured, std::string_view installed,
                       std::string_view bare) {
  std::string_view trimmed = strx::TrimSpace(configured);
  if (!trimmed.empty()) return std::string(trimmed);
  struct stat st {};
  if (::lstat(std::string(installed).c_str(), &st) == 0) return std::string(installed);
  return std::string(bare);
}

// Lets a Runtime built without NewRuntime, with empty fields, still name a tool.
std::string OrBare(const std::string& value, std::string_view bare) {
  return value.empty() ? std::string(bare) : value;
}

std::vector<std::string> ServerEnvironment() {
  std::vector<std::string> env;
  // Read at each call, so the environment is taken as it stands when a tool starts.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

std::string Runtime::QFieldCLI() const { return OrBare(qfield_cli, "qfieldcloud-cli"); }
std::string Runtime::GeoDiff() const { return OrBare(geodiff_bin, "geodiff"); }
std::string Runtime::MerginPython() const { return OrBare(mergin_python, "python3"); }
std::string Runtime::MerginDBSync() const { return OrBare(mergin_dbsync, "dbsync_daemon.py"); }
std::chrono::nanoseconds Runtime::RunTimeout() const {
  return timeout > std::chrono::nanoseconds::zero() ? timeout : kFallbackRunTimeout;
}
std::chrono::nanoseconds Runtime::ListTimeout() const {
  return list_timeout > std::chrono::nanoseconds::zero() ? list_timeout : kFallbackListTimeout;
}

Runtime NewRuntime(const config::Config& cfg) {
  Runtime rt;
  rt.qfield_cli = ChooseTool(cfg.qfieldcloud_cli, kDefaultQFieldCLI, "qfieldcloud-cli");
  rt.geodiff_bin = ChooseTool(cfg.geodiff_bin, kDefaultGeoDiff, "geodiff");
  rt.mergin_python = ChooseTool(cfg.mergin_python, kDefaultMerginPython, "python3");
  rt.mergin_dbsync = ChooseTool(cfg.mergin_dbsync, kDefaultMerginDBSync, "dbsync_daemon.py");
  rt.timeout = cfg.sync_timeout;
  rt.list_timeout = cfg.sync_list_timeout;
  // Shared deployments require the host to resolve to public addresses, others accept trusted
  // ones; any parse or resolution failure gives the same url_not_allowed error, without saying
  // why.
  const bool strict = cfg.deployment.IsShared();
  rt.check_url = [strict](const ctx::Context& c, std::string_view url) -> Status {
    auto refused = [] {
      return Fail(encerr::Error::New("url_not_allowed", "The service URL is not allowed."));
    };
    Result<security::URL> parsed = security::ParseOutboundURL(url);
    if (!parsed) return refused();
    Result<std::vector<security::IP>> ips =
        strict ? security::ResolvePublicIPs(c, parsed->Hostname())
               : security::ResolveTrustedIPs(c, parsed->Hostname());
    if (!ips) return refused();
    return Ok();
  };
  return rt;
}

Status Runtime::CheckServiceURL(const ctx::Context& ctx, std::string_view url) const {
  // With no checker, or a blank URL that stands for the public service, nothing is checked.
  if (!check_url || strx::IsBlank(url)) return Ok();
  return check_url(ctx, strx::TrimSpace(url));
}

// Withheld names and any base entry also named by an extra entry are dropped, and extras are
// appended in order, so a base QFIELDCLOUD_PASSWORD is replaced, never duplicated.
std::vector<std::string> ToolEnvironment(const std::vector<std::string>& base,
                                         const std::vector<std::string>& extra) {
  auto overridden = [&](std::string_view name) {
    for (std::string_view w : kWithheldVariables) {
      if (name == w) return true;
    }
    for (const std::string& e : extra) {
      if (EntryName(e) == name) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (const std::string& e : base) {
    if (!overridden(EntryName(e))) env.push_back(e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

ToolRun Runtime::Run(const ctx::Context& ctx, const std::string& dir, const std::string& exe,
                     std::chrono::nanoseconds run_timeout, const std::vector<std::string>& args,
                     const std::vector<std::string>& extra_env) const {
  // An injected exec hook replaces the whole launch, including the timeout and environment
  // handling below.
  if (exec) return exec(ctx, dir, exe, args, extra_env);
  if (run_timeout <= std::chrono::nanoseconds::zero()) run_timeout = RunTimeout();
  proc::Spec spec;
  spec.argv.push_back(exe);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = ToolEnvironment(ServerEnvironment(), extra_env);
  spec.dir = dir;
  // Converted to whole milliseconds, so any fraction of one is dropped.
  spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(run_timeout);
  ToolRun run;
  Result<proc::Output> out = proc::Run(ctx, spec);
  if (!out) {
    // No process ran, so the exit code reported beside the error is 0.
    run.result.exit_code = 0;
    encerr::Error failure = out.error();
    // The launcher reports a missing path as "not an executable file";
    // say plainly that it does not exist so the tool shows as missing.
    if (exe.find('/') != std::string::npos && ::access(exe.c_str(), F_OK) != 0 && errno == ENOENT) {
      failure = encerr::Error("stat " + exe + ": no such file or directory");
    }
    // A missing tool becomes sync_not_configured with a message naming it, which ToolError and
    // ExecError pass on unchanged.
    if (MissingExecutable(failure)) {
      run.error = encerr::Error::New("sync_not_configured", MissingToolMessage(exe),
                                     {{"detail", failure.Text()}});
    } else {
      run.error = failure;
    }
    return run;
  }
  run.result.stdout_text = std::move(out->stdout_data);
  run.result.stderr_text = std::move(out->stderr_data);
  run.result.exit_code = out->exit_code;
  // A timeout outranks cancellation, which outranks a non-zero exit; output is kept in every case
  // for error details.
  if (out->timed_out) {
    run.error = TimeoutError();
  } else if (out->canceled) {
    run.error = encerr::Error("context canceled");
  } else if (out->exit_code != 0) {
    run.error = out->signal != 0 ? encerr::Error("signal: " + std::string(strsignal(out->signal)))
                                 : encerr::Error("exit status " + std::to_string(out->exit_code));
  }
  return run;
}

encerr::Error TimeoutError() {
  return encerr::Error::New("timeout", "The synchronization operation timed out.");
}

std::string RedactSecrets(std::string_view text, std::span<const std::string_view> secrets) {
  std::string out(text);
  for (std::string_view secret : secrets) {
    // Secrets of three bytes or fewer, including an empty one, are left alone. Matches are
    // replaced left to right without overlap, and each secret sees the earlier ones' "***":
    // "xabcdyabcd" with "abcd" gives "x***y***".
    if (secret.size() <= 3) continue;
    std::string next;
    size_t pos = 0;
    while (true) {
      size_t hit = out.find(secret, pos);
      if (hit == std::string::npos) break;
      next.append(out, pos, hit - pos);
      next += "***";
      pos = hit + secret.size();
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::string RedactSecret(std::string_view text, std::string_view secret) {
  const std::string_view one[] = {secret};
  return RedactSecrets(text, one);
}

std::string CutDetail(std::string_view text, size_t limit) {
  // A cut keeps limit bytes and adds "...", so the result can be three bytes longer than limit.
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "...";
}

bool MissingExecutable(const encerr::Error& err) {
  // Lowercased substring test against missing-file phrasings from several platforms; the text
  // built for a missing path in Run contains one of them.
  const std::string text = strx::Lower(err.Text());
  for (std::string_view needle : {"executable file not found", "no such file or directory",
                                  "the system cannot find the file", "file does not exist"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string MissingToolMessage(std::string_view exe) {
  // Checked in this order, so the first matching tool name decides; any other path gets the
  // generic message.
  if (exe.find("qfieldcloud-cli") != std::string_view::npos) return "QFieldCloud CLI is not installed.";
  if (exe.find("geodiff") != std::string_view::npos) return "GeoDiff is not installed.";
  if (exe.find("dbsync_daemon") != std::string_view::npos) return "Mergin Maps db-sync is not installed.";
  if (exe.find("python") != std::string_view::npos) {
    return "The Mergin Maps Python runtime is not installed.";
  }
  return "Synchronization runtime is unavailable.";
}

encerr::Error ToolError(const ToolRun& run, std::string_view secret, std::string_view message) {
  // With no error recorded, the message itself is the detail.
  if (!run.error) {
    return encerr::Error::New("sync_failed", std::string(message), {{"detail", std::string(message)}});
  }
  // Already coded errors, such as timeouts or a missing tool, are returned unchanged.
  if (std::optional<encerr::Error> coded = encerr::As(*run.error)) return *coded;
  if (MissingExecutable(*run.error)) {
    return encerr::Error::New("sync_not_configured", std::string(message),
                              {{"detail", RedactSecret(run.error->Text(), secret)}});
  }
  // stderr is preferred as detail and stdout used only when stderr is blank; a detail blank after
  // redaction falls back to the message.
  std::string_view source = strx::TrimSpace(run.result.stderr_text);
  if (source.empty()) source = strx::TrimSpace(run.result.stdout_text);
  std::string detail = RedactSecret(source, secret);
  if (strx::IsBlank(detail)) detail = std::string(message);
  return encerr::Error::New("sync_failed", std::string(message), {{"detail", CutDetail(detail)}});
}

}  // namespace mirelo::sync
