// Looking into GeoServer and GeoNode before anything is imported or
// published: the workspaces and vector layers of a GeoServer source, the
// vector resources of a GeoNode source, and the pickers of a saved or
// inline destination (workspaces, GeoPackage stores, categories,
// capabilities). Every call resolves the definition exactly as an import
// or delivery would, makes one remote call and clears the credentials it
// resolved on every way out.
#include <nlohmann/json.hpp>

#include "destination/spec.h"
#include "geonodeclient/base_url.h"
#include "geonodeclient/client.h"
#include "geoserverclient/base_url.h"
#include "geoserverclient/client.h"
#include "importers/geonode.h"
#include "importers/geoserver.h"
#include "jobs/delivery.h"
#include "jobs/publishing_import.h"
#include "jobs/service.h"
#include "jsonx/marshal.h"
#include "source/parse.h"
#include "source/publishing.h"
#include "source/wipe.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

using encerr::Error;

// The trimmed text under key of a configuration ("" when absent or
// unreadable).
std::string PublishingConfigText(std::string_view configuration, const char* key) {
  nlohmann::json config = nlohmann::json::parse(configuration, nullptr, false);
  if (!config.is_object()) return "";
  const nlohmann::json* v = jsonx::FindFold(config, key);
  return v != nullptr && v->is_string() ? strx::Trim(v->get<std::string>()) : "";
}

// Resolves a source definition for browsing, builds the kind's connection
// request and hands it to ask. The request's credentials and the resolved
// secrets are cleared before this returns; a failure of ask names none of
// them.
template <class Request, class Out, class Build, class Ask>
Result<Out> BrowsePublishing(SourceResolver& sources, const Call& call, const source::Spec* spec,
                             std::string_view fallback, Build build, Ask ask) {
  MIRELO_ASSIGN_OR_RETURN(source::Parsed parsed, sources.ParseSource(call, spec, false));
  struct Wipe {
    source::Secrets& secrets;
    ~Wipe() { secrets.Clear(); }
  } wipe{parsed.secrets};
  Result<Request> request = build(parsed.spec, parsed.secrets);
  if (!request) return Fail(request.error());
  Result<Out> out = ask(*request);
  source::WipeText(request->password);
  if constexpr (requires { request->token; }) source::WipeText(request->token);
  if (!out) return Fail(source::SanitizeError(out.error(), fallback, parsed.secrets));
  return out;
}

// What a destination client is built from: the connection settings of the
// resolved destination and its one secret, untrimmed.
struct PublishingDest {
  nlohmann::json config = nlohmann::json::object();
  std::string url;  // normalised
  std::string secret;
  ~PublishingDest() { source::WipeText(secret); }
};

struct PublishingDestKind {
  const char* key;
  const char* wrong_kind;
  const char* bad_json;
  Result<std::string> (*normalize)(std::string_view);
};

constexpr PublishingDestKind kGeoServerDest{
    "geoserver", "A GeoServer destination is required.",
    "GeoServer destination configuration is not valid JSON.", geoserverclient::NormalizeBaseURL};
constexpr PublishingDestKind kGeoNodeDest{
    "geonode", "A GeoNode destination is required.",
    "GeoNode destination configuration is not valid JSON.", geonodeclient::NormalizeBaseURL};

