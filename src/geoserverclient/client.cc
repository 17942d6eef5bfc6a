/*
 * Talks to a GeoServer over its REST API and WFS. Each request rebuilds its settings from the
 * client fields, so an invalid base URL fails every call the same way. Names are checked against
 * one pattern before they are used, and path segments are escaped. Listing calls fetch a list and
 * then one detail document per entry, skipping entries that answer not found. Publishing uploads a
 * GeoPackage with PUT and then confirms the layer exists, while feature import pages through WFS
 * GetFeature and rebuilds a single GeoJSON collection.
 */
#include "geoserverclient/client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <regex>

#include <nlohmann/json.hpp>

#include "geoserverclient/base_url.h"
#include "httpc/body.h"
#include "security/url.h"
#include "strx/ascii.h"

namespace mirelo::geoserverclient {
namespace {

using encerr::Error;
using json = nlohmann::json;
using std::chrono::milliseconds;

// Accepts a letter followed by up to 63 letters, digits, underscores or hyphens, so names are 1 to
// 64 characters long. The regex is allocated once and never destroyed.
const std::regex& GeoServerNameRule() {
  static const std::regex* re = new std::regex("^[A-Za-z][A-Za-z0-9_-]{0,63}$");
  return *re;
}

Error NotAPI() {
  return Error::New("invalid_geoserver", "This URL does not appear to be a GeoServer REST API.");
}

Error MalformedWFS() {
  return Error::New("invalid_geoserver", "GeoServer returned a malformed WFS response.");
}

// Trims spaces and escapes a name for use as one path segment.
std::string Seg(std::string_view name) { return security::PathEscape(strx::TrimSpace(name)); }

// Accepts an array of objects or one lone object. Entries that are not objects, or that lack a
// non-blank string name, are skipped, and names are kept untrimmed.
std::vector<std::string> NamesOf(const json& v) {
  std::vector<std::string> out;
  auto take = [&out](const json& e) {
    if (!e.is_object()) return;
    auto it = e.find("name");
    if (it != e.end() && it->is_string() && !strx::IsBlank(it->get<std::string>())) {
      out.push_back(it->get<std::string>());
    }
  };
  if (v.is_array()) {
    for (const json& e : v) take(e);
  } else {
    take(v);
  }
  return out;
}

// A member named "version" (any case) holding a non-blank text, in depth.
std::string FindVersion(const json& v) {
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      if (strx::EqualFold(key, "version") && member.is_string() &&
          !strx::IsBlank(member.get<std::string>())) {
        return strx::Trim(member.get<std::string>());
      }
    }
    for (const auto& [key, member] : v.items()) {
      if (std::string t = FindVersion(member); !t.empty()) return t;
    }
  } else if (v.is_array()) {
    for (const json& e : v) {
      if (std::string t = FindVersion(e); !t.empty()) return t;
    }
  }
  return "";
}

// Splits at the first colon, so "ws:roads" gives {"ws","roads"}. "roads" gives an empty workspace
// and "roads", and ":roads" gives an empty workspace and ":roads".
std::pair<std::string, std::string> SplitQualified(std::string_view text) {
  std::string_view t = strx::TrimSpace(text);
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return {"", std::string(t)};
  return {strx::Trim(t.substr(0, colon)), strx::Trim(t.substr(colon + 1))};
}

// Reads a count that may be a JSON number or a decimal string, so " 12 " is 12 but "12 items" is
// 0. A null pointer, other types, blank text and floating values all give 0.
int64_t LenientInt(const json* v) {
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_string()) {
    std::string t = strx::Trim(v->get<std::string>());
    if (t.empty()) return 0;
    char* end = nullptr;
    long long n = std::strtoll(t.c_str(), &end, 10);
    return *end == '\0' ? n : 0;
  }
  return 0;
}

// The pointer refers into obj and is valid only while obj lives unchanged; a missing key gives
// nullptr.
const json* Member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// One page of a WFS answer read as a feature collection.
struct WFSPage {
  std::vector<json> features;
  // numberMatched, else totalFeatures, and never below the number of features on this page.
  int64_t total = 0;
  // numberReturned, else the number of features on this page.
  int64_t returned = 0;
  // Copied as it is when present, and null otherwise.
  json crs;
};

