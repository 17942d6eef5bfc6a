#include "bq/geometry.h"

#include <charconv>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "encerr/quote.h"
#include "jsonx/marshal.h"
#include "strx/ascii.h"

namespace mirelo::bq {
namespace {

using encerr::Error;
using json = nlohmann::json;

Error GeometryError(std::string message) {
  return Error::New("bigquery_geometry", std::move(message));
}

bool CoordsHaveZ(const json& v) {
  if (!v.is_array() || v.empty()) return false;
  if (v.front().is_number()) return v.size() > 2;
  for (const json& e : v) {
    if (CoordsHaveZ(e)) return true;
  }
  return false;
}

double ToFloat(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    return jsonx::ParseFloat(v.get_ref<const std::string&>()).value_or(0);
  }
  return 0;
}

// The shortest text that reads back as the same double, in plain decimal
// notation: GEOGRAPHY text parsers do not all accept exponents.
std::string NumberText(double v) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v,
                                 std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

std::string Position(const json& v) {
  if (!v.is_array() || v.size() < 2) return "0 0";
  return NumberText(ToFloat(v[0])) + " " + NumberText(ToFloat(v[1]));
}

std::string Sequence(const json& v) {
  std::string out;
  if (!v.is_array()) return out;
  for (const json& e : v) {
    if (!out.empty()) out += ", ";
    if (e.is_array() && !e.empty() && e.front().is_number()) {
      out += Position(e);
    } else {
      out += "(" + Position(e) + ")";
    }
  }
  return out;
}

std::string Rings(const json& v, int depth) {
  std::string out;
  if (!v.is_array()) return out;
  for (const json& e : v) {
    if (!out.empty()) out += ", ";
    out += "(" + (depth <= 1 ? Sequence(e) : Rings(e, depth - 1)) + ")";
  }
  return out;
}

bool IsWKTSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f' || c == 0x85 || c == 0xA0;
}

// Letters of Latin-1 above 0x7F: ª µ º and À..ÿ without × and ÷.
bool IsWKTLetter(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  if (c < 0x80) return false;
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  return c >= 0xC0 && c != 0xD7 && c != 0xF7;
}

// Recursive descent over the WKT grammar; failures are the parser's
// reasons, wrapped into the caller's error at the top.
class WKTParser {
 public:
  explicit WKTParser(std::string_view text) : text_(text) {}

  Result<json> Geometry() {
    SkipSpace();
    std::string word = Word();
    if (word.empty()) return Fail(Error("missing type"));
    SkipSpace();
    std::string next = PeekWord();
    std::string upper_next = strx::Upper(next);
    if (upper_next == "ZM" || upper_next == "Z" || upper_next == "M") {
      return Fail(Error("Z/M geometry is not supported"));
    }
    const std::string type = strx::Upper(word);
    const std::string name = GeoJSONName(type);
    if (upper_next == "EMPTY") {
      pos_ += next.size();
      return json{{"type", name.empty() ? "GeometryCollection" : name},
                  {"coordinates", json::array()}};
    }
    if (type == "POINT") {
      MIRELO_RETURN_IF_ERROR(Expect('('));
      MIRELO_ASSIGN_OR_RETURN(json p, Point());
      MIRELO_RETURN_IF_ERROR(Expect(')'));
      return json{{"type", name}, {"coordinates", p}};
    }
    if (type == "LINESTRING") {
      MIRELO_ASSIGN_OR_RETURN(json pts, Ring());
      return json{{"type", name}, {"coordinates", pts}};
    }
    if (type == "POLYGON" || type == "MULTILINESTRING") {
      MIRELO_ASSIGN_OR_RETURN(json rings, Rings());
      return json{{"type", name}, {"coordinates", rings}};
    }
    if (type == "MULTIPOINT") {
      MIRELO_ASSIGN_OR_RETURN(json pts, MultiPoint());
      return json{{"type", name}, {"coordinates", pts}};
    }
    if (type == "MULTIPOLYGON") {
      MIRELO_RETURN_IF_ERROR(Expect('('));
      json polys = json::array();
      while (true) {
        MIRELO_ASSIGN_OR_RETURN(json rings, Rings());
        polys.push_back(std::move(rings));
        if (!Accept(',')) break;
      }
      MIRELO_RETURN_IF_ERROR(Expect(')'));
      return json{{"type", name}, {"coordinates", polys}};
    }
    if (type == "GEOMETRYCOLLECTION") {
      MIRELO_RETURN_IF_ERROR(Expect('('));
      if (Accept(')')) return json{{"type", name}, {"geometries", nullptr}};
      json members = json::array();
      while (true) {
        MIRELO_ASSIGN_OR_RETURN(json g, Geometry());
        members.push_back(std::move(g));
        if (!Accept(',')) break;
      }
      MIRELO_RETURN_IF_ERROR(Expect(')'));
      return json{{"type", name}, {"geometries", members}};
    }
    return Fail(Error("unsupported WKT type " + word));
  }

