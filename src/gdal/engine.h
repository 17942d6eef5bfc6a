// GDAL engines: where one tool call runs, in a one-shot isolated
// environment over the GDAL tool image.
//
//   docker   a fresh `docker run` container of the pinned image per call;
//   sandbox  bubblewrap over a GDAL root filesystem standing in for the
//            image (read-only root, the job directory at /workspace, private
//            /tmp, no network unless the call is networked, new PID
//            namespace, no capabilities, explicit environment).
//
// Both share one run tail: output collection, the time limit, the mapping of
// a failed run into its error, and the masked log lines. Everything above
// the engine (argument building, error classification, discovery, readings)
// lives in the runtime and is the same for both.
#ifndef MIRELO_GDAL_ENGINE_H_
#define MIRELO_GDAL_ENGINE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.h"
#include "encerr/error.h"
#include "encerr/result.h"

namespace mirelo::logx {
class Logger;
}
namespace mirelo::proc {
class Runner;
}

namespace mirelo::gdal {

inline constexpr char kEngineDocker[] = "docker";
inline constexpr char kEngineSandbox[] = "sandbox";
inline constexpr char kDefaultRootfs[] = "/var/cache/quarvel/gdal-rootfs";
// The name a container resolves to the host with --add-host ...:host-gateway.
inline constexpr char kHostGatewayAlias[] = "host.docker.internal";

// Settings of the runtime and its engine, taken from the server
// configuration.
struct RuntimeOptions {
  std::string engine = kEngineDocker;   // MIRELO_GDAL_ENGINE
  std::string image;                    // GDAL_IMAGE / MIRELO_GDAL_IMAGE
  std::string docker_bin = "docker";    // MIRELO_DOCKER
  std::string rootfs = kDefaultRootfs;  // MIRELO_GDAL_ROOTFS
  std::string bwrap_bin = "bwrap";
  std::string memory = "2g";                  // MIRELO_CONTAINER_MEMORY
  std::string cpus = "2";                     // MIRELO_CONTAINER_CPUS
  int64_t pids = 128;                         // MIRELO_CONTAINER_PIDS
  std::chrono::milliseconds timeout{120000};  // MIRELO_GDAL_TIMEOUT
  bool pull = true;                           // MIRELO_GDAL_PULL
  // Capture caps of one run (the runtime parses far less than this).
  size_t stdout_cap = size_t{64} << 20;
  size_t stderr_cap = size_t{1} << 20;
};

// What one tool run produced. exit_code is the tool's status (through the
// docker client, the client's), -1 when the run was killed by a signal or
// at its time limit, 0 when nothing could be started.
struct ToolResult {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;
  // Output past the capture caps was dropped (a cut JSON document then
  // fails to parse rather than being half read).
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// A run's result together with its failure, if any: failed runs keep their
// output, which callers classify.
struct ToolRun {
  ToolResult result;
  std::optional<encerr::Error> error;

  bool ok() const { return !error.has_value(); }
};

// The two switches of one run.
struct ContainerOpts {
  bool stdin = false;    // keep the tool's standard input open
  bool network = false;  // the run reaches a database over the network
};

// One tool call as an engine runs it.
struct ToolCall {
  // Host path mounted at /workspace; empty mounts nothing.
  std::string job_dir;
  // Written to the tool's standard input when not empty.
  std::string stdin_text;
  std::string tool;
  std::vector<std::string> args;
  ContainerOpts opts;
  // "NAME=value" entries offered to the tool; only PGPASSWORD and
  // MYSQL_PWD get through.
  std::vector<std::string> env;
};

// Runs tool calls. Built once, started once, then only read: Run may be
// called from any number of threads.
class Engine {
 public:
  virtual ~Engine() = default;

  // Proves the engine can run tools (the Docker engine answers and has the
  // image, or the root filesystem is there and a sandbox starts). A failure
  // is logged with its cause and answered "runtime_unavailable".
  virtual Status Start(const ctx::Context& ctx) = 0;

  // One tool run in one isolated environment. The error is
  // "runtime_unavailable", "timeout", "internal_error", the context's error,
  // or the run's own error ("exit status 2", "signal: killed", a start
  // failure), unclassified.
  virtual ToolRun Run(const ctx::Context& ctx, const ToolCall& call) const = 0;
};

// The engines. A null logger means the process default logger; a null
// runner means real processes. The runner must outlive the engine.
std::unique_ptr<Engine> NewDockerEngine(const RuntimeOptions& options,
                                        std::shared_ptr<logx::Logger> log,
                                        proc::Runner* runner = nullptr);
std::unique_ptr<Engine> NewSandboxEngine(const RuntimeOptions& options,
                                         std::shared_ptr<logx::Logger> log,
                                         proc::Runner* runner = nullptr);
// The engine options.engine names: the sandbox for kEngineSandbox, else
// Docker.
std::unique_ptr<Engine> NewEngine(const RuntimeOptions& options,
                                  std::shared_ptr<logx::Logger> log);

// The docker client's whole argument list for one run in the container
// `name`.
std::vector<std::string> DockerRunArgs(const RuntimeOptions& options,
                                       const std::string& name,
                                       const std::string& job_dir,
                                       const std::string& tool,
                                       const std::vector<std::string>& args,
                                       ContainerOpts opts,
                                       const std::vector<std::string>& env);
// The bwrap argument list for one sandboxed run.
std::vector<std::string> SandboxArgs(const RuntimeOptions& options,
                                     const std::string& job_dir,
                                     const std::string& tool,
                                     const std::vector<std::string>& args,
                                     ContainerOpts opts);
// The environment a sandboxed tool gets (handed to bwrap by execve).
std::vector<std::string> SandboxEnv(const std::string& job_dir,
                                    const std::vector<std::string>& env);

// A host path inside the job directory as a tool sees it ("/workspace/...").
// A path outside the job directory or an empty one is "internal_error".
mirelo::Result<std::string> WorkspacePath(const std::string& job_dir,
                                          const std::string& host_path);
// The job's scratch directory "work/tmp", or empty for a blank job dir.
std::string WorkspaceTempDir(const std::string& job_dir);
// "--user" "<uid>:<gid>" of this process.
std::vector<std::string> DockerUserArgs();

// Local-database handling of networked runs.
bool NeedsDockerHostGateway(const std::vector<std::string>& args);
std::vector<std::string> RewriteLocalDBHost(std::vector<std::string> args);

// Environment entries allowed into a run (only PGPASSWORD and MYSQL_PWD),
// whole and by name.
std::vector<std::string> DockerInheritEnv(const std::vector<std::string>& env);
std::vector<std::string> DockerEnvNames(const std::vector<std::string>& env);

// Log masks: database passwords in arguments, and in standard error also
// every environment value longer than 3 bytes.
std::vector<std::string> RedactLogArgs(const std::vector<std::string>& args);
std::string RedactLogStderr(std::string_view stderr_text,
                            const std::vector<std::string>& env);

// Bytes of a docker memory text ("2g", "512m", "1073741824"); nullopt when
// it does not parse.
std::optional<uint64_t> ParseMemoryBytes(std::string_view text);

}  // namespace mirelo::gdal

#endif  // MIRELO_GDAL_ENGINE_H_
