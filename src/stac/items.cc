// Item search, item reading and asset resolution.
#include <nlohmann/json.hpp>

#include "stac/assets.h"
#include "stac/client.h"
#include "stac/fetch.h"
#include "stac/links.h"
#include "strx/ascii.h"

namespace mirelo::stac {
namespace {

using encerr::Error;

// The parameter error returned when the collection is blank after trimming.
Error SelectCollection() { return Error::New("invalid_parameter", "Select a collection."); }

// The detail is attached only for a non-empty id. ItemMissing follows the same rule.
Error CollectionMissing(const std::string& id) {
  Error e = Error::New("stac_not_found", "The selected collection is no longer available.");
  if (!id.empty()) e.SetDetail("collection", id);
  return e;
}

Error ItemMissing(const std::string& id) {
  Error e = Error::New("stac_not_found", "The selected item is no longer available.");
  if (!id.empty()) e.SetDetail("item", id);
  return e;
}

Error InvalidItem() { return Error::New("invalid_stac", "The STAC Item is not valid."); }

// A nlohmann object iterates its keys in sorted order, so assets come out alphabetically, not in
// document order. Blank keys and non-object entries are skipped.
std::vector<Asset> ParseAssets(const nlohmann::json& v) {
  std::vector<Asset> out;
  if (!v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string key = strx::Trim(it.key());
    if (key.empty() || !it->is_object()) continue;
    Asset a;
    a.key = key;
    a.href = TextOf(*it, "href");
    a.title = TextOf(*it, "title");
    a.media_type = TextOf(*it, "type");
    // A missing "roles" reads as null, and StringSlice turns that into an empty list.
    a.roles = StringSlice(it->value("roles", nlohmann::json()));
    a.filename = FilenameFromHref(a.href);
    out.push_back(std::move(a));
  }
  return out;
}

// An id is the only requirement. Title falls back to properties.title. Datetime tries datetime,
// then start_datetime, then end_datetime.
std::optional<Item> ParseItem(const nlohmann::json& obj) {
  if (!obj.is_object()) return std::nullopt;
  std::string id = TextOf(obj, "id");
  if (id.empty()) return std::nullopt;
  Item item;
  item.id = id;
  const nlohmann::json props = obj.value("properties", nlohmann::json());
  item.title = TextOf(obj, "title");
  if (item.title.empty()) item.title = TextOf(props, "title");
  item.datetime = TextOf(props, "datetime");
  if (item.datetime.empty()) item.datetime = TextOf(props, "start_datetime");
  if (item.datetime.empty()) item.datetime = TextOf(props, "end_datetime");
  item.collection = TextOf(obj, "collection");
  // A bbox needs at least four entries. Each entry goes through AsFloat, so a non-numeric bound
  // becomes 0 before BBox2D.
  if (obj.contains("bbox") && obj["bbox"].is_array() && obj["bbox"].size() >= 4) {
    std::vector<double> values;
    for (const auto& v : obj["bbox"]) values.push_back(AsFloat(v));
    item.bbox = BBox2D(values);
  }
  // A null or missing geometry gives false. Only an object counts.
  item.has_geometry = obj.contains("geometry") && obj["geometry"].is_object();
  for (const Asset& a : ParseAssets(obj.value("assets", nlohmann::json()))) {
    item.assets.push_back(ClassifyAsset(a));
  }
  return item;
}

// A body with a "features" array is read as a page. Failing that, a lone object of type Feature
// becomes a one-item page, and a bad one is InvalidItem. Features without an id are dropped
// silently, so returned counts only the items kept.
Result<ItemPage> ParseItemPage(const nlohmann::json& doc, const std::string& final_url,
                               const std::vector<std::string>& secrets) {
  ItemPage page;
  bool features = doc.contains("features") && doc["features"].is_array();
  if (!features && TextOf(doc, "type") == "Feature") {
    auto item = ParseItem(doc);
    if (!item) return Fail(InvalidItem());
    page.items.push_back(std::move(*item));
    page.returned = 1;
    return page;
  }
  if (features) {
    for (const auto& e : doc["features"]) {
      if (auto item = ParseItem(e)) page.items.push_back(std::move(*item));
    }
  }
  std::string next;
  if (doc.contains("links") && doc["links"].is_array()) {
    for (const auto& l : doc["links"]) {
      // The first "next" link with an href wins. It is resolved against the final URL after
      // redirects, then cleaned of the client's secrets.
      if (LinkRelMatch(TextOf(l, "rel"), "next") && !TextOf(l, "href").empty()) {
        next = TextOf(l, "href");
        break;
      }
    }
  }
  page.next = PublicLink(ResolveRef(final_url, next), secrets);
  page.returned = static_cast<int>(page.items.size());
  return page;
}

// Drops every trailing slash: "a//" becomes "a".
std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The collection's items endpoint.
Result<std::string> CollectionItemsHRef(const Client& client, const ctx::Context& c,
                                        const Catalog* cat, const std::string& id) {
  if (cat != nullptr) {
    for (const auto& col : cat->collections) {
      if (col.id == id && !col.items_href.empty()) return col.items_href;
    }
    if (!cat->collections_href.empty()) {
      std::string doc_url = TrimSlash(cat->collections_href) + "/" + security::PathEscape(id);
      JSONAnswer a = GetJSON(client, c, doc_url);
      if (!a.error) {
        if (auto col = ParseCollection(a.doc, a.final_url); col && !col->items_href.empty()) {
          return col->items_href;
        }
      }
    }
  }
  MIRELO_ASSIGN_OR_RETURN(security::URL root, ParseClientURL(client, ""));
  return TrimSlash(root.String()) + "/collections/" + security::PathEscape(id) + "/items";
}

// The decoded path and the escaped raw_path are extended together, so String() emits the escaped
// item id. An items URL that will not parse is reported as a missing collection.
Result<std::string> ItemHRef(const Client& client, const ctx::Context& c, const Catalog* cat,
                             const std::string& collection, const std::string& item) {
  MIRELO_ASSIGN_OR_RETURN(std::string items, CollectionItemsHRef(client, c, cat, collection));
  auto parsed = security::ParseURL(items);
  if (!parsed) return Fail(CollectionMissing(collection));
  security::URL u = *parsed;
  std::string escaped = TrimSlash(u.EscapedPath());
  u.path = TrimSlash(u.path) + "/" + item;
  u.raw_path = escaped + "/" + security::PathEscape(item);
  return u.String();
}

// Examples: 0 or -3 give 20, 30 gives 30, and 500 gives 50.
int PageSize(int limit) { return limit <= 0 ? 20 : limit > 50 ? 50 : limit; }

// Only exactly four numbers count, so a six-number box is left out of the query entirely.
bool HasBox(const SearchOptions& o) { return o.bbox.size() == 4; }

// Assignment overwrites any same-named parameter already in the link's query. ids carries a single
// trimmed id.
void AddSearchParams(security::QueryValues& q, const SearchOptions& o, int size) {
  q["limit"] = {std::to_string(size)};
  if (!strx::IsBlank(o.item_id)) q["ids"] = {strx::Trim(o.item_id)};
  if (HasBox(o)) q["bbox"] = {JoinBBox(o.bbox)};
  if (!strx::IsBlank(o.datetime)) q["datetime"] = {strx::Trim(o.datetime)};
}

// search_method is compared case-insensitively after trimming, so "post" also posts. POST sends
// bbox as a JSON number array. GET keeps the search link's own query, sets collections, and sends
// the box through JoinBBox.
Result<ItemPage> Search(const Client& client, const ctx::Context& c, const Catalog& cat,
                        const SearchOptions& o, int size) {
  JSONAnswer a;
  if (strx::Upper(strx::TrimSpace(cat.search_method)) == "POST") {
    nlohmann::json body = {{"collections", {o.collection}}, {"limit", size}};
    if (!strx::IsBlank(o.item_id)) body["ids"] = {strx::Trim(o.item_id)};
    if (HasBox(o)) body["bbox"] = o.bbox;
    if (!strx::IsBlank(o.datetime)) body["datetime"] = strx::Trim(o.datetime);
    a = PostJSON(client, c, cat.search_href, body);
  } else {
    auto parsed = security::ParseURL(cat.search_href);
    // Only the GET path parses search_href here. POST hands it to PostJSON, which checks it
    // through ParseClientURL.
    if (!parsed) return Fail(Error::New("invalid_stac", "STAC pagination could not be followed."));
    security::URL u = *parsed;
    security::QueryValues q = security::ParseQuery(u.raw_query);
    q["collections"] = {o.collection};
    AddSearchParams(q, o, size);
    u.raw_query = security::EncodeQuery(q);
    a = GetJSON(client, c, u.String());
  }
  // A status error wins even when GetJSON also kept a JSON body.
  if (a.error) return Fail(*a.error);
  return ParseItemPage(a.doc, a.final_url, SecretsOf(client.auth));
}

Result<ItemPage> CollectionItems(const Client& client, const ctx::Context& c, const Catalog* cat,
                                 const SearchOptions& o, int size) {
  MIRELO_ASSIGN_OR_RETURN(std::string href, CollectionItemsHRef(client, c, cat, o.collection));
  auto parsed = security::ParseURL(href);
  if (!parsed) return Fail(CollectionMissing(o.collection));
  security::URL u = *parsed;
  security::QueryValues q = security::ParseQuery(u.raw_query);
  AddSearchParams(q, o, size);
  u.raw_query = security::EncodeQuery(q);
  JSONAnswer a = GetJSON(client, c, u.String());
  if (a.error) return Fail(*a.error);
  return ParseItemPage(a.doc, a.final_url, SecretsOf(client.auth));
}

// A stac_not_found answer becomes ItemMissing with the item id. Other failures pass unchanged, and
// a body without an id is InvalidItem.
Result<Item> ReadItem(const Client& client, const ctx::Context& c, const Catalog* cat,
                      const std::string& collection, const std::string& item) {
  MIRELO_ASSIGN_OR_RETURN(std::string href, ItemHRef(client, c, cat, collection, item));
  JSONAnswer a = GetJSON(client, c, href);
  if (a.error) {
    if (encerr::HasCode(*a.error, "stac_not_found")) return Fail(ItemMissing(item));
    return Fail(*a.error);
  }
  auto parsed = ParseItem(a.doc);
  if (!parsed) return Fail(InvalidItem());
  return *parsed;
}

}  // namespace

// A next link takes priority and ignores every other option, though a collection is still
// required. Next, an item id alone, with no box and no datetime, is read directly. Any non-empty
// bbox list skips that read.
Result<ItemPage> Client::SearchItems(const ctx::Context& parent, const Catalog* cat,
                                     const SearchOptions& options) const {
  SearchOptions o = options;
  o.collection = strx::Trim(o.collection);
  if (o.collection.empty()) return Fail(SelectCollection());
  ctx::Context c = WithOperationTimeout(*this, parent);
  if (!strx::IsBlank(o.next)) {
    MIRELO_ASSIGN_OR_RETURN(security::URL link, ParseClientURL(*this, o.next));
    JSONAnswer a = GetJSON(*this, c, link.String());
    if (a.error) return Fail(*a.error);
    return ParseItemPage(a.doc, a.final_url, SecretsOf(auth));
  }
  if (!strx::IsBlank(o.item_id) && o.bbox.empty() && strx::IsBlank(o.datetime)) {
    auto one = ReadItem(*this, c, cat, o.collection, strx::Trim(o.item_id));
    if (one) {
      ItemPage page;
      page.items.push_back(std::move(*one));
      page.returned = 1;
      return page;
    }
    // A direct read that finds nothing falls through to search, where the ids filter may still
    // match. Any other failure ends the call.
    if (!encerr::HasCode(one.error(), "stac_not_found")) return Fail(one.error());
  }
  int size = PageSize(o.limit);
  if (cat != nullptr && cat->supports_search && !cat->search_href.empty()) {
    auto found = Search(*this, c, *cat, o, size);
    if (found) return found;
    // These auth and URL refusals are final. Any other search failure falls back to the
    // collection's items endpoint.
    for (const char* code :
         {"stac_auth_failed", "stac_access_denied", "url_not_allowed", "url_redirect_not_allowed"}) {
      if (encerr::HasCode(found.error(), code)) return found;
    }
  }
  return CollectionItems(*this, c, cat, o, size);
}

// Both ids are trimmed. Blank ones are refused before any request, the collection first.
Result<Item> Client::GetItem(const ctx::Context& parent, const Catalog* cat,
                             const std::string& collection, const std::string& item) const {
  std::string col = strx::Trim(collection), id = strx::Trim(item);
  if (col.empty()) return Fail(SelectCollection());
  if (id.empty()) return Fail(Error::New("invalid_parameter", "Select an item."));
  ctx::Context c = WithOperationTimeout(*this, parent);
  return ReadItem(*this, c, cat, col, id);
}

Result<Asset> Client::ResolveAsset(const ctx::Context& c, const Catalog* cat,
                                   const std::string& collection, const std::string& item,
                                   const std::string& asset) const {
  std::string key = strx::Trim(asset);
  if (key.empty()) return Fail(Error::New("invalid_parameter", "Select an asset."));
  MIRELO_ASSIGN_OR_RETURN(std::string href, ItemHRef(*this, c, cat, collection, item));
  JSONAnswer a = GetJSON(*this, c, href);
  if (a.error) {
    if (encerr::HasCode(*a.error, "stac_not_found")) return Fail(ItemMissing(item));
    return Fail(*a.error);
  }
  for (Asset& found : ParseAssets(a.doc.value("assets", nlohmann::json()))) {
    if (found.key != key) continue;
    if (IsNonDataAsset(found)) {
      return Fail(Error::New("invalid_stac",
                             "Select a data asset, not a thumbnail, overview, or metadata file."));
    }
    auto link = security::ParseURL(strx::TrimSpace(found.href));
    if (!link || link->scheme.empty() || link->host.empty()) {
      return Fail(Error::New("invalid_stac", "This asset is not a downloadable HTTP URL."));
    }
    if (link->scheme != "http" && link->scheme != "https") {
      Error e = Error::New("invalid_stac", "Only http and https STAC URLs are supported.");
      std::string written = strx::Trim(found.href).substr(0, strx::Trim(found.href).find(':'));
      if (!written.empty()) e.SetDetail("scheme", written);
      return Fail(e);
    }
    return found;
  }
  Error e = Error::New("stac_not_found", "The selected asset is no longer available.");
  e.SetDetail("asset", key);
  return Fail(e);
}

// Empty fields are omitted. items_href and self_href are never written.
nlohmann::json CollectionToJSON(const Collection& c) {
  nlohmann::json j = {{"id", c.id}};
  if (!c.title.empty()) j["title"] = c.title;
  if (!c.description.empty()) j["description"] = c.description;
  if (!c.bbox.empty()) j["bbox"] = c.bbox;
  if (!c.start_time.empty()) j["start_time"] = c.start_time;
  if (!c.end_time.empty()) j["end_time"] = c.end_time;
  return j;
}

// id and has_geometry are always present. Other fields and the assets list appear only when
// non-empty.
nlohmann::json ItemToJSON(const Item& item) {
  nlohmann::json j = {{"id", item.id}, {"has_geometry", item.has_geometry}};
  if (!item.title.empty()) j["title"] = item.title;
  if (!item.datetime.empty()) j["datetime"] = item.datetime;
  if (!item.collection.empty()) j["collection"] = item.collection;
  if (!item.bbox.empty()) j["bbox"] = item.bbox;
  if (!item.assets.empty()) {
    nlohmann::json assets = nlohmann::json::array();
    for (const auto& a : item.assets) {
      nlohmann::json aj = {{"key", a.key}, {"likely_data", a.likely_data}};
      if (!a.title.empty()) aj["title"] = a.title;
      if (!a.media_type.empty()) aj["media_type"] = a.media_type;
      if (!a.roles.empty()) aj["roles"] = a.roles;
      if (!a.filename.empty()) aj["filename"] = a.filename;
      assets.push_back(std::move(aj));
    }
    j["assets"] = std::move(assets);
  }
  return j;
}

// items is always an array, even when empty. next appears only when set.
nlohmann::json ItemPageToJSON(const ItemPage& page) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& i : page.items) items.push_back(ItemToJSON(i));
  nlohmann::json j = {{"items", std::move(items)}, {"returned", page.returned}};
  if (!page.next.empty()) j["next"] = page.next;
  return j;
}

}  // namespace mirelo::stac
