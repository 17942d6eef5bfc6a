/*
 * Pulls JSON text out of the wrappers it arrives in: a JavaScript assignment prefix, surrounding
 * page or script text, and single-quoted JavaScript strings. Scanning is byte-wise over ASCII
 * syntax. StripJavaScriptAssignment and ExtractJSONValue first drop leading byte-order marks and
 * blanks. The first then cuts off an assignment prefix; the second finds the first balanced object
 * or array using JSONValueEnd. JavaScriptStringsToJSON is a separate rewrite that leaves
 * double-quoted strings alone and converts single-quoted ones.
 */
#include <vector>

#include "aiimport/steps.h"
#include "strx/utf8.h"

namespace mirelo::aiimport {

namespace {

bool IsAssignSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
// Identifiers are ASCII only, so a name containing other letters does not match.
bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
bool IsIdentPart(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// Length of an identifier at text[i], or 0.
size_t IdentAt(std::string_view t, size_t i) {
  if (i >= t.size() || !IsIdentStart(t[i])) return 0;
  size_t j = i + 1;
  while (j < t.size() && IsIdentPart(t[j])) ++j;
  return j - i;
}

// Offset just past "= " when the rest at i is optional space, "=" and
// optional space; npos otherwise.
size_t EqualsAt(std::string_view t, size_t i) {
  while (i < t.size() && IsAssignSpace(t[i])) ++i;
  if (i >= t.size() || t[i] != '=') return std::string_view::npos;
  ++i;
  while (i < t.size() && IsAssignSpace(t[i])) ++i;
  return i;
}

// Length of the assignment prefix at the start of t, or npos. The keyword
// form is tried first, as the alternation of the pattern prefers it.
size_t AssignmentPrefix(std::string_view t) {
  // Example: for "var data = [", the keyword form reads "var", a blank and the identifier "data".
  // EqualsAt then skips " = " and returns 11, the offset of "[".
  size_t i = 0;
  while (i < t.size() && IsAssignSpace(t[i])) ++i;
  for (std::string_view kw : {"var", "let", "const"}) {
    if (t.substr(i, kw.size()) != kw) continue;
    size_t j = i + kw.size();
    const size_t ws = j;
    while (j < t.size() && IsAssignSpace(t[j])) ++j;
    // At least one blank must follow the keyword. So "variable = 1" fails the keyword form and
    // matches below as the plain identifier "variable".
    if (j == ws) continue;
    const size_t n = IdentAt(t, j);
    if (n == 0) continue;
    const size_t end = EqualsAt(t, j + n);
    // When the keyword form fails, as in "var x;", the other keywords and then the plain form are
    // tried. The plain form reads "var" and then fails on "x".
    if (end != std::string_view::npos) return end;
  }
  const size_t n = IdentAt(t, i);
  if (n == 0) return std::string_view::npos;
  return EqualsAt(t, i + n);
}

// Byte-order marks and the four ASCII blanks, in any order.
std::string_view SkipLeadingMarks(std::string_view t) {
  for (;;) {
    if (t.starts_with("\xEF\xBB\xBF")) {
      t.remove_prefix(3);
    } else if (!t.empty() && (t[0] == ' ' || t[0] == '\t' || t[0] == '\r' || t[0] == '\n')) {
      t.remove_prefix(1);
    } else {
      return t;
    }
  }
}

}  // namespace

// Works on the raw text. Unlike StripJavaScriptAssignment it does not skip byte-order marks first;
// AssignmentPrefix still skips ASCII blanks.
bool HasJavaScriptAssignment(std::string_view text) {
  return AssignmentPrefix(text) != std::string_view::npos;
}

Result<std::string> StripJavaScriptAssignment(std::string_view text) {
  std::string_view t = SkipLeadingMarks(text);
  const size_t end = AssignmentPrefix(t);
  if (end == std::string_view::npos) return Fail("no JavaScript assignment wrapper found");
  t = strx::TrimUnicodeSpace(t.substr(end));
  // Only one trailing semicolon is removed, along with the blanks on either side of it: "var x =
  // 42;\n" yields "42".
  if (t.ends_with(';')) t = strx::TrimUnicodeSpace(t.substr(0, t.size() - 1));
  if (t.empty()) return Fail("JavaScript assignment had no value");
  return std::string(t);
}

Result<size_t> JSONValueEnd(std::string_view t) {
  if (t.empty()) return Fail("empty JSON");
  if (t[0] != '{' && t[0] != '[') return Fail("JSON must be an object or array");
  // Each opening bracket pushes the closer it needs. Quoted text of either quote kind is skipped,
  // so brackets inside strings do not count.
  std::vector<char> stack;
  char quote = 0;
  bool escaped = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (quote != 0) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    switch (c) {
      case '"':
      case '\'':
        quote = c;
        break;
      case '{':
        stack.push_back('}');
        break;
      case '[':
        stack.push_back(']');
        break;
      case '}':
      case ']':
        // A closer that does not match the innermost opener, as in "{]", fails at once.
        if (stack.empty() || stack.back() != c) return Fail("unbalanced JSON");
        // The value ends when the outermost closer matches. For {"a":[1]}; the result is 9, which
        // leaves the ";" out.
        if (stack.size() == 1) return i + 1;
        stack.pop_back();
        break;
      default:
        break;
    }
  }
  return Fail("unterminated JSON");
}

Result<std::string> ExtractJSONValue(std::string_view text) {
  const std::string_view t = SkipLeadingMarks(text);
  // The first '{' or '[' anywhere starts the value, so in the HTML test everything before
  // "window.stations = {" is skipped.
  const size_t start = t.find_first_of("{[");
  if (start == std::string_view::npos) return Fail("no JSON object or array found");
  auto end = JSONValueEnd(t.substr(start));
  if (!end) return Fail(end.error());
  return std::string(t.substr(start, *end));
}

Result<std::string> JavaScriptStringsToJSON(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    // Double-quoted strings are copied untouched, escapes included; only an unclosed one fails.
    if (c == '"') {
      const size_t start = i++;
      bool escaped = false;
      bool closed = false;
      for (; i < t.size(); ++i) {
        if (escaped) {
          escaped = false;
        } else if (t[i] == '\\') {
          escaped = true;
        } else if (t[i] == '"') {
          closed = true;
          ++i;
          break;
        }
      }
      if (!closed) return Fail("unterminated JSON string");
      out.append(t.substr(start, i - start));
      continue;
    }
    if (c != '\'') {
      out += c;
      ++i;
      continue;
    }
    // Inside a single-quoted string, a bare double quote and an escaped one both become \". An
    // escaped apostrophe becomes a plain one, and other escapes are kept, so 'O\'Neil' becomes
    // "O'Neil".
    out += '"';
    ++i;
    bool escaped = false;
    bool closed = false;
    for (; i < t.size(); ++i) {
      const char s = t[i];
      if (escaped) {
        escaped = false;
        if (s == '"') {
          out += "\\\"";
        } else if (s == '\'') {
          out += '\'';
        } else {
          out += '\\';
          out += s;
        }
      } else if (s == '\\') {
        escaped = true;
      } else if (s == '"') {
        out += "\\\"";
      } else if (s == '\n' || s == '\r') {
        return Fail("unterminated JavaScript string");
      } else if (s == '\'') {
        out += '"';
        closed = true;
        ++i;
        break;
      } else {
        out += s;
      }
    }
    if (!closed) return Fail("unterminated JavaScript string");
  }
  return out;
}

}  // namespace mirelo::aiimport
