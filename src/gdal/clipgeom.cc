// Clip polygons: the canonical one-feature document, a small WKT reader and
// reprojection between EPSG codes through ogr2ogr.
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dataset/crs.h"
#include "gdal/errors.h"
#include "gdal/preview.h"
#include "gdal/tools.h"
#include "jsonx/marshal.h"
#include "strx/ascii.h"

namespace mirelo::gdal {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Upper bound of 256 KiB, applied both to the clip GeoJSON accepted and to the reprojected GeoJSON
// read back.
constexpr size_t kClipMaxBytes = 262144;

// The single error used for every shape or parse refusal in these readers, so callers see one
// message whatever went wrong.
encerr::Error NotPolygon() { return encerr::Error("clip geometry must be a polygon"); }

// Wraps a geometry in a one-feature FeatureCollection with empty properties. It serialises with
// jsonx::Marshal and falls back to nlohmann's dump when Marshal fails, so text is always returned.
std::string Canonical(const json& geometry) {
  json doc = {{"type", "FeatureCollection"},
              {"features", json::array({{{"type", "Feature"},
                                         {"properties", json::object()},
                                         {"geometry", geometry}}})}};
  auto m = jsonx::Marshal(doc);
  return m ? *m : doc.dump();
}

// A cursor over a borrowed string_view, so the viewed string must outlive the reader. Peek reads
// s_[i_] unchecked, so callers test AtEnd first.
class WKTReader {
 public:
  explicit WKTReader(std::string_view s) : s_(s) {}
  void SkipWS() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek() const { return s_[i_]; }
  void Advance() { ++i_; }
  void Seek(size_t p) { i_ = p; }
  std::string_view Rest() const { return s_.substr(i_); }