std::string DestConfigText(const nlohmann::json& config, const char* key) {
  const nlohmann::json* v = jsonx::FindFold(config, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

bool PasswordAuth(const nlohmann::json& config) {
  return strx::EqualFold(DestConfigText(config, "auth_type"), "password");
}

// Resolves the destination for a connection only and checks its kind,
// configuration, URL and secret. The resolved secrets are cleared before
// this returns, whatever the outcome.
Result<std::unique_ptr<PublishingDest>> ResolvePublishingDest(Delivery& delivery,
                                                              const Call& call,
                                                              const destination::Spec* spec,
                                                              const PublishingDestKind& kind) {
  MIRELO_ASSIGN_OR_RETURN(destination::Parsed parsed, delivery.ParseConnection(call, spec));
  struct Wipe {
    destination::Secrets& secrets;
    ~Wipe() { secrets.Clear(); }
  } wipe{parsed.secrets};
  if (parsed.spec.type != kind.key) {
    return Fail(Error::New("invalid_destination", kind.wrong_kind));
  }
  auto out = std::make_unique<PublishingDest>();
  if (!strx::IsBlank(parsed.spec.configuration)) {
    out->config = nlohmann::json::parse(parsed.spec.configuration, nullptr, false);
    if (!out->config.is_object()) return Fail(Error::New("invalid_destination", kind.bad_json));
  }
  MIRELO_ASSIGN_OR_RETURN(out->url, kind.normalize(DestConfigText(out->config, "url")));
  if (strx::IsBlank(parsed.secrets.password)) {
    const char* missing = "GeoServer password is required.";
    if (std::string_view(kind.key) == "geonode") {
      missing = PasswordAuth(out->config) ? "GeoNode password is required."
                                          : "A GeoNode API token is required.";
    }
    return Fail(Error::New("invalid_destination", missing));
  }
  out->secret = parsed.secrets.password;
  return out;
}

// One call on a GeoServer client built from a destination; the client's
// copy of the secret is wiped afterwards.
template <class Out, class Ask>
Result<Out> WithGeoServerClient(Delivery& delivery, const Call& call,
                                const destination::Spec* spec, Ask ask) {
  MIRELO_ASSIGN_OR_RETURN(auto dest, ResolvePublishingDest(delivery, call, spec, kGeoServerDest));
  geoserverclient::Client client;
  client.base_url = dest->url;
  client.username = DestConfigText(dest->config, "username");
  client.password = dest->secret;
  Result<Out> out = ask(client);
  source::WipeText(client.password);
  return out;
}

template <class Out, class Ask>
Result<Out> WithGeoNodeClient(Delivery& delivery, const Call& call,
                              const destination::Spec* spec, Ask ask) {
  MIRELO_ASSIGN_OR_RETURN(auto dest, ResolvePublishingDest(delivery, call, spec, kGeoNodeDest));
  geonodeclient::Client client;
  client.base_url = dest->url;
  client.auth_type = DestConfigText(dest->config, "auth_type");
  client.username = DestConfigText(dest->config, "username");
  (PasswordAuth(dest->config) ? client.password : client.token) = dest->secret;
  Result<Out> out = ask(client);
  source::WipeText(client.password);
  source::WipeText(client.token);
  return out;
}

}  // namespace

Result<importers::GeoServerInfo> Service::DiscoverGeoServerSpec(const Call& call,
                                                                const source::Spec* spec) {
  // The caller's workspace always replaces the stored one: blank lists the
  // layers of every workspace.
  const std::string workspace =
      spec != nullptr ? PublishingConfigText(spec->configuration, "workspace") : "";
  auto adapter = GeoServerAdapter(*remote_);
  return BrowsePublishing<importers::GeoServerRequest, importers::GeoServerInfo>(
      *sources_, call, spec, "The GeoServer layers could not be listed.",
      source::GeoServerConnection, [&](importers::GeoServerRequest& req) {
        req.workspace = workspace;
        req.layer.clear();
        return adapter->Discover(call.ctx(), req);
      });
}

Result<importers::GeoNodeInfo> Service::DiscoverGeoNodeSpec(const Call& call,
                                                            const source::Spec* spec) {
  auto adapter = GeoNodeAdapter(*remote_);
  return BrowsePublishing<importers::GeoNodeRequest, importers::GeoNodeInfo>(
      *sources_, call, spec, "The GeoNode catalog could not be listed.",
      source::GeoNodeConnection,
      [&](importers::GeoNodeRequest& req) { return adapter->Discover(call.ctx(), req); });
}

Result<std::vector<geonodeclient::Category>> Service::ListGeoNodeCategories(
    const Call& call, const destination::Spec* spec) {
  return WithGeoNodeClient<std::vector<geonodeclient::Category>>(
      *delivery_, call, spec,
      [&](geonodeclient::Client& client) { return client.ListCategories(call.ctx()); });
}

Result<geonodeclient::Capabilities> Service::GeoNodeCapabilities(const Call& call,
                                                                 const destination::Spec* spec) {
  return WithGeoNodeClient<geonodeclient::Capabilities>(
      *delivery_, call, spec,
      [&](geonodeclient::Client& client) { return client.DetectCapabilities(call.ctx()); });
}

Result<std::vector<std::string>> Service::ListGeoServerWorkspaces(const Call& call,
                                                                  const destination::Spec* spec) {
  return WithGeoServerClient<std::vector<std::string>>(
      *delivery_, call, spec,
      [&](geoserverclient::Client& client) { return client.ListWorkspaces(call.ctx()); });
}

Result<std::vector<geoserverclient::Store>> Service::ListGeoServerStores(
    const Call& call, const destination::Spec* spec, std::string_view workspace) {
  return WithGeoServerClient<std::vector<geoserverclient::Store>>(
      *delivery_, call, spec, [&](geoserverclient::Client& client) {
        return client.ListStores(call.ctx(), workspace);
      });
}

}  // namespace mirelo::jobs
