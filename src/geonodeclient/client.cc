/*
 * Talks to a GeoNode site's v2 REST API and reads its loosely shaped JSON. Each Client request
 * rebuilds its settings, the normalized base URL plus a Basic or Bearer header, and goes through
 * the shared publishing layer with the GeoNode profile; GetJSON refuses an HTML answer as not a
 * GeoNode API. Most lookups ask /api/v2/resources/ first and retry /api/v2/datasets/ when that is
 * not found. The parsers find objects through Unwrap, which accepts bare arrays, "results" pages
 * and envelopes, and they skip any object whose fields have the wrong types. Free functions also
 * build permission and metadata bodies and check or derive titles and resource names.
 */
#include "geonodeclient/client.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <regex>

#include <nlohmann/json.hpp>

#include "geonodeclient/base_url.h"
#include "security/url.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::geonodeclient {
namespace {

using encerr::Error;
using json = nlohmann::json;
using std::chrono::milliseconds;
using Query = std::vector<std::pair<std::string, std::string>>;

// Names of 1 to 64 characters: a letter, then letters, digits or underscores. The regex is
// allocated once and never freed, so it stays usable during static destruction.
const std::regex& GeoNodeNameRule() {
  static const std::regex* re = new std::regex("^[A-Za-z][A-Za-z0-9_]{0,63}$");
  return *re;
}

Error GeoNodeNotAPI() {
  return Error::New("invalid_geonode", "This URL does not appear to be a GeoNode API.");
}

Error ResourceNotFound() {
  return Error::New("geonode_not_found", "The GeoNode resource was not found.");
}

// NotFound decides every fallback from resources to datasets and every "empty rather than error"
// answer below.
bool NotFound(const Error& err) { return encerr::HasCode(err, "geonode_not_found"); }

// A non-object gives null, so callers may pass arrays, strings or discarded values without
// checking.
const json* Find(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Absent, null and "" count as missing; a string of spaces counts as present.
bool Present(const json* v) {
  return v != nullptr && !v->is_null() && !(v->is_string() && v->get<std::string>().empty());
}

// A whole-number member: absent or null is 0; another type is unreadable.
bool ReadWhole(const json& obj, const char* key, int64_t* out) {
  const json* v = Find(obj, key);
  *out = 0;
  if (v == nullptr || v->is_null()) return true;
  if (v->is_number_integer()) {
    *out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_unsigned()) {
    *out = static_cast<int64_t>(v->get<uint64_t>());
    return true;
  }
  // A float (even 3.0), a string or any other type is unreadable, and the callers then drop the
  // whole object.
  return false;
}

// out is cleared first, so an absent, null or unreadable member leaves it empty; a string is
// trimmed.
bool ReadText(const json& obj, const char* key, std::string* out) {
  const json* v = Find(obj, key);
  out->clear();
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = strx::Trim(v->get<std::string>());
  return true;
}

// The objects around a list: an array's elements, the "results" member's
// objects, the objects of an envelope's list members, else the object.
std::vector<json> Unwrap(const json& v) {
  // For {"links":{"next":null},"datasets":[{"pk":1},{"pk":2}]}, "links" is skipped and "datasets"
  // unwraps to its two objects. A "results" member decides alone, even when it yields nothing.
  // Other object or array members are unwrapped in turn and joined; only when none yields anything
  // is the object itself returned. Array elements are returned as they are, objects or not.
  if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) return {};
  if (v.is_array()) return std::vector<json>(v.begin(), v.end());
  if (!v.is_object()) return {};
  if (const json* results = Find(v, "results")) return Unwrap(*results);
  std::vector<json> out;
  for (const auto& [key, member] : v.items()) {
    if (key == "links" || key == "meta" || key == "page" || key == "total") continue;
    if (!member.is_object() && !member.is_array()) continue;
    for (json& o : Unwrap(member)) out.push_back(std::move(o));
  }
  if (!out.empty()) return out;
  return {v};
}

// Blank text gives JSON null; text that is not JSON gives a discarded value instead of throwing,
// which callers test with is_discarded.
json ParseBody(std::string_view body) {
  std::string_view t = strx::TrimSpace(body);
  if (t.empty()) return json();
  return json::parse(t, nullptr, false);
}

// The objects of the body's member, else those of the whole body.
std::vector<json> ObjectsOf(const json& v, const char* member) {
  std::vector<json> out;
  if (const json* m = Find(v, member)) out = Unwrap(*m);
  // A discarded body yields nothing.
  if (out.empty() && !v.is_discarded()) out = Unwrap(v);
  return out;
}

// A nested "user" wins only when it names someone (a username or a positive id); otherwise the
// outer object is read, with id falling back to pk. {"pk":7,"username":" ann "} gives id 7 and
// username "ann"; a wrong-typed pk, id or username drops the object.
std::optional<User> ReadUser(const json& o) {
  if (!o.is_object()) return std::nullopt;
  if (const json* nested = Find(o, "user"); Present(nested)) {
    std::optional<User> u = ReadUser(*nested);
    if (u && (!u->username.empty() || u->id > 0)) return u;
  }
  int64_t pk = 0;
  User u;
  if (!ReadWhole(o, "pk", &pk) || !ReadWhole(o, "id", &u.id) ||
      !ReadText(o, "username", &u.username)) {
    return std::nullopt;
  }
  if (u.id == 0) u.id = pk;
  return u;
}

// Every text field must be a string or absent; one wrong type drops the object. The id falls back
// to pk, and an object with no id, name or title is not a resource.
std::optional<Resource> ReadResourceFields(const json& o) {
  if (!o.is_object()) return std::nullopt;
  Resource r;
  int64_t pk = 0;
  if (!ReadWhole(o, "pk", &pk) || !ReadWhole(o, "id", &r.id)) return std::nullopt;
  const std::pair<const char*, std::string*> texts[] = {
      {"title", &r.title},           {"name", &r.name},           {"detail_url", &r.detail_url},
      {"resource_type", &r.resource_type}, {"alternate", &r.alternate}, {"subtype", &r.subtype}};
  for (const auto& [key, field] : texts) {
    if (!ReadText(o, key, field)) return std::nullopt;
  }
  if (r.id == 0) r.id = pk;
  if (r.id == 0 && r.name.empty() && r.title.empty()) return std::nullopt;
  return r;
}

// Tries the wrappers "resource", "dataset" and "layer" in that order and takes the first that
// reads as a resource; otherwise reads the object itself.
std::optional<Resource> ReadResourceObject(const json& o) {
  for (const char* key : {"resource", "dataset", "layer"}) {
    const json* nested = Find(o, key);
    if (!Present(nested)) continue;
    if (std::optional<Resource> r = ReadResourceFields(*nested)) return r;
  }
  return ReadResourceFields(o);
}

// The first non-blank text or non-zero number of the members, as text.
std::string FirstString(const json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const json* v = Find(obj, key);
    if (v == nullptr) continue;
    if (v->is_string() && !strx::IsBlank(v->get<std::string>())) {
      return strx::Trim(v->get<std::string>());
    }
    if (v->is_number_integer() && v->get<int64_t>() != 0) return std::to_string(v->get<int64_t>());
    if (v->is_number_unsigned() && v->get<uint64_t>() != 0) {
      return std::to_string(v->get<uint64_t>());
    }
    // Floats are truncated toward zero, so 0.7 counts as zero and is passed over; booleans, arrays
    // and objects are passed over too. With keys {"id","uuid"} and {"id":0,"uuid":" ab "} the
    // result is "ab".
    if (v->is_number_float() && static_cast<int64_t>(v->get<double>()) != 0) {
      return std::to_string(static_cast<int64_t>(v->get<double>()));
    }
  }
  return "";
}

