// Conversion jobs: inspect, validate, convert and reproject an upload or an
// existing job, read a job, download its result, deliver it afterwards, and
// the format catalogue.
#include <fstream>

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
#include "jobs/python_step.h"
#include "jobs/service.h"
#include "strx/ascii.h"

namespace mirelo::api {
namespace {

// What a convert or reproject request carries.
struct ProcessInput {
  std::string job_id;
  std::string filename;
  // Stays null for a JSON body and for a form without a "file" part; the service then gets only
  // job_id and the request.
  std::shared_ptr<httpc::BodySource> file;
  jobs::ConvertRequest request;
};

// What a pre-process request carries.
struct PreprocessBody {
  std::string script;
  std::string filename;
};

// 2 << 20 is 2,097,152 bytes. Pre-process JSON bodies get this cap instead of kJSONBodyLimit
// because the script text travels inline.
constexpr std::size_t kPreprocessJSONLimit = std::size_t{2} << 20;

// Holds only a reference to the Server and looks up the job service again on each call, so a
// handler sees whichever service the server carries at that moment.
class JobHandlers {
 public:
  explicit JobHandlers(const Server& server) : server_(server) {}

  void Register(HandlerMap& h) const {
    // Wraps each member handler so a failed Status is written with WriteErr, while a successful
    // one has already written its own answer. The inner lambda captures this, so the JobHandlers
    // object must outlive the map entries.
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
    bind("handlePreprocess", &JobHandlers::Preprocess);
  }

 private:
  Status Inspect(Request& req, Response& res) const { return Upload(req, res, false); }
  Status Validate(Request& req, Response& res) const { return Upload(req, res, true); }

  // The ScratchDir is declared before the form, so the spooled upload stays on disk until this
  // call returns, after the service has consumed the body.
  Status Upload(Request& req, Response& res, bool validate) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    ScratchDir dir;
    MIRELO_ASSIGN_OR_RETURN(UploadForm upload, RequireFile(server_, req, dir));
    MIRELO_ASSIGN_OR_RETURN(std::shared_ptr<httpc::BodySource> body, OpenUpload(*upload.file));
    jobs::Call call = CallOf(req);
    // Any error travels inside the outcome, and WriteOutcome writes it next to the job view, so
    // the handler itself still returns Ok.
    jobs::JobOutcome out = validate ? svc->ValidateUpload(call, upload.file->filename, body)
                                    : svc->InspectUpload(call, upload.file->filename, body);
    WriteOutcome(res, out);
    return Ok();
  }

  Result<ProcessInput> ParseProcess(Request& req, ScratchDir& dir) const {
    ProcessInput in;
    // A prefix test, so "application/json; charset=utf-8" also takes the JSON path. Every other
    // content type is parsed as a multipart form.
    if (req.headers.Get("Content-Type").starts_with("application/json")) {
      MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, req.DecodeJSON(kJSONBodyLimit));
      if (!body.is_object()) return Fail(UnreadableJSON());
      std::string job_id;
      // TextField fails only when job_id is present with a non-text type. A missing job_id leaves
      // the id empty.
      if (!TextField(body, "job_id", &job_id)) return Fail(UnreadableJSON());
      auto request = jobs::RequestFromJSON(body);
      if (!request) return Fail(UnreadableJSON());
      in.job_id = std::string(strx::TrimSpace(job_id));
      in.request = std::move(*request);
      return in;
    }
    MIRELO_ASSIGN_OR_RETURN(MultipartForm form,
                            ParseUploadForm(server_, req, dir, "Expected JSON or a multipart form."));
    // Each option comes from the form field, else from the query parameter of the same name.
    // Layers are read from the form only.
    in.request.output_format = FormValue(form, req, "output_format");
    in.request.target_crs = FormValue(form, req, "target_crs");
    in.request.layers = ParseLayers(form);
    // Trimmed. A form with neither a job_id nor a file part passes both on empty.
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
    // The runtime may be absent, in which case PublicCatalog is given a null registry.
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
    // Reads the job once into a copy, so the name and the size below come from the same state.
    jobs::Job snap = jobs::Service::Snapshot(*file.job());
    // An output with no name, or no output at all, downloads as "mirelo-output".
    std::string name = snap.output && !snap.output->filename.empty() ? snap.output->filename
                                                                      : "mirelo-output";
    // res.hold keeps the ResultFile alive after this return, so the descriptor named by the
    // /proc/self/fd path stays open while the file is sent.
    auto held = std::make_shared<jobs::ResultFile>(std::move(file));
    res.SendFile("/proc/self/fd/" + std::to_string(held->fd()), "application/octet-stream");
    res.headers.Set("Content-Disposition", ContentDisposition(name));
    // Content-Length is set only when output metadata exists.
    if (snap.output) res.headers.Set("Content-Length", std::to_string(snap.output->size));
    res.hold = std::move(held);
    return Ok();
  }