 private:
  static std::string GeoJSONName(const std::string& upper) {
    static const std::pair<const char*, const char*> kNames[] = {
        {"POINT", "Point"},
        {"LINESTRING", "LineString"},
        {"POLYGON", "Polygon"},
        {"MULTIPOINT", "MultiPoint"},
        {"MULTILINESTRING", "MultiLineString"},
        {"MULTIPOLYGON", "MultiPolygon"},
        {"GEOMETRYCOLLECTION", "GeometryCollection"},
    };
    for (const auto& [wkt, name] : kNames) {
      if (upper == wkt) return name;
    }
    return "";
  }

  void SkipSpace() {
    while (pos_ < text_.size() &&
           IsWKTSpace(static_cast<unsigned char>(text_[pos_]))) {
      ++pos_;
    }
  }
  std::string PeekWord() const {
    size_t end = pos_;
    while (end < text_.size() &&
           IsWKTLetter(static_cast<unsigned char>(text_[end]))) {
      ++end;
    }
    return std::string(text_.substr(pos_, end - pos_));
  }
  std::string Word() {
    std::string w = PeekWord();
    pos_ += w.size();
    return w;
  }
  bool Accept(char c) {
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  Status Expect(char c) {
    if (Accept(c)) return Ok();
    return Fail(Error("expected " + encerr::QuoteRune(c)));
  }
  bool Peek(char c) {
    SkipSpace();
    return pos_ < text_.size() && text_[pos_] == c;
  }

  Result<double> Number() {
    SkipSpace();
    size_t start = pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      ++pos_;
    }
    size_t digits = pos_;
    while (pos_ < text_.size() &&
           ((text_[pos_] >= '0' && text_[pos_] <= '9') || text_[pos_] == '.')) {
      ++pos_;
    }
    if (pos_ == digits) return Fail(Error("expected number"));
    std::string_view run = text_.substr(start, pos_ - start);
    std::optional<double> v = jsonx::ParseFloat(run);
    if (!v) {
      return Fail(Error("strconv.ParseFloat: parsing " + encerr::Quote(run) +
                        ": invalid syntax"));
    }
    return *v;
  }

