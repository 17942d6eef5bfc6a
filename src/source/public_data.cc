/*
 * Handles the source kinds "ckan", "stac", "ogcfeatures" and "featureserver". It parses a
 * submitted definition into stored configuration plus Secrets, decides whether a stored definition
 * needs a secret, builds importer requests and folds a resource selection back into a definition.
 * The first three share one path: a Read function pulls raw fields from a ConfigReader, a
 * Normalize function trims, defaults and validates them and moves the chosen credential into
 * Secrets, and a Write function serialises the result without credentials. Stored definitions are
 * re-normalised with no secret required, and the RequestOf functions copy the password only for
 * auth types that need one. FeatureServer carries no credentials.
 */
#include "source/public_data.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "ckan/portal.h"
#include "importers/featureserver_url.h"
#include "jsonx/marshal.h"
#include "security/guard.h"
#include "source/config.h"
#include "source/resource.h"
#include "source/url_http.h"
#include "source/wipe.h"
#include "strx/ascii.h"

namespace mirelo::source {
namespace {

using encerr::Error;

// Each message is given to ConfigReader::Read for unreadable configuration; kOGCMessage is also
// the refusal for a malformed bbox list.
constexpr std::string_view kCKANMessage = "CKAN source configuration is not valid JSON.";
constexpr std::string_view kSTACMessage = "STAC source configuration is not valid JSON.";
constexpr std::string_view kOGCMessage = "OGC Features source configuration is not valid JSON.";
constexpr std::string_view kFSMessage = "FeatureServer source configuration is not valid JSON.";

// The inline credentials of the three authenticated kinds, wiped on the
// way out.
struct InlineCredentials {
  std::string token;
  std::string password;
  std::string api_key;
  // The Parse*Kind functions hold this as a local, so all three values are wiped on every exit,
  // early refusals included.
  ~InlineCredentials() {
    WipeText(token);
    WipeText(password);
    WipeText(api_key);
  }
  // Stops at the first key that fails. Fields already read stay set and are still wiped by the
  // destructor.
  Status Read(const ConfigReader& in) {
    MIRELO_RETURN_IF_ERROR(in.Get("token", &token));
    MIRELO_RETURN_IF_ERROR(in.Get("password", &password));
    return in.Get("api_key", &api_key);
  }
  // Returns a copy, handing FirstCredential the values in the order token, api_key, password.
  std::string First() const { return FirstCredential(token, api_key, password); }
};

// Keys are read in list order and the first failure is returned; fields read before it keep their
// values.
Status GetStrings(const ConfigReader& in,
                  std::initializer_list<std::pair<const char*, std::string*>> fields) {
  for (auto [key, field] : fields) MIRELO_RETURN_IF_ERROR(in.Get(key, field));
  return Ok();
}

// A list of numbers; null entries read as 0 the way a decoder fills them.
Status GetNumbers(const ConfigReader& in, std::string_view key, std::string_view message,
                  std::vector<double>* out) {
  const nlohmann::json* v = jsonx::FindFold(in.json(), key);
  // A missing or null key leaves *out untouched, so the caller's empty default stands.
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_array()) return Fail(InvalidSource(std::string(message)));
  // The list is built aside and assigned only after every entry passed, so a refused list never
  // reaches *out.
  std::vector<double> list;
  for (const nlohmann::json& item : *v) {
    // For example, [1,null,3] reads as {1,0,3}, while a string or any other non-number entry
    // refuses the whole list with message.
    if (item.is_null()) {
      list.push_back(0);
      continue;
    }
    if (!item.is_number()) return Fail(InvalidSource(std::string(message)));
    list.push_back(item.get<double>());
  }
  *out = std::move(list);
  return Ok();
}

std::string NumbersJSON(const std::vector<double>& list) {
  // An empty list yields empty text rather than "[]". The list {1,2} becomes "[", then FormatFloat
  // of each value joined by commas, then "]".
  if (list.empty()) return "";
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(jsonx::FormatFloat(list[i]));
  }
  out.push_back(']');
  return out;
}

