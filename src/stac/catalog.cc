// Opening a root and paging through its collections.
#include <nlohmann/json.hpp>

#include "dataset/origin.h"
#include "stac/client.h"
#include "stac/fetch.h"
#include "stac/links.h"
#include "strx/ascii.h"

namespace mirelo::stac {
namespace {

using encerr::Error;

struct Link {
  std::string rel, href, method;
};

std::vector<Link> LinksFrom(const nlohmann::json& doc) {
  std::vector<Link> out;
  // A missing or non-array "links" yields no links, and non-object entries are skipped.
  if (!doc.is_object() || !doc.contains("links") || !doc["links"].is_array()) return out;
  for (const auto& l : doc["links"]) {
    if (!l.is_object()) continue;
    out.push_back({TextOf(l, "rel"), TextOf(l, "href"), TextOf(l, "method")});
  }
  return out;
}

// Takes the first link whose rel matches and whose href is not empty.
std::string LinkHRef(const std::vector<Link>& links, std::string_view wanted) {
  for (const Link& l : links) {
    if (LinkRelMatch(l.rel, wanted) && !l.href.empty()) return l.href;
  }
  return "";
}

bool HasLink(const std::vector<Link>& links, std::string_view wanted) {
  return !LinkHRef(links, wanted).empty();
}

std::string ClipDescription(std::string_view text) {
  std::string t = strx::Trim(text);
  // Text longer than 240 bytes is cut at 240, trimmed again and ended with an ellipsis.
  if (t.size() <= 240) return t;
  return strx::Trim(std::string_view(t).substr(0, 240)) + "…";
}

bool ConformanceHasSearch(const std::vector<std::string>& list) {
  for (const auto& c : list) {
    std::string l = strx::Lower(c);
    if (l.find("item-search") != std::string::npos || l.find("/search") != std::string::npos)
      return true;
  }
  return false;
}

// Any one sign is enough: a stac_version, a type of catalog or collection, a conformsTo class
// mentioning stac, or a conformance link together with a data, collections or search link.
bool LooksLikeSTAC(const nlohmann::json& doc) {
  if (!TextOf(doc, "stac_version").empty()) return true;
  std::string type = strx::Lower(TextOf(doc, "type"));
  if (type == "catalog" || type == "collection") return true;
  for (const auto& c : StringSlice(doc.value("conformsTo", nlohmann::json()))) {
    if (strx::Lower(c).find("stac") != std::string::npos) return true;
  }
  auto links = LinksFrom(doc);
  return HasLink(links, "conformance") &&
         (HasLink(links, "data") || HasLink(links, "collections") || HasLink(links, "search"));
}

struct Page {
  std::vector<Collection> collections;
  std::string next;
};

// Declared ahead because ParseCollection, which it calls, sits outside this namespace.
Page ParseCollectionsPage(const nlohmann::json& doc, const std::string& final_url,
                          const std::vector<std::string>& secrets);

}  // namespace

// Shared with item reading: a collection document, or nothing without an id.
std::optional<Collection> ParseCollection(const nlohmann::json& obj, const std::string& base) {
  std::string id = TextOf(obj, "id");
  if (id.empty()) return std::nullopt;
  Collection c;
  c.id = id;
  c.title = TextOf(obj, "title");
  if (c.title.empty()) c.title = id;
  c.description = ClipDescription(TextOf(obj, "description"));
  auto links = LinksFrom(obj);
  // Relative hrefs are resolved against the base URL the document was fetched from.
  c.items_href = ResolveRef(base, LinkHRef(links, "items"));
  c.self_href = ResolveRef(base, LinkHRef(links, "self"));
  const nlohmann::json extent = obj.value("extent", nlohmann::json());
  if (extent.is_object()) {
    const nlohmann::json spatial = extent.value("spatial", nlohmann::json());
    // Only the first bbox is read, and only when it has at least four values.
    if (spatial.is_object() && spatial.contains("bbox") && spatial["bbox"].is_array() &&
        !spatial["bbox"].empty() && spatial["bbox"][0].is_array() &&
        spatial["bbox"][0].size() >= 4) {
      std::vector<double> values;
      for (const auto& v : spatial["bbox"][0]) values.push_back(AsFloat(v));
      c.bbox = BBox2D(values);
    }
    const nlohmann::json temporal = extent.value("temporal", nlohmann::json());
    if (temporal.is_object() && temporal.contains("interval") &&
        temporal["interval"].is_array() && !temporal["interval"].empty() &&
        temporal["interval"][0].is_array() && !temporal["interval"][0].empty()) {
      // Only the first interval is used; a null start or end leaves that time empty.
      const auto& first = temporal["interval"][0];
      if (first[0].is_string()) c.start_time = strx::Trim(first[0].get<std::string>());
      if (first.size() > 1 && first[1].is_string()) {
        c.end_time = strx::Trim(first[1].get<std::string>());
      }
    }
  }
  return c;
}

namespace {

Page ParseCollectionsPage(const nlohmann::json& doc, const std::string& final_url,
                          const std::vector<std::string>& secrets) {
  Page page;
  if (doc.contains("collections") && doc["collections"].is_array()) {
    for (const auto& e : doc["collections"]) {
      if (!e.is_object()) continue;
      if (auto c = ParseCollection(e, final_url)) page.collections.push_back(std::move(*c));
    }
  }
  // The next link is resolved against the final URL, after redirects, and passed through
  // PublicLink with the client's secrets.
  page.next = PublicLink(ResolveRef(final_url, LinkHRef(LinksFrom(doc), "next")), secrets);
  return page;
}

Result<Page> ListPage(const Client& client, const ctx::Context& c, std::string_view url) {
  JSONAnswer a = GetJSON(client, c, url);
  if (a.error) return Fail(*a.error);
  return ParseCollectionsPage(a.doc, a.final_url, SecretsOf(client.auth));
}

bool AnyItems(const std::vector<Collection>& cs) {
  for (const auto& c : cs) {
    if (!c.items_href.empty()) return true;
  }
  return false;
}

Error NoCollections() { return Error::New("invalid_stac", "No collections were found."); }

}  // namespace

Result<Catalog> Client::Connect(const ctx::Context& parent) const {
  MIRELO_RETURN_IF_ERROR(ParseClientURL(*this, url));
  ctx::Context c = WithOperationTimeout(*this, parent);
  JSONAnswer root = GetJSON(*this, c, url);
  if (root.error) {
    // A stac_not_found answer is still examined when its body parsed as a JSON object; any other
    // error ends Connect.
    bool examine = root.doc.is_object() && encerr::HasCode(*root.error, "stac_not_found");
    if (!examine) return Fail(*root.error);
  }
  const nlohmann::json& doc = root.doc;
  if (!LooksLikeSTAC(doc)) return Fail(NotSTAC());

  Catalog cat;
  cat.url = dataset::RedactURL(root.final_url);
  cat.title = TextOf(doc, "title");
  cat.description = TextOf(doc, "description");
  cat.stac_version = TextOf(doc, "stac_version");
  cat.conformance = StringSlice(doc.value("conformsTo", nlohmann::json()));

  auto links = LinksFrom(doc);
  std::string post_href, get_href;
  // A POST search link is preferred over GET, and within each method the first link found wins.
  for (const Link& l : links) {
    if (!LinkRelMatch(l.rel, "search") || l.href.empty()) continue;
    if (strx::Upper(strx::TrimSpace(l.method)) == "POST") {
      if (post_href.empty()) post_href = l.href;
    } else if (get_href.empty()) {
      get_href = l.href;
    }
  }
  if (!post_href.empty()) {
    cat.search_href = ResolveRef(root.final_url, post_href);
    cat.search_method = "POST";
  } else if (!get_href.empty()) {
    cat.search_href = ResolveRef(root.final_url, get_href);
    cat.search_method = "GET";
  }
  cat.supports_search = !cat.search_href.empty();
  cat.conformance_href = ResolveRef(root.final_url, LinkHRef(links, "conformance"));
  std::string data = LinkHRef(links, "data");
  cat.collections_href =
      ResolveRef(root.final_url, data.empty() ? LinkHRef(links, "collections") : data);

  // The conformance endpoint's list replaces the root's conformsTo only when it is fetched and
  // non-empty; a failed fetch is ignored.
  if (!cat.conformance_href.empty()) {
    JSONAnswer conf = GetJSON(*this, c, cat.conformance_href);
    if (!conf.error) {
      auto list = StringSlice(conf.doc.value("conformsTo", nlohmann::json()));
      if (!list.empty()) {
        cat.conformance = list;
        if (ConformanceHasSearch(list)) cat.supports_search = true;
      }
    }
  } else if (ConformanceHasSearch(cat.conformance)) {
    cat.supports_search = true;
  }

  std::string type = TextOf(doc, "type");
  // A root that is itself a Collection with an id becomes a catalog of that single collection.
  if (type == "Collection") {
    if (auto one = ParseCollection(doc, root.final_url)) {
      cat.supports_items = !one->items_href.empty();
      cat.collections.push_back(std::move(*one));
      return cat;
    }
  }
  bool embedded = (doc.contains("collections") && doc["collections"].is_array() &&
                   !doc["collections"].empty()) ||
                  type == "Collection";
  if (embedded) {
    Page page = ParseCollectionsPage(doc, root.final_url, SecretsOf(auth));
    if (!page.collections.empty()) {
      cat.supports_items = AnyItems(page.collections);
      cat.collections = std::move(page.collections);
      cat.next = std::move(page.next);
      return cat;
    }
    // Collections were embedded but none had an id, and there is no endpoint to fall back to.
    if (cat.collections_href.empty()) return Fail(NoCollections());
  }
  if (cat.collections_href.empty()) {
    return Fail(
        Error::New("invalid_stac", "This STAC API does not advertise a collections endpoint."));
  }
  // The first page comes from the collections endpoint; its next link lets ListCollections
  // continue.
  MIRELO_ASSIGN_OR_RETURN(Page page, ListPage(*this, c, cat.collections_href));
  if (page.collections.empty()) return Fail(NoCollections());
  cat.supports_items = AnyItems(page.collections);
  cat.collections = std::move(page.collections);
  cat.next = std::move(page.next);
  return cat;
}

Result<Catalog> Client::ListCollections(const ctx::Context& parent, const std::string& next) const {
  MIRELO_RETURN_IF_ERROR(ParseClientURL(*this, url));
  // A blank next token starts over from the root through Connect.
  if (strx::IsBlank(next)) return Connect(parent);
  // The next URL goes through the same check as the root URL before it is fetched.
  MIRELO_ASSIGN_OR_RETURN(security::URL link, ParseClientURL(*this, next));
  ctx::Context c = WithOperationTimeout(*this, parent);
  MIRELO_ASSIGN_OR_RETURN(Page page, ListPage(*this, c, link.String()));
  // A later page carries only the redacted root URL, its collections and the next link; search and
  // conformance details come from Connect alone.
  Catalog cat;
  cat.url = dataset::RedactURL(url);
  cat.collections = std::move(page.collections);
  cat.next = std::move(page.next);
  return cat;
}

}  // namespace mirelo::stac
