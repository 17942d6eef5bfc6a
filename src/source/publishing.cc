/*
 * Turns GeoNode and GeoServer source configurations into normalized, credential-free definitions,
 * and turns stored definitions into importer requests. The two Parse*Kind functions read the raw
 * JSON with its credential, normalize it under the caller's flags, move the credential into
 * Secrets and write back only non-secret fields. The Import and Connection functions re-read a
 * stored definition, normalize it again without requiring secrets, and pair it with secrets
 * supplied separately. The Apply*Resource functions build the selection fields and hand them to
 * ReparseMerged, which runs them back through the kind parse.
 */
#include "source/publishing.h"

#include <nlohmann/json.hpp>

#include "geonodeclient/base_url.h"
#include "geoserverclient/base_url.h"
#include "source/config.h"
#include "source/resource.h"
#include "source/wipe.h"
#include "strx/ascii.h"

namespace mirelo::source {
namespace {

using encerr::Error;

// Every path that reads this kind's stored or raw text (parse, stored read and merge) reports a
// non-JSON configuration with this same wording.
constexpr std::string_view kGeoNodeMessage = "GeoNode source configuration is not valid JSON.";
constexpr std::string_view kGeoServerMessage =
    "GeoServer source configuration is not valid JSON.";


// A connector's refusal of a base URL, re-coded for a source definition.
Error Recoded(const Error& e) {
  // The connector's message is kept, but the code becomes invalid_source. Details such as
  // {"scheme":"ftp"} are copied only when present.
  Error out = InvalidSource(e.message());
  if (e.has_details()) out.set_details(e.details());
  return out;
}

// Holds only non-secret fields. The token or password never lives here; it travels in Secrets.
struct GeoNodeConfig {
  std::string url, auth_type, username;
  int64_t resource_id = 0;
  std::string name, alternate;
};

// The first failing Get aborts the read. Token and password are read only by ParseGeoNodeKind, so
// stored reads never see them.
Result<GeoNodeConfig> ReadGeoNode(const ConfigReader& in) {
  GeoNodeConfig c;
  MIRELO_RETURN_IF_ERROR(in.Get("url", &c.url));
  MIRELO_RETURN_IF_ERROR(in.Get("auth_type", &c.auth_type));
  MIRELO_RETURN_IF_ERROR(in.Get("username", &c.username));
  MIRELO_RETURN_IF_ERROR(in.Get("resource_id", &c.resource_id));
  MIRELO_RETURN_IF_ERROR(in.Get("name", &c.name));
  MIRELO_RETURN_IF_ERROR(in.Get("alternate", &c.alternate));
  return c;
}

// A blank type picks "password" when a username is given and "token" otherwise. Each listed alias
// folds case-insensitively. Any other value, e.g. "anonymous", passes through lowercased.
// Examples: "PAT" becomes "token"; "" with username " ann " becomes "password".
std::string NormalizeGeoNodeAuth(std::string_view auth_type, std::string_view username) {
  std::string t = strx::Lower(strx::TrimSpace(auth_type));
  if (t.empty()) return strx::TrimSpace(username).empty() ? "token" : "password";
  if (t == "user" || t == "basic" || t == "password" || t == "username") return "password";
  if (t == "pat" || t == "token" || t == "bearer" || t == "api_token") return "token";
  return t;
}

// credential: the trimmed token, else the password as sent.
Result<GeoNodeConfig> NormalizeGeoNode(const GeoNodeConfig& in, std::string credential,
                                       const KindFlags& flags, Secrets* secrets) {
  *secrets = Secrets();
  // Starts empty, so fields the flags do not ask for stay blank. The username is copied only in
  // password mode, and name, alternate and resource_id only when a resource is required.
  GeoNodeConfig out;
  auto base = geonodeclient::NormalizeBaseURL(in.url);
  // The URL is checked first, so a bad URL is reported ahead of every other problem.
  if (!base) return Fail(Recoded(base.error()));
  out.url = std::move(*base);
  out.auth_type = NormalizeGeoNodeAuth(in.auth_type, in.username);
  bool password = out.auth_type == "password";
  if (password) {
    out.username = strx::Trim(in.username);
    if (out.username.empty()) return Fail(InvalidSource("GeoNode username is required."));
  }
  // The blank test trims, but the credential itself is stored untrimmed.
  if (flags.require_secrets && strx::TrimSpace(credential).empty()) {
    return Fail(InvalidSource(password ? "GeoNode password is required."
                                : "A GeoNode API token is required."));
  }
  if (flags.require_resource) {
    out.name = strx::Trim(in.name);
    out.alternate = strx::Trim(in.alternate);
    // Negative ids clamp to 0, which means no id. For example, -3 becomes 0.
    out.resource_id = in.resource_id > 0 ? in.resource_id : 0;
    // Any one of the three identifies the resource; resource_id 0 with name "n" passes. This
    // refusal uses invalid_parameter, unlike the others.
    if (out.resource_id == 0 && out.name.empty() && out.alternate.empty()) {
      return Fail(Error::New("invalid_parameter", "Select a GeoNode resource to import."));
    }
  }
  // Secrets are filled only on success; the reset at entry leaves them empty on every failure.
  secrets->password = std::move(credential);
  return out;
}

// Writes no credential, so the saved configuration never carries one.
std::string WriteGeoNode(const GeoNodeConfig& c) {
  return ConfigWriter()
      .Add("url", c.url, false)
      .Add("auth_type", c.auth_type)
      .Add("username", c.username)
      .Add("resource_id", c.resource_id)
      .Add("name", c.name)
      .Add("alternate", c.alternate)
      .Build();
}

// Stored text has no credential, so secrets are not required, and the Secrets this fills are
// thrown away.
Result<GeoNodeConfig> GeoNodeStored(const Spec& spec, bool require_resource) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(spec.configuration, std::string(kGeoNodeMessage)));
  MIRELO_ASSIGN_OR_RETURN(GeoNodeConfig c, ReadGeoNode(in));
  Secrets none;
  return NormalizeGeoNode(c, "", {false, require_resource}, &none);
}