// The first non-blank string element, trimmed; a non-array or an array without one gives "".
std::string FirstListText(const json* v) {
  if (v == nullptr || !v->is_array()) return "";
  for (const json& e : *v) {
    if (e.is_string() && !strx::IsBlank(e.get<std::string>())) return strx::Trim(e.get<std::string>());
  }
  return "";
}

// A whole number of a number or a decimal text; out-of-range texts give
// the nearest limit.
int64_t IntFromAny(const json* v) {
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    // Unsigned values above INT64_MAX clamp to INT64_MAX.
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) return static_cast<int64_t>(v->get<double>());
  if (!v->is_string()) return 0;
  std::string t = strx::Trim(v->get<std::string>());
  if (t.empty()) return 0;
  // Text must be an optional sign followed only by digits: " 42 " gives 42, while "+" or "4.2"
  // gives 0.
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return 0;
  for (size_t k = i; k < t.size(); ++k) {
    if (std::isdigit(static_cast<unsigned char>(t[k])) == 0) return 0;
  }
  long long n = std::strtoll(t.c_str(), nullptr, 10);
  return n;  // strtoll saturates at the limits
}

// Finds the id in detail paths such as "/dataset/12", "/layers/5" or "/catalogue/#/dataset/34", in
// any case; group 1 holds the digits.
const std::regex& DetailIDPattern() {
  static const std::regex* re = new std::regex(
      "/(?:dataset|layer|layers|catalogue)/?(?:#/dataset/)?([0-9]+)", std::regex::icase);
  return *re;
}

