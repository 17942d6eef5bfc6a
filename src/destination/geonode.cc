/*
 * Turns GeoNode destination configuration into a normalized stored form plus one secret, tests the
 * connection, and publishes a vector result as a GeoNode dataset. DecodeGeoNodeInput reads the raw
 * fields, NormalizeGeoNodeConnection settles the URL, authentication and username, and
 * NormalizeGeoNode adds the target fields when asked; GeoNodeConfigJSON writes them in a fixed key
 * order. Delivery runs the shared publish steps (check, inspect, choose the layer, build a
 * GeoPackage artifact), refuses an existing resource of the same name, uploads, waits, resolves
 * the created resource, patches metadata and sets permissions. The single secret travels in
 * Secrets.password, whether it is a token or a password.
 */
#include "destination/geonode.h"

#include <nlohmann/json.hpp>

#include "destination/publish_prep.h"
#include "destination/sanitize.h"
#include "geonodeclient/base_url.h"
#include "geonodeclient/client.h"
#include "jsonx/marshal.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::destination {
namespace {

using encerr::Error;
using json = nlohmann::json;

constexpr char kGeoNodeNotJSON[] = "GeoNode destination configuration is not valid JSON.";

// Holds the configuration together with both raw credential fields. Only the value chosen by
// Secret leaves this struct, and neither field is written into the stored form.
struct GeoNodeInput {
  GeoNodeConfig config;
  std::string token;
  std::string password;
  // The one secret kept: the token, trimmed, else the password as given.
  std::string Secret() const {
    std::string t = strx::Trim(token);
    return t.empty() ? password : t;
  }
};

mirelo::Result<GeoNodeInput> DecodeGeoNodeInput(std::string_view configuration) {
  GeoNodeInput in;
  // Blank text and a literal null both give an empty input. Text that fails to parse comes back as
  // a discarded value, which is not an object, so it is refused.
  if (strx::IsBlank(configuration)) return in;
  json v = json::parse(configuration, nullptr, false);
  if (v.is_null()) return in;
  if (!v.is_object()) return Fail(InvalidDestination(kGeoNodeNotJSON));
  GeoNodeConfig& c = in.config;
  const std::pair<const char*, std::string*> fields[] = {
      {"url", &c.url},
      {"auth_type", &c.auth_type},
      {"username", &c.username},
      {"token", &in.token},
      {"password", &in.password},
      {"title", &c.title},
      {"resource_name", &c.resource_name},
      {"category_id", &c.category_id},
      {"permission_mode", &c.permission_mode},
      {"source_layer", &c.source_layer},
      {"abstract", &c.abstract},
  };
  for (const auto& [key, field] : fields) {
    // A missing or null member leaves its field empty. Any non-string value refuses the whole
    // configuration with the same not-JSON message.
    const json* m = jsonx::FindFold(v, key);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) return Fail(InvalidDestination(kGeoNodeNotJSON));
    *field = m->get<std::string>();
  }
  // keywords must be an array of strings when present. A single non-string element refuses the
  // configuration.
  if (const json* k = jsonx::FindFold(v, "keywords"); k != nullptr && !k->is_null()) {
    if (!k->is_array()) return Fail(InvalidDestination(kGeoNodeNotJSON));
    for (const json& e : *k) {
      if (!e.is_string()) return Fail(InvalidDestination(kGeoNodeNotJSON));
      c.keywords.push_back(e.get<std::string>());
    }
  }
  return in;
}

// With no auth given, a username implies "password" and no username implies "token". Known aliases
// are mapped, e.g. " Bearer " becomes "token". Any other value is returned lower-cased so that
// CheckGeoNodeTarget can refuse it by name.
std::string NormalizeGeoNodeAuth(std::string_view auth, std::string_view username) {
  const std::string a = strx::Lower(strx::TrimSpace(auth));
  if (a.empty()) return strx::IsBlank(username) ? "token" : "password";
  if (a == "password" || a == "username" || a == "basic" || a == "user") return "password";
  if (a == "token" || a == "api_token" || a == "bearer" || a == "pat") return "token";
  return a;
}

