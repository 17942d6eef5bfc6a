// The setup tool's spine: the run options, the two phases (Prepare checks
// and asks before the host is changed; Finish applies the changes and prints
// the summary), the order of the installation steps and the entry point.
#ifndef MIRELO_SETUP_SETUP_H_
#define MIRELO_SETUP_SETUP_H_

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ctx/context.h"
#include "encerr/result.h"
#include "setup/answers.h"
#include "setup/detect.h"
#include "setup/host.h"
#include "setup/paths.h"
#include "setup/prompt.h"

namespace mirelo::setup {

extern const char kUsage[];

struct Options {
  Paths paths;           // config_dir empty: DefaultPaths
  Host* host = nullptr;  // nullptr: the system
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  bool non_interactive = false;
  bool skip_root_check = false;
  bool skip_start = false;
  bool skip_apache = false;
  bool skip_docker = false;
  Prompter* prompter = nullptr;
  Answers answers;
  std::chrono::nanoseconds ready_timeout{0};  // below 1ns: 120s
  std::vector<std::string> pin_files;         // empty: DefaultPinFiles
  // Interactive input when no prompter is given.
  int in_fd = 0;

  Host& host_or_default() const {
    return host != nullptr ? *host : DefaultHost();
  }
  std::ostream& out_or_default() const;
  std::chrono::nanoseconds ReadyTimeout() const;
};

struct Prepared {
  Answers answers;
  State state;
  Pins pins;
};

struct ApplyResult {
  bool existing_install = false;
  std::string public_url;
  std::string admin;
  bool started = false;
  std::string gdal_version;
  std::string gdal_engine;  // "sandbox" is named in the summary
  bool qgis_running = false;
  bool raster_preview = false;
  bool apache_configured = false;
  std::string tls_status;
  bool smtp_configured = false;
  bool google_configured = false;
  bool key_generated = false;
  bool bootstrap_removed = false;
  std::vector<std::string> warnings;
  std::vector<std::string> tls_notes;
};

// Options is updated in place with its defaults.
Result<Prepared> Prepare(Options& opts);
Status Preflight(Options& opts, const Answers& answers, const Pins& pins);
Answers MergeAnswers(const Answers& from_env, const Answers& preset,
                     const State& state);
// The error with the answers' secrets replaced by "[redacted]".
encerr::Error RedactErr(const encerr::Error& err, const Answers& answers);

// A context cancelled by SIGINT or SIGTERM until stop is called.
struct ApplyContext {
  ctx::Context context;
  std::function<void()> stop;
};
ApplyContext NewApplyContext();

Result<ApplyResult> Finish(const ctx::Context& c, Options& opts,
                           const Prepared& prepared);
// The result holds what was filled, also on failure.
Status Apply(const ctx::Context& c, Options& opts, const Answers& answers,
             const State& state, const Pins& pins, ApplyResult& result);
void WriteSummary(std::ostream& out, const ApplyResult& result);

// The program: arguments without the program name; the exit status.
int RunSetup(const std::vector<std::string>& args);

}  // namespace mirelo::setup

#endif  // MIRELO_SETUP_SETUP_H_
