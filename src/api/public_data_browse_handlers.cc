// Browsing STAC catalogues, CKAN portals and OGC feature services before an
// import: discover, item search and lookup, dataset search and lookup. The
// body becomes a definition (a saved reference carries only the selection
// it names), its secrets are emptied, and the service answers the record.
#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/handlers.h"
#include "api/job_support.h"
#include "api/json_body.h"
#include "api/public_data_spec.h"
#include "ckan/client.h"
#include "importers/ogc_features.h"
#include "importers/stac.h"
#include "jobs/service.h"
#include "source/wipe.h"
#include "stac/client.h"

namespace mirelo::api {
namespace {

using BrowseCall = std::function<Result<nlohmann::json>(jobs::Service&, const jobs::Call&,
                                                        const PublicDataBody&)>;

// kind picks the body schema for PublicDataDefinition, handler is the key in the handler map,
// log_message is logged when the call fails, and call runs the service method and converts its
// result to JSON.
struct PublicDataBrowseRoute {
  const char* kind;
  const char* handler;
  const char* log_message;
  BrowseCall call;
};

const std::vector<PublicDataBrowseRoute>& PublicDataBrowseRoutes() {
  // The vector is allocated once and never freed, so the references to routes captured at
  // registration stay valid for the life of the process.
  static const auto* routes = new std::vector<PublicDataBrowseRoute>{
      {"stac", "handleSTACDiscover", "stac discover failed",
       [](jobs::Service& svc, const jobs::Call& call,
          const PublicDataBody& b) -> Result<nlohmann::json> {
         MIRELO_ASSIGN_OR_RETURN(importers::STACInfo info,
                                 svc.DiscoverSTACSpec(call, &b.spec, b.next));
         return importers::STACInfoToJSON(info);
       }},
      {"stac", "handleSTACItems", "stac items failed",
       [](jobs::Service& svc, const jobs::Call& call,
          const PublicDataBody& b) -> Result<nlohmann::json> {
         importers::STACRequest query;
         query.collection = b.collection;
         query.item = b.item;
         query.datetime = b.datetime;
         query.next = b.next;
         query.bbox = b.bbox;
         // The 64-bit limit is clamped into the int32 range before narrowing, so 5000000000
         // becomes 2147483647 instead of wrapping.
         query.limit = static_cast<int>(std::clamp<int64_t>(b.limit, INT32_MIN, INT32_MAX));
         MIRELO_ASSIGN_OR_RETURN(stac::ItemPage page, svc.SearchSTACItemsSpec(call, &b.spec, query));
         return stac::ItemPageToJSON(page);
       }},
      {"stac", "handleSTACItem", "stac item failed",
       [](jobs::Service& svc, const jobs::Call& call,
          const PublicDataBody& b) -> Result<nlohmann::json> {
         MIRELO_ASSIGN_OR_RETURN(stac::ItemPage page,
                                 svc.GetSTACItemSpec(call, &b.spec, b.collection, b.item));
         return stac::ItemPageToJSON(page);
       }},
      {"ckan", "handleCKANDiscover", "ckan discover failed",
       [](jobs::Service& svc, const jobs::Call& call,
          const PublicDataBody& b) -> Result<nlohmann::json> {
         MIRELO_ASSIGN_OR_RETURN(ckan::Portal portal, svc.DiscoverCKANSpec(call, &b.spec));
         return ckan::PortalToJSON(portal);
       }},
      {"ckan", "handleCKANSearch", "ckan search failed",
       [](jobs::Service& svc, const jobs::Call& call,
          const PublicDataBody& b) -> Result<nlohmann::json> {
         importers::CKANRequest query;
         query.query = b.q;
         query.start = b.start;
         query.limit = b.limit;
         MIRELO_ASSIGN_OR_RETURN(ckan::SearchPage page, svc.SearchCKANSpec(call, &b.spec, query));
         return ckan::SearchPageToJSON(page);
       }},
      {"ckan", "handleCKANPackage", "ckan package failed",
       [](jobs::Service& svc, const jobs::Call& call,
          const PublicDataBody& b) -> Result<nlohmann::json> {
         MIRELO_ASSIGN_OR_RETURN(ckan::Dataset d, svc.GetCKANPackageSpec(call, &b.spec, b.package));
         return ckan::DatasetToJSON(d);
       }},
      {"ogcfeatures", "handleOGCFeaturesDiscover", "ogcfeatures discover failed",
       [](jobs::Service& svc, const jobs::Call& call,
          const PublicDataBody& b) -> Result<nlohmann::json> {
         MIRELO_ASSIGN_OR_RETURN(importers::OGCFeaturesInfo info,
                                 svc.DiscoverOGCFeaturesSpec(call, &b.spec));
         return importers::OGCFeaturesInfoToJSON(info);
       }},
  };
  return *routes;
}

}  // namespace

void RegisterPublicDataBrowseHandlers(const Server& server, HandlerMap& handlers) {
  for (const PublicDataBrowseRoute& route : PublicDataBrowseRoutes()) {
    // server and route are captured by reference: route lives in the static table, and the Server
    // must outlive the map.
    handlers[route.handler] = [&server, &route](Request& req, Response& res) {
      Result<nlohmann::json> decoded = req.DecodeJSON(1 << 20);
      if (!decoded || !IsRecordBody(*decoded)) {
        res.WriteErr(UnreadableJSON());
        return;
      }
      if (decoded->is_null()) *decoded = nlohmann::json::object();
      // false selects the browse form of a saved reference, in which only the selection fields
      // that are not blank are kept.
      Result<PublicDataBody> body = PublicDataDefinition(route.kind, false, *decoded);
      if (!body) {
        res.WriteErr(body.error());
        return;
      }
      // The saved source's own package is not consulted.
      if (std::string_view(route.handler) == "handleCKANPackage" && body->package.empty()) {
        // The secret-bearing configuration is emptied on this early return as well, before the
        // error is written.
        source::WipeText(body->spec.configuration);
        res.WriteErr(encerr::Error::New("invalid_parameter", "Select a dataset."));
        return;
      }
      // The immediately invoked lambda catches the early return of MIRELO_ASSIGN_OR_RETURN in
      // answer instead of leaving the handler, so the wipe below runs on every path after a
      // definition is built.
      Result<nlohmann::json> answer = [&]() -> Result<nlohmann::json> {
        MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server));
        return route.call(*svc, CallOf(req), *body);
      }();
      source::WipeText(body->spec.configuration);
      if (!answer) {
        nlohmann::json attrs = nlohmann::json::object();
        // Only the error's code is logged, and only when it carries one; the message is not
        // logged.
        if (auto coded = encerr::As(answer.error())) attrs["code"] = coded->code();
        server.Log("warn", route.log_message, attrs);
        res.WriteErr(answer.error());
        return;
      }
      res.WriteJSON(200, *answer);
    };
  }
}

}  // namespace mirelo::api
