/*
 * Holds the JSON and GeoJSON helpers the import steps share. ParseDocument bounds nesting before
 * parsing and makes every number a double. WalkGeometries and WalkGeometry reach each
 * non-collection geometry through collections, features and geometry collections, tagging it with
 * its feature index. MapCoordinates rebuilds a coordinates tree, sending each leaf to a callback
 * along with its path. AsFeatureCollection wraps any accepted shape into one FeatureCollection,
 * and ValidateFeatureCollection checks the end result; failures are plain messages that callers
 * prefix.
 */
#include <cmath>

#include <nlohmann/json.hpp>

#include "aiimport/steps.h"
#include "encerr/quote.h"
#include "jsonx/marshal.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::aiimport {

namespace {

using nlohmann::json;

bool IsGeometryType(std::string_view t) {
  return t == "Point" || t == "LineString" || t == "Polygon" || t == "MultiPoint" ||
         t == "MultiLineString" || t == "MultiPolygon" || t == "GeometryCollection";
}

// The object's "type" when it is a string, else empty.
std::string_view TypeOf(const json& v) {
  if (!v.is_object()) return {};
  auto it = v.find("type");
  if (it == v.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool HasFeaturesArray(const json& v) {
  auto it = v.find("features");
  return it != v.end() && it->is_array();
}

json NewFeatureCollection(json features) {
  return json{{"type", "FeatureCollection"}, {"features", std::move(features)}};
}

json NewFeature(json geometry) {
  return json{{"type", "Feature"}, {"properties", json::object()}, {"geometry", std::move(geometry)}};
}

// A missing or null features member becomes an empty array; the object's other members are kept.
Result<json> CollectionAsIs(json obj) {
  auto it = obj.find("features");
  if (it == obj.end() || it->is_null()) {
    obj["features"] = json::array();
    return obj;
  }
  if (!it->is_array()) return Fail("FeatureCollection features is not an array");
  return obj;
}

// A feature that is not an object, or has no object geometry, is skipped without error.
Status WalkFeature(int index, json& feature, const GeometryVisitor& visit) {
  if (!feature.is_object()) return Ok();
  auto it = feature.find("geometry");
  if (it == feature.end() || !it->is_object()) return Ok();
  return WalkGeometry(*it, index, visit);
}

// An array of two to four items whose first is not an array counts as a position, and its items go
// to leaf; other arrays recurse. In a LineString [["1","2"],...], "1" reaches leaf as
// geometry.coordinates[0][0]. A non-array value goes to leaf at the given path itself.
Result<json> MapCoordinatesAt(const json& v, const std::string& path, const LeafFunc& leaf) {
  if (!v.is_array()) return leaf(path, v);
  json out = json::array();
  const bool position = IsPosition(v);
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string p = path + "[" + std::to_string(i) + "]";
    Result<json> r = position ? leaf(p, v[i]) : MapCoordinatesAt(v[i], p, leaf);
    if (!r) return r;
    out.push_back(std::move(*r));
  }
  return out;
}

bool ParseDecimalOrSpecial(std::string_view t, double& out) {
  std::string_view s = t;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A sign is allowed before the words too, and letter case is ignored, so "-Infinity" and "NAN"
  // are accepted.
  if (strx::EqualFold(s, "nan")) {
    out = std::nan("");
    return true;
  }
  if (strx::EqualFold(s, "inf") || strx::EqualFold(s, "infinity")) {
    out = neg ? -INFINITY : INFINITY;
    return true;
  }
  // Only plain decimal notation beyond the words; hexadecimal literals and
  // other forms are not coordinates.
  size_t i = 0;
  bool digits = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t exp = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // An exponent marker needs digits after it: "1e" and "1e+" fail, while "4e1" passes.
    if (i == exp) return false;
  }
  if (i != s.size()) return false;
  // The checked text is then parsed in full, sign included, by the shared float parser.
  auto v = jsonx::ParseFloat(t);
  if (!v) return false;
  out = *v;
  return true;
}

}  // namespace

// Only double-quoted strings count as strings, and closers at depth zero are ignored. The result
// is the deepest level reached: "[[]]" gives 2, and the test's 5000 opening brackets give 5000.
int JSONNestingDepth(std::string_view t) {
  int depth = 0;
  int max_depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : t) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      max_depth = std::max(max_depth, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return max_depth;
}

Result<json> ParseDocument(std::string_view text) {
  // The depth check runs on the raw text before parsing, so an over-deep document is refused
  // before the parser recurses into it.
  if (JSONNestingDepth(text) > kMaxNestingDepth) {
    return Fail("JSON nesting exceeds the limit of " + std::to_string(kMaxNestingDepth) +
                " levels");
  }
  // Every number becomes a double, as the value model of a run says.
  json::parser_callback_t as_double = [](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::value &&
        (parsed.is_number_integer() || parsed.is_number_unsigned())) {
      // An integer such as 8900000 is stored as 8900000.0; the test expectation shows it still
      // written back without a fraction.
      parsed = parsed.get<double>();
    }
    return true;
  };
  // The parser would skip a byte-order mark; strict JSON has none, and only
  // the extraction steps look past one.
  if (text.starts_with("\xEF\xBB\xBF")) return Fail("source is not valid JSON");
  // With exceptions turned off, malformed text yields a discarded value instead of throwing.
  json doc = json::parse(text, as_double, false);
  if (doc.is_discarded()) return Fail("source is not valid JSON");
  return doc;
}

