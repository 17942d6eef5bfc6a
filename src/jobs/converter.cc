/*
 * Runs a job's convert or reproject request from start to finish. Convert and Reproject both feed
 * Process. Process normalises the target CRS, parses the destination and resolves the output
 * driver through LookupOutput. It then loads the existing job, or creates and inspects a new
 * upload, records the request on the job, calls ConvertJob and finally hands the result to
 * delivery. ConvertJob rebuilds the job's work/gdal folder, routes the source through raster
 * operations, an SQL query or a column plan, runs one or more GDAL conversions into that folder,
 * and moves or zips the result into output. op_mu is held for the whole run, so the record can be
 * read without mu, but every write still takes mu.
 */
#include "jobs/converter.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "dataset/crs.h"
#include "gdal/convert.h"
#include "gdal/registry.h"
#include "gdal/runtime.h"
#include "gdal/preview.h"
#include "jobs/delivery.h"
#include "jobs/intake.h"
#include "jobs/package.h"
#include "jobs/previews.h"
#include "jobs/sql_step.h"
#include "jobs/transform_plan.h"
#include "jobs/workspace_transform.h"
#include "logx/logx.h"
#include "security/archive.h"
#include "security/filename.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

using json = nlohmann::json;
using encerr::Error;

// Used for request problems the caller can correct; every use below shares the "invalid_parameter"
// code.
Error InvalidParameter(std::string message) {
  return Error::New("invalid_parameter", std::move(message));
}

// A step whose engine is not part of this build yet; each one plugs in at
// the place that returns this.
Error StepUnavailable(std::string_view step) {
  // The step name goes into the error details so the caller can tell which part of a stored
  // transform was refused.
  return Error::New("transform_unavailable", "This transformation step is not available yet.",
                    json{{"step", std::string(step)}});
}

// Parsing is done with exceptions disabled. Malformed JSON, a non-array or an empty array all
// count as "no operations", which lets an SQL request carry an empty or unreadable operations
// field.
bool HasOperations(const std::string& ops) {
  if (ops.empty()) return false;
  json j = json::parse(ops, nullptr, false);
  return j.is_array() && !j.empty();
}

bool Blank(std::string_view s) { return strx::TrimSpace(s).empty(); }

// Looks only after the last slash, so "dir.v2/file" yields "". Otherwise the result keeps its dot:
// "roads.tar.gz" yields ".gz".
std::string ExtOf(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(name.substr(dot));
}

// Removes exactly what ExtOf found, so StemOf(x) + ExtOf(x) always equals x.
std::string StemOf(std::string_view name) {
  std::string ext = ExtOf(name);
  return std::string(name.substr(0, name.size() - ext.size()));
}

// An empty name list means every inspected layer is considered; otherwise only layers named in the
// list are checked.
bool AnyGeometry(const gdal::Inspection& in, const std::vector<std::string>& names) {
  for (const auto& l : in.layers) {
    if (!names.empty() && std::find(names.begin(), names.end(), l.name) == names.end()) continue;
    if (gdal::LayerHasGeometry(l)) return true;
  }
  return false;
}

}  // namespace

// Resolves a format name to a writable driver. The name is trimmed and then replaced by its alias
// driver, if one exists.
Result<const gdal::Driver*> LookupOutput(const gdal::Runtime* runtime, std::string_view format,
                                         std::string_view dataset_type) {
  if (runtime == nullptr || runtime->registry() == nullptr) return Fail(encerr::RuntimeDown());
  const gdal::Registry& reg = *runtime->registry();
  std::string id(strx::TrimSpace(format));
  if (std::string alias = gdal::AliasDriver(id); !alias.empty()) id = alias;
  const gdal::Driver* found = nullptr;
  // Vector outputs are searched before raster outputs. The found == nullptr guard keeps the first
  // case-insensitive match, so a vector driver wins when both lists carry the same id.
  for (const auto* list : {&reg.vector_output, &reg.raster_output}) {
    for (const auto& d : *list) {
      if (found == nullptr && strcasecmp(d.id.c_str(), id.c_str()) == 0) found = &d;
    }
  }
  if (found == nullptr) {
    return Fail(Error::New("unsupported_format", "The output format is not supported."));
  }
  // An empty dataset_type skips the kind check. This is how Process validates an explicit format
  // before the job, and so its type, is known.
  if (!dataset_type.empty() && found->kind != "both" && found->kind != dataset_type) {
    return Fail(Error::New("unsupported_format",
                           "The output format is not valid for this dataset type."));
  }
  return found;
}

