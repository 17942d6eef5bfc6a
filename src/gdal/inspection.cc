/*
 * Reads the JSON that ogrinfo and gdalinfo print, and converts inspection results to and from
 * their stored JSON form. ParseOgrinfoJSON builds vector Layers from an ogrinfo report, while
 * ApplyGdalinfoJSON writes raster facts into an Inspection the caller already holds. Both go
 * through the tolerant readers Str, Num and Nums, which return empty on a wrong type instead of
 * failing, and both use CRSFromCoordinateSystem for EPSG codes. ToJSON leaves out empty and zero
 * fields, and InspectionFromJSON reads that form back, matching keys without regard to case and
 * turning any type mismatch into a failed Result.
 */
#include "gdal/inspection.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "dataset/crs.h"
#include "jsonx/marshal.h"
#include "strx/ascii.h"

namespace mirelo::gdal {
namespace {

using json = nlohmann::json;

// Trims the ends, then drops every remaining ' ' character, so " Multi Polygon " becomes
// "MultiPolygon". Only the space character is removed from the middle.
std::string Squash(std::string_view s) {
  std::string out;
  for (char c : strx::TrimSpace(s)) {
    if (c != ' ') out += c;
  }
  return out;
}

// A missing key and a non-string value both give "", so callers cannot tell an absent key from an
// empty one.
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Integer and float values are both accepted and returned as double.
std::optional<double> Num(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A non-array gives an empty vector, and non-numeric elements are skipped silently, so [1,"x",2]
// gives {1,2}. Positions can therefore shift, which is why callers compare sizes before they
// index.
std::vector<double> Nums(const json& j) {
  std::vector<double> out;
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (v.is_number()) out.push_back(v.get<double>());
  }
  return out;
}

}  // namespace

json ToJSON(const Field& f) {
  json j = {{"name", f.name}, {"type", f.type}};
  // A width of 0 is treated as unknown and left out. A nullable of false is still written, because
  // the check is on whether the optional is set.
  if (f.width != 0) j["width"] = f.width;
  if (f.nullable) j["nullable"] = *f.nullable;
  return j;
}

json ToJSON(const Layer& l) {
  json j = {{"name", l.name},
            {"feature_count", l.feature_count},
            {"has_geometry", l.has_geometry}};
  if (!l.geometry_type.empty()) j["geometry_type"] = l.geometry_type;
  if (!l.crs.empty()) j["crs"] = l.crs;
  if (!l.epsg.empty()) j["epsg"] = l.epsg;
  if (!l.extent.empty()) j["extent"] = l.extent;
  // The fields array is always written, even when empty. geom_field and fid_column are never
  // written, so they do not survive a round trip.
  j["fields"] = json::array();
  for (const auto& f : l.fields) j["fields"].push_back(ToJSON(f));
  return j;
}

json ToJSON(const Band& b) {
  json j = {{"index", b.index}, {"data_type", b.data_type}};
  // A nodata of 0 is still written, because only the optional's presence is tested.
  if (b.nodata) j["nodata"] = *b.nodata;
  if (!b.color.empty()) j["color_interpretation"] = b.color;
  if (!b.description.empty()) j["description"] = b.description;
  if (b.scale) j["scale"] = *b.scale;
  if (b.offset) j["offset"] = *b.offset;
  if (!b.block_size.empty()) j["block_size"] = b.block_size;
  if (b.overview_count != 0) j["overview_count"] = b.overview_count;
  return j;
}

namespace {
// String details are written first and integer details second, so a key that appears in both lists
// ends with the integer value. A repeated key within one list keeps its last value.
json IssueDetails(const Issue& i) {
  json d = json::object();
  for (const auto& [k, v] : i.string_details) d[k] = v;
  for (const auto& [k, v] : i.int_details) d[k] = v;
  return d;
}
}  // namespace

json ToJSON(const Issue& i) {
  json j = {{"code", i.code}, {"message", i.message}};
  json d = IssueDetails(i);
  if (!d.empty()) j["details"] = d;
  return j;
}

encerr::Error IssueError(const Issue& issue) {
  json d = IssueDetails(issue);
  // The three-argument form is used only when there are details, so an issue without details gives
  // an error that carries none.
  if (d.empty()) return encerr::Error::New(issue.code, issue.message);
  return encerr::Error::New(issue.code, issue.message, d);
}

json ToJSON(const Inspection& in) {
  json j = {{"dataset_type", in.dataset_type},
            {"format", in.format},
            {"driver", in.driver},
            {"filename", in.filename},
            {"size", in.size}};
  // layers and bands are left out when empty, but warnings is always an array. errors appears only
  // when there is at least one.
  if (!in.layers.empty()) {
    j["layers"] = json::array();
    for (const auto& l : in.layers) j["layers"].push_back(ToJSON(l));
  }
  if (in.width != 0) j["width"] = in.width;
  if (in.height != 0) j["height"] = in.height;
  if (in.band_count != 0) j["band_count"] = in.band_count;
  if (!in.bands.empty()) {
    j["bands"] = json::array();
    for (const auto& b : in.bands) j["bands"].push_back(ToJSON(b));
  }
  if (!in.crs.empty()) j["crs"] = in.crs;
  if (!in.epsg.empty()) j["epsg"] = in.epsg;
  if (!in.extent.empty()) j["extent"] = in.extent;
  if (!in.wgs84_extent.empty()) j["wgs84_extent"] = in.wgs84_extent;
  if (!in.pixel_size.empty()) j["pixel_size"] = in.pixel_size;
  if (!in.geotransform.empty()) j["geotransform"] = in.geotransform;
  // tiled is written whenever it is set, even when false. cog is written only when true.
  if (in.tiled) j["tiled"] = *in.tiled;
  if (!in.block_size.empty()) j["block_size"] = in.block_size;
  if (!in.compression.empty()) j["compression"] = in.compression;
  if (!in.layout.empty()) j["layout"] = in.layout;
  if (in.cog) j["cog"] = true;
  if (in.overview_count != 0) j["overview_count"] = in.overview_count;
  j["warnings"] = json::array();
  for (const auto& w : in.warnings) j["warnings"].push_back(ToJSON(w));
  if (!in.errors.empty()) {
    j["errors"] = json::array();
    for (const auto& e : in.errors) j["errors"].push_back(ToJSON(e));
  }
  return j;
}

// Returns the squashed type in its original case. An empty type, and "none" or "null" in any case,
// give "", so " NULL " becomes "".
std::string NormalizeGeomType(std::string_view type) {
  std::string t = Squash(type);
  std::string low = strx::Lower(t);
  if (low.empty() || low == "none" || low == "null") return "";
  return t;
}

// Uses a deny list: every non-empty type not listed counts as spatial, "unknown" included.
// Squashing first means "W K B" is also rejected.
bool IsSpatialGeometryType(std::string_view type) {
  std::string t = strx::Lower(Squash(type));
  if (t.empty()) return false;
  for (const char* no : {"wkb", "blob", "none", "null", "bytea", "binary"}) {
    if (t == no) return false;
  }
  return true;
}

bool LayerHasGeometry(const Layer& layer) {
  // Either the stored flag or a spatial type name is enough.
  return layer.has_geometry || IsSpatialGeometryType(layer.geometry_type);
}

bool DriverRequiresGeometry(std::string_view driver_id) {
  // The ID is only trimmed and lower-cased, not squashed, so inner spaces must match exactly, as
  // in "esri shapefile".
  std::string id = strx::Lower(strx::TrimSpace(driver_id));
  for (const char* d : {"esri shapefile", "gml", "gpx", "kml", "libkml", "cad",
                        "dgn", "dxf", "flatgeobuf", "geojsonseq"}) {
    if (id == d) return true;
  }
  return false;
}

bool IsBinaryFieldType(std::string_view type) {
  std::string t = strx::Lower(Squash(type));
  for (const char* b : {"wkb", "blob", "bytea", "bytes", "binary", "memoryview"}) {
    if (t == b) return true;
  }
  // Besides the exact names, any type that contains "binary" or "blob" counts. For example, "LONG
  // BINARY" squashes to "longbinary" and matches on the substring.
  return t.find("binary") != std::string::npos || t.find("blob") != std::string::npos;
}

std::string EPSGFromID(const json& id) {
  if (!id.is_object()) return "";
  auto auth = id.find("authority");
  // The authority is compared without regard to case, so "epsg" and "EPSG" both pass. Any other
  // authority gives "".
  if (auth == id.end() || !auth->is_string() ||
      strx::Lower(auth->get<std::string>()) != "epsg") {
    return "";
  }
  auto code = id.find("code");
  if (code == id.end()) return "";
  if (code->is_number_integer()) return "EPSG:" + std::to_string(code->get<int64_t>());
  if (code->is_number_unsigned()) return "EPSG:" + std::to_string(code->get<uint64_t>());
  if (code->is_number_float()) {
    char buf[64];
    // A float code is printed with no fraction (3857.0 gives "EPSG:3857"), and %.0f rounds any
    // fractional part.
    std::snprintf(buf, sizeof buf, "%.0f", code->get<double>());
    return std::string("EPSG:") + buf;
  }
  // A string code is appended as it is, without trimming or checking for digits.
  if (code->is_string() && !code->get<std::string>().empty()) {
    return "EPSG:" + code->get<std::string>();
  }
  return "";
}

std::string CRSFromCoordinateSystem(const json& cs) {
  if (!cs.is_object()) return "";
  // Both spellings of the PROJJSON key are tried in turn. A code that dataset::IsLayerEPSG refuses
  // does not end the search; the next source is tried.
  for (const char* key : {"projjson", "projJSON"}) {
    auto it = cs.find(key);
    if (it != cs.end() && it->is_object()) {
      auto id = it->find("id");
      if (id != it->end() && id->is_object()) {
        std::string e = EPSGFromID(*id);
        if (dataset::IsLayerEPSG(e)) return e;
      }
    }
  }
  if (auto id = cs.find("id"); id != cs.end() && id->is_object()) {
    std::string e = EPSGFromID(*id);
    if (dataset::IsLayerEPSG(e)) return e;
  }
  std::string wkt = Str(cs, "wkt");
  // Whatever EPSGFromWKT returns is final, including an empty string.
  if (!wkt.empty()) return dataset::EPSGFromWKT(wkt);
  return "";
}

Result<OgrinfoReport> ParseOgrinfoJSON(std::string_view text) {
  // Parsing with exceptions off yields a discarded value for bad text, so malformed or truncated
  // JSON becomes a Fail result rather than a throw.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(std::string("ogrinfo report is not a JSON object"));
  }
  OgrinfoReport r;
  r.driver_short_name = Str(j, "driverShortName");
  auto layers = j.find("layers");
  // A missing or null layers key is not an error and returns a report with no layers. Only a
  // non-array, non-null value fails.
  if (layers != j.end() && !layers->is_array() && !layers->is_null()) {
    return Fail(std::string("ogrinfo report: layers is not a list"));
  }
  if (layers == j.end() || layers->is_null()) return r;
  for (const auto& lj : *layers) {
    // One non-object layer fails the whole report, whereas bad entries in a layer's fields list
    // are skipped.
    if (!lj.is_object()) return Fail(std::string("ogrinfo report: layer is not an object"));
    Layer l;
    l.name = Str(lj, "name");
    if (auto fc = lj.find("featureCount"); fc != lj.end() && fc->is_number()) {
      l.feature_count = fc->get<int64_t>();
    }
    l.fid_column = strx::TrimSpace(Str(lj, "fidColumnName"));
    // Only the first geometry field is read, so any later ones are ignored.
    if (auto g = lj.find("geometryFields");
        g != lj.end() && g->is_array() && !g->empty() && (*g)[0].is_object()) {
      const json& gf = (*g)[0];
      // The geometry field's name is kept even when its type is not spatial. In that case
      // has_geometry stays false, and no extent or CRS is set.
      l.geom_field = Str(gf, "name");
      std::string type = Str(gf, "type");
      if (IsSpatialGeometryType(type)) {
        l.has_geometry = true;
        l.geometry_type = NormalizeGeomType(type);
        if (auto ext = gf.find("extent"); ext != gf.end()) l.extent = Nums(*ext);
        if (auto cs = gf.find("coordinateSystem"); cs != gf.end()) {
          l.crs = CRSFromCoordinateSystem(*cs);
          // epsg is a copy of crs, so both hold the same "EPSG:n" text or are both empty.
          l.epsg = l.crs;
        }
      }
    }
    if (auto fs = lj.find("fields"); fs != lj.end() && fs->is_array()) {
      for (const auto& fj : *fs) {
        if (!fj.is_object()) continue;
        Field f;
        f.name = Str(fj, "name");
        f.type = Str(fj, "type");
        if (auto w = fj.find("width"); w != fj.end() && w->is_number()) {
          f.width = w->get<int64_t>();
        }
        if (auto n = fj.find("nullable"); n != fj.end() && n->is_boolean()) {
          f.nullable = n->get<bool>();
        }
        l.fields.push_back(std::move(f));
      }
    }
    r.layers.push_back(std::move(l));
  }
  return r;
}

