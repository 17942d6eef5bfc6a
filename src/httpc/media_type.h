// Media-type values of Content-Type and Content-Disposition headers
// (RFC 2045 / RFC 6266), with RFC 2231 extended and continued parameters.
#ifndef MIRELO_HTTPC_MEDIA_TYPE_H_
#define MIRELO_HTTPC_MEDIA_TYPE_H_

#include <map>
#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::httpc {

struct MediaType {
  std::string type;  // lower case: "text/csv", "attachment"
  std::map<std::string, std::string> params;  // lower-case names
};

// Parses "type[/subtype] *(; name=value)". Values are tokens or quoted
// strings; "name*=charset'lang'pct-encoded" (UTF-8 or US-ASCII) and the
// continuations "name*0", "name*1*"... replace a plain "name". Fails on a
// malformed type, a malformed parameter or a repeated name; a trailing ";"
// is allowed.
Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace mirelo::httpc

#endif  // MIRELO_HTTPC_MEDIA_TYPE_H_