// Gives the names used in error messages. All three number kinds share one name.
std::string TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "float64";
    case json::value_t::string: return "string";
    case json::value_t::array: return "[]interface {}";
    case json::value_t::object: return "map[string]interface {}";
    default: return v.type_name();
  }
}

// The first error stops the walk. Arrays are walked element by element, and a FeatureCollection
// numbers its features from 0. A lone Feature or bare geometry is feature 0, and other objects are
// passed over.
Status WalkGeometries(json& v, const GeometryVisitor& visit) {
  if (v.is_array()) {
    for (json& el : v) MIRELO_RETURN_IF_ERROR(WalkGeometries(el, visit));
    return Ok();
  }
  if (!v.is_object()) return Ok();
  const std::string_view t = TypeOf(v);
  if (t == "FeatureCollection") {
    auto it = v.find("features");
    if (it == v.end() || !it->is_array()) return Ok();
    int i = 0;
    for (json& f : *it) MIRELO_RETURN_IF_ERROR(WalkFeature(i++, f, visit));
    return Ok();
  }
  if (t == "Feature") return WalkFeature(0, v, visit);
  if (IsGeometryType(t)) return WalkGeometry(v, 0, visit);
  return Ok();
}

Status WalkGeometry(json& g, int feature, const GeometryVisitor& visit) {
  // Everything except a GeometryCollection goes to visit, even a geometry without coordinates. A
  // collection's members keep their owner's feature index.
  if (TypeOf(g) != "GeometryCollection") return visit(feature, g);
  auto it = g.find("geometries");
  if (it == g.end() || !it->is_array()) return Ok();
  for (json& member : *it) {
    // A non-object member fails the walk, while a missing geometries array is accepted.
    if (!member.is_object()) return Fail("invalid geometry collection member");
    MIRELO_RETURN_IF_ERROR(WalkGeometry(member, feature, visit));
  }
  return Ok();
}

bool IsPosition(const json& a) {
  return a.is_array() && a.size() >= 2 && a.size() <= 4 && !a[0].is_array();
}

Result<json> MapCoordinates(const json& v, const std::string& path, const LeafFunc& leaf) {
  return MapCoordinatesAt(v, path, leaf);
}

Result<std::string> DecodeDecimalCharCodes(std::string_view encoded, int width,
                                           std::string_view sep) {
  const std::string_view t = strx::TrimUnicodeSpace(encoded);
  if (t.empty()) return Fail("empty encoded coordinate");
  if (width < 2) return Fail("invalid decoder width");
  const size_t w = static_cast<size_t>(width);
  // Without a separator the length must divide evenly by the width: seven characters at width 4
  // fail here, before any code is read.
  if (sep.empty() && t.size() % w != 0) {
    return Fail("encoded length " + std::to_string(t.size()) + " is not a multiple of width " +
                std::to_string(width) +
                "; if character codes are delimited, set decoder.separator");
  }
  std::string out;
  out.reserve(t.size() / (w + sep.size()) + 1);
  size_t i = 0;
  bool first = true;
  while (i < t.size()) {
    // The separator is required only between codes. With separator "1", "004510048" decodes to
    // "-0"; a digit separator stays unambiguous because every code has a fixed width.
    if (!first && !sep.empty()) {
      if (t.substr(i, sep.size()) != sep) {
        return Fail("expected separator " + encerr::Quote(sep) + " at offset " + std::to_string(i));
      }
      i += sep.size();
      // A trailing separator is an error, not an empty code.
      if (i >= t.size()) return Fail("encoded coordinate ended after separator");
    }
    first = false;
    if (i + w > t.size()) return Fail("truncated character code at offset " + std::to_string(i));
    int code = 0;
    for (size_t k = i; k < i + w; ++k) {
      if (t[k] < '0' || t[k] > '9') return Fail("encoded coordinate is not decimal character codes");
      code = code * 10 + (t[k] - '0');
    }
    // Codes outside 32 to 126 fail, so control characters never reach the number parser.
    if (code < 32 || code > 126) return Fail("decoded coordinate character is not printable ASCII");
    out += static_cast<char>(code);
    i += w;
  }
  return out;
}

Result<double> CoerceNumber(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return Fail("coordinate has unsupported type " + TypeName(v));
  const std::string& s = v.get_ref<const std::string&>();
  double out = 0;
  // The string is trimmed before parsing, but the error quotes it as given. Other types fail with
  // their name, as in "coordinate has unsupported type bool".
  if (!ParseDecimalOrSpecial(strx::TrimUnicodeSpace(s), out)) {
    return Fail("coordinate " + encerr::Quote(s) + " is not numeric");
  }
  return out;
}

