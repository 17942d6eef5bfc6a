/*
 * Imports one layer of an ArcGIS FeatureServer. Discover describes a service and its spatial
 * layers; Materialize pages the chosen layer's features into a GeoJSON file under job_dir/input
 * and, when options_.convert is set, turns it into a GeoPackage. Every request goes through
 * DoJSON, which adds the token, checks each redirect target against the private-address rules,
 * caps the answer size and maps ArcGIS and transport failures to coded errors. FetchAll tries
 * offset paging, then batches of posted object ids, then ordered "field > last" queries, resetting
 * the GeoJSONWriter between attempts. Both entry points check the host first and bound the whole
 * operation with a timeout, ten minutes by default.
 */
#include "importers/featureserver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "dataset/crs.h"
#include "dataset/origin.h"
#include "importers/download.h"
#include "importers/geojson_writer.h"
#include "importers/naming.h"
#include "jsonx/marshal.h"
#include "logx/logx.h"
#include "security/url.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

using encerr::Error;
using nlohmann::json;

// 600000 ms is ten minutes. It is used when options_.timeout is not positive.
constexpr std::chrono::milliseconds kFSDefaultTimeout{600000};

Error FSUnreachable() {
  return Error::New("featureserver_unreachable", "This FeatureServer could not be reached.");
}
Error FSNotMetadata() {
  return Error::New("invalid_featureserver",
                    "This URL did not return ArcGIS FeatureServer metadata.");
}
Error FSReturnedError() {
  return Error::New("invalid_featureserver", "This FeatureServer returned an error.");
}
Error FSAccessDenied() {
  return Error::New("featureserver_access_denied", "This FeatureServer requires authentication.");
}
Error FSLayerNotFound() {
  return Error::New("featureserver_layer_not_found", "The selected layer was not found.");
}
Error FSLayerNotFound(int64_t id) {
  return Error::New("featureserver_layer_not_found", "The selected layer was not found.",
                    {{"layer_id", id}});
}
Error FSImportFailed() {
  return Error::New("featureserver_import_failed", "The selected layer could not be imported.");
}
Error FSTooManyFeatures(int64_t cap) {
  return Error::New("featureserver_too_large",
                    "This layer exceeds the maximum number of features that can be imported.",
                    {{"max_features", cap}});
}
Error FSRedirectRefused() {
  return Error::New("url_redirect_not_allowed", "The redirect target is not allowed.");
}
Error FSDisabled() {
  return Error::New("unsupported_source", "FeatureServer import is not enabled.");
}

