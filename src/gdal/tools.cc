// The runtime's tool calls: what each passes to the engine and how its
// failure is classified.
#include <nlohmann/json.hpp>

#include "gdal/errors.h"
#include "gdal/runtime.h"

namespace mirelo::gdal {
namespace {

// Returns true only when the error carries a code and that code is in the list. Errors without a
// code never pass through.
bool PassesThrough(const encerr::Error& err,
                   std::initializer_list<const char*> codes) {
  auto coded = encerr::As(err);
  if (!coded) return false;
  for (const char* c : codes) {
    if (coded->code() == c) return true;
  }
  return false;
}

// Keeps at most 4000 characters plus "...", so the result is 4003 characters at most.
std::string Cut4000(const std::string& s) {
  if (s.size() <= 4000) return s;
  return s.substr(0, 4000) + "...";
}

}  // namespace

// stdin is turned on only for non-empty input. Any error other than timeout or runtime_unavailable
// is replaced by MapError's reading of the tool's stderr.
ToolRun Runtime::ToolWithInput(const ctx::Context& ctx,
                               const std::string& job_dir,
                               const std::string& stdin_text,
                               const std::string& tool,
                               const std::vector<std::string>& args) const {
  ToolCall call;
  call.job_dir = job_dir;
  call.stdin_text = stdin_text;
  call.tool = tool;
  call.args = args;
  call.opts.stdin = !stdin_text.empty();
  ToolRun run = engine_->Run(ctx, call);
  if (run.error &&
      !PassesThrough(*run.error, {"timeout", "runtime_unavailable"})) {
    run.error = MapError(run.result.stderr_text);
  }
  return run;
}

ToolRun Runtime::Tool(const ctx::Context& ctx, const std::string& job_dir,
                      const std::string& tool,
                      const std::vector<std::string>& args) const {
  return ToolWithInput(ctx, job_dir, "", tool, args);
}

ToolRun Runtime::OgrInfo(const ctx::Context& ctx, const std::string& job_dir,
                         const std::vector<std::string>& args) const {
  return Tool(ctx, job_dir, "ogrinfo", args);
}

ToolRun Runtime::Ogr2Ogr(const ctx::Context& ctx, const std::string& job_dir,
                         const std::vector<std::string>& args) const {
  return Tool(ctx, job_dir, "ogr2ogr", args);
}

// Runs with network access and the given environment. Its errors are returned as the engine gave
// them, without MapError.
ToolRun Runtime::Networked(const ctx::Context& ctx, const std::string& job_dir,
                           const std::string& tool,
                           const std::string& stdin_text,
                           const std::vector<std::string>& env,
                           const std::vector<std::string>& args) const {
  ToolCall call;
  call.job_dir = job_dir;
  call.stdin_text = stdin_text;
  call.tool = tool;
  call.args = args;
  call.opts.stdin = !stdin_text.empty();
  call.opts.network = true;
  call.env = env;
  return engine_->Run(ctx, call);
}

ToolRun Runtime::OgrInfoNetwork(const ctx::Context& ctx,
                                const std::string& job_dir,
                                const std::vector<std::string>& env,
                                const std::vector<std::string>& args) const {
  return Networked(ctx, job_dir, "ogrinfo", "", env, args);
}

ToolRun Runtime::Ogr2OgrNetwork(const ctx::Context& ctx,
                                const std::string& job_dir,
                                const std::vector<std::string>& env,
                                const std::vector<std::string>& args) const {
  return Networked(ctx, job_dir, "ogr2ogr", "", env, args);
}

ToolRun Runtime::IsqlNetwork(const ctx::Context& ctx,
                             const std::string& job_dir,
                             const std::vector<std::string>& args) const {
  // isql is given "quit" on stdin, which also turns stdin on for the call.
  return Networked(ctx, job_dir, "isql", "quit\n", {}, args);
}

// Runs without stdin. timeout, preprocess_failed and runtime_unavailable pass through unchanged.
ToolRun Runtime::Python(const ctx::Context& ctx, const std::string& job_dir,
                        const std::vector<std::string>& args) const {
  ToolCall call;
  call.job_dir = job_dir;
  call.tool = "python3";
  call.args = args;
  ToolRun run = engine_->Run(ctx, call);
  if (!run.error || PassesThrough(*run.error, {"timeout", "preprocess_failed",
                                               "runtime_unavailable"})) {
    return run;
  }
  // Any other error becomes preprocess_failed. Its details hold the non-zero exit code and stdout
  // and stderr, each cut to 4000 characters and left out when empty.
  nlohmann::json details = nlohmann::json::object();
  if (run.result.exit_code != 0) details["exit_code"] = run.result.exit_code;
  if (!run.result.stdout_text.empty()) {
    details["stdout"] = Cut4000(run.result.stdout_text);
  }
  if (!run.result.stderr_text.empty()) {
    details["stderr"] = Cut4000(run.result.stderr_text);
  }
  run.error = encerr::Error::New("preprocess_failed",
                                 "The Python script failed.", details);
  return run;
}

}  // namespace mirelo::gdal