// Writes into an existing Inspection and leaves untouched any field the report lacks. Bands are
// appended, and band_count is then recounted from every band in *in, including any bands already
// there.
Status ApplyGdalinfoJSON(std::string_view text, Inspection* in) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(std::string("gdalinfo report is not a JSON object"));
  }
  std::string drv = Str(j, "driverShortName");
  // driver and format are overwritten only when the report names a driver.
  if (!drv.empty()) {
    in->driver = drv;
    in->format = drv;
  }
  std::vector<double> size;
  if (auto s = j.find("size"); s != j.end()) size = Nums(*s);
  if (size.size() >= 2) {
    // Doubles are truncated to integers.
    in->width = static_cast<int64_t>(size[0]);
    in->height = static_cast<int64_t>(size[1]);
  }
  if (auto bands = j.find("bands"); bands != j.end() && bands->is_array()) {
    for (const auto& bj : *bands) {
      if (!bj.is_object()) continue;
      Band b;
      // A band with no number keeps index 0.
      if (auto v = Num(bj, "band")) b.index = static_cast<int64_t>(*v);
      b.data_type = Str(bj, "type");
      b.nodata = Num(bj, "noDataValue");
      b.color = Str(bj, "colorInterpretation");
      b.description = strx::TrimSpace(Str(bj, "description"));
      b.scale = Num(bj, "scale");
      b.offset = Num(bj, "offset");
      if (auto blk = bj.find("block"); blk != bj.end()) {
        auto v = Nums(*blk);
        // A block needs at least two numbers; otherwise the band's block_size stays empty.
        if (v.size() >= 2) {
          b.block_size = {static_cast<int64_t>(v[0]), static_cast<int64_t>(v[1])};
        }
      }
      if (auto ov = bj.find("overviews"); ov != bj.end() && ov->is_array()) {
        // Only the number of overview entries is counted; their contents are not read.
        b.overview_count = static_cast<int64_t>(ov->size());
      }
      in->bands.push_back(std::move(b));
    }
  }
  in->band_count = static_cast<int64_t>(in->bands.size());
  if (auto cs = j.find("coordinateSystem"); cs != j.end()) {
    in->crs = CRSFromCoordinateSystem(*cs);
    in->epsg = in->crs;
  }
  std::vector<double> gt;
  if (auto g = j.find("geoTransform"); g != j.end()) gt = Nums(*g);
  // Extent from the corners, else from the geotransform.
  bool have_extent = false;
  if (auto cc = j.find("cornerCoordinates"); cc != j.end() && cc->is_object()) {
    auto ul = cc->find("upperLeft");
    auto lr = cc->find("lowerRight");
    if (ul != cc->end() && lr != cc->end()) {
      auto a = Nums(*ul), b = Nums(*lr);
      // Comparing the Nums size with the raw array size rejects corners that contain non-numbers,
      // such as [0,"x",10], which Nums would shorten to two values.
      if (a.size() == 2 && b.size() == 2 && ul->size() == 2 && lr->size() == 2) {
        // The extent is ordered min x, min y, max x, max y, taken from upperLeft and lowerRight.
        // Corners [0,10] and [20,0] give {0,0,20,10}.
        in->extent = {a[0], b[1], b[0], a[1]};
        have_extent = true;
      }
    }
  }
  if (!have_extent && gt.size() >= 6 && size.size() >= 2) {
    double w = size[0], h = size[1];
    // Projects the far pixel corner. With geotransform [100,0.5,0,200,0,-0.5] and size 1024x512,
    // x2 = 100+512 = 612 and y2 = 200-256 = -56. min and max then give {100,-56,612,200}, which
    // also copes with the usual negative pixel height.
    double x2 = gt[0] + gt[1] * w + gt[2] * h;
    double y2 = gt[3] + gt[4] * w + gt[5] * h;
    in->extent = {std::min(gt[0], x2), std::min(gt[3], y2), std::max(gt[0], x2),
                  std::max(gt[3], y2)};
  }
  if (auto w84 = j.find("wgs84Extent"); w84 != j.end() && w84->is_object()) {
    auto coords = w84->find("coordinates");
    // Only the first ring of the polygon is read.
    if (coords != w84->end() && coords->is_array() && !coords->empty() &&
        (*coords)[0].is_array()) {
      double minx = INFINITY, miny = INFINITY, maxx = -INFINITY, maxy = -INFINITY;
      bool any = false;
      for (const auto& pos : (*coords)[0]) {
        auto p = Nums(pos);
        // Positions with fewer than two numbers are skipped. If none is usable, wgs84_extent is
        // left as it was.
        if (p.size() < 2) continue;
        any = true;
        minx = std::min(minx, p[0]);
        miny = std::min(miny, p[1]);
        maxx = std::max(maxx, p[0]);
        maxy = std::max(maxy, p[1]);
      }
      if (any) in->wgs84_extent = {minx, miny, maxx, maxy};
    }
  }
  if (gt.size() >= 6) {
    in->geotransform = gt;
    // Pixel size is the absolute value of the x and y step. The rotation terms gt[2] and gt[4] are
    // not used.
    in->pixel_size = {std::fabs(gt[1]), std::fabs(gt[5])};
  }
  // Image structure.
  std::map<std::string, std::string> structure;
  if (auto md = j.find("metadata"); md != j.end() && md->is_object()) {
    const json* is = nullptr;
    // IMAGE_STRUCTURE is preferred over imageStructure when both are objects.
    if (auto a = md->find("IMAGE_STRUCTURE"); a != md->end() && a->is_object()) {
      is = &*a;
    } else if (auto b = md->find("imageStructure"); b != md->end() && b->is_object()) {
      is = &*b;
    }
    if (is != nullptr) {
      for (auto it = is->begin(); it != is->end(); ++it) {
        if (!it->is_string()) continue;
        std::string k = it.key();
        // Keys are upper-cased so that "compression" and "COMPRESSION" land on the same entry.
        // Non-string values, such as "x":1, are skipped.
        for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        structure[k] = it->get<std::string>();
      }
    }
  }
  // Reading a missing key with operator[] only adds an empty entry to this local map. An empty
  // value leaves any earlier compression or layout in place.
  if (std::string c(strx::TrimSpace(structure["COMPRESSION"])); !c.empty()) in->compression = c;
  if (std::string l(strx::TrimSpace(structure["LAYOUT"])); !l.empty()) in->layout = l;
  // The COG check is case-insensitive and passes when the layout, driver or format is "cog". A COG
  // with no LAYOUT key is then given the layout "COG".
  in->cog = strx::Lower(in->layout) == "cog" || strx::Lower(in->driver) == "cog" ||
            strx::Lower(in->format) == "cog";
  if (in->cog && in->layout.empty()) in->layout = "COG";
  // The dataset's block size is taken from the first band that has one.
  for (const auto& b : in->bands) {
    if (b.block_size.size() >= 2) {
      in->block_size = b.block_size;
      break;
    }
  }
  // The maximum is taken across bands and also against any overview_count already in *in. For
  // bands with 0, 3 and 2 overviews, the result is 3.
  for (const auto& b : in->bands) in->overview_count = std::max(in->overview_count, b.overview_count);
  if (in->block_size.size() >= 2 && in->width >= 1) {
    // tiled is set only when both a block size and a width are known. It is true when the block is
    // at least 1 wide and narrower than the raster, so 256 in 1024 is tiled, while a 1024-wide
    // block in 1024 is a strip.
    in->tiled = in->block_size[0] >= 1 && in->block_size[0] < in->width;
  }
  return Ok();
}