Converter::Converter(JobStore& store, Intake& intake, Delivery& delivery,
                     const gdal::Runtime* runtime, std::shared_ptr<logx::Logger> log)
    : store_(store),
      intake_(intake),
      delivery_(delivery),
      gdal_(runtime),
      log_(logx::OrDefault(std::move(log))) {}

// A plain convert; the false flag lets target_crs stay empty, meaning no reprojection.
JobOutcome Converter::Convert(const Call& call, std::string_view job_id, std::string_view filename,
                            std::shared_ptr<httpc::BodySource> body,
                            const ConvertRequest& request) {
  return Process(call, kOpConvert, job_id, filename, std::move(body), request, false);
}

JobOutcome Converter::Reproject(const Call& call, std::string_view job_id,
                              std::string_view filename, std::shared_ptr<httpc::BodySource> body,
                              const ConvertRequest& request) {
  // Checked again in Process after normalisation. This early check refuses a blank value before
  // any destination or upload work starts.
  if (Blank(request.target_crs)) {
    return {nullptr, InvalidParameter("target_crs is required for reproject.")};
  }
  return Process(call, kOpReproject, job_id, filename, std::move(body), request, true);
}

JobOutcome Converter::Process(const Call& call, std::string_view operation,
                            std::string_view job_id, std::string_view filename,
                            std::shared_ptr<httpc::BodySource> body, ConvertRequest req,
                            bool reproject) {
  // An error from normalisation, such as an unrecognised CRS, is returned before anything is
  // created. The normalised text replaces the request's own value from here on.
  auto crs = dataset::NormalizeCRS(req.target_crs);
  if (!crs) return {nullptr, crs.error()};
  if (reproject && crs->empty()) {
    return {nullptr, InvalidParameter("target_crs is required for reproject.")};
  }
  req.target_crs = *crs;

  auto dest = delivery_.ParseDestination(call, req.destination ? &*req.destination : nullptr);
  if (!dest) return {nullptr, dest.error()};
  // Clears the destination secrets on every return from Process, whether it succeeds or fails.
  struct Wipe {
    destination::Secrets* s;
    ~Wipe() { s->Clear(); }
  } wipe{&dest->secrets};

  // An explicit format is validated before any upload is stored, so a bad format never creates a
  // job. The dataset-type check comes later, once the job is known.
  if (!Blank(req.output_format)) {
    if (auto found = LookupOutput(gdal_, req.output_format, ""); !found) return {nullptr, found.error()};
  }

  SharedJob job;
  std::unique_lock<std::mutex> op;
  // A new upload's invalid-geometry count runs beside its conversion (both
  // only read the input); its warnings join the job on every way out.
  std::future<Intake::InvalidCounts> counting;
  // Declared after op, so on return this destructor runs first. FinishValidation therefore joins
  // the count while op_mu is still held, and only when a job was obtained.
  struct JoinCount {
    Intake& intake;
    SharedJob& job;
    std::future<Intake::InvalidCounts>& counting;
    ~JoinCount() {
      if (job) intake.FinishValidation(*job, counting);
    }
  } join_count{intake_, job, counting};
  // For an existing job, failures before recording the request return a null job, leaving that
  // job's stored state untouched.
  if (!job_id.empty()) {
    auto got = store_.GetForRequest(call, job_id);
    if (!got) return {nullptr, got.error()};
    job = *got;
    op = std::unique_lock(*job->op_mu);
  } else {
    if (!body) return {nullptr, InvalidParameter("A file or job_id is required.")};
    // The new job is locked with op_mu before it is marked inspecting, so no other operation can
    // start on it mid-pipeline.
    JobOutcome created = intake_.CreateFromReader(call, filename, std::move(body));
    if (!created.ok()) return created;
    job = created.job;
    op = std::unique_lock(*job->op_mu);
    {
      std::lock_guard l(*job->mu);
      job->operation = std::string(operation);
    }
    store_.SetStatus(*job, kStatusInspecting);
    // Passing &counting lets inspection start the invalid-geometry count. JoinCount collects it
    // whichever way Process exits.
    if (auto inspected = intake_.InspectJob(call, *job, &counting); !inspected) {
      store_.FailJob(*job, inspected.error());
      return {job, inspected.error()};
    }
  }

  Job& j = *job;
  std::string format = req.output_format;
  // With no requested format, the job keeps its input's format. The inspection's format is the
  // fallback, so a same-format run still finds a driver.
  if (Blank(format)) {
    std::lock_guard l(*j.mu);
    if (j.input && !j.input->format.empty()) {
      format = j.input->format;
    } else if (j.inspection && !Blank(j.inspection->format)) {
      format = j.inspection->format;
    }
  }
  auto driver = LookupOutput(gdal_, format, j.DatasetType());
  if (!driver) {
    // A new upload refused here would otherwise stay "inspecting" for good.
    if (job_id.empty()) {
      store_.FailJob(j, driver.error());
      return {job, driver.error()};
    }
    return {nullptr, driver.error()};
  }
  // The request carries the driver's canonical id from here on, not the alias or spelling the
  // caller sent.
  req.output_format = (*driver)->id;

  {
    std::lock_guard l(*j.mu);
    // Any stored workspace transform is merged into the request under mu before it is saved as
    // j.request, which is the copy ConvertJob reads.
    req = ApplyStoredWorkspaceTransform(
        j.workspace_transform ? &*j.workspace_transform : nullptr, std::move(req));
    j.operation = std::string(operation);
    j.request = req;
    j.destination = dest->spec;
    // A new run answers for itself: what an earlier run failed with
    // (a conversion, a delivery, a restart) is not carried into it.
    j.error.reset();
    j.delivery.reset();
    j.destination_error.reset();
  }
  // From here on, a failure is written to the job itself through FailJob, whether the job is new
  // or existing.
  store_.SetStatus(j, kStatusProcessing);

  // Checked before converting, so a destination that accepts only vector data refuses raster or
  // tabular jobs without spending a conversion.
  if (const char* msg = VectorOnlyMessage(dest->spec.type, false);
      msg != nullptr && j.DatasetType() != "vector") {
    Error err = Error::New("invalid_destination", msg);
    store_.FailJob(j, err);
    return {job, err};
  }
  if (auto converted = ConvertJob(call, j, req.output_format, req.target_crs, req.layers);
      !converted) {
    store_.FailJob(j, converted.error());
    return {job, converted.error()};
  }
  // The job is marked completed even when delivery fails. The converted output stays valid, and
  // the delivery error is returned alongside the job.
  Status delivered = delivery_.DeliverDestination(call, j, &dest->spec, dest->secrets);
  store_.SetStatus(j, kStatusCompleted);
  if (!delivered) return {job, delivered.error()};
  return {job, std::nullopt};
}

