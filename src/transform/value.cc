/*
 * Converts the Value variant for display, numeric use and JSON, and looks up row cells. Switches
 * read the alternatives by index: 0 is empty, 1 string, 2 bool, 3 int64, and any other is double.
 */
#include "transform/value.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "jsonx/marshal.h"
#include "strx/ascii.h"

namespace mirelo::transform {

std::string DisplayText(const Value& v) {
  switch (v.index()) {
    case 0:
      return "<nil>";
    case 1:
      return std::get<std::string>(v);
    case 2:
      return std::get<bool>(v) ? "true" : "false";
    case 3:
      return std::to_string(std::get<int64_t>(v));
    default:
      return jsonx::FormatG(std::get<double>(v));
  }
}

std::optional<double> ToFloat(const Value& v) {
  switch (v.index()) {
    case 0:
    case 2:
      // Empty and boolean values have no numeric reading. Strings are parsed and may still fail.
      return std::nullopt;
    case 1:
      return jsonx::ParseFloat(std::get<std::string>(v));
    case 3:
      return static_cast<double>(std::get<int64_t>(v));
    default:
      return std::get<double>(v);
  }
}

const Value* GetKeyCI(const Row& row, std::string_view name) {
  // An exact key is tried first. Otherwise the first key that matches case-insensitively in map
  // order is returned, or null if none does.
  auto exact = row.find(std::string(name));
  if (exact != row.end()) return &exact->second;
  for (const auto& [key, value] : row) {
    if (strx::EqualFold(key, name)) return &value;
  }
  return nullptr;
}

Value ValueFromJSON(const nlohmann::json& j) {
  if (j.is_null()) return std::monostate{};
  if (j.is_string()) return j.get<std::string>();
  if (j.is_boolean()) return j.get<bool>();
  // Every JSON number becomes a double, including integers, so ValueToJSON writes it back as a
  // double.
  if (j.is_number()) return j.get<double>();
  // Arrays and objects become their serialised text, or an empty string if that fails.
  return jsonx::Marshal(j).value_or("");
}

nlohmann::json ValueToJSON(const Value& v) {
  switch (v.index()) {
    case 0:
      return nullptr;
    case 1:
      return std::get<std::string>(v);
    case 2:
      return std::get<bool>(v);
    case 3:
      return std::get<int64_t>(v);
    default: {
      const double d = std::get<double>(v);
      // JSON has no NaN or infinity, so these are written as null.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
  }
}

}  // namespace mirelo::transform