  Status Destination(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, req.DecodeJSON(kJSONBodyLimit, true));
    if (!IsRecordBody(body)) return Fail(UnreadableJSON());
    destination::Spec spec;
    // A null body or {} keeps a default-constructed Spec, and Deliver is always given a spec
    // pointer, never null.
    if (!body.is_null() && !body.empty()) {
      auto parsed = destination::SpecFromJSON(body);
      if (!parsed) return Fail(UnreadableJSON());
      spec = std::move(*parsed);
    }
    WriteOutcome(res, svc->Deliver(CallOf(req), req.PathValue("id"), &spec));
    return Ok();
  }

  // The script and its file name, from a multipart form or a JSON object.
  Result<PreprocessBody> ParsePreprocessBody(Request& req, ScratchDir& dir) const {
    PreprocessBody out;
    if (req.headers.Get("Content-Type").starts_with("multipart/form-data")) {
      auto form = ParseUploadForm(server_, req, dir, "Expected a Python script.");
      if (!form) {
        // A script upload that is too large is reported as invalid_parameter with its own message,
        // not as upload_too_large.
        if (form.error().code() == "upload_too_large") {
          return Fail(encerr::Error::New("invalid_parameter", "The Python script is too large."));
        }
        return Fail(encerr::Error::New("invalid_parameter", "Expected a Python script."));
      }
      // The first non-blank of filename or script_filename, each taken from the form and then from
      // the query, trimmed.
      out.filename = FirstFormValue(*form, req, {"filename", "script_filename"});
      const UploadedFile* part = form->File("script");
      if (part == nullptr) {
        // Without a script file part, the script text comes from the script or script_content
        // field. FirstFormValue trims it.
        out.script = FirstFormValue(*form, req, {"script", "script_content"});
        return out;
      }
      // One byte past the limit tells an oversized script from one of
      // exactly the limit.
      std::ifstream in(part->path, std::ios::binary);
      // Reads at most limit+1 bytes. For example, with a limit of 100, a 500-byte file leaves 101
      // bytes here after the resize below.
      out.script.resize(static_cast<size_t>(jobs::kMaxPythonScriptBytes) + 1);
      in.read(out.script.data(), static_cast<std::streamsize>(out.script.size()));
      // A short read sets only eof and fail, not bad, so this fails only for a file that did not
      // open or a real I/O error.
      if (in.bad() || !in.is_open()) {
        return Fail(encerr::Error::New("invalid_parameter", "The Python script could not be read."));
      }
      out.script.resize(static_cast<size_t>(in.gcount()));
      // A filename form field takes precedence over the name the part was uploaded with.
      if (out.filename.empty()) out.filename = part->filename;
      return out;
    }
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, req.DecodeJSON(kPreprocessJSONLimit, true));
    if (!IsRecordBody(body)) return Fail(UnreadableJSON());
    // A null body yields an empty script and an empty filename.
    if (body.is_null()) return out;
    std::string script, content, filename, script_filename;
    if (!TextField(body, "script", &script) || !TextField(body, "script_content", &content) ||
        !TextField(body, "filename", &filename) ||
        !TextField(body, "script_filename", &script_filename)) {
      return Fail(UnreadableJSON());
    }
    // A non-empty script wins over script_content. Unlike the multipart path, the script text is
    // not trimmed here.
    out.script = !script.empty() ? std::move(script) : std::move(content);
    std::string_view name = strx::TrimSpace(filename);
    out.filename = std::string(name.empty() ? strx::TrimSpace(script_filename) : name);
    return out;
  }

  Status Preprocess(Request& req, Response& res) const {
    // Checked before the body is parsed, so an unauthenticated request never spools a form.
    MIRELO_RETURN_IF_ERROR(RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    ScratchDir dir;
    MIRELO_ASSIGN_OR_RETURN(PreprocessBody body, ParsePreprocessBody(req, dir));
    jobs::JobOutcome out =
        svc->Preprocess(CallOf(req), req.PathValue("id"), body.script, body.filename);
    // Unlike the other handlers, an outcome error is returned as a failure, so bind writes it with
    // WriteErr and no job view is sent.
    if (out.error) return Fail(*out.error);
    WriteOutcome(res, out);
    return Ok();
  }

  // A reference, so the Server must outlive every registered handler.
  const Server& server_;
};

}  // namespace

void RegisterJobHandlers(const Server& server, HandlerMap& handlers) {
  // Each wrapper captures this shared_ptr, which keeps the JobHandlers object, and the this its
  // lambdas hold, alive for as long as any registered handler exists.
  auto set = std::make_shared<JobHandlers>(server);
  HandlerMap local;
  set->Register(local);
  for (auto& [name, h] : local) {
    handlers[name] = [set, h](Request& req, Response& res) { h(req, res); };
  }
}

}  // namespace mirelo::api
