// Workspaces: conversion jobs seen by API clients through a view of their
// own. A client creates one from an upload or a saved source, stores a
// transformation plan on it, previews before and after the plan, converts,
// delivers to a saved destination and downloads the result. Every decision
// about jobs, plans and previews is the job service's; this file reads the
// requests and shapes the answers.
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/access.h"
#include "api/errors.h"
#include "api/handlers.h"
#include "api/job_support.h"
#include "api/json_body.h"
#include "api/workspace_kinds.h"
#include "destination/spec.h"
#include "destinations/store.h"
#include "encerr/error.h"
#include "httpc/body.h"
#include "jobs/identity.h"
#include "jobs/job.h"
#include "jobs/previews.h"
#include "jobs/service.h"
#include "jobs/workspace_transform.h"
#include "source/spec.h"
#include "sources/store.h"
#include "strx/ascii.h"
#include "timex/timex.h"
#include "transform/operation.h"

namespace mirelo::api {
namespace {

using nlohmann::json;

// 2u << 20 is 2,097,152 bytes. This limit applies only to plan bodies, while the other JSON bodies
// here use kJSONBodyLimit.
constexpr std::size_t kWorkspacePlanLimit = 2u << 20;  // 2 MiB

std::string WorkspaceTrim(std::string_view s) { return std::string(strx::TrimSpace(s)); }

// The workspace wording of the two errors that name the job.
encerr::Error WorkspaceErr(const encerr::Error& err) {
  // Only coded errors are reworded. Anything else passes through unchanged, and a reworded error
  // keeps its code and any details, changing only its message.
  auto coded = encerr::As(err);
  if (!coded) return err;
  if (coded->code() == "job_expired") {
    return coded->has_details()
               ? encerr::Error::New("job_expired", "This workspace has expired.", coded->details())
               : encerr::Error::New("job_expired", "This workspace has expired.");
  }
  if (coded->code() == "job_not_found") {
    return coded->has_details()
               ? encerr::Error::New("job_not_found", "Workspace not found.", coded->details())
               : encerr::Error::New("job_not_found", "Workspace not found.");
  }
  return err;
}

// Applies the same rewording to an error object embedded in a job view. A key that is missing or
// not an object is left alone.
void WorkspaceWordingInView(json& view, const char* key) {
  auto it = view.find(key);
  if (it == view.end() || !it->is_object()) return;
  std::string code = it->value("code", "");
  if (code == "job_expired") (*it)["message"] = "This workspace has expired.";
  if (code == "job_not_found") (*it)["message"] = "Workspace not found.";
}

// With no plan, the view has just workspace_id and an empty operations array. In either case,
// clients can rely on operations being an array.
json TransformView(std::string_view id, const jobs::WorkspaceTransform* t) {
  json v = t != nullptr ? jobs::WorkspaceTransformToJSON(*t) : json::object();
  v["workspace_id"] = id;
  if (!v.contains("operations")) v["operations"] = json::array();
  return v;
}

// Derives the workspace view from the public job JSON. It drops the fields and the request
// destination that this view hides, rewords embedded errors, and adds download_url only for a
// completed job with output. expires_at is created_at plus the service's job TTL.
json WorkspaceView(const jobs::Job& job, std::chrono::nanoseconds ttl) {
  json v = jobs::PublicJSON(job);
  for (const char* key : {"preview_url", "ai_import", "preprocess", "preview_crs", "download_url"}) {
    v.erase(key);
  }
  if (auto it = v.find("request"); it != v.end() && it->is_object()) it->erase("destination");
  WorkspaceWordingInView(v, "error");
  WorkspaceWordingInView(v, "destination_error");
  // When only the delivery failed, its error is copied into "error". WriteWorkspace then takes the
  // status code from it.
  if (!v.contains("error") && v.contains("destination_error")) v["error"] = v["destination_error"];
  if (job.status == "completed" && job.output) {
    v["download_url"] = "/api/v1/workspaces/" + job.id + "/download";
  }
  if (!v.contains("origin")) v["origin"] = json{{"kind", ""}};
  v["expires_at"] = timex::Format(job.created_at + ttl);
  v["transformations"] =
      TransformView(job.id, job.workspace_transform ? &*job.workspace_transform : nullptr);
  return v;
}

// "limit" of the table previews: blank is the service default, otherwise a
// decimal integer above zero.
Result<int64_t> ParsePreviewLimit(std::string_view raw) {
  // Examples: " +25 " gives 25, and blank gives 0, which asks for the service default. "0", "-3",
  // "12abc", a lone "+" and values too large for int64 are all refused.
  std::string text = WorkspaceTrim(raw);
  if (text.empty()) return int64_t{0};
  std::string_view digits = text;
  // from_chars does not accept a leading plus sign, so it is stripped by hand. front() is safe
  // here because text is known to be non-empty.
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n <= 0) {
    return Fail(encerr::Error::New("invalid_parameter", "limit must be a positive integer.",
                                   json{{"limit", text}}));
  }
  return n;
}

class WorkspaceHandlers {
 public:
  explicit WorkspaceHandlers(const Server& server) : server_(server) {}

