// AI import on a job: analysis of the job's source file by the language
// model into a stored plan, and the application of that plan, which the
// server runs itself without asking the model again.
#include <sys/stat.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "aiimport/analyze.h"
#include "aiimport/execute.h"
#include "jobs/intake.h"
#include "jobs/service.h"
#include "llm/parser.h"
#include "logx/logx.h"
#include "source/spec.h"
#include "strx/ascii.h"

namespace mirelo::jobs {

namespace {

using encerr::Error;
using nlohmann::json;

constexpr char kAIOperation[] = "ai_import";

bool AIFileExists(const std::string& path) {
  struct stat st {};
  return !strx::IsBlank(path) && ::stat(path.c_str(), &st) == 0;
}

std::string AIBaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The first of the source and upload paths that exists.
std::string AISourceFile(const Job& job) {
  if (AIFileExists(job.source_path)) return job.source_path;
  if (AIFileExists(job.upload_path)) return job.upload_path;
  return {};
}

// A member unpacked from a downloaded archive: the download itself was an
// archive, which is never text, however readable the member looks.
bool AIUnpackedFromArchive(const Job& job, const std::string& file) {
  return !job.dir.empty() && file.starts_with(job.dir + "/extract/");
}

std::optional<aiimport::Record> AIRecordOf(const Job& job) {
  if (strx::IsBlank(job.ai_import)) return std::nullopt;
  const json raw = json::parse(job.ai_import, nullptr, false);
  if (raw.is_discarded() || !raw.is_object()) return std::nullopt;
  auto rec = aiimport::RecordFromJSON(raw);
  if (!rec) return std::nullopt;
  return *rec;
}

void AISetRecord(Job& job, const aiimport::Record& rec) {
  job.ai_import = aiimport::RecordToJSON(rec).dump();
}

// A later application starts from the original download, never from an
// earlier result.
std::string AIOriginalFile(const Job& job, const std::optional<aiimport::Record>& rec) {
  if (AIFileExists(job.upload_path) &&
      strx::Lower(AIBaseName(job.upload_path)) != aiimport::kNormalizedFileName) {
    return job.upload_path;
  }
  if (rec && rec->provenance.status == "applied" && !job.source_path.empty() &&
      !job.upload_path.empty()) {
    const std::string dir = job.source_path.substr(0, job.source_path.find_last_of('/'));
    if (strx::Lower(AIBaseName(dir)) == "normalized") return job.upload_path;
  }
  return AISourceFile(job);
}

aiimport::SampleMeta AISampleMeta(const Job& job, const std::string& file) {
  aiimport::SampleMeta meta;
  meta.filename = job.input && !job.input->filename.empty() ? job.input->filename : AIBaseName(file);
  const std::string& url = job.origin.url;
  if (const size_t scheme = url.find("://"); scheme != std::string::npos) {
    const size_t path = url.find('/', scheme + 3);
    if (path != std::string::npos) {
      meta.url_path = url.substr(path, url.find_first_of("?#", path) - path);
    }
  }
  meta.content_type = job.origin.content_type;
  int64_t size = job.input ? job.input->size : 0;
  if (size == 0) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) size = st.st_size;
  }
  meta.size = size;
  meta.content_length = size;
  return meta;
}

Error AINotConfigured() { return Error::New("llm_disabled", "AI Import is not configured."); }
Error AIUnreadable() { return Error::New("unreadable_dataset", "The dataset could not be opened."); }

}  // namespace

bool Service::AIImportEnabled() const {
  return parser_ != nullptr && aiimport::Analyzer(parser_->completer()).Enabled();
}

