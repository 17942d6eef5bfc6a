// Fetching one collection: OGC API Features items by next links, WFS
// GetFeature pages by start index.
#include <charconv>
#include <set>

#include "ogcfeatures/reader.h"
#include "strx/ascii.h"

namespace mirelo::ogcfeatures {
namespace {

// Page sizes used when the feature limit is larger: the items "limit" parameter for OGC API
// Features, and count or maxFeatures for WFS.
constexpr int kOAPIFPageSize = 1000;
constexpr int kWFSPageSize = 5000;

// Estimates the encoded collection's size: 32 bytes for the wrapper, plus each feature and one
// comma; two features of 100 bytes give 234. The crs text is not counted.
int64_t ApproxJSONSize(const std::vector<std::string>& features) {
  int64_t n = 32;
  for (const auto& f : features) n += static_cast<int64_t>(f.size()) + 1;
  return n;
}

// Counts as pages write them: 0 for anything that is not a count.
int64_t PageCount(const nlohmann::ordered_json& v) {
  // Integers are taken as they are, floats are cut toward zero (12.9 gives 12), and strings must
  // parse as whole integers once trimmed (" 12 " gives 12, "12a" gives 0).
  if (v.is_null()) return 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) {
    std::string_view t = strx::TrimSpace(v.get_ref<const std::string&>());
    int64_t out = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 0;
    return out;
  }
  return 0;
}

// A blank media type or one of the listed types is accepted, but only when the body looks neither
// like an OWS exception nor like HTML.
bool AcceptableFeatureMedia(const Got& got) {
  static const char* kTypes[] = {"text/xml",           "application/xml",
                                 "application/json",   "application/gml+xml",
                                 "application/geo+json", "application/vnd.ogc.gml",
                                 "application/vnd.geo+json"};
  std::string media = MediaType(got.content_type);
  bool ok = media.empty();
  for (const char* t : kTypes) ok = ok || media == t;
  return ok && !LooksLikeOWSException(got.body) && !LooksLikeHTML(got.body);
}

// Picks the second version to try: 2.x gives 1.1.0, 1.1 gives 1.0.0, and anything else, including
// 1.0.0, gives 2.0.0.
std::string FallbackWFSVersion(std::string_view version) {
  if (version.starts_with("2.")) return "1.1.0";
  if (version.starts_with("1.1")) return "1.0.0";
  return "2.0.0";
}

struct Gathered {
  std::vector<std::string> features;
  std::string crs;
  bool truncated = false;
};

// Cuts the features down to the limit before encoding; the crs in the GeoJSON comes from the
// pages, while the returned crs is the collection's.
Result<Features> Written(Gathered g, int64_t limit, const Collection& col) {
  if (static_cast<int64_t>(g.features.size()) > limit) g.features.resize(limit);
  Features out;
  out.geojson = EncodeFeatureCollection(g.features, g.crs);
  out.count = static_cast<int64_t>(g.features.size());
  out.crs = col.crs;
  out.truncated = g.truncated;
  return out;
}

// A GML answer is passed through unparsed, with count 0 and truncated false.
Features GMLResult(std::string body, const Collection& col) {
  Features out;
  out.gml = std::move(body);
  out.crs = col.crs;
  return out;
}

// Follows next links from the items URL; the page size is the smaller of the limit and 1000, so a
// limit of 100 asks for limit=100.
Result<Features> FetchOAPIF(const Client& client, const ctx::Context& c, int64_t limit,
                            const std::vector<double>& box, const Collection& col) {
  int page_size = static_cast<int>(std::min<int64_t>(limit, kOAPIFPageSize));
  MIRELO_ASSIGN_OR_RETURN(std::string url, ItemsURL(col.items_url, page_size, box));
  int64_t cap = client.EffectiveMaxBytes();
  Gathered g;
  bool have_crs = false;
  std::set<std::string> visited;
  int pages = 0;
  while (!url.empty()) {
    std::string canonical = CanonicalURL(url);
    // A URL already visited, fragment aside, ends paging without marking the result truncated;
    // this is how a, b, a ends.
    if (!visited.insert(canonical).second) break;
    if (++pages > client.EffectiveMaxPages()) {
      g.truncated = true;
      break;
    }
    // Only a failure after features were gathered keeps them as a part; before that, even after
    // empty pages, the failure is returned.
    bool first = g.features.empty();
    Got got = Get(client, c, url, "application/geo+json, application/json");
    if (got.error) {
      if (!first) {
        g.truncated = true;
        break;
      }
      return Fail(*got.error);
    }
    if (!AcceptableFeatureMedia(got)) {
      if (!first) {
        g.truncated = true;
        break;
      }
      return Fail(InvalidResponse());
    }
    // A GML body is returned as it stands, on any page, in place of anything gathered so far.
    if (LooksLikeGML(got.body) && !LooksLikeJSON(got.body)) return GMLResult(got.body, col);
    auto page = ParseFeatureCollection(got.body);
    if (!page) {
      if (!first) {
        g.truncated = true;
        break;
      }
      return Fail(page.error());
    }
    for (auto& f : page->features) g.features.push_back(std::move(f));
    if (!have_crs && !page->crs.empty()) {
      g.crs = page->crs;
      have_crs = true;
    }
    // Going over the byte cap fails the whole fetch; it is not treated as a part.
    if (ApproxJSONSize(g.features) > cap) return Fail(TooLarge(cap));
    if (static_cast<int64_t>(g.features.size()) >= limit) break;
    if (page->next.empty()) break;
    // Relative next links are resolved against the URL that answered after any redirects.
    std::string next = ResolveRef(got.final_url.empty() ? url : got.final_url, page->next);
    if (next.empty() || CanonicalURL(next) == canonical) break;
    // numberReturned falls back to the feature count, so this stops only when a page has no
    // features and reports none returned.
    if (page->features.empty() && page->returned == 0) break;
    // Stops once a known total has been reached, even if the page still offers a next link.
    if (page->matched > 0 && static_cast<int64_t>(g.features.size()) >= page->matched) break;
    url = next;
  }
  return Written(std::move(g), limit, col);
}

// Requests pages by startIndex for WFS 2.x; other versions get a single request.
Result<Features> FetchWFS(const Client& client, const ctx::Context& c,
                          const security::URL& service_url, const std::string& service_version,
                          const Collection& col, int64_t limit, const std::vector<double>& box) {
  std::string version = strx::Trim(service_version);
  if (version.empty()) version = "2.0.0";
  int page_size = static_cast<int>(std::min<int64_t>(limit, kWFSPageSize));
  int64_t cap = client.EffectiveMaxBytes();
  auto get = [&](const std::string& v, int count, int64_t start, bool json) {
    std::string accept = json ? "application/json, application/geo+json, application/xml, text/xml"
                              : "application/gml+xml, application/xml, text/xml, */*";
    return Get(client, c, GetFeatureURL(service_url, v, col.id, count, start, json, box), accept);
  };
  // Tries the first page as JSON with the detected version, then as JSON with the fallback
  // version, then without an output format (2.0.0 gives 1.1.0, then 2.0.0 GML). Later pages always
  // use the detected version.
  Got first = get(version, page_size, 0, true);
  if (first.error) first = get(FallbackWFSVersion(version), page_size, 0, true);
  if (first.error) first = get(version, page_size, 0, false);
  if (first.error) return Fail(*first.error);
  // Exceptions and HTML are checked only on this first page; later pages are only parsed.
  if (LooksLikeOWSException(first.body)) return Fail(AccessDenied());
  if (LooksLikeHTML(first.body)) return Fail(InvalidResponse());
  if (LooksLikeGML(first.body) && !LooksLikeJSON(first.body)) return GMLResult(first.body, col);
  MIRELO_ASSIGN_OR_RETURN(Page page, ParseFeatureCollection(first.body));
  Gathered g;
  g.crs = page.crs;
  g.features = std::move(page.features);
  // 1.x requests carry no start index, so there is nothing to page by; a page of 5000 with a limit
  // of 2,000,000 is marked truncated.
  if (!version.starts_with("2.")) {
    // One request only: a page filled to its size may have left features behind.
    g.truncated = page.returned >= page_size && page_size < limit;
    return Written(std::move(g), limit, col);
  }
  int64_t start = page.returned;
  // A server that returns fewer than asked sets the size for later pages: asking 5000 and getting
  // 1000 makes page_size 1000 and start 1000.
  if (page.returned > 0 && page.returned < page_size) page_size = static_cast<int>(page.returned);
  std::optional<std::string> reference;
  // The first feature of the last page is kept; a next page that starts with the same feature
  // means startIndex was ignored, and paging stops there.
  if (!g.features.empty()) reference = g.features.front();
  const int64_t matched = page.matched;
  int64_t returned = page.returned;
  int pages = 1;
  auto gathered = [&] { return static_cast<int64_t>(g.features.size()); };
  // Pages until the limit is met, a page returns nothing, or a known total is reached; 2500
  // matched in pages of 1000 ends after the third page, which returns 500.
  while (gathered() < limit && returned > 0 && (matched == 0 || gathered() < matched)) {
    if (pages >= client.EffectiveMaxPages()) {
      g.truncated = true;
      break;
    }
    // At the cap the loop stops quietly, keeping what it has without marking it truncated.
    if (ApproxJSONSize(g.features) >= cap) break;
    // Asks only for what is still missing: with a limit of 100 and 60 gathered, at most 40.
    int64_t ask = std::min<int64_t>(limit - gathered(), page_size);
    if (ask <= 0) break;
    Got got = get(version, static_cast<int>(ask), start, true);
    if (got.error) {
      g.truncated = true;
      break;
    }
    auto next = ParseFeatureCollection(got.body);
    if (!next) {
      g.truncated = true;
      break;
    }
    returned = next->returned;
    if (returned == 0) break;
    if (returned > 0 && next->features.empty()) break;  // nothing to compare or keep
    if (returned > 0 && reference && next->features.front() == *reference) break;
    reference = next->features.front();
    for (auto& f : next->features) g.features.push_back(std::move(f));
    // A negative numberReturned keeps that page's features and then ends paging.
    if (returned < 0) break;
    start += returned;
    if (returned < ask) page_size = static_cast<int>(returned);
    ++pages;
    // Crossing the cap by adding a page fails the fetch instead of returning a part.
    if (ApproxJSONSize(g.features) > cap) return Fail(TooLarge(cap));
  }
  return Written(std::move(g), limit, col);
}

}  // namespace