// Shared key form for type names: " Bearer " becomes "bearer".
std::string KeyOf(std::string_view text) { return strx::Lower(strx::TrimSpace(text)); }

bool WebAuthNeedsSecret(std::string_view type) {
  // Only these three web auth types carry a secret; any other value, blank included, needs none.
  return type == "basic" || type == "bearer" || type == "api_key";
}

// The configured authentication type of a stored definition, trimmed and
// lower-cased; empty when the configuration cannot be read.
std::string StoredAuthType(std::string_view configuration, std::string_view message) {
  // The empty result matches neither needs predicate, so an unreadable definition counts as
  // needing no secret.
  auto in = ConfigReader::Read(configuration, std::string(message));
  std::string auth_type;
  if (!in || !in->Get("auth_type", &auth_type)) return "";
  return KeyOf(auth_type);
}

// The shared stored-credential rule; missing is the refusal for the type.
Result<Secrets> StoredSecret(const Spec& spec, const Secrets& secrets, std::string_view message,
                             bool (*needs)(std::string_view),
                             Error (*missing)(std::string_view auth_type)) {
  // When the stored type needs no secret, the result is an empty Secrets and any password passed
  // in is dropped. Otherwise the trimmed password is returned, or missing(type) when it is blank.
  // Example: CKAN auth_type " API_Token " with password "  " gives type "api_token" and an empty
  // trim, so the refusal is "A CKAN API token is required.".
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(spec.configuration, std::string(message)));
  std::string auth_type;
  MIRELO_RETURN_IF_ERROR(in.Get("auth_type", &auth_type));
  Secrets kept;
  std::string type = KeyOf(auth_type);
  if (!needs(type)) return kept;
  kept.password = strx::Trim(secrets.password);
  if (kept.password.empty()) return Fail(missing(type));
  return kept;
}

// For CKAN, only api_token takes a secret.
bool CKANNeeds(std::string_view type) { return type == "api_token"; }
Error CKANMissing(std::string_view) { return InvalidSource("A CKAN API token is required."); }
Error WebMissing(std::string_view type) { return MissingWebCredential(type); }

struct CKANConfig {
  std::string url, auth_type, package, package_title, resource, resource_name;
};

Result<CKANConfig> ReadCKAN(const ConfigReader& in) {
  CKANConfig c;
  MIRELO_RETURN_IF_ERROR(GetStrings(in, {{"url", &c.url},
                                         {"auth_type", &c.auth_type},
                                         {"package", &c.package},
                                         {"package_title", &c.package_title},
                                         {"resource", &c.resource},
                                         {"resource_name", &c.resource_name}}));
  return c;
}

// *secrets is reset first so every refusal leaves it empty; only the final assignment fills it.
Result<CKANConfig> NormalizeCKAN(const CKANConfig& in, std::string credential,
                                 const KindFlags& flags, Secrets* secrets) {
  *secrets = Secrets();
  CKANConfig out;
  auto root = ckan::NormalizePortalURL(in.url);
  if (!root) {
    Error e = InvalidSource("The CKAN portal URL is not valid.");
    // Details from the portal URL check are carried onto the CKAN refusal.
    if (root.error().has_details()) e.set_details(root.error().details());
    return Fail(std::move(e));
  }
  out.url = std::move(*root);
  out.auth_type = KeyOf(in.auth_type);
  // A blank type means "none". Anything other than "none" or "api_token" is refused with the
  // original text in the details; for example, " Basic " lowers to "basic" and is refused.
  if (out.auth_type.empty()) out.auth_type = "none";
  if (out.auth_type != "none" && out.auth_type != "api_token") {
    return Fail(InvalidParameter("Authentication must be None or CKAN API token.",
                      {{"auth_type", in.auth_type}}));
  }
  out.package_title = strx::Trim(in.package_title);
  out.resource_name = strx::Trim(in.resource_name);
  // With "none" the credential is wiped. With api_token a blank one is refused only when secrets
  // are required, so a stored re-read without its token passes.
  if (out.auth_type == "none") {
    WipeText(credential);
  } else if (flags.require_secrets && credential.empty()) {
    return Fail(InvalidSource("A CKAN API token is required."));
  }
  out.package = strx::Trim(in.package);
  out.resource = strx::Trim(in.resource);
  // The package is checked before the resource, and neither is needed unless the caller requires a
  // resource.
  if (flags.require_resource) {
    if (out.package.empty()) return Fail(InvalidParameter("Select a dataset."));
    if (out.resource.empty()) return Fail(InvalidParameter("Select a resource."));
  }
  secrets->password = std::move(credential);
  return out;
}

