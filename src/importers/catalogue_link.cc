/*
 * Downloads a link a catalogue points at into a file descriptor. With a credentialed request it
 * goes through the HTTP importer; otherwise it goes through the URL importer. Both are configured
 * from the same transport fields of LinkDownloadOptions. The file also tests whether the last
 * element of a path carries an extension.
 */
#include "importers/catalogue_link.h"

#include "importers/url.h"

namespace mirelo::importers {

mirelo::Result<FetchedFile> DownloadCatalogueLink(const ctx::Context& c,
                                                  const LinkDownloadOptions& o,
                                                  const std::string& href,
                                                  const HTTPRequest* credentialed, int fd) {
  // When a credentialed request is given, href is not used: the request's own URL is fetched, and
  // only the disposition and content type are kept.
  if (credentialed != nullptr) {
    HTTPOptions h;
    h.allow_private = o.allow_private;
    h.max_bytes = o.max_bytes;
    h.connect_timeout = o.connect_timeout;
    h.download_timeout = o.download_timeout;
    h.header_timeout = o.header_timeout;
    h.max_redirects = o.max_redirects;
    h.lookup = o.lookup;
    h.guard = o.guard;
    MIRELO_ASSIGN_OR_RETURN(HTTPFetched got, HTTP(h).Download(c, *credentialed, fd));
    return FetchedFile{std::move(got.disposition), std::move(got.content_type)};
  }
  URLOptions u;
  u.allow_private = o.allow_private;
  u.max_bytes = o.max_bytes;
  u.connect_timeout = o.connect_timeout;
  u.download_timeout = o.download_timeout;
  u.header_timeout = o.header_timeout;
  u.max_redirects = o.max_redirects;
  u.lookup = o.lookup;
  u.guard = o.guard;
  return URL(u).Download(c, href, fd);
}

bool LastElementHasExt(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  // dot + 1 < size rejects a trailing dot, so "a/b." is false and "a/b.tif" is true. "x.d/b" is
  // false because only the text after the last slash is searched.
  return dot != std::string_view::npos && dot + 1 < last.size();
}

}  // namespace mirelo::importers
