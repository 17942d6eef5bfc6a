// The reader of public feature services: OGC API - Features landing pages
// (or their collections documents) and WFS 1.0, 1.1 and 2.0 endpoints.
// Discover lists the collections a service offers; Fetch downloads one of
// them as a single GeoJSON feature collection, or as the GML document when
// the service answers only in GML. Every request goes through the
// public-data transport with this reader's own codes.
//
// A Client holds settings only and keeps nothing between calls: every
// Discover or Fetch detects the service again. One Client may serve
// concurrent calls.
#ifndef MIRELO_OGCFEATURES_CLIENT_H_
#define MIRELO_OGCFEATURES_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ctx/context.h"
#include "encerr/result.h"
#include "httpc/client.h"
#include "security/guard.h"

namespace mirelo::ogcfeatures {

inline constexpr int64_t kDefaultMaxBytes = 268435456;  // 256 MiB
inline constexpr int kDefaultMaxPages = 2000;
inline constexpr int kDefaultMaxFeatures = 2000000;

struct Auth {
  std::string type;  // "none" or blank, "basic", "bearer", "api_key"
  std::string username;
  std::string password;      // the password, bearer token or API key
  std::string api_key_name;  // blank in header mode: "X-API-Key"
  std::string api_key_in;    // "header" (also blank) or "query"
};

struct Collection {
  std::string id;  // WFS: the type name with its prefix
  std::string title;
  std::string description;
  std::string crs;  // normalised, e.g. "EPSG:4326"
  std::vector<std::string> other_crs;
  std::vector<double> extent;  // minx, miny, maxx, maxy or empty
  std::optional<int64_t> feature_count;
  std::string items_url;  // OGC API Features only; not shown
};

struct Service {
  std::string url;       // redacted
  std::string protocol;  // "oapif" or "wfs"
  std::string version;
  std::string title;
  std::string display_protocol;
  std::vector<Collection> collections;
};

struct FetchOptions {
  int max_features = 0;      // zero or below: the client's
  std::vector<double> bbox;  // sent only with exactly four values
};

// Exactly one of geojson and gml is filled.
struct Features {
  std::string geojson;
  std::string gml;
  int64_t count = 0;  // features in geojson; 0 with gml
  std::string crs;    // the collection's, as detection found it
  std::string protocol;
  std::string version;
  // Paging ended before the service said it was done (a later page that
  // failed or could not be used, the page limit, or a WFS 1.x answer that
  // filled its page below the feature limit): what was kept is a part.
  bool truncated = false;
};

struct Client {
  std::string url;  // landing page, collections document or WFS endpoint
  Auth auth;
  std::string protocol;  // "auto" (also blank), "oapif" or "wfs"
  bool allow_private = false;  // never set by the server
  int64_t max_bytes = 0;       // zero or below: 256 MiB
  int max_pages = 0;           // zero or below: 2,000
  int max_features = 0;        // zero or below: 2,000,000
  std::chrono::milliseconds timeout{0};  // one operation; zero or below: 600 s
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds header_timeout{0};
  int max_redirects = 0;
  security::LookupIP lookup;
  httpc::DialGuard guard;  // tests only

  // OGC API Features first, WFS second; the failure shown is the one a
  // user can act on (authentication, address refusal, time-out …), else
  // the generic refusal.
  Result<Service> Detect(const ctx::Context& c) const;
  // Detect, with the collections never absent.
  Result<Service> Discover(const ctx::Context& c) const;
  Result<Features> Fetch(const ctx::Context& c, const std::string& collection,
                         const FetchOptions& options) const;

  int64_t EffectiveMaxBytes() const { return max_bytes > 0 ? max_bytes : kDefaultMaxBytes; }
  int EffectiveMaxPages() const { return max_pages > 0 ? max_pages : kDefaultMaxPages; }
  int EffectiveMaxFeatures() const {
    return max_features > 0 ? max_features : kDefaultMaxFeatures;
  }
};

nlohmann::json CollectionToJSON(const Collection& c);
nlohmann::json ServiceToJSON(const Service& s);

}  // namespace mirelo::ogcfeatures

#endif  // MIRELO_OGCFEATURES_CLIENT_H_
