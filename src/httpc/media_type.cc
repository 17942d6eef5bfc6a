/*
 * Parses a media-type header value into a lower-cased type and a map of parameters. ParseMediaType
 * checks the type and optional subtype as tokens, then takes one "; name=value" at a time through
 * ConsumeParam, which uses ConsumeToken and ConsumeValue for the name and for the token or quoted
 * value. Each name is sorted by its star suffix into plain values, "name*" extended values or
 * numbered continuation pieces. Pieces are joined and, where marked, decoded with DecodeExtended
 * and PercentDecode, and extended and joined values are written over plain ones of the same base
 * name.
 */
#include "httpc/media_type.h"

#include <optional>
#include <vector>

#include "strx/ascii.h"

namespace mirelo::httpc {
namespace {

using encerr::Error;

bool IsMediaTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

bool IsMediaTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Accepts printable ASCII other than space and the separators above, and rejects DEL and bytes
  // at or above 0x80; '*' passes, so a name like "title*0*" is a single token.
  return u > 0x20 && u < 0x7f && !IsMediaTSpecial(c);
}

bool IsMediaToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsMediaTokenChar(c)) return false;
  }
  return true;
}

// The blanks of the media-type grammar; "\v" and "\f" are not among them.
constexpr std::string_view kBlank = " \t\r\n";

// A token at the start of v; the rest after it.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  // Stops at the first non-token character; the token may be empty, and callers reject that case
  // themselves.
  size_t n = 0;
  while (n < v.size() && IsMediaTokenChar(v[n])) ++n;
  return {v.substr(0, n), v.substr(n)};
}

// A token or a quoted string; nullopt when neither.
std::optional<std::pair<std::string, std::string_view>> ConsumeValue(std::string_view v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    auto [tok, rest] = ConsumeToken(v);
    if (tok.empty()) return std::nullopt;
    return std::make_pair(std::string(tok), rest);
  }
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return std::make_pair(out, v.substr(i + 1));
    // A backslash takes the next character literally, including a quote; a backslash as the last
    // byte is kept as is, and the loop then ends without a closing quote.
    if (c == '\\' && i + 1 < v.size()) {
      out.push_back(v[++i]);
      continue;
    }
    // A raw line break inside the quotes makes the whole value invalid.
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

struct Param {
  std::string name;
  std::string value;
  std::string_view rest;
};

// After blanks, the text must begin with ';', then a token name, '=' and a value, with blanks
// allowed between each; any missing part yields nullopt, which the caller turns into a parse
// failure. The name is lower-cased and the value keeps its case.
std::optional<Param> ConsumeParam(std::string_view v) {
  std::string_view rest = strx::TrimLeftAny(v, kBlank);
  if (rest.empty() || rest.front() != ';') return std::nullopt;
  rest = strx::TrimLeftAny(rest.substr(1), kBlank);
  auto [name, after] = ConsumeToken(rest);
  if (name.empty()) return std::nullopt;
  rest = strx::TrimLeftAny(after, kBlank);
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest = strx::TrimLeftAny(rest.substr(1), kBlank);
  auto value = ConsumeValue(rest);
  if (!value) return std::nullopt;
  return Param{strx::Lower(name), value->first, value->second};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two bytes must follow '%': for "%4" (size 2), i+2 is 2, which is not below the size, so the
    // input fails.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Example: "%41" gives 4*16+1 = 65.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// "charset'lang'encoded" of an extended value.
std::optional<std::string> DecodeExtended(std::string_view v) {
  // The part before the first quote is the charset, compared case-insensitively; the language
  // between the two quotes is skipped without checks.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = strx::Lower(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return PercentDecode(v.substr(q2 + 1));
}

}  // namespace

mirelo::Result<MediaType> ParseMediaType(std::string_view value) {
  std::string_view v = value;
  size_t semi = v.find(';');
  std::string_view head = strx::TrimAny(
      semi == std::string_view::npos ? v : v.substr(0, semi), kBlank);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  MediaType out;
  out.type = strx::Lower(head);
  {
    size_t slash = head.find('/');
    std::string_view major = slash == std::string_view::npos ? head : head.substr(0, slash);
    // The major part must be a non-empty token, and so must a subtype after a slash: "text/" and
    // "text/a/b" fail, while a bare "attachment" passes.
    if (!IsMediaToken(major)) return Fail(Error("mime: no media type"));
    if (slash != std::string_view::npos && !IsMediaToken(head.substr(slash + 1))) {
      return Fail(Error("mime: expected token after slash"));
    }
  }

  std::map<std::string, std::string> plain;
  // Continuation pieces by base name: index -> (value, encoded).
  std::map<std::string, std::map<int, std::pair<std::string, bool>>> pieces;
  std::map<std::string, std::string> extended;
  // Keyed by the full lower-cased name including stars, so "title" and "title*" can both appear,
  // but a second "title*0", or "TITLE" after "title", fails.
  std::map<std::string, bool> seen;
  while (!strx::TrimAny(rest, kBlank).empty()) {
    // A lone trailing ";" ends parsing without error.
    if (strx::TrimAny(rest, kBlank) == ";") break;
    auto p = ConsumeParam(rest);
    if (!p) return Fail(Error("mime: invalid media parameter"));
    rest = p->rest;
    if (seen[p->name]) return Fail(Error("mime: duplicate parameter name"));
    seen[p->name] = true;
    std::string_view name = p->name;
    size_t star = name.find('*');
    if (star == std::string_view::npos) {
      plain[p->name] = p->value;
      continue;
    }
    std::string base(name.substr(0, star));
    std::string_view tail = name.substr(star + 1);
    if (tail.empty()) {
      extended[base] = p->value;
      continue;
    }
    bool encoded = false;
    if (tail.back() == '*') {
      encoded = true;
      tail.remove_suffix(1);
    }
    // A bare "name**", non-digit suffixes and indexes longer than three digits are dropped
    // silently, not reported.
    if (tail.empty() || tail.size() > 3) continue;
    int index = 0;
    bool digits = true;
    for (char c : tail) {
      if (c < '0' || c > '9') digits = false;
      else index = index * 10 + (c - '0');
    }
    // Leading zeros are refused: "title*01" is skipped, "title*0" is kept; the three-digit limit
    // keeps the index at most 999.
    if (!digits || (tail.size() > 1 && tail.front() == '0')) continue;
    pieces[base][index] = {p->value, encoded};
  }

  out.params = plain;
  // Example: "title*0*=utf-8''A%20; title*1=B" decodes piece 0 to "A ", keeps "B", and joins them
  // into "A B".
  for (const auto& [base, list] : pieces) {
    std::string joined;
    bool ok = false;
    // Pieces are read from index 0 upward until the first gap; without a "*0", ok stays false, and
    // pieces after a gap are ignored.
    for (int i = 0;; ++i) {
      auto it = list.find(i);
      if (it == list.end()) break;
      std::string piece = it->second.first;
      if (it->second.second) {
        std::optional<std::string> d =
            i == 0 ? DecodeExtended(piece) : PercentDecode(piece);
        // One undecodable piece drops the whole joined value, so any plain value of that name
        // stays.
        if (!d) {
          ok = false;
          break;
        }
        piece = *d;
      }
      joined += piece;
      ok = true;
    }
    if (ok) out.params[base] = joined;
  }
  // Applied last, so a valid "name*" wins over both continuations and a plain "name"; an
  // undecodable one is ignored.
  for (const auto& [base, raw] : extended) {
    if (auto d = DecodeExtended(raw)) out.params[base] = *d;
  }
  return out;
}

}  // namespace mirelo::httpc
