/*
 * Runs GDAL tools through an engine and holds the state that every GDAL operation of the service
 * shares: the version string, the discovered driver registry and the per-job-directory locks.
 * Start must run first: it starts the engine, reads the version and discovers drivers, and only if
 * all three succeed does it store the results. Until then Catalog answers from an empty registry.
 * Callers take a job lock through LockJob to serialise work on one directory. The operation
 * methods forward to free functions in this namespace, passing the runtime so those functions can
 * run tools through it.
 */
#include "gdal/runtime.h"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "dataset/info.h"
#include "gdal/convert.h"
#include "gdal/inspection.h"
#include "gdal/preview.h"
#include "gdal/registry.h"
#include "logx/logx.h"
#include "strx/ascii.h"

namespace mirelo::gdal {

// One lock per job directory, made on first use and dropped with its last
// holder or waiter.
class JobLocks {
 public:
  // Waits for the job's lock; false when the context ended first.
  bool Acquire(const ctx::Context& ctx, const std::string& key) {
    // One mutex and one condition variable serve every key. operator[] creates the entry on the
    // first request for a key.
    std::unique_lock<std::mutex> lock(mu_);
    Entry& e = entries_[key];
    // The caller is counted from here until Release or giving up, so the entry cannot be erased
    // while someone still needs it.
    ++e.waiters;
    while (e.held) {
      if (ctx.Done()) break;
      // Waits in 50 ms slices because the context cannot wake this condition variable. A cancelled
      // or expired context is therefore noticed within one slice.
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    // Reaching this point with the lock still held means the context ended. The caller removes its
    // own count and erases the entry if it was the last one.
    if (e.held) {
      if (--e.waiters == 0) entries_.erase(key);
      return false;
    }
    // The count is not dropped on success; the holder stays counted until Release.
    e.held = true;
    return true;
  }
  void Release(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    // Releasing an unknown key does nothing.
    if (it == entries_.end()) return;
    it->second.held = false;
    if (--it->second.waiters == 0) entries_.erase(it);
    // Waiters for every key share cv_, so all of them are woken; those whose key is still held
    // loop and wait again.
    cv_.notify_all();
  }

 private:
  struct Entry {
    bool held = false;
    int waiters = 0;  // holders and waiters
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

// Delegates with a default engine made by NewEngine from copies of the same options and logger.
Runtime::Runtime(RuntimeOptions options, std::shared_ptr<logx::Logger> log)
    : Runtime(options, log, NewEngine(options, log)) {}

Runtime::Runtime(RuntimeOptions options, std::shared_ptr<logx::Logger> log,
                 std::unique_ptr<Engine> engine)
    : options_(std::move(options)),
      log_(logx::OrDefault(std::move(log))),
      engine_(std::move(engine)),
      empty_registry_(std::make_unique<Registry>()),
      job_locks_(std::make_shared<JobLocks>()) {
  // An unset engine name becomes the Docker engine.
  if (options_.engine.empty()) options_.engine = kEngineDocker;
}

Runtime::~Runtime() = default;

std::unique_ptr<Runtime> NewRuntime(RuntimeOptions options,
                                    std::shared_ptr<logx::Logger> log) {
  return std::make_unique<Runtime>(std::move(options), std::move(log));
}

const dataset::Catalog* Runtime::Catalog() const {
  if (registry_) return registry_.get();
  return empty_registry_.get();
}

void Runtime::SetRegistryForTest(std::unique_ptr<Registry> registry) {
  registry_ = std::move(registry);
}

mirelo::Result<std::string> Runtime::ReadVersion(
    const ctx::Context& ctx) const {
  // Runs the tool with no input file and no input directory.
  ToolRun run = ToolWithInput(ctx, "", "", "gdalinfo", {"--version"});
  if (!run.ok()) return Fail(*run.error);
  std::string v(strx::TrimSpace(run.result.stdout_text));
  // Falls back to stderr when stdout is blank. Only the first line is kept, so "GDAL X\nWarning"
  // yields "GDAL X".
  if (v.empty()) v = strx::TrimSpace(run.result.stderr_text);
  if (size_t nl = v.find('\n'); nl != std::string::npos) v = v.substr(0, nl);
  v = strx::TrimSpace(v);
  if (v.empty()) return Fail(std::string("empty gdalinfo --version"));
  return v;
}

Status Runtime::Start(const ctx::Context& ctx) {
  MIRELO_RETURN_IF_ERROR(engine_->Start(ctx));
  auto version = ReadVersion(ctx);
  if (!version) {
    log_->Error("gdal version check failed", {{"error", version.error()}});
    // Both failures reach the caller as RuntimeDown, and the details go only to the log. A failed
    // Start leaves the version and registry as they were.
    return Fail(encerr::RuntimeDown());
  }
  auto registry = DiscoverDrivers(*this, ctx);
  if (!registry) {
    log_->Error("gdal driver discovery failed", {{"error", registry.error()}});
    return Fail(encerr::RuntimeDown());
  }
  version_ = *version;
  registry_ = std::move(*registry);
  // A sandboxed runtime reports its root filesystem in place of the image.
  log_->Info("gdal runtime ready",
             {{"engine", options_.engine},
              {"image", sandbox() ? options_.rootfs : options_.image},
              {"gdal_version", version_},
              {"total_gdal_drivers", registry_->total_raw},
              {"vector_input", registry_->vector_input.size()},
              {"vector_output", registry_->vector_output.size()},
              {"raster_input", registry_->raster_input.size()},
              {"raster_output", registry_->raster_output.size()},
              {"filtered", registry_->filtered.size()}});
  return Ok();
}

mirelo::Result<std::shared_ptr<void>> Runtime::LockJob(
    const ctx::Context& ctx, const std::string& job_dir) const {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path abs = fs::absolute(job_dir, ec);
  // Relative and absolute spellings of one directory map to one key. The path is made absolute
  // when possible, normalised, and stripped of trailing slashes, so "/jobs/a/" becomes "/jobs/a";
  // a lone "/" is kept.
  std::string key = (ec ? fs::path(job_dir) : abs).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  // The handle keeps the locks alive, should it outlive the runtime.
  std::shared_ptr<JobLocks> locks = job_locks_;
  if (!locks->Acquire(ctx, key)) {
    auto err = ctx.Err();
    // A deadline becomes a user-facing "timeout". Any other context error is passed through, or
    // "context canceled" is used when the context reports none.
    if (err && encerr::Is(*err, ctx::kDeadlineExceeded)) {
      return Fail(
          encerr::Error::New("timeout", "The spatial operation timed out."));
    }
    return Fail(err.value_or(encerr::Error("context canceled")));
  }
  // The handle owns no object. Its deleter releases the lock when the last copy is destroyed, and
  // it holds the key and the shared lock table by value.
  return std::shared_ptr<void>(nullptr,
                               [locks, key](void*) { locks->Release(key); });
}

mirelo::Result<Inspection> Runtime::Inspect(const ctx::Context& ctx,
                                            const std::string& job_dir,
                                            const std::string& path,
                                            const dataset::Info* info) const {
  // Each operation forwards to its free function with this runtime.
  return gdal::Inspect(*this, ctx, job_dir, path, info);
}

Status Runtime::Convert(const ctx::Context& ctx, const std::string& job_dir,
                        const std::string& input, const std::string& output,
                        const ConvertOptions& options) const {
  return gdal::Convert(*this, ctx, job_dir, input, output, options);
}

void Runtime::ValidateDataset(const ctx::Context& ctx,
                              const std::string& job_dir,
                              const std::string& path,
                              Inspection* inspection) const {
  gdal::ValidateDataset(*this, ctx, job_dir, path, inspection);
}

std::vector<std::optional<int64_t>> Runtime::CountInvalidGeometries(
    const ctx::Context& ctx, const std::string& job_dir,
    const std::string& path, const Inspection& inspection) const {
  return gdal::CountInvalidGeometries(*this, ctx, job_dir, path, inspection);
}

void Runtime::ApplyValidation(
    Inspection* inspection,
    const std::vector<std::optional<int64_t>>& invalid_counts) {
  gdal::ApplyValidation(inspection, invalid_counts);
}

mirelo::Result<TablePreview> Runtime::PreviewTable(
    const ctx::Context& ctx, const std::string& job_dir,
    const std::string& path, const Layer& layer,
    const TablePreviewOptions& options) const {
  return gdal::PreviewTable(*this, ctx, job_dir, path, layer, options);
}

mirelo::Result<std::string> Runtime::PreviewVector(
    const ctx::Context& ctx, const std::string& job_dir,
    const std::string& path, const VectorPreviewOptions& options) const {
  return gdal::PreviewVector(*this, ctx, job_dir, path, options);
}

mirelo::Result<RasterTransformResult> Runtime::ApplyRasterTransform(
    const ctx::Context& ctx, const std::string& job_dir,
    const std::string& source, const Inspection* inspection,
    const std::vector<transform::Operation>& ops) const {
  return gdal::ApplyRasterTransform(*this, ctx, job_dir, source, inspection,
                                    ops);
}

mirelo::Result<std::string> Runtime::ReprojectGeoJSON(
    const ctx::Context& ctx, const std::string& job_dir,
    std::string_view geojson, std::string_view source_crs,
    std::string_view target_crs) const {
  return gdal::ReprojectGeoJSON(*this, ctx, job_dir, geojson, source_crs,
                                target_crs);
}

}  // namespace mirelo::gdal
