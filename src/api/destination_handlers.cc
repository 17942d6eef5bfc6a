// Saved destinations: list, create, read, update and delete the caller's
// saved destinations, and test one saved or a draft before it is saved.
#include <nlohmann/json.hpp>

#include "api/access.h"
#include "api/errors.h"
#include "api/handlers.h"
#include "api/job_support.h"
#include "api/json_body.h"
#include "api/pipeline_guards.h"
#include "destination/spec.h"
#include "destinations/store.h"
#include "jobs/service.h"
#include "jsonx/marshal.h"

namespace mirelo::api {
namespace {

using nlohmann::json;

// The body of create and update: the name beside a definition whose
// configuration still holds its inline credentials (the store splits them
// off).
struct WriteBody {
  // The name is kept as sent. DecodeDestinationBody neither trims nor checks it, so an empty name
  // reaches the store.
  std::string name;
  destination::Spec spec;
};

// A body is unreadable when it fails to decode, is refused by IsRecordBody, or has a name or type
// of another JSON type. The test shows a null body passing here and then refused for its missing
// name.
Result<WriteBody> DecodeDestinationBody(Request& req) {
  auto body = req.DecodeJSON(kJSONBodyLimit);
  if (!body || !IsRecordBody(*body)) return Fail(UnreadableJSON());
  WriteBody out;
  if (!TextField(*body, "name", &out.name) || !TextField(*body, "type", &out.spec.type)) {
    return Fail(UnreadableJSON());
  }
  // A null body skips this and leaves the configuration empty. A string configuration is kept as
  // its quoted JSON text, which the test shows being refused as invalid.
  if (body->is_object()) {
    // The key is found ignoring case, and an explicit null counts as absent.
    if (const json* cfg = jsonx::FindFold(*body, "configuration");
        cfg != nullptr && !cfg->is_null()) {
      out.spec.configuration = cfg->dump();
    }
  }
  return out;
}

class DestinationHandlers {
 public:
  explicit DestinationHandlers(const Server& server) : server_(server) {}

  void Register(HandlerMap& h) const {
    // Wraps a const member function so that a failing Status is written as the error response. The
    // lambda keeps this, so the object must outlive the map.
    auto bind = [&](const char* name,
                    Status (DestinationHandlers::*fn)(Request&, Response&) const) {
      h[name] = [this, fn](Request& req, Response& res) {
        Status st = (this->*fn)(req, res);
        if (!st) res.WriteErr(st.error());
      };
    };
    bind("handleListDestinations", &DestinationHandlers::List);
    bind("handleCreateDestination", &DestinationHandlers::Create);
    bind("handleGetDestination", &DestinationHandlers::Get);
    bind("handleUpdateDestination", &DestinationHandlers::Update);
    bind("handleDeleteDestination", &DestinationHandlers::Delete);
    bind("handleTestDestination", &DestinationHandlers::TestSaved);
    bind("handleTestDestinationDraft", &DestinationHandlers::TestDraft);
  }

 private:
  // Without a configured store, every route that needs it fails with this plain message before any
  // body is read.
  Result<destinations::Store*> Store() const {
    destinations::Store* store = server_.services().destinations;
    if (store == nullptr) return Fail("api: saved-destinations store is not configured");
    return store;
  }

  Status List(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(destinations::Store * store, Store());
    MIRELO_ASSIGN_OR_RETURN(std::vector<destinations::View> views, store->List(p.user_id));
    json list = json::array();
    for (const destinations::View& v : views) list.push_back(destinations::ViewToJSON(v));
    res.WriteJSON(200, json{{"destinations", std::move(list)}});
    return Ok();
  }

  Status Create(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(destinations::Store * store, Store());
    MIRELO_ASSIGN_OR_RETURN(WriteBody body, DecodeDestinationBody(req));
    MIRELO_ASSIGN_OR_RETURN(destinations::View view,
                            store->Create(p.user_id, body.name, body.spec));
    res.WriteJSON(201, destinations::ViewToJSON(view));
    return Ok();
  }

  Status Get(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(destinations::Store * store, Store());
    MIRELO_ASSIGN_OR_RETURN(destinations::Destination d,
                            store->Get(req.PathValue("id"), p.user_id));
    // The view is built first. The secrets the store returned are then cleared before the response
    // is written.
    json view = destinations::ViewToJSON(destinations::ViewOf(d));
    d.secrets.Clear();
    res.WriteJSON(200, view);
    return Ok();
  }

  Status Update(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(destinations::Store * store, Store());
    MIRELO_ASSIGN_OR_RETURN(WriteBody body, DecodeDestinationBody(req));
    MIRELO_ASSIGN_OR_RETURN(destinations::View view,
                            store->Update(req.PathValue("id"), p.user_id, body.name, body.spec));
    res.WriteJSON(200, destinations::ViewToJSON(view));
    return Ok();
  }

  Status Delete(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(destinations::Store * store, Store());
    const std::string id = req.PathValue("id");
    // The guard runs before the store, so when it refuses, the record is left in place.
    MIRELO_RETURN_IF_ERROR(GuardDestinationDelete(server_, p.user_id, id));
    MIRELO_RETURN_IF_ERROR(store->Delete(id, p.user_id));
    res.WriteStatus(204);
    return Ok();
  }

  // The saved destination named by the path; any body is ignored.
  Status TestSaved(Request& req, Response& res) const {
    MIRELO_RETURN_IF_ERROR(RequireUser(req));
    destination::Spec spec;
    // The service receives a spec holding only the destination id.
    spec.destination_id = req.PathValue("id");
    return WriteProbe(req, res, spec);
  }

  // A definition not saved yet, or a saved one named by destination_id.
  Status TestDraft(Request& req, Response& res) const {
    MIRELO_RETURN_IF_ERROR(RequireUser(req));
    // allow_empty lets an empty body decode; SpecFromJSON then decides whether it makes a spec.
    auto body = req.DecodeJSON(kJSONBodyLimit, /*allow_empty=*/true);
    if (!body) return Fail(UnreadableJSON());
    auto spec = destination::SpecFromJSON(*body);
    if (!spec) return Fail(UnreadableJSON());
    return WriteProbe(req, res, *spec);
  }

  Status WriteProbe(Request& req, Response& res, const destination::Spec& spec) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    MIRELO_ASSIGN_OR_RETURN(destination::ProbeResult probe,
                            svc->TestDestination(CallOf(req), &spec));
    // A probe that returns here always reports ok true. A failed probe leaves through the macro as
    // an error response instead.
    res.WriteJSON(200, json{{"ok", true}, {"type", probe.type}, {"message", probe.message}});
    return Ok();
  }

  const Server& server_;
};

}  // namespace

// Same ownership as the database handlers: the shared set outlives every wrapper that holds it.
void RegisterDestinationHandlers(const Server& server, HandlerMap& handlers) {
  auto set = std::make_shared<DestinationHandlers>(server);
  HandlerMap local;
  set->Register(local);
  for (auto& [name, h] : local) {
    handlers[name] = [set, h](Request& req, Response& res) { h(req, res); };
  }
}

}  // namespace mirelo::api