JobOutcome Service::AnalyzeJobImport(const Call& call, std::string_view job_id) {
  if (!AIImportEnabled()) return {nullptr, AINotConfigured()};
  Result<SharedJob> got = store_->GetForRequest(call, job_id);
  if (!got) return {nullptr, got.error()};
  SharedJob shared = *got;
  Job& job = *shared;
  std::lock_guard op(*job.op_mu);

  std::string file;
  aiimport::SampleMeta meta;
  bool unpacked = false;
  {
    std::lock_guard l(*job.mu);
    file = AISourceFile(job);
    meta = AISampleMeta(job, file);
    unpacked = AIUnpackedFromArchive(job, file);
  }
  if (file.empty()) return {shared, AIUnreadable()};
  if (unpacked || !aiimport::LooksTextualFile(file)) {
    return {shared, Error::New(aiimport::kCodeUnidentified,
                               "AI couldn't determine a reliable way to import this source.",
                               json{{"reason", "binary"}})};
  }
  logx::Info("AI source analysis started", {{"job_id", job.id},
                                            {"filename", meta.filename},
                                            {"size", meta.size},
                                            {"content_type", meta.content_type}});
  auto sample = aiimport::SampleFile(file, meta);
  if (!sample) return {shared, encerr::WrapInternal(sample.error())};
  logx::Info("AI source sample prepared",
             {{"job_id", job.id}, {"sample_bytes", sample->bytes}, {"truncated", sample->truncated}});

  auto plan = aiimport::Analyzer(parser_->completer()).Analyze(call.ctx(), *sample, meta);
  if (!plan) {
    logx::Warn("AI source plan rejected", {{"job_id", job.id}, {"error", plan.error()}});
    std::lock_guard l(*job.mu);
    if (!AIRecordOf(job)) {
      aiimport::Record rec;
      rec.provenance.status = "failed";
      rec.provenance.content_type = meta.content_type;
      rec.provenance.sample_bytes = sample->bytes;
      rec.provenance.sample_truncated = sample->truncated;
      AISetRecord(job, rec);
    }
    store_->PersistLocked(job);
    return {shared, plan.error()};
  }
  aiimport::Record rec{aiimport::Public(*plan), *plan};
  rec.provenance.content_type = meta.content_type;
  rec.provenance.sample_bytes = sample->bytes;
  rec.provenance.sample_truncated = sample->truncated;
  {
    std::lock_guard l(*job.mu);
    AISetRecord(job, rec);
    job.error.reset();
    job.operation = kAIOperation;
    if (job.status == kStatusFailed || job.status == kStatusInspecting) {
      job.status = kStatusUploaded;
    }
    store_->PersistLocked(job);
  }
  std::string names;
  for (const std::string& n : rec.provenance.operations) names += (names.empty() ? "" : ",") + n;
  logx::Info("AI source plan accepted",
             {{"job_id", job.id}, {"operations", names}, {"plan_version", plan->version}});
  const json plan_json = aiimport::PlanToJSON(*plan);
  logx::Info("AI source structured plan", {{"job_id", job.id},
                                           {"version", plan->version},
                                           {"input_kind", plan->input_kind},
                                           {"output_kind", plan->output_kind},
                                           {"description", plan->description},
                                           {"operations", plan_json["operations"].dump()}});
  return {shared, std::nullopt};
}

encerr::Error Service::MaybeOfferAIImport(Job& job, const encerr::Error& err) {
  if (!AIImportEnabled()) return err;
  const std::optional<Error> coded = encerr::As(err);
  if (!coded) return err;
  const std::string& code = coded->code();
  if (code != "corrupt_dataset" && code != "invalid_dataset" && code != "unreadable_dataset" &&
      code != "unsupported_format") {
    return err;
  }
  std::string file;
  {
    std::lock_guard l(*job.mu);
    file = AISourceFile(job);
    if (AIUnpackedFromArchive(job, file)) return err;
  }
  if (file.empty() || !aiimport::LooksTextualFile(file)) return err;
  json details = coded->has_details() ? coded->details() : json::object();
  details["ai_import_eligible"] = true;
  details["job_id"] = job.id;
  const Error offer = Error::New(code,
                                 "The dataset could not be opened as a standard format. This "
                                 "source may contain non-standard or encoded data.",
                                 details);
  {
    std::lock_guard l(*job.mu);
    job.error = offer;
    store_->PersistLocked(job);
  }
  return offer;
}

