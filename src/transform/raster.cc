/*
 * Checks and normalises a list of raster operations. ValidateRaster walks the steps in input order
 * and sends clip, reproject and resample to their own validators. It refuses blank, vector-only,
 * unknown and repeated types, and tags each error with the step index. NormalizeRasterOps runs
 * that validation first, then rebuilds each step through NormalizeRasterOp so only the fields its
 * type reads survive. It emits them as clip, reproject, resample whatever the input order.
 * RasterResolutions and NormalizeResampleMethod are shared by validation and normalisation, so
 * both read pixel size and method the same way.
 */
#include "transform/raster.h"

#include <cmath>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "dataset/crs.h"
#include "strx/utf8.h"
#include "transform/unicode_text.h"
#include "transform/validate.h"

namespace mirelo::transform {

using nlohmann::json;

namespace {

// Dereferences the optional, so callers must check presence first, as ValidateRasterClip does
// before calling it.
bool Finite(const std::optional<double>& v) { return std::isfinite(*v); }
// NaN and infinities fail isfinite; zero and negatives fail the sign test.
bool PositiveFinite(double v) { return std::isfinite(v) && v > 0; }

// Names of vector transformations; ValidateRaster uses this only to choose a clearer message than
// the generic unsupported one.
bool VectorOnly(std::string_view t) {
  for (std::string_view v : {"buffer", "simplify", "drop_column", "filter_rows",
                             "convert_type", "keep_columns", "replace_text",
                             "rename_column", "compute_column", "trim_whitespace"}) {
    if (t == v) return true;
  }
  return false;
}

// Copies only the fields the step's type reads into a fresh Operation, so stray fields from the
// input are dropped. Clip always gets mode bbox. Reproject keeps the normalised CRS or returns its
// error. Resample stores the normalised method and the derived pixel sizes, so y is already filled
// in.
Result<Operation> NormalizeRasterOp(const Operation& op) {
  const std::string type(strx::TrimUnicodeSpace(op.type));
  Operation out;
  out.type = type;
  if (type == "clip") {
    out.mode = "bbox";
    out.min_x = op.min_x;
    out.min_y = op.min_y;
    out.max_x = op.max_x;
    out.max_y = op.max_y;
  } else if (type == "reproject") {
    MIRELO_ASSIGN_OR_RETURN(out.target_crs, dataset::NormalizeCRS(op.target_crs));
  } else if (type == "resample") {
    out.method = NormalizeResampleMethod(op.method);
    const PixelSize px = RasterResolutions(op);
    out.resolution_x = px.x;
    out.resolution_y = px.y;
    out.keep_square = op.keep_square;
  } else {
    return Fail(InvalidTransform("Unsupported raster transformation.",
                                 json{{"operation", type}}));
  }
  return out;
}

}  // namespace

// Missing resolutions read as 0. keep_square with an x value forces y to x; otherwise a zero y
// also falls back to x. Example: x=10, y=20, keep_square true gives 10 by 10; x=10 alone gives 10
// by 10; y=5 alone gives x=0, y=5, which resample validation refuses.
PixelSize RasterResolutions(const Operation& op) {
  PixelSize p{op.resolution_x.value_or(0), op.resolution_y.value_or(0)};
  if (op.keep_square.value_or(false) && op.resolution_x) p.y = p.x;
  if (p.y == 0) p.y = p.x;
  return p;
}

// Blank text and the listed spellings of nearest neighbour all collapse to nearest. Any other
// method is returned trimmed and lower-cased but unchecked, so ' Average ' becomes 'average'.
std::string NormalizeResampleMethod(std::string_view method) {
  const std::string m = ToLower(strx::TrimUnicodeSpace(method));
  if (m.empty() || m == "near" || m == "nearest" || m == "nearest neighbor" ||
      m == "nearest_neighbor" || m == "nearest neighbour") {
    return "nearest";
  }
  return m;
}

// Maps the normalised method to GDAL's resampling name, where nearest is spelled near.
std::optional<std::string> GDALResampleName(std::string_view method) {
  const std::string m = NormalizeResampleMethod(method);
  if (m == "nearest") return "near";
  if (m == "bilinear" || m == "cubic") return m;
  return std::nullopt;
}

Status ValidateRasterClip(const Operation& op) {
  // A blank mode means bbox, and the normalisation also lets BBOX match, as the ordering test
  // shows.
  std::string mode = NormalizeOpMode(op.mode);
  if (mode.empty()) mode = "bbox";
  const json clip{{"operation", "clip"}};
  if (mode == "geometry") {
    return Fail(InvalidTransform(
        "Raster Clip / Crop uses a rectangular extent, not polygon geometry.", clip));
  }
  // The detail carries the mode as given, not the normalised one.
  if (mode != "bbox") {
    return Fail(InvalidTransform("Clip using must be bounding box.",
                                 json{{"mode", op.mode}}));
  }
  if (!op.min_x || !op.min_y || !op.max_x || !op.max_y) {
    return Fail(InvalidTransform(
        "Clip bounding box requires min_x, min_y, max_x, and max_y.", clip));
  }
  if (!Finite(op.min_x) || !Finite(op.min_y) || !Finite(op.max_x) || !Finite(op.max_y)) {
    return Fail(InvalidTransform("Clip bounding box values must be finite numbers.", clip));
  }
  // Written as negated less-than so equal bounds fail too: min_y 1 with max_y 1 is refused.
  if (!(*op.min_x < *op.max_x) || !(*op.min_y < *op.max_y)) {
    return Fail(InvalidTransform(
        "Clip bounding box is invalid. Min X must be less than Max X, and Min Y "
        "must be less than Max Y.",
        clip));
  }
  return Ok();
}

Status ValidateRasterReproject(const Operation& op) {
  if (strx::TrimUnicodeSpace(op.target_crs).empty()) {
    return Fail(InvalidTransform("Reproject requires a target CRS.",
                                 json{{"operation", "reproject"}}));
  }
  // The normalised CRS is discarded here; only its error matters, and that error keeps its own
  // code, such as invalid_target_crs.
  MIRELO_RETURN_IF_ERROR(dataset::NormalizeCRS(op.target_crs));
  return Ok();
}

Status ValidateRasterResample(const Operation& op) {
  const std::string m = NormalizeResampleMethod(op.method);
  if (m != "nearest" && m != "bilinear" && m != "cubic") {
    return Fail(InvalidTransform("Resample method must be nearest, bilinear, or cubic.",
                                 json{{"operation", "resample"}, {"method", op.method}}));
  }
  // Pixel size is checked after defaulting, so a missing y passes when x is valid.
  const PixelSize px = RasterResolutions(op);
  if (!PositiveFinite(px.x) || !PositiveFinite(px.y)) {
    return Fail(InvalidTransform("Resample pixel size must be a positive finite number.",
                                 json{{"operation", "resample"}}));
  }
  return Ok();
}

// Stops at the first failure. Per-step errors get the index through WithStep. The duplicate check
// runs after the step's own check, so a repeated step with bad parameters reports the parameter
// error. Types are trimmed but case-sensitive, so 'Clip' is unsupported.
Status ValidateRaster(const std::vector<Operation>& ops) {
  std::set<std::string> seen;
  for (size_t i = 0; i < ops.size(); ++i) {
    const int step = static_cast<int>(i);
    const std::string type(strx::TrimUnicodeSpace(ops[i].type));
    if (type.empty()) {
      return Fail(InvalidTransform("An operation is missing a type.", json{{"step", step}}));
    }
    Status st = Ok();
    if (type == "clip") {
      st = ValidateRasterClip(ops[i]);
    } else if (type == "reproject") {
      st = ValidateRasterReproject(ops[i]);
    } else if (type == "resample") {
      st = ValidateRasterResample(ops[i]);
    } else if (VectorOnly(type)) {
      return Fail(InvalidTransform("Field and geometry transformations apply to vector datasets.",
                                   json{{"operation", type}, {"step", step}}));
    } else {
      return Fail(InvalidTransform("Unsupported raster transformation.",
                                   json{{"operation", type}, {"step", step}}));
    }
    if (!st) return Fail(WithStep(st.error(), step));
    if (!seen.insert(type).second) {
      return Fail(InvalidTransform("Each raster transformation can be added only once.",
                                   json{{"operation", type}, {"step", step}}));
    }
  }
  return Ok();
}

// Validation runs before any step is rebuilt, so the map never meets a duplicate type and emplace
// never drops one.
Result<std::vector<Operation>> NormalizeRasterOps(const std::vector<Operation>& ops) {
  MIRELO_RETURN_IF_ERROR(ValidateRaster(ops));
  std::map<std::string, Operation> kept;
  for (const auto& op : ops) {
    if (strx::TrimUnicodeSpace(op.type).empty()) continue;
    MIRELO_ASSIGN_OR_RETURN(Operation n, NormalizeRasterOp(op));
    kept.emplace(n.type, std::move(n));
  }
  std::vector<Operation> out;
  // This fixed list sets the output order regardless of the input order.
  for (const char* t : {"clip", "reproject", "resample"}) {
    if (auto it = kept.find(t); it != kept.end()) out.push_back(it->second);
  }
  return out;
}

// The type is compared exactly, so this reads normalised steps. A CRS that fails normalisation is
// returned trimmed rather than refused; a list with no reproject step yields an empty string.
std::string RasterReprojectCRS(const std::vector<Operation>& ops) {
  for (const auto& op : ops) {
    if (op.type != "reproject") continue;
    if (auto crs = dataset::NormalizeCRS(op.target_crs)) return *crs;
    return std::string(strx::TrimUnicodeSpace(op.target_crs));
  }
  return "";
}

}  // namespace mirelo::transform
