// Reading JSON objects into plain records the way a lenient struct decoder
// does: member names match exactly first, else without regard to ASCII
// case; unknown members are ignored; a null member leaves the target as it
// was (so an optional stays absent, distinct from zero); a member of the
// wrong JSON type fails the whole read.
#ifndef MIRELO_JSONX_FIELDS_H_
#define MIRELO_JSONX_FIELDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mirelo::jsonx {

// Reads members of one object into targets; after the first failure the
// later calls do nothing and error() tells what went wrong. A reader over
// a value that is not an object fails at once. obj must outlive the reader.
//
//   FieldReader r(doc);
//   r.Text("name", d.name).Int("hour", d.hour);
//   if (!r.ok()) return Fail(r.error());
class FieldReader {
 public:
  explicit FieldReader(const nlohmann::json& obj);

  FieldReader& Text(std::string_view key, std::string& out);
  FieldReader& Bool(std::string_view key, bool& out);
  FieldReader& Bool(std::string_view key, std::optional<bool>& out);
  // Whole JSON numbers only: a fraction, an exponent or a quoted number is
  // the wrong type.
  FieldReader& Int(std::string_view key, int64_t& out);
  FieldReader& Int(std::string_view key, std::optional<int64_t>& out);
  FieldReader& Texts(std::string_view key, std::vector<std::string>& out);
  FieldReader& Texts(std::string_view key, std::optional<std::vector<std::string>>& out);
  // The member itself when present and not null (for nested records), else
  // nullptr; nullptr too once the reader has failed.
  const nlohmann::json* Member(std::string_view key);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Records a failure found by the caller (a nested record's).
  void Fail(std::string error);

 private:
  const nlohmann::json* Present(std::string_view key);
  void WrongType(const nlohmann::json& v, std::string_view key, std::string_view want);

  const nlohmann::json& obj_;
  std::string error_;
};

// The JSON type name of a value as decoders report it ("string", "number",
// "object", "array", "bool", "null").
std::string_view TypeName(const nlohmann::json& value);

}  // namespace mirelo::jsonx

#endif  // MIRELO_JSONX_FIELDS_H_
