/*
 * Checks a browser's WMS GetMap query and builds a fresh query holding only checked values.
 * ValidateWMS first refuses any key outside the accepted and ignored lists. It then reads each
 * parameter through FirstParam, checks it with ValidBBox, CheckSize or a direct comparison, and
 * fills fixed values for everything it does not take from the caller. Every refusal except an
 * oversized image returns the same NotValid error.
 */
#include "qgispreview/wms.h"

#include <array>
#include <nlohmann/json.hpp>

#include "config/parse.h"
#include "encerr/error.h"
#include "jsonx/marshal.h"
#include "strx/ascii.h"

namespace mirelo::qgispreview {
namespace {

// Keys are compared after trimming and upper-casing, so "layers" passes while "LAYERS2" fails the
// whole request. V is accepted but never copied to the output.
constexpr std::array<std::string_view, 17> kAcceptedKeys = {
    "SERVICE", "VERSION", "REQUEST", "FORMAT",         "TRANSPARENT",
    "LAYERS",  "CRS",     "SRS",     "STYLES",         "WIDTH",
    "HEIGHT",  "BBOX",    "DPI",     "MAP_RESOLUTION", "FORMAT_OPTIONS",
    "TILED",   "V"};
// Accepted so that a console or a proxy adding them does not break the
// map, and never passed on: each could point QGIS at another project or file.
constexpr std::array<std::string_view, 11> kIgnoredKeys = {
    "MAP",          "FILE",        "PROJECT",    "FILEPATH",
    "RASTER_PATH",  "RASTERPATH",  "DATASOURCE", "DATA",
    "QGIS_PROJECT", "QGISPROJECT", "CONFIG"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view key) {
  for (std::string_view k : set) {
    if (k == key) return true;
  }
  return false;
}

encerr::Error NotValid() {
  return encerr::Error::New("invalid_parameter",
                            "The preview request is not valid.");
}

// Splits on commas, parses each trimmed part as a float and needs exactly four parts: "0,0,1"
// fails with three and "0,0,1,1,1" with five.
bool ValidBBox(std::string_view bbox) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t comma = bbox.find(',', start);
    std::string_view part = bbox.substr(start, comma == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : comma - start);
    if (!jsonx::ParseFloat(strx::TrimSpace(part))) return false;
    ++parts;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts == 4;
}

// A size parameter: a decimal integer of at least 1 and at most max.
Result<int64_t> CheckSize(const QueryValues& query, std::string_view key,
                          int64_t max_width, int64_t max_height, int64_t max) {
  // Parsing and the lower bound come first, so a malformed or zero value is NotValid even when it
  // would also exceed max; "12.5" and "-5" are refused here. The too-large error reports both
  // maxima, whichever side overflowed.
  Result<int64_t> n = config::ParseInt(FirstParam(query, key));
  if (!n || *n < 1) return Fail(NotValid());
  if (*n > max) {
    return Fail(encerr::Error::New(
        "invalid_parameter", "The preview image is too large.",
        {{"max_width", max_width}, {"max_height", max_height}}));
  }
  return *n;
}

}  // namespace

std::string FirstParam(const QueryValues& query, std::string_view key) {
  if (auto it = query.find(std::string(key));
      it != query.end() && !it->second.empty()) {
    // Only the first value under a key counts; a blank one falls through to the case-insensitive
    // scan.
    std::string v = strx::Trim(it->second.front());
    if (!v.empty()) return v;
  }
  // Among several keys that fold to key, the first one met in the map's iteration order with a
  // non-blank first value wins.
  for (const auto& [k, values] : query) {
    if (values.empty() || !strx::EqualFold(k, key)) continue;
    std::string v = strx::Trim(values.front());
    if (!v.empty()) return v;
  }
  return "";
}

Result<QueryValues> ValidateWMS(const QueryValues& query, int64_t max_width,
                                int64_t max_height) {
  // Runs before any value is read, so an unknown key fails even when every other parameter is
  // fine.
  for (const auto& entry : query) {
    std::string key = strx::Upper(strx::TrimSpace(entry.first));
    if (!In(kAcceptedKeys, key) && !In(kIgnoredKeys, key))
      return Fail(NotValid());
  }
  // SERVICE, REQUEST and VERSION may be absent; the output sets them to fixed values either way.
  std::string service = FirstParam(query, "SERVICE");
  if (!service.empty() && !strx::EqualFold(service, "WMS"))
    return Fail(NotValid());
  std::string request = FirstParam(query, "REQUEST");
  if (!request.empty() && !strx::EqualFold(request, "GetMap"))
    return Fail(NotValid());
  std::string version = FirstParam(query, "VERSION");
  if (!version.empty() && version != "1.3.0") return Fail(NotValid());

  std::string format = FirstParam(query, "FORMAT");
  if (format.empty()) format = "image/png";
  // Compared lower-cased but sent as the caller spelled it: "IMAGE/PNG;mode=8bit" passes
  // unchanged, while "image/pngx" fails.
  std::string lower_format = strx::Lower(format);
  if (lower_format != "image/png" && !lower_format.starts_with("image/png;")) {
    return Fail(NotValid());
  }
  std::string crs = FirstParam(query, "CRS");
  // SRS is read only when CRS is blank, so an SRS beside a valid CRS is never checked.
  if (crs.empty()) crs = FirstParam(query, "SRS");
  if (!crs.empty() && !strx::EqualFold(crs, "EPSG:3857"))
    return Fail(NotValid());
  std::string layers = FirstParam(query, "LAYERS");
  // Case-sensitive: "Preview" is refused.
  if (!layers.empty() && layers != "preview") return Fail(NotValid());
  std::string bbox = FirstParam(query, "BBOX");
  // BBOX is required and forwarded as given after the outer trim.
  if (bbox.empty() || !ValidBBox(bbox)) return Fail(NotValid());
  MIRELO_ASSIGN_OR_RETURN(int64_t width, CheckSize(query, "WIDTH", max_width,
                                                   max_height, max_width));
  MIRELO_ASSIGN_OR_RETURN(int64_t height, CheckSize(query, "HEIGHT", max_width,
                                                    max_height, max_height));

  // Only "false" in any case or "0" turns transparency off; absent, "no" or any other value gives
  // TRUE.
  std::string transparent = FirstParam(query, "TRANSPARENT");
  QueryValues out = {
      {"SERVICE", {"WMS"}},
      {"VERSION", {"1.3.0"}},
      {"REQUEST", {"GetMap"}},
      {"FORMAT", {format}},
      {"TRANSPARENT",
       {strx::EqualFold(transparent, "false") || transparent == "0" ? "FALSE"
                                                                    : "TRUE"}},
      {"LAYERS", {"preview"}},
      {"CRS", {"EPSG:3857"}},
      {"STYLES", {FirstParam(query, "STYLES")}},
      {"WIDTH", {std::to_string(width)}},
      {"HEIGHT", {std::to_string(height)}},
      {"BBOX", {bbox}},
  };
  // These optional keys are copied only when non-blank; ignored keys, V and anything else never
  // reach the output.
  for (std::string_view key :
       {"DPI", "MAP_RESOLUTION", "FORMAT_OPTIONS", "TILED"}) {
    if (std::string v = FirstParam(query, key); !v.empty())
      out[std::string(key)] = {v};
  }
  return out;
}

}  // namespace mirelo::qgispreview