// Only "public_view", trimmed and in any case, grants viewing; every other mode, unknown ones
// included, is "none".
std::string PermissionWord(std::string_view mode) {
  return strx::Lower(strx::TrimSpace(mode)) == "public_view" ? "view" : "none";
}

// A slash-separated path with dot segments and doubled slashes resolved.
std::string CleanSlashPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The loop runs once past the last slash so the final segment is seen; ".." above the first
  // segment is dropped. For "a/./b//../c/" the parts are a and c and the result is "a/c", never
  // with a leading or trailing slash.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.emplace_back(seg);
    }
    start = slash + 1;
  }
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += "/";
    out += p;
  }
  return out;
}

}  // namespace

// Built once and never freed; gives the shared publishing layer the service names, the code and
// fallback text for a name conflict, the text for a non-API answer and the JSON keys read for
// error messages.
const publishing::Profile& GeoNodeProfile() {
  static const publishing::Profile* p = new publishing::Profile{
      .service = "GeoNode",
      .prefix = "geonode",
      .conflict_code = "geonode_resource_exists",
      .conflict_fallback = "A GeoNode resource with this name already exists.",
      .not_api = "This URL does not appear to be a GeoNode API.",
      .message_keys = {"message", "error", "detail", "ExceptionText"},
      .unsafe_words = {"authorization", "basic ", "bearer "},
  };
  return *p;
}

Error MapStatus(int status, std::string_view message, std::string_view body) {
  return publishing::MapStatus(GeoNodeProfile(), status, message, body);
}

// Keeps only users with a username or a positive id, taken from the "users" member or else the
// whole body.
std::vector<User> ParseUsers(std::string_view body) {
  std::vector<User> out;
  for (const json& o : ObjectsOf(ParseBody(body), "users")) {
    std::optional<User> u = ReadUser(o);
    if (u && (!u->username.empty() || u->id > 0)) out.push_back(std::move(*u));
  }
  return out;
}

// The id falls back to pk and the identifier to the id as text; the description is gn_description,
// else description, else the identifier. {"pk":3} gives id 3, identifier "3" and description "3";
// objects with neither identifier nor id, or with a wrong-typed field, are skipped.
std::vector<Category> ParseCategories(std::string_view body) {
  std::vector<Category> out;
  for (const json& o : ObjectsOf(ParseBody(body), "categories")) {
    if (!o.is_object()) continue;
    int64_t pk = 0;
    Category cat;
    std::string gn_description, description;
    if (!ReadWhole(o, "pk", &pk) || !ReadWhole(o, "id", &cat.id) ||
        !ReadText(o, "identifier", &cat.identifier) ||
        !ReadText(o, "gn_description", &gn_description) ||
        !ReadText(o, "description", &description)) {
      continue;
    }
    if (cat.id == 0) cat.id = pk;
    if (cat.identifier.empty()) {
      if (cat.id == 0) continue;
      cat.identifier = std::to_string(cat.id);
    }
    cat.description = !gn_description.empty() ? gn_description
                      : !description.empty()  ? description
                                              : cat.identifier;
    out.push_back(std::move(cat));
  }
  return out;
}

// Objects of the "resources", "datasets" and "layers" members are all gathered, in that order,
// plus a single "layer" object; only when none is found is the whole body unwrapped. A resource is
// kept when it has a positive id or a name.
std::vector<Resource> ParseResources(std::string_view body) {
  json v = ParseBody(body);
  std::vector<json> objects;
  for (const char* key : {"resources", "datasets", "layers"}) {
    if (const json* m = Find(v, key)) {
      for (json& o : Unwrap(*m)) objects.push_back(std::move(o));
    }
  }
  if (const json* layer = Find(v, "layer")) objects.push_back(*layer);
  if (objects.empty() && !v.is_discarded()) objects = Unwrap(v);
  std::vector<Resource> out;
  for (const json& o : objects) {
    std::optional<Resource> r = ReadResourceObject(o);
    if (r && (r->id > 0 || !r->name.empty())) out.push_back(std::move(*r));
  }
  return out;
}

