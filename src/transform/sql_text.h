// Small rules shared by everything that writes or screens SQL text.
#ifndef MIRELO_TRANSFORM_SQL_TEXT_H_
#define MIRELO_TRANSFORM_SQL_TEXT_H_

#include <string>
#include <string_view>

#include "encerr/result.h"
#include "transform/operation.h"

namespace mirelo::transform {

// "name" with inner double quotes doubled; nothing trimmed.
std::string QuoteIdent(std::string_view name);
// 'text' with inner single quotes doubled.
std::string SqlStringLit(std::string_view text);
// True when a user's text holds statement punctuation or SQL words.
bool LooksLikeRawSQL(std::string_view text);
// The trimmed geometry field, or GEOMETRY when blank or named geometry.
std::string SQLGeometryColumn(const Schema& schema);
// GEOMETRY unquoted, or the quoted geometry column.
std::string SQLGeometryExpr(const Schema& schema);

struct CastType {
  std::string sql_type;    // INTEGER, REAL or TEXT
  std::string field_type;  // Integer, Real or String
};
// The convert_type cast table.
Result<CastType> SqlCastType(std::string_view target);

}  // namespace mirelo::transform

#endif  // MIRELO_TRANSFORM_SQL_TEXT_H_