// Unknown modes are returned lower-cased rather than refused here. CheckGeoNodeTarget then rejects
// them and reports the value.
std::string NormalizeGeoNodePermission(std::string_view mode) {
  const std::string m = strx::Lower(strx::TrimSpace(mode));
  if (m.empty() || m == "private") return "private";
  if (m == "public_view" || m == "public" || m == "view") return "public_view";
  return m;
}

// Keywords are trimmed, blanks are dropped, and duplicates are compared lower-cased while keeping
// the first spelling. For example, [" Roads", "roads", ""] gives ["Roads"].
std::vector<std::string> NormalizeGeoNodeKeywords(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const std::string& k : in) {
    std::string t = strx::Trim(k);
    if (t.empty()) continue;
    std::string lower = strx::Lower(t);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(std::move(lower));
    out.push_back(std::move(t));
  }
  return out;
}

// A client error taken over as "invalid_destination" with its message
// and details.
Error GeoNodeAsInvalid(const Error& err, const char* fallback) {
  // An error without a code is replaced by the fallback message. A coded error keeps its message,
  // and its details when it has them.
  auto coded = encerr::As(err);
  if (!coded) return InvalidDestination(fallback);
  return coded->has_details() ? InvalidDestination(coded->message(), coded->details())
                              : InvalidDestination(coded->message());
}

// url, authentication and user name: the steps every reading shares.
Status NormalizeGeoNodeConnection(GeoNodeConfig& c) {
  auto url = geonodeclient::NormalizeBaseURL(c.url);
  if (!url) {
    auto coded = encerr::As(url.error());
    // A coded URL error other than invalid_geonode is passed through unchanged. Everything else
    // becomes invalid_destination.
    if (coded && coded->code() != "invalid_geonode") return Fail(*coded);
    return Fail(GeoNodeAsInvalid(url.error(), "The GeoNode URL is not valid."));
  }
  c.url = *url;
  c.username = strx::Trim(c.username);
  // The username is trimmed first, so a username of only spaces counts as absent when the auth
  // type is inferred.
  c.auth_type = NormalizeGeoNodeAuth(c.auth_type, c.username);
  if (c.auth_type == "password") {
    // An empty username, one longer than 128 bytes and one with control characters all give the
    // same "required" message.
    if (c.username.empty() || c.username.size() > 128 || strx::HasControlChar(c.username)) {
      return Fail(InvalidDestination("GeoNode username is required."));
    }
  } else {
    // Token authentication keeps no username, so the stored form never carries a stale one.
    c.username.clear();
  }
  return Ok();
}

Error GeoNodeSecretMissing(const GeoNodeConfig& c) {
  return InvalidDestination(c.auth_type == "password" ? "GeoNode password is required."
                                                      : "A GeoNode API token is required.");
}

// An explicit resource name, trimmed, wins. Otherwise the name is derived from the title by
// geonodeclient::DefaultName.
std::string GeoNodeResourceName(const GeoNodeConfig& c) {
  std::string name = strx::Trim(c.resource_name);
  return name.empty() ? geonodeclient::DefaultName(c.title) : name;
}

Status CheckGeoNodeTarget(const GeoNodeConfig& c) {
  if (Status s = geonodeclient::ValidateTitle(c.title); !s) {
    return Fail(GeoNodeAsInvalid(s.error(), "The GeoNode name is not valid."));
  }
  if (Status s = geonodeclient::ValidateName(GeoNodeResourceName(c)); !s) {
    return Fail(GeoNodeAsInvalid(s.error(), "The GeoNode name is not valid."));
  }
  if (!c.source_layer.empty() &&
      (c.source_layer.size() > 128 || strx::HasControlChar(c.source_layer))) {
    return Fail(InvalidDestination("Choose which layer to publish."));
  }
  if (c.permission_mode != "private" && c.permission_mode != "public_view") {
    return Fail(InvalidDestination("GeoNode permissions must be Private or Public view.",
                                   json{{"permission_mode", c.permission_mode}}));
  }
  // An empty auth type is allowed here because ValidateGeoNodeTarget passes configurations whose
  // auth type was never normalized.
  if (!c.auth_type.empty() && c.auth_type != "token" && c.auth_type != "password") {
    return Fail(InvalidDestination("GeoNode authentication must be token or password.",
                                   json{{"auth_type", c.auth_type}}));
  }
  return Ok();
}