// A body that is not one JSON object gives nothing.
std::optional<Resource> ParseResourceObject(std::string_view body) {
  json v = ParseBody(body);
  if (!v.is_object()) return std::nullopt;
  return ReadResourceObject(v);
}

UploadStatus ParseUploadStatus(std::string_view body) {
  UploadStatus s;
  // raw always holds the body, even when it is not JSON; the other fields then stay default.
  s.raw = std::string(body);
  json root = ParseBody(body);
  if (!root.is_object()) return s;
  // GeoNode wraps one execution request in "request"; older answers name
  // it "execution_request".
  const json* er = Find(root, "execution_request");
  if (er == nullptr || !er->is_object()) er = Find(root, "request");
  // The fields are read from the execution request when one of the two members is an object, else
  // from the top level.
  const json& v = er != nullptr && er->is_object() ? *er : root;
  s.id = FirstString(v, {"execution_id", "exec_id", "id", "uuid"});
  s.status = strx::Lower(FirstString(v, {"status", "state"}));
  s.progress = FirstString(v, {"progress"});
  // Statuses other than the listed words leave both failed and finished false.
  s.failed = s.status == "failed" || s.status == "error";
  s.finished = s.status == "finished" || s.status == "complete" || s.status == "completed" ||
               s.status == "processed";
  // The detail address is the first found of: a detail_url or redirect_to text, a detail_url list,
  // the same two forms under output_params, then the detail_url of an output resource.
  s.detail_url = FirstString(v, {"detail_url", "redirect_to"});
  if (s.detail_url.empty()) s.detail_url = FirstListText(Find(v, "detail_url"));
  if (const json* out = Find(v, "output_params"); out != nullptr && out->is_object()) {
    if (s.detail_url.empty()) s.detail_url = FirstString(*out, {"detail_url"});
    if (s.detail_url.empty()) s.detail_url = FirstListText(Find(*out, "detail_url"));
    if (const json* list = Find(*out, "resources"); list != nullptr && list->is_array()) {
      // Each output resource with an id of at least 1, or else a positive pk, overwrites
      // resource_id, so the last such entry wins; ids given as decimal text count too, through
      // IntFromAny.
      for (const json& e : *list) {
        if (!e.is_object()) continue;
        if (int64_t id = IntFromAny(Find(e, "id")); id >= 1) {
          s.resource_id = id;
        } else if (int64_t pk = IntFromAny(Find(e, "pk")); pk > 0) {
          s.resource_id = pk;
        }
        if (s.detail_url.empty()) {
          const json* d = Find(e, "detail_url");
          if (d != nullptr && d->is_string()) s.detail_url = strx::Trim(d->get<std::string>());
        }
      }
    }
  }
  // Without an output resource id, a top-level resource_id is used, and failing that the digits of
  // the detail address: "/catalogue/#/dataset/34" gives 34.
  if (s.resource_id == 0) s.resource_id = IntFromAny(Find(v, "resource_id"));
  if (s.resource_id == 0) {
    std::smatch m;
    if (std::regex_search(s.detail_url, m, DetailIDPattern())) {
      const json digits = m[1].str();
      s.resource_id = IntFromAny(&digits);
    }
  }
  return s;
}

// For "public_view": {"groups":{},"users":{"AnonymousUser":["view_resourcebase"]}}; for any other
// mode the AnonymousUser list is empty.
std::string UploadPermissionsJSON(std::string_view mode) {
  json users = {{"AnonymousUser", json::array()}};
  if (PermissionWord(mode) == "view") users["AnonymousUser"].push_back("view_resourcebase");
  return json{{"groups", json::object()}, {"users", users}}.dump();
}

// Names the anonymous group twice, by "name" and by "id", with the same permission word; for
// "private":
// {"groups":[{"name":"anonymous","permissions":"none"},{"id":"anonymous","permissions":"none"}],"organizations":[],"users":[]}.
std::string CompactPermissionsJSON(std::string_view mode) {
  const std::string p = PermissionWord(mode);
  json groups = json::array({{{"name", "anonymous"}, {"permissions", p}},
                             {{"id", "anonymous"}, {"permissions", p}}});
  return json{{"groups", groups}, {"organizations", json::array()}, {"users", json::array()}}
      .dump();
}

