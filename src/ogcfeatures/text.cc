// Sniffers, CRS names, protocol labels, links and lenient JSON reads.
#include <re2/re2.h>

#include <charconv>

#include "ogcfeatures/reader.h"
#include "publicdata/transport.h"
#include "strx/ascii.h"

namespace mirelo::ogcfeatures {
namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The whole trimmed text must be one number: "5 bad" or an empty string fails, and *out is then
// not to be trusted.
bool ReadDecimal(std::string_view t, double* out) {
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
  return ec == std::errc() && end == t.data() + t.size() && !t.empty();
}

}  // namespace

bool LooksLikeHTML(std::string_view body) { return publicdata::LooksLikeHTML(body); }
bool LooksLikeJSON(std::string_view body) { return publicdata::LooksLikeJSON(body); }

// Case-insensitive substring tests anywhere in the body, so a prologue or whitespace before the
// root does not matter.
bool LooksLikeOWSException(std::string_view body) {
  std::string l = strx::Lower(body);
  return Contains(l, "<ows:exception") || Contains(l, "<serviceexception") ||
         Contains(l, "<exceptionreport");
}

bool LooksLikeGML(std::string_view body) {
  std::string l = strx::Lower(strx::TrimSpace(body));
  // Only markup counts, so plain text mentioning featurecollection is rejected.
  if (l.empty() || l.front() != '<') return false;
  return Contains(l, "<wfs:") || Contains(l, "<gml:") || Contains(l, "featurecollection");
}

bool LooksLikeWFSCapabilities(std::string_view body) {
  std::string l = strx::Lower(body);
  // "wfs_capabilities" alone suffices; a FeatureTypeList also needs "wfs" somewhere in the body.
  return Contains(l, "wfs_capabilities") || (Contains(l, "featuretypelist") && Contains(l, "wfs"));
}

std::string NormalizeCRS(std::string_view text) {
  static const RE2* urn = new RE2("(?i)urn:ogc:def:crs:epsg:[^:]*:(\\d+)");
  static const RE2* code = new RE2("(?i)^EPSG:(\\d+)$");
  static const RE2* uri = new RE2("(?i)(?:epsg(?:/0)?/|epsg::)(\\d+)");
  std::string t = strx::Trim(text);
  if (t.empty()) return "";
  std::string l = strx::Lower(t);
  // These checks run before the regexes, so "urn:ogc:def:crs:OGC:1.3:CRS84" maps to EPSG:4326
  // instead of being read as a urn.
  if (Contains(l, "crs84") || Contains(l, "crs:84")) return "EPSG:4326";
  if (Contains(l, "crs83")) return "EPSG:4269";
  std::string digits;
  // Order: a urn with any version segment ("EPSG:6.9:31468" gives 31468), then an exact "EPSG:n",
  // then URI forms like ".../EPSG/0/3035".
  if (RE2::PartialMatch(t, *urn, &digits)) return "EPSG:" + digits;
  if (RE2::FullMatch(t, *code, &digits)) return "EPSG:" + digits;
  if (RE2::PartialMatch(t, *uri, &digits)) return "EPSG:" + digits;
  // A prefix of any case with a non-numeric code only gets the prefix upper-cased, e.g. "epsg:abc"
  // becomes "EPSG:abc". Anything else is returned trimmed but otherwise unchanged.
  if (t.size() >= 5 && strx::EqualFold(std::string_view(t).substr(0, 5), "EPSG:")) {
    return "EPSG:" + t.substr(5);
  }
  return t;
}

std::string DisplayProtocol(std::string_view protocol, std::string_view version) {
  std::string p = strx::Lower(strx::TrimSpace(protocol));
  if (p == "oapif") return "OGC API - Features";
  if (p != "wfs") return "";
  std::string_view v = strx::TrimSpace(version);
  if (v.empty()) return "WFS";
  // Versions are matched by prefix, e.g. "2.0.2" gives "WFS 2.0"; unknown ones are shown as
  // written, e.g. "WFS 3.0".
  if (v.starts_with("2.")) return "WFS 2.0";
  if (v.starts_with("1.1")) return "WFS 1.1";
  if (v.starts_with("1.0")) return "WFS 1.0";
  return "WFS " + std::string(v);
}

std::string JSONText(const nlohmann::json& obj, std::string_view key) {
  // Non-objects, missing keys and non-string values all give ""; string values are trimmed.
  if (!obj.is_object()) return "";
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return "";
  return strx::Trim(it->get_ref<const std::string&>());
}

std::vector<OGCLink> DecodeLinks(const nlohmann::json& doc) {
  std::vector<OGCLink> out;
  if (!doc.is_object()) return out;
  auto it = doc.find("links");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& l : *it) {
    if (!l.is_object()) continue;
    OGCLink link;
    // Fields that are missing or not strings become "" rather than dropping the link.
    auto raw = [&](const char* k) -> std::string {
      auto f = l.find(k);
      return f != l.end() && f->is_string() ? f->get<std::string>() : "";
    };
    link.rel = raw("rel");
    link.href = raw("href");
    link.type = raw("type");
    link.title = raw("title");
    // The profile is kept as dumped JSON text, so a string profile keeps its quotes, e.g.
    // "\"rfc7946\"". This lets RepresentationScore search arrays and strings alike.
    if (auto p = l.find("profile"); p != l.end() && !p->is_null()) link.profile = p->dump();
    out.push_back(std::move(link));
  }
  return out;
}

