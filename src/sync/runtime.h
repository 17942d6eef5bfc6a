// The field-sync tool runtime: the one place where the QFieldCloud client,
// GeoDiff, the Mergin Maps interpreter and db-sync are started, and where
// the ways a run fails become the coded errors users see.
//
// A Runtime is built once at start and only read afterwards; any number of
// runs may use it at once.
#ifndef MIRELO_SYNC_RUNTIME_H_
#define MIRELO_SYNC_RUNTIME_H_

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.h"
#include "encerr/result.h"

namespace mirelo::config {
struct Config;
}

namespace mirelo::sync {

inline constexpr std::string_view kDefaultQFieldCLI = "/opt/mirelo/runtime/qfield/.venv/bin/qfieldcloud-cli";
inline constexpr std::string_view kDefaultGeoDiff = "/usr/local/bin/geodiff";
inline constexpr std::string_view kDefaultMerginPython = "/opt/mirelo/runtime/mergin/.venv/bin/python3";
inline constexpr std::string_view kDefaultMerginDBSync =
    "/opt/mirelo/runtime/mergin/db-sync-2.1.1/dbsync_daemon.py";

// Longest tool output kept in an error detail.
inline constexpr size_t kToolDetailLimit = 800;

struct ExecResult {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;
};

// What one run gives: its output, and its failure when it failed. Both are
// kept together since a failed run's output becomes the error's detail.
struct ToolRun {
  ExecResult result;
  std::optional<encerr::Error> error;
  bool ok() const { return !error.has_value(); }
};

// Takes the place of starting a process: (context, working directory,
// executable, arguments, extra environment entries "NAME=value").
using ExecFunc = std::function<ToolRun(const ctx::Context&, const std::string&, const std::string&,
                                       const std::vector<std::string>&,
                                       const std::vector<std::string>&)>;

// Checks a service URL that a user gave before a tool is handed it; the
// tool resolves the name again itself, so this narrows the window rather
// than pinning the address.
using URLCheck = std::function<Status(const ctx::Context&, std::string_view url)>;

struct Runtime {
  std::string qfield_cli;
  std::string geodiff_bin;
  std::string mergin_python;
  std::string mergin_dbsync;
  std::chrono::nanoseconds timeout{0};
  std::chrono::nanoseconds list_timeout{0};
  // When set, every run goes to it instead of a process (tests).
  ExecFunc exec;
  // When set, every user-given service URL passes it before a tool runs.
  URLCheck check_url;

  // The configured tool, else its bare name.
  std::string QFieldCLI() const;
  std::string GeoDiff() const;
  std::string MerginPython() const;
  std::string MerginDBSync() const;
  std::chrono::nanoseconds RunTimeout() const;
  std::chrono::nanoseconds ListTimeout() const;

  // Runs one command: dir empty means the server's own, a timeout of zero
  // or less the run time-out. The child gets the server's environment
  // (without the server's own credentials) followed by extra_env.
  ToolRun Run(const ctx::Context& ctx, const std::string& dir, const std::string& exe,
              std::chrono::nanoseconds timeout, const std::vector<std::string>& args,
              const std::vector<std::string>& extra_env) const;
  // Nothing, or the refusal of a user-given service URL; a blank URL (the
  // provider's public service) is not checked.
  Status CheckServiceURL(const ctx::Context& ctx, std::string_view url) const;
};

// Tool paths from the configuration: the configured value trimmed, else the
// installed default when it exists, else the bare name. The URL check
// follows the deployment: the strict public-address guard when users sign
// themselves up, else the guard of notification targets.
Runtime NewRuntime(const config::Config& cfg);

// The environment a tool inherits: the server's, less the server's own
// secrets, then extra (an extra entry replaces an inherited one).
std::vector<std::string> ToolEnvironment(const std::vector<std::string>& base,
                                         const std::vector<std::string>& extra);

// The coded error of a failed run: a coded error in the failure is kept;
// a missing executable is "sync_not_configured"; anything else
// "sync_failed" with the tool's stderr (else stdout, else the message)
// masked and cut as "detail".
encerr::Error ToolError(const ToolRun& run, std::string_view secret, std::string_view message);

// Each secret longer than three bytes replaced by "***".
std::string RedactSecrets(std::string_view text, std::span<const std::string_view> secrets);
std::string RedactSecret(std::string_view text, std::string_view secret);
// The first limit bytes and "..." when the text is longer.
std::string CutDetail(std::string_view text, size_t limit = kToolDetailLimit);

bool MissingExecutable(const encerr::Error& err);
std::string MissingToolMessage(std::string_view exe);

encerr::Error TimeoutError();

}  // namespace mirelo::sync

#endif  // MIRELO_SYNC_RUNTIME_H_