// The single credential goes to password only for "password" authentication; every other type,
// "anonymous" included, puts it in token.
importers::GeoNodeRequest GeoNodeRequestOf(GeoNodeConfig c, const Secrets& secrets) {
  importers::GeoNodeRequest req;
  req.url = std::move(c.url);
  req.auth_type = std::move(c.auth_type);
  req.username = std::move(c.username);
  if (req.auth_type == "password") {
    req.password = secrets.password;
  } else {
    req.token = secrets.password;
  }
  req.resource_id = c.resource_id;
  req.name = std::move(c.name);
  req.alternate = std::move(c.alternate);
  return req;
}

struct GeoServerConfig {
  std::string url, username, workspace, layer;
};

Result<GeoServerConfig> ReadGeoServer(const ConfigReader& in) {
  GeoServerConfig c;
  MIRELO_RETURN_IF_ERROR(in.Get("url", &c.url));
  MIRELO_RETURN_IF_ERROR(in.Get("username", &c.username));
  MIRELO_RETURN_IF_ERROR(in.Get("workspace", &c.workspace));
  MIRELO_RETURN_IF_ERROR(in.Get("layer", &c.layer));
  return c;
}

bool SafeGeoServerPart(std::string_view part) {
  if (part.empty() || part.size() > 128) return false;
  for (unsigned char c : part) {
    if (c < 32 || c == ' ' || c == '#' || c == '&' || c == '/' || c == '?' || c == '\\' ||
        c == 127) {
      return false;
    }
  }
  return true;
}