// Includes only non-blank fields and returns "" when none is left. A category of 1 to 19 digits
// with a positive value is sent by id and pk, so "12" gives {"id":12,"pk":12}; anything else, "0"
// included, is sent as an identifier. Each non-blank keyword becomes a name/slug pair of its
// trimmed text, duplicates kept.
std::string MetadataJSON(std::string_view title, std::string_view abstract,
                         std::string_view category, const std::vector<std::string>& keywords) {
  json patch = json::object();
  if (std::string t = strx::Trim(title); !t.empty()) patch["title"] = t;
  if (std::string a = strx::Trim(abstract); !a.empty()) patch["abstract"] = a;
  if (std::string cat = strx::Trim(category); !cat.empty()) {
    int64_t n = 0;
    bool number = !cat.empty() && cat.size() <= 19;
    for (char ch : cat) number = number && std::isdigit(static_cast<unsigned char>(ch)) != 0;
    if (number) n = std::strtoll(cat.c_str(), nullptr, 10);
    if (number && n > 0) {
      patch["category"] = {{"id", n}, {"pk", n}};
    } else {
      patch["category"] = {{"identifier", cat}};
    }
  }
  json words = json::array();
  for (const std::string& k : keywords) {
    std::string t = strx::Trim(k);
    if (!t.empty()) words.push_back({{"name", t}, {"slug", t}});
  }
  if (!words.empty()) patch["keywords"] = words;
  if (patch.empty()) return "";
  return patch.dump();  // nlohmann orders object members by key
}

// The checks run in order: a subtype containing "raster" is never vector; document, map, geoapp
// and service types are not; "vector" and "vector_time" subtypes are; a named type other than
// dataset or layer is not; the rest count only without a subtype. So dataset with subtype "remote"
// is false, and a resource with neither field is true.
bool IsVectorResource(const Resource& r) {
  const std::string subtype = strx::Lower(strx::TrimSpace(r.subtype));
  const std::string type = strx::Lower(strx::TrimSpace(r.resource_type));
  if (subtype.find("raster") != std::string::npos) return false;
  if (type == "document" || type == "map" || type == "geoapp" || type == "service") return false;
  if (subtype == "vector" || subtype == "vector_time") return true;
  if (!type.empty() && type != "dataset" && type != "layer") return false;
  return subtype.empty();
}

// The trimmed title must have 1 to 255 code points and no byte below 0x20 or equal to 0x7F; bytes
// of multi-byte characters pass. The details carry the trimmed title.
Status ValidateTitle(std::string_view title) {
  std::string t = strx::Trim(title);
  if (t.empty()) return Fail(Error::New("invalid_geonode", "A title is required."));
  if (strx::RuneCount(t) > 255) {
    return Fail(Error::New("invalid_geonode", "The title is too long.", json{{"title", t}}));
  }
  for (unsigned char ch : t) {
    if (ch < 0x20 || ch == 0x7F) {
      return Fail(Error::New("invalid_geonode", "The title is not valid.", json{{"title", t}}));
    }
  }
  return Ok();
}

// The name is checked after trimming, so padding is accepted.
Status ValidateName(std::string_view name) {
  std::string n = strx::Trim(name);
  if (n.empty()) return Fail(Error::New("invalid_geonode", "A resource name is required."));
  if (!std::regex_match(n, GeoNodeNameRule())) {
    return Fail(Error::New("invalid_geonode", "The resource name is not a valid GeoNode name.",
                           json{{"name", n}}));
  }
  return Ok();
}

