/*
 * Parses a small JSON path form (the root "$", member keys written as .name or ['name'], and
 * non-negative integer indexes in brackets) into a list of segments, then walks a JSON document
 * along that list. SelectPath parses the path again on every call and steps through the segments
 * from the root, returning a pointer into the caller's document, so writing through it changes the
 * document. JSONKind supplies the type words used in the mismatch errors of that walk.
 */
#include "aiimport/jsonpath.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "encerr/quote.h"
#include "strx/ascii.h"

namespace mirelo::aiimport {

namespace {

// Bytes are judged one at a time as Latin-1 characters, so only a few
// non-ASCII letters pass in the dot form; the bracket form takes any name.
bool IsPathIdentByte(unsigned char c) {
  // A UTF-8 letter fails here. "é" is the bytes C3 A9: C3 passes but A9 does not, so the key stops
  // after C3, and ParseJSONPath then meets A9 as an unexpected byte and fails with "invalid path
  // syntax".
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '_' || c == '$') return true;
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  // The two ranges skip 0xD7 and 0xF7.
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || c >= 0xF8;
}

}  // namespace

Result<std::vector<PathSegment>> ParseJSONPath(std::string_view path) {
  // Surrounding space is ignored, so " $.a " parses like "$.a". An empty result stands for the
  // whole document.
  const std::string_view p = strx::TrimSpace(path);
  std::vector<PathSegment> segs;
  if (p.empty() || p == "$") return segs;
  if (p[0] != '$') return Fail("path must start with $");
  size_t i = 1;
  while (i < p.size()) {
    PathSegment seg;
    if (p[i] == '.') {
      ++i;
      // "$." ends here. In "$..features" the second dot is not an identifier byte, so that path
      // fails below as "invalid path key".
      if (i >= p.size()) return Fail("empty path key");
      const size_t start = i;
      while (i < p.size() && IsPathIdentByte(static_cast<unsigned char>(p[i]))) ++i;
      if (i == start) return Fail("invalid path key");
      seg.key = std::string(p.substr(start, i - start));
    } else if (p[i] == '[') {
      ++i;
      if (i >= p.size()) return Fail("unclosed path index");
      // A quoted key runs to the next byte equal to its opening quote and has no escapes, so it
      // can never contain that quote character.
      if (p[i] == '\'' || p[i] == '"') {
        const char quote = p[i];
        const size_t end = p.find(quote, i + 1);
        if (end == std::string_view::npos) return Fail("unclosed path key");
        const std::string_view key = p.substr(i + 1, end - i - 1);
        // The explicit length 3 keeps the NUL in the set. Built from a plain C string, the set
        // would stop at the NUL.
        if (key.empty() || key.find_first_of(std::string_view("\\/\0", 3)) != std::string_view::npos) {
          return Fail("invalid path key");
        }
        // The ']' must follow the quote directly, so "$['a' ]" is refused.
        if (end + 1 >= p.size() || p[end + 1] != ']') return Fail("unclosed path index");
        seg.key = std::string(key);
        i = end + 2;
      } else {
        const size_t start = i;
        while (i < p.size() && p[i] >= '0' && p[i] <= '9') ++i;
        if (i == start) return Fail("invalid path index");
        int64_t n = 0;
        const auto r = std::from_chars(p.data() + start, p.data() + i, n);
        // A digit run too long for int64_t makes from_chars report out of range, and the path is
        // refused.
        if (r.ec != std::errc()) return Fail("invalid path index");
        if (i >= p.size() || p[i] != ']') return Fail("unclosed path index");
        ++i;
        seg.index = n;
        seg.is_index = true;
      }
    } else {
      return Fail("invalid path syntax");
    }
    segs.push_back(std::move(seg));
    // The check runs after each push, so 16 segments pass and a 17th fails.
    if (segs.size() > kMaxPathSegments) return Fail("path too deep");
  }
  return segs;
}

// The signed, unsigned and float number types all collapse to "number". Any other type falls back
// to the library's own type name.
std::string JSONKind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return v.type_name();
  }
}

Result<nlohmann::json*> SelectPath(nlohmann::json& doc, std::string_view path) {
  auto segs = ParseJSONPath(path);
  if (!segs) return Fail(segs.error());
  nlohmann::json* cur = &doc;
  for (const PathSegment& seg : *segs) {
    // The check comes before each segment, so a null met with segments still to go means "not
    // found". A null reached by the last segment is returned.
    if (cur->is_null()) return Fail("path not found");
    if (seg.is_index) {
      if (!cur->is_array()) return Fail("expected array, received " + JSONKind(*cur));
      // The parser never yields a negative index, so only the upper bound is checked. [3] on a
      // 3-element array fails.
      if (seg.index >= static_cast<int64_t>(cur->size())) {
        return Fail("path index " + std::to_string(seg.index) + " out of range");
      }
      cur = &(*cur)[static_cast<size_t>(seg.index)];
    } else {
      if (!cur->is_object()) return Fail("expected object, received " + JSONKind(*cur));
      // The key lookup is exact and case-sensitive.
      auto it = cur->find(seg.key);
      if (it == cur->end()) return Fail("path key " + encerr::Quote(seg.key) + " not found");
      cur = &*it;
    }
  }
  return cur;
}

}  // namespace mirelo::aiimport