Status SplitGeoServerLayer(std::string_view workspace_in, std::string_view layer_in,
                           GeoServerConfig* out) {
  // Only when the workspace is blank is the layer split at its first colon, with each side
  // trimmed: " topp : roads " gives "topp" and "roads". With a workspace given, the layer is kept
  // whole.
  std::string workspace = strx::Trim(workspace_in);
  std::string layer = strx::Trim(layer_in);
  if (workspace.empty()) {
    if (size_t colon = layer.find(':'); colon != std::string::npos) {
      workspace = strx::Trim(std::string_view(layer).substr(0, colon));
      layer = strx::Trim(std::string_view(layer).substr(colon + 1));
    }
  }
  // The workspace is checked before the layer, so when both are blank the workspace error is
  // reported.
  if (!SafeGeoServerPart(workspace)) return Fail(InvalidSource("A GeoServer workspace is required."));
  if (!SafeGeoServerPart(layer)) return Fail(InvalidSource("Select a GeoServer layer to import."));
  out->workspace = std::move(workspace);
  out->layer = std::move(layer);
  return Ok();
}

// password: as sent; blank checks trim.
Result<GeoServerConfig> NormalizeGeoServer(const GeoServerConfig& in, std::string password,
                                           const KindFlags& flags, Secrets* secrets) {
  *secrets = Secrets();
  GeoServerConfig out;
  auto base = geoserverclient::NormalizeBaseURL(in.url);
  if (!base) return Fail(Recoded(base.error()));
  out.url = std::move(*base);
  out.username = strx::Trim(in.username);
  // A username is required in every case, unlike GeoNode, where it is required only for password
  // authentication.
  if (out.username.empty()) return Fail(InvalidSource("GeoServer username is required."));
  // This runs before the layer split, so a missing password is reported ahead of a bad workspace.
  if (flags.require_secrets && strx::TrimSpace(password).empty()) {
    return Fail(InvalidSource("GeoServer password is required."));
  }
  if (flags.require_resource) {
    // Without require_resource, workspace and layer stay blank.
    MIRELO_RETURN_IF_ERROR(SplitGeoServerLayer(in.workspace, in.layer, &out));
  }
  secrets->password = std::move(password);
  return out;
}

std::string WriteGeoServer(const GeoServerConfig& c) {
  return ConfigWriter()
      .Add("url", c.url, false)
      .Add("username", c.username, false)
      .Add("workspace", c.workspace)
      .Add("layer", c.layer)
      .Build();
}

Result<GeoServerConfig> GeoServerStored(const Spec& spec, bool require_resource) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(spec.configuration, std::string(kGeoServerMessage)));
  MIRELO_ASSIGN_OR_RETURN(GeoServerConfig c, ReadGeoServer(in));
  Secrets none;
  return NormalizeGeoServer(c, "", {false, require_resource}, &none);
}

// The password is copied because secrets is const; the config fields are moved.
importers::GeoServerRequest GeoServerRequestOf(GeoServerConfig c, const Secrets& secrets) {
  importers::GeoServerRequest req;
  req.url = std::move(c.url);
  req.username = std::move(c.username);
  req.password = secrets.password;
  req.workspace = std::move(c.workspace);
  req.layer = std::move(c.layer);
  return req;
}

}  // namespace

// A trimmed token wins over the password. The password is used, untrimmed, only when the trimmed
// token is empty. Example: token " t1 " and password "pw" give "t1".
Result<Parsed> ParseGeoNodeKind(std::string_view configuration, const KindFlags& flags) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(configuration, std::string(kGeoNodeMessage)));
  MIRELO_ASSIGN_OR_RETURN(GeoNodeConfig c, ReadGeoNode(in));
  std::string token, password;
  MIRELO_RETURN_IF_ERROR(in.Get("token", &token));
  MIRELO_RETURN_IF_ERROR(in.Get("password", &password));
  std::string credential = strx::Trim(token);
  if (credential.empty()) credential = password;
  // Wipes the raw local copies once the credential is taken; the credential itself is moved into
  // normalization.
  WipeText(token);
  WipeText(password);
  Parsed out;
  MIRELO_ASSIGN_OR_RETURN(GeoNodeConfig n,
                          NormalizeGeoNode(c, std::move(credential), flags, &out.secrets));
  out.spec.type = "geonode";
  // The configuration is rebuilt from the normalized fields, so unknown members and credentials
  // are dropped.
  out.spec.configuration = WriteGeoNode(n);
  return out;
}

