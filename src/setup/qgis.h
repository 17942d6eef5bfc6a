// The QGIS Server sidecar that renders raster previews: its pinned image,
// the packaged unit that runs it, and a check that the container is bound
// to loopback, reads the data read-only and answers.
#ifndef MIRELO_SETUP_QGIS_H_
#define MIRELO_SETUP_QGIS_H_

#include <ostream>

#include "ctx/context.h"
#include "encerr/result.h"
#include "setup/host.h"
#include "setup/paths.h"

namespace mirelo::setup {

// Without start only the image is made present.
Status EnsureQGIS(const ctx::Context& c, Host& host, bool start,
                  std::ostream* out, const Paths& paths, const Pins& pins);
Status VerifyQGIS(const ctx::Context& c, Host& host, const Paths& paths,
                  const Pins& pins);

}  // namespace mirelo::setup

#endif  // MIRELO_SETUP_QGIS_H_
