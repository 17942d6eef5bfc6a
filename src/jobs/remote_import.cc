/*
 * Shared frame for remote imports: RemoteImports holds the job store, the intake and an optional
 * GDAL runtime. CreateFromAdapter hands job creation to the intake; FinishInspect then inspects
 * the job, fails it as "empty_layer" when no layer holds a feature, and can copy adapter warnings
 * onto the completed job. ScratchDir gives per-call directories removed by their cleanup. The tool
 * and converter callbacks capture this and read gdal_ each time they run, answering RuntimeDown
 * when it is null, so the frame must outlive them.
 */
#include "jobs/remote_import.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "dataset/crs.h"
#include "gdal/convert.h"
#include "gdal/inspection.h"
#include "gdal/runtime.h"
#include "jobs/intake.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

using encerr::Error;

// A new 0700 directory "<parent>/<prefix>XXXXXX".
Result<std::string> MakeUnique(const std::string& parent, std::string_view prefix) {
  // mkdtemp replaces the six trailing Xs in tmpl's own buffer and creates the directory with mode
  // 0700; on failure errno is reported with the template path.
  std::string tmpl = storage::CleanJoin({parent, std::string(prefix) + "XXXXXX"});
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(storage::PathError("mkdtemp", tmpl, errno));
  return tmpl;
}

Scratch RemovedOnCleanup(std::string path) {
  // The cleanup captures the path by value and ignores the result of the removal.
  return Scratch{.path = path, .cleanup = [path] { (void)storage::RemoveAll(path); }};
}

}  // namespace

// True for a null inspection, no layers, or layers whose counts are all zero; any non-zero count,
// negative included, makes it non-empty.
bool InspectionEmpty(const gdal::Inspection* inspection) {
  if (inspection == nullptr || inspection->layers.empty()) return true;
  for (const gdal::Layer& layer : inspection->layers) {
    if (layer.feature_count != 0) return false;
  }
  return true;
}

// Blank text or the literal "null" succeeds and leaves out untouched; text that does not parse
// fails; anything else replaces out.
Status JSONUnmarshal(std::string_view raw, nlohmann::json* out) {
  std::string_view text = strx::TrimSpace(raw);
  if (text.empty() || text == "null") return Ok();
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return Fail("json: the hint could not be decoded");
  *out = std::move(parsed);
  return Ok();
}

RemoteImports::RemoteImports(JobStore& store, Intake& intake, const gdal::Runtime* runtime,
                             RemoteImportOptions opts)
    : store_(store), intake_(intake), gdal_(runtime), opts_(std::move(opts)) {}

std::shared_ptr<const importers::Adapter> RemoteImports::Registered(std::string_view kind) const {
  return intake_.importers().Get(kind);
}

JobOutcome RemoteImports::CreateFromAdapter(const Call& call, const Materialize& step,
                                            const dataset::Origin& seed) {
  return intake_.CreateFromAdapter(call, step, seed, false, "");
}

// The operation lock is held across inspection, while the operation field is set under the job's
// data lock. A failed inspection fails the job and is returned with it.
JobOutcome RemoteImports::FinishInspect(const Call& call, SharedJob job) {
  if (!job) return {nullptr, Error::New("invalid_source", "A source is required.")};
  std::lock_guard op(*job->op_mu);
  {
    std::lock_guard l(*job->mu);
    job->operation = kOpInspect;
  }
  store_.SetStatus(*job, kStatusInspecting);
  if (Status inspected = intake_.InspectJob(call, *job); !inspected) {
    store_.FailJob(*job, inspected.error());
    return {job, inspected.error()};
  }
  bool empty;
  {
    std::lock_guard l(*job->mu);
    empty = InspectionEmpty(job->inspection ? &*job->inspection : nullptr);
  }
  if (empty) {
    Error err = Error::New("empty_layer", "The selected dataset has no features.");
    store_.FailJob(*job, err);
    return {job, err};
  }
  store_.SetStatus(*job, kStatusCompleted);
  return {job, std::nullopt};
}

// Warnings are added only after a successful inspection and only when there are any. Each becomes
// a gdal::Issue with the same code and message, and the job is persisted while the data lock is
// held.
JobOutcome RemoteImports::FinishInspect(const Call& call, SharedJob job,
                                       const std::vector<importers::ResultWarning>& warnings) {
  JobOutcome done = FinishInspect(call, std::move(job));
  if (!done.ok() || warnings.empty()) return done;
  std::lock_guard l(*done.job->mu);
  for (const auto& w : warnings) {
    gdal::Issue issue;
    issue.code = w.code;
    issue.message = w.message;
    done.job->warnings.push_back(std::move(issue));
  }
  store_.PersistLocked(*done.job);
  return done;
}

