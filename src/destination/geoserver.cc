/*
 * Reads a GeoServer destination's JSON configuration into a GeoServerConfig plus a password,
 * normalises and checks it, stores it back as compact JSON, and uses it to test a connection or
 * publish one layer. DecodeGeoServerInput reads the raw fields and NormalizeGeoServerConnection
 * fixes url and username. NormalizeGeoServer adds the password check, then either keeps only the
 * connection or trims, normalises and checks the publication fields. ParseGeoServer and
 * ValidateGeoServerTarget run configurations and job targets through these steps. ProbeGeoServer
 * and DeliverGeoServer re-read the saved configuration before any call to GeoServer, and every
 * error from those calls passes through SanitizeError with the secrets.
 */
#include "destination/geoserver.h"

#include <nlohmann/json.hpp>

#include "destination/publish_prep.h"
#include "destination/sanitize.h"
#include "geoserverclient/base_url.h"
#include "geoserverclient/client.h"
#include "jsonx/marshal.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::destination {
namespace {

using encerr::Error;
using json = nlohmann::json;

struct GeoServerInput {
  GeoServerConfig config;
  std::string password;
};

// Only reads members and checks their JSON types. Trimming and validation come later in
// NormalizeGeoServerConnection and NormalizeGeoServer.
mirelo::Result<GeoServerInput> DecodeGeoServerInput(std::string_view configuration) {
  GeoServerInput in;
  // A blank configuration is not an error here. The empty url it leaves is judged by the url
  // normalisation.
  if (strx::IsBlank(configuration)) return in;
  // Parsing with exceptions off yields a discarded value on bad JSON, which is neither null nor an
  // object and so fails at the next check. The literal null gives the same empty input as a blank
  // string, and a non-object such as "[1]" is rejected.
  json v = json::parse(configuration, nullptr, false);
  if (v.is_null()) return in;
  if (!v.is_object()) {
    return Fail(InvalidDestination("GeoServer destination configuration is not valid JSON."));
  }
  GeoServerConfig& c = in.config;
  // The password is read into GeoServerInput rather than GeoServerConfig, so GeoServerConfigJSON
  // never writes it out.
  const std::pair<const char*, std::string*> fields[] = {
      {"url", &c.url},
      {"username", &c.username},
      {"password", &in.password},
      {"workspace", &c.workspace},
      {"store", &c.store},
      {"layer", &c.layer},
      {"collision_mode", &c.collision_mode},
      {"source_layer", &c.source_layer},
      {"publish_as", &c.publish_as},
      {"store_mode", &c.store_mode},
  };
  for (const auto& [key, field] : fields) {
    // A missing or null member leaves the field empty. Any other non-string value, such as a
    // number, fails the whole configuration with the JSON message.
    const json* m = jsonx::FindFold(v, key);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) {
      return Fail(InvalidDestination("GeoServer destination configuration is not valid JSON."));
    }
    *field = m->get<std::string>();
  }
  return in;
}

// Trims and lowercases, falling back to when_empty only when nothing is left: " Create_New "
// becomes "create_new", and "" becomes the default.
std::string NormalizeGeoServerMode(std::string_view v, const char* when_empty) {
  std::string s = strx::Lower(strx::TrimSpace(v));
  return s.empty() ? when_empty : s;
}

void NormalizeGeoServerModes(GeoServerConfig& c) {
  c.collision_mode = NormalizeGeoServerMode(c.collision_mode, "fail");
  c.publish_as = NormalizeGeoServerMode(c.publish_as, "vector");
  c.store_mode = NormalizeGeoServerMode(c.store_mode, "new");
  // "create" and "create_new" are aliases of "new", so " Create_New " ends as "new".
  if (c.store_mode == "create" || c.store_mode == "create_new") c.store_mode = "new";
}

// The checks run in order and the first failure is returned, so a bad workspace hides a bad mode.
Status CheckGeoServerTarget(const GeoServerConfig& c) {
  const std::pair<const char*, const std::string*> names[] = {
      {"workspace", &c.workspace}, {"store", &c.store}, {"layer", &c.layer}};
  for (const auto& [kind, value] : names) {
    // A coded name error is re-issued as invalid_destination with its message and details. For
    // example, store "9s" gives "The store name is not a valid GeoServer name." An uncoded error
    // gets the generic message.
    Status s = geoserverclient::ValidateName(kind, *value);
    if (s) continue;
    if (auto coded = encerr::As(s.error())) {
      return Fail(coded->has_details()
                      ? Error::New("invalid_destination", coded->message(), coded->details())
                      : Error::New("invalid_destination", coded->message()));
    }
    return Fail(InvalidDestination("The GeoServer name is not valid."));
  }
  // An empty source_layer means no layer was chosen and is allowed. A non-empty one fails if it is
  // blank, longer than 128 bytes, or holds a control character.
  if (!c.source_layer.empty() &&
      (strx::IsBlank(c.source_layer) || c.source_layer.size() > 128 ||
       strx::HasControlChar(c.source_layer))) {
    return Fail(InvalidDestination("Choose which layer to publish."));
  }
  // After normalisation only "fail", "vector" and "new" pass, and each rejection echoes the
  // offending value in details.
  if (c.collision_mode != "fail") {
    return Fail(InvalidDestination("GeoServer collision mode must be fail.",
                                   json{{"collision_mode", c.collision_mode}}));
  }
  if (c.publish_as != "vector") {
    return Fail(InvalidDestination("GeoServer can publish vector layers in this version.",
                                   json{{"publish_as", c.publish_as}}));
  }
  if (c.store_mode != "new") {
    return Fail(
        InvalidDestination("Choose Create new store. File publication cannot target an existing "
                           "store.",
                           json{{"store_mode", c.store_mode}}));
  }
  return Ok();
}

