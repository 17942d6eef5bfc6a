/*
 * Turns Esri JSON features into GeoJSON and streams them into one FeatureCollection file. Open
 * writes the header from GeoJSONHeader. Append checks the byte cap, then buffers up to 64 KiB or
 * writes large pieces directly. WriteFeatures converts each feature's geometry and attributes and
 * appends it with a separating comma. Finish appends "]}", flushes and closes. Reset rewinds the
 * file, written_ and first_, and refuses once closed_ is set.
 */
#include "importers/geojson_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "jsonx/marshal.h"

namespace mirelo::importers {
namespace {

using encerr::Error;
using nlohmann::json;

constexpr size_t kWriterBuffer = 65536;

Error GeoJSONTooLarge(int64_t cap) {
  return Error::New("featureserver_too_large", "This layer exceeds the maximum import size.",
                    {{"max_bytes", cap}});
}

Error GeoJSONIOError(const char* what) {
  return encerr::WrapInternal(Error(std::string(what) + ": " + strerror(errno)));
}

// Loops because write may take only part of the bytes, and retries on EINTR. Any other error stops
// with errno left set for the caller's message.
bool WriteAllFD(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool IsNumber(const json& v) { return v.is_number(); }

// A non-numeric x or a missing or non-numeric y gives a null geometry. A numeric z is kept as a
// third coordinate.
json EsriPoint(const json& g) {
  const json& x = g["x"];
  auto y = g.find("y");
  if (!IsNumber(x) || y == g.end() || !IsNumber(*y)) return nullptr;
  json coords = json::array({x, *y});
  if (auto z = g.find("z"); z != g.end() && IsNumber(*z)) coords.push_back(*z);
  return {{"type", "Point"}, {"coordinates", std::move(coords)}};
}

// Reads ordinate i of a point as a number, or nothing.
bool Ordinate(const json& point, size_t i, double* out) {
  if (!point.is_array() || point.size() <= i || !point[i].is_number()) return false;
  *out = point[i].get<double>();
  return true;
}

}  // namespace

std::string JSONEscape(std::string_view text) {
  std::string quoted;
  jsonx::AppendString(quoted, text);
  // AppendString adds surrounding quotes, which are cut off here. A result shorter than two
  // characters falls back to the raw text.
  if (quoted.size() < 2) return std::string(text);
  return quoted.substr(1, quoted.size() - 2);
}

std::string GeoJSONHeader(std::string_view crs) {
  std::string h = R"({"type":"FeatureCollection",)";
  if (!crs.empty()) {
    std::string name;
    // Each colon is doubled after escaping, so "EPSG:4326" becomes the name
    // "urn:ogc:def:crs:EPSG::4326".
    for (char ch : JSONEscape(crs)) {
      name += ch;
      if (ch == ':') name += ':';
    }
    h += R"("crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:)" + name + R"("}},)";
  }
  h += R"("features":[)";
  return h;
}

bool RingClockwise(const json& ring) {
  // With y pointing up, a positive sum means clockwise. The square (0,0),(0,1),(1,1),(1,0),(0,0)
  // sums to 2. An edge with an endpoint lacking two numeric ordinates is skipped.
  if (!ring.is_array() || ring.size() < 3) return true;
  double sum = 0;
  for (size_t i = 0; i + 1 < ring.size(); ++i) {
    double x1, y1, x2, y2;
    if (!Ordinate(ring[i], 0, &x1) || !Ordinate(ring[i], 1, &y1) ||
        !Ordinate(ring[i + 1], 0, &x2) || !Ordinate(ring[i + 1], 1, &y2)) {
      continue;
    }
    sum += (x2 - x1) * (y2 + y1);
  }
  return sum > 0;
}

json RingsToPolygon(const json& rings) {
  if (!rings.is_array() || rings.empty()) return nullptr;
  // The first ring always opens the first polygon, whatever its orientation. Rings [outer, hole,
  // outer2], with outer2 clockwise, give a MultiPolygon [[outer, hole], [outer2]]. A single group
  // collapses to a Polygon.
  if (rings.size() == 1) return {{"type", "Polygon"}, {"coordinates", json::array({rings[0]})}};
  json polygons = json::array();
  json current = json::array({rings[0]});
  for (size_t i = 1; i < rings.size(); ++i) {
    if (RingClockwise(rings[i])) {
      polygons.push_back(std::move(current));
      current = json::array({rings[i]});
    } else {
      current.push_back(rings[i]);
    }
  }
  polygons.push_back(std::move(current));
  if (polygons.size() == 1) return {{"type", "Polygon"}, {"coordinates", std::move(polygons[0])}};
  return {{"type", "MultiPolygon"}, {"coordinates", std::move(polygons)}};
}

json EsriGeometryToGeoJSON(const json& g) {
  if (!g.is_object()) return nullptr;
  if (g.contains("x")) return EsriPoint(g);
  if (auto rings = g.find("rings"); rings != g.end() && rings->is_array()) {
    return RingsToPolygon(*rings);
  }
  if (auto paths = g.find("paths"); paths != g.end() && paths->is_array()) {
    // An empty paths array is not size one, so it gives a MultiLineString with no lines.
    if (paths->size() == 1) return {{"type", "LineString"}, {"coordinates", (*paths)[0]}};
    return {{"type", "MultiLineString"}, {"coordinates", *paths}};
  }
  if (auto points = g.find("points"); points != g.end() && points->is_array()) {
    return {{"type", "MultiPoint"}, {"coordinates", *points}};
  }
  return nullptr;
}

GeoJSONWriter::GeoJSONWriter(int fd, std::string header, int64_t max_bytes)
    : fd_(fd), header_(std::move(header)), max_bytes_(max_bytes) {
  buf_.reserve(kWriterBuffer);
}

GeoJSONWriter::~GeoJSONWriter() { Close(); }

mirelo::Result<std::unique_ptr<GeoJSONWriter>> GeoJSONWriter::Open(const std::string& path,
                                                                   std::string_view crs,
                                                                   int64_t max_bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(Error("open " + path + ": " + strerror(errno)));
  std::unique_ptr<GeoJSONWriter> w(new GeoJSONWriter(fd, GeoJSONHeader(crs), max_bytes));
  // The header goes through Append, so it counts against the cap. On failure the writer is closed
  // before being dropped.
  if (Status st = w->Append(w->header_); !st) {
    w->Close();
    return Fail(st.error());
  }
  return w;
}

Status GeoJSONWriter::Append(std::string_view bytes) {
  // The cap counts buffered bytes as well as written ones. A refused piece is not written at all.
  if (max_bytes_ > 0 && written_ + static_cast<int64_t>(bytes.size()) > max_bytes_) {
    return Fail(GeoJSONTooLarge(max_bytes_));
  }
  // A piece that does not fit flushes the buffer first to keep the bytes in order. Pieces of 64
  // KiB or more then bypass the buffer.
  if (buf_.size() + bytes.size() > kWriterBuffer) {
    if (Status st = Flush(); !st) return st;
    if (bytes.size() >= kWriterBuffer) {
      if (!WriteAllFD(fd_, bytes)) return Fail(GeoJSONIOError("write"));
      written_ += static_cast<int64_t>(bytes.size());
      return Ok();
    }
  }
  buf_.append(bytes);
  written_ += static_cast<int64_t>(bytes.size());
  return Ok();
}

Status GeoJSONWriter::Flush() {
  if (buf_.empty()) return Ok();
  bool ok = WriteAllFD(fd_, buf_);
  // The buffer is cleared even when the write fails, so a later flush does not repeat those bytes.
  buf_.clear();
  if (!ok) return Fail(GeoJSONIOError("write"));
  return Ok();
}

Status GeoJSONWriter::WriteFeatures(const json& features, int64_t* count) {
  if (!features.is_array()) return Ok();
  static const json kEmptyObject = json::object();
  std::string text;
  for (const json& f : features) {
    if (!f.is_object()) continue;
    const json* props = &kEmptyObject;
    if (auto a = f.find("attributes"); a != f.end() && a->is_object()) props = &*a;
    json geometry = nullptr;
    if (auto g = f.find("geometry"); g != f.end()) geometry = EsriGeometryToGeoJSON(*g);
    // Members in lexical order: geometry, properties, type.
    auto g_text = jsonx::Marshal(geometry);
    auto p_text = jsonx::Marshal(*props);
    // A feature that cannot be serialised is skipped: it is not counted and gets no comma.
    if (!g_text || !p_text) continue;
    text.clear();
    if (!first_) text += ',';
    text += R"({"geometry":)";
    text += *g_text;
    text += R"(,"properties":)";
    text += *p_text;
    text += R"(,"type":"Feature"})";
    if (Status st = Append(text); !st) return st;
    // first_ changes only after a successful append, so a comma precedes a feature only when an
    // earlier one was written.
    first_ = false;
    ++*count;
  }
  return Ok();
}

Status GeoJSONWriter::Finish() {
  if (closed_) return Fail(encerr::WrapInternal(Error("geojson writer closed")));
  if (Status st = Append("]}"); !st) return st;
  if (Status st = Flush(); !st) return st;
  // closed_ is set before close, so neither Close nor the destructor retries a failed close.
  closed_ = true;
  if (::close(fd_) != 0) return Fail(Error(std::string("close: ") + strerror(errno)));
  return Ok();
}

void GeoJSONWriter::Close() {
  // Makes the destructor do nothing after Finish or an earlier Close.
  if (closed_ || fd_ < 0) return;
  closed_ = true;
  (void)Flush();
  ::close(fd_);
}

Status GeoJSONWriter::Reset() {
  if (closed_) return Fail(encerr::WrapInternal(Error("geojson writer closed")));
  buf_.clear();
  // Rewinds before truncating so the header is rewritten at offset zero and counted afresh against
  // the cap.
  if (::lseek(fd_, 0, SEEK_SET) != 0) return Fail(GeoJSONIOError("seek"));
  if (::ftruncate(fd_, 0) != 0) return Fail(GeoJSONIOError("truncate"));
  written_ = 0;
  first_ = true;
  return Append(header_);
}

}  // namespace mirelo::importers
