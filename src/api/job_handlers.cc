// Conversion jobs: inspect, validate, convert and reproject an upload or an
// existing job, read a job, download its result, deliver it afterwards, and
// the format catalogue.
#include <nlohmann/json.hpp>

#include "api/access.h"
#include "api/errors.h"
#include "api/handlers.h"
#include "api/job_support.h"
#include "api/json_body.h"
#include "api/pipeline_guards.h"
#include "destination/spec.h"
#include "gdal/catalog.h"
#include "gdal/runtime.h"
#include "httpc/body.h"
#include "jobs/identity.h"
#include "jobs/job.h"
#include "jobs/service.h"
#include "strx/ascii.h"

namespace mirelo::api {
namespace {

// What a convert or reproject request carries.
struct ProcessInput {
  std::string job_id;
  std::string filename;
  std::shared_ptr<httpc::BodySource> file;
  jobs::ConvertRequest request;
};

class JobHandlers {
 public:
  explicit JobHandlers(const Server& server) : server_(server) {}

  void Register(HandlerMap& h) const {
    auto bind = [&](const char* name, Status (JobHandlers::*fn)(Request&, Response&) const) {
      h[name] = [this, fn](Request& req, Response& res) {
        Status st = (this->*fn)(req, res);
        if (!st) res.WriteErr(st.error());
      };
    };
    bind("handleInspect", &JobHandlers::Inspect);
    bind("handleValidate", &JobHandlers::Validate);
    bind("handleConvert", &JobHandlers::Convert);
    bind("handleReproject", &JobHandlers::Reproject);
    bind("handleFormats", &JobHandlers::Formats);
    bind("handleGetJob", &JobHandlers::GetJob);
    bind("handleDownload", &JobHandlers::Download);
    bind("handleDestination", &JobHandlers::Destination);
  }

 private:
  Status Inspect(Request& req, Response& res) const { return Upload(req, res, false); }
  Status Validate(Request& req, Response& res) const { return Upload(req, res, true); }

  Status Upload(Request& req, Response& res, bool validate) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    ScratchDir dir;
    MIRELO_ASSIGN_OR_RETURN(UploadForm upload, RequireFile(server_, req, dir));
    MIRELO_ASSIGN_OR_RETURN(std::shared_ptr<httpc::BodySource> body, OpenUpload(*upload.file));
    jobs::Call call = CallOf(req);
    jobs::JobOutcome out = validate ? svc->ValidateUpload(call, upload.file->filename, body)
                                    : svc->InspectUpload(call, upload.file->filename, body);
    WriteOutcome(res, out);
    return Ok();
  }

  Result<ProcessInput> ParseProcess(Request& req, ScratchDir& dir) const {
    ProcessInput in;
    if (req.headers.Get("Content-Type").starts_with("application/json")) {
      MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, req.DecodeJSON(kJSONBodyLimit));
      if (!body.is_object()) return Fail(UnreadableJSON());
      std::string job_id;
      if (!TextField(body, "job_id", &job_id)) return Fail(UnreadableJSON());
      auto request = jobs::RequestFromJSON(body);
      if (!request) return Fail(UnreadableJSON());
      in.job_id = std::string(strx::TrimSpace(job_id));
      in.request = std::move(*request);
      return in;
    }
    MIRELO_ASSIGN_OR_RETURN(MultipartForm form,
                            ParseUploadForm(server_, req, dir, "Expected JSON or a multipart form."));
    in.request.output_format = FormValue(form, req, "output_format");
    in.request.target_crs = FormValue(form, req, "target_crs");
    in.request.layers = ParseLayers(form);
    in.job_id = std::string(strx::TrimSpace(FormValue(form, req, "job_id")));
    if (const UploadedFile* file = form.File("file")) {
      in.filename = file->filename;
      MIRELO_ASSIGN_OR_RETURN(in.file, OpenUpload(*file));
    }
    return in;
  }

  Status Convert(Request& req, Response& res) const { return Process(req, res, false); }
  Status Reproject(Request& req, Response& res) const { return Process(req, res, true); }

  Status Process(Request& req, Response& res, bool reproject) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    ScratchDir dir;
    MIRELO_ASSIGN_OR_RETURN(ProcessInput in, ParseProcess(req, dir));
    jobs::Call call = CallOf(req);
    jobs::JobOutcome out =
        reproject ? svc->Reproject(call, in.job_id, in.filename, in.file, in.request)
                  : svc->Convert(call, in.job_id, in.filename, in.file, in.request);
    WriteOutcome(res, out);
    return Ok();
  }

  Status Formats(Request&, Response& res) const {
    const gdal::Runtime* runtime = server_.services().gdal;
    gdal::FormatCatalog catalog =
        gdal::PublicCatalog(runtime != nullptr ? runtime->registry() : nullptr);
    res.WriteJSON(200, gdal::ToJSON(catalog));
    return Ok();
  }

  Status GetJob(Request& req, Response& res) const {
    // Saved Jobs share this path: the caller's saved Job first, else a
    // conversion job.
    if (WriteSavedJob(server_, req, res)) return Ok();
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    MIRELO_ASSIGN_OR_RETURN(jobs::SharedJob job, svc->GetForRequest(CallOf(req), req.PathValue("id")));
    jobs::JobOutcome out;
    out.job = std::move(job);
    WriteOutcome(res, out);
    return Ok();
  }

  Status Download(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    MIRELO_ASSIGN_OR_RETURN(jobs::ResultFile file, svc->OpenResult(CallOf(req), req.PathValue("id")));
    jobs::Job snap = jobs::Service::Snapshot(*file.job());
    std::string name = snap.output && !snap.output->filename.empty() ? snap.output->filename
                                                                      : "mirelo-output";
    auto held = std::make_shared<jobs::ResultFile>(std::move(file));
    res.SendFile("/proc/self/fd/" + std::to_string(held->fd()), "application/octet-stream");
    res.headers.Set("Content-Disposition", ContentDisposition(name));
    if (snap.output) res.headers.Set("Content-Length", std::to_string(snap.output->size));
    res.hold = std::move(held);
    return Ok();
  }

  Status Destination(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, req.DecodeJSON(kJSONBodyLimit, true));
    if (!IsRecordBody(body)) return Fail(UnreadableJSON());
    destination::Spec spec;
    if (!body.is_null() && !body.empty()) {
      auto parsed = destination::SpecFromJSON(body);
      if (!parsed) return Fail(UnreadableJSON());
      spec = std::move(*parsed);
    }
    WriteOutcome(res, svc->Deliver(CallOf(req), req.PathValue("id"), &spec));
    return Ok();
  }

  const Server& server_;
};

}  // namespace

void RegisterJobHandlers(const Server& server, HandlerMap& handlers) {
  auto set = std::make_shared<JobHandlers>(server);
  HandlerMap local;
  set->Register(local);
  for (auto& [name, h] : local) {
    handlers[name] = [set, h](Request& req, Response& res) { h(req, res); };
  }
}

}  // namespace mirelo::api