mirelo::Result<GeoNodeInput> NormalizeGeoNode(std::string_view configuration,
                                              bool require_secrets, bool require_target) {
  MIRELO_ASSIGN_OR_RETURN(GeoNodeInput in, DecodeGeoNodeInput(configuration));
  GeoNodeConfig& c = in.config;
  MIRELO_RETURN_IF_ERROR(NormalizeGeoNodeConnection(c));
  // The secret is checked before the target, so a missing secret is reported ahead of any target
  // error.
  if (require_secrets && strx::IsBlank(in.Secret())) return Fail(GeoNodeSecretMissing(c));
  // Without a target, only the URL, auth type and username survive. The title, keywords,
  // permissions and every other field are cleared.
  if (!require_target) {
    GeoNodeConfig connection;
    connection.url = c.url;
    connection.auth_type = c.auth_type;
    connection.username = c.username;
    c = connection;
    return in;
  }
  // Trimming happens before the checks, so a title of only spaces is validated as empty.
  for (std::string* f : {&c.title, &c.resource_name, &c.category_id, &c.source_layer, &c.abstract}) {
    *f = strx::Trim(*f);
  }
  c.keywords = NormalizeGeoNodeKeywords(c.keywords);
  c.permission_mode = NormalizeGeoNodePermission(c.permission_mode);
  MIRELO_RETURN_IF_ERROR(CheckGeoNodeTarget(c));
  return in;
}

std::string GeoNodeConfigJSON(const GeoNodeConfig& c) {
  // The JSON is built by hand to fix the key order. url is always present, even when empty; every
  // other key appears only when non-empty.
  std::string out = "{\"url\":";
  jsonx::AppendString(out, c.url);
  auto text = [&out](const char* key, const std::string& value) {
    if (value.empty()) return;
    out += ",\"";
    out += key;
    out += "\":";
    jsonx::AppendString(out, value);
  };
  text("auth_type", c.auth_type);
  text("username", c.username);
  text("title", c.title);
  text("resource_name", c.resource_name);
  text("category_id", c.category_id);
  if (!c.keywords.empty()) {
    out += ",\"keywords\":[";
    for (size_t i = 0; i < c.keywords.size(); ++i) {
      if (i > 0) out += ",";
      jsonx::AppendString(out, c.keywords[i]);
    }
    out += "]";
  }
  text("permission_mode", c.permission_mode);
  text("source_layer", c.source_layer);
  text("abstract", c.abstract);
  out += "}";
  return out;
}

geonodeclient::Client GeoNodeClientOf(const GeoNodeConfig& c, const Secrets& secrets) {
  geonodeclient::Client client;
  client.base_url = c.url;
  client.auth_type = c.auth_type;
  client.username = c.username;
  // The one stored secret becomes either the password or the token, depending on the auth type.
  if (c.auth_type == "password") {
    client.password = secrets.password;
  } else {
    client.token = secrets.password;
  }
  return client;
}

const PublishService& GeoNodeService() {
  // The service is allocated once and never freed. Its default name for a table comes from
  // geonodeclient::DefaultName.
  static const PublishService* s = new PublishService{
      "GeoNode", "geonode",
      [](std::string_view table) { return geonodeclient::DefaultName(table); }};
  return *s;
}

}  // namespace

