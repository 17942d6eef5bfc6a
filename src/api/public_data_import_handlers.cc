// Imports from STAC catalogues, CKAN portals and OGC feature services,
// inline or by saved source. The handler decodes the flat body into a source
// definition, collapses the credential into "password", empties the body's secrets and
// hands the definition to the service; every rule is the service's.
#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/handlers.h"
#include "api/job_support.h"
#include "api/json_body.h"
#include "api/public_data_spec.h"
#include "jobs/service.h"
#include "source/spec.h"
#include "source/wipe.h"
#include "strx/ascii.h"

namespace mirelo::api {
namespace {

struct PublicDataImportRoute {
  const char* kind;
  const char* handler;
  const char* log_message;
};

constexpr PublicDataImportRoute kPublicDataImportRoutes[] = {
    {"stac", "handleSTACImport", "stac import failed"},
    {"ckan", "handleCKANImport", "ckan import failed"},
    {"ogcfeatures", "handleOGCFeaturesImport", "ogcfeatures import failed"},
};

}  // namespace

void RegisterPublicDataImportHandlers(const Server& server, HandlerMap& handlers) {
  for (const PublicDataImportRoute& kind : kPublicDataImportRoutes) {
    handlers[kind.handler] = [&server, &kind](Request& req, Response& res) {
      Result<nlohmann::json> decoded = req.DecodeJSON(1 << 20);
      if (!decoded || !IsRecordBody(*decoded)) {
        res.WriteErr(UnreadableJSON());
        return;
      }
      if (decoded->is_null()) *decoded = nlohmann::json::object();
      Result<PublicDataBody> parsed = PublicDataDefinition(kind.kind, true, *decoded);
      if (!parsed) {
        res.WriteErr(parsed.error());
        return;
      }
      source::Spec* spec = &parsed->spec;
      Result<jobs::Service*> svc = JobService(server);
      if (!svc) {
        res.WriteErr(svc.error());
        return;
      }
      jobs::JobOutcome out = (*svc)->InspectSaved(CallOf(req), &*spec);
      source::WipeText(spec->configuration);
      if (out.error) {
        nlohmann::json attrs = nlohmann::json::object();
        if (auto coded = encerr::As(*out.error)) attrs["code"] = coded->code();
        server.Log("warn", kind.log_message, attrs);
      }
      WriteOutcome(res, out);
    };
  }
}

}  // namespace mirelo::api