// Refuses non-objects, a non-blank type other than FeatureCollection (in any case), and features
// that are neither an array nor null. A missing type or features member is allowed. For example,
// numberMatched 0, totalFeatures "250" and 100 features without numberReturned give total 250 and
// returned 100.
std::optional<WFSPage> ReadPage(const std::string& body) {
  json v = json::parse(body, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  if (const json* type = Member(v, "type"); type != nullptr && type->is_string()) {
    std::string t = type->get<std::string>();
    if (!strx::IsBlank(t) && !strx::EqualFold(strx::TrimSpace(t), "FeatureCollection")) {
      return std::nullopt;
    }
  }
  WFSPage page;
  if (const json* f = Member(v, "features"); f != nullptr) {
    if (!f->is_array() && !f->is_null()) return std::nullopt;
    if (f->is_array()) page.features.assign(f->begin(), f->end());
  }
  const int64_t on_page = static_cast<int64_t>(page.features.size());
  page.total = LenientInt(Member(v, "numberMatched"));
  if (page.total == 0) page.total = LenientInt(Member(v, "totalFeatures"));
  page.total = std::max(page.total, on_page);
  page.returned = LenientInt(Member(v, "numberReturned"));
  if (page.returned == 0) page.returned = on_page;
  if (const json* crs = Member(v, "crs"); crs != nullptr) page.crs = *crs;
  return page;
}

// A case-insensitive search anywhere in the body for any of three exception element openings.
bool IsExceptionReport(std::string_view body) {
  std::string lower = strx::Lower(body);
  for (std::string_view w : {"<ows:exception", "<serviceexception", "<exceptionreport"}) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

// Only a body that is XML can be GML; a JSON answer may hold "<gml:" in a
// property value.
bool IsGML(std::string_view body) {
  std::string lower = strx::Lower(strx::TrimSpace(body));
  if (!lower.starts_with("<")) return false;
  // Besides a wfs or gml tag, any mention of featurecollection in an XML body counts.
  return lower.find("<wfs:") != std::string::npos || lower.find("<gml:") != std::string::npos ||
         lower.find("featurecollection") != std::string::npos;
}

}  // namespace

// Built once and never destroyed; MapStatus and every publishing::Do call below pass it to the
// shared publishing layer.
const publishing::Profile& GeoServerProfile() {
  static const publishing::Profile* p = new publishing::Profile{
      .service = "GeoServer",
      .prefix = "geoserver",
      .conflict_code = "geoserver_publish_failed",
      .conflict_fallback = "GeoServer reported a conflict.",
      .not_api = "This URL does not appear to be a GeoServer REST API.",
      .message_keys = {"message", "error", "ExceptionText"},
      .unsafe_words = {"authorization", "basic "},
  };
  return *p;
}

Error MapStatus(int status, std::string_view message, std::string_view body) {
  return publishing::MapStatus(GeoServerProfile(), status, message, body);
}

// The kind only picks the wording: workspace, store or datastore, source_layer, and anything else
// reads as "layer name". The value is trimmed before the pattern check. The details key is the
// kind exactly as given, as in {"store":"my store"}.
Status ValidateName(std::string_view kind, std::string_view value) {
  std::string k = strx::Lower(strx::TrimSpace(kind));
  std::string label = "layer name";
  if (k == "workspace") {
    label = "workspace";
  } else if (k == "store" || k == "datastore") {
    label = "store name";
  } else if (k == "source_layer") {
    label = "layer to publish";
  }
  std::string v = strx::Trim(value);
  if (v.empty()) return Fail(Error::New("invalid_geoserver", "A " + label + " is required."));
  if (!std::regex_match(v, GeoServerNameRule())) {
    return Fail(Error::New("invalid_geoserver", "The " + label + " is not a valid GeoServer name.",
                           json{{std::string(kind), v}}));
  }
  return Ok();
}

// Takes the last path element without its extension, turns each run of other characters into one
// underscore, and trims underscores and hyphens from the ends. It then drops leading non-letters
// and cuts the result to 64 characters. For example, "C:\data\07 Roads (v2).gpkg" gives "07 Roads
// (v2)", then "07_Roads_v2_", then "07_Roads_v2", then "Roads_v2". An empty or still invalid
// result becomes "layer".
std::string DefaultName(std::string_view file) {
  std::string s = strx::Trim(file);
  if (s.empty()) return "layer";
  std::replace(s.begin(), s.end(), '\\', '/');
  if (size_t slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  if (size_t dot = s.rfind('.'); dot != std::string::npos) s = s.substr(0, dot);
  s = strx::Trim(s);
  std::string out;
  bool in_run = false;
  for (char ch : s) {
    const bool ok = (std::isalnum(static_cast<unsigned char>(ch)) != 0) || ch == '_' || ch == '-';
    if (ok) {
      out.push_back(ch);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  out = std::string(strx::TrimAny(out, "_-"));
  size_t letter = 0;
  while (letter < out.size() && std::isalpha(static_cast<unsigned char>(out[letter])) == 0) ++letter;
  out = out.substr(letter);
  if (out.size() > 64) out = std::string(strx::TrimAny(out.substr(0, 64), "_-"));
  if (out.empty() || !std::regex_match(out, GeoServerNameRule())) return "layer";
  return out;
}

// The workspace is prefixed only when the name has no colon of its own. ("ws","roads") gives
// "ws:roads", ("ws","other:roads") stays "other:roads", and an empty workspace gives the trimmed
// name.
std::string QualifiedName(std::string_view workspace, std::string_view name) {
  std::string ws = strx::Trim(workspace);
  std::string n = strx::Trim(name);
  if (!ws.empty() && n.find(':') == std::string::npos) return ws + ":" + n;
  return n;
}

// Unwraps {"workspaces":{"workspace":[...]}} through outer and then inner. When inner is missing,
// the outer value is read; when outer is missing, the whole document is read. An empty body, "",
// null, unparsable text and {"workspaces":""} all give no names rather than an error.
std::vector<std::string> NamedValues(std::string_view body, std::string_view outer,
                                     std::string_view inner) {
  std::string_view t = strx::TrimSpace(body);
  if (t.empty() || t == "\"\"" || t == "null") return {};
  json v = json::parse(t, nullptr, false);
  if (v.is_discarded()) return {};
  const json* read = &v;
  if (v.is_object()) {
    if (auto it = v.find(outer); it != v.end()) {
      read = &*it;
      if (it->is_object()) {
        if (auto in = it->find(inner); in != it->end()) read = &*in;
      }
    }
  }
  if (read->is_null() || (read->is_string() && read->get<std::string>().empty())) return {};
  return NamesOf(*read);
}

// A non-blank token sends bearer auth and the username is then ignored; with neither a token nor a
// username, no auth header is added. An invalid base URL fails the call before any request is
// made.
Result<publishing::Settings> Client::Settings() const {
  publishing::Settings s;
  MIRELO_ASSIGN_OR_RETURN(s.base_url, NormalizeBaseURL(base_url));
  if (!strx::IsBlank(token)) {
    s.headers.push_back(publishing::BearerAuth(strx::TrimSpace(token)));
  } else if (!strx::IsBlank(username)) {
    s.headers.push_back(publishing::BasicAuth(username, password));
  }
  s.connect_timeout = connect_timeout;
  s.header_timeout = header_timeout;
  s.max_bytes = max_bytes;
  s.max_redirects = max_redirects;
  s.guard = guard;
  return s;
}

// Returns an empty string rather than an error when the base URL is invalid or cannot be parsed.
std::string Client::Host() const {
  auto base = NormalizeBaseURL(base_url);
  if (!base) return "";
  auto url = security::ParseURL(*base);
  return url ? url->host : "";
}

Result<std::string> Client::Get(const ctx::Context& c, std::string path) const {
  MIRELO_ASSIGN_OR_RETURN(publishing::Settings s, Settings());
  publishing::Call call;
  call.path = std::move(path);
  // A non-positive timeout falls back to 60000 ms.
  call.timeout = timeout.count() > 0 ? timeout : milliseconds(60000);
  MIRELO_ASSIGN_OR_RETURN(publishing::Answer a, publishing::Do(c, GeoServerProfile(), s, call));
  return std::move(a.body);
}

// Looks for the version at about.resource.Version first, then anywhere in the document through
// FindVersion. An HTML page is refused as not the REST API, and JSON without a version is refused
// as malformed.
Result<std::string> Client::TestConnection(const ctx::Context& c) const {
  MIRELO_ASSIGN_OR_RETURN(std::string body, Get(c, "/rest/about/version.json"));
  if (publishing::LooksLikeHTML(body)) return Fail(NotAPI());
  json v = json::parse(body, nullptr, false);
  if (v.is_object()) {
    const json* about = Member(v, "about");
    const json* resource = about && about->is_object() ? Member(*about, "resource") : nullptr;
    if (resource && resource->is_object()) {
      const json* ver = Member(*resource, "Version");
      if (ver && ver->is_string() && !strx::IsBlank(ver->get<std::string>())) {
        return strx::Trim(ver->get<std::string>());
      }
    }
  }
  if (!v.is_discarded()) {
    if (std::string found = FindVersion(v); !found.empty()) return found;
  }
  return Fail(Error::New("invalid_geoserver", "GeoServer returned a malformed response."));
}

Result<std::vector<std::string>> Client::ListWorkspaces(const ctx::Context& c) const {
  MIRELO_ASSIGN_OR_RETURN(std::string body, Get(c, "/rest/workspaces.json"));
  if (publishing::LooksLikeHTML(body)) return Fail(NotAPI());
  // Non-HTML answers go to NamedValues, so the list may come back empty.
  return NamedValues(body, "workspaces", "workspace");
}

// Fetches each listed store to read its type and keeps only stores of type geopackage or gpkg (in
// any case), with the type as reported. A store that answers not found on its detail request is
// skipped, and any other error ends the listing. It costs one request per store.
Result<std::vector<Store>> Client::ListStores(const ctx::Context& c,
                                              std::string_view workspace) const {
  MIRELO_RETURN_IF_ERROR(ValidateName("workspace", workspace));
  const std::string ws = Seg(workspace);
  MIRELO_ASSIGN_OR_RETURN(std::string body, Get(c, "/rest/workspaces/" + ws + "/datastores.json"));
  std::vector<Store> out;
  for (const std::string& name : NamedValues(body, "dataStores", "dataStore")) {
    auto detail = Get(c, "/rest/workspaces/" + ws + "/datastores/" + Seg(name) + ".json");
    if (!detail) {
      if (encerr::HasCode(detail.error(), "geoserver_not_found")) continue;
      return Fail(detail.error());
    }
    std::string type;
    json v = json::parse(*detail, nullptr, false);
    if (v.is_object()) {
      const json* ds = Member(v, "dataStore");
      const json* t = ds && ds->is_object() ? Member(*ds, "type") : nullptr;
      if (t && t->is_string()) type = strx::Trim(t->get<std::string>());
    }
    std::string lower = strx::Lower(type);
    if (lower == "geopackage" || lower == "gpkg") out.push_back({name, type});
  }
  return out;
}

// A successful GET means the store exists and not found means false; any other failure, such as an
// authentication error, is passed up.
Result<bool> Client::StoreExists(const ctx::Context& c, std::string_view workspace,
                                 std::string_view store) const {
  MIRELO_RETURN_IF_ERROR(ValidateName("workspace", workspace));
  MIRELO_RETURN_IF_ERROR(ValidateName("store", store));
  auto got = Get(c, "/rest/workspaces/" + Seg(workspace) + "/datastores/" + Seg(store) + ".json");
  if (got) return true;
  if (encerr::HasCode(got.error(), "geoserver_not_found")) return false;
  return Fail(got.error());
}

// Same rule as StoreExists, applied to the workspace's layer endpoint.
Result<bool> Client::LayerExists(const ctx::Context& c, std::string_view workspace,
                                 std::string_view layer) const {
  MIRELO_RETURN_IF_ERROR(ValidateName("workspace", workspace));
  MIRELO_RETURN_IF_ERROR(ValidateName("layer", layer));
  auto got = Get(c, "/rest/workspaces/" + Seg(workspace) + "/layers/" + Seg(layer) + ".json");
  if (got) return true;
  if (encerr::HasCode(got.error(), "geoserver_not_found")) return false;
  return Fail(got.error());
}

// Fills out before the existence check, so on failure it still holds the names and service URLs.
// The URLs are base/workspace/wms and base/workspace/wfs, or base/wms and base/wfs when the
// workspace is blank, and they are left unset when the base URL is invalid.
Status Client::GetPublishedResource(const ctx::Context& c, std::string_view workspace,
                                    std::string_view store, std::string_view layer,
                                    PublishedResource* out) const {
  out->workspace = std::string(workspace);
  out->store = std::string(store);
  out->layer = std::string(layer);
  if (auto base = NormalizeBaseURL(base_url)) {
    std::string ws = strx::Trim(workspace);
    std::string prefix = ws.empty() ? *base : *base + "/" + ws;
    out->wms_url = prefix + "/wms";
    out->wfs_url = prefix + "/wfs";
  }
  MIRELO_ASSIGN_OR_RETURN(bool exists, LayerExists(c, workspace, layer));
  if (!exists) {
    return Fail(Error::New("geoserver_publish_failed",
                           "GeoServer accepted the upload but the layer was not published.",
                           json{{"workspace", std::string(workspace)},
                                {"layer", std::string(layer)}}));
  }
  return Ok();
}

Result<PublishedResource> Client::PublishVector(const ctx::Context& c, std::string_view workspace,
                                                std::string_view store, std::string_view layer,
                                                const std::string& path) const {
  MIRELO_RETURN_IF_ERROR(ValidateName("workspace", workspace));
  MIRELO_RETURN_IF_ERROR(ValidateName("store", store));
  MIRELO_RETURN_IF_ERROR(ValidateName("layer", layer));
  auto file = httpc::FileBody(path);
  if (!file) {
    return Fail(Error::New("job_not_ready", "The converted result is not ready for delivery."));
  }
  MIRELO_ASSIGN_OR_RETURN(publishing::Settings s, Settings());
  publishing::Call call;
  call.method = "PUT";
  call.path = "/rest/workspaces/" + Seg(workspace) + "/datastores/" + Seg(store) + "/file.gpkg";
  call.query = {{"configure", "all"}};
  call.timeout = upload_timeout.count() > 0 ? upload_timeout : milliseconds(300000);
  call.body = *file;
  call.content_type = "application/geopackage+sqlite3";
  MIRELO_RETURN_IF_ERROR(publishing::Do(c, GeoServerProfile(), s, call));
  PublishedResource out;
  MIRELO_RETURN_IF_ERROR(GetPublishedResource(c, workspace, store, layer, &out));
  return out;
}

// With a workspace it lists only that one; otherwise it walks all workspaces and skips any that
// answers not found. Each layer is fetched for its type, taken from layer.type or set to VECTOR
// when resource @class mentions feature. Layers of a known non-VECTOR type are dropped, while
// layers whose type stays unknown are kept.
Result<std::vector<Layer>> Client::ListVectorLayers(const ctx::Context& c,
                                                    std::string_view workspace) const {
  auto in_workspace = [&](const std::string& ws) -> Result<std::vector<Layer>> {
    MIRELO_ASSIGN_OR_RETURN(std::string body, Get(c, "/rest/workspaces/" + Seg(ws) + "/layers.json"));
    if (publishing::LooksLikeHTML(body)) return Fail(NotAPI());
    std::vector<Layer> out;
    for (const std::string& listed : NamedValues(body, "layers", "layer")) {
      // A listed name that already carries a workspace prefix keeps it, so the detail request goes
      // to that workspace rather than ws.
      auto [lws, name] = SplitQualified(QualifiedName(ws, listed));
      auto detail = Get(c, "/rest/workspaces/" + Seg(lws) + "/layers/" + Seg(name) + ".json");
      if (!detail) {
        if (encerr::HasCode(detail.error(), "geoserver_not_found")) continue;
        return Fail(detail.error());
      }
      Layer l;
      l.workspace = lws;
      l.name = name;
      json v = json::parse(*detail, nullptr, false);
      const json* meta = v.is_object() ? Member(v, "layer") : nullptr;
      if (meta && meta->is_object()) {
        if (const json* t = Member(*meta, "type"); t && t->is_string()) {
          l.type = strx::Upper(strx::TrimSpace(t->get<std::string>()));
        }
        if (l.type.empty()) {
          const json* res = Member(*meta, "resource");
          const json* cls = res && res->is_object() ? Member(*res, "@class") : nullptr;
          if (cls && cls->is_string() &&
              strx::Lower(cls->get<std::string>()).find("feature") != std::string::npos) {
            l.type = "VECTOR";
          }
        }
        if (const json* t = Member(*meta, "title"); t && t->is_string()) {
          l.title = strx::Trim(t->get<std::string>());
        }
      }
      // A missing or blank title falls back to the bare layer name.
      if (l.title.empty()) l.title = name;
      l.qualified = lws + ":" + name;
      if (!l.type.empty() && l.type != "VECTOR") continue;
      out.push_back(std::move(l));
    }
    return out;
  };
  std::string ws = strx::Trim(workspace);
  if (!ws.empty()) return in_workspace(ws);
  MIRELO_ASSIGN_OR_RETURN(std::vector<std::string> all, ListWorkspaces(c));
  std::vector<Layer> out;
  for (const std::string& w : all) {
    auto layers = in_workspace(w);
    if (!layers) {
      if (encerr::HasCode(layers.error(), "geoserver_not_found")) continue;
      return Fail(layers.error());
    }
    out.insert(out.end(), layers->begin(), layers->end());
  }
  return out;
}

Result<WFSFeatures> Client::FetchWFSFeatures(const ctx::Context& c, std::string_view layer) const {
  std::string name = strx::Trim(layer);
  if (name.empty()) {
    return Fail(Error::New("invalid_parameter", "Select a GeoServer layer to import."));
  }
  MIRELO_ASSIGN_OR_RETURN(publishing::Settings s, Settings());
  const int64_t cap = s.max_bytes > 0 ? s.max_bytes : publishing::kDefaultMaxBytes;
  auto [ws, unused] = SplitQualified(name);
  publishing::Call call;
  // The workspace part of a qualified name selects the WFS path under that workspace; an
  // unqualified name uses /wfs.
  call.path = ws.empty() ? "/wfs" : "/" + security::PathEscape(ws) + "/wfs";
  call.timeout = upload_timeout.count() > 0 ? upload_timeout : milliseconds(300000);
  auto page_query = [&name](int64_t start) {
    return std::vector<std::pair<std::string, std::string>>{
        {"service", "WFS"},          {"version", "2.0.0"},
        {"request", "GetFeature"},   {"typeNames", name},
        {"outputFormat", "application/json"}, {"count", std::to_string(kWFSPageSize)},
        {"startIndex", std::to_string(start)}};
  };
  call.query = page_query(0);
  auto first = publishing::Do(c, GeoServerProfile(), s, call);
  if (!first) {
    call.query = {{"service", "WFS"},
                  {"version", "1.1.0"},
                  {"request", "GetFeature"},
                  {"typeName", name},
                  {"outputFormat", "application/json"}};
    first = publishing::Do(c, GeoServerProfile(), s, call);
    if (!first) return Fail(first.error());
  }
  const std::string& body = first->body;
  if (IsExceptionReport(body)) {
    return Fail(Error::New("geoserver_not_found", "The GeoServer layer could not be retrieved.",
                           json{{"layer", name}}));
  }
  if (publishing::LooksLikeHTML(body)) return Fail(MalformedWFS());
  if (IsGML(body)) {
    WFSFeatures gml;
    gml.gml = body;
    return gml;
  }
  std::optional<WFSPage> page = ReadPage(body);
  if (!page) return Fail(MalformedWFS());

  WFSFeatures out;
  std::vector<json> features = std::move(page->features);
  const int64_t total = page->total;
  int64_t next = page->returned;
  int64_t last_returned = page->returned;
  // size estimates the merged document by adding each feature's serialized length plus one byte to
  // a fixed starting value of 32.
  int64_t size = 32;
  for (const json& f : features) size += static_cast<int64_t>(f.dump().size()) + 1;
  const json crs = page->crs;
  // When the first answer alone reaches the byte cap, no further pages are requested and that page
  // is returned without a too-large refusal.
  const bool first_fills_cap = static_cast<int64_t>(body.size()) >= cap;
  // Servers cap pages below the size asked for, so paging goes on while
  // the known total is not reached and the last page brought features.
  while (total > 0 && last_returned > 0 && static_cast<int64_t>(features.size()) < total &&
         !first_fills_cap) {
    call.query = page_query(next);
    auto more = publishing::Do(c, GeoServerProfile(), s, call);
    // A later page that fails or cannot be read keeps the features gathered so far and marks the
    // result truncated instead of failing.
    std::optional<WFSPage> p = more ? ReadPage(more->body) : std::nullopt;
    if (!p) {
      out.truncated = true;
      break;
    }
    // An empty page ends paging quietly, without marking truncation.
    if (p->returned == 0 || p->features.empty()) break;
    for (json& f : p->features) {
      size += static_cast<int64_t>(f.dump().size()) + 1;
      features.push_back(std::move(f));
    }
    // Paging advances by numberReturned. With total 250 and pages of 100, 100 and 50, it asks for
    // startIndex 100, then 200, and stops once 250 features are held.
    next += p->returned;
    last_returned = p->returned;
    // The size limit is only checked after later pages; going over it discards everything gathered
    // and fails with download_too_large.
    if (size > cap) {
      return Fail(Error::New("download_too_large",
                             "The GeoServer layer exceeds the maximum allowed size.",
                             json{{"max_bytes", cap}}));
    }
  }
  json collection = {{"type", "FeatureCollection"}, {"features", json::array()}};
  for (json& f : features) collection["features"].push_back(std::move(f));
  // The crs of the first page is carried over, and any crs on later pages is ignored.
  if (!crs.is_null()) collection["crs"] = crs;
  out.count = static_cast<int64_t>(collection["features"].size());
  out.geojson = collection.dump();
  return out;
}

}  // namespace mirelo::geoserverclient