mirelo::Result<Parsed> ParseGeoNode(std::string_view configuration, bool require_secrets,
                                    bool require_target) {
  MIRELO_ASSIGN_OR_RETURN(GeoNodeInput in,
                          NormalizeGeoNode(configuration, require_secrets, require_target));
  Parsed out;
  out.spec = Spec{"geonode", "", GeoNodeConfigJSON(in.config)};
  // Whichever secret Secret() chose, token or password, is stored under secrets.password.
  out.secrets.password = in.Secret();
  return out;
}

// Only the permission is normalized. The auth type is checked as given, so it must already be
// "token", "password" or empty.
Status ValidateGeoNodeTarget(GeoNodeConfig config) {
  config.permission_mode = NormalizeGeoNodePermission(config.permission_mode);
  return CheckGeoNodeTarget(config);
}

// Reads only the connection part: no secret is required and no target field is checked.
mirelo::Result<GeoNodeConfig> GeoNodeConnection(const Spec& spec) {
  MIRELO_ASSIGN_OR_RETURN(GeoNodeInput in, DecodeGeoNodeInput(spec.configuration));
  MIRELO_RETURN_IF_ERROR(NormalizeGeoNodeConnection(in.config));
  GeoNodeConfig out;
  out.url = in.config.url;
  out.auth_type = in.config.auth_type;
  out.username = in.config.username;
  return out;
}

mirelo::Result<ProbeResult> ProbeGeoNode(const ctx::Context& ctx, const Spec& spec,
                                         const Secrets& secrets, const Input&) {
  MIRELO_ASSIGN_OR_RETURN(GeoNodeConfig c, GeoNodeConnection(spec));
  // A blank secret is refused before any request is made. The client receives a trimmed copy,
  // while SanitizeError receives the secrets as given.
  if (strx::IsBlank(secrets.password)) return Fail(GeoNodeSecretMissing(c));
  Secrets trimmed = secrets;
  trimmed.password = strx::Trim(secrets.password);
  auto found = GeoNodeClientOf(c, trimmed).TestConnection(ctx);
  if (!found) return Fail(SanitizeError(found.error(), "Could not reach GeoNode.", secrets));
  ProbeResult out;
  out.type = "geonode";
  const std::string user = strx::Trim(found->first.username);
  // The username reported by the server is used, not the configured one.
  out.message = user.empty() ? "Connected to GeoNode." : "Connected to GeoNode as " + user + ".";
  return out;
}

