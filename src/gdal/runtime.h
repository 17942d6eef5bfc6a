// The GDAL runtime: every GDAL tool and embedded helper script runs through
// here, in a one-shot isolated environment over the GDAL tool image.
//
// Two engines run a tool call:
//   docker   a fresh `docker run` container of the pinned image per call;
//   sandbox  bubblewrap over a GDAL root filesystem standing in for the
//            image (read-only root, the job directory at /workspace, private
//            /tmp, no network unless the call is networked, new PID
//            namespace, no capabilities, explicit environment).
// Everything above the engine (argument building, error mapping, discovery)
// is the same for both.
//
// A Runtime is built once (NewRuntime), started once (Start) and then only
// read; every method may be called from any number of threads.
#ifndef MIRELO_GDAL_RUNTIME_H_
#define MIRELO_GDAL_RUNTIME_H_

#include <chrono>
#include <cstdint>
#include <functional>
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
namespace mirelo::dataset {
class Catalog;
struct Info;
}

namespace mirelo::gdal {

class Registry;
struct Inspection;
struct Layer;
struct ConvertOptions;
struct TablePreview;
struct TablePreviewOptions;
struct VectorPreviewOptions;
struct RasterTransformResult;
class JobLocks;
}  // namespace mirelo::gdal
namespace mirelo::transform {
struct Operation;
}
namespace mirelo::gdal {

// One file or directory GDAL identified in an unpacked tree (host path).
struct IdentifiedPath {
  std::string path;
  std::string driver;
  bool vector = false;
  bool raster = false;
};

inline constexpr char kEngineDocker[] = "docker";
inline constexpr char kEngineSandbox[] = "sandbox";
inline constexpr char kDefaultRootfs[] = "/var/cache/quarvel/gdal-rootfs";
// The name a container resolves to the host with --add-host ...:host-gateway.
inline constexpr char kHostGatewayAlias[] = "host.docker.internal";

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

using ExecFunc = std::function<ToolRun(
    const ctx::Context&, const std::string& job_dir, const std::string& tool,
    const std::vector<std::string>& args)>;
using NetworkExecFunc = std::function<ToolRun(
    const ctx::Context&, const std::string& job_dir, const std::string& tool,
    const std::vector<std::string>& args,
    const std::vector<std::string>& env)>;

// Settings for NewRuntime, taken from the server configuration.
struct RuntimeOptions {
  std::string engine = kEngineDocker;  // MIRELO_GDAL_ENGINE
  std::string image;                   // GDAL_IMAGE / MIRELO_GDAL_IMAGE
  std::string docker_bin = "docker";   // MIRELO_DOCKER
  std::string rootfs = kDefaultRootfs;  // MIRELO_GDAL_ROOTFS
  std::string bwrap_bin = "bwrap";
  std::string memory = "2g";           // MIRELO_CONTAINER_MEMORY
  std::string cpus = "2";              // MIRELO_CONTAINER_CPUS
  int64_t pids = 128;                  // MIRELO_CONTAINER_PIDS
  std::chrono::milliseconds timeout{120000};  // MIRELO_GDAL_TIMEOUT
  bool pull = true;                    // MIRELO_GDAL_PULL
  // Capture caps of one run (the runtime parses far less than this).
  size_t stdout_cap = size_t{64} << 20;
  size_t stderr_cap = size_t{1} << 20;
};

class Runtime {
 public:
  // Settings as given; null logger means the process default logger; null
  // runner means real processes.
  Runtime(RuntimeOptions options, std::shared_ptr<logx::Logger> log,
          proc::Runner* runner = nullptr);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Proves the engine works, reads the GDAL version and discovers the
  // drivers. Any failure is "runtime_unavailable"; the cause is logged.
  Status Start(const ctx::Context& ctx);

  const RuntimeOptions& options() const { return options_; }
  bool sandbox() const { return options_.engine == kEngineSandbox; }
  // Empty until Start succeeds.
  const std::string& version() const { return version_; }
  // Null until Start succeeds.
  const Registry* registry() const { return registry_.get(); }
  // The registry as a dataset catalogue; never null.
  const dataset::Catalog* Catalog() const;

  // Test seams: take the place of the engine in tool calls (not in the
  // version check, discovery and identification). Set before use only.
  ExecFunc exec;
  NetworkExecFunc network_exec;

