// The GDAL runtime: every GDAL tool and embedded helper script runs through
// here. It builds the tool calls (arguments, environment, network on or off)
// and hands them to its engine (gdal/engine.h); the readings of datasets
// live in their own files and reach it through gdal/tools.h.
//
// A Runtime is built once (NewRuntime), started once (Start) and then only
// read; every method may be called from any number of threads.
#ifndef MIRELO_GDAL_RUNTIME_H_
#define MIRELO_GDAL_RUNTIME_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.h"
#include "encerr/result.h"
#include "gdal/engine.h"
#include "gdal/tools.h"

namespace mirelo::dataset {
class Catalog;
struct Info;
}  // namespace mirelo::dataset
namespace mirelo::transform {
struct Operation;
}

namespace mirelo::gdal {

class JobLocks;
class Registry;
struct ConvertOptions;
struct Inspection;
struct Layer;
struct RasterTransformResult;
struct SQLTransformMeta;
struct SQLTransformSpec;
struct TablePreview;
struct TablePreviewOptions;
struct VectorPreviewOptions;

class Runtime final : public Tools {
 public:
  // Runs its tools through the engine the options name. A null logger
  // means the process default logger.
  Runtime(RuntimeOptions options, std::shared_ptr<logx::Logger> log);
  // Runs its tools through `engine` (a test engine, say); the options only
  // describe the runtime.
  Runtime(RuntimeOptions options, std::shared_ptr<logx::Logger> log,
          std::unique_ptr<Engine> engine);
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the engine, reads the GDAL version and discovers the drivers.
  // Any failure is "runtime_unavailable"; the cause is logged.
  Status Start(const ctx::Context& ctx);

  const RuntimeOptions& options() const { return options_; }
  bool sandbox() const { return options_.engine == kEngineSandbox; }
  const Engine& engine() const { return *engine_; }
  // Empty until Start succeeds.
  const std::string& version() const { return version_; }
  // Null until Start succeeds.
  const Registry* registry() const { return registry_.get(); }
  // The registry as a dataset catalogue; never null.
  const dataset::Catalog* Catalog() const;

  // Local tool calls classify failures with MapError.
  ToolRun Tool(const ctx::Context& ctx, const std::string& job_dir,
               const std::string& tool,
               const std::vector<std::string>& args) const override;
  ToolRun ToolWithInput(const ctx::Context& ctx, const std::string& job_dir,
                        const std::string& stdin_text, const std::string& tool,
                        const std::vector<std::string>& args) const override;
  ToolRun OgrInfo(const ctx::Context& ctx, const std::string& job_dir,
                  const std::vector<std::string>& args) const;
  ToolRun Ogr2Ogr(const ctx::Context& ctx, const std::string& job_dir,
                  const std::vector<std::string>& args) const;
  // Networked calls reach a database with `env` (only PGPASSWORD and
  // MYSQL_PWD pass)
  // and return the run error unclassified, for the database's own rules.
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

  mirelo::Result<std::shared_ptr<void>> LockJob(
      const ctx::Context& ctx, const std::string& job_dir) const override;
  logx::Logger& log() const override { return *log_; }

  // The readings the server makes, each documented where it is defined
  // (convert.h, preview.h), over this runtime's tools.
  // One SQL Transform of the layer at `input` into `output` (host paths in
  // the job directory), in the job's SQL workspace work/sql, which it
  // resets before and after. Two calls for one job must not overlap.
  // Failures are classified by duckdb::MapSQLError (see sql_transform.h).
  mirelo::Result<SQLTransformMeta> SQLTransform(const ctx::Context& ctx,
                                                const std::string& job_dir,
                                                const std::string& input,
                                                const std::string& output,
                                                const SQLTransformSpec& spec) const;
  // Copies the dataset at `source` into a new table of the DuckDB database
  // `dest` (both paths as the engine sees them). A failure other than
  // "timeout" or "runtime_unavailable" is classified by duckdb::MapError.
  ToolRun WriteDuckDB(const ctx::Context& ctx, const std::string& job_dir,
                      const std::string& source, const std::string& dest,
                      const std::string& table) const;

  mirelo::Result<Inspection> Inspect(const ctx::Context& ctx,
                                     const std::string& job_dir,
                                     const std::string& path,
                                     const dataset::Info* info) const;
  Status Convert(const ctx::Context& ctx, const std::string& job_dir,
                 const std::string& input, const std::string& output,
                 const ConvertOptions& options) const;
  void ValidateDataset(const ctx::Context& ctx, const std::string& job_dir,
                       const std::string& path, Inspection* inspection) const;
  std::vector<std::optional<int64_t>> CountInvalidGeometries(
      const ctx::Context& ctx, const std::string& job_dir,
      const std::string& path, const Inspection& inspection) const;
  static void ApplyValidation(
      Inspection* inspection,
      const std::vector<std::optional<int64_t>>& invalid_counts);
  mirelo::Result<TablePreview> PreviewTable(
      const ctx::Context& ctx, const std::string& job_dir,
      const std::string& path, const Layer& layer,
      const TablePreviewOptions& options) const;
  mirelo::Result<std::string> PreviewVector(
      const ctx::Context& ctx, const std::string& job_dir,
      const std::string& path, const VectorPreviewOptions& options) const;
  mirelo::Result<RasterTransformResult> ApplyRasterTransform(
      const ctx::Context& ctx, const std::string& job_dir,
      const std::string& source, const Inspection* inspection,
      const std::vector<transform::Operation>& ops) const;
  mirelo::Result<std::string> ReprojectGeoJSON(
      const ctx::Context& ctx, const std::string& job_dir,
      std::string_view geojson, std::string_view source_crs,
      std::string_view target_crs) const;

  // For tests and tools that build a runtime without Start.
  void SetRegistryForTest(std::unique_ptr<Registry> registry);

 private:
  mirelo::Result<std::string> ReadVersion(const ctx::Context& ctx) const;
  ToolRun Networked(const ctx::Context& ctx, const std::string& job_dir,
                    const std::string& tool, const std::string& stdin_text,
                    const std::vector<std::string>& env,
                    const std::vector<std::string>& args) const;

  RuntimeOptions options_;
  std::shared_ptr<logx::Logger> log_;
  std::unique_ptr<Engine> engine_;
  std::string version_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<Registry> empty_registry_;
  std::shared_ptr<JobLocks> job_locks_;
};

// Builds a runtime and its engine from settings; cannot fail.
std::unique_ptr<Runtime> NewRuntime(RuntimeOptions options,
                                    std::shared_ptr<logx::Logger> log);

}  // namespace mirelo::gdal

#endif  // MIRELO_GDAL_RUNTIME_H_