// Lenient member readers: a missing member, a null or a value of another
// kind read as the empty value.
const json* FSMember(const json& obj, std::string_view key) {
  // Anything that is not an object answers null, so callers may pass any value. A member holding
  // JSON null counts as missing.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Floats are truncated toward zero, so 3.9 reads as 3. Values at or beyond 9.2e18, and non-finite
// ones, read as 0, which keeps the cast inside the int64 range. Strings, booleans and other kinds
// read as 0.
int64_t FSInt64(const json& obj, std::string_view key) {
  const json* v = FSMember(obj, key);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

// Numeric strings are accepted as well. Leading spaces, tabs and line breaks are skipped and
// strtoll reads base-10 digits: " 4326" gives 4326, while "abc" gives 0.
int64_t FSInt(const json& obj, std::string_view key) {
  const json* v = FSMember(obj, key);
  if (v != nullptr && v->is_string()) {
    std::string_view s = v->get_ref<const std::string&>();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    return std::strtoll(std::string(s.substr(i)).c_str(), nullptr, 10);
  }
  return FSInt64(obj, key);
}

std::string FSText(const json& obj, std::string_view key) {
  const json* v = FSMember(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool FSBool(const json& obj, std::string_view key) {
  const json* v = FSMember(obj, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

const json* FSObject(const json& obj, std::string_view key) {
  const json* v = FSMember(obj, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

// A 64-bit reading of one value (object ids, keys).
int64_t FSValueInt64(const json& v) {
  // Wrapping the bare value in an object lets array elements and attribute values follow the same
  // FSInt64 rules. A string id therefore reads as 0.
  json wrapper = json::object();
  wrapper["v"] = v;
  return FSInt64(wrapper, "v");
}

std::string EsriWKIDToEPSG(int64_t wkid) {
  // The three codes that stand for Web Mercator all become EPSG:3857; any other code passes
  // through, so 4326 gives "EPSG:4326".
  if (wkid == 102100 || wkid == 102113 || wkid == 900913) return "EPSG:3857";
  return "EPSG:" + std::to_string(wkid);
}

std::string SpatialRefEPSG(const json* sr) {
  if (sr == nullptr) return "";
  // latestWkid wins over wkid, so {wkid:102100, latestWkid:3857} gives EPSG:3857. WKT is consulted
  // only when neither code is positive.
  if (int64_t latest = FSInt(*sr, "latestWkid"); latest > 0) return EsriWKIDToEPSG(latest);
  if (int64_t wkid = FSInt(*sr, "wkid"); wkid > 0) return EsriWKIDToEPSG(wkid);
  if (std::string wkt = FSText(*sr, "wkt"); !wkt.empty()) return dataset::EPSGFromWKT(wkt);
  return "";
}

bool GeometryPresent(std::string_view geometry_type) {
  std::string_view g = strx::TrimSpace(geometry_type);
  return !g.empty() && !strx::EqualFold(g, "esriGeometryNull");
}

// The name comes from documentInfo.Title, then mapName, then the description. The description is
// used only when it is under 80 characters.
std::string ServiceName(const json& body) {
  if (const json* doc = FSObject(body, "documentInfo")) {
    if (std::string t = strx::Trim(FSText(*doc, "Title")); !t.empty()) return t;
  }
  if (std::string m = strx::Trim(FSText(body, "mapName")); !m.empty()) return m;
  std::string d = strx::Trim(FSText(body, "description"));
  if (!d.empty() && d.size() < 80) return d;
  return "";
}

// Fingerprints the first feature of a page so FetchByOffset can tell when a server sent the first
// page again. Without a known id attribute, the marshalled attributes cut to 120 bytes serve as
// the key.
std::string FeatureKey(const json& features) {
  if (!features.is_array() || features.empty()) return "";
  const json* attrs = FSObject(features[0], "attributes");
  if (attrs == nullptr) return "";
  for (const char* key : {"OBJECTID", "FID", "objectid"}) {
    if (auto it = attrs->find(key); it != attrs->end()) {
      return std::to_string(FSValueInt64(*it));
    }
  }
  std::string text = jsonx::Marshal(*attrs).value_or("");
  if (text.size() > 120) text.resize(120);
  return text;
}

// The layer's own id field is preferred over the common names. 0 means no id was found.
int64_t ObjectIDFromFeature(const json& feature, const std::string& field) {
  const json* attrs = FSObject(feature, "attributes");
  if (attrs == nullptr) return 0;
  if (auto it = attrs->find(field); it != attrs->end()) return FSValueInt64(*it);
  for (const char* key : {"OBJECTID", "FID", "objectid"}) {
    if (auto it = attrs->find(key); it != attrs->end()) return FSValueInt64(*it);
  }
  return 0;
}

// Joins the half-open range [from, to): ids {5,7,9} with 0..2 give "5,7".
std::string JoinInts(const std::vector<int64_t>& ids, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

// The field is placed unquoted in a where clause and in orderByFields. It must therefore be 1 to
// 64 characters of ASCII letters, underscores and digits, with no digit first: "OBJECTID" passes,
// while "1id" and "a b" fail.
bool SafeIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_';
    if (!letter && (i == 0 || ch < '0' || ch > '9')) return false;
  }
  return true;
}

// Called before each page, so a cancelled or expired context stops paging with the mapped error,
// such as "timeout".
Status FSContextError(const ctx::Context& c) {
  if (auto err = c.Err()) return Fail(MapFSFetchError(*err));
  return Ok();
}

// The static empty array lets callers hold a reference even when "features" is missing or not an
// array.
const json& FSFeatures(const json& answer) {
  static const json kNone = json::array();
  auto it = answer.find("features");
  if (it == answer.end() || !it->is_array()) return kNone;
  return *it;
}

}  // namespace

// The std::map orders the pairs by key, so the query string is the same for the same values
// regardless of input order; "f" comes before "where".
std::string EncodeFSForm(const FormValues& values) {
  std::map<std::string, std::string> sorted(values.begin(), values.end());
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += security::QueryEscape(k) + "=" + security::QueryEscape(v);
  }
  return out;
}

// ArcGIS can report failures inside a successful HTTP answer as an "error" object. For code 400
// the message text chooses between query-disabled, layer-not-found and the generic error. Codes
// 403, 498 and 499 all mean access denied. An error member that is not an object has code 0 and
// gets the generic error.
std::optional<Error> MapArcGISError(const json& answer) {
  const json* member = FSMember(answer, "error");
  if (member == nullptr) return std::nullopt;
  int64_t code = member->is_object() ? FSInt(*member, "code") : 0;
  std::string message = member->is_object() ? FSText(*member, "message") : "";
  logx::Debug("arcgis rest error", {{"code", code}, {"message", message}});
  std::string lower = strx::Lower(message);
  auto has = [&](const char* word) { return lower.find(word) != std::string::npos; };
  switch (code) {
    case 400:
      if (has("query") && (has("not supported") || has("disabled"))) {
        return Error::New("featureserver_query_disabled",
                          "This layer does not allow feature queries.");
      }
      if (has("layer") && has("not found")) return FSLayerNotFound();
      return FSReturnedError();
    case 403:
    case 498:
    case 499:
      return FSAccessDenied();
    case 404:
      return FSLayerNotFound();
    default:
      return FSReturnedError();
  }
}

// Errors that already carry a code pass through unchanged. Others are classed by sentinel or by
// the words "timeout", "deadline" or "redirect" in their text; anything else counts as
// unreachable.
Error MapFSFetchError(const Error& err) {
  if (auto coded = encerr::As(err)) return *coded;
  std::string text = strx::Lower(err.Text());
  if (encerr::Is(err, ctx::kDeadlineExceeded) || encerr::Is(err, httpc::kTimeout) ||
      text.find("timeout") != std::string::npos || text.find("deadline") != std::string::npos) {
    return Error::New("timeout", "The FeatureServer request timed out.");
  }
  if (encerr::Is(err, httpc::kRedirect) || text.find("redirect") != std::string::npos) {
    return FSRedirectRefused();
  }
  return FSUnreachable();
}

// Lookup order: the extent's spatial reference, then sourceSpatialReference, then
// spatialReference, then a top-level wkt. An empty result means no CRS was found.
std::string LayerCRS(const json& doc) {
  if (const json* extent = FSObject(doc, "extent")) {
    if (auto crs = SpatialRefEPSG(FSObject(*extent, "spatialReference")); !crs.empty()) return crs;
  }
  if (auto crs = SpatialRefEPSG(FSObject(doc, "sourceSpatialReference")); !crs.empty()) return crs;
  if (auto crs = SpatialRefEPSG(FSObject(doc, "spatialReference")); !crs.empty()) return crs;
  if (std::string wkt = FSText(doc, "wkt"); !wkt.empty()) return dataset::EPSGFromWKT(wkt);
  return "";
}

FSLayerInfo LayerFromBody(const json& doc, std::string_view service_url, int64_t fallback_id) {
  FSLayerInfo l;
  // fallback_id is used only when the body has no usable "id", such as a service listing entry.
  l.id = FSMember(doc, "id") != nullptr ? FSInt(doc, "id") : fallback_id;
  l.name = strx::Trim(FSText(doc, "name"));
  std::string type = FSText(doc, "type");
  std::string geometry = FSText(doc, "geometryType");
  std::string capabilities = FSText(doc, "capabilities");
  l.object_id_field = FSText(doc, "objectIdField");
  if (l.object_id_field.empty()) l.object_id_field = FSText(doc, "objectIdFieldName");
  l.max_record_count = static_cast<int>(FSInt(doc, "maxRecordCount"));
  // A missing, zero or negative maxRecordCount becomes 1000.
  if (l.max_record_count <= 0) l.max_record_count = 1000;
  const json* advanced = FSObject(doc, "advancedQueryCapabilities");
  l.supports_page = FSBool(doc, "supportsPagination");
  if (!l.supports_page && advanced != nullptr) {
    l.supports_page = FSBool(*advanced, "supportsPagination");
  }
  l.supports_order_by = FSBool(doc, "supportsAdvancedQueries");
  // An explicit supportsOrderBy in advancedQueryCapabilities overrides the top-level
  // supportsAdvancedQueries, even when it is false.
  if (advanced != nullptr && FSMember(*advanced, "supportsOrderBy") != nullptr) {
    l.supports_order_by = FSBool(*advanced, "supportsOrderBy");
  }
  bool queries;
  // A capabilities string decides by containing "query" in any case. Without one, supportsQuery or
  // a Feature Layer with geometry counts as queryable.
  if (!capabilities.empty()) {
    queries = strx::Lower(capabilities).find("query") != std::string::npos;
  } else {
    queries = FSBool(doc, "supportsQuery") ||
              (strx::EqualFold(strx::TrimSpace(type), "Feature Layer") && GeometryPresent(geometry));
  }
  // A layer of type "Table", or one whose geometry is missing or esriGeometryNull, is not spatial.
  l.spatial = !strx::EqualFold(type, "Table") && GeometryPresent(geometry);
  std::string g = strx::Lower(strx::TrimSpace(geometry));
  static const std::pair<const char*, const char*> kShapes[] = {
      {"esrigeometrypoint", "Point"},
      {"esrigeometrymultipoint", "Multipoint"},
      {"esrigeometrypolyline", "Polyline"},
      {"esrigeometrypolygon", "Polygon"}};
  bool supported = false;
  for (const auto& [raw, shown] : kShapes) {
    if (g == raw) {
      supported = true;
      l.geometry_type = shown;
    }
  }
  // Unsupported shapes keep their raw name minus the "esriGeometry" prefix, so
  // esriGeometryEnvelope is shown as "Envelope". query_enabled then stays false.
  if (!supported && !geometry.empty()) {
    l.geometry_type = geometry;
    if (l.geometry_type.starts_with("esriGeometry")) l.geometry_type.erase(0, 12);
  }
  l.query_enabled = queries && l.spatial && supported;
  l.crs = LayerCRS(doc);
  l.layer_url = LayerURL(service_url, l.id);
  return l;
}

std::string SanitizeFSName(std::string_view name, int64_t id) {
  std::string in = strx::Trim(name);
  if (in.empty()) in = "layer_" + std::to_string(id);
  std::string out;
  for (size_t i = 0; i < in.size();) {
    unsigned char ch = static_cast<unsigned char>(in[i]);
    size_t len = 1;
    // The lead byte of a UTF-8 sequence gives its length, so a whole multibyte character becomes
    // one underscore. A stray continuation byte counts as length 1.
    if (ch >= 0xC0) len = ch >= 0xF0 ? 4 : ch >= 0xE0 ? 3 : 2;
    if (std::isalnum(ch) && ch < 0x80) {
      out += static_cast<char>(ch);
    } else if (ch == '.' || ch == '-' || ch == '_') {
      out += static_cast<char>(ch);
    } else {
      out += '_';
    }
    // The min stops a truncated sequence at the end of the string from stepping past it.
    i += std::min(len, in.size() - i);
  }
  // Trimming happens before runs of underscores are collapsed. "Main roads (v2)" becomes
  // "Main_roads__v2_", then "Main_roads__v2", then "Main_roads_v2". The cut to 80 bytes comes
  // last.
  std::string trimmed(strx::TrimAny(out, "._-"));
  for (size_t pos; (pos = trimmed.find("__")) != std::string::npos;) trimmed.erase(pos, 1);
  if (trimmed.empty()) return "layer";
  if (trimmed.size() > 80) trimmed.resize(80);
  return trimmed;
}

json FSServiceInfoToJSON(const FSServiceInfo& info) {
  json layers = json::array();
  for (const auto& l : info.layers) {
    // id, name and query_enabled are always written; the other fields only when set.
    json j = {{"id", l.id}, {"name", l.name}, {"query_enabled", l.query_enabled}};
    if (!l.geometry_type.empty()) j["geometry_type"] = l.geometry_type;
    if (l.feature_count) j["feature_count"] = *l.feature_count;
    if (!l.crs.empty()) j["crs"] = l.crs;
    layers.push_back(std::move(j));
  }
  json out = {{"service_url", info.service_url}, {"layers", std::move(layers)}};
  if (!info.name.empty()) out["name"] = info.name;
  if (!info.crs.empty()) out["crs"] = info.crs;
  if (info.selected_layer_id) out["selected_layer_id"] = *info.selected_layer_id;
  return out;
}

importers::Descriptor FeatureServer::Descriptor() const {
  return {"featureserver", "Import from ArcGIS FeatureServer",
          "Connect to a public FeatureServer and import one layer", !options_.disable};
}

int64_t FeatureServer::FeatureCap() const {
  return options_.max_features > 0 ? options_.max_features : kFeatureServerMaxFeatures;
}

mirelo::Result<json> FeatureServer::DoJSON(const ctx::Context& c, std::string_view method,
                                           const std::string& url, std::string_view body) const {
  // The token goes in as a query parameter, after "&" when the URL already has a query.
  std::string target = url;
  if (std::string token = strx::Trim(options_.token); !token.empty()) {
    target += target.find('?') == std::string::npos ? "?" : "&";
    target += "token=" + security::QueryEscape(token);
  }
  if (!security::ParseURL(target)) {
    return Fail(Error::New("invalid_url", "The URL is not valid."));
  }
  PublicClientSettings settings;
  settings.allow_private = options_.allow_private;
  settings.connect_timeout = options_.connect_timeout;
  settings.header_timeout = options_.header_timeout;
  settings.max_redirects = options_.max_redirects;
  settings.lookup = options_.lookup;
  settings.guard = options_.guard;
  bool allow_private = options_.allow_private;
  httpc::DialGuard guard = options_.guard;
  security::LookupIP lookup = options_.lookup;
  // The validator runs on each redirect target. It repeats the scheme check and the public-address
  // check that CheckHost applies to the first host. A url_not_allowed from the resolver becomes
  // the redirect-refused error.
  settings.validator = [allow_private, guard, lookup](const ctx::Context& cc,
                                                      const security::URL& next) -> Status {
    auto parsed = security::ParseHTTPURL(next.String());
    if (!parsed) return Fail(FSRedirectRefused());
    if (allow_private) return Ok();
    auto ips = guard ? guard(cc, next.Hostname())
                     : security::ResolvePublicIPs(cc, next.Hostname(), lookup);
    if (ips) return Ok();
    if (encerr::HasCode(ips.error(), "url_not_allowed")) return Fail(FSRedirectRefused());
    return Fail(ips.error());
  };
  httpc::Options o = NewPublicHTTPClient(settings).options();
  // An answer over kFeatureServerMaxAnswer fails with kTooLarge, which is reported as
  // featureserver_too_large.
  o.max_response_bytes = kFeatureServerMaxAnswer;
  httpc::Client client(std::move(o));

  httpc::Request req;
  req.method = std::string(method);
  req.url = target;
  req.headers.Set("User-Agent", kUserAgent);
  req.headers.Set("Accept", "application/json");
  if (method == "POST") {
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    req.body = httpc::BytesBody(std::string(body));
  }
  auto resp = client.Do(c, req);
  if (!resp) {
    if (encerr::Is(resp.error(), httpc::kTooLarge)) {
      return Fail(Error::New("featureserver_too_large",
                             "This FeatureServer response exceeds the maximum allowed size."));
    }
    return Fail(MapFSFetchError(resp.error()));
  }
  int status = resp->status;
  if (status == 401 || status == 403) return Fail(FSAccessDenied());
  if (status == 404) {
    return Fail(Error::New("invalid_featureserver", "This FeatureServer could not be found."));
  }
  // Parsing without exceptions marks malformed JSON as discarded. On a 2xx answer that is reported
  // as not-metadata. On any other status an ArcGIS error body is mapped, and otherwise the server
  // counts as unreachable.
  json answer = json::parse(resp->body, nullptr, false);
  if (status >= 200 && status <= 299) {
    if (answer.is_discarded() || !answer.is_object()) return Fail(FSNotMetadata());
    if (auto err = MapArcGISError(answer)) return Fail(*err);
    return answer;
  }
  if (!answer.is_discarded() && answer.is_object()) {
    if (auto err = MapArcGISError(answer)) return Fail(*err);
  }
  return Fail(FSUnreachable());
}

mirelo::Result<json> FeatureServer::PostForm(const ctx::Context& c, const std::string& url,
                                             FormValues values) const {
  return DoJSON(c, "POST", url, EncodeFSForm(values));
}

mirelo::Result<FSLayerInfo> FeatureServer::FetchLayer(const ctx::Context& c,
                                                      const std::string& service_url,
                                                      int64_t id) const {
  auto body = DoJSON(c, "GET", LayerURL(service_url, id) + "?f=json", "");
  if (!body) {
    // invalid_featureserver covers a 404, an answer that is not JSON metadata and a generic ArcGIS
    // error. For a single layer all three read as layer not found, with its id.
    if (body.error().code() == "invalid_featureserver") return Fail(FSLayerNotFound(id));
    return Fail(body.error());
  }
  FSLayerInfo layer = LayerFromBody(*body, service_url, id);
  // A body with neither geometry nor a name is not taken as a layer.
  if (!layer.spatial && layer.name.empty()) return Fail(FSLayerNotFound(id));
  return layer;
}

// Best effort: a failed or countless answer leaves feature_count unset.
void FeatureServer::FillCount(const ctx::Context& c, FSLayerInfo* layer) const {
  if (!layer->query_enabled) return;
  std::string query =
      EncodeFSForm({{"f", "json"}, {"returnCountOnly", "true"}, {"where", "1=1"}});
  auto body = DoJSON(c, "GET", layer->layer_url + "/query?" + query, "");
  if (!body || !body->contains("count")) return;
  int64_t count = FSInt64(*body, "count");
  if (count >= 0) layer->feature_count = count;
}

mirelo::Result<FSServiceInfo> FeatureServer::DescribeService(
    const ctx::Context& c, const FeatureServerAddress& addr) const {
  FSServiceInfo info;
  info.service_url = dataset::RedactURL(addr.service_url);
  // With a layer id, only that layer is fetched, and the service name is read without failing the
  // call. The layer is kept even when it is not spatial; Materialize checks that.
  if (addr.layer_id) {
    MIRELO_ASSIGN_OR_RETURN(FSLayerInfo layer, FetchLayer(c, addr.service_url, *addr.layer_id));
    auto service = DoJSON(c, "GET", addr.service_url + "?f=json", "");
    if (service && service->contains("layers")) info.name = ServiceName(*service);
    FillCount(c, &layer);
    info.crs = layer.crs;
    info.selected_layer_id = layer.id;
    info.layers.push_back(std::move(layer));
    return info;
  }
  MIRELO_ASSIGN_OR_RETURN(json service, DoJSON(c, "GET", addr.service_url + "?f=json", ""));
  if (!service.contains("layers")) return Fail(FSNotMetadata());
  info.name = ServiceName(service);
  info.crs = SpatialRefEPSG(FSObject(service, "spatialReference"));
  const json& entries = service["layers"];
  if (entries.is_array()) {
    for (const json& entry : entries) {
      if (!entry.is_object()) continue;
      int64_t id = FSInt(entry, "id");
      // A layer whose own request fails is described from its entry in the service listing
      // instead. Non-spatial layers are dropped.
      auto fetched = FetchLayer(c, addr.service_url, id);
      FSLayerInfo layer = fetched ? *fetched : LayerFromBody(entry, addr.service_url, id);
      if (layer.spatial) info.layers.push_back(std::move(layer));
    }
  }
  if (info.layers.empty()) {
    return Fail(Error::New("invalid_featureserver", "This FeatureServer has no spatial layers."));
  }
  // Counting costs one request per layer, so it is skipped when a service has more than 40 spatial
  // layers.
  if (info.layers.size() <= 40) {
    for (auto& layer : info.layers) FillCount(c, &layer);
  }
  return info;
}

Status FeatureServer::CheckHost(const ctx::Context& c, const FeatureServerAddress& addr) const {
  // This checks only the starting host. Redirect targets are checked by the validator in DoJSON.
  if (options_.allow_private) return Ok();
  auto url = security::ParseURL(addr.service_url);
  if (!url) return Fail(Error::New("invalid_url", "The URL is not valid."));
  auto ips = options_.guard ? options_.guard(c, url->Hostname())
                            : security::ResolvePublicIPs(c, url->Hostname(), options_.lookup);
  if (!ips) return Fail(ips.error());
  return Ok();
}

mirelo::Result<FSServiceInfo> FeatureServer::Discover(const ctx::Context& parent,
                                                      std::string_view address) const {
  if (options_.disable) return Fail(FSDisabled());
  MIRELO_ASSIGN_OR_RETURN(FeatureServerAddress addr, ParseFeatureServerURL(address));
  MIRELO_RETURN_IF_ERROR(CheckHost(parent, addr));
  ctx::Context c =
      parent.WithTimeout(options_.timeout.count() > 0 ? options_.timeout : kFSDefaultTimeout);
  return DescribeService(c, addr);
}

mirelo::Result<int64_t> FeatureServer::FetchByOffset(const ctx::Context& c, int page,
                                                     GeoJSONWriter& w,
                                                     const FSLayerInfo& layer) const {
  // Any failure returns at once and leaves whatever pages were already written in w; FetchAll
  // resets w before trying another strategy.
  int64_t offset = 0, total = 0;
  std::string first_key;
  for (;;) {
    MIRELO_RETURN_IF_ERROR(FSContextError(c));
    std::string query = EncodeFSForm({{"f", "json"},
                                      {"outFields", "*"},
                                      {"resultOffset", std::to_string(offset)},
                                      {"resultRecordCount", std::to_string(page)},
                                      {"returnGeometry", "true"},
                                      {"where", "1=1"}});
    MIRELO_ASSIGN_OR_RETURN(json answer, DoJSON(c, "GET", layer.layer_url + "/query?" + query, ""));
    const json& features = FSFeatures(answer);
    std::string key = FeatureKey(features);
    // A server that ignores resultOffset returns its first page again. The repeated key turns that
    // into featureserver_import_failed, which FetchAll takes as its cue to fall back.
    if (offset == 0) {
      first_key = key;
    } else if (!features.empty() && !key.empty() && key == first_key) {
      return Fail(FSImportFailed());
    }
    MIRELO_RETURN_IF_ERROR(w.WriteFeatures(features, &total));
    if (total > FeatureCap()) return Fail(FSTooManyFeatures(FeatureCap()));
    bool more = FSBool(answer, "exceededTransferLimit");
    int64_t received = static_cast<int64_t>(features.size());
    // Paging ends on an empty page, or on a short page without exceededTransferLimit. With page
    // 1000, a full page of 1000 without the flag still asks for the next offset.
    if (received == 0 || (!more && received < page)) return total;
    // A server whose real limit is below the page size answers short pages
    // with exceededTransferLimit: advancing by the page size would skip
    // the features between.
    offset += received;
  }
}

mirelo::Result<int64_t> FeatureServer::FetchByObjectIDs(const ctx::Context& c, int page,
                                                        GeoJSONWriter& w,
                                                        const FSLayerInfo& layer) const {
  // All ids are fetched first, so the feature cap is checked on their count before any feature is
  // downloaded. A non-numeric id becomes 0. A missing objectIds list yields zero features.
  std::string query = EncodeFSForm({{"f", "json"}, {"returnIdsOnly", "true"}, {"where", "1=1"}});
  MIRELO_ASSIGN_OR_RETURN(json answer, DoJSON(c, "GET", layer.layer_url + "/query?" + query, ""));
  std::vector<int64_t> ids;
  if (auto it = answer.find("objectIds"); it != answer.end() && it->is_array()) {
    if (static_cast<int64_t>(it->size()) > FeatureCap()) {
      return Fail(FSTooManyFeatures(FeatureCap()));
    }
    ids.reserve(it->size());
    for (const json& v : *it) ids.push_back(v.is_number() ? FSValueInt64(v) : 0);
  }
  int64_t total = 0;
  for (size_t from = 0; from < ids.size(); from += static_cast<size_t>(page)) {
    MIRELO_RETURN_IF_ERROR(FSContextError(c));
    size_t to = std::min(ids.size(), from + static_cast<size_t>(page));
    // Each batch holds at most page ids: with 2500 ids and page 1000, the batches cover 0..1000,
    // 1000..2000 and 2000..2500. The ids go in a form body rather than in the URL.
    MIRELO_ASSIGN_OR_RETURN(json got, PostForm(c, layer.layer_url + "/query",
                                               {{"f", "json"},
                                                {"objectIds", JoinInts(ids, from, to)},
                                                {"outFields", "*"},
                                                {"returnGeometry", "true"}}));
    MIRELO_RETURN_IF_ERROR(w.WriteFeatures(FSFeatures(got), &total));
  }
  return total;
}

mirelo::Result<int64_t> FeatureServer::FetchByOIDWhere(const ctx::Context& c, int page,
                                                       GeoJSONWriter& w,
                                                       const FSLayerInfo& layer) const {
  const std::string& field = layer.object_id_field;
  // An unsafe field name fails before any request is made.
  if (!SafeIdentifier(field)) return Fail(FSImportFailed());
  int64_t last = -1, total = 0;
  for (;;) {
    MIRELO_RETURN_IF_ERROR(FSContextError(c));
    // Keyset paging: after a last id of 1000 the next query is "OBJECTID>1000", ordered by the
    // same field.
    std::string where = last < 0 ? "1=1" : field + ">" + std::to_string(last);
    std::string query = EncodeFSForm({{"f", "json"},
                                      {"orderByFields", field},
                                      {"outFields", "*"},
                                      {"resultRecordCount", std::to_string(page)},
                                      {"returnGeometry", "true"},
                                      {"where", where}});
    MIRELO_ASSIGN_OR_RETURN(json answer, DoJSON(c, "GET", layer.layer_url + "/query?" + query, ""));
    const json& features = FSFeatures(answer);
    if (features.empty()) return total;
    MIRELO_RETURN_IF_ERROR(w.WriteFeatures(features, &total));
    if (total > FeatureCap()) return Fail(FSTooManyFeatures(FeatureCap()));
    int64_t id = ObjectIDFromFeature(features.back(), field);
    bool more = FSBool(answer, "exceededTransferLimit") ||
                static_cast<int64_t>(features.size()) >= page;
    // An id that does not grow past last, such as 0 when none is found, ends the loop. This
    // prevents the same page from being asked for forever.
    if (id <= last || !more) return total;
    last = id;
  }
}

mirelo::Result<int64_t> FeatureServer::FetchAll(const ctx::Context& c, int page,
                                                GeoJSONWriter& w,
                                                const FSLayerInfo& layer) const {
  // Offset paging is tried first. Only its duplicate-page failure falls through; any other error
  // or a success returns. The writer is reset so the next strategy starts from an empty file.
  if (layer.supports_page) {
    auto got = FetchByOffset(c, page, w, layer);
    if (got || got.error().code() != "featureserver_import_failed") return got;
    MIRELO_RETURN_IF_ERROR(w.Reset());
  }
  if (!layer.object_id_field.empty()) {
    auto got = FetchByObjectIDs(c, page, w, layer);
    // If the id batches fail and the layer supports ordering, the ordered "field > last" queries
    // are tried on a reset writer.
    if (got || !layer.supports_order_by) return got;
    MIRELO_RETURN_IF_ERROR(w.Reset());
    return FetchByOIDWhere(c, page, w, layer);
  }
  // The layer has no id field, and offset paging was already tried and failed.
  if (layer.supports_page) return Fail(FSImportFailed());
  return FetchByOffset(c, page, w, layer);
}

mirelo::Result<int64_t> FeatureServer::MaterializeLayer(const ctx::Context& c,
                                                        const std::string& path,
                                                        const FSLayerInfo& layer) const {
  int64_t cap = options_.max_bytes > 0 ? options_.max_bytes : kDefaultMaxBytes;
  auto writer = GeoJSONWriter::Open(path, layer.crs, cap);
  if (!writer) {
    if (writer.error().coded()) return Fail(writer.error());
    return Fail(encerr::WrapInternal(writer.error()));
  }
  // The page size is the layer's maxRecordCount, but never more than 2000.
  int page = layer.max_record_count > 0 ? layer.max_record_count : 1000;
  if (page > 2000) page = 2000;
  auto total = FetchAll(c, page, **writer, layer);
  // On failure the writer is closed without Finish; Materialize removes the partial file.
  if (!total) {
    (*writer)->Close();
    return total;
  }
  MIRELO_RETURN_IF_ERROR((*writer)->Finish());
  return total;
}

Outcome FeatureServer::Materialize(const ctx::Context& parent, const Request& req) const {
  if (options_.disable) return Outcome::Failure(FSDisabled());
  if (req.job_dir.empty()) return Outcome::Failure(encerr::WrapInternal());
  auto addr = ParseFeatureServerURL(req.url);
  if (!addr) return Outcome::Failure(addr.error());
  // A layer id in the request wins over one in the URL.
  std::optional<int64_t> chosen = req.layer_id ? req.layer_id : addr->layer_id;
  if (!chosen) {
    return Outcome::Failure(
        Error::New("invalid_parameter", "Select a FeatureServer layer to import."));
  }
  if (Status st = CheckHost(parent, *addr); !st) return Outcome::Failure(st.error());
  ctx::Context c =
      parent.WithTimeout(options_.timeout.count() > 0 ? options_.timeout : kFSDefaultTimeout);

  FeatureServerAddress target{addr->service_url, chosen};
  auto info = DescribeService(c, target);
  if (!info) return Outcome::Failure(info.error());
  const FSLayerInfo* layer = nullptr;
  for (const auto& l : info->layers) {
    if (l.id == *chosen) {
      layer = &l;
      break;
    }
  }
  if (layer == nullptr) return Outcome::Failure(FSLayerNotFound(*chosen));
  if (!layer->spatial) {
    return Outcome::Failure(Error::New("invalid_featureserver",
                                       "The selected layer is not a spatial FeatureServer layer.",
                                       {{"layer_id", layer->id}}));
  }
  if (!layer->query_enabled) {
    return Outcome::Failure(Error::New("featureserver_query_disabled",
                                       "This layer does not allow feature queries.",
                                       {{"layer_id", layer->id}}));
  }
  // The feature_count from DescribeService allows an early refusal. When it is unknown, the cap is
  // enforced while paging.
  if (layer->feature_count && *layer->feature_count > FeatureCap()) {
    return Outcome::Failure(FSTooManyFeatures(FeatureCap()));
  }
  std::string input = req.job_dir + "/input";
  std::error_code ec;
  std::filesystem::create_directories(input, ec);
  if (ec) return Outcome::Failure(encerr::WrapInternal(Error(ec.message())));
  ::chmod(input.c_str(), 0750);

  std::string stem = SanitizeFSName(layer->name, layer->id);
  std::string geojson = input + "/" + stem + ".geojson";
  std::string gpkg = input + "/" + stem + ".gpkg";
  auto written = MaterializeLayer(c, geojson, *layer);
  if (!written) {
    ::unlink(geojson.c_str());
    return Outcome::Failure(written.error());
  }
  std::string kept = geojson;
  std::string format = "GeoJSON";
  if (options_.convert) {
    // A failed conversion removes both files, and an uncoded error becomes the generic import
    // failure. On success the GeoJSON is removed and only the GeoPackage is kept.
    Status st = options_.convert(c, req.job_dir, geojson, gpkg, layer->crs);
    if (!st) {
      ::unlink(geojson.c_str());
      ::unlink(gpkg.c_str());
      return Outcome::Failure(st.error().coded() ? st.error() : FSImportFailed());
    }
    ::unlink(geojson.c_str());
    kept = gpkg;
    format = "GPKG";
  }
  Result out;
  out.origin.kind = "featureserver";
  // The stored service URL is passed through dataset::RedactURL, as it is in DescribeService.
  out.origin.service_url = dataset::RedactURL(addr->service_url);
  out.origin.layer_id = layer->id;
  out.origin.layer_name = layer->name;
  auto file = std::make_shared<dataset::Info>();
  file->format = format;
  file->display_name = format;
  file->gdal_driver = format;
  file->kind = "vector";
  file->source_path = kept;
  file->size = FileSize(kept);
  file->filename = std::filesystem::path(kept).filename().string();
  out.info = std::move(file);
  return Outcome::Success(std::move(out));
}

}  // namespace mirelo::importers