std::string WriteCKAN(const CKANConfig& c) {
  return ConfigWriter()
      .Add("url", c.url, false)
      .Add("auth_type", c.auth_type, false)
      .Add("package", c.package)
      .Add("package_title", c.package_title)
      .Add("resource", c.resource)
      .Add("resource_name", c.resource_name)
      .Build();
}

// The stored configuration normalised without its credential.
Result<CKANConfig> CKANStored(const Spec& spec, bool require_resource) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(spec.configuration, std::string(kCKANMessage)));
  MIRELO_ASSIGN_OR_RETURN(CKANConfig c, ReadCKAN(in));
  Secrets none;
  // An empty credential with secrets not required lets a stored api_token definition pass without
  // its token; none only receives that empty value.
  return NormalizeCKAN(c, "", {false, require_resource}, &none);
}

importers::CKANRequest CKANRequestOf(CKANConfig c, const Secrets& secrets) {
  importers::CKANRequest req;
  req.url = std::move(c.url);
  req.auth_type = std::move(c.auth_type);
  // The password is copied only for api_token, so a secret passed with a "none" definition never
  // reaches the request.
  if (req.auth_type == "api_token") req.password = secrets.password;
  req.package = std::move(c.package);
  req.resource = std::move(c.resource);
  return req;
}

// The fields STAC and OGC Features share: address and authentication.
struct WebServiceFields {
  std::string url;
  WebAuth auth;
};

// Reads the shared address and auth fields; secret values are read separately by
// InlineCredentials.
Status ReadWebService(const ConfigReader& in, WebServiceFields* f) {
  return GetStrings(in, {{"url", &f->url},
                         {"auth_type", &f->auth.auth_type},
                         {"username", &f->auth.username},
                         {"api_key_name", &f->auth.api_key_name},
                         {"api_key_in", &f->auth.api_key_in}});
}

// The outbound-address check under the kind's own refusal.
Result<std::string> ServiceURL(std::string_view url, const char* message) {
  // A failed outbound-address check becomes InvalidSource with the kind's message, keeping any
  // details. On success the parsed address's canonical string is returned.
  auto u = security::ParseOutboundURL(url);
  if (!u) {
    Error e = InvalidSource(message);
    if (u.error().has_details()) e.set_details(u.error().details());
    return Fail(std::move(e));
  }
  return u->String();
}

struct STACConfig {
  WebServiceFields service;
  std::string collection, collection_title, item, asset, selection_mode;
};

Result<STACConfig> ReadSTAC(const ConfigReader& in) {
  STACConfig c;
  MIRELO_RETURN_IF_ERROR(ReadWebService(in, &c.service));
  MIRELO_RETURN_IF_ERROR(GetStrings(in, {{"collection", &c.collection},
                                         {"collection_title", &c.collection_title},
                                         {"item", &c.item},
                                         {"asset", &c.asset},
                                         {"selection_mode", &c.selection_mode}}));
  return c;
}

