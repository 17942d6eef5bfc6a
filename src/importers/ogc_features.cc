/*
 * Turns one collection of an OGC API Features or WFS service into a dataset file in a job's input
 * directory. Discover and Materialize both get their client from Client, which copies the
 * adapter's limits, timeouts and lookup into it unless a test factory replaces that. Materialize
 * fetches the collection, decides which CRS the converter is told, and hands the bytes to
 * MaterializeVectorBytes. That writer stores GeoJSON or GML under input/, optionally converts it
 * to GeoPackage, deletes the intermediate file and describes the remaining file as a
 * dataset::Info. MaterializeWFS is the same writer for callers whose features may be absent.
 */
#include "importers/ogc_features.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "dataset/origin.h"
#include "importers/naming.h"
#include "security/filename.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

using encerr::Error;

Error OGCDisabled() {
  return Error::New("unsupported_source", "OGC Features import is not enabled.");
}
Error NoOGCFeatures() { return Error::New("empty_layer", "The selected layer has no features."); }

// Any existing file at path is removed first, so a new file is created rather than written into an
// old one. The inner scope closes the stream before chmod. The mode is then set to 0640
// explicitly, whatever the process umask allowed at creation.
Status WriteVectorFile(const std::string& path, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return Fail(encerr::WrapInternal());
  }
  if (::chmod(path.c_str(), 0640) != 0) return Fail(encerr::WrapInternal());
  return Ok();
}

}  // namespace

// The URL is redacted again here, and selected_id appears only when one was asked for.
nlohmann::json OGCFeaturesInfoToJSON(const OGCFeaturesInfo& info) {
  nlohmann::json j = ogcfeatures::ServiceToJSON(info.service);
  j["url"] = dataset::RedactURL(info.service.url);
  if (!info.selected_id.empty()) j["selected_id"] = info.selected_id;
  return j;
}

// "a:b:states" gives "states". "roads:" is returned whole, because nothing follows its last colon.
// Surrounding spaces are trimmed first.
std::string OGCLayerName(std::string_view collection_id) {
  std::string id = strx::Trim(collection_id);
  size_t colon = id.rfind(':');
  if (colon != std::string::npos && colon + 1 < id.size()) return id.substr(colon + 1);
  return id;
}

importers::Descriptor OGCFeatures::Descriptor() const {
  return {"ogcfeatures", "Import from OGC Features", "Connect to OGC API Features and WFS services",
          true};
}

// A test factory, when set, replaces the whole configuration. Otherwise each limit, timeout,
// lookup and guard is copied unchanged from the options.
ogcfeatures::Client OGCFeatures::Client(const OGCFeaturesRequest& req) const {
  if (options_.new_client) return options_.new_client(req);
  ogcfeatures::Client c;
  c.url = req.url;
  c.auth = {req.auth_type, req.username, req.password, req.api_key_name, req.api_key_in};
  c.protocol = req.protocol;
  c.allow_private = options_.allow_private;
  c.max_bytes = options_.max_bytes;
  c.max_features = options_.max_features;
  c.timeout = options_.timeout;
  c.connect_timeout = options_.connect_timeout;
  c.header_timeout = options_.header_timeout;
  c.max_redirects = options_.max_redirects;
  c.lookup = options_.lookup;
  c.guard = options_.guard;
  return c;
}

// The returned service URL is redacted, and the trimmed requested collection is echoed as
// selected_id without checking that the service lists it.
mirelo::Result<OGCFeaturesInfo> OGCFeatures::Discover(const ctx::Context& c,
                                                      const OGCFeaturesRequest& req) const {
  if (options_.disable) return Fail(OGCDisabled());
  MIRELO_ASSIGN_OR_RETURN(ogcfeatures::Service service, Client(req).Discover(c));
  OGCFeaturesInfo info;
  info.service = std::move(service);
  info.service.url = dataset::RedactURL(info.service.url);
  info.selected_id = strx::Trim(req.collection);
  return info;
}

