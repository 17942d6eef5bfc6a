/*
 * Screens one user-written SQL query before it is run. ValidateUserSQL strips a byte-order mark,
 * trims, and checks size and UTF-8. SplitSQLStatements then cuts the text on semicolons outside
 * strings, quoted names, dollar quotes and comments, and replaces each comment with a blank.
 * Exactly one statement must remain; SQLTokens turns it into upper-cased words and single
 * characters, and its first plain token must open a query. RejectBlockedSQL then scans for remote
 * URL schemes, blocked keywords and calls to blocked functions, looking words up in two tables
 * built once on first use.
 */
#include "transform/user_sql.h"

#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "encerr/quote.h"
#include "strx/utf8.h"
#include "transform/operation.h"
#include "transform/unicode_text.h"

namespace mirelo::transform {

using nlohmann::json;

namespace {

// Maps each keyword to its refusal message. Keys are upper-case because SQLTokens upper-cases
// words. The table has thirty-three entries: twelve with their own messages and twenty-one that
// get 'X is not allowed.'
const std::map<std::string, std::string>& BlockedKeywords() {
  static const auto* const kTable = [] {
    const std::string read_only = "SQL Transform is read-only. Use SELECT.";
    const std::string settings = "Changing DuckDB settings is not allowed.";
    const std::string tx = "Transactions are not allowed.";
    auto* m = new std::map<std::string, std::string>{
        {"INSTALL", "Installing extensions is not allowed."},
        {"LOAD", "Loading extensions from SQL is not allowed."},
        {"SECRET", "Secrets cannot be created from SQL Transform."},
        {"INSERT", read_only}, {"UPDATE", read_only}, {"DELETE", read_only},
        {"MERGE", read_only},  {"SET", settings},     {"RESET", settings},
        {"BEGIN", tx},         {"COMMIT", tx},        {"ROLLBACK", tx},
    };
    for (const char* k : {"ATTACH", "DETACH", "COPY", "EXPORT", "IMPORT", "PRAGMA",
                          "CREATE", "DROP", "ALTER", "CALL", "USE", "CHECKPOINT",
                          "VACUUM", "PREPARE", "EXECUTE", "DEALLOCATE", "GRANT",
                          "REVOKE", "COMMENT", "UNLOAD", "SUMMARIZE"}) {
      (*m)[k] = std::string(k) + " is not allowed.";
    }
    return m;
  }();
  return *kTable;
}

// Maps each function name to its refusal message, 28 entries, looked up only when the name is
// followed by an opening parenthesis.
const std::map<std::string, std::string>& BlockedFunctions() {
  static const auto* const kTable = [] {
    auto* m = new std::map<std::string, std::string>;
    // A later put would overwrite an earlier name's message; the lists below share no name.
    auto put = [m](std::initializer_list<const char*> names, const char* msg) {
      for (const char* n : names) (*m)[n] = msg;
    };
    put({"READ_CSV", "READ_CSV_AUTO", "READ_JSON", "READ_JSON_AUTO", "READ_NDJSON",
         "READ_PARQUET", "READ_TEXT", "READ_BLOB", "READ_XLSX", "PARQUET_SCAN",
         "ST_READ", "ST_READ_META"},
        "Reading files other than source is not allowed.");
    put({"GLOB"}, "Filesystem scanning is not allowed.");
    put({"ST_WRITE"}, "Writing files from SQL is not allowed.");
    put({"ICEBERG_SCAN", "DELTA_SCAN"}, "External table scans are not allowed.");
    put({"POSTGRES_SCAN", "SQLITE_SCAN", "MYSQL_SCAN"},
        "External database access is not allowed.");
    put({"QUERY_TABLE"}, "Querying arbitrary relations is not allowed.");
    put({"WHICH", "SYSTEM", "SHELL", "CMD"}, "Shell access is not allowed.");
    put({"HTTP", "HTTPS"}, "Network access from SQL is not allowed.");
    put({"CREATE_SECRET"}, "Secrets cannot be created from SQL Transform.");
    put({"GET_SECRET"}, "Secrets cannot be read from SQL Transform.");
    return m;
  }();
  return *kTable;
}

// Both overloads build an invalid_parameter error through InvalidTransform; the second adds a
// one-key detail such as keyword or function.
encerr::Error Refuse(std::string message) { return InvalidTransform(std::move(message)); }
encerr::Error Refuse(std::string message, const char* key, const std::string& value) {
  return InvalidTransform(std::move(message), json{{key, value}});
}

// Letters and underscore start a word and digits may follow, so n1 is a word but 12 is not.
bool IsIdentStart(char32_t r) { return IsLetter(r) || r == '_'; }
bool IsIdentPart(char32_t r) { return IsLetter(r) || IsDigit(r) || r == '_'; }

// The dollar tag ("$name$" or "$$") starting at pos, or nullopt.
std::optional<std::string> ScanDollarTag(std::string_view s, size_t pos) {
  // Scans letters, digits and underscores after the $ and needs a closing $. $$ gives the
  // empty-named tag, while '$ ' or a trailing '$a' gives none.
  if (pos >= s.size() || s[pos] != '$') return std::nullopt;
  size_t i = pos + 1;
  while (i < s.size()) {
    auto [r, n] = strx::DecodeRune(s, i);
    if (!IsIdentPart(r)) break;
    i += n;
  }
  if (i >= s.size() || s[i] != '$') return std::nullopt;
  return std::string(s.substr(pos, i - pos + 1));
}


}  // namespace

Result<std::vector<std::string>> SplitSQLStatements(std::string_view s) {
  enum class State { kPlain, kLine, kBlock, kString, kIdent, kDollar };
  State state = State::kPlain;
  std::string tag;
  std::vector<std::string> out;
  std::string cur;
  // Empty or blank-only pieces are dropped, so ';;' or a trailing ';' adds no statement.
  auto flush = [&] {
    std::string_view t = strx::TrimUnicodeSpace(cur);
    if (!t.empty()) out.emplace_back(t);
    cur.clear();
  };
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    switch (state) {
      case State::kPlain:
        if (s.substr(i, 2) == "--") {
          state = State::kLine;
          i += 2;
          continue;
        }
        if (s.substr(i, 2) == "/*") {
          state = State::kBlock;
          i += 2;
          continue;
        }
        // The opening quote falls through to be copied with the text below.
        if (c == '\'' || c == '"') {
          state = c == '\'' ? State::kString : State::kIdent;
        } else if (c == '$') {
          if (auto t = ScanDollarTag(s, i)) {
            tag = *t;
            cur += tag;
            // The whole tag is copied and skipped, so its closing $ is not seen again as an
            // opener.
            i += tag.size();
            state = State::kDollar;
            continue;
          }
        } else if (c == ';') {
          flush();
          ++i;
          continue;
        }
        cur += c;
        ++i;
        continue;
      case State::kLine:
        // The comment and its line feed give way to one blank, so the
        // words on both sides stay apart.
        if (c == '\n') {
          cur += ' ';
          state = State::kPlain;
        }
        ++i;
        continue;
      case State::kBlock:
        if (s.substr(i, 2) == "*/") {
          cur += ' ';
          state = State::kPlain;
          i += 2;
          continue;
        }
        ++i;
        continue;
      case State::kString:
      case State::kIdent: {
        // A doubled quote is an escaped quote: 'it''s' stays one string, and both quotes are kept
        // in the output.
        const char q = state == State::kString ? '\'' : '"';
        cur += c;
        ++i;
        if (c == q) {
          if (i < s.size() && s[i] == q) {
            cur += q;
            ++i;
          } else {
            state = State::kPlain;
          }
        }
        continue;
      }
      case State::kDollar:
        // Only the exact opening tag closes the body; a lone $ or another tag inside is plain
        // text, as in $tag$ ; $ $tag$.
        if (c == '$' && s.substr(i, tag.size()) == tag) {
          cur += tag;
          i += tag.size();
          state = State::kPlain;
          continue;
        }
        cur += c;
        ++i;
        continue;
    }
  }
  // A line comment may run to the end of the text; it still gets its blank, which flush trims.
  if (state == State::kLine) cur += ' ';
  // Any other open construct leaves the statement boundaries unknown, so the whole query fails.
  if (state == State::kBlock || state == State::kString || state == State::kIdent ||
      state == State::kDollar) {
    return Fail(Refuse("The SQL query has an unfinished string or comment."));
  }
  flush();
  return out;
}

