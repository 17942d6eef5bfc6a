/*
 * Checks that an http(s) address names an ArcGIS FeatureServer and splits it into the service
 * address and an optional layer. The parsed address loses its user info, query and fragment. Its
 * path is split into non-empty segments, and the last FeatureServer segment is found. A digit
 * segment after it becomes the layer, and only info, query or legend may follow. LayerURL appends
 * a layer to a service address.
 */
#include "importers/featureserver_url.h"

#include <charconv>
#include <vector>

#include "security/guard.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

encerr::Error NotFeatureServer(std::string message) {
  return encerr::Error::New("invalid_featureserver", std::move(message));
}

// Empty segments are skipped, so doubled or trailing slashes add none.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (!seg.empty()) out.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Only plain digits pass, so "-1" and "1.5" are not layers. A digit string beyond int64_t makes
// from_chars fail and also gives nothing.
std::optional<int64_t> LayerNumber(std::string_view seg) {
  if (seg.empty()) return std::nullopt;
  for (char c : seg) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), n);
  if (ec != std::errc() || end != seg.data() + seg.size()) return std::nullopt;
  return n;
}

}  // namespace

mirelo::Result<FeatureServerAddress> ParseFeatureServerURL(std::string_view text) {
  if (strx::TrimSpace(text).empty()) {
    return Fail(encerr::Error::New("invalid_url", "A FeatureServer URL is required."));
  }
  MIRELO_ASSIGN_OR_RETURN(security::URL u, security::ParseHTTPURL(text));
  u.user.reset();
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();
  u.raw_fragment.clear();
  u.raw_path.clear();
  if (u.path.ends_with('/')) u.path.pop_back();

  std::vector<std::string> segments = SplitPath(u.path);
  // fs equal to the segment count means not found. A MapServer segment only picks the refusal
  // message, so .../MapServer/FeatureServer is still accepted.
  size_t fs = segments.size();
  bool mapserver = false;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (strx::EqualFold(segments[i], "featureserver")) fs = i;
    mapserver = mapserver || strx::EqualFold(segments[i], "mapserver");
  }
  if (fs == segments.size()) {
    return Fail(NotFeatureServer(mapserver ? "This URL is a MapServer, not a FeatureServer."
                                           : "This URL is not an ArcGIS FeatureServer."));
  }
  FeatureServerAddress out;
  size_t next = fs + 1;
  if (next < segments.size()) {
    if (auto layer = LayerNumber(segments[next])) {
      out.layer_id = layer;
      ++next;
    }
  }
  for (; next < segments.size(); ++next) {
    const std::string& seg = segments[next];
    if (!strx::EqualFold(seg, "info") && !strx::EqualFold(seg, "query") &&
        !strx::EqualFold(seg, "legend")) {
      return Fail(NotFeatureServer("This URL is not an ArcGIS FeatureServer."));
    }
  }
  std::string path;
  // Segments after FeatureServer are dropped and the spelling is kept, so
  // .../FEATURESERVER/2/Legend gives .../FEATURESERVER.
  for (size_t i = 0; i <= fs; ++i) path += "/" + segments[i];
  u.path = std::move(path);
  out.service_url = u.String();
  if (out.service_url.ends_with('/')) out.service_url.pop_back();
  return out;
}

std::string LayerURL(std::string_view service_url, int64_t layer_id) {
  if (service_url.ends_with('/')) service_url.remove_suffix(1);
  return std::string(service_url) + "/" + std::to_string(layer_id);
}

}  // namespace mirelo::importers
