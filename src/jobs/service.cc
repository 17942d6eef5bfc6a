#include "jobs/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "gdal/registry.h"
#include "gdal/runtime.h"
#include "importers/upload.h"
#include "importers/url.h"
#include "logx/logx.h"
#include "security/filename.h"
#include "storage/fsutil.h"

namespace mirelo::jobs {
namespace {

using json = nlohmann::json;
using encerr::Error;

Error NotFound(std::string_view id) {
  return Error::New("job_not_found", "Job not found.", json{{"id", std::string(id)}});
}

int64_t URLCap(const config::Config& cfg) {
  return cfg.url_download_max_bytes > 0 ? cfg.url_download_max_bytes : cfg.max_upload_bytes;
}

std::chrono::milliseconds Millis(config::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

Error ToEncErr(const Error& err) { return encerr::WrapInternal(err); }

ResultFile& ResultFile::operator=(ResultFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    job_ = std::move(o.job_);
    fd_ = o.fd_;
    size_ = o.size_;
    o.fd_ = -1;
  }
  return *this;
}

ResultFile::~ResultFile() {
  if (fd_ >= 0) ::close(fd_);
}

Service::Service(config::Config cfg, storage::Root store, const gdal::Runtime* runtime,
                 std::shared_ptr<logx::Logger> log, ServiceEnv env)
    : cfg_(std::move(cfg)),
      store_(std::move(store)),
      gdal_(runtime),
      log_(logx::OrDefault(std::move(log))),
      env_(std::move(env)),
      importers_(importers::Default()) {
  importers::URLOptions url;
  url.disable = !cfg_.url_import_enabled;
  url.max_bytes = URLCap(cfg_);
  url.connect_timeout = Millis(cfg_.url_connect_timeout);
  url.download_timeout = Millis(cfg_.url_download_timeout);
  url.header_timeout = Millis(cfg_.url_header_timeout);
  url.max_redirects = static_cast<int>(cfg_.url_max_redirects);
  RegisterImporter(std::make_shared<importers::URL>(url));
  // The other remote kinds register stand-ins that refuse every import;
  // each one's adapter replaces its stand-in here when it is built, with the
  // settings it takes from the configuration.
  for (const char* kind : {"http", "featureserver", "s3", "azureblob", "gdrive", "hub",
                           "postgis", "sqlserver", "mysql", "oracle", "duckdb", "bigquery",
                           "snowflake", "geoserver", "geonode", "ogcfeatures", "stac", "ckan"}) {
    RegisterImporter(importers::Unavailable(kind));
  }
}

Service::~Service() = default;

void Service::RegisterImporter(std::shared_ptr<const importers::Adapter> adapter) {
  importers_.Register(std::move(adapter));
}

// ---- Records ------------------------------------------------------------

Result<std::string> Service::NewID() const {
  auto id = codec::RandomHex(16);
  if (!id) return Fail(encerr::WrapInternal(id.error()));
  return *id;
}

void Service::Put(const SharedJob& job) {
  std::lock_guard l(mu_);
  jobs_[job->id] = job;
}

Job Service::Snapshot(const Job& job) {
  std::lock_guard l(*job.mu);
  Job copy = job;
  return copy;
}

void Service::Persist(Job& job) {
  std::lock_guard l(*job.mu);
  PersistLocked(job);
}

void Service::PersistLocked(Job& job) {
  if (job.dir.empty()) return;
  // Credentials never reach the disk or later readers of the record.
  if (job.destination) job.destination = destination::Public(&*job.destination);
  if (job.request && job.request->destination) {
    job.request->destination = destination::Public(&*job.request->destination);
  }
  std::string text;
  try {
    text = JobFileText(job);
  } catch (const std::exception& e) {
    log_->Error("job marshal failed", {{"id", job.id}, {"error", std::string(e.what())}});
    return;
  }
  auto written = WriteFileAtomic(job.dir + "/job.json", text, 0640, env_.job_file_fault);
  if (!written) {
    log_->Error("job persist failed", {{"id", job.id}, {"error", written.error()}});
    return;
  }
  IndexJob(job);
}

void Service::IndexJob(const Job& job) {
  if (index_ == nullptr) return;
  auto indexed = index_->UpsertJob(job.id, job.owner_user_id, job.anon_session_hash, job.created_at);
  if (!indexed) log_->Error("job index update failed", {{"id", job.id}, {"error", indexed.error()}});
}

void Service::SetStatus(Job& job, std::string_view status) {
  std::lock_guard l(*job.mu);
  job.status = std::string(status);
  job.updated_at = env_.clock->Now();
  PersistLocked(job);
}

void Service::FailJob(Job& job, const Error& err) {
  std::lock_guard l(*job.mu);
  job.status = kStatusFailed;
  job.updated_at = env_.clock->Now();
  job.error = ToEncErr(err);
  PersistLocked(job);
}

void Service::FinishCreate(const Call& call, const SharedJob& job) {
  {
    std::lock_guard l(*job->mu);
    if (job->owner_user_id.empty() && job->anon_session_hash.empty()) {
      job->owner_user_id = call.identity().user_id;
      job->anon_session_hash = call.identity().anon_hash;
    }
  }
  Put(job);
  Persist(*job);
}

SharedJob Service::Load(std::string_view id) {
  const std::string path = store_.JobDir(id) + "/job.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream buf;
  buf << in.rdbuf();
  json j = json::parse(buf.str(), nullptr, false);
  if (j.is_discarded()) return nullptr;
  auto parsed = JobFromJSON(j);
  if (!parsed || parsed->id != id) return nullptr;
  auto job = std::make_shared<Job>(std::move(*parsed));
  if (job->destination) job->destination = destination::Public(&*job->destination);
  if (job->request && job->request->destination) {
    job->request->destination = destination::Public(&*job->request->destination);
  }
  // Nothing runs on a job that is only on disk: one found mid-operation was
  // cut off by a stop of the server and will never finish.
  const bool interrupted =
      job->status == kStatusInspecting || job->status == kStatusProcessing;
  {
    std::lock_guard l(mu_);
    auto [it, inserted] = jobs_.emplace(job->id, job);
    if (!inserted) return it->second;
  }
  if (interrupted) FailJob(*job, encerr::WrapInternal());
  return job;
}

Result<SharedJob> Service::Get(std::string_view id) {
  if (!storage::ValidID(id)) return Fail(NotFound(id));
  SharedJob job;
  {
    std::lock_guard l(mu_);
    if (auto it = jobs_.find(id); it != jobs_.end()) job = it->second;
  }
  if (!job) job = Load(id);
  if (!job) return Fail(NotFound(id));
  if (env_.clock->Now() - job->created_at <= cfg_.job_ttl) return job;
  // A folder left behind here is removed by the expiry sweep.
  (void)store_.RemoveJob(id);
  if (index_ != nullptr) {
    if (auto deleted = index_->DeleteJob(id); !deleted) {
      log_->Error("job index delete failed", {{"id", std::string(id)}, {"error", deleted.error()}});
    }
  }
  {
    std::lock_guard l(mu_);
    if (auto it = jobs_.find(id); it != jobs_.end() && it->second == job) jobs_.erase(it);
  }
  return Fail(Error::New("job_expired", "This job has expired.", json{{"id", std::string(id)}}));
}

Status Service::Authorize(const Call& call, const Job& job) const {
  const Identity& who = call.identity();
  std::string owner, hash;
  {
    std::lock_guard l(*job.mu);
    owner = job.owner_user_id;
    hash = job.anon_session_hash;
  }
  bool allowed;
  if (!owner.empty()) {
    allowed = !who.Empty() && who.user_id == owner;
  } else if (!hash.empty()) {
    allowed = !who.Empty() && who.anon_hash == hash;
  } else {
    allowed = who.Empty();
  }
  if (!allowed) return Fail(NotFound(job.id));
  return Ok();
}

Result<SharedJob> Service::GetForRequest(const Call& call, std::string_view id) {
  MIRELO_ASSIGN_OR_RETURN(SharedJob job, Get(id));
  MIRELO_RETURN_IF_ERROR(Authorize(call, *job));
  return job;
}

Result<ResultFile> Service::OpenResult(const Call& call, std::string_view id) {
  MIRELO_ASSIGN_OR_RETURN(SharedJob job, GetForRequest(call, id));
  std::string status, path;
  {
    std::lock_guard l(*job->mu);
    status = job->status;
    path = job->output_path;
  }
  if (status != kStatusCompleted || path.empty()) {
    return Fail(Error::New("job_not_ready", "The result is not ready for download."));
  }
  const Error gone = Error::New("job_not_ready", "The result file is no longer available.");
  // A link planted at the result path is refused rather than followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(gone);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(gone);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return ResultFile(job, fd, st.st_size);
}

void Service::ExpireOnce() {
  auto swept = store_.ExpireOlderThan(cfg_.job_ttl);
  if (!swept) {
    log_->Error("job expiry failed", {{"error", swept.error()}});
    return;
  }
  if (swept->error) {
    log_->Error("job expiry failed", {{"error", *swept->error}});
    return;
  }
  if (swept->removed.empty()) return;
  {
    std::lock_guard l(mu_);
    for (const auto& name : swept->removed) {
      if (index_ != nullptr && !name.empty()) {
        if (auto deleted = index_->DeleteJob(name); !deleted) {
          log_->Error("job index delete failed", {{"id", name}, {"error", deleted.error()}});
        }
      }
      jobs_.erase(name);
    }
  }
  log_->Info("expired jobs", {{"count", static_cast<int64_t>(swept->removed.size())}});
}

void Service::ExpireLoop(const ctx::Context& ctx) {
  ExpireOnce();
  while (!ctx.WaitFor(std::chrono::seconds(60))) ExpireOnce();
}

int Service::TransferAnonymousJobs(std::string_view anon_hash, std::string_view user_id) {
  auto trim = [](std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return std::string();
    return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
  };
  const std::string hash = trim(anon_hash);
  const std::string user = trim(user_id);
  if (hash.empty() || user.empty()) return 0;
  std::vector<std::string> ids;
  std::set<std::string> seen;
  if (index_ != nullptr) {
    if (auto listed = index_->JobsByAnonHash(hash)) {
      for (auto& id : *listed) {
        if (seen.insert(id).second) ids.push_back(id);
      }
    }
  }
  {
    std::lock_guard l(mu_);
    for (const auto& [id, job] : jobs_) {
      std::lock_guard jl(*job->mu);
      if (job->anon_session_hash == hash && seen.insert(id).second) ids.push_back(id);
    }
  }
  int count = 0;
  for (const auto& id : ids) {
    auto job = Get(id);
    if (!job) continue;
    std::lock_guard l(*(*job)->mu);
    if ((*job)->anon_session_hash != hash || !(*job)->owner_user_id.empty()) continue;
    (*job)->owner_user_id = user;
    (*job)->anon_session_hash.clear();
    PersistLocked(**job);
    ++count;
  }
  return count;
}

// ---- Creation -----------------------------------------------------------

JobOutcome Service::CreateFromAdapter(const Call& call, const Creation& step,
                                      const dataset::Origin& default_origin, bool upload,
                                      std::string_view upload_name) {
  auto id = NewID();
  if (!id) return {nullptr, encerr::WrapInternal()};
  auto dir = store_.PrepareJob(*id);
  if (!dir) {
    log_->Error("job workspace failed", {{"id", *id}, {"error", dir.error()}});
    return {nullptr, encerr::WrapInternal()};
  }
  auto job = std::make_shared<Job>();
  job->id = *id;
  job->dir = *dir;
  job->created_at = job->updated_at = env_.clock->Now();
  if (upload) job->upload_path = *dir + "/input/" + security::SanitizeFilename(upload_name);

  importers::Outcome out = step(*dir);
  const dataset::Info* info =
      out.result && out.result->info ? out.result->info.get() : nullptr;
  job->origin = default_origin;
  if (out.result && (upload || !out.result->origin.kind.empty())) {
    job->origin = out.result->origin;
  }
  if (upload) {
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
  if (!err && info == nullptr) {
    err = Error::New("invalid_source", "The source could not be imported.");
  }
  if (err) {
    job->status = kStatusFailed;
    job->error = ToEncErr(*err);
    FinishCreate(call, job);
    return {job, *err};
  }
  job->status = kStatusUploaded;
  job->input = *info;
  job->source_path = info->source_path;
  FinishCreate(call, job);
  return {job, std::nullopt};
}

JobOutcome Service::CreateFromReader(const Call& call, std::string_view filename,
                                     std::shared_ptr<httpc::BodySource> body) {
  auto adapter = importers_.Get("upload");
  if (!adapter) adapter = std::make_shared<importers::Upload>();
  const std::string name(filename);
  auto step = [&](const std::string& dir) {
    importers::Request req;
    req.job_dir = dir;
    req.filename = name;
    req.body = body;
    req.catalog = gdal_ != nullptr ? gdal_->Catalog() : nullptr;
    req.zip = {static_cast<int>(cfg_.max_zip_files), cfg_.max_uncompressed};
    return adapter->Materialize(call.ctx(), req);
  };
  dataset::Origin origin;
  origin.kind = "upload";
  return CreateFromAdapter(call, step, origin, true, name);
}

JobOutcome Service::CreateFromURL(const Call& call, std::string_view url) {
  auto adapter = importers_.Get("url");
  const std::string address(url);
  auto step = [&](const std::string& dir) -> importers::Outcome {
    if (!adapter) {
      return importers::Outcome::Failure(
          Error::New("unsupported_source", "URL import is not enabled."));
    }
    importers::Request req;
    req.job_dir = dir;
    req.url = address;
    req.catalog = gdal_ != nullptr ? gdal_->Catalog() : nullptr;
    req.zip = {static_cast<int>(cfg_.max_zip_files), cfg_.max_uncompressed};
    return adapter->Materialize(call.ctx(), req);
  };
  dataset::Origin origin;
  origin.kind = "url";
  origin.url = dataset::RedactURL(address);
  return CreateFromAdapter(call, step, origin, false, "");
}

// ---- Inspection ---------------------------------------------------------

Status Service::InspectJob(const Call& call, Job& job, std::future<InvalidCounts>* counting) {
  if (gdal_ == nullptr) return Fail(encerr::RuntimeDown());
  std::string dir, source;
  std::optional<dataset::Info> input;
  {
    std::lock_guard l(*job.mu);
    dir = job.dir;
    source = job.source_path;
    input = job.input;
  }
  MIRELO_ASSIGN_OR_RETURN(gdal::Inspection in,
                          gdal_->Inspect(call.ctx(), dir, source, input ? &*input : nullptr));
  if (counting == nullptr) {
    gdal_->ValidateDataset(call.ctx(), dir, source, &in);
  } else {
    gdal::Runtime::ApplyValidation(&in, {});
  }
  std::lock_guard l(*job.mu);
  job.warnings = in.warnings;
  job.inspection = in;
  if (!job.inspection->errors.empty()) return Fail(gdal::IssueError(job.inspection->errors.front()));
  PersistLocked(job);
  if (counting != nullptr) {
    *counting = std::async(std::launch::async,
                           [rt = gdal_, ctx = call.ctx(), dir, source, in = std::move(in)] {
                             return rt->CountInvalidGeometries(ctx, dir, source, in);
                           });
  }
  return Ok();
}

void Service::FinishValidation(Job& job, std::future<InvalidCounts>& counting) {
  if (!counting.valid()) return;
  const InvalidCounts counts = counting.get();
  if (std::none_of(counts.begin(), counts.end(), [](const auto& n) { return n && *n > 0; })) {
    return;
  }
  std::lock_guard l(*job.mu);
  if (!job.inspection) return;
  job.inspection->warnings.clear();
  job.inspection->errors.clear();
  gdal::Runtime::ApplyValidation(&*job.inspection, counts);
  job.warnings = job.inspection->warnings;
  PersistLocked(job);
}

JobOutcome Service::InspectNew(const Call& call, JobOutcome created) {
  if (!created.ok()) return created;
  Job& job = *created.job;
  std::lock_guard op(*job.op_mu);
  {
    std::lock_guard l(*job.mu);
    job.operation = kOpInspect;
  }
  SetStatus(job, kStatusInspecting);
  if (auto inspected = InspectJob(call, job); !inspected) {
    FailJob(job, inspected.error());
    return {created.job, inspected.error()};
  }
  SetStatus(job, kStatusCompleted);
  return created;
}

JobOutcome Service::InspectUpload(const Call& call, std::string_view filename,
                                  std::shared_ptr<httpc::BodySource> body) {
  return InspectNew(call, CreateFromReader(call, filename, std::move(body)));
}

JobOutcome Service::ValidateUpload(const Call& call, std::string_view filename,
                                   std::shared_ptr<httpc::BodySource> body) {
  JobOutcome out = InspectUpload(call, filename, std::move(body));
  if (out.job) {
    std::lock_guard l(*out.job->mu);
    out.job->operation = kOpValidate;
    PersistLocked(*out.job);
  }
  return out;
}

JobOutcome Service::InspectURL(const Call& call, std::string_view url) {
  // The offer of AI import for text-like sources that fail here plugs in on
  // this result; until it exists the outcome is returned as it is.
  return InspectNew(call, CreateFromURL(call, url));
}

// ---- Output formats -----------------------------------------------------

Result<const gdal::Driver*> Service::LookupOutput(std::string_view format,
                                                  std::string_view dataset_type) const {
  if (gdal_ == nullptr || gdal_->registry() == nullptr) return Fail(encerr::RuntimeDown());
  const gdal::Registry& reg = *gdal_->registry();
  std::string id(format);
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.front()))) id.erase(0, 1);
  if (std::string alias = gdal::AliasDriver(id); !alias.empty()) id = alias;
  const gdal::Driver* found = nullptr;
  for (const auto* list : {&reg.vector_output, &reg.raster_output}) {
    for (const auto& d : *list) {
      if (found == nullptr && strcasecmp(d.id.c_str(), id.c_str()) == 0) found = &d;
    }
  }
  if (found == nullptr) {
    return Fail(Error::New("unsupported_format", "The output format is not supported."));
  }
  if (!dataset_type.empty() && found->kind != "both" && found->kind != dataset_type) {
    return Fail(Error::New("unsupported_format",
                           "The output format is not valid for this dataset type."));
  }
  return found;
}

Status Service::CheckOutputFormat(std::string_view format) const {
  MIRELO_RETURN_IF_ERROR(LookupOutput(format, ""));
  return Ok();
}

}  // namespace mirelo::jobs
