// Downloading a link a catalogue (STAC, CKAN) points at: with the
// catalogue's credential when the link stays on the catalogue's host,
// otherwise as a plain URL import.
#ifndef MIRELO_IMPORTERS_CATALOGUE_LINK_H_
#define MIRELO_IMPORTERS_CATALOGUE_LINK_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "ctx/context.h"
#include "encerr/result.h"
#include "importers/download.h"
#include "importers/http.h"

namespace mirelo::importers {

struct LinkDownloadOptions {
  bool allow_private = false;
  int64_t max_bytes = 0;
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds download_timeout{0};
  std::chrono::milliseconds header_timeout{0};
  int max_redirects = 0;
  security::LookupIP lookup;
  httpc::DialGuard guard;

  // The transport fields of a catalogue importer's options.
  template <typename Options>
  static LinkDownloadOptions From(const Options& o) {
    return {o.allow_private,  o.max_bytes,     o.connect_timeout, o.download_timeout,
            o.header_timeout, o.max_redirects, o.lookup,          o.guard};
  }
};

// Writes the body behind credentialed.url (credentialed set: sent with its
// credential) or behind href (credentialed null) to fd.
mirelo::Result<FetchedFile> DownloadCatalogueLink(const ctx::Context& c,
                                                  const LinkDownloadOptions& o,
                                                  const std::string& href,
                                                  const HTTPRequest* credentialed, int fd);

// A catalogue answer is capped at 8 MiB, or at the download cap when lower.
inline int64_t CatalogueAnswerCap(int64_t max_bytes) {
  return max_bytes >= 1 && max_bytes <= 8388607 ? max_bytes : 8388608;
}

// Whether the last path element of name has an extension ("a/b.tif").
bool LastElementHasExt(std::string_view name);

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_CATALOGUE_LINK_H_
