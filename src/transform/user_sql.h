// Lexical guard for the one read-only query of an SQL Transform step.
#ifndef MIRELO_TRANSFORM_USER_SQL_H_
#define MIRELO_TRANSFORM_USER_SQL_H_

#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"

namespace mirelo::transform {

inline constexpr size_t kMaxUserSQLBytes = 65536;

// The single statement to run: comments replaced by a blank, without the
// closing ";", trimmed. Callers run this text, not the one they were given.
Result<std::string> ValidateUserSQL(std::string_view query);

// Statements with their comments replaced by blanks, empty ones dropped.
Result<std::vector<std::string>> SplitSQLStatements(std::string_view text);

struct SQLToken {
  std::string text;     // identifiers upper-cased
  bool quoted = false;  // a quoted identifier, doubled quotes undone
};
// Identifiers and single characters; strings, dollar quotes and comments give
// nothing; quoted identifiers are marked.
std::vector<SQLToken> SQLTokens(std::string_view statement);

}  // namespace mirelo::transform

#endif  // MIRELO_TRANSFORM_USER_SQL_H_
