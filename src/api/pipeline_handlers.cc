// Saved Jobs over HTTP: list, create, read, update, delete, enable and
// disable, run now, the Run list, one Run and its retry, under
// /api/v1/pipelines and again under /api/v1/jobs; and the guards that keep
// a saved source or destination a Job uses from being deleted.
//
// The owner handed to the service is always the signed-in caller, so
// another user's Job answers exactly like a missing one. A run executes
// inside the request and the answer is the Run as it ended: a failed Run
// is 200, not an HTTP error.
#include <nlohmann/json.hpp>

#include "ctx/context.h"
#include "jsonx/fields.h"

#include "api/access.h"
#include "api/errors.h"
#include "api/handlers.h"
#include "api/pipeline_guards.h"
#include "pipelines/service.h"

namespace mirelo::api {

namespace {

using nlohmann::json;

// Every handler calls this first, so without a saved-Job service each route fails with
// internal_error before the caller is even checked. The guards below treat the same absence as
// "nothing uses it".
Result<pipelines::Service*> PipeSvc(const Server& server) {
  if (server.services().pipelines == nullptr) {
    return Fail(encerr::Error::New("internal_error", "Job storage is unavailable."));
  }
  return server.services().pipelines;
}

// A create or update body: one JSON value from at most 2 MiB; every way it
// can fail to read is the same answer.
Result<pipelines::WriteInput> DecodePipelineBody(Request& req) {
  Result<json> body = req.DecodeJSON(kLargeJSONBodyLimit);
  if (!body) return Fail(UnreadableJSON());
  // A body that parses but does not convert into WriteInput gets the same UnreadableJSON as one
  // that does not parse at all, so the specific cause is dropped.
  Result<pipelines::WriteInput> in = pipelines::WriteInputFromJSON(*body);
  if (!in) return Fail(UnreadableJSON());
  return in;
}

// Serializes the Jobs in the order the service returned them.
json JobList(const std::vector<pipelines::Job>& jobs) {
  json list = json::array();
  for (const pipelines::Job& job : jobs) list.push_back(pipelines::JobToJSON(job));
  return list;
}

// A decimal limit; missing or unreadable counts as 0 (the store's default).
int64_t LimitOf(const Request& req) {
  const std::string text = req.Query("limit");
  // Texts over 18 characters give 0. This keeps at most 18 digits, which always fit in int64_t.
  // For example, "25" gives 25, "-3" gives -3, "+7" gives 7, and "+" or "1e3" give 0.
  if (text.empty() || text.size() > 18) return 0;
  int64_t n = 0;
  size_t i = 0;
  // A leading '+' or '-' is skipped here. Only '-' negates the result at the end.
  const bool negative = text[0] == '-' || text[0] == '+';
  if (negative) i = 1;
  if (i == text.size()) return 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    n = n * 10 + (text[i] - '0');
  }
  return text[0] == '-' ? -n : n;
}

class PipelineHandlers {
 public:
  explicit PipelineHandlers(const Server& server) : server_(server) {}

  // bind wraps each member function in a HandlerMap entry that turns a failed Status into
  // WriteErr; a handler that succeeds has already written its answer. The entries capture a raw
  // this, so this object must outlive them.
  void Register(HandlerMap& h) const {
    auto bind = [&](const char* name, Status (PipelineHandlers::*fn)(Request&, Response&) const) {
      h[name] = [this, fn](Request& req, Response& res) {
        Status st = (this->*fn)(req, res);
        if (!st) res.WriteErr(st.error());
      };
    };
    bind("handleListPipelines", &PipelineHandlers::List);
    bind("handleCreatePipeline", &PipelineHandlers::Create);
    bind("handleGeneratePipeline", &PipelineHandlers::Generate);
    bind("handleGetPipeline", &PipelineHandlers::Get);
    bind("handleUpdatePipeline", &PipelineHandlers::Update);
    bind("handleDeletePipeline", &PipelineHandlers::Delete);
    bind("handleEnablePipeline", &PipelineHandlers::Enable);
    bind("handleDisablePipeline", &PipelineHandlers::Disable);
    bind("handleRunPipeline", &PipelineHandlers::RunNow);
    bind("handleListPipelineRuns", &PipelineHandlers::ListRuns);
    bind("handleGetPipelineRun", &PipelineHandlers::GetRun);
    bind("handleRetryPipelineRun", &PipelineHandlers::Retry);
  }