// Order: a non-blank tmp_dir option, then a non-blank TMPDIR, then "/tmp".
std::string RemoteImports::TmpDir() const {
  if (!strx::TrimSpace(opts_.tmp_dir).empty()) return opts_.tmp_dir;
  const char* env = ::getenv("TMPDIR");
  if (env != nullptr && !strx::TrimSpace(env).empty()) return env;
  return "/tmp";
}

// Tries a private "src-discover-" directory under the data directory, or under TmpDir when that is
// blank. If that fails, a new "call-" directory is made under a shared "mirelo-src-discover"
// directory; if either fallback step fails, the error returned wraps the first failure, not the
// fallback's.
Result<Scratch> RemoteImports::ScratchDir() const {
  std::string base = opts_.data_dir;
  if (strx::TrimSpace(base).empty()) base = TmpDir();
  Result<std::string> own = MakeUnique(base, "src-discover-");
  if (own) return RemovedOnCleanup(*own);
  // The shared fallback stays; each call gets its own directory inside it,
  // so one caller's files (an uploaded database, say) are neither seen by
  // nor left behind for the next.
  const std::string shared = storage::CleanJoin({TmpDir(), "mirelo-src-discover"});
  if (Status made = storage::MkdirAll(shared, 0750); !made) {
    return Fail(encerr::WrapInternal(own.error()));
  }
  Result<std::string> inside = MakeUnique(shared, "call-");
  if (!inside) return Fail(encerr::WrapInternal(own.error()));
  return RemovedOnCleanup(*inside);
}

// Dispatch is by tool name: "isql" and "ogrinfo" have their own runtime calls, and any other name
// runs ogr2ogr. The environment is forwarded to ogrinfo and ogr2ogr but not to isql.
NetworkTool RemoteImports::NetworkToolFunc() const {
  return [this](const ctx::Context& c, const std::string& dir, const std::string& tool,
                const std::vector<std::string>& args,
                const std::vector<std::string>& env) -> gdal::ToolRun {
    const gdal::Runtime* rt = gdal_;
    if (rt == nullptr) return {.result = {}, .error = encerr::RuntimeDown()};
    if (tool == "isql") return rt->IsqlNetwork(c, dir, args);
    if (tool == "ogrinfo") return rt->OgrInfoNetwork(c, dir, env, args);
    return rt->Ogr2OgrNetwork(c, dir, env, args);
  };
}

// The local variant ignores the environment; a name other than "ogrinfo" runs ogr2ogr.
NetworkTool RemoteImports::LocalToolFunc() const {
  return [this](const ctx::Context& c, const std::string& dir, const std::string& tool,
                const std::vector<std::string>& args,
                const std::vector<std::string>& /*env*/) -> gdal::ToolRun {
    const gdal::Runtime* rt = gdal_;
    if (rt == nullptr) return {.result = {}, .error = encerr::RuntimeDown()};
    if (tool == "ogrinfo") return rt->OgrInfo(c, dir, args);
    return rt->Ogr2Ogr(c, dir, args);
  };
}

// Converts to a vector GeoPackage. The CRS is assigned only when it is non-blank and normalises
// successfully, and it is passed as given, not in normalised form. A failure is reported under the
// kind's code and message, adding the runtime error's code as "cause" when it has one.
importers::GPKGConvert RemoteImports::GPKGConvertFunc(std::string code, std::string message) const {
  return [this, code = std::move(code), message = std::move(message)](
             const ctx::Context& c, const std::string& job_dir, const std::string& src,
             const std::string& dst, const std::string& crs) -> Status {
    gdal::ConvertOptions options;
    options.output_driver = "GPKG";
    options.dataset_kind = "vector";
    if (!strx::TrimSpace(crs).empty() && dataset::NormalizeCRS(crs)) options.assign_crs = crs;
    const gdal::Runtime* rt = gdal_;
    if (rt == nullptr) return Fail(encerr::RuntimeDown());
    Status converted = rt->Convert(c, job_dir, src, dst, options);
    if (converted) return Ok();
    // The runtime's own message may quote paths and tool output; the user
    // sees only the kind's sentence.
    if (auto coded = encerr::As(converted.error())) {
      return Fail(Error::New(code, message, {{"cause", coded->code()}}));
    }
    return Fail(Error::New(code, message));
  };
}

}  // namespace mirelo::jobs
