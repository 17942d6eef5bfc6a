// Saved sources: list, create, read, change and delete the caller's own.
// The owner handed to the store is always the signed-in caller, so another
// user's source answers exactly like a missing one.
#include <string.h>

#include <nlohmann/json.hpp>

#include "api/access.h"
#include "api/errors.h"
#include "api/handlers.h"
#include "api/job_support.h"
#include "api/json_body.h"
#include "api/pipeline_guards.h"
#include "jobs/service.h"
#include "jsonx/marshal.h"
#include "sources/store.h"
#include "strx/ascii.h"

namespace mirelo::api {
namespace {

// The write body of create and update. Other keys, a source_id among
// them, are ignored.
struct SourceBody {
  // name and type must pass TextField, or the body counts as unreadable.
  std::string name;
  std::string type;
  // Raw JSON text, handed on unparsed; it may hold inline credentials, so
  // it is wiped with the body.
  std::string configuration;

  SourceBody() = default;
  SourceBody(SourceBody&&) = default;
  SourceBody& operator=(SourceBody&&) = default;
  // The destructor wipes the configuration text in place before its memory is freed.
  ~SourceBody() {
    if (!configuration.empty()) explicit_bzero(configuration.data(), configuration.size());
  }
};

// The configuration value, whatever JSON it holds, is serialized back to text with dump(). When it
// is absent the field stays empty.
Result<SourceBody> DecodeSourceBody(Request& req) {
  MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, req.DecodeJSON(kJSONBodyLimit));
  if (!IsRecordBody(body)) return Fail(UnreadableJSON());
  SourceBody out;
  if (!TextField(body, "name", &out.name) || !TextField(body, "type", &out.type)) {
    return Fail(UnreadableJSON());
  }
  if (const nlohmann::json* config = jsonx::FindFold(body, "configuration")) {
    out.configuration = config->dump();
  }
  return out;
}

// Field-sync sources may be created only while their sync is switched on.
Status GuardProjectSourceEnabled(const Options& opts, std::string_view type) {
  // The type is trimmed and lowercased first, so " QFieldCloud " is caught too. Every other type
  // passes.
  const std::string kind = strx::Lower(strx::TrimSpace(type));
  if (kind == "qfieldcloud" && !opts.qfield_sync_enabled) {
    return Fail(encerr::Error::New("feature_disabled", "QFieldCloud sync is not enabled."));
  }
  if (kind == "merginmaps" && !opts.mergin_sync_enabled) {
    return Fail(encerr::Error::New("feature_disabled", "Mergin Maps sync is not enabled."));
  }
  return Ok();
}

class SourceHandlers {
 public:
  explicit SourceHandlers(const Server& server) : server_(server) {}

  // Each wrapper captures this, so the SourceHandlers object must outlive the map.
  // RegisterSourceHandlers ensures that with a shared_ptr.
  void Register(HandlerMap& h) const {
    auto bind = [&](const char* name, Status (SourceHandlers::*fn)(Request&, Response&) const) {
      h[name] = [this, fn](Request& req, Response& res) {
        Status st = (this->*fn)(req, res);
        if (!st) res.WriteErr(st.error());
      };
    };
    bind("handleListSources", &SourceHandlers::List);
    bind("handleCreateSource", &SourceHandlers::Create);
    bind("handleGetSource", &SourceHandlers::Get);
    bind("handleUpdateSource", &SourceHandlers::Update);
    bind("handleDeleteSource", &SourceHandlers::Delete);
    bind("handleTestSource", &SourceHandlers::TestSaved);
    bind("handleTestSourceDraft", &SourceHandlers::TestDraft);
  }

 private:
  // Without a store the route fails with a plain error; callers turn it into the error reply.
  Result<sources::Store*> Store() const {
    sources::Store* s = server_.services().sources;
    if (s == nullptr) return Fail("api: saved-sources store is not configured");
    return s;
  }

  Status List(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(sources::Store * store, Store());
    MIRELO_ASSIGN_OR_RETURN(std::vector<sources::View> views, store->List(p.user_id));
    nlohmann::json list = nlohmann::json::array();
    for (const sources::View& v : views) list.push_back(sources::ViewToJSON(v));
    res.WriteJSON(200, {{"sources", std::move(list)}});
    return Ok();
  }

