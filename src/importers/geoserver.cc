/*
 * Imports one published vector layer from a GeoServer. Materialize needs a workspace and a layer,
 * both trimmed. It reads the workspace-qualified layer through WFS, stores the bytes in the job
 * directory through MaterializeWFS, and records the origin, adding a warning when the read was cut
 * short. Discover lists the workspaces and the vector layers of the requested workspace. Both get
 * their client from Client, which a factory given at construction can replace.
 */
#include "importers/geoserver.h"

#include "dataset/origin.h"
#include "geoserverclient/base_url.h"
#include "importers/ogc_features.h"
#include "strx/ascii.h"

namespace mirelo::importers {

importers::Descriptor GeoServer::Descriptor() const {
  return {"geoserver", "Import from GeoServer",
          "Connect to GeoServer and import a published vector layer", true};
}

geoserverclient::Client GeoServer::Client(const GeoServerRequest& req) const {
  if (new_client_) return new_client_(req);
  geoserverclient::Client c;
  c.base_url = req.url;
  c.username = req.username;
  c.password = req.password;
  return c;
}

mirelo::Result<GeoServerInfo> GeoServer::Discover(const ctx::Context& c,
                                                  const GeoServerRequest& req) const {
  geoserverclient::Client client = Client(req);
  GeoServerInfo out;
  MIRELO_ASSIGN_OR_RETURN(out.workspaces, client.ListWorkspaces(c));
  out.workspace = strx::Trim(req.workspace);
  MIRELO_ASSIGN_OR_RETURN(out.layers, client.ListVectorLayers(c, out.workspace));
  MIRELO_ASSIGN_OR_RETURN(std::string base, geoserverclient::NormalizeBaseURL(req.url));
  out.url = dataset::RedactURL(base);
  return out;
}

Outcome GeoServer::Materialize(const ctx::Context& c, const Request& req) const {
  if (req.job_dir.empty()) return Outcome::Failure(encerr::WrapInternal());
  const GeoServerRequest& r = req.geoserver;
  const std::string workspace = strx::Trim(r.workspace);
  const std::string layer = strx::Trim(r.layer);
  // Checked before any client is built, so an incomplete selection never reaches the network.
  if (workspace.empty() || layer.empty()) {
    return Outcome::Failure(
        encerr::Error::New("invalid_parameter", "Select a GeoServer layer to import."));
  }
  geoserverclient::Client client = Client(r);
  // Workspace w and layer roads give w:roads, used both for the WFS read and as the recorded layer
  // name.
  const std::string qualified = geoserverclient::QualifiedName(workspace, layer);
  auto features = client.FetchWFSFeatures(c, qualified);
  if (!features) return Outcome::Failure(features.error());

  VectorBytes bytes{std::move(features->geojson), std::move(features->gml), features->count};
  // The stored file is named from the bare layer, without the workspace.
  auto info = MaterializeWFS(c, req.job_dir, layer, &bytes, convert_, "geoserver_import_failed",
                             "The GeoServer layer could not be imported.");
  if (!info) return Outcome::Failure(info.error());
  Result result;
  result.origin.kind = "geoserver";
  if (auto normalized = geoserverclient::NormalizeBaseURL(r.url)) {
    result.origin.service_url = dataset::RedactURL(*normalized);
  }
  result.origin.workspace = workspace;
  result.origin.layer_name = qualified;
  result.info = std::make_shared<dataset::Info>(std::move(*info));
  if (features->truncated) result.warnings.push_back(TruncatedWFSWarning("geoserver", bytes.count));
  return Outcome::Success(std::move(result));
}

// The code is the kind with _truncated appended, as in geoserver_truncated. The message states the
// kept count, as in 5000 features were imported.
ResultWarning TruncatedWFSWarning(std::string_view kind, int64_t kept) {
  return {std::string(kind) + "_truncated",
          "The server stopped answering before the end of the layer; " + std::to_string(kept) +
              " features were imported."};
}

}  // namespace mirelo::importers