bool LooksLikeCoordinateText(std::string_view text) {
  const std::string_view t = strx::TrimUnicodeSpace(text);
  if (t.empty() || t.size() > 40) return false;
  double v = 0;
  if (!ParseDecimalOrSpecial(t, v)) return false;
  // Plain digit strings count only up to 12 characters, so a 16-digit run of character codes is
  // not taken for a number. "51.507" or "4e1" counts at any length up to 40.
  return t.find_first_of(".eE") != std::string_view::npos || t.size() <= 12;
}

bool IsGeoJSONLike(const json& v) {
  // An array is judged by its first element alone, and an empty array is not GeoJSON-like.
  if (v.is_array()) return !v.empty() && IsGeoJSONLike(v[0]);
  if (!v.is_object()) return false;
  const std::string_view t = TypeOf(v);
  if (t == "FeatureCollection" || t == "Feature" || IsGeometryType(t)) return true;
  return HasFeaturesArray(v);
}

Result<json> AsFeatureCollection(json v) {
  if (v.is_object()) {
    const std::string t(TypeOf(v));
    if (t == "Feature") return NewFeatureCollection(json::array({std::move(v)}));
    if (t == "FeatureCollection") return CollectionAsIs(std::move(v));
    if (HasFeaturesArray(v)) {
      // Any other object with a features array is relabeled as a FeatureCollection and keeps its
      // other members.
      v["type"] = "FeatureCollection";
      return v;
    }
    if (IsGeometryType(t)) return NewFeatureCollection(json::array({NewFeature(std::move(v))}));
    return Fail("JSON object is not GeoJSON");
  }
  if (!v.is_array()) return Fail("normalized value is not GeoJSON");
  // A one-element array holding a FeatureCollection keeps that collection as it is.
  if (v.size() == 1 && TypeOf(v[0]) == "FeatureCollection") {
    return CollectionAsIs(std::move(v[0]));
  }
  // Otherwise items are flattened. Features are kept, collections contribute their features, and
  // bare geometries get a feature with empty properties. Any other item fails the whole call, and
  // an empty array gives an empty collection.
  json features = json::array();
  for (json& el : v) {
    if (!el.is_object()) return Fail("array item is not a GeoJSON object");
    const std::string_view t = TypeOf(el);
    if (t == "Feature") {
      features.push_back(std::move(el));
    } else if (t == "FeatureCollection") {
      auto it = el.find("features");
      if (it != el.end() && it->is_array()) {
        for (json& f : *it) features.push_back(std::move(f));
      }
    } else if (IsGeometryType(t)) {
      features.push_back(NewFeature(std::move(el)));
    } else {
      return Fail("array item is not a GeoJSON Feature");
    }
  }
  return NewFeatureCollection(std::move(features));
}

Status AssertNumericCoordinates(json& geometry) {
  // The walk's feature index goes unused here; ValidateFeatureCollection adds the index to the
  // message itself.
  return WalkGeometry(geometry, 0, [](int, json& g) -> Status {
    auto it = g.find("coordinates");
    if (it == g.end()) return Ok();
    auto r = MapCoordinates(*it, "geometry.coordinates",
                            [](const std::string& path, const json& leaf) -> Result<json> {
                              // Only numbers pass. A leftover string gets its own message naming
                              // the path, as in geometry.coordinates[0] for a Point.
                              if (leaf.is_number()) return leaf;
                              if (leaf.is_string()) {
                                return Fail("coordinates remain strings after normalization at " +
                                            path);
                              }
                              return Fail("coordinates have unsupported type " + TypeName(leaf) +
                                          " at " + path);
                            });
    if (!r) return Fail(r.error());
    return Ok();
  });
}

Status ValidateFeatureCollection(const json& fc) {
  if (fc.is_null()) return Fail("missing FeatureCollection");
  if (TypeOf(fc) != "FeatureCollection") return Fail("result is not a FeatureCollection");
  auto it = fc.find("features");
  if (it == fc.end() || !it->is_array()) return Fail("FeatureCollection features is not an array");
  for (size_t i = 0; i < it->size(); ++i) {
    const json& f = (*it)[i];
    const std::string idx = std::to_string(i);
    if (!f.is_object()) return Fail("feature " + idx + " is invalid");
    const std::string_view t = TypeOf(f);
    // A feature with no type string is accepted; only a different type fails.
    if (!t.empty() && t != "Feature") return Fail("feature " + idx + " has type " + std::string(t));
    auto g = f.find("geometry");
    // A missing or non-object geometry is not checked.
    if (g != f.end() && g->is_object()) {
      // The check only reads; the walk's visitor type is shared with the
      // steps that rewrite coordinates in place.
      Status s = AssertNumericCoordinates(const_cast<json&>(*g));
      if (!s) return Fail("feature " + idx + ": " + s.error().Text());
    }
  }
  return Ok();
}

}  // namespace mirelo::aiimport
