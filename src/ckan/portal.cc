/*
 * Reduces a user-typed CKAN address to its portal root. ParseOutboundURL checks the text,
 * PortalRoot strips query, fragment and the API suffix from the path, and RedactURL gives the
 * final text. Any failure along the way becomes the same invalid_ckan error.
 */
#include "ckan/portal.h"

#include "dataset/origin.h"
#include "security/guard.h"
#include "strx/ascii.h"

namespace mirelo::ckan {
namespace {

encerr::Error InvalidPortal() {
  return encerr::Error::New("invalid_ckan", "The CKAN portal URL is not valid.");
}

void TrimSlashes(std::string& path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
}

bool EndsWithFold(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         strx::EqualFold(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

security::URL PortalRoot(security::URL u) {
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();
  u.raw_fragment.clear();
  u.raw_path.clear();
  std::string path = u.path;
  TrimSlashes(path);
  std::string lower = strx::Lower(path);
  // The search runs on a lowered copy so that "/API/Action" matches, but the original is cut so
  // the root keeps its typed case: "/portal/API/Action/status_show" becomes "/portal".
  size_t cut = lower.find("/api/3/action");
  if (cut == std::string::npos) cut = lower.find("/api/action");
  if (cut != std::string::npos) {
    path.resize(cut);
  } else if (EndsWithFold(path, "/api/3")) {
    path.resize(path.size() - 6);
  } else if (EndsWithFold(path, "/api")) {
    path.resize(path.size() - 4);
  }
  TrimSlashes(path);
  u.path = std::move(path);
  return u;
}

Result<std::string> NormalizePortalURL(std::string_view text) {
  auto parsed = security::ParseOutboundURL(text);
  if (!parsed) return Fail(InvalidPortal());
  security::URL u = PortalRoot(std::move(*parsed));
  std::string root = dataset::RedactURL(u.String());
  if (root.empty()) return Fail(InvalidPortal());
  return root;
}

}  // namespace mirelo::ckan