mirelo::Result<Result> DeliverGeoNode(const ctx::Context& ctx, const Spec& spec,
                                      const Secrets& secrets, const Input& input) {
  const PublishService& service = GeoNodeService();
  // Publishability is checked before the configuration is read, so an unsuitable input is refused
  // even when its configuration is bad.
  MIRELO_RETURN_IF_ERROR(CheckPublishable(service, input));
  // Normalization does not require a secret here, because the secret is taken from the Secrets
  // argument just below.
  MIRELO_ASSIGN_OR_RETURN(GeoNodeInput in, NormalizeGeoNode(spec.configuration, false, true));
  const GeoNodeConfig& c = in.config;
  if (strx::IsBlank(secrets.password)) return Fail(GeoNodeSecretMissing(c));
  Secrets trimmed = secrets;
  trimmed.password = strx::Trim(secrets.password);
  MIRELO_ASSIGN_OR_RETURN(gdal::Inspection inspection, InspectPublishable(ctx, service, input));
  MIRELO_ASSIGN_OR_RETURN(std::string layer, SelectPublishLayer(inspection, c.source_layer));
  MIRELO_RETURN_IF_ERROR(ValidatePublishableLayer(service, inspection, layer));
  const std::string name = GeoNodeResourceName(c);
  MIRELO_ASSIGN_OR_RETURN(std::string artifact,
                          PreparePublishArtifact(ctx, service, layer, name, input));
  // From here on, the destructor removes the artifact on every return, whether the delivery
  // succeeds or fails.
  struct Cleanup {
    std::string path;
    ~Cleanup() { RemovePublishArtifact(path); }
  } cleanup{artifact};

  geonodeclient::Client client = GeoNodeClientOf(c, trimmed);
  // A failed lookup and an existing resource with the same name both stop delivery before anything
  // is uploaded.
  auto existing = client.FindResource(ctx, name);
  if (!existing) {
    return Fail(SanitizeError(existing.error(), "Could not reach GeoNode.", secrets));
  }
  if (existing->has_value()) {
    return Fail(Error::New("geonode_resource_exists",
                           "A GeoNode resource named \"" + name + "\" already exists.",
                           json{{"name", name}, {"resource_id", (*existing)->id}}));
  }
  geonodeclient::UploadRequest upload;
  upload.file_path = artifact;
  upload.filename = name + ".gpkg";
  upload.title = c.title;
  upload.resource_name = name;
  upload.abstract = c.abstract;
  upload.category_id = c.category_id;
  upload.keywords = c.keywords;
  upload.permission_mode = c.permission_mode;
  auto accepted = client.UploadDataset(ctx, upload);
  if (!accepted) {
    return Fail(SanitizeError(accepted.error(), "Could not publish to GeoNode.", secrets));
  }
  auto status = client.WaitForUpload(ctx, *accepted);
  if (!status) {
    return Fail(SanitizeError(status.error(), "Could not publish to GeoNode.", secrets));
  }

  std::optional<geonodeclient::Resource> resource;
  // With a resource id from the upload status, the resource is fetched. If that fetch fails, a
  // minimal record is built from the status id, the chosen name and the status detail URL. Without
  // an id, the resource is looked up by name, and any lookup error is ignored.
  if (status->resource_id > 0) {
    auto got = client.GetResource(ctx, status->resource_id);
    if (got && got->id > 0) {
      resource = *got;
    } else {
      resource = geonodeclient::Resource{};
      resource->id = status->resource_id;
      resource->name = name;
      resource->detail_url = status->detail_url;
    }
  } else if (auto found = client.FindResource(ctx, name); found && found->has_value()) {
    resource = **found;
  }
  // No resolved resource means the upload produced nothing usable. The failure carries the upload
  // id.
  if (!resource || resource->id <= 0) {
    return Fail(Error::New("geonode_publish_failed",
                           "GeoNode accepted the upload but did not create a catalog resource.",
                           json{{"upload_id", status->id}}));
  }
  // The upload already carried the title, name, abstract and permissions;
  // a failed metadata patch leaves a usable dataset.
  (void)client.UpdateMetadata(ctx, resource->id, c.title, c.abstract, c.category_id, c.keywords);
  // A private dataset whose permission change failed may be left visible
  // to anyone, so that delivery cannot count as a success. A site without
  // the permissions endpoint is taken at its upload's word.
  Status shared = client.SetPermissions(ctx, resource->id, c.permission_mode);
  // Only a private dataset makes a failed permission change fatal. For public_view the upload's
  // own permissions stand.
  if (!shared && c.permission_mode == "private") {
    return Fail(Error::New("geonode_publish_failed",
                           "GeoNode published the dataset but could not make it private.",
                           json{{"resource_id", resource->id}}));
  }

  Result out;
  out.type = "geonode";
  out.host = client.Host();
  // Trimmed values reported by the server are preferred over the configured ones. The resource URL
  // falls back to the status detail URL and is made absolute by the client.
  std::string title = strx::Trim(resource->title);
  out.title = title.empty() ? c.title : title;
  std::string resource_name = strx::Trim(resource->name);
  out.resource_name = resource_name.empty() ? name : resource_name;
  out.resource_id = resource->id;
  std::string detail = strx::Trim(resource->detail_url);
  out.resource_url = client.AbsoluteURL(detail.empty() ? status->detail_url : detail);
  out.upload_id = status->id;
  return out;
}

}  // namespace mirelo::destination
