// The frame every remote import passes through: a job created around one
// adapter materialisation (recorded failed when the import fails), the
// inspection that refuses empty datasets, short-lived scratch directories
// for listings and connection tests, the GDAL tool functions handed to the
// adapters, and the lookup of a kind's adapter in the importer registry.
//
// Every method may be called from any thread once start-up has registered
// the adapters; the frame holds no mutable state of its own.
#ifndef MIRELO_JOBS_REMOTE_IMPORT_H_
#define MIRELO_JOBS_REMOTE_IMPORT_H_

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/context.h"
#include "dataset/origin.h"
#include "encerr/result.h"
#include "gdal/engine.h"
#include "importers/adapter.h"
#include "jobs/identity.h"
#include "jobs/job_store.h"

namespace mirelo::gdal {
class Runtime;
struct Inspection;
}  // namespace mirelo::gdal

namespace mirelo::jobs {

class Intake;

// A GDAL tool run for an adapter: (context, job or scratch directory, tool
// name, arguments, environment entries).
using NetworkTool = std::function<gdal::ToolRun(
    const ctx::Context&, const std::string& dir, const std::string& tool,
    const std::vector<std::string>& args, const std::vector<std::string>& env)>;

// One scratch directory and the action that removes it. The owner runs
// Cleanup on every way out; it is safe to run twice.
struct Scratch {
  std::string path;
  std::function<void()> cleanup;
  void Cleanup() {
    if (cleanup) std::exchange(cleanup, nullptr)();
  }
};

// A DuckDB database file as its listing describes it.
struct DuckDBTable {
  std::string name;
  bool has_geometry = false;
  std::string geometry_type;
  std::string geometry_column;
};
struct DuckDBInfo {
  std::string filename;
  std::vector<DuckDBTable> tables;
};

// True when an inspection shows no features: none at all, no layers (a
// raster included), or every layer counted exactly 0. A negative count is
// unknown and never makes a dataset empty.
bool InspectionEmpty(const gdal::Inspection* inspection);

// Reads an optional JSON hint: empty text or null (white space around it
// allowed) leaves *out untouched; anything else is parsed into *out, and a
// parse failure is reported (callers treat it as no hint).
Status JSONUnmarshal(std::string_view raw, nlohmann::json* out);

struct RemoteImportOptions {
  // The base of scratch directories; blank: tmp_dir.
  std::string data_dir;
  // The temporary directory; blank: TMPDIR, else "/tmp". Tests set it.
  std::string tmp_dir;
};

class RemoteImports {
 public:
  // store and intake must outlive the frame; runtime may be null (the
  // tools then answer "runtime_unavailable") and is read on every call.
  RemoteImports(JobStore& store, Intake& intake, const gdal::Runtime* runtime,
                RemoteImportOptions opts);
  RemoteImports(const RemoteImports&) = delete;
  RemoteImports& operator=(const RemoteImports&) = delete;

  using Materialize = std::function<importers::Outcome(const std::string& job_dir)>;

  // A new job around one materialisation, recorded "uploaded", or "failed"
  // with the error exactly as the materialisation gave it. An adapter
  // origin with a kind replaces the seed whole. No dataset, or one with a
  // blank path, is "invalid_source" "The source could not be imported.".
  JobOutcome CreateFromAdapter(const Call& call, const Materialize& step,
                               const dataset::Origin& seed);

  // Inspects a new job and refuses an empty dataset ("empty_layer"); the
  // job comes back failed with the error, or "completed".
  JobOutcome FinishInspect(const Call& call, SharedJob job);
  // The same, then the importer's warnings are added to a completed job's.
  JobOutcome FinishInspect(const Call& call, SharedJob job,
                           const std::vector<importers::ResultWarning>& warnings);

  // A fresh 0700 directory "src-discover-*" under the data directory.
  // When that cannot be made, a fresh 0700 directory inside the shared
  // "mirelo-src-discover" of the temporary directory instead, so callers
  // never see each other's files there; either is removed by Cleanup,
  // the shared root never. "internal_error" when neither can be made.
  Result<Scratch> ScratchDir() const;

  // The tool functions of the adapters. "isql" runs networked without
  // the environment, "ogrinfo" and any other name (ogr2ogr) networked with
  // it; the local tool runs ogrinfo or ogr2ogr without network or
  // environment.
  NetworkTool NetworkToolFunc() const;
  NetworkTool LocalToolFunc() const;
  // A GeoPackage conversion failing with the kind's code and message only,
  // details {"cause": code} when the runtime's failure was coded.
  importers::GPKGConvert GPKGConvertFunc(std::string code, std::string message) const;
  bool has_runtime() const { return gdal_ != nullptr; }

  // The registered adapter of the kind when it is of type A, else
  // make_default().
  template <class A>
  std::shared_ptr<const A> AdapterOf(
      std::string_view kind, const std::function<std::shared_ptr<const A>()>& make_default) const {
    if (auto registered = std::dynamic_pointer_cast<const A>(Registered(kind))) {
      return registered;
    }
    return make_default();
  }

 private:
  std::shared_ptr<const importers::Adapter> Registered(std::string_view kind) const;
  std::string TmpDir() const;

  JobStore& store_;
  Intake& intake_;
  const gdal::Runtime* const gdal_;
  const RemoteImportOptions opts_;
};

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_REMOTE_IMPORT_H_