  // Scans the longest run of digits, signs, dots and exponent letters, then requires from_chars to
  // consume all of it. A token like "1-2" or "1e" therefore fails instead of yielding a prefix. A
  // leading '+' is stepped over because from_chars refuses it; for example "+3.5" parses as 3.5.
  // The token is copied so the end pointer lies within one buffer.
  bool Number(double* out) {
    SkipWS();
    size_t start = i_;
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) ||
                              s_[i_] == '+' || s_[i_] == '-' || s_[i_] == '.' ||
                              s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
    }
    if (i_ == start) return false;
    std::string tok(s_.substr(start, i_ - start));
    const char* b = tok.c_str();
    if (*b == '+') ++b;
    auto r = std::from_chars(b, tok.c_str() + tok.size(), *out);
    return r.ec == std::errc() && r.ptr == tok.c_str() + tok.size();
  }

  // Parses "(x y, x y, ...)" into [[x,y],...] and skips commas wherever they appear. Fewer than
  // three points fail, and closure is not checked, so "(0 0, 1 0, 1 1)" yields three points.
  bool Ring(json* ring) {
    SkipWS();
    if (AtEnd() || Peek() != '(') return false;
    Advance();
    *ring = json::array();
    while (true) {
      SkipWS();
      if (AtEnd()) return false;
      if (Peek() == ')') {
        Advance();
        break;
      }
      if (Peek() == ',') {
        Advance();
        continue;
      }
      double x, y;
      if (!Number(&x)) return false;
      // Only white space between x and y.
      if (AtEnd() || !std::isspace(static_cast<unsigned char>(Peek()))) return false;
      if (!Number(&y)) return false;
      ring->push_back(json::array({x, y}));
    }
    return ring->size() >= 3;
  }

  // Parses "(ring, ring, ...)" into an array of rings. Any ring that fails makes the whole list
  // fail.
  bool RingList(json* rings) {
    SkipWS();
    if (AtEnd() || Peek() != '(') return false;
    Advance();
    *rings = json::array();
    while (true) {
      SkipWS();
      if (AtEnd()) return false;
      if (Peek() == ')') {
        Advance();
        return true;
      }
      if (Peek() == ',') {
        Advance();
        continue;
      }
      json ring;
      if (!Ring(&ring)) return false;
      rings->push_back(std::move(ring));
    }
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// The tag is tested on an upper-cased copy so case does not matter, while coordinates are read
// from the original text. The reader starts at the first '(', so text between the tag and the
// paren is not examined.
Result<std::string> WKTToFeatureCollection(std::string_view wkt) {
  std::string t(strx::TrimSpace(wkt));
  std::string up = t;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  size_t paren = t.find('(');
  if (paren == std::string::npos) return Fail(NotPolygon());
  WKTReader r(t);
  r.Seek(paren);
  // For a MultiPolygon, the outer '(' is consumed and the next non-space character must open a
  // polygon. Polygons are then read until the closing paren or the end of the text, and at least
  // one is required. For example, "MULTIPOLYGON(((0 0,1 0,1 1)))" gives one polygon holding one
  // three-point ring.
  if (up.starts_with("MULTIPOLYGON")) {
    r.Advance();
    if (!strx::TrimSpace(r.Rest()).starts_with("(")) return Fail(NotPolygon());
    json polys = json::array();
    while (true) {
      r.SkipWS();
      if (r.AtEnd() || r.Peek() == ')') break;
      if (r.Peek() == ',') {
        r.Advance();
        continue;
      }
      json rings;
      if (!r.RingList(&rings)) return Fail(NotPolygon());
      polys.push_back(std::move(rings));
    }
    if (polys.empty()) return Fail(NotPolygon());
    return Canonical({{"type", "MultiPolygon"}, {"coordinates", polys}});
  }
  if (up.starts_with("POLYGON")) {
    json rings;
    if (!r.RingList(&rings)) return Fail(NotPolygon());
    return Canonical({{"type", "Polygon"}, {"coordinates", rings}});
  }
  return Fail(NotPolygon());
}

// Accepts a Feature, a bare Polygon or MultiPolygon, or a FeatureCollection, and returns the
// geometry rewrapped by Canonical. A JSON syntax error returns the parser's own message rather
// than NotPolygon.
Result<std::string> NormalizeFeatureCollection(std::string_view geojson) {
  json j;
  try {
    j = json::parse(geojson);
  } catch (const json::exception& e) {
    return Fail(std::string(e.what()));
  }
  if (!j.is_object()) return Fail(NotPolygon());
  // Type names are compared trimmed and lower-cased. A missing or non-string type gives "", which
  // matches no branch and is refused.
  auto type_of = [](const json& o) {
    auto t = o.find("type");
    return t != o.end() && t->is_string()
               ? strx::Lower(strx::TrimSpace(t->get<std::string>()))
               : "";
  };
  const std::string type = type_of(j);
  json g;
  if (type == "feature") {
    auto it = j.find("geometry");
    if (it == j.end()) return Fail(NotPolygon());
    g = *it;
  } else if (type == "polygon" || type == "multipolygon") {
    g = j;
  } else if (type == "featurecollection") {
    auto f = j.find("features");
    // Only the first feature of a collection is used, and any later features are ignored.
    if (f == j.end() || !f->is_array() || f->empty() || !(*f)[0].is_object()) {
      return Fail(NotPolygon());
    }
    auto it = (*f)[0].find("geometry");
    if (it == (*f)[0].end()) return Fail(NotPolygon());
    g = *it;
  } else {
    return Fail(NotPolygon());
  }
  if (!g.is_object()) return Fail(NotPolygon());
  std::string gt = type_of(g);
  if (gt != "polygon" && gt != "multipolygon") return Fail(NotPolygon());
  return Canonical(g);
}

// Returns the WKT that starts at the earliest POLYGON or MULTIPOLYGON tag, found
// case-insensitively, cut at the end of that line. Because "POLYGON" occurs five characters into
// "MULTIPOLYGON", std::min picks the MULTIPOLYGON start when both are present. For example,
// 'WKT\n"POLYGON ((0 0,1 0,1 1))"\n' gives 'POLYGON ((0 0,1 0,1 1))'. Without either tag the
// result is empty.
std::string ExtractCSVWKT(std::string_view csv) {
  std::string up(csv);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  size_t m = up.find("MULTIPOLYGON");
  size_t p = up.find("POLYGON");
  size_t at = std::min(m, p);
  if (at == std::string::npos) return "";
  std::string_view v = csv.substr(at);
  auto trim_set = [](std::string_view s, std::string_view set) {
    size_t b = s.find_first_not_of(set);
    if (b == std::string_view::npos) return std::string_view();
    size_t e = s.find_last_not_of(set);
    return s.substr(b, e - b + 1);
  };
  // Quotes and line breaks are trimmed before the cut, so a newline right after the tag's line
  // does not leave an empty value.
  v = trim_set(v, "\" \r\n");
  if (size_t nl = v.find('\n'); nl != std::string_view::npos) v = v.substr(0, nl);
  v = trim_set(v, "\" \r");
  return std::string(strx::TrimSpace(v));
}

namespace {

// Index just past the JSON value starting at i (after white space), or npos.
size_t SkipValue(std::string_view s, size_t i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i >= s.size()) return std::string_view::npos;
  // A string ends at the first unescaped quote, and a backslash skips the character after it.
  if (s[i] == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // Both bracket kinds share one depth counter. Strings are skipped by recursion, so brackets
  // inside them are not counted.
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        size_t e = SkipValue(s, i);
        if (e == std::string_view::npos) return e;
        i = e - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // A scalar (number, true, false, null) ends at a comma, a closing bracket or white space.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' &&
         !std::isspace(static_cast<unsigned char>(s[i]))) {
    ++i;
  }
  return i;
}

// Finds the raw value of `key` in the object starting at i; npos when absent.
std::pair<size_t, size_t> MemberSpan(std::string_view s, size_t i, std::string_view key) {
  const auto none = std::make_pair(std::string_view::npos, std::string_view::npos);
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i >= s.size() || s[i] != '{') return none;
  ++i;
  std::pair<size_t, size_t> found = none;
  while (true) {
    while (i < s.size() && (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == ',')) ++i;
    if (i >= s.size() || s[i] == '}') return found;
    size_t kend = SkipValue(s, i);
    if (kend == std::string_view::npos) return none;
    // The key is decoded with the non-throwing parser, so escaped keys compare by their decoded
    // value. A malformed key decodes to a non-string and never matches.
    json k = json::parse(s.substr(i, kend - i), nullptr, false);
    i = kend;
    while (i < s.size() && (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == ':')) ++i;
    size_t vstart = i;
    size_t vend = SkipValue(s, i);
    if (vend == std::string_view::npos) return none;
    // The last member of a name wins, as the decoder keeps it.
    if (k.is_string() && k.get<std::string>() == key) found = {vstart, vend};
    i = vend;
  }
}

}  // namespace

