#include "importers/geoserver.h"

#include <filesystem>
#include <fstream>

#include "dataset/origin.h"
#include "geoserverclient/base_url.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

using encerr::Error;

std::shared_ptr<dataset::Info> WFSFileInfo(const std::string& path, const char* format) {
  auto info = std::make_shared<dataset::Info>();
  info->format = format;
  info->display_name = format;
  info->gdal_driver = format;
  info->kind = "vector";
  info->source_path = path;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  info->size = ec ? 0 : static_cast<int64_t>(size);
  info->filename = std::filesystem::path(path).filename().string();
  return info;
}

}  // namespace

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
  if (workspace.empty() || layer.empty()) {
    return Outcome::Failure(
        Error::New("invalid_parameter", "Select a GeoServer layer to import."));
  }
  geoserverclient::Client client = Client(r);
  const std::string qualified = geoserverclient::QualifiedName(workspace, layer);
  auto features = client.FetchWFSFeatures(c, qualified);
  if (!features) return Outcome::Failure(features.error());

  const Error failed =
      Error::New("geoserver_import_failed", "The GeoServer layer could not be imported.");
  const std::filesystem::path input = std::filesystem::path(req.job_dir) / "input";
  std::error_code ec;
  std::filesystem::create_directories(input, ec);
  if (ec) return Outcome::Failure(encerr::WrapInternal());
  const std::string base = geoserverclient::DefaultName(layer);
  const bool gml = features->geojson.empty();
  const std::string raw = (input / (base + (gml ? ".gml" : ".geojson"))).string();
  {
    std::ofstream out(raw, std::ios::binary | std::ios::trunc);
    out << (gml ? features->gml : features->geojson);
    if (!out) return Outcome::Failure(failed);
  }
  Result result;
  result.origin.kind = "geoserver";
  if (auto normalized = geoserverclient::NormalizeBaseURL(r.url)) {
    result.origin.service_url = dataset::RedactURL(*normalized);
  }
  result.origin.workspace = workspace;
  result.origin.layer_name = qualified;
  if (!convert_) {
    result.info = WFSFileInfo(raw, gml ? "GML" : "GeoJSON");
    return Outcome::Success(std::move(result));
  }
  const std::string gpkg = (input / (base + ".gpkg")).string();
  Status converted = convert_(c, req.job_dir, raw, gpkg, "");
  std::filesystem::remove(raw, ec);
  if (!converted) {
    std::filesystem::remove(gpkg, ec);
    if (encerr::As(converted.error())) return Outcome::Failure(converted.error());
    return Outcome::Failure(failed);
  }
  result.info = WFSFileInfo(gpkg, "GPKG");
  return Outcome::Success(std::move(result));
}

}  // namespace mirelo::importers