  void Register(HandlerMap& h) const {
    // Each member either writes its own answer and returns Ok, or returns a failure, which is
    // written here after the workspace rewording. The lambdas capture this, so the object has to
    // outlive the map entries.
    auto bind = [&](const char* name, Status (WorkspaceHandlers::*fn)(Request&, Response&) const) {
      h[name] = [this, fn](Request& req, Response& res) {
        Status st = (this->*fn)(req, res);
        if (!st) res.WriteErr(WorkspaceErr(st.error()));
      };
    };
    bind("handleCreateWorkspace", &WorkspaceHandlers::Create);
    bind("handleGetWorkspace", &WorkspaceHandlers::Get);
    bind("handleGetWorkspaceTransformations", &WorkspaceHandlers::GetPlan);
    bind("handlePutWorkspaceTransformations", &WorkspaceHandlers::PutPlan);
    bind("handleWorkspaceDataPreview", &WorkspaceHandlers::DataPreview);
    bind("handleWorkspaceTransformPreview", &WorkspaceHandlers::TransformPreview);
    bind("handleWorkspaceSpatialPreview", &WorkspaceHandlers::SpatialPreview);
    bind("handleWorkspaceTransformSpatialPreview", &WorkspaceHandlers::TransformSpatialPreview);
    bind("handleConvertWorkspace", &WorkspaceHandlers::Convert);
    bind("handleDeliverWorkspace", &WorkspaceHandlers::Deliver);
    bind("handleDownloadWorkspace", &WorkspaceHandlers::Download);
    bind("handleTransformationCatalog", &WorkspaceHandlers::Catalog);
  }

 private:
  // Answers the job's view: a failed job or a call error takes the status
  // of its error code, else 201 for a creation and 200 otherwise.
  void WriteWorkspace(Response& res, const jobs::JobOutcome& out, bool created) const {
    // With no job to show, the answer is the reworded error, or an internal error when none was
    // given.
    if (!out.job) {
      res.WriteErr(out.error ? WorkspaceErr(*out.error) : encerr::WrapInternal());
      return;
    }
    jobs::Job snap = jobs::Service::Snapshot(*out.job);
    json view = WorkspaceView(snap, server_.services().jobs->config().job_ttl);
    bool failed = snap.status == "failed";
    if (!out.error && !failed) {
      res.WriteJSON(created ? 201 : 200, view);
      return;
    }
    // The status comes from the view's own error code when it has one. Otherwise it comes from the
    // call's error, which is then attached to the view. If neither exists, it falls back to
    // internal_error. For example, a failed job whose view error code is job_expired is answered
    // with HttpStatus("job_expired").
    std::string code = "internal_error";
    if (auto it = view.find("error"); it != view.end() && it->is_object() && it->value("code", "") != "") {
      code = it->value("code", "");
    } else if (out.error) {
      if (auto coded = encerr::As(WorkspaceErr(*out.error))) {
        code = coded->code();
        view["error"] = encerr::ToJSON(*coded);
      }
    }
    res.WriteJSON(HttpStatus(code), view);
  }

  // A JSON body of a create, deliver or convert request: empty reads as an
  // empty record.
  static Result<json> ReadRecord(Request& req, std::size_t limit) {
    MIRELO_ASSIGN_OR_RETURN(json body, req.DecodeJSON(limit, true));
    if (!IsRecordBody(body)) return Fail(UnreadableJSON());
    // A null body becomes {}, so later member lookups see an object.
    if (body.is_null()) body = json::object();
    return body;
  }

  // Returns the member re-serialised as JSON text, or "" when it is absent. For example,
  // {"source_resource":{"path":"a"}} yields {"path":"a"}.
  static std::string RawMember(const json& body, const char* key, bool* present) {
    auto it = body.find(key);
    *present = it != body.end();
    return *present ? it->dump() : std::string();
  }