// Steps shared by every reading of a configuration: url and username.
Status NormalizeGeoServerConnection(GeoServerConfig& c) {
  auto url = geoserverclient::NormalizeBaseURL(c.url);
  if (!url) {
    auto coded = encerr::As(url.error());
    if (!coded) return Fail(InvalidDestination("The GeoServer URL is not valid."));
    if (coded->code() != "invalid_geoserver") return Fail(*coded);
    return Fail(coded->has_details()
                    ? Error::New("invalid_destination", coded->message(), coded->details())
                    : Error::New("invalid_destination", coded->message()));
  }
  c.url = *url;
  c.username = strx::Trim(c.username);
  // An empty name, one over 128 bytes and one with a control character such as "a\tb" all share
  // the "required" message.
  if (c.username.empty() || c.username.size() > 128 || strx::HasControlChar(c.username)) {
    return Fail(InvalidDestination("GeoServer username is required."));
  }
  return Ok();
}

// The password is checked after the connection, so a bad url is reported before a missing
// password.
mirelo::Result<GeoServerInput> NormalizeGeoServer(std::string_view configuration,
                                                  bool require_secrets, bool require_target) {
  MIRELO_ASSIGN_OR_RETURN(GeoServerInput in, DecodeGeoServerInput(configuration));
  GeoServerConfig& c = in.config;
  MIRELO_RETURN_IF_ERROR(NormalizeGeoServerConnection(c));
  // The password is only tested for blankness; it is kept untrimmed.
  if (require_secrets && strx::IsBlank(in.password)) {
    return Fail(InvalidDestination("GeoServer password is required."));
  }
  // Rebuilding the config from url and username alone empties every publication field, so
  // GeoServerConfigJSON writes only the connection.
  if (!require_target) {
    GeoServerConfig connection;
    connection.url = c.url;
    connection.username = c.username;
    c = connection;
    return in;
  }
  // Trimming comes before validation, so " w " is stored as "w". Filling in the mode defaults
  // means the stored form always names all three modes.
  for (std::string* f : {&c.workspace, &c.store, &c.layer, &c.source_layer}) *f = strx::Trim(*f);
  NormalizeGeoServerModes(c);
  MIRELO_RETURN_IF_ERROR(CheckGeoServerTarget(c));
  return in;
}

// url and username are always written, then each non-empty optional field in a fixed order. The
// output is therefore stable enough for the tests to compare as a string, and the password has no
// entry.
std::string GeoServerConfigJSON(const GeoServerConfig& c) {
  const std::pair<const char*, const std::string*> optional[] = {
      {"workspace", &c.workspace},       {"store", &c.store},
      {"layer", &c.layer},               {"collision_mode", &c.collision_mode},
      {"source_layer", &c.source_layer}, {"publish_as", &c.publish_as},
      {"store_mode", &c.store_mode}};
  std::string out = "{\"url\":";
  jsonx::AppendString(out, c.url);
  out += ",\"username\":";
  jsonx::AppendString(out, c.username);
  for (const auto& [key, value] : optional) {
    if (value->empty()) continue;
    out += ",\"";
    out += key;
    out += "\":";
    jsonx::AppendString(out, *value);
  }
  out += "}";
  return out;
}

// The only place the password leaves Secrets; it goes into the client's credentials.
geoserverclient::Client GeoServerClientOf(const GeoServerConfig& c, const Secrets& secrets) {
  geoserverclient::Client client;
  client.base_url = c.url;
  client.username = c.username;
  client.password = secrets.password;
  return client;
}

// Built on the first call and shared by every later call. Its lambda forwards a table name to
// geoserverclient::DefaultName.
const PublishService& GeoServerService() {
  static const PublishService* s = new PublishService{
      "GeoServer", "geoserver",
      [](std::string_view table) { return geoserverclient::DefaultName(table); }};
  return *s;
}

Error GeoServerRedacted(const Error& err, const char* fallback, const Secrets& secrets) {
  return SanitizeError(err, fallback, secrets);
}

}  // namespace

// The spec gets type "geoserver" and an empty destination id.
mirelo::Result<Parsed> ParseGeoServer(std::string_view configuration, bool require_secrets,
                                      bool require_target) {
  MIRELO_ASSIGN_OR_RETURN(GeoServerInput in,
                          NormalizeGeoServer(configuration, require_secrets, require_target));
  Parsed out;
  out.spec = Spec{"geoserver", "", GeoServerConfigJSON(in.config)};
  out.secrets.password = in.password;
  return out;
}