Result<Parsed> ParseGeoServerKind(std::string_view configuration, const KindFlags& flags) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(configuration, std::string(kGeoServerMessage)));
  MIRELO_ASSIGN_OR_RETURN(GeoServerConfig c, ReadGeoServer(in));
  std::string password;
  MIRELO_RETURN_IF_ERROR(in.Get("password", &password));
  Parsed out;
  MIRELO_ASSIGN_OR_RETURN(GeoServerConfig n,
                          NormalizeGeoServer(c, std::move(password), flags, &out.secrets));
  out.spec.type = "geoserver";
  out.spec.configuration = WriteGeoServer(n);
  return out;
}

// Requires a resource; GeoNodeConnection below does not, and leaves name, alternate and
// resource_id blank.
Result<importers::GeoNodeRequest> ImportGeoNode(const Spec& spec, const Secrets& secrets) {
  MIRELO_ASSIGN_OR_RETURN(GeoNodeConfig c, GeoNodeStored(spec, true));
  return GeoNodeRequestOf(std::move(c), secrets);
}

Result<importers::GeoNodeRequest> GeoNodeConnection(const Spec& spec, const Secrets& secrets) {
  MIRELO_ASSIGN_OR_RETURN(GeoNodeConfig c, GeoNodeStored(spec, false));
  return GeoNodeRequestOf(std::move(c), secrets);
}

Result<importers::GeoServerRequest> ImportGeoServer(const Spec& spec, const Secrets& secrets) {
  MIRELO_ASSIGN_OR_RETURN(GeoServerConfig c, GeoServerStored(spec, true));
  return GeoServerRequestOf(std::move(c), secrets);
}

Result<importers::GeoServerRequest> GeoServerConnection(const Spec& spec,
                                                        const Secrets& secrets) {
  MIRELO_ASSIGN_OR_RETURN(GeoServerConfig c, GeoServerStored(spec, false));
  return GeoServerRequestOf(std::move(c), secrets);
}

// All three fields are always sent, so a missing one becomes 0 or "" and overwrites the saved
// value. For example, selection {"resource_id":5} clears a saved name "old".
Result<Spec> ApplyGeoNodeResource(const Spec& spec, std::string_view selection) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader sel, ConfigReader::ReadResource(selection));
  int64_t resource_id = 0;
  std::string name, alternate;
  MIRELO_RETURN_IF_ERROR(sel.Get("resource_id", &resource_id));
  MIRELO_RETURN_IF_ERROR(sel.Get("name", &name));
  MIRELO_RETURN_IF_ERROR(sel.Get("alternate", &alternate));
  nlohmann::json fields = {{"resource_id", resource_id}, {"name", name}, {"alternate", alternate}};
  return ReparseMerged(spec, "geonode", kGeoNodeMessage, fields);
}

Result<Spec> ApplyGeoServerResource(const Spec& spec, std::string_view selection) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader sel, ConfigReader::ReadResource(selection));
  std::string workspace, layer;
  MIRELO_RETURN_IF_ERROR(sel.Get("workspace", &workspace));
  MIRELO_RETURN_IF_ERROR(sel.Get("layer", &layer));
  // A missing layer becomes "" and replaces the saved one, so the kind parse then refuses it.
  nlohmann::json fields = {{"workspace", workspace}, {"layer", layer}};
  return ReparseMerged(spec, "geoserver", kGeoServerMessage, fields);
}

}  // namespace mirelo::source
