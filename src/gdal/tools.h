// What the readings of a dataset (inspection, conversion, previews,
// identification, discovery) need of the runtime: local tool calls with
// classified failures, the lock of a job directory, and the log.
#ifndef MIRELO_GDAL_TOOLS_H_
#define MIRELO_GDAL_TOOLS_H_

#include <memory>
#include <string>
#include <vector>

#include "ctx/context.h"
#include "encerr/result.h"
#include "gdal/engine.h"

namespace mirelo::logx {
class Logger;
}

namespace mirelo::gdal {

// Implemented by Runtime; every method may be called from any number of
// threads.
class Tools {
 public:
  virtual ~Tools() = default;

  // A local tool call ("ogrinfo", "gdalinfo", "ogr2ogr", "python3", ...) in
  // the job directory (host path; empty mounts nothing). A failure is
  // "timeout", "runtime_unavailable" or the classification of the tool's
  // standard error (MapError).
  virtual ToolRun Tool(const ctx::Context& ctx, const std::string& job_dir,
                       const std::string& tool,
                       const std::vector<std::string>& args) const = 0;
  // The same with stdin_text on the tool's standard input.
  virtual ToolRun ToolWithInput(const ctx::Context& ctx,
                                const std::string& job_dir,
                                const std::string& stdin_text,
                                const std::string& tool,
                                const std::vector<std::string>& args) const = 0;

  // Serialises calls that write fixed file names inside one job directory.
  // The lock is held while the returned handle lives; waiting ends with the
  // context's error ("timeout" for its deadline) when it ends first.
  virtual mirelo::Result<std::shared_ptr<void>> LockJob(
      const ctx::Context& ctx, const std::string& job_dir) const = 0;

  // Where a reading notes what its answer leaves out (an unreadable report).
  virtual logx::Logger& log() const = 0;
};

}  // namespace mirelo::gdal

#endif  // MIRELO_GDAL_TOOLS_H_