Result<STACConfig> NormalizeSTAC(const STACConfig& in, std::string credential,
                                 const KindFlags& flags, Secrets* secrets) {
  *secrets = Secrets();
  // The order sets which refusal appears first: URL, auth type, selection mode, auth fields with
  // the credential, then the selected collection, item and asset.
  STACConfig out;
  MIRELO_ASSIGN_OR_RETURN(out.service.url,
                          ServiceURL(in.service.url, "The STAC API URL is not valid."));
  out.service.auth = in.service.auth;
  MIRELO_RETURN_IF_ERROR(NormalizeWebAuthType(&out.service.auth));
  out.selection_mode = KeyOf(in.selection_mode);
  // A blank mode means "item", and "item" is the only mode accepted; " Item " passes after
  // lowering and trimming.
  if (out.selection_mode.empty()) out.selection_mode = "item";
  if (out.selection_mode != "item") {
    return Fail(InvalidParameter("STAC currently requires a specific Item and Asset.",
                      {{"selection_mode", in.selection_mode}}));
  }
  out.collection_title = strx::Trim(in.collection_title);
  // NormalizeWebAuthFields works on the credential in place; whatever it leaves becomes
  // secrets->password at the end.
  MIRELO_RETURN_IF_ERROR(NormalizeWebAuthFields(&out.service.auth, &credential,
                                                flags.require_secrets, nullptr, nullptr));
  out.collection = strx::Trim(in.collection);
  out.item = strx::Trim(in.item);
  out.asset = strx::Trim(in.asset);
  // Collection, item and asset are required in that order, and only when the caller requires a
  // resource.
  if (flags.require_resource) {
    if (out.collection.empty()) return Fail(InvalidParameter("Select a collection."));
    if (out.item.empty()) return Fail(InvalidParameter("Select an item."));
    if (out.asset.empty()) return Fail(InvalidParameter("Select an asset."));
  }
  secrets->password = std::move(credential);
  return out;
}

// Returns the same writer so kind-specific fields can be chained after the shared ones.
ConfigWriter& WriteWebService(ConfigWriter& w, const WebServiceFields& f) {
  return w.Add("url", f.url, false)
      .Add("auth_type", f.auth.auth_type, false)
      .Add("username", f.auth.username)
      .Add("api_key_name", f.auth.api_key_name)
      .Add("api_key_in", f.auth.api_key_in);
}

std::string WriteSTAC(const STACConfig& c) {
  ConfigWriter w;
  WriteWebService(w, c.service)
      .Add("collection", c.collection)
      .Add("collection_title", c.collection_title)
      .Add("item", c.item)
      .Add("asset", c.asset)
      .Add("selection_mode", c.selection_mode);
  return w.Build();
}

Result<STACConfig> STACStored(const Spec& spec, bool require_resource) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(spec.configuration, std::string(kSTACMessage)));
  MIRELO_ASSIGN_OR_RETURN(STACConfig c, ReadSTAC(in));
  // Same empty-credential re-read as CKANStored, for STAC.
  Secrets none;
  return NormalizeSTAC(c, "", {false, require_resource}, &none);
}

importers::STACRequest STACRequestOf(STACConfig c, const Secrets& secrets) {
  importers::STACRequest req;
  req.url = std::move(c.service.url);
  req.auth_type = std::move(c.service.auth.auth_type);
  req.username = std::move(c.service.auth.username);
  // Only basic, bearer and api_key requests get the password; the username and api key placement
  // are copied regardless.
  if (WebAuthNeedsSecret(req.auth_type)) req.password = secrets.password;
  req.api_key_name = std::move(c.service.auth.api_key_name);
  req.api_key_in = std::move(c.service.auth.api_key_in);
  req.collection = std::move(c.collection);
  req.item = std::move(c.item);
  req.asset = std::move(c.asset);
  return req;
}

struct OGCConfig {
  WebServiceFields service;
  std::string protocol, detected_protocol, detected_version, collection, collection_title;
  // Zero is the default and the smallest value NormalizeOGC accepts.
  int64_t feature_limit = 0;
  // Either empty or exactly four numbers after normalisation.
  std::vector<double> bbox;
};