  // Matches the trimmed, lower-cased Content-Type by prefix, so "Application/JSON; charset=utf-8"
  // counts as JSON.
  static bool IsJSONRequest(const Request& req) {
    return strx::Lower(strx::TrimSpace(req.headers.Get("Content-Type"))).starts_with("application/json");
  }

  Status Create(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    // A non-JSON request is an upload form. Only the JSON, saved-source path needs the
    // sources:read scope. The scratch directory lives until the handler returns, which covers the
    // inspection.
    if (!IsJSONRequest(req)) {
      ScratchDir dir;
      MIRELO_ASSIGN_OR_RETURN(UploadForm upload, RequireFile(server_, req, dir));
      MIRELO_ASSIGN_OR_RETURN(std::shared_ptr<httpc::BodySource> body, OpenUpload(*upload.file));
      WriteWorkspace(res, svc->InspectUpload(CallOf(req), upload.file->filename, body), true);
      return Ok();
    }
    MIRELO_ASSIGN_OR_RETURN(Principal who, RequireScope(req, "sources:read"));
    MIRELO_ASSIGN_OR_RETURN(json body, ReadRecord(req, kJSONBodyLimit));
    std::string source_id;
    // A source_id that TextField rejects is reported as unreadable JSON. A value that is blank
    // after trimming gets a separate invalid_parameter error.
    if (!TextField(body, "source_id", &source_id)) return Fail(UnreadableJSON());
    source_id = WorkspaceTrim(source_id);
    if (source_id.empty()) return Fail(encerr::Error::New("invalid_parameter", "source_id is required."));
    sources::Store* store = server_.services().sources;
    // A server without a source store answers here as if the source were not found.
    if (store == nullptr) return Fail(encerr::Error::New("source_not_found", "Source not found."));
    MIRELO_ASSIGN_OR_RETURN(sources::Source saved, store->Get(source_id, who.user_id));
    // Only the saved type is read from the record, and its secrets are cleared first.
    saved.secrets.Clear();
    if (!WorkspaceSourceKind(saved.type)) {
      return Fail(encerr::Error::New("invalid_source",
                                     "This source type cannot be imported through the Workspace API.",
                                     json{{"type", saved.type}}));
    }
    bool has_resource = false;
    source::Spec spec;
    spec.type = saved.type;
    spec.source_id = source_id;
    // The spec carries the saved id and type, plus the client's source_resource as raw JSON text.
    // That text is empty when the member is absent.
    spec.configuration = RawMember(body, "source_resource", &has_resource);
    WriteWorkspace(res, svc->InspectSaved(CallOf(req), &spec), true);
    return Ok();
  }

  // Wraps the job in an outcome with no call error. The answer is then 200, or the job's error
  // status when the job has failed.
  Status Get(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    MIRELO_ASSIGN_OR_RETURN(jobs::SharedJob job, svc->GetForRequest(CallOf(req), req.PathValue("id")));
    jobs::JobOutcome out;
    out.job = std::move(job);
    WriteWorkspace(res, out, false);
    return Ok();
  }

  Status GetPlan(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    MIRELO_ASSIGN_OR_RETURN(jobs::SharedJob job, svc->GetForRequest(CallOf(req), req.PathValue("id")));
    // The plan is looked up by the snapshot's id rather than the raw path value.
    jobs::Job snap = jobs::Service::Snapshot(*job);
    MIRELO_ASSIGN_OR_RETURN(jobs::WorkspaceTransform plan,
                            svc->GetWorkspaceTransform(CallOf(req), snap.id));
    res.WriteJSON(200, TransformView(snap.id, &plan));
    return Ok();
  }

  Status PutPlan(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    // The body is read and the plan parsed before the job is touched. The answer shows the plan as
    // the service stored it, not as it was sent.
    MIRELO_ASSIGN_OR_RETURN(json body, ReadRecord(req, kWorkspacePlanLimit));
    MIRELO_ASSIGN_OR_RETURN(jobs::WorkspaceTransform plan, jobs::WorkspaceTransformFromJSON(body));
    std::string id(req.PathValue("id"));
    MIRELO_ASSIGN_OR_RETURN(jobs::WorkspaceTransform stored,
                            svc->SetWorkspaceTransform(CallOf(req), id, plan));
    res.WriteJSON(200, TransformView(id, &stored));
    return Ok();
  }

