// Field sync over HTTP: the remote projects of a saved QFieldCloud or
// Mergin Maps source, and the state and files of a Sync Job (reset,
// reinitialise after the caller confirmed the schema, list, download).
//
// The owner is always the signed-in caller, so another user's source or
// Job answers exactly like a missing one.
#include <nlohmann/json.hpp>

#include "api/access.h"
#include "api/errors.h"
#include "api/handlers.h"
#include "pipelines/service.h"
#include "source/project.h"
#include "sync/files.h"
#include "sync/records.h"

namespace mirelo::api {

namespace {

using nlohmann::json;

// Each handler fetches the pipelines service through this; an unset service becomes an
// internal_error answer instead of a null pointer use.
Result<pipelines::Service*> FieldSyncService(const Server& server) {
  if (server.services().pipelines == nullptr) {
    return Fail(encerr::Error::New("internal_error", "Job storage is unavailable."));
  }
  return server.services().pipelines;
}

// Returns "" for a non-object body, a missing key or a non-string value, so {"schema": 5} reads
// the same as no schema at all.
std::string TextMember(const json& body, const char* key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// The schema a Sync Job's target names; empty when it names none.
std::string TargetSchema(const std::string& target) {
  // With exceptions turned off, malformed JSON parses to a discarded value, which is not an
  // object, so TextMember returns "".
  json j = json::parse(target, nullptr, false);
  return TextMember(j, "schema");
}

class FieldSyncHandlers {
 public:
  explicit FieldSyncHandlers(const Server& server) : server_(server) {}

  // Each route wraps one const member: the member writes its own success answer, and the wrapper
  // writes any failed Status as the error response.
  void Register(HandlerMap& h) const {
    auto bind = [&](const char* name, Status (FieldSyncHandlers::*fn)(Request&, Response&) const) {
      // Captures this, so the entries are only usable while this object lives;
      // RegisterFieldSyncHandlers keeps it alive through a shared_ptr.
      h[name] = [this, fn](Request& req, Response& res) {
        Status st = (this->*fn)(req, res);
        if (!st) res.WriteErr(st.error());
      };
    };
    bind("handleListSourceProjects", &FieldSyncHandlers::ListProjects);
    bind("handleInspectSourceProject", &FieldSyncHandlers::InspectProject);
    bind("handleResetPipelineSync", &FieldSyncHandlers::Reset);
    bind("handleReinitializePipelineSync", &FieldSyncHandlers::Reinitialize);
    bind("handleListPipelineSyncFiles", &FieldSyncHandlers::ListFiles);
    bind("handleDownloadPipelineSyncFile", &FieldSyncHandlers::Download);
  }

 private:
  Status ListProjects(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(pipelines::Service * svc, FieldSyncService(server_));
    MIRELO_ASSIGN_OR_RETURN(std::vector<sync::Project> projects,
                            svc->ListSourceProjects(ctx::Context::Background(), req.PathValue("id"), p.user_id));
    json list = json::array();
    for (const sync::Project& project : projects) list.push_back(sync::ProjectToJSON(project));
    res.WriteJSON(200, json{{"projects", list}});
    return Ok();
  }

  Status InspectProject(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(pipelines::Service * svc, FieldSyncService(server_));
    Result<json> body = req.DecodeJSON(kJSONBodyLimit, true);
    // An object or a JSON null passes; null yields an all-empty selection because TextMember
    // returns "" for it.
    if (!body || !(body->is_object() || body->is_null())) return Fail(UnreadableJSON());
    // Positional aggregate initialisation, so the six values must stay in ProjectResource's member
    // order.
    const source::ProjectResource selection{
        TextMember(*body, "project_id"), TextMember(*body, "project_name"), TextMember(*body, "project_path"),
        TextMember(*body, "gpkg"),       TextMember(*body, "gpkg_path"),    TextMember(*body, "direction")};
    MIRELO_ASSIGN_OR_RETURN(
        sync::ProjectInfo info,
        svc->InspectSourceProject(ctx::Context::Background(), req.PathValue("id"), p.user_id, selection));
    res.WriteJSON(200, sync::ProjectInfoToJSON(info));
    return Ok();
  }

  Status Reset(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(pipelines::Service * svc, FieldSyncService(server_));
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_RETURN_IF_ERROR(svc->ResetSync(req.PathValue("id"), p.user_id));
    res.WriteJSON(200, json{{"ok", true}});
    return Ok();
  }

  Status Reinitialize(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(pipelines::Service * svc, FieldSyncService(server_));
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    Result<json> body = req.DecodeJSON(kJSONBodyLimit, true);
    if (!body) return Fail(UnreadableJSON());
    const std::string confirm = TextMember(*body, "confirm_schema");
    // The Job is read with the caller as owner before the check, so the schema compared is the one
    // on the caller's own Job.
    MIRELO_ASSIGN_OR_RETURN(pipelines::Job job, svc->Get(req.PathValue("id"), p.user_id));
    const std::string schema = TargetSchema(job.destination_target);
    // An empty confirmation never passes, not even when the target names no schema. The match is
    // exact, so "Field" does not confirm "field". The error carries the expected schema so the
    // client can show it.
    if (confirm.empty() || confirm != schema) {
      return Fail(encerr::Error::New(
          "invalid_parameter",
          "Reinitialize requires confirming the destination schema name. This replaces destination data in that schema.",
          {{"schema", schema}}));
    }
    // Uses the id of the Job just read rather than the raw path value.
    MIRELO_RETURN_IF_ERROR(svc->ReinitializeSync(ctx::Context::Background(), job.id, p.user_id));
    res.WriteJSON(200, json{{"ok", true}, {"schema", schema}});
    return Ok();
  }

  Status ListFiles(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(pipelines::Service * svc, FieldSyncService(server_));
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(std::vector<sync::UserFile> files, svc->ListSyncFiles(req.PathValue("id"), p.user_id));
    json list = json::array();
    for (const sync::UserFile& f : files) list.push_back(sync::UserFileToJSON(f));
    res.WriteJSON(200, json{{"files", list}});
    return Ok();
  }

  Status Download(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(pipelines::Service * svc, FieldSyncService(server_));
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(sync::OpenedFile opened,
                            svc->OpenSyncFile(req.PathValue("id"), req.PathValue("fileID"), p.user_id));
    // Files with no recorded media type are sent as generic binary.
    const std::string type =
        opened.file.media_type.empty() ? "application/octet-stream" : opened.file.media_type;
    // Served from the descriptor opened and checked above, never by
    // opening the path again.
    res.SendFile("/proc/self/fd/" + std::to_string(opened.handle->fd()), type);
    res.headers.Set("Content-Disposition", sync::ContentDisposition(opened.file.name));
    // Tells browsers not to guess a content type other than the one sent.
    res.headers.Set("X-Content-Type-Options", "nosniff");
    // The response keeps the opened handle, so the descriptor number used in the path above stays
    // attached to the response.
    res.hold = opened.handle;
    return Ok();
  }

  const Server& server_;
};

}  // namespace

// Every wrapper captures the shared_ptr, so the handler object lives as long as any registered
// entry; the Server is held by reference and must outlive them all.
void RegisterFieldSyncHandlers(const Server& server, HandlerMap& handlers) {
  auto set = std::make_shared<FieldSyncHandlers>(server);
  HandlerMap local;
  set->Register(local);
  for (auto& [name, h] : local) {
    handlers[name] = [set, h](Request& req, Response& res) { h(req, res); };
  }
}

}  // namespace mirelo::api