Result<OGCConfig> ReadOGC(const ConfigReader& in) {
  OGCConfig c;
  MIRELO_RETURN_IF_ERROR(ReadWebService(in, &c.service));
  MIRELO_RETURN_IF_ERROR(GetStrings(in, {{"protocol", &c.protocol},
                                         {"detected_protocol", &c.detected_protocol},
                                         {"detected_version", &c.detected_version},
                                         {"collection", &c.collection},
                                         {"collection_title", &c.collection_title}}));
  // Read as an integer; a negative value is refused later, in NormalizeOGC.
  MIRELO_RETURN_IF_ERROR(in.Get("feature_limit", &c.feature_limit));
  MIRELO_RETURN_IF_ERROR(GetNumbers(in, "bbox", kOGCMessage, &c.bbox));
  return c;
}

Result<OGCConfig> NormalizeOGC(const OGCConfig& in, std::string credential,
                               const KindFlags& flags, Secrets* secrets) {
  *secrets = Secrets();
  OGCConfig out;
  MIRELO_ASSIGN_OR_RETURN(out.service.url,
                          ServiceURL(in.service.url, "The OGC service URL is not valid."));
  out.service.auth = in.service.auth;
  MIRELO_RETURN_IF_ERROR(NormalizeWebAuthType(&out.service.auth));
  out.protocol = KeyOf(in.protocol);
  // A blank protocol means "auto". Only auto, oapif and wfs pass, so " WFS " becomes "wfs", while
  // "wms" is refused with the original text in the details.
  if (out.protocol.empty()) out.protocol = "auto";
  if (out.protocol != "auto" && out.protocol != "oapif" && out.protocol != "wfs") {
    return Fail(InvalidParameter("Protocol must be Auto, OGC API Features, or WFS.",
                      {{"protocol", in.protocol}}));
  }
  // The detected fields are only trimmed, never checked against protocol.
  out.detected_protocol = strx::Trim(in.detected_protocol);
  out.detected_version = strx::Trim(in.detected_version);
  out.collection_title = strx::Trim(in.collection_title);
  MIRELO_RETURN_IF_ERROR(NormalizeWebAuthFields(&out.service.auth, &credential,
                                                flags.require_secrets, nullptr, nullptr));
  if (in.feature_limit < 0) return Fail(InvalidParameter("Feature limit must be zero or greater."));
  out.feature_limit = in.feature_limit;
  // A bbox of 0 or 4 entries passes and one of 3 entries is refused; the order of the four values
  // is not checked.
  if (!in.bbox.empty() && in.bbox.size() != 4) {
    return Fail(InvalidParameter("Bounding box must be minx, miny, maxx, maxy."));
  }
  out.bbox = in.bbox;
  out.collection = strx::Trim(in.collection);
  if (flags.require_resource && out.collection.empty()) {
    return Fail(InvalidParameter("Select a collection to import."));
  }
  secrets->password = std::move(credential);
  return out;
}

// bbox is written through AddRaw as NumbersJSON text, which is empty for an empty list.
std::string WriteOGC(const OGCConfig& c) {
  ConfigWriter w;
  WriteWebService(w, c.service)
      .Add("protocol", c.protocol, false)
      .Add("detected_protocol", c.detected_protocol)
      .Add("detected_version", c.detected_version)
      .Add("collection", c.collection)
      .Add("collection_title", c.collection_title)
      .Add("feature_limit", c.feature_limit)
      .AddRaw("bbox", NumbersJSON(c.bbox));
  return w.Build();
}

Result<OGCConfig> OGCStored(const Spec& spec, bool require_resource) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(spec.configuration, std::string(kOGCMessage)));
  MIRELO_ASSIGN_OR_RETURN(OGCConfig c, ReadOGC(in));
  Secrets none;
  return NormalizeOGC(c, "", {false, require_resource}, &none);
}

