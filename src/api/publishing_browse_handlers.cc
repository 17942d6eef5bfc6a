// GeoServer and GeoNode: browsing and importing a source (a GeoServer's
// workspaces and vector layers, a GeoNode's vector resources), and the
// pickers of a saved publishing destination (workspaces, GeoPackage
// stores, categories, capabilities). Every route needs a signed-in caller,
// checked before the body is read.
#include <nlohmann/json.hpp>

#include "api/access.h"
#include "api/errors.h"
#include "api/handlers.h"
#include "api/job_support.h"
#include "api/json_body.h"
#include "api/public_data_spec.h"
#include "destination/spec.h"
#include "geonodeclient/client.h"
#include "geoserverclient/client.h"
#include "importers/geonode.h"
#include "importers/geoserver.h"
#include "jobs/service.h"
#include "source/wipe.h"
#include "strx/ascii.h"

namespace mirelo::api {
namespace {

using nlohmann::json;

// Builds the discovery answer for a GeoServer. Each layer always carries workspace, name and
// qualified, while title and type appear only when non-empty, so a client must treat them as
// optional. Workspaces are copied in source order, and the chosen workspace key is left out when
// it is empty.
json GeoServerInfoToJSON(const importers::GeoServerInfo& info) {
  json layers = json::array();
  for (const geoserverclient::Layer& l : info.layers) {
    json v = {{"workspace", l.workspace}, {"name", l.name}};
    if (!l.title.empty()) v["title"] = l.title;
    v["qualified"] = l.qualified;
    if (!l.type.empty()) v["type"] = l.type;
    layers.push_back(std::move(v));
  }
  json out = {{"url", info.url}, {"workspaces", json::array()}, {"layers", std::move(layers)}};
  for (const std::string& w : info.workspaces) out["workspaces"].push_back(w);
  if (!info.workspace.empty()) out["workspace"] = info.workspace;
  return out;
}

json GeoNodeInfoToJSON(const importers::GeoNodeInfo& info) {
  json resources = json::array();
  for (const geonodeclient::Resource& r : info.resources) {
    json v = {{"id", r.id}, {"title", r.title}, {"name", r.name}};
    // Each optional string is paired with a pointer into the resource, so nothing is copied until
    // the value proves non-empty. The id, title and name keys are written for every resource.
    for (const auto& [key, value] : {std::pair{"detail_url", &r.detail_url},
                                     {"resource_type", &r.resource_type},
                                     {"alternate", &r.alternate},
                                     {"subtype", &r.subtype}}) {
      if (!value->empty()) v[key] = *value;
    }
    resources.push_back(std::move(v));
  }
  return {{"url", info.url}, {"resources", std::move(resources)}};
}

using PublishingBrowse = std::function<Result<json>(jobs::Service&, const jobs::Call&,
                                                    const source::Spec&)>;

// One row per source route. The kind picks the public-data definition, and the handler names the
// entry in the handler map, so two rows with the same kind still register separately.
struct PublishingSourceRoute {
  const char* kind;
  const char* handler;
  const char* log_message;
  PublishingBrowse browse;  // null for the import route
};

const std::vector<PublishingSourceRoute>& PublishingSourceRoutes() {
  // The table is allocated once and never freed, so the references to rows that registered
  // handlers capture stay valid for the whole process.
  static const auto* routes = new std::vector<PublishingSourceRoute>{
      {"geoserver", "handleGeoServerDiscover", "geoserver discover failed",
       [](jobs::Service& svc, const jobs::Call& call, const source::Spec& spec) -> Result<json> {
         MIRELO_ASSIGN_OR_RETURN(importers::GeoServerInfo info,
                                 svc.DiscoverGeoServerSpec(call, &spec));
         return GeoServerInfoToJSON(info);
       }},
      {"geonode", "handleGeoNodeDiscover", "geonode discover failed",
       [](jobs::Service& svc, const jobs::Call& call, const source::Spec& spec) -> Result<json> {
         MIRELO_ASSIGN_OR_RETURN(importers::GeoNodeInfo info, svc.DiscoverGeoNodeSpec(call, &spec));
         return GeoNodeInfoToJSON(info);
       }},
      {"geoserver", "handleGeoServerImport", "geoserver import failed", nullptr},
      {"geonode", "handleGeoNodeImport", "geonode import failed", nullptr},
  };
  return *routes;
}

void ServePublishingSource(const Server& server, const PublishingSourceRoute& route,
                           Request& req, Response& res) {
  // The caller is checked first, so an anonymous caller is refused before the body is read or its
  // size is checked.
  if (auto who = RequireUser(req); !who) {
    res.WriteErr(who.error());
    return;
  }
  // 1 << 20 caps the body at 1,048,576 bytes. A larger or undecodable body, or one that is not a
  // record, gets the same unreadable-JSON error.
  Result<json> decoded = req.DecodeJSON(1 << 20);
  if (!decoded || !IsRecordBody(*decoded)) {
    res.WriteErr(UnreadableJSON());
    return;
  }
  // A null body passes the record check and becomes an empty object here, so the definition sees
  // the same shape as for a "{}" body.
  if (decoded->is_null()) *decoded = json::object();
  const bool for_import = route.browse == nullptr;
  // for_import lets the definition apply import rules to the same kind. On failure no spec exists
  // yet, so there is nothing to wipe.
  Result<PublicDataBody> body = PublicDataDefinition(route.kind, for_import, *decoded);
  if (!body) {
    res.WriteErr(body.error());
    return;
  }
  Result<jobs::Service*> svc = JobService(server);
  if (!svc) {
    // From here on the spec holds configuration text, and every later return wipes it before
    // answering, including this one when no job service is available.
    source::WipeText(body->spec.configuration);
    res.WriteErr(svc.error());
    return;
  }
  // Captures body by reference. It logs the error code when the error carries one and, for a
  // GeoServer import, the requested layer, but never the configuration.
  auto log_failure = [&](const auto& err) {
    json attrs = json::object();
    if (auto coded = encerr::As(err)) attrs["code"] = coded->code();
    if (for_import && std::string_view(route.kind) == "geoserver") attrs["layer"] = body->layer;
    server.Log("warn", route.log_message, attrs);
  };
  if (for_import) {
    // The outcome is written whether or not it holds an error, so WriteOutcome alone decides the
    // status; a failure is only logged first.
    jobs::JobOutcome out = (*svc)->InspectSaved(CallOf(req), &body->spec);
    source::WipeText(body->spec.configuration);
    if (out.error) log_failure(*out.error);
    WriteOutcome(res, out);
    return;
  }
  // The configuration is wiped as soon as the browse call returns, before either the error or the
  // answer is written.
  Result<json> answer = route.browse(**svc, CallOf(req), body->spec);
  source::WipeText(body->spec.configuration);
  if (!answer) {
    log_failure(answer.error());
    res.WriteErr(answer.error());
    return;
  }
  res.WriteJSON(200, *answer);
}

using DestinationListing = std::function<Result<json>(jobs::Service&, const jobs::Call&,
                                                      const destination::Spec&, Request&)>;

// Each row lists one picker for a saved destination. The request is passed in so a route can read
// its own query, as the store listing does with workspace.
struct PublishingDestRoute {
  const char* kind;
  const char* handler;
  DestinationListing list;
};

const std::vector<PublishingDestRoute>& PublishingDestRoutes() {
  static const auto* routes = new std::vector<PublishingDestRoute>{
      {"geoserver", "handleDestGeoServerWorkspaces",
       [](jobs::Service& svc, const jobs::Call& call, const destination::Spec& spec,
          Request&) -> Result<json> {
         MIRELO_ASSIGN_OR_RETURN(std::vector<std::string> names,
                                 svc.ListGeoServerWorkspaces(call, &spec));
         json list = json::array();
         for (const std::string& n : names) list.push_back(n);
         return json{{"workspaces", std::move(list)}};
       }},
      {"geoserver", "handleDestGeoServerStores",
       [](jobs::Service& svc, const jobs::Call& call, const destination::Spec& spec,
          Request& req) -> Result<json> {
         MIRELO_ASSIGN_OR_RETURN(std::vector<geoserverclient::Store> stores,
                                 svc.ListGeoServerStores(call, &spec,
                                                         strx::Trim(req.Query("workspace"))));
         json list = json::array();
         for (const auto& s : stores) list.push_back({{"name", s.name}, {"type", s.type}});
         return json{{"stores", std::move(list)}};
       }},
      {"geonode", "handleDestGeoNodeCategories",
       [](jobs::Service& svc, const jobs::Call& call, const destination::Spec& spec,
          Request&) -> Result<json> {
         MIRELO_ASSIGN_OR_RETURN(std::vector<geonodeclient::Category> categories,
                                 svc.ListGeoNodeCategories(call, &spec));
         json list = json::array();
         for (const auto& c : categories) {
           list.push_back(
               {{"id", c.id}, {"identifier", c.identifier}, {"description", c.description}});
         }
         return json{{"categories", std::move(list)}};
       }},
      {"geonode", "handleDestGeoNodeCapabilities",
       [](jobs::Service& svc, const jobs::Call& call, const destination::Spec& spec,
          Request&) -> Result<json> {
         MIRELO_ASSIGN_OR_RETURN(geonodeclient::Capabilities c,
                                 svc.GeoNodeCapabilities(call, &spec));
         // The capability flags are copied one by one into a nested object, so a flag added to
         // geonodeclient::Capabilities appears in the answer only once it is listed here.
         return json{{"capabilities",
                      {{"upload", c.upload},
                       {"execution_request", c.execution_request},
                       {"categories", c.categories},
                       {"keywords", c.keywords},
                       {"permissions", c.permissions},
                       {"abstract", c.abstract},
                       {"upload_action", c.upload_action},
                       {"overwrite_flag", c.overwrite_flag}}}};
       }},
  };
  return *routes;
}

void ServePublishingDest(const Server& server, const PublishingDestRoute& route, Request& req,
                         Response& res) {
  if (auto who = RequireUser(req); !who) {
    res.WriteErr(who.error());
    return;
  }
  // A store listing without a workspace is refused before the id is looked
  // at.
  if (std::string_view(route.handler) == "handleDestGeoServerStores" &&
      strx::IsBlank(req.Query("workspace"))) {
    res.WriteErr(encerr::Error::New("invalid_parameter", "A GeoServer workspace is required."));
    return;
  }
  // Only the route kind and the trimmed id from the path go into the spec; nothing else from the
  // request enters it.
  destination::Spec spec;
  spec.type = route.kind;
  spec.destination_id = strx::Trim(req.PathValue("id"));
  // The job-service lookup and the listing run in one lambda, so either failure comes back as a
  // single Result and is written by the same error path below.
  Result<json> answer = [&]() -> Result<json> {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server));
    return route.list(*svc, CallOf(req), spec, req);
  }();
  if (!answer) {
    res.WriteErr(answer.error());
    return;
  }
  res.WriteJSON(200, *answer);
}

}  // namespace

// Each handler captures the server and its row by reference, so the Server must outlive the
// handler map. A later registration under the same handler name replaces an earlier one.
void RegisterPublishingBrowseHandlers(const Server& server, HandlerMap& handlers) {
  for (const PublishingSourceRoute& route : PublishingSourceRoutes()) {
    handlers[route.handler] = [&server, &route](Request& req, Response& res) {
      ServePublishingSource(server, route, req, res);
    };
  }
  for (const PublishingDestRoute& route : PublishingDestRoutes()) {
    handlers[route.handler] = [&server, &route](Request& req, Response& res) {
      ServePublishingDest(server, route, req, res);
    };
  }
}

}  // namespace mirelo::api