namespace {

// Readers of the stored form that throw json::type_error on a mismatch;
// InspectionFromJSON turns the exception into an error. Keys match
// ignoring case, as every stored record is read.
template <class T>
void ReadKey(const json& obj, const char* key, T* out) {
  // A missing or null key leaves *out at its current value.
  const json* v = jsonx::FindFold(obj, key);
  if (v != nullptr && !v->is_null()) *out = v->get<T>();
}

template <class T>
void ReadOpt(const json& obj, const char* key, std::optional<T>* out) {
  const json* v = jsonx::FindFold(obj, key);
  // A null value leaves the optional unset.
  if (v != nullptr && !v->is_null()) *out = v->get<T>();
}

std::vector<Issue> IssuesFromJSON(const json& obj, const char* key) {
  std::vector<Issue> out;
  const json* v = jsonx::FindFold(obj, key);
  if (v == nullptr || v->is_null()) return out;
  // get_ref throws type_error when the value is not an array, which InspectionFromJSON then
  // reports.
  for (const auto& item : v->get_ref<const json::array_t&>()) out.push_back(IssueFromJSON(item));
  return out;
}

}  // namespace

Issue IssueFromJSON(const json& j) {
  Issue i;
  ReadKey(j, "code", &i.code);
  ReadKey(j, "message", &i.message);
  // A details value that is not an object is ignored.
  if (const json* d = jsonx::FindFold(j, "details"); d != nullptr && d->is_object()) {
    for (const auto& [k, v] : d->items()) {
      if (v.is_number_integer()) {
        i.int_details.emplace_back(k, v.get<int64_t>());
      } else if (v.is_string()) {
        i.string_details.emplace_back(k, v.get<std::string>());
      } else {
        // Floats, booleans, arrays and objects are kept as their JSON text, so 1.5 becomes "1.5"
        // and true becomes "true". ToJSON later writes them back as strings.
        i.string_details.emplace_back(k, v.dump());
      }
    }
  }
  return i;
}