importers::OGCFeaturesRequest OGCRequestOf(OGCConfig c, const Secrets& secrets) {
  importers::OGCFeaturesRequest req;
  req.url = std::move(c.service.url);
  req.auth_type = std::move(c.service.auth.auth_type);
  req.username = std::move(c.service.auth.username);
  if (WebAuthNeedsSecret(req.auth_type)) req.password = secrets.password;
  req.api_key_name = std::move(c.service.auth.api_key_name);
  req.api_key_in = std::move(c.service.auth.api_key_in);
  req.protocol = std::move(c.protocol);
  req.collection = std::move(c.collection);
  req.feature_limit = c.feature_limit;
  req.bbox = std::move(c.bbox);
  return req;
}

// The import builders' credential rule: a needed credential must be there.
Status ImportCredential(const Spec& spec, const Secrets& secrets,
                        bool (*needs)(std::string_view configuration),
                        Result<Secrets> (*check)(const Spec&, const Secrets&)) {
  // Passes when the stored type needs no secret or the supplied password is non-blank. Otherwise
  // check runs on the stored definition and its refusal is returned, with its normalised Secrets
  // unused. Example: a stored auth_type "bearer" with password " " reaches StoredSecret and fails
  // with MissingWebCredential("bearer").
  if (!needs(spec.configuration) || !strx::TrimSpace(secrets.password).empty()) return Ok();
  auto checked = check(spec, secrets);
  if (!checked) return Fail(checked.error());
  return Ok();
}

Result<FeatureServerTarget> NormalizeFeatureServer(std::string_view url,
                                                   std::optional<int64_t> layer,
                                                   bool require_resource) {
  MIRELO_ASSIGN_OR_RETURN(importers::FeatureServerAddress address,
                          importers::ParseFeatureServerURL(url));
  // An explicit layer_id wins over one parsed from the URL; the URL's layer is used only when none
  // is given.
  if (!layer) layer = address.layer_id;
  if (require_resource && !layer) return Fail(InvalidParameter("Select a FeatureServer layer to import."));
  FeatureServerTarget out;
  out.layer_id = layer;
  // With a layer, the address is rebuilt from the service URL by LayerURL, so a URL naming layer 0
  // plus layer_id 3 targets layer 3. Without one, the bare service URL is kept.
  out.url = layer ? importers::LayerURL(address.service_url, *layer) : address.service_url;
  return out;
}

Result<FeatureServerTarget> ReadFeatureServer(std::string_view configuration,
                                              bool require_resource) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(configuration, std::string(kFSMessage)));
  std::string url;
  // Stays empty when the configuration gives no layer_id.
  std::optional<int64_t> layer;
  MIRELO_RETURN_IF_ERROR(in.Get("url", &url));
  MIRELO_RETURN_IF_ERROR(in.Get("layer_id", &layer));
  return NormalizeFeatureServer(url, layer, require_resource);
}

}  // namespace

Result<Parsed> ParseCKANKind(std::string_view configuration, const KindFlags& flags) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(configuration, std::string(kCKANMessage)));
  MIRELO_ASSIGN_OR_RETURN(CKANConfig c, ReadCKAN(in));
  // creds outlives the Normalize call and wipes the inline values on return. First() hands
  // Normalize a copy by value, which it moves into out.secrets.
  InlineCredentials creds;
  MIRELO_RETURN_IF_ERROR(creds.Read(in));
  Parsed out;
  MIRELO_ASSIGN_OR_RETURN(CKANConfig n, NormalizeCKAN(c, creds.First(), flags, &out.secrets));
  // The type is set to the literal kind name regardless of the input.
  out.spec.type = "ckan";
  out.spec.configuration = WriteCKAN(n);
  return out;
}

Result<Parsed> ParseSTACKind(std::string_view configuration, const KindFlags& flags) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(configuration, std::string(kSTACMessage)));
  MIRELO_ASSIGN_OR_RETURN(STACConfig c, ReadSTAC(in));
  InlineCredentials creds;
  MIRELO_RETURN_IF_ERROR(creds.Read(in));
  Parsed out;
  MIRELO_ASSIGN_OR_RETURN(STACConfig n, NormalizeSTAC(c, creds.First(), flags, &out.secrets));
  out.spec.type = "stac";
  out.spec.configuration = WriteSTAC(n);
  return out;
}