JobOutcome Service::AnalyzeURLImport(const Call& call, std::string_view url,
                                     std::string_view source_id) {
  if (!AIImportEnabled()) return {nullptr, AINotConfigured()};
  JobOutcome imported;
  if (!strx::IsBlank(source_id)) {
    const source::Spec ref{.type = "url",
                           .source_id = std::string(strx::TrimSpace(source_id)),
                           .configuration = ""};
    imported = InspectSaved(call, &ref);
  } else {
    // The URL import's own road, offer included: a refused analysis then
    // leaves the job as a plain URL import would.
    imported = InspectURL(call, url);
  }
  if (!imported.job) return imported;
  {
    std::lock_guard l(*imported.job->mu);
    if (AISourceFile(*imported.job).empty()) return imported;
  }
  // A download GDAL could not open is exactly what analysis is for.
  return AnalyzeJobImport(call, imported.job->id);
}

JobOutcome Service::ApplyAIImport(const Call& call, std::string_view job_id) {
  Result<SharedJob> got = store_->GetForRequest(call, job_id);
  if (!got) return {nullptr, got.error()};
  SharedJob shared = *got;
  Job& job = *shared;
  std::lock_guard op(*job.op_mu);

  std::optional<aiimport::Record> rec;
  std::string original, dir;
  {
    std::lock_guard l(*job.mu);
    rec = AIRecordOf(job);
    original = AIOriginalFile(job, rec);
    dir = job.dir;
  }
  if (!rec || !rec->plan.operations || rec->plan.operations->empty()) {
    return {shared, Error::New("job_not_ready", "Analyze this source with AI Import before importing.")};
  }
  auto plan = aiimport::ValidatePlan(rec->plan);
  if (!plan) return {shared, plan.error()};
  if (original.empty()) return {shared, AIUnreadable()};

  const std::string out_dir = dir + "/normalized";
  const std::string target = out_dir + "/" + aiimport::kNormalizedFileName;
  logx::Info("AI source normalization started",
             {{"job_id", job.id}, {"source_original", original}, {"normalized_geojson", target}});
  auto written = aiimport::ExecuteFile(original, out_dir, *plan);
  if (!written) {
    const Error& err = written.error();
    const json& d = err.details();
    logx::Warn("AI source normalization failed",
               {{"job_id", job.id},
                {"source_original", original},
                {"error", err},
                {"cause", d.value("cause", "")},
                {"operation", d.value("operation", "")},
                {"step", d.contains("step") && d["step"].is_number() ? d["step"].get<int64_t>() : -1}});
    {
      std::lock_guard l(*job.mu);
      rec->provenance.status = "failed";
      AISetRecord(job, *rec);
    }
    store_->FailJob(job, err);
    return {shared, err};
  }
  int64_t size = 0;
  if (struct stat st {}; ::stat(written->c_str(), &st) == 0) size = st.st_size;
  {
    std::lock_guard l(*job.mu);
    dataset::Info info;
    info.format = "GeoJSON";
    info.kind = "vector";
    info.display_name = "GeoJSON";
    info.gdal_driver = "GeoJSON";
    info.source_path = *written;
    info.size = size;
    info.filename = AIBaseName(*written);
    job.input = info;
    if (job.upload_path.empty()) job.upload_path = original;
    job.source_path = *written;
    rec->provenance.status = "applied";
    rec->provenance.output_kind = "geojson";
    AISetRecord(job, *rec);
    job.error.reset();
    job.operation = kOpInspect;
  }
  store_->SetStatus(job, kStatusInspecting);
  logx::Info("AI source normalization completed", {{"job_id", job.id},
                                                   {"source_original", original},
                                                   {"normalized_geojson", *written},
                                                   {"size", size}});
  if (Status inspected = intake_->InspectJob(call, job); !inspected) {
    logx::Warn("AI source GDAL inspection failed", {{"job_id", job.id}, {"error", inspected.error()}});
    const Error err = Error::New("ai_import_normalized_invalid",
                                 "The source was normalized, but the resulting dataset could not "
                                 "be opened.");
    store_->FailJob(job, err);
    return {shared, err};
  }
  {
    std::lock_guard l(*job.mu);
    logx::Info("AI source GDAL inspection succeeded",
               {{"job_id", job.id},
                {"format", job.input ? job.input->format : std::string()},
                {"layers", job.inspection ? static_cast<int64_t>(job.inspection->layers.size()) : 0}});
  }
  store_->SetStatus(job, kStatusCompleted);
  return {shared, std::nullopt};
}

}  // namespace mirelo::jobs