// Joins the values with commas in fixed notation; {5, 45, 5.5, 45.5} gives "5,45,5.5,45.5". The
// 400-byte buffer holds any double in fixed form, and a failed conversion adds nothing for that
// value.
std::string FormatBBox(const std::vector<double>& box) {
  std::string out;
  for (size_t i = 0; i < box.size(); ++i) {
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), box[i], std::chars_format::fixed);
    if (i > 0) out += ",";
    // Shortest fixed form that reads back as the same value.
    out.append(buf, ec == std::errc() ? end : buf);
  }
  return out;
}

// Only the fragment is dropped; text that does not parse is returned trimmed, so it still compares
// as itself.
std::string CanonicalURL(std::string_view text) {
  std::string_view t = strx::TrimSpace(text);
  auto u = security::ParseURL(t);
  if (!u) return std::string(t);
  u->fragment.clear();
  u->raw_fragment.clear();
  return u->String();
}

// Keeps the collection's own query parameters and sets limit, plus bbox when there are exactly
// four values; a URL without a host is refused.
Result<std::string> ItemsURL(std::string_view items_url, int page_size,
                             const std::vector<double>& box) {
  auto u = security::ParseURL(strx::TrimSpace(items_url));
  if (!u || u->host.empty()) return Fail(InvalidURL());
  security::QueryValues q = security::ParseQuery(u->raw_query);
  q["limit"] = {std::to_string(page_size)};
  if (box.size() == 4) q["bbox"] = {FormatBBox(box)};
  u->raw_query = security::EncodeQuery(q);
  return u->String();
}

