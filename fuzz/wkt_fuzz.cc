// GEOGRAPHY values as BigQuery hands them over: WKT read into GeoJSON, and
// the GeoJSON written back. What reads must write, and what is written
// must read back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bq/geometry.h"
#include "fuzz_support.h"

using mirelo::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = mirelo::bq::WKTToGeoJSON(text);
  if (!parsed) {
    Check(parsed.error().code() == "bigquery_geometry", "refusal without its code", text);
    return 0;
  }
  Check(!mirelo::bq::HasZ(*parsed), "a parsed geometry has Z values", text);
  auto wkt = mirelo::bq::GeoJSONToWKT(*parsed);
  Check(wkt.has_value(), "a parsed geometry does not write", text);
  if (wkt->empty()) return 0;
  auto again = mirelo::bq::WKTToGeoJSON(*wkt);
  Check(again.has_value(), "written WKT does not read back", *wkt);
  auto twice = mirelo::bq::GeoJSONToWKT(*again);
  Check(twice.has_value() && *twice == *wkt, "WKT changes on a second round", *wkt);
  return 0;
}
