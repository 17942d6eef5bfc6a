// GeoJSONWriter streams one FeatureCollection into a file as features
// arrive, holding no more than a 64 KiB buffer, under a byte cap that
// counts every byte of the file (header and trailer included). The
// FeatureServer importer feeds it Esri JSON query pages; the row importers
// (BigQuery, Snowflake) append their own feature texts.
//
// Row protocol: Open; per row, Append(",") unless first(), Append(feature),
// MarkWritten(); Finish on success. Destroying or Close()-ing an unfinished
// writer leaves a closed, partial file for the caller to remove.
#ifndef MIRELO_IMPORTERS_GEOJSON_WRITER_H_
#define MIRELO_IMPORTERS_GEOJSON_WRITER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"

namespace mirelo::importers {

class GeoJSONWriter {
 public:
  // Creates or truncates the file (mode 0640) and writes the header. An
  // open failure is returned unwrapped (the errno text); a cap smaller than
  // the header is "featureserver_too_large" {max_bytes}. max_bytes zero or
  // below: no cap. crs is "EPSG:<n>" or empty.
  static mirelo::Result<std::unique_ptr<GeoJSONWriter>> Open(const std::string& path,
                                                             std::string_view crs,
                                                             int64_t max_bytes);
  ~GeoJSONWriter();
  GeoJSONWriter(const GeoJSONWriter&) = delete;
  GeoJSONWriter& operator=(const GeoJSONWriter&) = delete;

  // Writes bytes unless they would cross the cap: "featureserver_too_large"
  // "This layer exceeds the maximum import size." {max_bytes}, nothing
  // written. Write failures are internal errors.
  Status Append(std::string_view bytes);

  // Converts each object of an Esri "features" array into a GeoJSON
  // feature (members in lexical order, integers exact) and appends it.
  // Adds the number written to *count, also when it fails part-way.
  Status WriteFeatures(const nlohmann::json& features, int64_t* count);

  // Appends "]}", flushes and closes the file.
  Status Finish();
  // Flushes what is buffered and closes, without a trailer. Idempotent.
  void Close();
  // Empties the file and writes the header again, as just after Open.
  Status Reset();

  bool first() const { return first_; }
  void MarkWritten() { first_ = false; }
  int64_t written() const { return written_; }

 private:
  GeoJSONWriter(int fd, std::string header, int64_t max_bytes);
  Status Flush();

  int fd_;
  std::string header_;
  int64_t max_bytes_;
  int64_t written_ = 0;
  bool first_ = true;
  bool closed_ = false;
  std::string buf_;
};

// The header a writer with this CRS starts its file with.
std::string GeoJSONHeader(std::string_view crs);

// The GeoJSON geometry of an Esri JSON geometry (null when absent, empty
// or of no known shape). Rings become Polygon or MultiPolygon: a clockwise
// ring after the first starts a new polygon, any other is a hole.
nlohmann::json EsriGeometryToGeoJSON(const nlohmann::json& geometry);
nlohmann::json RingsToPolygon(const nlohmann::json& rings);
// Shoelace sum over the ring's edges without the closing one; fewer than
// three points count as clockwise.
bool RingClockwise(const nlohmann::json& ring);

// The JSON string encoding of text without its quotes.
std::string JSONEscape(std::string_view text);

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_GEOJSON_WRITER_H_
