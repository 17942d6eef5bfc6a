// The small JSON path language of select_json_path: "$", member keys
// (.name or ['any name']) and array indexes ([3]); nothing else. The same
// parser checks a plan's path and runs it.
#ifndef MIRELO_AIIMPORT_JSONPATH_H_
#define MIRELO_AIIMPORT_JSONPATH_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"

namespace mirelo::aiimport {

inline constexpr size_t kMaxPathSegments = 16;

struct PathSegment {
  std::string key;
  int64_t index = 0;
  bool is_index = false;
};

// Empty for "", blank text and "$" (the whole document).
Result<std::vector<PathSegment>> ParseJSONPath(std::string_view path);

// The selected value itself (not a copy), which may be null.
Result<nlohmann::json*> SelectPath(nlohmann::json& doc, std::string_view path);

// "null", "boolean", "number", "string", "array" or "object".
std::string JSONKind(const nlohmann::json& value);

}  // namespace mirelo::aiimport

#endif  // MIRELO_AIIMPORT_JSONPATH_H_