// Keeps the last path part without its last extension, turns each run of characters other than
// ASCII letters, digits and "_" into one "_", trims underscores, drops everything before the first
// letter and lower-cases. "C:\data\Río Grande.v2.shp" gives "r_o_grande_v2" and "123_roads.csv"
// gives "roads"; an empty result or one failing the name rule becomes "dataset".
std::string DefaultName(std::string_view file) {
  std::string s = strx::Trim(file);
  if (s.empty()) return "dataset";
  std::replace(s.begin(), s.end(), '\\', '/');
  if (size_t slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  if (size_t dot = s.rfind('.'); dot != std::string::npos) s = s.substr(0, dot);
  s = strx::Trim(s);
  std::string out;
  bool in_run = false;
  for (char ch : s) {
    const bool ok = std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_';
    if (ok && static_cast<unsigned char>(ch) < 0x80) {
      out.push_back(ch);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  out = std::string(strx::TrimAny(out, "_"));
  size_t letter = 0;
  while (letter < out.size() && std::isalpha(static_cast<unsigned char>(out[letter])) == 0) ++letter;
  out = strx::Lower(out.substr(letter));
  if (out.empty()) return "dataset";
  // Cutting at 64 can leave a trailing "_", which is trimmed again.
  if (out.size() > 64) out = std::string(strx::TrimAny(out.substr(0, 64), "_"));
  if (out.empty() || !std::regex_match(out, GeoNodeNameRule())) return "dataset";
  return out;
}

// Fails only when the base URL does not normalize. Password auth sends Basic only when a username
// is set; any other auth type sends Bearer with the token, or with the password when the token is
// blank, and no header when both are blank.
mirelo::Result<publishing::Settings> Client::Settings() const {
  publishing::Settings s;
  MIRELO_ASSIGN_OR_RETURN(s.base_url, NormalizeBaseURL(base_url));
  if (strx::Lower(strx::TrimSpace(auth_type)) == "password") {
    if (!strx::IsBlank(username)) s.headers.push_back(publishing::BasicAuth(username, password));
  } else {
    std::string t = strx::Trim(token);
    if (t.empty()) t = strx::Trim(password);
    if (!t.empty()) s.headers.push_back(publishing::BearerAuth(t));
  }
  s.connect_timeout = connect_timeout;
  s.header_timeout = header_timeout;
  s.max_bytes = max_bytes;
  s.max_redirects = max_redirects;
  s.guard = guard;
  return s;
}

// Settings are rebuilt on each call, so changes to the client's fields apply to the next request;
// a zero or negative timeout becomes 60 seconds.
mirelo::Result<publishing::Answer> Client::Send(const ctx::Context& c,
                                                publishing::Call call) const {
  MIRELO_ASSIGN_OR_RETURN(publishing::Settings s, Settings());
  if (call.timeout.count() <= 0) call.timeout = milliseconds(60000);
  return publishing::Do(c, GeoNodeProfile(), s, call);
}

mirelo::Result<std::string> Client::GetJSON(const ctx::Context& c, std::string path,
                                            Query query) const {
  publishing::Call call;
  call.path = std::move(path);
  call.query = std::move(query);
  call.timeout = timeout;
  MIRELO_ASSIGN_OR_RETURN(publishing::Answer a, Send(c, std::move(call)));
  // An answer that looks like HTML is refused as "invalid_geonode", which ListVectorResources
  // treats like not found.
  if (publishing::LooksLikeHTML(a.body)) return Fail(GeoNodeNotAPI());
  return std::move(a.body);
}

// Tries resources, then datasets on not found; both not found means an unsupported version, and
// other errors are returned as they are. A blank or non-JSON answer is not an API. Only then are
// the current user and the capabilities read, in that order, and a failure of either ends the
// call.
mirelo::Result<std::pair<User, Capabilities>> Client::Authenticate(const ctx::Context& c) const {
  auto body = GetJSON(c, "/api/v2/resources/", {{"page_size", "1"}});
  if (!body && NotFound(body.error())) {
    body = GetJSON(c, "/api/v2/datasets/", {{"page_size", "1"}});
    if (!body && NotFound(body.error())) {
      return Fail(Error::New("invalid_geonode",
                             "This GeoNode version is not supported. Mirelo requires GeoNode 4.2 "
                             "or later with API v2."));
    }
  }
  if (!body) return Fail(body.error());
  if (strx::IsBlank(*body) || ParseBody(*body).is_discarded()) return Fail(GeoNodeNotAPI());
  MIRELO_ASSIGN_OR_RETURN(User user, GetCurrentUser(c));
  MIRELO_ASSIGN_OR_RETURN(Capabilities caps, DetectCapabilities(c));
  return std::make_pair(std::move(user), caps);
}

mirelo::Result<std::pair<User, Capabilities>> Client::TestConnection(const ctx::Context& c) const {
  MIRELO_ASSIGN_OR_RETURN(auto found, Authenticate(c));
  // Beyond Authenticate, the upload capability is required.
  if (!found.second.upload) {
    return Fail(Error::New("invalid_geonode",
                           "This GeoNode version does not support dataset upload through the API."));
  }
  return found;
}

// With a configured username, asks for users filtered by it and returns the first case-insensitive
// match. Without a match, no users is an authentication failure, a single user is returned as it
// is, and several give a User with id 0 and the configured name. Without a username, one user is
// returned, none fails and several give the first.
mirelo::Result<User> Client::GetCurrentUser(const ctx::Context& c) const {
  const std::string name = strx::Trim(username);
  Query q = {{"page_size", "30"}};
  if (!name.empty()) q.emplace_back("filter{username}", name);
  MIRELO_ASSIGN_OR_RETURN(std::string body, GetJSON(c, "/api/v2/users/", std::move(q)));
  std::vector<User> users = ParseUsers(body);
  if (!name.empty()) {
    for (const User& u : users) {
      if (strx::EqualFold(u.username, name)) return u;
    }
    if (users.empty()) {
      return Fail(Error::New("geonode_auth_failed", "GeoNode authentication failed."));
    }
  }
  if (users.size() == 1) return users[0];
  if (users.empty()) {
    return Fail(
        Error::New("geonode_auth_failed", "GeoNode did not return the authenticated user."));
  }
  if (!name.empty()) return User{0, name};
  return users[0];
}

mirelo::Result<Capabilities> Client::DetectCapabilities(const ctx::Context& c) const {
  Capabilities caps;
  // The probes go through Send, not GetJSON, so an HTML answer counts as success here.
  auto probe = [&](const char* path) {
    publishing::Call call;
    call.path = path;
    call.query = {{"page_size", "1"}};
    call.timeout = timeout;
    return Send(c, std::move(call));
  };
  auto ends = [](const Error& err, std::initializer_list<const char*> codes) {
    for (const char* code : codes) {
      if (encerr::HasCode(err, code)) return true;
    }
    return false;
  };
  // Auth, access, reach and timeout failures of the upload probe end detection. Success or 405
  // means the upload endpoint exists; its flags come from the lower-cased body containing the
  // quoted keys, and when neither key is seen, a 405 included, upload_action is assumed. Any other
  // error, such as not found, does not set upload.
  auto upload = probe("/api/v2/uploads/upload/");
  if (!upload && ends(upload.error(), {"geonode_auth_failed", "geonode_access_denied",
                                       "geonode_unreachable", "timeout"})) {
    return Fail(upload.error());
  }
  if (upload || publishing::HasStatus(upload.error(), 405)) {
    caps.upload = true;
    const std::string lower = upload ? strx::Lower(upload->body) : "";
    caps.upload_action = lower.find("\"action\"") != std::string::npos;
    caps.overwrite_flag = lower.find("\"overwrite_existing_layer\"") != std::string::npos;
    if (!caps.upload_action && !caps.overwrite_flag) caps.upload_action = true;
  }
  auto exec = probe("/api/v2/executionrequest/");
  // Access denied is not in this list, so a denied execution-request probe still counts as
  // present: any outcome except not found does.
  if (!exec && ends(exec.error(), {"geonode_auth_failed", "geonode_unreachable", "timeout"})) {
    return Fail(exec.error());
  }
  caps.execution_request = exec || publishing::HasStatus(exec.error(), 405) ||
                           !NotFound(exec.error());
  // Categories count only on a successful, non-blank, non-HTML JSON answer; their failure does not
  // end detection.
  auto categories = probe("/api/v2/categories/");
  caps.categories = categories && !publishing::LooksLikeHTML(categories->body) &&
                    !ParseBody(categories->body).is_discarded() &&
                    !strx::IsBlank(categories->body);
  auto keywords = probe("/api/v2/keywords/");
  // Only a not-found keyword probe clears keywords; any other outcome leaves the field as
  // Capabilities sets it.
  if (!keywords && NotFound(keywords.error())) caps.keywords = false;
  // The last detection is kept in caps_ as well as returned.
  caps_ = caps;
  return caps;
}

// A site without the categories endpoint gives an empty list rather than an error.
mirelo::Result<std::vector<Category>> Client::ListCategories(const ctx::Context& c) const {
  auto body = GetJSON(c, "/api/v2/categories/", {{"page_size", "200"}});
  if (!body) {
    if (NotFound(body.error())) return std::vector<Category>{};
    return Fail(body.error());
  }
  return ParseCategories(*body);
}

// A blank name returns nothing without a request. The resources search, filtered to datasets and
// the name, must contain a case-insensitive exact name match; if it has none or is not found, the
// datasets search decides, and its not found also means nothing.
mirelo::Result<std::optional<Resource>> Client::FindResource(const ctx::Context& c,
                                                             std::string_view name) const {
  const std::string n = strx::Trim(name);
  if (n.empty()) return std::optional<Resource>();
  auto match = [&n](const std::string& body) -> std::optional<Resource> {
    for (Resource& r : ParseResources(body)) {
      if (strx::EqualFold(r.name, n)) return std::move(r);
    }
    return std::nullopt;
  };
  auto body = GetJSON(c, "/api/v2/resources/",
                      {{"page_size", "20"}, {"filter{resource_type}", "dataset"}, {"filter{name}", n}});
  if (body) {
    if (auto r = match(*body)) return r;
  } else if (!NotFound(body.error())) {
    return Fail(body.error());
  }
  auto datasets = GetJSON(c, "/api/v2/datasets/", {{"page_size", "20"}, {"filter{name}", n}});
  if (datasets) return match(*datasets);
  if (!NotFound(datasets.error())) return Fail(datasets.error());
  return std::optional<Resource>();
}

// Tries the three queries in order, moving on only after not found or "invalid_geonode" (an HTML
// answer included); other errors stop. If the last is still not found the list is empty. A page
// that parses to nothing gets one more datasets request whose errors are ignored; then only vector
// resources are kept.
mirelo::Result<std::vector<Resource>> Client::ListVectorResources(const ctx::Context& c) const {
  auto fallback = [](const Error& err) {
    return encerr::HasCode(err, "geonode_not_found") || encerr::HasCode(err, "invalid_geonode");
  };
  const std::pair<const char*, Query> attempts[] = {
      {"/api/v2/resources/", {{"page_size", "200"}, {"filter{resource_type.in}", "dataset,layer"}}},
      {"/api/v2/resources/", {{"page_size", "200"}}},
      {"/api/v2/datasets/", {{"page_size", "200"}}},
  };
  mirelo::Result<std::string> body = Fail(ResourceNotFound());
  for (const auto& [path, query] : attempts) {
    body = GetJSON(c, path, query);
    if (body || !fallback(body.error())) break;
  }
  if (!body) {
    if (NotFound(body.error())) return std::vector<Resource>{};
    return Fail(body.error());
  }
  std::vector<Resource> page = ParseResources(*body);
  if (page.empty()) {
    if (auto datasets = GetJSON(c, "/api/v2/datasets/", {{"page_size", "200"}})) {
      page = ParseResources(*datasets);
    }
  }
  std::vector<Resource> out;
  for (Resource& r : page) {
    if (IsVectorResource(r)) out.push_back(std::move(r));
  }
  return out;
}

// A non-positive id is not found without a request. A body that gives no resource with a positive
// id still succeeds, with a Resource holding only the requested id.
mirelo::Result<Resource> Client::GetResource(const ctx::Context& c, int64_t id) const {
  if (id <= 0) return Fail(ResourceNotFound());
  const std::string n = std::to_string(id);
  auto body = GetJSON(c, "/api/v2/resources/" + n + "/", {});
  if (!body && NotFound(body.error())) body = GetJSON(c, "/api/v2/datasets/" + n + "/", {});
  if (!body) return Fail(body.error());
  std::optional<Resource> r = ParseResourceObject(*body);
  if (r && r->id > 0) return *r;
  Resource only;
  only.id = id;
  return only;
}

mirelo::Result<std::string> Client::GeoServerURL() const {
  MIRELO_ASSIGN_OR_RETURN(std::string base, NormalizeBaseURL(base_url));
  while (base.ends_with("/")) base.pop_back();
  return base + "/geoserver";
}

// Gives "" when the base address does not normalize or parse.
std::string Client::Host() const {
  auto base = NormalizeBaseURL(base_url);
  if (!base) return "";
  auto url = security::ParseURL(*base);
  return url ? url->host : "";
}

std::string Client::AbsoluteURL(std::string_view link) const {
  const std::string l = strx::Trim(link);
  if (l.empty()) return "";
  auto base = NormalizeBaseURL(base_url);
  if (l.starts_with("http://") || l.starts_with("https://")) {
    auto target = security::ParseURL(l);
    if (!target || !base) return "";
    auto home = security::ParseURL(*base);
    if (!home || !strx::EqualFold(target->Hostname(), home->Hostname())) return "";
    return l;
  }
  if (!base) return "";
  std::string b = *base;
  if (b.ends_with("/")) b.pop_back();
  if (l.starts_with("/")) return b + l;
  return b + "/" + CleanSlashPath(l);
}

}  // namespace mirelo::geonodeclient
