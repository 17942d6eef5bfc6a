// The part of a tool run the Docker and sandbox engines share: each starts
// one child process per call (the docker client, or bwrap) and hands its
// end to the same tail. Only the engines include this.
#ifndef MIRELO_GDAL_PROCESS_ENGINE_H_
#define MIRELO_GDAL_PROCESS_ENGINE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gdal/engine.h"
#include "proc/proc.h"

namespace mirelo::gdal {

class ProcessEngine : public Engine {
 public:
  ProcessEngine(const ProcessEngine&) = delete;
  ProcessEngine& operator=(const ProcessEngine&) = delete;

  // Refuses a call the settings cannot run, makes the job's scratch
  // directory, starts the engine's process and ends with the shared tail.
  ToolRun Run(const ctx::Context& ctx, const ToolCall& call) const final;

 protected:
  // The process of one call.
  struct Launch {
    // The command and environment; the tail sets the time limit and caps.
    proc::Spec spec;
    // The tool's arguments as they reach the tool, for the log.
    std::vector<std::string> tool_args;
    // Runs once the process has ended, whatever its outcome.
    std::function<void()> after;
  };

  // `run_log` is the message of the debug line every run writes.
  ProcessEngine(const RuntimeOptions& options,
                std::shared_ptr<logx::Logger> log, proc::Runner* runner,
                const char* run_log);

  // False when the settings name nothing to run in (no image, no rootfs).
  virtual bool Configured() const = 0;
  virtual Launch Prepare(const ToolCall& call) const = 0;

  // The environment of the server, for the docker client.
  static std::vector<std::string> HostEnviron();

  const RuntimeOptions& options() const { return options_; }
  logx::Logger& log() const { return *log_; }
  proc::Runner& runner() const { return *runner_; }

 private:
  std::chrono::milliseconds RunTimeout() const;

  const RuntimeOptions options_;
  const std::shared_ptr<logx::Logger> log_;
  proc::Runner* const runner_;
  const char* const run_log_;
};

// Every occurrence of `from` in *s replaced by `to`.
void ReplaceAll(std::string* s, std::string_view from, std::string_view to);
// The directory made absolute and normal, or as given when that fails.
std::string AbsoluteOrSame(const std::string& dir);

}  // namespace mirelo::gdal

#endif  // MIRELO_GDAL_PROCESS_ENGINE_H_