Outcome OGCFeatures::Materialize(const ctx::Context& c, const Request& req) const {
  if (options_.disable) return Outcome::Failure(OGCDisabled());
  if (req.job_dir.empty()) return Outcome::Failure(encerr::WrapInternal());
  const OGCFeaturesRequest& ogc = req.ogc;
  std::string id = strx::Trim(ogc.collection);
  if (id.empty()) {
    return Outcome::Failure(Error::New("invalid_parameter", "Select a collection to import."));
  }
  ogcfeatures::FetchOptions fetch;
  // The 64-bit limit is clamped into the int range: -5 becomes 0, and 5,000,000,000 becomes
  // 2147483647.
  fetch.max_features = static_cast<int>(std::clamp<int64_t>(ogc.feature_limit, 0, INT32_MAX));
  fetch.bbox = ogc.bbox;
  auto features = Client(ogc).Fetch(c, id, fetch);
  if (!features) return Outcome::Failure(features.error());
  // A copy is taken so it can be wrapped below without changing options_.
  GPKGConvert convert = options_.convert;
  // OGC API Features items come in CRS84 when no crs is asked for,
  // whatever the collection stores; only a WFS answer is in the reported CRS.
  std::string crs = features->protocol == "wfs" ? strx::Trim(features->crs) : "";
  // Only a WFS answer whose CRS is not EPSG:4326 (in any case) wraps the converter. The wrapper
  // passes that CRS as the last argument and ignores the empty one the writer supplies. For
  // example, WFS "EPSG:25832" reaches the converter, while an OGC API answer leaves it empty. The
  // CRS is captured by value, so the wrapper does not depend on this frame.
  if (convert && !crs.empty() && !strx::EqualFold(crs, "EPSG:4326")) {
    GPKGConvert base = convert;
    convert = [base, crs](const ctx::Context& cc, const std::string& dir, const std::string& src,
                          const std::string& dst, const std::string&) {
      return base(cc, dir, src, dst, crs);
    };
  }
  // Only the two bodies are moved out; count, protocol, version and truncated are still read from
  // features below.
  VectorBytes bytes{std::move(features->geojson), std::move(features->gml), features->count};
  // The file is named from the id's last ":" part, while origin.layer_name keeps the full id.
  auto info = MaterializeVectorBytes(c, req.job_dir, OGCLayerName(id), bytes, convert,
                                     "ogcfeatures_import_failed",
                                     "The OGC collection could not be imported.");
  if (!info) return Outcome::Failure(info.error());
  Result r;
  r.origin.kind = "ogcfeatures";
  r.origin.service_url = dataset::RedactURL(ogc.url);
  r.origin.layer_name = id;
  r.origin.dataset = features->protocol;
  r.origin.version = features->version;
  r.info = std::make_shared<dataset::Info>(std::move(*info));
  // A truncated fetch still succeeds and reports how many features were kept, for example "1500
  // features were imported."
  if (features->truncated) {
    r.warnings.push_back({"ogcfeatures_truncated",
                          "The service stopped answering before the end of the collection; " +
                              std::to_string(features->count) + " features were imported."});
  }
  return Outcome::Success(std::move(r));
}

mirelo::Result<dataset::Info> MaterializeWFS(const ctx::Context& c, const std::string& job_dir,
                                             const std::string& layer,
                                             const VectorBytes* features,
                                             const GPKGConvert& convert,
                                             const std::string& fail_code,
                                             const std::string& fail_message) {
  if (features == nullptr) return Fail(Error::New(fail_code, fail_message));
  return MaterializeVectorBytes(c, job_dir, layer, *features, convert, fail_code, fail_message);
}

mirelo::Result<dataset::Info> MaterializeVectorBytes(const ctx::Context& c,
                                                     const std::string& job_dir,
                                                     const std::string& layer,
                                                     const VectorBytes& bytes,
                                                     const GPKGConvert& convert,
                                                     const std::string& fail_code,
                                                     const std::string& fail_message) {
  // Only a GeoJSON body is checked against the count. A GML body with count 0 is written, as the
  // tests rely on.
  if (bytes.count == 0 && !bytes.geojson.empty()) return Fail(NoOGCFeatures());
  std::string input = job_dir + "/input";
  // 0750 applies only when the directory is created; an existing input directory is accepted as it
  // is.
  if (::mkdir(input.c_str(), 0750) != 0 && errno != EEXIST) return Fail(encerr::WrapInternal());
  std::string base = security::SanitizeFilename(layer);
  if (base.empty() || base == "upload") base = "layer";
  std::string written;
  // GeoJSON is used when both bodies are present; with neither, the result is "empty_layer".
  if (!bytes.geojson.empty()) {
    written = input + "/" + base + ".geojson";
    MIRELO_RETURN_IF_ERROR(WriteVectorFile(written, bytes.geojson));
  } else if (!bytes.gml.empty()) {
    written = input + "/" + base + ".gml";
    MIRELO_RETURN_IF_ERROR(WriteVectorFile(written, bytes.gml));
  } else {
    return Fail(NoOGCFeatures());
  }
  std::string dataset_path = written;
  // The intermediate file is deleted whether or not conversion worked. On failure the partial
  // .gpkg is deleted too, so input/ keeps none of this call's files. An error that encerr::As
  // recognises is passed on; any other becomes the caller's code and message.
  if (convert) {
    std::string gpkg = input + "/" + base + ".gpkg";
    Status converted = convert(c, job_dir, written, gpkg, "");
    std::error_code ec;
    std::filesystem::remove(written, ec);
    if (!converted) {
      std::filesystem::remove(gpkg, ec);
      if (auto coded = encerr::As(converted.error())) return Fail(*coded);
      return Fail(Error::New(fail_code, fail_message));
    }
    dataset_path = gpkg;
  }
  struct stat st;
  // A converter can report success without writing, so the final file must exist before it is
  // described.
  if (::stat(dataset_path.c_str(), &st) != 0) return Fail(Error::New(fail_code, fail_message));
  std::string ext = std::filesystem::path(dataset_path).extension().string();
  // The format follows the final extension: .gpkg is GPKG, .gml is GML, and anything else is
  // GeoJSON.
  std::string format = ext == ".gpkg" ? "GPKG" : ext == ".gml" ? "GML" : "GeoJSON";
  dataset::Info info;
  info.format = format;
  info.display_name = format;
  info.gdal_driver = format;
  info.kind = "vector";
  info.source_path = dataset_path;
  info.size = FileSize(dataset_path);
  info.filename = BaseName(dataset_path);
  return info;
}

}  // namespace mirelo::importers