Result<Parsed> ParseOGCFeaturesKind(std::string_view configuration, const KindFlags& flags) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(configuration, std::string(kOGCMessage)));
  MIRELO_ASSIGN_OR_RETURN(OGCConfig c, ReadOGC(in));
  InlineCredentials creds;
  MIRELO_RETURN_IF_ERROR(creds.Read(in));
  Parsed out;
  MIRELO_ASSIGN_OR_RETURN(OGCConfig n, NormalizeOGC(c, creds.First(), flags, &out.secrets));
  out.spec.type = "ogcfeatures";
  out.spec.configuration = WriteOGC(n);
  return out;
}

Result<Parsed> ParseFeatureServerKind(std::string_view configuration, const KindFlags& flags) {
  MIRELO_ASSIGN_OR_RETURN(FeatureServerTarget t,
                          ReadFeatureServer(configuration, flags.require_resource));
  Parsed out;
  out.spec.type = "featureserver";
  // No credentials are read, so none can reach the stored configuration or Secrets.
  out.spec.configuration = ConfigWriter().Add("url", t.url, false).Add("layer_id", t.layer_id).Build();
  return out;
}

// Returns false for unreadable configuration, since StoredAuthType then returns empty text.
bool CKANAuthRequiresSecret(std::string_view configuration) {
  return CKANNeeds(StoredAuthType(configuration, kCKANMessage));
}
bool STACAuthRequiresSecret(std::string_view configuration) {
  return WebAuthNeedsSecret(StoredAuthType(configuration, kSTACMessage));
}
bool OGCFeaturesAuthRequiresSecret(std::string_view configuration) {
  return WebAuthNeedsSecret(StoredAuthType(configuration, kOGCMessage));
}

// The three differ only in message and predicates: CKAN refuses with its own token message, the
// web kinds with MissingWebCredential.
Result<Secrets> NormalizeCKANSecrets(const Spec& spec, const Secrets& secrets) {
  return StoredSecret(spec, secrets, kCKANMessage, CKANNeeds, CKANMissing);
}
Result<Secrets> NormalizeSTACSecrets(const Spec& spec, const Secrets& secrets) {
  return StoredSecret(spec, secrets, kSTACMessage, WebAuthNeedsSecret, WebMissing);
}
Result<Secrets> NormalizeOGCFeaturesSecrets(const Spec& spec, const Secrets& secrets) {
  return StoredSecret(spec, secrets, kOGCMessage, WebAuthNeedsSecret, WebMissing);
}

Result<importers::CKANRequest> ImportCKAN(const Spec& spec, const Secrets& secrets) {
  // Import requires the stored package and resource, then applies the credential rule; the request
  // takes secrets.password untrimmed.
  MIRELO_ASSIGN_OR_RETURN(CKANConfig c, CKANStored(spec, true));
  MIRELO_RETURN_IF_ERROR(
      ImportCredential(spec, secrets, CKANAuthRequiresSecret, NormalizeCKANSecrets));
  return CKANRequestOf(std::move(c), secrets);
}

Result<importers::CKANRequest> CKANConnection(const Spec& spec, const Secrets& secrets) {
  // The stored definition is re-read without requiring a resource, and package and resource are
  // cleared so the request addresses only the portal. No credential check is made here.
  MIRELO_ASSIGN_OR_RETURN(CKANConfig c, CKANStored(spec, false));
  c.package.clear();
  c.resource.clear();
  return CKANRequestOf(std::move(c), secrets);
}

Result<importers::STACRequest> ImportSTAC(const Spec& spec, const Secrets& secrets) {
  MIRELO_ASSIGN_OR_RETURN(STACConfig c, STACStored(spec, true));
  MIRELO_RETURN_IF_ERROR(
      ImportCredential(spec, secrets, STACAuthRequiresSecret, NormalizeSTACSecrets));
  return STACRequestOf(std::move(c), secrets);
}

