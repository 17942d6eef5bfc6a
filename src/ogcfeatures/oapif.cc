// Detection of OGC API Features services: landing page, conformance
// classes and the collections document.
#include "dataset/origin.h"
#include "ogcfeatures/reader.h"
#include "strx/ascii.h"

namespace mirelo::ogcfeatures {
namespace {

// Accept value for the conformance and collections requests; the landing-page request in
// DetectOAPIF also accepts GeoJSON.
constexpr std::string_view kJSONAccept = "application/json";

std::string TrimSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Parses without exceptions, so malformed text comes back as a discarded value; arrays and scalars
// are refused too, so callers only ever get objects.
std::optional<nlohmann::json> DecodeObject(std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// The first box of extent.spatial, and its CRS.
void ReadOAPIFExtent(const nlohmann::json& obj, std::vector<double>* box, std::string* crs) {
  // A missing or wrongly typed level leaves both outputs untouched. The CRS is written as soon as
  // spatial exists, even when no usable box follows.
  auto ext = obj.find("extent");
  if (ext == obj.end() || !ext->is_object()) return;
  auto spatial = ext->find("spatial");
  if (spatial == ext->end() || !spatial->is_object()) return;
  *crs = NormalizeCRS(JSONText(*spatial, "crs"));
  auto bbox = spatial->find("bbox");
  if (bbox == spatial->end() || !bbox->is_array() || bbox->empty()) return;
  // Only the first box is read, and it needs at least four entries; extra entries are ignored.
  // Numeric strings such as "45" are read, and other values become 0 through JSONFloat. Values are
  // appended, so the caller must pass an empty vector.
  const auto& first = (*bbox)[0];
  if (!first.is_array() || first.size() < 4) return;
  for (int i = 0; i < 4; ++i) box->push_back(JSONFloat(first[i]));
}

// The first non-empty CRS becomes the primary one. Later ones go to other_crs unless they equal
// the primary, so repeats among the others are kept.
void AddCRS(Collection* c, const std::string& crs) {
  if (crs.empty()) return;
  if (c->crs.empty()) {
    c->crs = crs;
  } else if (crs != c->crs) {
    c->other_crs.push_back(crs);
  }
}

// Best effort: every failure below returns quietly and leaves service->version as it was.
void FillConformance(const Client& client, const ctx::Context& c, Service* service,
                     const std::vector<OGCLink>& links, std::string_view base) {
  // The conformance link, resolved against the base, is preferred; otherwise the base plus
  // "/conformance" is used.
  std::string url = ResolveRef(base, LinkHRef(links, "conformance"));
  if (url.empty()) url = TrimSlashes(base) + "/conformance";
  Got got = Get(client, c, url, kJSONAccept);
  if (got.error || !LooksLikeJSON(got.body)) return;
  auto doc = DecodeObject(got.body);
  if (!doc) return;
  auto list = doc->find("conformsTo");
  if (list == doc->end() || !list->is_array()) return;
  std::vector<std::string> classes;
  // A single non-string entry abandons the whole list.
  for (const auto& e : *list) {
    if (!e.is_string()) return;
    classes.push_back(strx::Lower(e.get<std::string>()));
  }
  // Matching is on lower-cased text. A features-2 class always sets "2.0", while a core class sets
  // "1.0" only while no version is set. So a list holding both ends at "2.0" in either order.
  for (const auto& cls : classes) {
    if (cls.find("ogcapi-features") != std::string::npos &&
        cls.find("/core") != std::string::npos && service->version.empty()) {
      service->version = "1.0";
    }
    if (cls.find("ogcapi-features-2") != std::string::npos) service->version = "2.0";
  }
  // Any non-empty list of strings without a match still counts as version 1.0.
  if (service->version.empty() && !classes.empty()) service->version = "1.0";
}

}  // namespace

std::vector<Collection> ParseOAPIFCollections(const nlohmann::json& doc, std::string_view base) {
  std::vector<Collection> out;
  // Entries that are not objects, or that lack both id and name, are skipped, so the output can be
  // shorter than the array.
  auto list = doc.find("collections");
  if (list == doc.end() || !list->is_array()) return out;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    Collection col;
    col.id = JSONText(e, "id");
    if (col.id.empty()) col.id = JSONText(e, "name");
    if (col.id.empty()) continue;
    col.title = JSONText(e, "title");
    if (col.title.empty()) col.title = col.id;
    col.description = JSONText(e, "description");
    // The optional stays empty when itemCount is absent, null or not numeric, and only then is
    // numberMatched tried. An itemCount of 0 is kept.
    if (auto it = e.find("itemCount"); it != e.end()) col.feature_count = JSONInt64(*it);
    if (!col.feature_count) {
      if (auto it = e.find("numberMatched"); it != e.end()) col.feature_count = JSONInt64(*it);
    }
    std::string extent_crs;
    ReadOAPIFExtent(e, &col.extent, &extent_crs);
    // CRS precedence: the extent CRS, then the first entry of the crs list, then storageCrs only
    // if both left it blank.
    col.crs = extent_crs;
    if (auto it = e.find("crs"); it != e.end() && it->is_array()) {
      for (const auto& s : *it) {
        if (s.is_string()) AddCRS(&col, NormalizeCRS(s.get<std::string>()));
      }
    }
    if (col.crs.empty()) {
      if (auto it = e.find("storageCrs"); it != e.end() && it->is_string()) {
        col.crs = NormalizeCRS(it->get<std::string>());
      }
    }
    col.items_url = ResolveRef(base, PickLinkHref(DecodeLinks(e), "items"));
    if (col.items_url.empty()) {
      col.items_url = TrimSlashes(base) + "/" + security::PathEscape(col.id) + "/items";
    }
    out.push_back(std::move(col));
  }
  return out;
}

Result<Service> DetectOAPIF(const Client& client, const ctx::Context& c,
                            const security::URL& service_url) {
  Got got = Get(client, c, service_url.String(), "application/json, application/geo+json");
  // A failed request whose body still looks like JSON goes on to be parsed; only a non-JSON
  // failure returns the request error.
  if (got.error && !LooksLikeJSON(got.body)) return Fail(*got.error);
  if (!LooksLikeJSON(got.body)) return Fail(UnsupportedService());
  auto doc = DecodeObject(got.body);
  if (!doc) return Fail(InvalidResponse());
  std::vector<OGCLink> links = DecodeLinks(*doc);
  Service service;
  service.url = dataset::RedactURL(got.final_url);
  service.protocol = "oapif";
  service.display_protocol = DisplayProtocol("oapif", "");
  service.title = JSONText(*doc, "title");
  // A landing page that already carries a non-null collections member is read as the collections
  // document itself. Its links resolve against the final URL after redirects.
  if (auto it = doc->find("collections"); it != doc->end() && !it->is_null()) {
    service.collections = ParseOAPIFCollections(*doc, got.final_url);
    FillConformance(client, c, &service, links, got.final_url);
    return service;
  }
  // Otherwise the landing page must point onward, and rel "data" is preferred over "collections".
  std::string conformance = ResolveRef(got.final_url, LinkHRef(links, "conformance"));
  std::string collections = ResolveRef(got.final_url, LinkHRef(links, "data"));
  if (collections.empty()) collections = ResolveRef(got.final_url, LinkHRef(links, "collections"));
  // A page with no links at all is refused. A page with links but neither rel falls through to the
  // base plus "/collections".
  if (conformance.empty() && collections.empty() && links.empty()) {
    return Fail(UnsupportedService());
  }
  FillConformance(client, c, &service, links, got.final_url);
  if (collections.empty()) collections = TrimSlashes(got.final_url) + "/collections";
  Got list = Get(client, c, collections, kJSONAccept);
  // Unlike the landing-page request, any error on the collections request fails detection.
  if (list.error) return Fail(*list.error);
  if (!LooksLikeJSON(list.body)) return Fail(UnsupportedService());
  auto list_doc = DecodeObject(list.body);
  if (!list_doc) return Fail(InvalidResponse());
  // Hrefs in the list resolve against the list's own final URL.
  service.collections = ParseOAPIFCollections(*list_doc, list.final_url);
  return service;
}

}  // namespace mirelo::ogcfeatures