// Lexes one statement rune by rune. Whitespace is skipped, and single-quoted strings,
// dollar-quoted bodies and comments yield nothing. Double-quoted names yield one quoted
// upper-cased token, words yield one upper-cased token, and every other rune, digits included, is
// its own token: '12' gives '1' and '2'.
std::vector<SQLToken> SQLTokens(std::string_view s) {
  std::vector<SQLToken> out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = strx::DecodeRune(s, i);
    if (strx::IsUnicodeSpace(r)) {
      i += n;
      continue;
    }
    if (r == '\'' || r == '"') {
      const char q = static_cast<char>(r);
      std::string name;
      size_t j = i + 1;
      // Bytes are compared with the quote directly; UTF-8 continuation bytes are never equal to an
      // ASCII quote, so multi-byte names copy through whole.
      while (j < s.size()) {
        if (s[j] == q) {
          if (j + 1 < s.size() && s[j + 1] == q) {
            name += q;
            j += 2;
            continue;
          }
          break;
        }
        name += s[j++];
      }
      // Single-quoted strings are scanned only to be skipped; their content never becomes a token.
      if (q == '"') out.push_back({ToUpper(name), true});
      // An unclosed quote consumes the rest of the text.
      i = j < s.size() ? j + 1 : j;
      continue;
    }
    if (r == '$') {
      if (auto tag = ScanDollarTag(s, i)) {
        const size_t end = s.find(*tag, i + tag->size());
        // Without a closing tag the body runs to the end of the text.
        i = end == std::string_view::npos ? s.size() : end + tag->size();
        continue;
      }
    }
    if (s.substr(i, 2) == "--") {
      const size_t end = s.find('\n', i);
      // i stops on the line feed, which the next pass skips as space.
      i = end == std::string_view::npos ? s.size() : end;
      continue;
    }
    if (s.substr(i, 2) == "/*") {
      const size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
      continue;
    }
    if (IsIdentStart(r)) {
      size_t j = i;
      while (j < s.size()) {
        auto [wr, wn] = strx::DecodeRune(s, j);
        if (!IsIdentPart(wr)) break;
        j += wn;
      }
      out.push_back({ToUpper(s.substr(i, j - i)), false});
      i = j;
      continue;
    }
    out.push_back({std::string(s.substr(i, n)), false});
    i += n;
  }
  return out;
}

