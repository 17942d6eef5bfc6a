// The CKAN reader: the Action API (version 3) of a portal, reached through
// the public-data transport with the CKAN codes. An action is a GET with
// its parameters in the query, repeated once as a JSON POST when the
// portal answers 405.
//
// A Client is filled by its caller and serves one portal: the first action
// keeps the portal root and action base it computed. Use one Client from
// one caller at a time; the importer builds a new one for every call.
#ifndef MIRELO_CKAN_CLIENT_H_
#define MIRELO_CKAN_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ctx/context.h"
#include "encerr/result.h"
#include "httpc/client.h"
#include "security/guard.h"

namespace mirelo::ckan {

struct Auth {
  std::string type;  // blank, "none" or "api_token"
  std::string token;
};

struct Portal {
  std::string url;
  std::string title;
  std::string description;
  std::string version;
  std::string site_url;
  int64_t dataset_count = 0;
};

struct SearchOptions {
  std::string query;
  int64_t start = 0;
  int64_t rows = 0;  // zero or below: 20; at most 50
};

// A resource as the portal lists it (its link stays on the server).
struct Resource {
  std::string id;
  std::string name;
  std::string description;
  std::string format;
  std::string media_type;
  int64_t size = 0;
  std::string last_modified;
  std::string resource_type;
  std::string url;
  std::string url_type;
  bool datastore_active = false;
  std::string filename;  // the suggested file name
};

// The public view of a resource.
struct ResourceInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string format;
  std::string media_type;
  int64_t size = 0;
  std::string last_modified;
  std::string resource_type;
  bool datastore_active = false;
  std::string filename;
  bool likely_data = false;
};

struct Dataset {
  std::string id;
  std::string name;
  std::string title;
  std::string notes;
  std::string organization;
  std::string license;
  std::string metadata_modified;
  int64_t resource_count = 0;
  std::vector<ResourceInfo> resources;
};

struct SearchPage {
  int64_t count = 0;
  int64_t start = 0;
  int64_t rows = 0;
  std::vector<Dataset> results;
};

// An action parameter: text (sent as written) or an integer.
struct Param {
  std::string text;
  std::optional<int64_t> number;
};

struct Client {
  std::string url;  // the portal in any form NormalizePortalURL accepts
  Auth auth;
  bool allow_private = false;  // never set by the server
  int64_t max_bytes = 0;       // zero or below: 8 MiB
  std::chrono::milliseconds timeout{0};  // one operation; zero or below: 120 s
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds header_timeout{0};
  int max_redirects = 0;
  security::LookupIP lookup;
  httpc::DialGuard guard;  // tests only

  // The portal's facts and dataset count ("package_search" must answer,
  // "status_show" may fail).
  Result<Portal> Connect(const ctx::Context& c);
  Result<SearchPage> SearchDatasets(const ctx::Context& c, const SearchOptions& options);
  // One dataset with its classified resources (at most 200).
  Result<Dataset> GetDataset(const ctx::Context& c, const std::string& id);
  // The resource of the dataset for download; on a missing resource the
  // dataset is still filled.
  Result<Resource> ResolveResource(const ctx::Context& c, const std::string& dataset,
                                   const std::string& resource, Dataset* found);

  // The "result" of one action (a copy of the decoded value, numbers kept
  // as text).
  Result<nlohmann::json> Action(const ctx::Context& c, std::string_view name,
                                const std::map<std::string, Param>& params);

 private:
  Status EnsureEndpoint();
  std::string action_base_;
  std::string portal_url_;
};

// The action base of a portal: its root followed by "/api/3/action".
Result<std::string> ActionBase(std::string_view text);
// One action's URL under a base.
Result<std::string> ActionURL(std::string_view base, std::string_view name);
// The datastore dump of a resource under the portal root.
Result<std::string> DumpURL(std::string_view portal, std::string_view resource_id);
// Form-encoded parameters in key order; empty texts left out.
std::string EncodeActionQuery(const std::map<std::string, Param>& params);
// The coded error of a CKAN error answer.
encerr::Error CKANAPIError(const nlohmann::json& answer);
// A CKAN message made safe to show, or empty.
std::string SanitizeCKANMessage(std::string_view message);

nlohmann::json PortalToJSON(const Portal& p);
nlohmann::json DatasetToJSON(const Dataset& d);
nlohmann::json SearchPageToJSON(const SearchPage& p);

}  // namespace mirelo::ckan

#endif  // MIRELO_CKAN_CLIENT_H_