// 2.x uses typeNames, count and startIndex, and 1.x uses typeName and maxFeatures with no start
// index; the other version's type key is removed from the service query so that only one is sent.
std::string GetFeatureURL(const security::URL& service_url, std::string_view version,
                          std::string_view type_name, int count, int64_t start_index,
                          bool json_output, const std::vector<double>& box) {
  security::URL u = service_url;
  security::QueryValues q = security::ParseQuery(u.raw_query);
  q["service"] = {"WFS"};
  q["version"] = {std::string(version)};
  q["request"] = {"GetFeature"};
  if (version.starts_with("2.")) {
    q["typeNames"] = {std::string(type_name)};
    q.erase("typeName");
    if (count > 0) q["count"] = {std::to_string(count)};
    if (start_index > 0) q["startIndex"] = {std::to_string(start_index)};
  } else {
    q["typeName"] = {std::string(type_name)};
    q.erase("typeNames");
    if (count > 0) q["maxFeatures"] = {std::to_string(count)};
  }
  if (json_output) {
    q["outputFormat"] = {"application/json"};
  } else {
    // Without JSON the outputFormat key is removed, leaving the service's default format.
    q.erase("outputFormat");
  }
  if (box.size() == 4) q["bbox"] = {FormatBBox(box)};
  u.raw_query = security::EncodeQuery(q);
  u.force_query = false;
  return u.String();
}