 private:
  // Each handler first gets the service, then requires a user, then does the work. Because of this
  // order, a missing service answers before an anonymous caller is refused.
  Status List(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(pipelines::Service * svc, PipeSvc(server_));
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(std::vector<pipelines::Job> jobs, svc->List(p.user_id));
    res.WriteJSON(200, json{{"jobs", JobList(jobs)}});
    return Ok();
  }

  Status Create(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(pipelines::Service * svc, PipeSvc(server_));
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(pipelines::WriteInput in, DecodePipelineBody(req));
    MIRELO_ASSIGN_OR_RETURN(pipelines::Job job, svc->Create(p.user_id, in));
    res.WriteJSON(201, pipelines::JobToJSON(job));
    return Ok();
  }

  // An empty body is a blank request: the service answers for it.
  Status Generate(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(pipelines::Service * svc, PipeSvc(server_));
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    Result<json> body = req.DecodeJSON(kJSONBodyLimit, true);
    // Only an object or null is accepted; an array, string or number is refused. Null leaves
    // prompt and timezone empty for the service to judge.
    if (!body || !(body->is_object() || body->is_null())) return Fail(UnreadableJSON());
    std::string prompt, timezone;
    if (body->is_object()) {
      jsonx::FieldReader r(*body);
      r.Text("prompt", prompt).Text("timezone", timezone);
      // A present prompt or timezone of the wrong kind makes the reader fail, which is refused
      // like an unparsable body.
      if (!r.ok()) return Fail(UnreadableJSON());
    }
    MIRELO_ASSIGN_OR_RETURN(pipelines::GenerateResult draft,
                            svc->Generate(ctx::Context::Background(), p.user_id, prompt, timezone));
    res.WriteJSON(200, pipelines::GenerateResultToJSON(draft));
    return Ok();
  }

  Status Get(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(pipelines::Service * svc, PipeSvc(server_));
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(pipelines::Job job, svc->Get(req.PathValue("id"), p.user_id));
    res.WriteJSON(200, pipelines::JobToJSON(job));
    return Ok();
  }

  Status Update(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(pipelines::Service * svc, PipeSvc(server_));
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(pipelines::WriteInput in, DecodePipelineBody(req));
    MIRELO_ASSIGN_OR_RETURN(pipelines::Job job, svc->Update(req.PathValue("id"), p.user_id, in));
    res.WriteJSON(200, pipelines::JobToJSON(job));
    return Ok();
  }

  Status Delete(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(pipelines::Service * svc, PipeSvc(server_));
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    // Succeeds with 204 and no body; a missing or foreign id fails in the service.
    MIRELO_RETURN_IF_ERROR(svc->Delete(req.PathValue("id"), p.user_id));
    res.WriteStatus(204);
    return Ok();
  }

  Status Enable(Request& req, Response& res) const { return SetEnabled(req, res, true); }
  Status Disable(Request& req, Response& res) const { return SetEnabled(req, res, false); }

  Status SetEnabled(Request& req, Response& res, bool enabled) const {
    MIRELO_ASSIGN_OR_RETURN(pipelines::Service * svc, PipeSvc(server_));
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    // Answers with the Job as it stands after the change.
    MIRELO_ASSIGN_OR_RETURN(pipelines::Job job, svc->SetEnabled(req.PathValue("id"), p.user_id, enabled));
    res.WriteJSON(200, pipelines::JobToJSON(job));
    return Ok();
  }