namespace {

// URL schemes are searched first in the whole upper-cased text, string literals included. A
// keyword from the table is refused when it is the first plain token or follows ; or (, or when it
// is one of six always-refused words. It is also refused when it is CREATE followed by SECRET,
// MACRO, FUNCTION, TABLE, VIEW, SCHEMA or TYPE. Any plain or quoted word directly followed by ( is
// checked against the function table.
Status RejectBlockedSQL(const std::vector<SQLToken>& all, std::string_view statement) {
  const std::string upper = ToUpper(statement);
  for (const char* scheme :
       {"HTTP://", "HTTPS://", "S3://", "S3A://", "AZURE://", "GCS://", "HF://"}) {
    if (upper.find(scheme) != std::string::npos) {
      return Fail(Refuse("Network and remote object URLs are not allowed in SQL Transform."));
    }
  }
  // Quoted identifiers are names, never keywords; they only matter as the
  // name of a called function. Everything else reads the plain tokens.
  std::vector<const SQLToken*> plain;
  for (const auto& t : all) {
    if (!t.quoted) plain.push_back(&t);
  }
  // Returns null past the end so callers can test for a following token.
  auto plain_at = [&](size_t k) -> const std::string* {
    return k < plain.size() ? &plain[k]->text : nullptr;
  };
  size_t p = 0;  // index of the next plain token
  for (size_t k = 0; k < all.size(); ++k) {
    const SQLToken& tok = all[k];
    if (tok.quoted) {
      // A quoted name counts as a call only if the very next token is (: SELECT "read_csv" FROM
      // source passes, while "read_csv"('x') is refused.
      const bool call = k + 1 < all.size() && !all[k + 1].quoted && all[k + 1].text == "(";
      if (call) {
        auto fn = BlockedFunctions().find(tok.text);
        if (fn != BlockedFunctions().end()) {
          return Fail(Refuse(fn->second, "function", tok.text));
        }
      }
      continue;
    }
    // i indexes plain, so neighbours are plain tokens; quoted names between words are ignored by
    // the boundary and next-token checks.
    const size_t i = p++;
    const std::string* next = plain_at(i + 1);
    auto kw = BlockedKeywords().find(tok.text);
    if (kw != BlockedKeywords().end()) {
      // SET OPERATION is let through ahead of every other keyword rule.
      if (tok.text == "SET" && next && *next == "OPERATION") continue;
      bool refuse = false;
      if (tok.text == "CREATE" && next) {
        for (const char* what : {"SECRET", "MACRO", "FUNCTION", "TABLE", "VIEW",
                                 "SCHEMA", "TYPE"}) {
          refuse = refuse || *next == what;
        }
      }
      // i > 0 here, so the previous plain token exists. In SELECT (DELETE FROM t) the token before
      // DELETE is (, so it is refused; in SELECT update FROM source, UPDATE follows SELECT and
      // passes.
      const bool boundary = i == 0 || *plain_at(i - 1) == ";" || *plain_at(i - 1) == "(";
      refuse = refuse || boundary;
      // These six are refused in any position, even as a bare column: SELECT copy FROM source
      // fails.
      for (const char* anywhere : {"INSTALL", "LOAD", "ATTACH", "COPY", "PRAGMA", "SECRET"}) {
        refuse = refuse || tok.text == anywhere;
      }
      if (refuse) return Fail(Refuse(kw->second, "keyword", tok.text));
    }
    // A plain word followed by ( is a call; whitespace between them was never tokenised, so
    // Read_Parquet ('x') is caught.
    if (next && *next == "(") {
      auto fn = BlockedFunctions().find(tok.text);
      if (fn != BlockedFunctions().end()) {
        return Fail(Refuse(fn->second, "function", tok.text));
      }
    }
  }
  return Ok();
}

}  // namespace

