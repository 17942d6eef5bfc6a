// Reading members of a decoded JSON request body the way the API always
// has: keys match ignoring letter case, absent and null members read as
// empty, and a member of the wrong type makes the body unreadable.
#ifndef MIRELO_API_JSON_BODY_H_
#define MIRELO_API_JSON_BODY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mirelo::api {

// True for an object or null (a null body decodes to nothing).
bool IsRecordBody(const nlohmann::json& body);
// False when the member is present with a type other than text.
bool TextField(const nlohmann::json& body, std::string_view key, std::string* out);
// False when the member is present with a type other than a whole number
// that fits; an absent or null member leaves *out empty.
bool IntField(const nlohmann::json& body, std::string_view key,
              std::optional<std::int64_t>* out);
// False when the member is present and not a list of texts.
bool TextListField(const nlohmann::json& body, std::string_view key,
                   std::vector<std::string>* out);
bool BoolField(const nlohmann::json& body, std::string_view key,
               std::optional<bool>* out);

}  // namespace mirelo::api

#endif  // MIRELO_API_JSON_BODY_H_