// Takes the config by value, so normalising the modes leaves the caller's copy alone. Names are
// checked as given, not trimmed: layer "bad name" fails with details {"layer":"bad name"}.
Status ValidateGeoServerTarget(GeoServerConfig config) {
  NormalizeGeoServerModes(config);
  return CheckGeoServerTarget(config);
}

// Checks only the connection and ignores publication fields and Input. The password comes from
// secrets, as the saved configuration never holds it.
mirelo::Result<ProbeResult> ProbeGeoServer(const ctx::Context& ctx, const Spec& spec,
                                           const Secrets& secrets, const Input&) {
  MIRELO_ASSIGN_OR_RETURN(GeoServerInput in, DecodeGeoServerInput(spec.configuration));
  MIRELO_RETURN_IF_ERROR(NormalizeGeoServerConnection(in.config));
  if (strx::IsBlank(secrets.password)) {
    return Fail(InvalidDestination("GeoServer password is required."));
  }
  auto version = GeoServerClientOf(in.config, secrets).TestConnection(ctx);
  if (!version) {
    return Fail(GeoServerRedacted(version.error(), "Could not reach GeoServer.", secrets));
  }
  ProbeResult out;
  out.type = "geoserver";
  // A version such as " 2.24 " gives "Connected to GeoServer 2.24."; an empty one gives the plain
  // message.
  std::string v = strx::Trim(*version);
  out.message = v.empty() ? "Connected to GeoServer." : "Connected to GeoServer " + v + ".";
  return out;
}

mirelo::Result<Result> DeliverGeoServer(const ctx::Context& ctx, const Spec& spec,
                                        const Secrets& secrets, const Input& input) {
  const PublishService& service = GeoServerService();
  // The input is checked before the configuration is read, so a raster or unready job fails even
  // with a broken configuration.
  MIRELO_RETURN_IF_ERROR(CheckPublishable(service, input));
  MIRELO_ASSIGN_OR_RETURN(GeoServerInput in, NormalizeGeoServer(spec.configuration, false, true));
  const GeoServerConfig& c = in.config;
  if (strx::IsBlank(secrets.password)) {
    return Fail(InvalidDestination("GeoServer password is required."));
  }
  // The layer is chosen and checked against the inspected dataset before any artifact is built or
  // GeoServer is contacted.
  MIRELO_ASSIGN_OR_RETURN(gdal::Inspection inspection, InspectPublishable(ctx, service, input));
  MIRELO_ASSIGN_OR_RETURN(std::string layer, SelectPublishLayer(inspection, c.source_layer));
  MIRELO_RETURN_IF_ERROR(ValidatePublishableLayer(service, inspection, layer));
  MIRELO_ASSIGN_OR_RETURN(std::string artifact,
                          PreparePublishArtifact(ctx, service, layer, c.layer, input));
  // From here every return, including failures, removes the prepared artifact when cleanup goes
  // out of scope.
  struct Cleanup {
    std::string path;
    ~Cleanup() { RemovePublishArtifact(path); }
  } cleanup{artifact};

  geoserverclient::Client client = GeoServerClientOf(c, secrets);
  // The store is checked before the layer, and either existing stops the delivery before upload. A
  // failed lookup is reported as an unreachable server.
  auto store = client.StoreExists(ctx, c.workspace, c.store);
  if (!store) return Fail(GeoServerRedacted(store.error(), "Could not reach GeoServer.", secrets));
  if (*store) {
    return Fail(Error::New("geoserver_store_exists",
                           "Store \"" + c.store + "\" already exists in workspace \"" +
                               c.workspace + "\".",
                           json{{"workspace", c.workspace}, {"store", c.store}}));
  }
  auto exists = client.LayerExists(ctx, c.workspace, c.layer);
  if (!exists) {
    return Fail(GeoServerRedacted(exists.error(), "Could not reach GeoServer.", secrets));
  }
  if (*exists) {
    return Fail(Error::New("geoserver_layer_exists",
                           "Layer \"" + c.layer + "\" already exists in workspace \"" +
                               c.workspace + "\".",
                           json{{"workspace", c.workspace}, {"layer", c.layer}}));
  }
  // The upload happens only after both existence checks found nothing.
  auto published = client.PublishVector(ctx, c.workspace, c.store, c.layer, artifact);
  if (!published) {
    return Fail(GeoServerRedacted(published.error(), "Could not publish to GeoServer.", secrets));
  }
  // Workspace, store, layer and service URLs come from the publish reply, not from the
  // configuration. The host comes from the client.
  Result out;
  out.type = "geoserver";
  out.host = client.Host();
  out.workspace = published->workspace;
  out.store = published->store;
  out.layer = published->layer;
  out.wms_url = published->wms_url;
  out.wfs_url = published->wfs_url;
  return out;
}

}  // namespace mirelo::destination
