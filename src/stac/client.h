// The STAC reader: opens a root (a static catalogue, one collection or an
// API landing page), pages through its collections, searches the items of
// a collection and resolves one asset to a downloadable link. Every
// request goes through the public-data transport with the STAC codes.
//
// A Client holds settings only and keeps nothing between calls; each
// operation reads the root again. One Client may serve concurrent calls.
#ifndef MIRELO_STAC_CLIENT_H_
#define MIRELO_STAC_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ctx/context.h"
#include "encerr/result.h"
#include "httpc/client.h"
#include "security/guard.h"

namespace mirelo::stac {

struct Auth {
  std::string type;  // "none" or blank, "basic", "bearer", "api_key"
  std::string username;
  std::string password;      // the password, bearer token or API key
  std::string api_key_name;  // blank in header mode: "X-API-Key"
  std::string api_key_in;    // "header" (also blank) or "query"
};

struct Collection {
  std::string id;
  std::string title;
  std::string description;  // at most 240 bytes before "…"
  std::vector<double> bbox;
  std::string start_time;
  std::string end_time;
  std::string items_href;  // not shown
  std::string self_href;   // not shown
};

struct Catalog {
  std::string url;  // redacted
  std::string title;
  std::string description;
  std::string stac_version;
  std::vector<std::string> conformance;
  bool supports_search = false;
  bool supports_items = false;
  std::vector<Collection> collections;
  std::string next;
  std::string selected_id;
  // Not shown.
  std::string search_href;
  std::string search_method;
  std::string collections_href;
  std::string conformance_href;
};

// The public view of an asset; its link never leaves the reader.
struct AssetInfo {
  std::string key;
  std::string title;
  std::string media_type;
  std::vector<std::string> roles;
  std::string filename;
  bool likely_data = false;
};

// One asset as an item lists it.
struct Asset {
  std::string key;
  std::string title;
  std::string media_type;
  std::vector<std::string> roles;
  std::string href;  // as written, relative ones unresolved
  std::string filename;
};

struct Item {
  std::string id;
  std::string title;
  std::string datetime;
  std::string collection;
  std::vector<double> bbox;
  bool has_geometry = false;
  std::vector<AssetInfo> assets;
};

struct ItemPage {
  std::vector<Item> items;
  std::string next;  // cleaned of credentials
  int returned = 0;
};

struct SearchOptions {
  std::string collection;
  std::string item_id;
  std::vector<double> bbox;  // used only with exactly four numbers
  std::string datetime;
  int limit = 0;  // zero or below: 20; at most 50
  std::string next;
};

struct Client {
  std::string url;  // the root as the user gave it
  Auth auth;
  bool allow_private = false;  // never set by the server
  int64_t max_bytes = 0;       // response cap; zero or below: 8 MiB
  std::chrono::milliseconds timeout{0};  // one operation; zero or below: 120 s
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds header_timeout{0};
  int max_redirects = 0;
  security::LookupIP lookup;
  httpc::DialGuard guard;  // tests only

  // The root, its conformance and the first page of collections.
  Result<Catalog> Connect(const ctx::Context& c) const;
  // A further page of collections from a next link (blank: Connect).
  Result<Catalog> ListCollections(const ctx::Context& c, const std::string& next) const;
  Result<ItemPage> SearchItems(const ctx::Context& c, const Catalog* catalog,
                               const SearchOptions& options) const;
  Result<Item> GetItem(const ctx::Context& c, const Catalog* catalog,
                       const std::string& collection, const std::string& item) const;
  // The chosen data asset with its http(s) link; thumbnails, overviews and
  // metadata are refused.
  Result<Asset> ResolveAsset(const ctx::Context& c, const Catalog* catalog,
                             const std::string& collection, const std::string& item,
                             const std::string& asset) const;
};

nlohmann::json CollectionToJSON(const Collection& c);
nlohmann::json ItemToJSON(const Item& item);
nlohmann::json ItemPageToJSON(const ItemPage& page);

}  // namespace mirelo::stac

#endif  // MIRELO_STAC_CLIENT_H_