  Status RunNow(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(pipelines::Service * svc, PipeSvc(server_));
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(pipelines::Run run, svc->RunNow(req.PathValue("id"), p.user_id));
    res.WriteJSON(200, pipelines::RunToJSON(run));
    return Ok();
  }

  Status ListRuns(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(pipelines::Service * svc, PipeSvc(server_));
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(std::vector<pipelines::Run> runs,
                            svc->ListRuns(req.PathValue("id"), p.user_id, LimitOf(req)));
    // Converts each Run in the service's order into the "runs" array.
    json list = json::array();
    for (const pipelines::Run& run : runs) list.push_back(pipelines::RunToJSON(run));
    res.WriteJSON(200, json{{"runs", list}});
    return Ok();
  }

  Status GetRun(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(pipelines::Service * svc, PipeSvc(server_));
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(pipelines::Run run,
                            svc->GetRun(req.PathValue("id"), req.PathValue("runId"), p.user_id));
    res.WriteJSON(200, pipelines::RunToJSON(run));
    return Ok();
  }

  Status Retry(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(pipelines::Service * svc, PipeSvc(server_));
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(pipelines::Run run,
                            svc->Retry(req.PathValue("id"), req.PathValue("runId"), p.user_id));
    res.WriteJSON(200, pipelines::RunToJSON(run));
    return Ok();
  }

  // A reference only: the Server must outlive every registered handler.
  const Server& server_;
};

// Refuses with code and message, naming the using Jobs, when there are any.
Status RefuseWhenUsed(Result<std::vector<pipelines::Ref>> used, const char* code, const char* message) {
  // A lookup failure passes through unchanged. An empty list allows the delete. Otherwise the
  // error's details list the Job names in the order the service gave them; for example, Jobs
  // "nightly" and "backup" give {"jobs":["nightly","backup"]}.
  if (!used) return Fail(used.error());
  if (used->empty()) return Ok();
  json names = json::array();
  for (const pipelines::Ref& ref : *used) names.push_back(ref.name);
  return Fail(encerr::Error::New(code, message, json{{"jobs", names}}));
}

}  // namespace

Status GuardSourceDelete(const Server& server, std::string_view owner, std::string_view source_id) {
  pipelines::Service* svc = server.services().pipelines;
  // With no saved-Job service configured, nothing can use a source, so deletion is allowed.
  if (svc == nullptr) return Ok();
  return RefuseWhenUsed(svc->JobsUsingSource(owner, source_id), "source_in_use",
                        "This Source is used by a Job and cannot be deleted.");
}

Status GuardDestinationDelete(const Server& server, std::string_view owner, std::string_view dest_id) {
  pipelines::Service* svc = server.services().pipelines;
  if (svc == nullptr) return Ok();
  return RefuseWhenUsed(svc->JobsUsingDestination(owner, dest_id), "destination_in_use",
                        "This Destination is used by a Job and cannot be deleted.");
}

// Any failure, including a store error, returns false with nothing written, so the caller can go
// on to the conversion-job answer for the shared path.
bool WriteSavedJob(const Server& server, const Request& req, Response& res) {
  pipelines::Service* svc = server.services().pipelines;
  if (svc == nullptr) return false;
  Result<Principal> p = RequireUser(req);
  if (!p) return false;
  Result<pipelines::Job> job = svc->Get(req.PathValue("id"), p->user_id);
  if (!job) return false;
  res.WriteJSON(200, pipelines::JobToJSON(*job));
  return true;
}

void RegisterPipelineHandlers(const Server& server, HandlerMap& handlers) {
  // Register's entries hold a raw this. Copying them into entries that also capture this
  // shared_ptr keeps the handler object alive for as long as any entry exists.
  auto set = std::make_shared<PipelineHandlers>(server);
  HandlerMap local;
  set->Register(local);
  for (auto& [name, h] : local) {
    handlers[name] = [set, h](Request& req, Response& res) { h(req, res); };
  }
}

}  // namespace mirelo::api
