// Sample-row values as previews see them, with their display text and
// number.
#ifndef MIRELO_TRANSFORM_VALUE_H_
#define MIRELO_TRANSFORM_VALUE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace mirelo::transform {

// null, text, boolean, 64-bit integer or 64-bit real.
using Value = std::variant<std::monostate, std::string, bool, int64_t, double>;
using Row = std::map<std::string, Value>;

inline bool IsNull(const Value& v) {
  return std::holds_alternative<std::monostate>(v);
}

// "<nil>", the text, true/false, decimal digits, or the shortest %g form.
std::string DisplayText(const Value& v);
// Integers and reals give their value; text (and the display text of other
// values) is read whole as a float literal. Null and booleans give none.
std::optional<double> ToFloat(const Value& v);
// A row value whose key matches name by ASCII folding; nullptr if none.
const Value* GetKeyCI(const Row& row, std::string_view name);

// JSON numbers become reals (as data previews deliver them), objects and
// arrays their JSON text.
Value ValueFromJSON(const nlohmann::json& j);
nlohmann::json ValueToJSON(const Value& v);

}  // namespace mirelo::transform

#endif  // MIRELO_TRANSFORM_VALUE_H_
