#include <nlohmann/json.hpp>

#include "gdal/errors.h"
#include "gdal/runtime.h"

namespace mirelo::gdal {
namespace {

bool PassesThrough(const encerr::Error& err,
                   std::initializer_list<const char*> codes) {
  auto coded = encerr::As(err);
  if (!coded) return false;
  for (const char* c : codes) {
    if (coded->code() == c) return true;
  }
  return false;
}

std::string Cut4000(const std::string& s) {
  if (s.size() <= 4000) return s;
  return s.substr(0, 4000) + "...";
}

}  // namespace

ToolRun Runtime::DockerRunStdin(const ctx::Context& ctx,
                                const std::string& job_dir,
                                const std::string& stdin_text,
                                const std::string& tool,
                                const std::vector<std::string>& args) const {
  ContainerOpts opts;
  opts.stdin = !stdin_text.empty();
  ToolRun run = ExecContainerOpts(ctx, job_dir, stdin_text, tool, args, opts, {});
  if (run.error && !PassesThrough(*run.error, {"timeout", "runtime_unavailable"})) {
    run.error = MapError(run.result.stderr_text);
  }
  return run;
}

ToolRun Runtime::Tool(const ctx::Context& ctx, const std::string& job_dir,
                      const std::string& tool,
                      const std::vector<std::string>& args) const {
  if (exec) return exec(ctx, job_dir, tool, args);
  return DockerRunStdin(ctx, job_dir, "", tool, args);
}

ToolRun Runtime::OgrInfo(const ctx::Context& ctx, const std::string& job_dir,
                         const std::vector<std::string>& args) const {
  return Tool(ctx, job_dir, "ogrinfo", args);
}

ToolRun Runtime::Ogr2Ogr(const ctx::Context& ctx, const std::string& job_dir,
                         const std::vector<std::string>& args) const {
  return Tool(ctx, job_dir, "ogr2ogr", args);
}

namespace {
ToolRun Networked(const Runtime& rt, const ctx::Context& ctx,
                  const std::string& job_dir, const std::string& tool,
                  const std::string& stdin_text,
                  const std::vector<std::string>& env,
                  const std::vector<std::string>& args) {
  if (rt.network_exec) return rt.network_exec(ctx, job_dir, tool, args, env);
  if (rt.exec) return rt.exec(ctx, job_dir, tool, args);
  ContainerOpts opts;
  opts.network = true;
  opts.stdin = !stdin_text.empty();
  return rt.ExecContainerOpts(ctx, job_dir, stdin_text, tool, args, opts, env);
}
}  // namespace

ToolRun Runtime::OgrInfoNetwork(const ctx::Context& ctx,
                                const std::string& job_dir,
                                const std::vector<std::string>& env,
                                const std::vector<std::string>& args) const {
  return Networked(*this, ctx, job_dir, "ogrinfo", "", env, args);
}

ToolRun Runtime::Ogr2OgrNetwork(const ctx::Context& ctx,
                                const std::string& job_dir,
                                const std::vector<std::string>& env,
                                const std::vector<std::string>& args) const {
  return Networked(*this, ctx, job_dir, "ogr2ogr", "", env, args);
}

ToolRun Runtime::IsqlNetwork(const ctx::Context& ctx,
                             const std::string& job_dir,
                             const std::vector<std::string>& args) const {
  return Networked(*this, ctx, job_dir, "isql", "quit\n", {}, args);
}

ToolRun Runtime::Python(const ctx::Context& ctx, const std::string& job_dir,
                        const std::vector<std::string>& args) const {
  ToolRun run = exec ? exec(ctx, job_dir, "python3", args)
                     : ExecContainer(ctx, job_dir, "python3", args);
  if (!run.error ||
      PassesThrough(*run.error,
                    {"timeout", "preprocess_failed", "runtime_unavailable"})) {
    return run;
  }
  nlohmann::json details = nlohmann::json::object();
  if (run.result.exit_code != 0) details["exit_code"] = run.result.exit_code;
  if (!run.result.stdout_text.empty()) {
    details["stdout"] = Cut4000(run.result.stdout_text);
  }
  if (!run.result.stderr_text.empty()) {
    details["stderr"] = Cut4000(run.result.stderr_text);
  }
  run.error = encerr::Error::New("preprocess_failed", "The Python script failed.",
                                 details);
  return run;
}

}  // namespace mirelo::gdal