  // One tool run in one isolated environment. An empty job_dir mounts
  // nothing. The error is "runtime_unavailable", "timeout", "internal_error"
  // or the engine's own run error ("exit status 2", "signal: killed", a
  // start failure), unclassified.
  ToolRun ExecContainerOpts(const ctx::Context& ctx, const std::string& job_dir,
                            const std::string& stdin_text,
                            const std::string& tool,
                            const std::vector<std::string>& args,
                            ContainerOpts opts,
                            const std::vector<std::string>& env) const;
  ToolRun ExecContainer(const ctx::Context& ctx, const std::string& job_dir,
                        const std::string& tool,
                        const std::vector<std::string>& args) const;

  // The docker client's whole argument list for one run.
  std::vector<std::string> DockerArgsOpts(
      const std::string& name, const std::string& job_dir,
      const std::string& tool, const std::vector<std::string>& args,
      ContainerOpts opts, const std::vector<std::string>& env) const;
  // The bwrap argument list for one sandboxed run.
  std::vector<std::string> SandboxArgs(const std::string& job_dir,
                                       const std::string& tool,
                                       const std::vector<std::string>& args,
                                       ContainerOpts opts) const;
  // The environment a sandboxed tool gets (handed to bwrap by execve).
  std::vector<std::string> SandboxEnv(const std::string& job_dir,
                                      const std::vector<std::string>& env) const;

  // Tool calls. Local calls classify failures with MapError; networked ones
  // return the run error unclassified for the database's own rules.
  ToolRun OgrInfo(const ctx::Context& ctx, const std::string& job_dir,
                  const std::vector<std::string>& args) const;
  ToolRun Ogr2Ogr(const ctx::Context& ctx, const std::string& job_dir,
                  const std::vector<std::string>& args) const;
  ToolRun OgrInfoNetwork(const ctx::Context& ctx, const std::string& job_dir,
                         const std::vector<std::string>& env,
                         const std::vector<std::string>& args) const;
  ToolRun Ogr2OgrNetwork(const ctx::Context& ctx, const std::string& job_dir,
                         const std::vector<std::string>& env,
                         const std::vector<std::string>& args) const;
  ToolRun IsqlNetwork(const ctx::Context& ctx, const std::string& job_dir,
                      const std::vector<std::string>& args) const;
  // Runs python3 with the arguments; failures become "preprocess_failed"
  // with the script's output in the details.
  ToolRun Python(const ctx::Context& ctx, const std::string& job_dir,
                 const std::vector<std::string>& args) const;
  // A local tool call ("ogrinfo", "gdalinfo", "gdal_translate", ...).
  ToolRun Tool(const ctx::Context& ctx, const std::string& job_dir,
               const std::string& tool,
               const std::vector<std::string>& args) const;
  // A local run with optional standard input and classified failures.
  ToolRun DockerRunStdin(const ctx::Context& ctx, const std::string& job_dir,
                         const std::string& stdin_text,
                         const std::string& tool,
                         const std::vector<std::string>& args) const;

  // Driver discovery: the structured dump, else the --formats listings.
  mirelo::Result<std::unique_ptr<Registry>> DiscoverDrivers(
      const ctx::Context& ctx) const;
  mirelo::Result<std::unique_ptr<Registry>> DiscoverFromFormats(
      const ctx::Context& ctx) const;

  // Reads a dataset of the job directory (host path) as vector or raster,
  // by the descriptor's kind, falling back to the other reading. The
  // descriptor may be null.
  mirelo::Result<Inspection> Inspect(const ctx::Context& ctx,
                                     const std::string& job_dir,
                                     const std::string& path,
                                     const dataset::Info* info) const;
  // Converts input to output (host paths inside the job directory):
  // raster when options.dataset_kind is exactly "raster", else vector.
  Status Convert(const ctx::Context& ctx, const std::string& job_dir,
                 const std::string& input, const std::string& output,
                 const ConvertOptions& options) const;
  // Appends validation warnings and errors to an inspection; never fails.
  void ValidateDataset(const ctx::Context& ctx, const std::string& job_dir,
                       const std::string& path, Inspection* inspection) const;
  // The slow half of ValidateDataset: per layer of the inspection, in order,
  // the features whose geometry ST_IsValid rejects (nullopt when the count
  // cannot be had). It reads the dataset only, so it can run beside a
  // conversion of the same input.
  std::vector<std::optional<int64_t>> CountInvalidGeometries(const ctx::Context& ctx,
                                                             const std::string& job_dir,
                                                             const std::string& path,
                                                             const Inspection& inspection) const;
  // The rest of ValidateDataset, given those counts (empty: none known).
  static void ApplyValidation(Inspection* inspection,
                              const std::vector<std::optional<int64_t>>& invalid_counts);