// Returns the first feature's geometry as the exact bytes of the input, not a reserialised copy. A
// full parse first checks the shape, and then MemberSpan and SkipValue locate the spans in the
// original text.
std::optional<std::string> FirstGeometryJSON(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto f = j.find("features");
  if (f == j.end() || !f->is_array() || f->empty()) return std::nullopt;
  if (!(*f)[0].is_object() || !(*f)[0].contains("geometry")) return std::nullopt;
  auto [fs, fe] = MemberSpan(text, 0, "features");
  if (fs == std::string_view::npos) return std::nullopt;
  // The features span starts at '[', so one step moves inside the array.
  size_t i = fs + 1;  // inside the array
  while (i < fe && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  size_t first_end = SkipValue(text, i);
  if (first_end == std::string_view::npos) return std::nullopt;
  // Cutting the text at the end of the first feature keeps the search for "geometry" inside that
  // feature.
  auto [gs, ge] = MemberSpan(text.substr(0, first_end), i, "geometry");
  if (gs == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(gs, ge - gs));
}

mirelo::Result<std::string> ReprojectGeoJSON(const Tools& tools,
                                             const ctx::Context& ctx,
                                             const std::string& job_dir,
                                             std::string_view geojson,
                                             std::string_view source_crs,
                                             std::string_view target_crs) {
  // The size checks run before any parsing.
  if (geojson.empty()) {
    return Fail(encerr::Error::New("invalid_parameter", "Clip geometry is required."));
  }
  if (geojson.size() > kClipMaxBytes) {
    return Fail(encerr::Error::New("invalid_parameter", "Clip geometry is too large."));
  }
  MIRELO_ASSIGN_OR_RETURN(std::string src, dataset::NormalizeCRS(source_crs));
  MIRELO_ASSIGN_OR_RETURN(std::string dst, dataset::NormalizeCRS(target_crs));
  // An empty normalised result from either CRS is refused with the target-CRS code, even when it
  // is the source that is empty.
  if (src.empty() || dst.empty()) {
    return Fail(encerr::Error::New("invalid_target_crs",
                                   "The CRS must be an EPSG code such as EPSG:4326."));
  }
  auto canonical = NormalizeFeatureCollection(geojson);
  if (!canonical) {
    return Fail(encerr::Error::New("invalid_parameter",
                                   "Clip GeoJSON must be a Polygon or MultiPolygon."));
  }
  // When source and target are equal, no tool runs and the canonical document is returned as is.
  if (src == dst) return *canonical;

  auto failed = [] {
    return encerr::Error::New("reprojection_failed",
                              "The clipping geometry could not be reprojected.");
  };
  // The lock is held until return, which covers the write, the tool run and the read-back. The
  // file names below are fixed, so concurrent calls on one job would otherwise share them.
  MIRELO_ASSIGN_OR_RETURN(auto lock, tools.LockJob(ctx, job_dir));
  fs::path dir = fs::path(job_dir) / "work" / "preview";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) return Fail(encerr::WrapInternal());
  // Permission errors are left in ec and not checked, so a failed chmod does not stop the run.
  fs::permissions(fs::path(job_dir) / "work", fs::perms(0750), ec);
  fs::permissions(dir, fs::perms(0750), ec);
  fs::path in = dir / "transform-geom-in.geojson";
  {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f << *canonical;
    if (!f) return Fail(encerr::WrapInternal());
  }
  fs::permissions(in, fs::perms(0640), ec);
  MIRELO_ASSIGN_OR_RETURN(std::string cin, WorkspacePath(job_dir, in.string()));

  // EPSG:4326 output is written as RFC 7946 GeoJSON, which assumes WGS84 coordinates. Any other
  // target is written as CSV with WKT geometry, and that output is read back through ExtractCSVWKT
  // and WKTToFeatureCollection.
  const bool to_4326 = strx::Lower(dst) == "epsg:4326";
  fs::path out = dir / (to_4326 ? "transform-geom-out.geojson" : "transform-geom-out.csv");
  // Removing the old output first keeps a file left from an earlier call from being read back as
  // this call's result.
  fs::remove(out, ec);
  MIRELO_ASSIGN_OR_RETURN(std::string cout, WorkspacePath(job_dir, out.string()));
  std::vector<std::string> args = {"-overwrite", "-f", to_4326 ? "GeoJSON" : "CSV",
                                   "-s_srs", src, "-t_srs", dst, "-lco",
                                   to_4326 ? "RFC7946=YES" : "GEOMETRY=AS_WKT", cout, cin};
  ToolRun run = tools.Tool(ctx, job_dir, "ogr2ogr", args);
  if (!run.ok()) {
    return Fail(RemapOp(*run.error, "reprojection_failed",
                        "The clipping geometry could not be reprojected."));
  }
  std::ifstream f(out, std::ios::binary);
  if (!f) {
    return Fail(encerr::Error::New("gdal_failed", "The reprojected geometry could not be read."));
  }
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  if (to_4326) {
    // The GeoJSON output is checked for size and syntax before it is normalised.
    if (text.size() > kClipMaxBytes || !json::accept(text)) {
      return Fail(encerr::Error::New("gdal_failed",
                                     "The reprojected geometry could not be generated."));
    }
    auto doc = NormalizeFeatureCollection(text);
    if (!doc) return Fail(failed());
    return *doc;
  }
  std::string wkt = ExtractCSVWKT(text);
  if (wkt.empty()) return Fail(failed());
  auto doc = WKTToFeatureCollection(wkt);
  if (!doc) return Fail(failed());
  return *doc;
}

}  // namespace mirelo::gdal
