/*
 * Prepares one vector layer of a job's converted result for publishing to a map server described
 * by a PublishService, whose word fills the user messages and whose scratch folder and naming rule
 * place the artifact. The inspection from InspectPublishable feeds both SelectPublishLayer and
 * ValidatePublishableLayer. The chosen layer and a table name then feed PreparePublishArtifact,
 * which converts that layer alone into a GeoPackage through the job's runtime, and
 * RemovePublishArtifact takes that returned path back.
 */
#include "destination/publish_prep.h"

#include <stdlib.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "destination/database_delivery.h"
#include "gdal/convert.h"
#include "gdal/runtime.h"
#include "strx/ascii.h"

namespace mirelo::destination {
namespace {

using encerr::Error;
using json = nlohmann::json;

// Builds the same sentence as CheckPublishable, so both vector-only refusals read alike.
Error NotVector(const PublishService& s) {
  return Error::New("invalid_destination", s.word + " destination is for vector datasets.");
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

// Delegates to CheckDeliverable and gives it this service's vector-only sentence as the refusal
// text.
Status CheckPublishable(const PublishService& s, const Input& input) {
  const std::string message = s.word + " destination is for vector datasets.";
  return CheckDeliverable(input, message.c_str());
}

mirelo::Result<gdal::Inspection> InspectPublishable(const ctx::Context& c,
                                                    const PublishService& s,
                                                    const Input& input) {
  auto inspection = input.runtime->Inspect(c, input.job_dir, input.output_path, nullptr);
  if (!inspection) return Fail(inspection.error());
  // An empty dataset_type is let through; only a type that is known and is not "vector" is
  // refused.
  if (!inspection->dataset_type.empty() && inspection->dataset_type != "vector") {
    return Fail(NotVector(s));
  }
  return inspection;
}

mirelo::Result<std::string> SelectPublishLayer(const gdal::Inspection& inspection,
                                               std::string_view source_layer) {
  if (inspection.layers.empty()) {
    return Fail(Error::New("unreadable_dataset", "No layers were found in the dataset."));
  }
  // The requested name is trimmed and then matched exactly, case included, so " roads " finds
  // "roads" but "Roads" does not.
  std::string wanted = strx::Trim(source_layer);
  if (!wanted.empty()) {
    for (const gdal::Layer& l : inspection.layers) {
      if (l.name == wanted) return l.name;
    }
    return Fail(Error::New("invalid_destination", "The selected layer is not in this dataset.",
                           json{{"layer", wanted}}));
  }
  // With no name given, a lone layer is chosen by itself; with several, the refusal lists every
  // layer name so the user can pick one.
  if (inspection.layers.size() == 1) return inspection.layers[0].name;
  json names = json::array();
  for (const gdal::Layer& l : inspection.layers) names.push_back(l.name);
  return Fail(Error::New("invalid_destination", "Choose which layer to publish.",
                         json{{"layers", names}}));
}

Status ValidatePublishableLayer(const PublishService& s, const gdal::Inspection& inspection,
                                const std::string& layer) {
  const json details{{"layer", layer}};
  const gdal::Layer* found = nullptr;
  for (const gdal::Layer& l : inspection.layers) {
    if (l.name == layer) {
      found = &l;
      break;
    }
  }
  if (found == nullptr) {
    return Fail(
        Error::New("invalid_destination", "The selected layer is not in this dataset.", details));
  }
  // The geometry type is compared trimmed and lowercased, so " None " and "UNKNOWN" are refused
  // like an empty type.
  std::string geom = strx::Lower(strx::TrimSpace(found->geometry_type));
  if (geom.empty() || geom == "none" || geom == "unknown") {
    return Fail(Error::New("invalid_destination",
                           "Layer " + Quoted(layer) + " has no geometry to publish.", details));
  }
  // A CRS on either the layer or the whole dataset is enough; the layer is refused only when both
  // are blank.
  if (strx::IsBlank(found->crs) && strx::IsBlank(inspection.crs)) {
    return Fail(Error::New("missing_crs",
                           "Layer " + Quoted(layer) +
                               " has no CRS. Set a CRS in Convert before publishing to " +
                               s.word + ".",
                           details));
  }
  // Only a count of exactly zero is refused, so any other reported count passes.
  if (found->feature_count == 0) {
    return Fail(Error::New("empty_layer",
                           "Layer " + Quoted(layer) + " is empty and cannot be published.",
                           details));
  }
  return Ok();
}

mirelo::Result<std::string> PreparePublishArtifact(const ctx::Context& c,
                                                   const PublishService& s,
                                                   const std::string& layer,
                                                   const std::string& table,
                                                   const Input& input) {
  // The service's scratch folder lives under <job>/work and is created with its parents when
  // missing.
  std::filesystem::path dir = std::filesystem::path(input.job_dir) / "work" / s.scratch;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(encerr::WrapInternal());
  std::filesystem::permissions(dir, std::filesystem::perms(0750),
                               std::filesystem::perm_options::replace, ec);
  // Each delivery writes into a folder of its own, so two deliveries of
  // one job under the same name never share the artifact.
  std::string tmpl = (dir / "d-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the folder, so tmpl afterwards holds the real
  // folder path used below.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(encerr::WrapInternal());
  const std::string path =
      (std::filesystem::path(tmpl) / (s.default_name(table) + ".gpkg")).string();
  // The requested and the allowed layer lists both hold just the chosen layer, and output_layer
  // renames it to table inside the GeoPackage.
  gdal::ConvertOptions o;
  o.output_driver = "GPKG";
  o.dataset_kind = "vector";
  o.layers = {layer};
  o.allowed_layers = {layer};
  o.output_layer = table;
  Status converted = input.runtime->Convert(c, input.job_dir, input.output_path, path, o);
  if (!converted) return Fail(converted.error());
  return path;
}

// An empty path means no artifact was made. The file goes first because filesystem::remove deletes
// a folder only when it is empty; any error lands in ec and is dropped.
void RemovePublishArtifact(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::remove(std::filesystem::path(path).parent_path(), ec);
}

}  // namespace mirelo::destination