  // The two readings and conversions Inspect and Convert choose between;
  // container paths for the readings, host paths for the conversions.
  mirelo::Result<Inspection> InspectVector(const ctx::Context& ctx,
                                           const std::string& job_dir,
                                           const std::string& container_path,
                                           const dataset::Info* info) const;
  mirelo::Result<Inspection> InspectRaster(const ctx::Context& ctx,
                                           const std::string& job_dir,
                                           const std::string& container_path,
                                           const dataset::Info* info) const;
  Status ConvertVector(const ctx::Context& ctx, const std::string& job_dir,
                       const std::string& input, const std::string& output,
                       const ConvertOptions& options) const;
  Status ConvertRaster(const ctx::Context& ctx, const std::string& job_dir,
                       const std::string& input, const std::string& output,
                       const ConvertOptions& options) const;
  // Features of a layer whose geometry ST_IsValid rejects; nullopt when the
  // count cannot be had.
  std::optional<int64_t> CountInvalidGeoms(const ctx::Context& ctx,
                                           const std::string& job_dir,
                                           const std::string& container_path,
                                           const Layer& layer) const;

  // Lets GDAL identify every file and directory under dir (inside the job
  // directory), in walk order. Fails with the tool's classified error, or
  // "unreadable_dataset" when the listing cannot be read.
  mirelo::Result<std::vector<IdentifiedPath>> IdentifyTree(
      const ctx::Context& ctx, const std::string& job_dir,
      const std::string& dir) const;
  // Picks the one dataset among identified entries: "unsupported_format"
  // when none is usable, "ambiguous_dataset" when several are.
  mirelo::Result<dataset::Info> InfoFromIdentified(
      const std::string& root, const std::string& filename, int64_t size,
      const std::vector<IdentifiedPath>& entries) const;

  // The first rows of one layer as a table for the console.
  mirelo::Result<TablePreview> PreviewTable(const ctx::Context& ctx,
                                            const std::string& job_dir,
                                            const std::string& path,
                                            const Layer& layer,
                                            const TablePreviewOptions& options) const;
  // One layer as GeoJSON in EPSG:4326 for the map.
  mirelo::Result<std::string> PreviewVector(const ctx::Context& ctx,
                                            const std::string& job_dir,
                                            const std::string& path,
                                            const VectorPreviewOptions& options) const;
  // Clip, reproject and resample a raster into the job's step files.
  // inspection may be null.
  mirelo::Result<RasterTransformResult> ApplyRasterTransform(
      const ctx::Context& ctx, const std::string& job_dir, const std::string& source,
      const Inspection* inspection, const std::vector<transform::Operation>& ops) const;
  // A clip polygon (GeoJSON) moved between two EPSG codes, canonical form.
  mirelo::Result<std::string> ReprojectGeoJSON(const ctx::Context& ctx,
                                               const std::string& job_dir,
                                               std::string_view geojson,
                                               std::string_view source_crs,
                                               std::string_view target_crs) const;

  // Serialises calls that write fixed file names inside one job directory.
  // The lock is held while the returned handle lives; waiting ends with the
  // context's error when it ends first.
  mirelo::Result<std::shared_ptr<void>> LockJob(const ctx::Context& ctx,
                                                const std::string& job_dir) const;

  // For tests and tools that build a runtime without Start.
  void SetRegistryForTest(std::unique_ptr<Registry> registry);

 private:
  Status StartDocker(const ctx::Context& ctx);
  Status StartSandbox(const ctx::Context& ctx);
  mirelo::Result<std::string> ReadVersion(const ctx::Context& ctx) const;
  ToolRun RunDocker(const ctx::Context& ctx, const std::string& job_dir,
                    const std::string& stdin_text, const std::string& tool,
                    const std::vector<std::string>& args, ContainerOpts opts,
                    const std::vector<std::string>& env) const;
  ToolRun RunSandbox(const ctx::Context& ctx, const std::string& job_dir,
                     const std::string& stdin_text, const std::string& tool,
                     const std::vector<std::string>& args, ContainerOpts opts,
                     const std::vector<std::string>& env) const;
  std::chrono::milliseconds RunTimeout() const;

  RuntimeOptions options_;
  std::shared_ptr<logx::Logger> log_;
  proc::Runner* runner_;
  std::string version_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<Registry> empty_registry_;
  std::shared_ptr<JobLocks> job_locks_;
};

// Builds a runtime from settings; cannot fail.
std::unique_ptr<Runtime> NewRuntime(RuntimeOptions options,
                                    std::shared_ptr<logx::Logger> log);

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

// Environment entries allowed into a run (only PGPASSWORD), whole and by
// name.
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

#endif  // MIRELO_GDAL_RUNTIME_H_