Result<Inspection> InspectionFromJSON(const json& v) {
  Inspection in;
  try {
    // The thrown error is caught below like any type_error, so a non-object becomes a failed
    // Result prefixed with "inspection: ".
    if (!v.is_object()) throw std::runtime_error("not an object");
    ReadKey(v, "dataset_type", &in.dataset_type);
    ReadKey(v, "format", &in.format);
    ReadKey(v, "driver", &in.driver);
    ReadKey(v, "filename", &in.filename);
    ReadKey(v, "size", &in.size);
    if (const json* ls = jsonx::FindFold(v, "layers"); ls != nullptr && !ls->is_null()) {
      // No value is checked against another, so band_count, cog and tiled are restored exactly as
      // stored, not recomputed from the bands.
      for (const auto& lj : *ls) {
        Layer l;
        ReadKey(lj, "name", &l.name);
        ReadKey(lj, "feature_count", &l.feature_count);
        ReadKey(lj, "has_geometry", &l.has_geometry);
        ReadKey(lj, "geometry_type", &l.geometry_type);
        ReadKey(lj, "crs", &l.crs);
        ReadKey(lj, "epsg", &l.epsg);
        ReadKey(lj, "extent", &l.extent);
        if (const json* fs = jsonx::FindFold(lj, "fields"); fs != nullptr && !fs->is_null()) {
          for (const auto& fj : *fs) {
            Field f;
            ReadKey(fj, "name", &f.name);
            ReadKey(fj, "type", &f.type);
            ReadKey(fj, "width", &f.width);
            ReadOpt(fj, "nullable", &f.nullable);
            l.fields.push_back(std::move(f));
          }
        }
        in.layers.push_back(std::move(l));
      }
    }
    ReadKey(v, "width", &in.width);
    ReadKey(v, "height", &in.height);
    ReadKey(v, "band_count", &in.band_count);
    if (const json* bs = jsonx::FindFold(v, "bands"); bs != nullptr && !bs->is_null()) {
      for (const auto& bj : *bs) {
        Band b;
        ReadKey(bj, "index", &b.index);
        ReadKey(bj, "data_type", &b.data_type);
        ReadOpt(bj, "nodata", &b.nodata);
        ReadKey(bj, "color_interpretation", &b.color);
        ReadKey(bj, "description", &b.description);
        ReadOpt(bj, "scale", &b.scale);
        ReadOpt(bj, "offset", &b.offset);
        ReadKey(bj, "block_size", &b.block_size);
        ReadKey(bj, "overview_count", &b.overview_count);
        in.bands.push_back(std::move(b));
      }
    }
    ReadKey(v, "crs", &in.crs);
    ReadKey(v, "epsg", &in.epsg);
    ReadKey(v, "extent", &in.extent);
    ReadKey(v, "wgs84_extent", &in.wgs84_extent);
    ReadKey(v, "pixel_size", &in.pixel_size);
    ReadKey(v, "geotransform", &in.geotransform);
    ReadOpt(v, "tiled", &in.tiled);
    ReadKey(v, "block_size", &in.block_size);
    ReadKey(v, "compression", &in.compression);
    ReadKey(v, "layout", &in.layout);
    ReadKey(v, "cog", &in.cog);
    ReadKey(v, "overview_count", &in.overview_count);
    in.warnings = IssuesFromJSON(v, "warnings");
    in.errors = IssuesFromJSON(v, "errors");
  } catch (const std::exception& e) {
    return Fail(encerr::Error(std::string("inspection: ") + e.what()));
  }
  return in;
}

}  // namespace mirelo::gdal