Result<importers::STACRequest> STACConnection(const Spec& spec, const Secrets& secrets) {
  MIRELO_ASSIGN_OR_RETURN(STACConfig c, STACStored(spec, false));
  // Clearing the selection leaves a request for the service alone.
  c.collection.clear();
  c.item.clear();
  c.asset.clear();
  return STACRequestOf(std::move(c), secrets);
}

Result<importers::OGCFeaturesRequest> ImportOGCFeatures(const Spec& spec,
                                                        const Secrets& secrets) {
  MIRELO_ASSIGN_OR_RETURN(OGCConfig c, OGCStored(spec, true));
  MIRELO_RETURN_IF_ERROR(ImportCredential(spec, secrets, OGCFeaturesAuthRequiresSecret,
                                          NormalizeOGCFeaturesSecrets));
  return OGCRequestOf(std::move(c), secrets);
}

Result<importers::OGCFeaturesRequest> OGCFeaturesConnection(const Spec& spec,
                                                            const Secrets& secrets) {
  MIRELO_ASSIGN_OR_RETURN(OGCConfig c, OGCStored(spec, false));
  c.collection.clear();
  return OGCRequestOf(std::move(c), secrets);
}

Result<FeatureServerTarget> ImportFeatureServer(const Spec& spec) {
  // No layer is required at import, so a service URL without a layer passes.
  return ReadFeatureServer(spec.configuration, false);
}

Result<Spec> ApplyCKANResource(const Spec& spec, std::string_view selection) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader sel, ConfigReader::ReadResource(selection));
  std::string package, resource;
  MIRELO_RETURN_IF_ERROR(GetStrings(sel, {{"package", &package}, {"resource", &resource}}));
  // Only non-blank values enter fields, untrimmed; a blank value leaves its key out of what
  // ReparseMerged receives.
  nlohmann::json fields = nlohmann::json::object();
  if (!strx::TrimSpace(package).empty()) fields["package"] = package;
  if (!strx::TrimSpace(resource).empty()) fields["resource"] = resource;
  return ReparseMerged(spec, "ckan", kCKANMessage, fields);
}

Result<Spec> ApplySTACResource(const Spec& spec, std::string_view selection) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader sel, ConfigReader::ReadResource(selection));
  nlohmann::json fields = nlohmann::json::object();
  // selection_mode is taken from the selection too, alongside collection, item and asset.
  for (const char* key : {"collection", "item", "asset", "selection_mode"}) {
    std::string value;
    MIRELO_RETURN_IF_ERROR(sel.Get(key, &value));
    if (!strx::TrimSpace(value).empty()) fields[key] = value;
  }
  return ReparseMerged(spec, "stac", kSTACMessage, fields);
}

Result<Spec> ApplyOGCFeaturesResource(const Spec& spec, std::string_view selection) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader sel, ConfigReader::ReadResource(selection));
  std::string collection;
  int64_t feature_limit = 0;
  std::vector<double> bbox;
  MIRELO_RETURN_IF_ERROR(sel.Get("collection", &collection));
  MIRELO_RETURN_IF_ERROR(sel.Get("feature_limit", &feature_limit));
  // The bbox refusal here uses the selection message, not kOGCMessage.
  MIRELO_RETURN_IF_ERROR(
      GetNumbers(sel, "bbox", "Source resource configuration is not valid JSON.", &bbox));
  nlohmann::json fields = nlohmann::json::object();
  if (!strx::TrimSpace(collection).empty()) fields["collection"] = collection;
  // A zero feature_limit and a bbox without exactly four entries are left out rather than refused;
  // for example, a two-number bbox never reaches ReparseMerged.
  if (feature_limit > 0) fields["feature_limit"] = feature_limit;
  if (bbox.size() == 4) fields["bbox"] = bbox;
  return ReparseMerged(spec, "ogcfeatures", kOGCMessage, fields);
}

}  // namespace mirelo::source
