// Imports from STAC catalogues, CKAN portals and OGC feature services,
// inline or by saved source. The handler decodes the flat body into a source
// definition, collapses the credential into "password", empties the body's secrets and
// hands the definition to the service; every rule is the service's.
#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/handlers.h"
#include "api/job_support.h"
#include "api/json_body.h"
#include "jobs/service.h"
#include "source/spec.h"
#include "source/wipe.h"
#include "strx/ascii.h"

namespace mirelo::api {
namespace {

// One kind's body: its text keys (the credentials among them), the keys
// of the inline configuration and the selection of a saved reference.
struct PublicDataKind {
  const char* kind;
  const char* handler;
  const char* log_message;
  std::vector<const char*> text_keys;
  std::vector<const char*> inline_keys;  // "password" is the collapsed credential
  std::vector<const char*> selection;
  // Carries "feature_limit" and a four-number "bbox" into the definition.
  bool feature_filters = false;
};

const std::vector<PublicDataKind>& PublicDataKinds() {
  static const auto* kinds = new std::vector<PublicDataKind>{
      {"stac", "handleSTACImport", "stac import failed",
       {"source_id", "url", "auth_type", "username", "password", "token", "api_key",
        "api_key_name", "api_key_in", "collection", "item", "asset", "datetime", "next"},
       {"url", "auth_type", "username", "password", "api_key_name", "api_key_in", "collection",
        "item", "asset"},
       {"collection", "item", "asset"}},
      {"ckan", "handleCKANImport", "ckan import failed",
       {"source_id", "url", "auth_type", "password", "token", "api_key", "package", "resource",
        "q"},
       {"url", "auth_type", "password", "package", "resource"},
       {"package", "resource"}},
      {"ogcfeatures", "handleOGCFeaturesImport", "ogcfeatures import failed",
       {"source_id", "url", "auth_type", "username", "password", "token", "api_key",
        "api_key_name", "api_key_in", "protocol", "collection"},
       {"url", "auth_type", "username", "password", "api_key_name", "api_key_in", "protocol",
        "collection"},
       {"collection"},
       true},
  };
  return *kinds;
}

bool IsSecretKey(std::string_view key) {
  return key == "password" || key == "token" || key == "api_key";
}

void WipeBodySecrets(nlohmann::json& body) {
  for (auto it = body.begin(); it != body.end(); ++it) {
    std::string key = strx::Lower(it.key());
    if (IsSecretKey(key) && it->is_string()) source::WipeText(it->get_ref<std::string&>());
  }
}

// The definition the body describes; the body's secrets are emptied.
Result<source::Spec> DefinitionOf(const PublicDataKind& kind, nlohmann::json& body) {
  std::map<std::string, std::string> text;
  bool readable = true;
  for (const char* key : kind.text_keys) readable = TextField(body, key, &text[key]) && readable;
  for (const char* key : {"limit", "start"}) {
    std::optional<int64_t> ignored;
    readable = IntField(body, key, &ignored) && readable;
  }
  std::optional<int64_t> feature_limit;
  if (kind.feature_filters) readable = IntField(body, "feature_limit", &feature_limit) && readable;
  nlohmann::json bbox;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (!strx::EqualFold(it.key(), "bbox") || it->is_null()) continue;
    if (!it->is_array()) readable = false;
    for (const auto& v : *it) readable = readable && v.is_number();
    if (readable && it->size() == 4) bbox = *it;
  }
  WipeBodySecrets(body);
  auto wipe = [&] {
    for (const char* key : {"password", "token", "api_key"}) source::WipeText(text[key]);
  };
  if (!readable) {
    wipe();
    return Fail(UnreadableJSON());
  }
  source::Spec spec;
  spec.type = kind.kind;
  std::string source_id = strx::Trim(text["source_id"]);
  nlohmann::json config = nlohmann::json::object();
  if (!source_id.empty()) {
    spec.source_id = source_id;
    for (const char* key : kind.selection) config[key] = strx::Trim(text[key]);
  } else {
    std::string token = strx::Trim(text["token"]), api_key = strx::Trim(text["api_key"]);
    std::string credential = !token.empty() ? token : !api_key.empty() ? api_key : text["password"];
    for (const char* key : kind.inline_keys) {
      config[key] = std::string_view(key) == "password" ? credential : text[key];
    }
    source::WipeText(token);
    source::WipeText(api_key);
    source::WipeText(credential);
  }
  if (kind.feature_filters) {
    if (feature_limit.value_or(0) > 0 || source_id.empty()) {
      config["feature_limit"] = feature_limit.value_or(0);
    }
    if (bbox.is_array()) config["bbox"] = bbox;
  }
  spec.configuration = config.dump();
  if (config.contains("password")) source::WipeText(config["password"].get_ref<std::string&>());
  wipe();
  return spec;
}

}  // namespace

void RegisterPublicDataImportHandlers(const Server& server, HandlerMap& handlers) {
  for (const PublicDataKind& kind : PublicDataKinds()) {
    handlers[kind.handler] = [&server, &kind](Request& req, Response& res) {
      Result<nlohmann::json> decoded = req.DecodeJSON(1 << 20);
      if (!decoded || !IsRecordBody(*decoded)) {
        res.WriteErr(UnreadableJSON());
        return;
      }
      if (decoded->is_null()) *decoded = nlohmann::json::object();
      Result<source::Spec> spec = DefinitionOf(kind, *decoded);
      if (!spec) {
        res.WriteErr(spec.error());
        return;
      }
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
