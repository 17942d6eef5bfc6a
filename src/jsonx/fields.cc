/*
 * Implements FieldReader, which reads typed members of one JSON object into caller targets and
 * keeps the first error. Every typed reader goes through Present, which finds a member by exact
 * and then case-folded name and treats null as absent. Present returns nothing once the reader has
 * failed, so after the first failure the later calls in a chain have no effect.
 */
#include "jsonx/fields.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "jsonx/marshal.h"

namespace mirelo::jsonx {

using nlohmann::json;

// Integer, unsigned and float values all report as "number", and so do discarded and binary values
// through the default branch.
std::string_view TypeName(const json& value) {
  switch (value.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

FieldReader::FieldReader(const json& obj) : obj_(obj) {
  if (!obj.is_object()) {
    error_ = "json: cannot unmarshal " + std::string(TypeName(obj)) + " into an object";
  }
}

// Only the first failure is kept; an empty message is replaced so ok() still turns false.
void FieldReader::Fail(std::string error) {
  if (error_.empty()) error_ = error.empty() ? "json: invalid value" : std::move(error);
}

void FieldReader::WrongType(const json& v, std::string_view key, std::string_view want) {
  Fail("json: cannot unmarshal " + std::string(TypeName(v)) + " into field " + std::string(key) +
       " of type " + std::string(want));
}

const json* FieldReader::Present(std::string_view key) {
  if (!ok()) return nullptr;
  const json* v = FindFold(obj_, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

const json* FieldReader::Member(std::string_view key) { return Present(key); }

FieldReader& FieldReader::Text(std::string_view key, std::string& out) {
  if (const json* v = Present(key)) {
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      WrongType(*v, key, "string");
    }
  }
  return *this;
}

// Reads through the optional form and writes out only when a value was found, so a missing or null
// member keeps the caller's default.
FieldReader& FieldReader::Bool(std::string_view key, bool& out) {
  std::optional<bool> b;
  Bool(key, b);
  if (b) out = *b;
  return *this;
}

FieldReader& FieldReader::Bool(std::string_view key, std::optional<bool>& out) {
  if (const json* v = Present(key)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      WrongType(*v, key, "bool");
    }
  }
  return *this;
}

FieldReader& FieldReader::Int(std::string_view key, int64_t& out) {
  std::optional<int64_t> n;
  Int(key, n);
  if (n) out = *n;
  return *this;
}

// Unsigned integers up to INT64_MAX are accepted, and larger ones and floats are a type error. For
// example, 9223372036854775808 fails, 1e2 parses as a float and fails, and -3 is read as signed.
FieldReader& FieldReader::Int(std::string_view key, std::optional<int64_t>& out) {
  if (const json* v = Present(key)) {
    if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
    } else {
      WrongType(*v, key, "int");
    }
  }
  return *this;
}

FieldReader& FieldReader::Texts(std::string_view key, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> list;
  Texts(key, list);
  if (list) out = std::move(*list);
  return *this;
}

// Null elements become empty strings. Any other non-string element fails the read and leaves out
// unchanged, because out is assigned only at the end.
FieldReader& FieldReader::Texts(std::string_view key,
                                std::optional<std::vector<std::string>>& out) {
  const json* v = Present(key);
  if (v == nullptr) return *this;
  if (!v->is_array()) {
    WrongType(*v, key, "[]string");
    return *this;
  }
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const json& e : *v) {
    if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else if (e.is_null()) {
      list.emplace_back();
    } else {
      WrongType(e, key, "string");
      return *this;
    }
  }
  out = std::move(list);
  return *this;
}

}  // namespace mirelo::jsonx