  // The preview layer: the only inspected layer when none is named, a
  // refusal naming them all when there are several.
  Result<std::string> PreviewLayer(jobs::Service* svc, Request& req) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::SharedJob job, svc->GetForRequest(CallOf(req), req.PathValue("id")));
    jobs::Job snap = jobs::Service::Snapshot(*job);
    std::string requested = WorkspaceTrim(req.Query("layer"));
    if (requested.empty() && snap.inspection && !snap.inspection->layers.empty()) {
      if (snap.inspection->layers.size() == 1) return snap.inspection->layers.front().name;
      return Fail(encerr::Error::New("invalid_parameter", "Select a layer. This workspace has multiple layers.",
                                     json{{"layers", jobs::LayerNames(&*snap.inspection)}}));
    }
    return requested;
  }

  // Renames job_id to workspace_id. Every other field of the result is kept.
  static json TablePreview(jobs::DataPreviewResult p) {
    json j = jobs::ToJSON(p);
    j.erase("job_id");
    j["workspace_id"] = p.job_id;
    return j;
  }

  Status DataPreview(Request& req, Response& res) const { return Table(req, res, false); }
  Status TransformPreview(Request& req, Response& res) const { return Table(req, res, true); }

  Status Table(Request& req, Response& res, bool transformed) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    // The layer is resolved before the limit is parsed, so a multiple-layer refusal wins over a
    // bad limit.
    MIRELO_ASSIGN_OR_RETURN(std::string layer, PreviewLayer(svc, req));
    MIRELO_ASSIGN_OR_RETURN(int64_t limit, ParsePreviewLimit(req.Query("limit")));
    jobs::DataPreviewRequest r{.layer = layer, .limit = limit};
    std::string id(req.PathValue("id"));
    MIRELO_ASSIGN_OR_RETURN(jobs::DataPreviewResult p, transformed
                                                           ? svc->TransformDataPreview(CallOf(req), id, r)
                                                           : svc->DataPreview(CallOf(req), id, r));
    res.WriteJSON(200, TablePreview(std::move(p)));
    return Ok();
  }

  static json MapView(const jobs::SpatialPreviewResult& p, const jobs::SpatialPreviewView& view) {
    // The GeoJSON is parsed without throwing. Malformed text becomes null rather than failing the
    // call.
    json geojson = json::parse(view.geojson, nullptr, false);
    if (geojson.is_discarded()) geojson = nullptr;
    return json{{"workspace_id", p.job_id},
                {"layer", p.layer},
                {"source_crs", p.source_crs},
                {"preview_crs", p.display_crs},
                {"returned_count", view.preview_feature_count},
                {"feature_count", view.feature_count},
                {"truncated", view.truncated},
                {"geojson", std::move(geojson)}};
  }

  Status SpatialPreview(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    MIRELO_ASSIGN_OR_RETURN(std::string layer, PreviewLayer(svc, req));
    jobs::SpatialPreviewRequest r;
    // An empty layer leaves the request's layer list empty.
    if (!layer.empty()) r.layers = {layer};
    MIRELO_ASSIGN_OR_RETURN(jobs::SpatialPreviewResult p,
                            svc->SpatialPreview(CallOf(req), req.PathValue("id"), r));
    if (!p.original) return Fail(encerr::Error::New("gdal_failed", "The map preview could not be generated."));
    res.WriteJSON(200, MapView(p, *p.original));
    return Ok();
  }

  Status TransformSpatialPreview(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    MIRELO_ASSIGN_OR_RETURN(std::string layer, PreviewLayer(svc, req));
    MIRELO_ASSIGN_OR_RETURN(jobs::SpatialPreviewResult p,
                            svc->TransformSpatialPreview(CallOf(req), req.PathValue("id"), layer));
    // Prefers the transformed map and falls back to the original one. An error is returned only
    // when neither exists.
    const jobs::SpatialPreviewView* view = p.result ? &*p.result : p.original ? &*p.original : nullptr;
    if (view == nullptr) {
      return Fail(encerr::Error::New("conversion_failed", "The transformation could not be previewed."));
    }
    res.WriteJSON(200, MapView(p, *view));
    return Ok();
  }

  // The conversion request of a convert call: JSON when the Content-Type is
  // blank or starts with "application/json" as written, else a form.
  Result<jobs::ConvertRequest> ParseConvert(Request& req, ScratchDir& dir) const {
    std::string type = WorkspaceTrim(req.headers.Get("Content-Type"));
    if (type.empty() || type.starts_with("application/json")) {
      MIRELO_ASSIGN_OR_RETURN(json body, ReadRecord(req, kJSONBodyLimit));
      MIRELO_ASSIGN_OR_RETURN(jobs::ConvertRequest request, jobs::RequestFromJSON(body));
      request.destination.reset();
      return request;
    }
    MIRELO_ASSIGN_OR_RETURN(MultipartForm form,
                            ParseUploadForm(server_, req, dir, "Expected JSON or a multipart form."));
    jobs::ConvertRequest request;
    // The form path fills only the output format, the target CRS and the layers.
    request.output_format = FormValue(form, req, "output_format");
    request.target_crs = FormValue(form, req, "target_crs");
    request.layers = ParseLayers(form);
    return request;
  }

  Status Convert(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    ScratchDir dir;
    MIRELO_ASSIGN_OR_RETURN(jobs::ConvertRequest request, ParseConvert(req, dir));
    WriteWorkspace(res, svc->Convert(CallOf(req), req.PathValue("id"), "", nullptr, request), false);
    return Ok();
  }

  // Follows Create's pattern: it reads and checks the saved destination, clears its secrets, and
  // passes on the client's destination_target as raw JSON text.
  Status Deliver(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    MIRELO_ASSIGN_OR_RETURN(Principal who, RequireScope(req, "destinations:read"));
    MIRELO_ASSIGN_OR_RETURN(json body, ReadRecord(req, kJSONBodyLimit));
    std::string destination_id;
    if (!TextField(body, "destination_id", &destination_id)) return Fail(UnreadableJSON());
    destination_id = WorkspaceTrim(destination_id);
    if (destination_id.empty()) {
      return Fail(encerr::Error::New("invalid_parameter", "destination_id is required."));
    }
    destinations::Store* store = server_.services().destinations;
    if (store == nullptr) return Fail(encerr::Error::New("destination_not_found", "Destination not found."));
    MIRELO_ASSIGN_OR_RETURN(destinations::Destination saved, store->Get(destination_id, who.user_id));
    saved.secrets.Clear();
    if (!WorkspaceDestinationKind(saved.type)) {
      return Fail(encerr::Error::New("invalid_destination",
                                     "This destination type cannot be used through the Workspace API.",
                                     json{{"type", saved.type}}));
    }
    bool has_target = false;
    destination::Spec spec;
    spec.type = saved.type;
    spec.destination_id = destination_id;
    spec.configuration = RawMember(body, "destination_target", &has_target);
    jobs::JobOutcome out = svc->Deliver(CallOf(req), req.PathValue("id"), &spec);
    if (out.error) {
      auto coded = encerr::As(*out.error);
      // Only job_not_ready gets delivery-specific wording, and any details are kept. WorkspaceErr
      // leaves this code untouched.
      if (coded && coded->code() == "job_not_ready") {
        out.error = coded->has_details()
                        ? encerr::Error::New("job_not_ready", "Convert the workspace before delivering the result.",
                                             coded->details())
                        : encerr::Error::New("job_not_ready", "Convert the workspace before delivering the result.");
      }
    }
    WriteWorkspace(res, out, false);
    return Ok();
  }

  Status Download(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    MIRELO_ASSIGN_OR_RETURN(jobs::ResultFile file, svc->OpenResult(CallOf(req), req.PathValue("id")));
    jobs::Job snap = jobs::Service::Snapshot(*file.job());
    // The download name falls back to "mirelo-output" when the output has no filename.
    std::string name = snap.output && !snap.output->filename.empty() ? snap.output->filename
                                                                      : "mirelo-output";
    // The result file moves into an object that the response holds. The /proc/self/fd path is
    // usable only while that descriptor stays open, that is, until the file has been sent.
    auto held = std::make_shared<jobs::ResultFile>(std::move(file));
    res.SendFile("/proc/self/fd/" + std::to_string(held->fd()), "application/octet-stream");
    res.headers.Set("Content-Disposition", ContentDisposition(name));
    // Content-Length comes from the recorded output size, and is set only when the job records an
    // output.
    if (snap.output) res.headers.Set("Content-Length", std::to_string(snap.output->size));
    res.hold = std::move(held);
    return Ok();
  }

  Status Catalog(Request&, Response& res) const {
    res.WriteJSON(200, transform::CatalogToJSON(transform::PublicCatalog()));
    return Ok();
  }

  const Server& server_;
};

}  // namespace

// Every registered entry captures the shared handler set. The inner lambdas hold a raw this, so
// the set must live as long as any entry does.
void RegisterWorkspaceHandlers(const Server& server, HandlerMap& handlers) {
  auto set = std::make_shared<WorkspaceHandlers>(server);
  HandlerMap local;
  set->Register(local);
  for (auto& [name, h] : local) {
    handlers[name] = [set, h](Request& req, Response& res) { h(req, res); };
  }
}

}  // namespace mirelo::api