Status Converter::ConvertJob(const Call& call, Job& job, const std::string& driver_id,
                           const std::string& target_crs,
                           const std::vector<std::string>& layers) {
  // Without a runtime nothing can convert, and the caller gets "runtime_unavailable".
  if (gdal_ == nullptr) return Fail(encerr::RuntimeDown());
  // An existing job that was never inspected is inspected here, because every step below reads
  // job.inspection.
  if (!job.inspection) MIRELO_RETURN_IF_ERROR(intake_.InspectJob(call, job));
  // The operation holds op_mu: nothing else changes the record while this
  // runs, so reading it without mu is safe; writes still take mu.
  const gdal::Inspection& in = *job.inspection;
  std::string dataset_type = in.dataset_type;
  // A job with no stored request behaves as an empty request: no SQL, no operations, no column
  // choice.
  const ConvertRequest req = job.request.value_or(ConvertRequest{});
  if (!Blank(req.sql) && strcasecmp(dataset_type.c_str(), "raster") == 0) {
    return Fail(InvalidParameter("SQL Transform is available for vector and tabular datasets."));
  }
  MIRELO_ASSIGN_OR_RETURN(const gdal::Driver* driver, LookupOutput(gdal_, driver_id, dataset_type));

  // All inspected layer names. This is what the converter may open; the layers argument narrows it
  // to what gets written.
  std::vector<std::string> allowed;
  for (const auto& l : in.layers) allowed.push_back(l.name);

  const std::string gdal_dir = job.dir + "/work/gdal";
  const std::string out_dir = job.dir + "/output";
  // The scratch folder is emptied first because everything left in it afterwards is treated as
  // this run's output and listed, zipped or moved.
  if (!storage::RemoveAll(gdal_dir) || !storage::MkdirAll(gdal_dir, 0750) ||
      !storage::MkdirAll(out_dir, 0750)) {
    return Fail(encerr::WrapInternal());
  }
  const std::string base =
      job.input && !job.input->filename.empty() ? job.input->filename : "dataset";
  // With no requested layers, every layer is converted.
  std::vector<std::string> selected = layers.empty() ? allowed : layers;

  if (dataset_type == "vector" && gdal::DriverRequiresGeometry(driver->id) &&
      !AnyGeometry(in, selected)) {
    return Fail(Error::New("invalid_parameter",
                           "This output format requires geometry. The selected dataset has no "
                           "geometry.",
                           json{{"format", driver->id}}));
  }
  // Drivers that write several files or a directory always end up in a zip. Other drivers are
  // named with their first listed extension.
  const bool packaged_driver = driver->multi_file || driver->directory;
  const std::string first_ext = driver->extensions.empty() ? "" : driver->extensions.front();
  std::string result_name = gdal::OutputFilename(
      base, packaged_driver ? ".zip" : (first_ext.empty() ? "" : "." + first_ext));

  gdal::ConvertOptions opts;
  opts.output_driver = driver->id;
  opts.target_crs = target_crs;
  opts.layers = selected;
  opts.allowed_layers = allowed;
  opts.dataset_kind = dataset_type;
  opts.creation_options = gdal::DefaultCreationOptions(driver->id);
  // An inspection that reports no band_count falls back to the number of bands it listed.
  opts.band_count = in.band_count != 0 ? in.band_count : static_cast<int64_t>(in.bands.size());

  std::string source = job.source_path;
  // With a non-empty stored transform, the source path is used when it exists on disk, then the
  // upload path. Otherwise the original source_path is kept.
  if (job.workspace_transform && !job.workspace_transform->Empty()) {
    struct stat st {};
    if (!job.source_path.empty() && ::stat(job.source_path.c_str(), &st) == 0) {
      source = job.source_path;
    } else if (!job.upload_path.empty() && ::stat(job.upload_path.c_str(), &st) == 0) {
      source = job.upload_path;
    }
    // The Python step of a stored transform runs here once it is built.
    if (job.workspace_transform->python && !job.workspace_transform->python->script.empty()) {
      return Fail(StepUnavailable("python"));
    }
  }
  // Raster operations run before conversion and may produce a new file and inspection. The band
  // count then follows the transformed raster, and the CRS is reconciled with what the operations
  // already did.
  if (strcasecmp(dataset_type.c_str(), "raster") == 0) {
    MIRELO_ASSIGN_OR_RETURN(std::vector<transform::Operation> raster_ops,
                            ParseOperations(req.operations));
    // A copy of the job pointed at the current source, so the operations read the chosen file
    // without changing job.source_path.
    Job from = job;
    from.source_path = source;
    MIRELO_ASSIGN_OR_RETURN(gdal::RasterTransformResult applied,
                            ApplyRasterOps(gdal_, call.ctx(), from, raster_ops));
    if (!applied.path.empty()) source = applied.path;
    if (applied.inspection) {
      const gdal::Inspection& ri = *applied.inspection;
      opts.band_count = ri.band_count != 0 ? ri.band_count : static_cast<int64_t>(ri.bands.size());
    }
    MIRELO_ASSIGN_OR_RETURN(opts.target_crs,
                            ReconcileRasterConvertCRS(applied.operations, opts.target_crs));
  }
  // Vector jobs take exactly one of two routes: an SQL query, or a plan built from basic
  // operations and kept columns.
  if (job.request && dataset_type == "vector") {
    if (!Blank(req.sql)) {
      if (HasOperations(req.operations)) {
        return Fail(InvalidParameter("A Transform step is either Basic operations or SQL, not both."));
      }
      if (req.keep_columns) {
        return Fail(InvalidParameter(
            "Output Fields are not used with SQL Transform. Project columns in the SELECT list."));
      }
      // A layer's CRS comes from its file, falling back to the job's preview CRS. If both are
      // empty the query fails with an unknown-CRS error for that layer.
      auto source_crs = [&job](const gdal::Layer& layer) -> Result<std::string> {
        std::string crs = FirstNonEmpty({LayerFileCRS(job, layer), job.preview_crs});
        if (crs.empty()) return Fail(UnknownCRSErr(layer));
        return crs;
      };
      // Only the first requested layer is passed to the query; an empty name leaves the choice to
      // ApplySQLTransform.
      const std::string layer = layers.empty() ? "" : layers.front();
      Job from = job;
      from.source_path = source;
      MIRELO_ASSIGN_OR_RETURN(SQLApplied applied,
                              ApplySQLTransform(gdal_, call.ctx(), from, req.sql, false, 0, layer,
                                                source_crs));
      // The query's result is what gets converted, as one layer.
      source = applied.path;
      // After the query, the converter may open only the result's layers and writes just the one
      // result layer. This also means per-layer output never applies to an SQL run.
      allowed.clear();
      for (const auto& l : applied.inspection.layers) allowed.push_back(l.name);
      selected = {SQLResultLayer(&applied.inspection, applied.meta).name};
      opts.layers = selected;
      opts.allowed_layers = allowed;
      if (gdal::DriverRequiresGeometry(driver->id) && !applied.meta.has_geometry) {
        return Fail(Error::New("invalid_parameter",
                               "This output format requires geometry. The selected dataset has no "
                               "geometry.",
                               json{{"format", driver->id}}));
      }
    } else {
      // The plan checks the operations and kept columns against the inspected schema and writes
      // them into opts, scaled by the number of selected layers.
      MIRELO_ASSIGN_OR_RETURN(std::vector<transform::Operation> plan_ops,
                              ParseOperations(req.operations));
      MIRELO_ASSIGN_OR_RETURN(Plan plan, BuildPlan(&in, selected, req.keep_columns, plan_ops));
      MIRELO_RETURN_IF_ERROR(ApplyPlanOptions(opts, plan.operations, selected.size(), plan.schema));
    }
  }

  const std::string stem = StemOf(result_name);
  // For a directory driver, result "roads.zip" gives stem "roads", and the converter writes
  // "roads.gdb". A driver whose first extension is "csv" writes "roads.csv" instead.
  const std::string convert_name =
      driver->directory ? stem + ".gdb" : (first_ext.empty() ? stem : stem + "." + first_ext);
  // Several vector layers with a single-layer driver produce one file per layer. For example,
  // layers a and b with extension csv give a.csv and b.csv, which are then zipped together.
  const bool per_layer = dataset_type == "vector" && !driver->multi_layer && selected.size() > 1;
  if (per_layer) {
    for (const auto& layer : selected) {
      gdal::ConvertOptions one = opts;
      one.layers = {layer};
      // Layer names are sanitised before becoming file names inside the scratch folder.
      std::string name = security::SanitizeFilename(layer);
      if (!first_ext.empty()) name += "." + first_ext;
      MIRELO_RETURN_IF_ERROR(
          gdal_->Convert(call.ctx(), job.dir, source, gdal_dir + "/" + name, one));
    }
  } else {
    MIRELO_RETURN_IF_ERROR(
        gdal_->Convert(call.ctx(), job.dir, source, gdal_dir + "/" + convert_name, opts));
  }

  auto files = ListFiles(gdal_dir);
  if (!files) return Fail(encerr::WrapInternal());
  if (files->empty()) {
    return Fail(Error::New("conversion_failed",
                           "The conversion completed but no output files were produced."));
  }
  // Several files, a packaged driver or per-layer output are zipped, and the result name is forced
  // to end in .zip, so "roads.csv" becomes "roads.zip".
  if (files->size() > 1 || packaged_driver || per_layer) {
    if (strcasecmp(ExtOf(result_name).c_str(), ".zip") != 0) {
      result_name = StemOf(result_name) + ".zip";
    }
    const std::string target = out_dir + "/" + result_name;
    // Never write through a link planted at the result path.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return Fail(encerr::WrapInternal());
    if (auto zipped = security::ZipDirectory(gdal_dir, target); !zipped) {
      log_->Error("job result zip failed", {{"id", job.id}, {"error", zipped.error()}});
      return Fail(encerr::WrapInternal());
    }
  } else {
    const std::string& only = files->front();
    // The produced file's real extension wins over the planned one. Planned "roads.json" with a
    // produced "roads.geojson" is saved as "roads.geojson".
    std::string file_ext = ExtOf(only.substr(only.rfind('/') + 1));
    if (!file_ext.empty() && strcasecmp(file_ext.c_str(), ExtOf(result_name).c_str()) != 0) {
      result_name = StemOf(result_name) + file_ext;
    }
    // The conversion's own directory is cleared before each run, so its
    // file is moved, not copied, into the output.
    if (auto moved = MoveFile(only, out_dir + "/" + result_name); !moved) {
      log_->Error("job result move failed", {{"id", job.id}, {"error", moved.error()}});
      return Fail(encerr::WrapInternal());
    }
  }
  const std::string result_path = out_dir + "/" + result_name;
  struct stat st {};
  // lstat does not follow links, so only a regular file at the result path counts as a result.
  if (::lstat(result_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(Error::New("conversion_failed",
                           "The conversion completed but the result file was not found."));
  }
  // The output is recorded and persisted under mu, which PersistLocked expects to be held. Size
  // comes from the lstat just done.
  std::lock_guard l(*job.mu);
  job.output_path = result_path;
  job.output = Output{result_name, driver->id, static_cast<int64_t>(st.st_size)};
  store_.PersistLocked(job);
  return Ok();
}

}  // namespace mirelo::jobs
