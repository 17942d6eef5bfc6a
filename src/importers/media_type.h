// Media-type values of Content-Type and Content-Disposition headers; the
// parser lives with the HTTP client so that connectors can read them too.
#ifndef MIRELO_IMPORTERS_MEDIA_TYPE_H_
#define MIRELO_IMPORTERS_MEDIA_TYPE_H_

#include "httpc/media_type.h"

namespace mirelo::importers {

using httpc::MediaType;
using httpc::ParseMediaType;

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_MEDIA_TYPE_H_
