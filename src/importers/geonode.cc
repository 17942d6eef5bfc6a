/*
 * Imports one vector dataset from a GeoNode site. Materialize resolves the resource by id or name
 * and refuses resources that are not vector or that have no layer name. It then reads the layer
 * through the WFS of the site's GeoServer using the same credentials, stores the bytes in the job
 * directory through MaterializeWFS, and records the origin. Discover authenticates and lists the
 * site's vector resources for selection. Both get their site client from Client, which a factory
 * given at construction can replace.
 */
#include "importers/geonode.h"

#include <nlohmann/json.hpp>

#include "dataset/origin.h"
#include "geonodeclient/base_url.h"
#include "geoserverclient/client.h"
#include "importers/geoserver.h"
#include "importers/ogc_features.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

using encerr::Error;

// An id above zero takes precedence, and its lookup error is returned as is, with no fall back to
// the name. A blank name, or one the site does not know, ends in geonode_not_found.
mirelo::Result<geonodeclient::Resource> ResolveGeoNodeResource(const ctx::Context& c,
                                                               const geonodeclient::Client& client,
                                                               const GeoNodeRequest& r) {
  if (r.resource_id > 0) {
    MIRELO_ASSIGN_OR_RETURN(geonodeclient::Resource found, client.GetResource(c, r.resource_id));
    return found;
  }
  const std::string name = strx::Trim(r.name);
  if (!name.empty()) {
    MIRELO_ASSIGN_OR_RETURN(std::optional<geonodeclient::Resource> found,
                            client.FindResource(c, name));
    if (found) return *found;
  }
  return Fail(Error::New("geonode_not_found", "The GeoNode resource was not found."));
}

}  // namespace

importers::Descriptor GeoNode::Descriptor() const {
  return {"geonode", "Import from GeoNode", "Connect to GeoNode and import a vector dataset", true};
}

geonodeclient::Client GeoNode::Client(const GeoNodeRequest& req) const {
  // The factory's client is used as it comes, credentials included.
  if (new_client_) return new_client_(req);
  geonodeclient::Client c;
  c.base_url = req.url;
  c.auth_type = req.auth_type;
  c.username = req.username;
  if (req.auth_type == "password") {
    c.password = req.password;
  } else {
    c.token = req.token.empty() ? req.password : req.token;
  }
  return c;
}

mirelo::Result<GeoNodeInfo> GeoNode::Discover(const ctx::Context& c,
                                              const GeoNodeRequest& req) const {
  geonodeclient::Client client = Client(req);
  // A failed authentication ends Discover before any listing.
  MIRELO_RETURN_IF_ERROR(client.Authenticate(c));
  GeoNodeInfo out;
  MIRELO_ASSIGN_OR_RETURN(out.resources, client.ListVectorResources(c));
  // The URL is redacted after normalising. A URL that fails to normalise fails Discover even
  // though the listing succeeded.
  MIRELO_ASSIGN_OR_RETURN(std::string base, geonodeclient::NormalizeBaseURL(req.url));
  out.url = dataset::RedactURL(base);
  return out;
}

Outcome GeoNode::Materialize(const ctx::Context& c, const Request& req) const {
  // With no job directory there is nowhere to store the data, so the failure is internal.
  if (req.job_dir.empty()) return Outcome::Failure(encerr::WrapInternal());
  const GeoNodeRequest& r = req.geonode;
  geonodeclient::Client client = Client(r);
  auto resource = ResolveGeoNodeResource(c, client, r);
  if (!resource) return Outcome::Failure(resource.error());
  const nlohmann::json which = {{"resource_id", resource->id}};
  if (!geonodeclient::IsVectorResource(*resource)) {
    return Outcome::Failure(
        Error::New("invalid_source", "This GeoNode resource is not a vector dataset.", which));
  }
  // The site's own layer name wins; the request's alternate is used only when the site gives none.
  std::string layer = strx::Trim(resource->alternate);
  if (layer.empty()) layer = strx::Trim(r.alternate);
  if (layer.empty()) {
    return Outcome::Failure(Error::New("geonode_import_failed",
                                       "This GeoNode resource has no published vector layer.",
                                       which));
  }
  auto geoserver_url = client.GeoServerURL();
  if (!geoserver_url) return Outcome::Failure(geoserver_url.error());
  // The site's GeoServer takes the site's credentials: Basic for a user
  // name and password, else the token as a bearer token.
  geoserverclient::Client wfs;
  wfs.base_url = *geoserver_url;
  wfs.username = r.username;
  wfs.password = r.password;
  wfs.token = r.token;
  // Same fallback as Client: outside password mode, an empty token sends the password as the
  // token.
  if (r.token.empty() && r.auth_type != "password") wfs.token = r.password;
  auto features = wfs.FetchWFSFeatures(c, layer);
  if (!features) return Outcome::Failure(features.error());

  // The file base name is the resource name, else its title, else the layer.
  std::string base = strx::Trim(resource->name);
  if (base.empty()) base = strx::Trim(resource->title);
  if (base.empty()) base = layer;
  VectorBytes bytes{std::move(features->geojson), std::move(features->gml), features->count};
  auto info = MaterializeWFS(c, req.job_dir, base, &bytes, convert_, "geonode_import_failed",
                             "The GeoNode resource could not be imported.");
  if (!info) return Outcome::Failure(info.error());
  Result result;
  result.origin.kind = "geonode";
  // Left empty when the URL cannot be normalised; the import still succeeds.
  if (auto normalized = geonodeclient::NormalizeBaseURL(r.url)) {
    result.origin.service_url = dataset::RedactURL(*normalized);
  }
  result.origin.layer_name = layer;
  std::string title = strx::Trim(resource->title);
  // The dataset name prefers the title, the reverse of the base name order above.
  result.origin.dataset = title.empty() ? strx::Trim(resource->name) : title;
  result.info = std::make_shared<dataset::Info>(std::move(*info));
  // A read cut short still succeeds, with a warning carrying the number of features kept.
  if (features->truncated) result.warnings.push_back(TruncatedWFSWarning("geonode", bytes.count));
  return Outcome::Success(std::move(result));
}

}  // namespace mirelo::importers
