/*
 * Reads typed members of a decoded JSON object. Each reader clears its output, finds the key with
 * jsonx::FindFold, and treats an absent or null member as success with an empty output. A reader
 * returns false for a member of the wrong type, and IntField also for a number out of range.
 */
#include "api/json_body.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "jsonx/marshal.h"

namespace mirelo::api {

bool IsRecordBody(const nlohmann::json& body) {
  return body.is_object() || body.is_null();
}

bool TextField(const nlohmann::json& body, std::string_view key, std::string* out) {
  out->clear();
  const nlohmann::json* v = jsonx::FindFold(body, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

bool IntField(const nlohmann::json& body, std::string_view key,
              std::optional<std::int64_t>* out) {
  out->reset();
  const nlohmann::json* v = jsonx::FindFold(body, key);
  if (v == nullptr || v->is_null()) return true;
  // Signed integers take this branch. Non-negative integers may be stored as unsigned and are
  // range-checked below; floats such as 1.0 reach the final false.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<std::int64_t>();
    return true;
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // For example, 9223372036854775808 is one past INT64_MAX and fails.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    *out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

bool TextListField(const nlohmann::json& body, std::string_view key,
                   std::vector<std::string>* out) {
  out->clear();
  const nlohmann::json* v = jsonx::FindFold(body, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const auto& item : *v) {
    // A non-string element fails the whole list, and out keeps the elements pushed before it.
    if (!item.is_string()) return false;
    out->push_back(item.get<std::string>());
  }
  return true;
}

bool BoolField(const nlohmann::json& body, std::string_view key,
               std::optional<bool>* out) {
  out->reset();
  const nlohmann::json* v = jsonx::FindFold(body, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  *out = v->get<bool>();
  return true;
}

}  // namespace mirelo::api
