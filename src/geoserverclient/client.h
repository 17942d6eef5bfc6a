// The GeoServer REST client: connection test, workspace and store lists,
// name checks, existence checks, publication of a GeoPackage file as a new
// data store, and the WFS download of one layer's features.
//
// A Client holds settings only; one value may serve concurrent calls.
#ifndef MIRELO_GEOSERVERCLIENT_CLIENT_H_
#define MIRELO_GEOSERVERCLIENT_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.h"
#include "encerr/result.h"
#include "geoserverclient/transport.h"
#include "httpc/client.h"

namespace mirelo::geoserverclient {

// GeoServer's words over the shared transport.
const publishing::Profile& GeoServerProfile();

struct Store {
  std::string name;
  std::string type;
};

struct Layer {
  std::string workspace;
  std::string name;
  std::string title;
  std::string qualified;
  std::string type;
};

struct PublishedResource {
  std::string workspace;
  std::string store;
  std::string layer;
  std::string wms_url;
  std::string wfs_url;
};

// Features of one layer: a GeoJSON collection, or the GML answer as it
// came when the server answered in GML.
struct WFSFeatures {
  std::string geojson;
  std::string gml;
  int64_t count = 0;
  // A later page failed; the features gathered before it are kept.
  bool truncated = false;
};

// The WFS page size.
inline constexpr int kWFSPageSize = 5000;

struct Client {
  std::string base_url;
  std::string username;
  std::string password;
  std::string token;  // not blank: sent as a bearer token instead of Basic
  std::chrono::milliseconds timeout{0};         // zero: 60 s
  std::chrono::milliseconds upload_timeout{0};  // zero: 300 s
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds header_timeout{0};
  int64_t max_bytes = 0;  // zero: 256 MiB
  int max_redirects = 0;  // zero: 5
  httpc::DialGuard guard;  // tests only

  Result<std::string> TestConnection(const ctx::Context& c) const;
  Result<std::vector<std::string>> ListWorkspaces(const ctx::Context& c) const;
  Result<std::vector<Store>> ListStores(const ctx::Context& c, std::string_view workspace) const;
  Result<bool> StoreExists(const ctx::Context& c, std::string_view workspace,
                           std::string_view store) const;
  Result<bool> LayerExists(const ctx::Context& c, std::string_view workspace,
                           std::string_view layer) const;
  // PUTs the file, streamed, as a new GeoPackage store configured by the
  // server, then requires the layer to exist.
  Result<PublishedResource> PublishVector(const ctx::Context& c, std::string_view workspace,
                                          std::string_view store, std::string_view layer,
                                          const std::string& path) const;
  // The record, and "geoserver_publish_failed" when the layer is missing.
  // The record is set in `out` even when an error is returned.
  Status GetPublishedResource(const ctx::Context& c, std::string_view workspace,
                              std::string_view store, std::string_view layer,
                              PublishedResource* out) const;
  Result<std::vector<Layer>> ListVectorLayers(const ctx::Context& c,
                                              std::string_view workspace) const;
  Result<WFSFeatures> FetchWFSFeatures(const ctx::Context& c, std::string_view layer) const;
  // Host and port of the base URL; empty when it is not valid.
  std::string Host() const;

  // The transport settings of this client (normalised base, credentials).
  Result<publishing::Settings> Settings() const;

 private:
  Result<std::string> Get(const ctx::Context& c, std::string path) const;
};

// Workspace, store and layer names: an ASCII letter, then up to 63
// letters, digits, "_" or "-". Failures "invalid_geoserver": "A <label> is
// required." or "The <label> is not a valid GeoServer name." {kind: value}.
Status ValidateName(std::string_view kind, std::string_view value);
// A valid name made from a file name or path; "layer" when none can be.
std::string DefaultName(std::string_view file);
// "ws:name", or the name when it is already qualified or ws is blank.
std::string QualifiedName(std::string_view workspace, std::string_view name);
encerr::Error MapStatus(int status, std::string_view message, std::string_view body);

// Read by the lenient name-list rules of the REST JSON representations.
std::vector<std::string> NamedValues(std::string_view body, std::string_view outer,
                                     std::string_view inner);

}  // namespace mirelo::geoserverclient

#endif  // MIRELO_GEOSERVERCLIENT_CLIENT_H_
