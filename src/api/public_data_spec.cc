/*
 * Turns the flat JSON body of a web-service route into a source definition, driven by a per-kind
 * table of text keys, inline keys and selections. The body is read in full first, every secret in
 * it is emptied whether or not it was readable, and then the definition is built either as a saved
 * reference or as an inline configuration. An inline configuration carries a collapsed credential
 * under "password". The configuration is serialised to text, its copy of the credential is
 * emptied, and the browsing fields are copied beside it.
 */
#include "api/public_data_spec.h"

#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/json_body.h"
#include "source/wipe.h"
#include "strx/ascii.h"

namespace mirelo::api {
namespace {

// One kind's body: its text keys (the credentials among them), the keys
// of the inline configuration and the selection of a saved reference.
struct PublicDataKind {
  const char* kind;
  std::vector<const char*> text_keys;
  std::vector<const char*> inline_keys;  // "password" is the collapsed credential
  std::vector<const char*> selection;
  // Carries "feature_limit" and a four-number "bbox" into the definition.
  bool feature_filters = false;
  // A saved reference's selection for a browse, when it differs.
  std::vector<const char*> browse_selection = {};
  // An import's selection holds every key even when blank.
  bool import_selection_always = true;
  // An integer key: always inline, in a selection when above 0.
  const char* id_key = nullptr;
};

const PublicDataKind* PublicDataKindOf(std::string_view kind) {
  // Positional initialisation leaves the trailing fields at their defaults: only ogcfeatures sets
  // feature_filters, geoserver adds the workspace-only browse selection, and geonode turns off
  // import_selection_always and names resource_id as its id key.
  static const auto* kinds = new std::vector<PublicDataKind>{
      {"stac",
       {"source_id", "url", "auth_type", "username", "password", "token", "api_key",
        "api_key_name", "api_key_in", "collection", "item", "asset", "datetime", "next"},
       {"url", "auth_type", "username", "password", "api_key_name", "api_key_in", "collection",
        "item", "asset"},
       {"collection", "item", "asset"}},
      {"ckan",
       {"source_id", "url", "auth_type", "password", "token", "api_key", "package", "resource",
        "q"},
       {"url", "auth_type", "password", "package", "resource"},
       {"package", "resource"}},
      {"ogcfeatures",
       {"source_id", "url", "auth_type", "username", "password", "token", "api_key",
        "api_key_name", "api_key_in", "protocol", "collection"},
       {"url", "auth_type", "username", "password", "api_key_name", "api_key_in", "protocol",
        "collection"},
       {"collection"},
       true},
      {"geoserver",
       {"source_id", "url", "username", "password", "workspace", "layer"},
       {"url", "username", "password", "workspace", "layer"},
       {"workspace", "layer"},
       false,
       {"workspace"}},
      {"geonode",
       {"source_id", "url", "auth_type", "username", "password", "token", "name", "alternate"},
       {"url", "auth_type", "username", "password", "name", "alternate"},
       {"name", "alternate"},
       false,
       {},
       false,
       "resource_id"},
  };
  for (const PublicDataKind& k : *kinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

// Keys are compared in lower case, so "Password" or "API_KEY" is emptied too; only string values
// are emptied, in place.
void WipePublicDataSecrets(nlohmann::json& body) {
  for (auto it = body.begin(); it != body.end(); ++it) {
    std::string key = strx::Lower(it.key());
    if ((key == "password" || key == "token" || key == "api_key") && it->is_string()) {
      source::WipeText(it->get_ref<std::string&>());
    }
  }
}

}  // namespace

Result<PublicDataBody> PublicDataDefinition(std::string_view kind_key, bool for_import,
                                            nlohmann::json& body) {
  const PublicDataKind* kind = PublicDataKindOf(kind_key);
  std::map<std::string, std::string> text;
  bool readable = kind != nullptr;
  if (readable) {
    // TextField runs before the && so every key is still read and given a map entry after an
    // earlier failure; map entries for keys absent from the body read as empty text later.
    for (const char* key : kind->text_keys) readable = TextField(body, key, &text[key]) && readable;
  }
  std::optional<int64_t> limit, start, feature_limit, id;
  // The readable guard keeps an unknown kind (null) from being dereferenced here and at the
  // feature filters.
  if (readable && kind->id_key != nullptr) readable = IntField(body, kind->id_key, &id);
  readable = IntField(body, "limit", &limit) && readable;
  readable = IntField(body, "start", &start) && readable;
  if (readable && kind->feature_filters) {
    readable = IntField(body, "feature_limit", &feature_limit) && readable;
  }
  nlohmann::json bbox;
  // The key match ignores case, and a null bbox counts as absent; any other value must be an array
  // whose elements are all numbers, or the body is unreadable.
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (!strx::EqualFold(it.key(), "bbox") || it->is_null()) continue;
    if (!it->is_array()) readable = false;
    for (const auto& v : *it) readable = readable && v.is_number();
    if (readable) bbox = *it;
  }
  // The body's secrets are emptied before the readability check, so a rejected body loses them
  // too.
  WipePublicDataSecrets(body);
  // Empties the copies of the secrets held in the local text map.
  auto wipe = [&] {
    for (const char* key : {"password", "token", "api_key"}) source::WipeText(text[key]);
  };
  if (!readable) {
    wipe();
    return Fail(UnreadableJSON());
  }
  PublicDataBody out;
  out.spec.type = kind->kind;
  std::string source_id = strx::Trim(text["source_id"]);
  nlohmann::json config = nlohmann::json::object();
  if (!source_id.empty()) {
    out.spec.source_id = source_id;
    // For a stac import with collection "roads", the configuration becomes
    // {"collection":"roads","item":"","asset":""}; a browse keeps only {"collection":"roads"}.
    const bool always = for_import && kind->import_selection_always;
    const auto& selection =
        for_import || kind->browse_selection.empty() ? kind->selection : kind->browse_selection;
    for (const char* key : selection) {
      std::string value = strx::Trim(text[key]);
      if (always || !value.empty()) config[key] = value;
    }
    // The id enters a saved reference only when it is above 0, so 0 or an absent id is left out.
    if (kind->id_key != nullptr && id.value_or(0) > 0) config[kind->id_key] = *id;
  } else {
    std::string token = strx::Trim(text["token"]), api_key = strx::Trim(text["api_key"]);
    // Token and api_key are trimmed and a blank one is skipped, while password is taken as sent: a
    // token of "  " with api_key " key-2 " gives "key-2". A kind with no token key reads it as
    // empty, so its password is used.
    std::string credential = !token.empty() ? token : !api_key.empty() ? api_key : text["password"];
    for (const char* key : kind->inline_keys) {
      // Every other inline key is copied untrimmed, blank or not.
      config[key] = std::string_view(key) == "password" ? credential : text[key];
    }
    if (kind->id_key != nullptr) config[kind->id_key] = id.value_or(0);
    source::WipeText(token);
    source::WipeText(api_key);
    source::WipeText(credential);
  }
  if (kind->feature_filters) {
    // A saved reference gets feature_limit only when it is above 0; an inline definition always
    // gets it, 0 when absent. A bbox enters only with exactly four numbers.
    if (feature_limit.value_or(0) > 0 || source_id.empty()) {
      config["feature_limit"] = feature_limit.value_or(0);
    }
    if (bbox.is_array() && bbox.size() == 4) config["bbox"] = bbox;
  }
  out.spec.configuration = config.dump();
  // The serialised text keeps the credential, but the JSON object's own copy is emptied before it
  // is destroyed.
  if (config.contains("password")) source::WipeText(config["password"].get_ref<std::string&>());

  // Keys the kind does not read come from the map as empty text, so "q" is empty for stac.
  out.next = strx::Trim(text["next"]);
  out.collection = strx::Trim(text["collection"]);
  out.item = strx::Trim(text["item"]);
  out.datetime = strx::Trim(text["datetime"]);
  out.q = strx::Trim(text["q"]);
  out.package = strx::Trim(text["package"]);
  out.layer = strx::Trim(text["layer"]);
  if (bbox.is_array()) {
    // The bbox is copied at any length, since only the configuration requires four numbers.
    for (const auto& v : bbox) out.bbox.push_back(v.get<double>());
  }
  out.limit = limit.value_or(0);
  out.start = start.value_or(0);
  wipe();
  return out;
}

}  // namespace mirelo::api
