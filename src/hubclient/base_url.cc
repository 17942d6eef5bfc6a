/*
 * Normalizes the values callers store for the hub. The base URL goes through the shared
 * service-URL normalizer with the hub's error code, title and API suffix, and without a required
 * scheme. A version label becomes "latest", a plain positive decimal, or the label with its
 * "v"/"V" prefixes removed.
 */
#include "hubclient/base_url.h"

#include <charconv>
#include <cstdint>

#include "security/service_url.h"
#include "strx/ascii.h"

namespace mirelo::hubclient {

Result<std::string> NormalizeBaseURL(std::string_view text) {
  return security::NormalizeServiceURL(text, {.code = "invalid_hub",
                                              .title = "Hub",
                                              .api_suffix = "/api/v1",
                                              .scheme_required = false});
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
  // from_chars fails past the int64 range, so "99999999999999999999" is returned as written. "0"
  // fails n > 0, and "-1" fails the sign test, so both also stay as written, while "+5" becomes
  // "5".
  if (whole && !v.starts_with('-') && n > 0) return std::to_string(n);
  return std::string(v);
}

}  // namespace mirelo::hubclient
