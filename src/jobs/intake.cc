/*
 * Turns an upload or a URL into a new job. The constructor fills the importer registry from the
 * options. CreateFromReader and CreateFromURL each wrap one adapter's Materialize call in a
 * Creation step, and CreateFromAdapter runs that step in a fresh workspace and records the job as
 * uploaded or failed. InspectNew then holds the job's op_mu while InspectJob describes the input
 * through the runtime and persists the result. When the invalid-geometry count is deferred,
 * InspectJob hands back a future, and FinishValidation must later consume it to merge the counts
 * into the stored inspection.
 */
#include "jobs/intake.h"

#include <algorithm>

#include "gdal/runtime.h"
#include "importers/upload.h"
#include "importers/url.h"
#include "logx/logx.h"
#include "security/filename.h"
#include "strx/ascii.h"

namespace mirelo::jobs {

using encerr::Error;

importers::URLOptions URLOptionsOf(const IntakeOptions& opts) {
  importers::URLOptions url;
  url.disable = opts.url_disabled;
  url.max_bytes = opts.url_max_bytes;
  url.connect_timeout = opts.url_connect_timeout;
  url.download_timeout = opts.url_download_timeout;
  url.header_timeout = opts.url_header_timeout;
  url.max_redirects = opts.url_max_redirects;
  return url;
}

importers::S3Options S3OptionsOf(const IntakeOptions& opts) {
  importers::S3Options s3;
  s3.disable = opts.s3_disabled;
  s3.max_bytes = opts.s3_max_bytes;
  s3.timeout = opts.s3_timeout;
  s3.connect_timeout = opts.url_connect_timeout;
  s3.header_timeout = opts.url_header_timeout;
  return s3;
}

importers::AzureBlobOptions AzureBlobOptionsOf(const IntakeOptions& opts) {
  importers::AzureBlobOptions azure;
  azure.disable = opts.azure_disabled;
  azure.max_bytes = opts.azure_max_bytes;
  azure.timeout = opts.azure_timeout;
  azure.connect_timeout = opts.url_connect_timeout;
  azure.header_timeout = opts.url_header_timeout;
  return azure;
}

Intake::Intake(JobStore& store, const gdal::Runtime* runtime, std::shared_ptr<logx::Logger> log,
               IntakeOptions opts)
    : store_(store),
      gdal_(runtime),
      log_(logx::OrDefault(std::move(log))),
      opts_(std::move(opts)),
      importers_(importers::Default()) {
  // Each adapter is built once, here, from opts_, which is const, so its settings stay fixed for
  // the intake's lifetime.
  RegisterImporter(std::make_shared<importers::URL>(URLOptionsOf(opts_)));
  RegisterImporter(std::make_shared<importers::S3>(S3OptionsOf(opts_)));
  RegisterImporter(std::make_shared<importers::AzureBlob>(AzureBlobOptionsOf(opts_)));
  // The other remote kinds register stand-ins that refuse every import;
  // each one's adapter replaces its stand-in here when it is built, with the
  // settings it takes from the configuration.
  for (const char* kind : {"http", "featureserver", "gdrive", "hub", "postgis",
                           "sqlserver", "mysql", "oracle", "duckdb", "bigquery", "snowflake",
                           "geoserver", "geonode", "ogcfeatures", "stac", "ckan"}) {
    RegisterImporter(importers::Unavailable(kind));
  }
}

void Intake::RegisterImporter(std::shared_ptr<const importers::Adapter> adapter) {
  importers_.Register(std::move(adapter));
}

JobOutcome Intake::CreateFromAdapter(const Call& call, const Creation& step,
                                     const dataset::Origin& default_origin, bool upload,
                                     std::string_view upload_name) {
  // A failed ID allocation returns a null job with an internal error, before any workspace exists
  // or FinishCreate is called.
  auto id = store_.NewID();
  if (!id) return {nullptr, encerr::WrapInternal()};
  auto dir = store_.root().PrepareJob(*id);
  // The workspace failure is logged with its detail, but the caller only sees a generic internal
  // error, again with a null job.
  if (!dir) {
    log_->Error("job workspace failed", {{"id", *id}, {"error", dir.error()}});
    return {nullptr, encerr::WrapInternal()};
  }
  auto job = std::make_shared<Job>();
  job->id = *id;
  job->dir = *dir;
  job->created_at = job->updated_at = store_.Now();
  // Preset from the sanitised client name so that a failed import still records an upload path;
  // the materialised path may replace it below.
  if (upload) job->upload_path = *dir + "/input/" + security::SanitizeFilename(upload_name);

  // The step runs synchronously, which is what lets the callers' lambdas capture their locals by
  // reference.
  importers::Outcome out = step(*dir);
  const dataset::Info* info = out.result && out.result->info ? out.result->info.get() : nullptr;
  job->origin = default_origin;
  // An upload takes any reported origin, even one with an empty kind; other sources keep
  // default_origin unless the step names a kind. For example, a URL import whose adapter reports
  // kind "" keeps kind "url" and the redacted address.
  if (out.result && (upload || !out.result->origin.kind.empty())) {
    job->origin = out.result->origin;
  }
  if (upload) {
    // With dir "/w/7", a source "/w/7/input/a.shp" replaces the preset upload path, while a path
    // elsewhere leaves the preset in place; other sources take the source path whenever a dataset
    // came back.
    if (info != nullptr && info->source_path.starts_with(*dir + "/input")) {
      job->upload_path = info->source_path;
    }
  } else if (info != nullptr) {
    job->upload_path = info->source_path;
  }
  // An archive the adapter could not identify is handed to the runtime's
  // identification of extracted trees here once the runtime offers it; until
  // then the adapter's "unsupported_format" stands.
  std::optional<Error> err = out.error;
  // A step that reports no error but returns no dataset, or a path of only spaces, still fails, so
  // every uploaded job has a usable source_path.
  if (!err && (info == nullptr || strx::TrimSpace(info->source_path).empty())) {
    err = Error::New("invalid_source", "The source could not be imported.");
  }
  // A failed job is still stored through FinishCreate and returned with the error, so callers get
  // both; uploads leave source_path empty on failure.
  if (err) {
    job->status = kStatusFailed;
    if (info != nullptr && !upload) job->source_path = info->source_path;
    job->error = ToEncErr(*err);
    store_.FinishCreate(call, job);
    return {job, *err};
  }
  job->status = kStatusUploaded;
  job->input = *info;
  job->source_path = info->source_path;
  store_.FinishCreate(call, job);
  return {job, std::nullopt};
}

JobOutcome Intake::CreateFromReader(const Call& call, std::string_view filename,
                                    std::shared_ptr<httpc::BodySource> body) {
  auto adapter = importers_.Get("upload");
  // Without a registered "upload" adapter, a default Upload is built for this call.
  if (!adapter) adapter = std::make_shared<importers::Upload>();
  const std::string name(filename);
  auto step = [&](const std::string& dir) {
    importers::Request req;
    req.job_dir = dir;
    req.filename = name;
    req.body = body;
    req.catalog = gdal_ != nullptr ? gdal_->Catalog() : nullptr;
    req.zip = opts_.zip;
    return adapter->Materialize(call.ctx(), req);
  };
  dataset::Origin origin;
  origin.kind = "upload";
  return CreateFromAdapter(call, step, origin, true, name);
}

JobOutcome Intake::CreateFromURL(const Call& call, std::string_view url) {
  auto adapter = importers_.Get("url");
  const std::string address(url);
  auto step = [&](const std::string& dir) -> importers::Outcome {
    // A missing url adapter is reported from inside the step, so the attempt still produces a
    // recorded failed job carrying unsupported_source.
    if (!adapter) {
      return importers::Outcome::Failure(
          Error::New("unsupported_source", "URL import is not enabled."));
    }
    importers::Request req;
    req.job_dir = dir;
    req.url = address;
    req.catalog = gdal_ != nullptr ? gdal_->Catalog() : nullptr;
    req.zip = opts_.zip;
    return adapter->Materialize(call.ctx(), req);
  };
  dataset::Origin origin;
  origin.kind = "url";
  origin.url = dataset::RedactURL(address);
  return CreateFromAdapter(call, step, origin, false, "");
}

Status Intake::InspectJob(const Call& call, Job& job, std::future<InvalidCounts>* counting) {
  // Without a runtime the job is left untouched.
  if (gdal_ == nullptr) return Fail(encerr::RuntimeDown());
  std::string dir, source;
  std::optional<dataset::Info> input;
  {
    // Fields are copied under mu and the lock is released, so the slow Inspect call does not block
    // readers of the record.
    std::lock_guard l(*job.mu);
    dir = job.dir;
    source = job.source_path;
    input = job.input;
  }
  MIRELO_ASSIGN_OR_RETURN(gdal::Inspection in,
                          gdal_->Inspect(call.ctx(), dir, source, input ? &*input : nullptr));
  // Without a future, the full validation runs now; with one, validation is applied with no
  // counts, and the counts arrive later from the background task.
  if (counting == nullptr) {
    gdal_->ValidateDataset(call.ctx(), dir, source, &in);
  } else {
    gdal::Runtime::ApplyValidation(&in, {});
  }
  // Inspection and warnings are stored before the error check, so on an inspection error the
  // in-memory record holds them but PersistLocked is not reached.
  std::lock_guard l(*job.mu);
  job.warnings = in.warnings;
  job.inspection = in;
  if (!job.inspection->errors.empty())
    return Fail(gdal::IssueError(job.inspection->errors.front()));
  store_.PersistLocked(job);
  // The task owns copies of the runtime pointer, context, paths and inspection and does not touch
  // the job; a std::async future waits for its task when destroyed, so a future dropped without
  // FinishValidation blocks.
  if (counting != nullptr) {
    *counting = std::async(std::launch::async,
                           [rt = gdal_, ctx = call.ctx(), dir, source, in = std::move(in)] {
                             return rt->CountInvalidGeometries(ctx, dir, source, in);
                           });
  }
  return Ok();
}

void Intake::FinishValidation(Job& job, std::future<InvalidCounts>& counting) {
  if (!counting.valid()) return;
  // get blocks until the count finishes and rethrows any exception thrown by
  // CountInvalidGeometries.
  const InvalidCounts counts = counting.get();
  // When no layer has a known positive count, for example {nullopt, 0}, the validation already
  // applied with empty counts stands and nothing is persisted.
  if (std::none_of(counts.begin(), counts.end(), [](const auto& n) { return n && *n > 0; })) {
    return;
  }
  std::lock_guard l(*job.mu);
  // The inspection may have been cleared while counting ran; the counts are then dropped.
  if (!job.inspection) return;
  job.inspection->warnings.clear();
  job.inspection->errors.clear();
  gdal::Runtime::ApplyValidation(&*job.inspection, counts);
  job.warnings = job.inspection->warnings;
  store_.PersistLocked(job);
}

JobOutcome Intake::InspectNew(const Call& call, JobOutcome created) {
  // A failed creation is returned as it is, with its failed job if one was recorded, and is never
  // inspected.
  if (!created.ok()) return created;
  Job& job = *created.job;
  // op_mu is held across both status changes and the inspection so that no other operation on this
  // job interleaves; InspectJob relies on this.
  std::lock_guard op(*job.op_mu);
  {
    std::lock_guard l(*job.mu);
    job.operation = kOpInspect;
  }
  store_.SetStatus(job, kStatusInspecting);
  // On an inspection error the job is marked failed through the store and returned with that
  // error, and the outcome keeps its job.
  if (auto inspected = InspectJob(call, job); !inspected) {
    store_.FailJob(job, inspected.error());
    return {created.job, inspected.error()};
  }
  store_.SetStatus(job, kStatusCompleted);
  return created;
}

JobOutcome Intake::InspectUpload(const Call& call, std::string_view filename,
                                 std::shared_ptr<httpc::BodySource> body) {
  return InspectNew(call, CreateFromReader(call, filename, std::move(body)));
}

JobOutcome Intake::ValidateUpload(const Call& call, std::string_view filename,
                                  std::shared_ptr<httpc::BodySource> body) {
  JobOutcome out = InspectUpload(call, filename, std::move(body));
  // The operation is relabelled even when inspection failed, as long as a job exists; a failure
  // with a null job is returned unchanged.
  if (out.job) {
    std::lock_guard l(*out.job->mu);
    out.job->operation = kOpValidate;
    store_.PersistLocked(*out.job);
  }
  return out;
}

JobOutcome Intake::InspectURL(const Call& call, std::string_view url) {
  // The offer of AI import for text-like sources that fail here plugs in on
  // this result; until it exists the outcome is returned as it is.
  return InspectNew(call, CreateFromURL(call, url));
}

}  // namespace mirelo::jobs
