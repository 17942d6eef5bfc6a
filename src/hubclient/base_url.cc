#include "hubclient/base_url.h"

#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "security/url.h"
#include "strx/ascii.h"

namespace mirelo::hubclient {
namespace {

encerr::Error Invalid(std::string message) {
  return encerr::Error::New("invalid_hub", std::move(message));
}

}  // namespace

Result<std::string> NormalizeBaseURL(std::string_view text) {
  std::string_view trimmed = strx::TrimSpace(text);
  if (trimmed.empty()) return Fail(Invalid("A Hub URL is required."));
  auto parsed = security::ParseURL(trimmed);
  if (!parsed || parsed->host.empty()) return Fail(Invalid("The Hub URL is not valid."));
  security::URL u = std::move(*parsed);
  if (u.scheme != "http" && u.scheme != "https") {
    return Fail(encerr::Error::New("invalid_hub", "Hub URL must use http or https.",
                                   {{"scheme", u.scheme}}));
  }
  if (!u.opaque.empty() || u.user) return Fail(Invalid("The Hub URL is not valid."));
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();
  u.raw_fragment.clear();
  u.raw_path.clear();
  std::string& path = u.path;
  if (path.ends_with('/')) path.pop_back();
  constexpr std::string_view kAPI = "/api/v1";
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

std::string NormalizeVersion(std::string_view label) {
  std::string_view v = strx::TrimSpace(label);
  if (v.empty() || strx::EqualFold(v, "latest")) return "latest";
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.starts_with('V')) v.remove_prefix(1);
  std::string_view digits = v;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  bool whole = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  if (whole && !v.starts_with('-') && n > 0) return std::to_string(n);
  return std::string(v);
}

}  // namespace mirelo::hubclient
