#include "geonodeclient/base_url.h"

#include <nlohmann/json.hpp>

#include "security/url.h"
#include "strx/ascii.h"

namespace mirelo::geonodeclient {
namespace {

encerr::Error Invalid(std::string message) {
  return encerr::Error::New("invalid_geonode", std::move(message));
}

}  // namespace

Result<std::string> NormalizeBaseURL(std::string_view text) {
  std::string_view trimmed = strx::TrimSpace(text);
  if (trimmed.empty()) return Fail(Invalid("A GeoNode URL is required."));
  auto parsed = security::ParseURL(trimmed);
  if (!parsed || parsed->host.empty() || parsed->scheme.empty()) {
    return Fail(Invalid("The GeoNode URL is not valid."));
  }
  security::URL u = std::move(*parsed);
  if (u.scheme != "http" && u.scheme != "https") {
    return Fail(encerr::Error::New("invalid_geonode", "GeoNode URL must use http or https.",
                                   {{"scheme", u.scheme}}));
  }
  if (!u.opaque.empty() || u.user) return Fail(Invalid("The GeoNode URL is not valid."));
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();
  u.raw_fragment.clear();
  u.raw_path.clear();
  std::string& path = u.path;
  if (path.ends_with('/')) path.pop_back();
  constexpr std::string_view kAPI = "/api/v2";
  if (strx::EqualFold(path, kAPI)) {
    path.clear();
  } else if (path.size() > kAPI.size() &&
             strx::EqualFold(std::string_view(path).substr(path.size() - kAPI.size()), kAPI)) {
    path.resize(path.size() - kAPI.size());
    if (path.ends_with('/')) path.pop_back();
  }
  std::string out = u.String();
  if (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace mirelo::geonodeclient