  // The sync guard runs before the store lookup, so a disabled sync answers "feature_disabled"
  // even with no store. source_id is always blank on a saved spec.
  Status Create(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(SourceBody body, DecodeSourceBody(req));
    MIRELO_RETURN_IF_ERROR(GuardProjectSourceEnabled(server_.options(), body.type));
    MIRELO_ASSIGN_OR_RETURN(sources::Store * store, Store());
    MIRELO_ASSIGN_OR_RETURN(
        sources::View view,
        store->Create(p.user_id, body.name,
                      source::Spec{.type = body.type, .source_id = "",
                                   .configuration = body.configuration}));
    res.WriteJSON(201, sources::ViewToJSON(view));
    return Ok();
  }

  Status Get(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(sources::Store * store, Store());
    // The lookup passes the caller's id with the path id, so another user's source answers like a
    // missing one.
    MIRELO_ASSIGN_OR_RETURN(sources::Source src, store->Get(req.PathValue("id"), p.user_id));
    res.WriteJSON(200, sources::ViewToJSON(sources::ViewOf(src)));
    return Ok();
  }

  Status Update(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(SourceBody body, DecodeSourceBody(req));
    MIRELO_ASSIGN_OR_RETURN(sources::Store * store, Store());
    MIRELO_ASSIGN_OR_RETURN(
        sources::View view,
        store->Update(req.PathValue("id"), p.user_id, body.name,
                      source::Spec{.type = body.type, .source_id = "",
                                   .configuration = body.configuration}));
    res.WriteJSON(200, sources::ViewToJSON(view));
    return Ok();
  }

  // The path id is read once and used for both the guard and the delete. The guard must pass
  // before the store deletes anything.
  Status Delete(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(sources::Store * store, Store());
    const std::string id = req.PathValue("id");
    MIRELO_RETURN_IF_ERROR(GuardSourceDelete(server_, p.user_id, id));
    MIRELO_RETURN_IF_ERROR(store->Delete(id, p.user_id));
    res.WriteStatus(204);
    return Ok();
  }

  // A saved source by its id; a body is ignored.
  Status TestSaved(Request& req, Response& res) const {
    // The spec names only the path's id; type and configuration stay empty for the service to
    // resolve.
    MIRELO_RETURN_IF_ERROR(RequireUser(req));
    const source::Spec ref{.type = "", .source_id = req.PathValue("id"), .configuration = ""};
    return WriteSourceProbe(req, res, ref);
  }

  // An unsaved definition, or a saved one named by its source_id; an empty
  // body reaches the test, which refuses the empty definition.
  Status TestDraft(Request& req, Response& res) const {
    MIRELO_RETURN_IF_ERROR(RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, req.DecodeJSON(kJSONBodyLimit, true));
    if (!IsRecordBody(body)) return Fail(UnreadableJSON());
    source::Spec spec;
    // A null body (allowed empty) leaves the default, empty spec, which the test itself then
    // refuses.
    if (!body.is_null()) {
      Result<source::Spec> decoded = source::SpecFromJSON(body);
      if (!decoded) return Fail(UnreadableJSON());
      spec = std::move(*decoded);
    }
    // The probe's Status is kept so that the configuration is wiped whether the probe succeeded or
    // failed, and then returned.
    Status written = WriteSourceProbe(req, res, spec);
    if (!spec.configuration.empty()) {
      explicit_bzero(spec.configuration.data(), spec.configuration.size());
    }
    return written;
  }

  // The service has already masked the credentials in a failure's text.
  Status WriteSourceProbe(Request& req, Response& res, const source::Spec& spec) const {
    // A failed TestSource returns its error before any reply is written. On success the probe's
    // JSON gets "ok": true.
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    MIRELO_ASSIGN_OR_RETURN(source::ProbeResult probe, svc->TestSource(CallOf(req), &spec));
    nlohmann::json answer = source::ProbeResultToJSON(probe);
    answer["ok"] = true;
    res.WriteJSON(200, answer);
    return Ok();
  }

  const Server& server_;
};

}  // namespace

// Each outer wrapper holds the shared_ptr, so the SourceHandlers object lives as long as any
// registered handler. The inner handlers only hold its raw this.
void RegisterSourceHandlers(const Server& server, HandlerMap& handlers) {
  auto set = std::make_shared<SourceHandlers>(server);
  HandlerMap local;
  set->Register(local);
  for (auto& [name, h] : local) {
    handlers[name] = [set, h](Request& req, Response& res) { h(req, res); };
  }
}

}  // namespace mirelo::api