  Result<json> Point() {
    MIRELO_ASSIGN_OR_RETURN(double x, Number());
    MIRELO_ASSIGN_OR_RETURN(double y, Number());
    SkipSpace();
    if (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) {
        return Fail(Error("Z coordinates are not supported"));
      }
    }
    return json::array({x, y});
  }

  Result<json> PointList() {
    json out = json::array();
    while (true) {
      MIRELO_ASSIGN_OR_RETURN(json p, Point());
      out.push_back(std::move(p));
      if (!Accept(',')) break;
    }
    return out;
  }

  Result<json> Ring() {
    MIRELO_RETURN_IF_ERROR(Expect('('));
    MIRELO_ASSIGN_OR_RETURN(json pts, PointList());
    MIRELO_RETURN_IF_ERROR(Expect(')'));
    return pts;
  }

  Result<json> Rings() {
    MIRELO_RETURN_IF_ERROR(Expect('('));
    json out = json::array();
    while (true) {
      MIRELO_ASSIGN_OR_RETURN(json ring, Ring());
      out.push_back(std::move(ring));
      if (!Accept(',')) break;
    }
    MIRELO_RETURN_IF_ERROR(Expect(')'));
    return out;
  }

  Result<json> MultiPoint() {
    MIRELO_RETURN_IF_ERROR(Expect('('));
    json out = json::array();
    if (Peek('(')) {
      while (true) {
        MIRELO_RETURN_IF_ERROR(Expect('('));
        MIRELO_ASSIGN_OR_RETURN(json p, Point());
        MIRELO_RETURN_IF_ERROR(Expect(')'));
        out.push_back(std::move(p));
        if (!Accept(',')) break;
      }
    } else {
      MIRELO_ASSIGN_OR_RETURN(out, PointList());
    }
    MIRELO_RETURN_IF_ERROR(Expect(')'));
    return out;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

bool HasZ(const json& geometry) {
  if (!geometry.is_object()) return false;
  if (auto it = geometry.find("coordinates"); it != geometry.end()) {
    return CoordsHaveZ(*it);
  }
  if (auto it = geometry.find("geometries");
      it != geometry.end() && it->is_array()) {
    for (const json& g : *it) {
      if (HasZ(g)) return true;
    }
  }
  return false;
}

Result<std::string> GeoJSONToWKT(const json& geometry) {
  if (geometry.is_null()) return std::string();
  if (!geometry.is_object()) {
    return Fail(GeometryError("Geometry is not valid GeoJSON."));
  }
  if (HasZ(geometry)) {
    return Fail(GeometryError(
        "BigQuery GEOGRAPHY is 2D (longitude/latitude). This geometry has Z "
        "coordinates. Remove Z values before sending to BigQuery."));
  }
  std::string type;
  if (auto it = geometry.find("type"); it != geometry.end() && it->is_string()) {
    type = strx::Trim(it->get_ref<const std::string&>());
  }
  const std::string lower = strx::Lower(type);
  if (lower == "geometrycollection") {
    std::string parts;
    if (auto it = geometry.find("geometries");
        it != geometry.end() && it->is_array()) {
      for (const json& g : *it) {
        MIRELO_ASSIGN_OR_RETURN(std::string wkt, GeoJSONToWKT(g));
        if (wkt.empty()) continue;
        if (!parts.empty()) parts += ", ";
        parts += wkt;
      }
    }
    if (parts.empty()) return std::string("GEOMETRYCOLLECTION EMPTY");
    return "GEOMETRYCOLLECTION (" + parts + ")";
  }
  static const json kNone;
  auto cit = geometry.find("coordinates");
  const json& c = cit != geometry.end() ? *cit : kNone;
  if (type.empty()) {
    return Fail(GeometryError("Geometry is missing a GeoJSON type."));
  }
  struct Form {
    const char* type;
    const char* word;
  };
  static constexpr Form kForms[] = {
      {"point", "POINT"},
      {"linestring", "LINESTRING"},
      {"multipoint", "MULTIPOINT"},
      {"polygon", "POLYGON"},
      {"multilinestring", "MULTILINESTRING"},
      {"multipolygon", "MULTIPOLYGON"},
  };
  for (const Form& f : kForms) {
    if (lower != f.type) continue;
    // A GeoJSON empty geometry is written as the WKT empty form of its
    // type, which BigQuery reads as an empty GEOGRAPHY.
    if (c.is_array() && c.empty()) return std::string(f.word) + " EMPTY";
    if (lower == "point") return "POINT (" + Position(c) + ")";
    if (lower == "linestring" || lower == "multipoint") {
      return std::string(f.word) + " (" + Sequence(c) + ")";
    }
    int depth = lower == "multipolygon" ? 2 : 1;
    return std::string(f.word) + " (" + Rings(c, depth) + ")";
  }
  return Fail(Error::New(
      "bigquery_geometry",
      "BigQuery GEOGRAPHY cannot represent " + type + " geometry.",
      {{"type", type}}));
}

Result<json> WKTToGeoJSON(std::string_view text) {
  if (strx::IsBlank(text)) return json(nullptr);
  WKTParser parser(text);
  Result<json> g = parser.Geometry();
  if (!g) {
    return Fail(Error::New("bigquery_geometry",
                           "A GEOGRAPHY value could not be read.",
                           {{"detail", g.error().Text()}}));
  }
  return g;
}

}  // namespace mirelo::bq