bool LinkRelMatch(std::string_view rel, std::string_view wanted) {
  std::string r = strx::Lower(strx::TrimSpace(rel));
  std::string w = strx::Lower(strx::TrimSpace(wanted));
  // A rel matches when it is equal ignoring case and space, ends in ":"+wanted ("ogc:items"), or
  // contains "/"+wanted anywhere (".../rel/ogc/1.0/items").
  if (r == w) return true;
  if (r.ends_with(":" + w)) return true;
  return Contains(r, "/" + w);
}

// The first matching link with a non-blank href wins, in document order, whatever its media type.
std::string LinkHRef(const std::vector<OGCLink>& links, std::string_view rel) {
  for (const auto& l : links) {
    std::string href = strx::Trim(l.href);
    if (LinkRelMatch(l.rel, rel) && !href.empty()) return href;
  }
  return "";
}

std::string MediaType(std::string_view content_type) {
  // Parameters after ';' are dropped, e.g. "application/geo+json; charset=utf-8" becomes
  // "application/geo+json".
  std::string_view t = content_type.substr(0, content_type.find(';'));
  return strx::Lower(strx::TrimSpace(t));
}

int RepresentationScore(const OGCLink& link) {
  std::string media = MediaType(link.type);
  if (media.empty()) return 40;
  if (media == "application/json") return 70;
  if (media != "application/geo+json" && media != "application/vnd.geo+json") return 0;
  // Type, profile, href and title are searched together, so a marker in any of them counts;
  // rfc7946 is checked before jsonfg.
  std::string marker = strx::Lower(strx::Trim(link.type) + " " + link.profile + " " + link.href +
                                   " " + link.title);
  if (Contains(marker, "rfc7946")) return 100;
  if (Contains(marker, "jsonfg") || Contains(marker, "json-fg")) return 80;
  return 90;
}

std::string PickLinkHref(const std::vector<OGCLink>& links, std::string_view rel) {
  std::string best;
  int best_score = 0;
  for (const auto& l : links) {
    std::string href = strx::Trim(l.href);
    if (!LinkRelMatch(l.rel, rel) || href.empty()) continue;
    int score = RepresentationScore(l);
    // Strictly greater, so ties keep the earliest link and a score of 0 is never chosen.
    if (score > best_score) {
      best_score = score;
      best = href;
    }
  }
  return best;
}

std::string ResolveRef(std::string_view base, std::string_view ref) {
  std::string_view r = strx::TrimSpace(ref);
  if (r.empty()) return "";
  auto parsed = security::ParseURL(r);
  // An unparseable ref gives "". A blank or unparseable base returns the ref on its own.
  if (!parsed) return "";
  if (strx::IsBlank(base)) return parsed->String();
  auto b = security::ParseURL(base);
  if (!b) return parsed->String();
  return b->ResolveReference(*parsed).String();
}

std::optional<int64_t> JSONInt64(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  // Floats are truncated toward zero, e.g. 2.9 becomes 2.
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) {
    std::string_view t = strx::TrimSpace(v.get_ref<const std::string&>());
    int64_t out = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // A string must be a whole integer after trimming, so "1.5" or "" give no value; null and
    // other types give none either.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

double JSONFloat(const nlohmann::json& v) {
  // Anything unreadable becomes 0 rather than an error.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    double out = 0;
    if (ReadDecimal(strx::TrimSpace(v.get_ref<const std::string&>()), &out)) return out;
  }
  return 0;
}

nlohmann::json CollectionToJSON(const Collection& c) {
  // id is always written, and other fields only when set; an engaged feature_count of 0 is still
  // written.
  nlohmann::json j = {{"id", c.id}};
  if (!c.title.empty()) j["title"] = c.title;
  if (!c.description.empty()) j["description"] = c.description;
  if (!c.crs.empty()) j["crs"] = c.crs;
  if (!c.other_crs.empty()) j["other_crs"] = c.other_crs;
  if (!c.extent.empty()) j["extent"] = c.extent;
  if (c.feature_count) j["feature_count"] = *c.feature_count;
  return j;
}

nlohmann::json ServiceToJSON(const Service& s) {
  nlohmann::json j = {{"url", s.url}, {"protocol", s.protocol}};
  if (!s.version.empty()) j["version"] = s.version;
  if (!s.title.empty()) j["title"] = s.title;
  // display_protocol and the collections array are always present, even when empty.
  j["display_protocol"] = s.display_protocol;
  j["collections"] = nlohmann::json::array();
  for (const auto& c : s.collections) j["collections"].push_back(CollectionToJSON(c));
  return j;
}

}  // namespace mirelo::ogcfeatures