// A missing or blank "type" is accepted; any other value must be FeatureCollection, compared
// without case.
Result<Page> ParseFeatureCollection(std::string_view body) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(InvalidResponse());
  Page page;
  if (auto it = doc.find("type"); it != doc.end()) {
    if (!it->is_string()) return Fail(InvalidResponse());
    std::string type = strx::Trim(it->get<std::string>());
    if (!type.empty() && !strx::EqualFold(type, "FeatureCollection")) return Fail(InvalidResponse());
  }
  auto count = [&](const char* key) -> int64_t {
    auto it = doc.find(key);
    return it == doc.end() ? 0 : PageCount(*it);
  };
  // A page without any total leaves it unknown (0), so paging goes on by
  // links and counts rather than stopping at the first page.
  page.matched = count("numberMatched");
  // numberMatched comes first, then totalFeatures, then numberOfFeatures; a zero or unreadable
  // value moves on to the next key.
  if (page.matched == 0) page.matched = count("totalFeatures");
  if (page.matched == 0) page.matched = count("numberOfFeatures");
  if (auto it = doc.find("features"); it != doc.end()) {
    if (!it->is_array() && !it->is_null()) return Fail(InvalidResponse());
    if (it->is_array()) {
      // Each feature is written back to text in its own key order; the repeat check in FetchWFS
      // compares these strings.
      for (const auto& f : *it) page.features.push_back(f.dump());
    }
  }
  page.returned = doc.contains("numberReturned") ? count("numberReturned") : 0;
  if (page.returned == 0) page.returned = static_cast<int64_t>(page.features.size());
  // The crs member is kept as raw JSON text and pasted unchanged into the encoded collection.
  if (auto it = doc.find("crs"); it != doc.end() && !it->is_null()) page.crs = it->dump();
  // A second parse of the same body is used for the links.
  nlohmann::json plain = nlohmann::json::parse(body, nullptr, false);
  std::vector<OGCLink> links = DecodeLinks(plain);
  page.next = PickLinkHref(links, "next");
  if (page.next.empty()) page.next = LinkHRef(links, "next");
  return page;
}

// Builds the text by hand from features that are already encoded; the crs member is left out when
// it is empty or "null".
std::string EncodeFeatureCollection(const std::vector<std::string>& features,
                                    std::string_view crs) {
  std::string out = "{";
  if (!crs.empty() && crs != "null") {
    out += "\"crs\":";
    out += crs;
    out += ",";
  }
  out += "\"features\":[";
  for (size_t i = 0; i < features.size(); ++i) {
    if (i > 0) out += ",";
    out += features[i];
  }
  out += "],\"type\":\"FeatureCollection\"}";
  return out;
}

// Detects the service again and looks the collection up in the result, so an id that Discover did
// not list is refused.
Result<Features> Client::Fetch(const ctx::Context& parent, const std::string& collection,
                               const FetchOptions& options) const {
  std::string id = strx::Trim(collection);
  if (id.empty()) return Fail(CollectionMissing(""));
  MIRELO_ASSIGN_OR_RETURN(security::URL service_url, ParseServiceURL(*this, url));
  // The client's timeout applies to detection and every page together.
  ctx::Context c = WithClientTimeout(*this, parent);
  MIRELO_ASSIGN_OR_RETURN(Service service, Detect(c));
  const Collection* col = nullptr;
  for (const auto& candidate : service.collections) {
    // Ids are compared exactly after the requested id is trimmed.
    if (candidate.id == id) {
      col = &candidate;
      break;
    }
  }
  if (col == nullptr) return Fail(CollectionMissing(id));
  // A positive per-call limit replaces the client's limit and may exceed it.
  int64_t limit = options.max_features > 0 ? options.max_features : EffectiveMaxFeatures();
  // Any protocol other than "oapif" is fetched as WFS.
  Result<Features> out = service.protocol == "oapif"
                             ? FetchOAPIF(*this, c, limit, options.bbox, *col)
                             : FetchWFS(*this, c, service_url, service.version, *col, limit,
                                        options.bbox);
  if (!out) return out;
  out->protocol = service.protocol;
  out->version = service.version;
  out->crs = col->crs;
  return out;
}

}  // namespace mirelo::ogcfeatures
