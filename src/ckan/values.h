// Decoding of CKAN answers, whose numbers keep their decimal text, and the
// lenient readers every field of an answer goes through. Internal to the
// package and its tests.
#ifndef MIRELO_CKAN_VALUES_H_
#define MIRELO_CKAN_VALUES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirelo::ckan {

// The first JSON value of the text (anything after it ignored), with every
// number held as its decimal text (see IsNumber); nothing when it does not
// decode.
std::optional<nlohmann::json> DecodeKeepingNumbers(std::string_view text);
// A decoded number and its text.
bool IsNumber(const nlohmann::json& v);
std::string NumberText(const nlohmann::json& v);

// Text and numbers trimmed, booleans "true"/"false", machine floats in
// plain decimals; anything else "".
std::string AsString(const nlohmann::json& v);
// Booleans; numbers that are non-zero integers; texts "true", "1", "yes".
bool AsBool(const nlohmann::json& v);
// Integers, else decimals truncated toward zero, else 0.
int64_t AsInt64(const nlohmann::json& v);
// The member, or null when absent or obj is not an object.
const nlohmann::json& Member(const nlohmann::json& obj, std::string_view key);
// Trimmed first line, cut after 240 bytes with "…".
std::string ClipDescription(std::string_view text);

}  // namespace mirelo::ckan

#endif  // MIRELO_CKAN_VALUES_H_
