/*
 * Turns the text a user gives for a service into the base URL that API paths are appended to. The
 * text is trimmed and parsed with ParseURL, and it must be http or https with a host and no user
 * information or opaque part. Query, fragment, a trailing slash and the rule's API suffix are then
 * dropped, and the URL is serialised again.
 */
#include "security/service_url.h"

#include <nlohmann/json.hpp>

#include "security/url.h"
#include "strx/ascii.h"

namespace mirelo::security {

Result<std::string> NormalizeServiceURL(std::string_view text, const ServiceURLRule& rule) {
  const std::string title(rule.title);
  auto invalid = [&](std::string message) {
    return Fail(encerr::Error::New(std::string(rule.code), std::move(message)));
  };
  std::string_view trimmed = strx::TrimSpace(text);
  if (trimmed.empty()) return invalid("A " + title + " URL is required.");
  auto parsed = ParseURL(trimmed);
  // With scheme_required false, a missing scheme is not refused here; its empty scheme is then
  // refused by the http/https check below.
  if (!parsed || parsed->host.empty() || (rule.scheme_required && parsed->scheme.empty())) {
    return invalid("The " + title + " URL is not valid.");
  }
  URL u = std::move(*parsed);
  if (u.scheme != "http" && u.scheme != "https") {
    return Fail(encerr::Error::New(std::string(rule.code),
                                   title + " URL must use http or https.",
                                   {{"scheme", u.scheme}}));
  }
  if (!u.opaque.empty() || u.user) return invalid("The " + title + " URL is not valid.");
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();
  u.raw_fragment.clear();
  // raw_path is cleared so String() encodes the edited path rather than the encoded text that was
  // parsed.
  u.raw_path.clear();
  std::string& path = u.path;
  if (path.ends_with('/')) path.pop_back();
  std::string_view suffix = rule.api_suffix;
  if (!suffix.empty() && path.size() >= suffix.size() &&
      strx::EqualFold(std::string_view(path).substr(path.size() - suffix.size()), suffix)) {
    path.resize(path.size() - suffix.size());
    if (path.ends_with('/')) path.pop_back();
  }
  std::string out = u.String();
  if (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace mirelo::security