Result<std::string> ValidateUserSQL(std::string_view query) {
  // The byte-order mark is removed before trimming, so blanks after the mark still trim.
  if (query.starts_with("\xEF\xBB\xBF")) query.remove_prefix(3);
  const std::string_view text = strx::TrimUnicodeSpace(query);
  if (text.empty()) return Fail(Refuse("A SQL query is required."));
  // The limit applies to the trimmed text after the mark is removed: 65536 bytes pass and 65537
  // fail.
  if (text.size() > kMaxUserSQLBytes) {
    return Fail(InvalidTransform("The SQL query is too large.",
                                 json{{"max_bytes", kMaxUserSQLBytes}}));
  }
  // Checked before splitting, so both lexers only ever see well-formed UTF-8.
  if (!strx::IsValidUTF8(text))
    return Fail(Refuse("The SQL query is not valid UTF-8."));
  MIRELO_ASSIGN_OR_RETURN(auto statements, SplitSQLStatements(text));
  // Text made only of separators or comments splits into nothing.
  if (statements.empty()) return Fail(Refuse("A SQL query is required."));
  if (statements.size() > 1) {
    return Fail(Refuse("SQL Transform accepts one query. Remove extra statements."));
  }
  const std::string statement(strx::TrimUnicodeSpace(statements[0]));
  const std::vector<SQLToken> tokens = SQLTokens(statement);
  const SQLToken* first = nullptr;
  // The first plain token decides the statement kind; a statement of only strings, such as 'abc',
  // has none.
  for (const auto& t : tokens) {
    if (!t.quoted) {
      first = &t;
      break;
    }
  }
  if (first == nullptr) return Fail(Refuse("A SQL query is required."));
  // A blocked first word gets its own message before the generic refusal: INSERT reports
  // read-only, while EXPLAIN reports the SELECT rule.
  if (auto kw = BlockedKeywords().find(first->text); kw != BlockedKeywords().end()) {
    return Fail(Refuse(kw->second, "keyword", first->text));
  }
  const std::string& f = first->text;
  // ( lets a parenthesised query through; its contents are still checked below.
  if (f != "SELECT" && f != "WITH" && f != "PIVOT" && f != "UNPIVOT" && f != "(") {
    return Fail(Refuse("SQL Transform only accepts a SELECT query against source.",
                       "keyword", f));
  }
  MIRELO_RETURN_IF_ERROR(RejectBlockedSQL(tokens, statement));
  return statement;
}

}  // namespace mirelo::transform
