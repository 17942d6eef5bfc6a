/*
 * Builds quoted SQL identifiers and string literals, picks the geometry column name, maps
 * convert_type targets to SQL and field types, and screens user text for SQL punctuation or
 * keywords.
 */
#include "transform/sql_text.h"

#include "encerr/quote.h"
#include "strx/ascii.h"
#include "strx/utf8.h"
#include "transform/unicode_text.h"

namespace mirelo::transform {

namespace {

// Wraps text in the quote and doubles each inner quote, so a"b becomes "a""b"; other bytes pass
// through unchanged.
std::string Doubled(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    out += c;
    if (c == quote) out += quote;
  }
  out += quote;
  return out;
}

}  // namespace

std::string QuoteIdent(std::string_view name) { return Doubled(name, '"'); }

std::string SqlStringLit(std::string_view text) { return Doubled(text, '\''); }

// Punctuation matches anywhere. Keywords must sit between spaces after padding, so 'or x' and 'x
// or' match while 'orange' does not.
bool LooksLikeRawSQL(std::string_view text) {
  for (std::string_view needle : {";", "(", ")", "--", "/*", "*/"}) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  const std::string padded = " " + ToLower(text) + " ";
  for (std::string_view word :
       {" or ", " and ", " union ", " select ", " where ", " drop ",
        " insert ", " update ", " delete ", " from "}) {
    if (padded.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string SQLGeometryColumn(const Schema& schema) {
  std::string_view name = strx::TrimUnicodeSpace(schema.geom_field);
  // Any letter case of geometry maps to the fixed name GEOMETRY.
  if (name.empty() || strx::EqualFold(name, "geometry")) return "GEOMETRY";
  return std::string(name);
}

std::string SQLGeometryExpr(const Schema& schema) {
  std::string name = SQLGeometryColumn(schema);
  // GEOMETRY stays bare; any other name is quoted.
  if (name == "GEOMETRY") return name;
  return QuoteIdent(name);
}

// The target is trimmed and lower-cased, so ' Integer ' works; unknown targets fail with the raw
// text quoted.
Result<CastType> SqlCastType(std::string_view target) {
  const std::string t = ToLower(strx::TrimUnicodeSpace(target));
  if (t == "int" || t == "integer") return CastType{"INTEGER", "Integer"};
  if (t == "real" || t == "float" || t == "double" || t == "number") {
    return CastType{"REAL", "Real"};
  }
  if (t == "text" || t == "string") return CastType{"TEXT", "String"};
  return Fail("unsupported convert_type target " + encerr::Quote(target));
}

}  // namespace mirelo::transform
