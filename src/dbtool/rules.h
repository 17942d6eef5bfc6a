// Classification of failed database tool runs: ordered rules over the
// lower-cased, password-masked output; the first rule that matches wins.
#ifndef MIRELO_DBTOOL_RULES_H_
#define MIRELO_DBTOOL_RULES_H_

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/error.h"

namespace mirelo::dbtool {

// At least one of the fragments is contained in the text.
using AnyOf = std::vector<std::string_view>;
// Every AnyOf group holds.
using AllOf = std::vector<AnyOf>;

// A rule matches when any of its alternatives holds.
struct Rule {
  std::vector<AllOf> when;
  std::string message;
  int id = 0;  // lets a caller pick out rules with dynamic messages
  // The message goes on with "." or ": " and the output's excerpt.
  bool with_excerpt = false;
};

bool Contains(std::string_view text, std::string_view fragment);
bool ContainsAny(std::string_view text, const AnyOf& fragments);
bool Matches(const Rule& rule, std::string_view lower_text);
// nullptr when no rule matches.
const Rule* FirstMatch(const std::vector<Rule>& rules,
                       std::string_view lower_text);

// Connection fragments shared by every database's table.
const AnyOf& NetworkFragments();

// stdout "\n" stderr "\n" error text, trimmed.
std::string CombinedText(std::string_view out, std::string_view err,
                         const encerr::Error* run_error);

// The coded error of the run error's chain when its code is one of codes.
std::optional<encerr::Error> PassThrough(
    const encerr::Error* run_error, std::initializer_list<std::string_view> codes);

struct ExcerptStyle {
  AnyOf skip_prefixes;       // lower-cased line begins with
  AnyOf skip_contains;       // lower-cased line contains
  AnyOf important_contains;  // beyond "error", "fatal", "failed"
  AnyOf important_prefixes;  // lower-cased line begins with
};

// Telling lines of already-masked output, joined by blanks, at most 400
// bytes then "...".
std::string Excerpt(std::string_view masked, const ExcerptStyle& style);
// Important lines when any, else the others, joined, cut to 400 bytes.
std::string JoinExcerpt(const std::vector<std::string>& important,
                        const std::vector<std::string>& other);
// Removes a leading "ERROR 1: " then a leading "ERROR 4: ".
std::string_view StripErrorPrefixes(std::string_view line);

// Replaces every occurrence of a password of 4 or more bytes by "***".
std::string MaskPassword(std::string text, std::string_view password);

// A new error under code when the chain holds an "invalid_parameter" coded
// error (same message and details); otherwise the error unchanged.
encerr::Error WrapCode(const encerr::Error& err, const std::string& code);

std::string ReplaceAll(std::string text, std::string_view from,
                       std::string_view to);
bool HasPrefix(std::string_view text, std::string_view prefix);

}  // namespace mirelo::dbtool

#endif  // MIRELO_DBTOOL_RULES_H_
