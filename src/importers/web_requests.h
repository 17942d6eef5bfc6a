// The request records of the web-service import kinds (CKAN, STAC, OGC API
// Features and WFS, GeoNode, GeoServer), filled by the source definitions
// for an import, a listing or a connection test. A connection request
// leaves the chosen object empty. The credential fields are the caller's
// to clear.
#ifndef MIRELO_IMPORTERS_WEB_REQUESTS_H_
#define MIRELO_IMPORTERS_WEB_REQUESTS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace mirelo::importers {

struct CKANRequest {
  std::string url;
  std::string auth_type;  // "none" or "api_token"
  std::string password;   // the API token, for "api_token" only
  std::string package;
  std::string resource;
  // Set by a dataset search.
  std::string query;
  int64_t start = 0;
  int64_t limit = 0;
};

struct STACRequest {
  std::string url;
  std::string auth_type;  // "none", "basic", "bearer", "api_key"
  std::string username;
  std::string password;  // password, bearer token or API key
  std::string api_key_name;
  std::string api_key_in;  // "header" or "query"
  std::string collection;
  std::string item;
  std::string asset;
  // Set by an item search.
  std::vector<double> bbox;
  std::string datetime;
  int limit = 0;
  std::string next;
};

struct OGCFeaturesRequest {
  std::string url;
  std::string auth_type;
  std::string username;
  std::string password;
  std::string api_key_name;
  std::string api_key_in;
  std::string protocol;  // "auto", "oapif" or "wfs"
  std::string collection;
  int64_t feature_limit = 0;  // zero or below: the adapter's limit
  std::vector<double> bbox;
};

struct GeoNodeRequest {
  std::string url;
  std::string auth_type;
  std::string username;
  std::string password;  // with auth_type "password"
  std::string token;     // with any other auth_type
  int64_t resource_id = 0;
  std::string name;
  std::string alternate;
};

// One version of a dataset on the dataset hub.
struct HubRequest {
  std::string url;
  std::string token;  // the personal access token
  int64_t folder = 0;  // 0: the root level
  std::string dataset;
  std::string version;  // a number or "latest"; blank is "latest"
};

struct GeoServerRequest {
  std::string url;
  std::string username;
  std::string password;
  std::string workspace;
  std::string layer;
};

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_WEB_REQUESTS_H_
