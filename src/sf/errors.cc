/*
 * Turns Snowflake client failures into coded, user-facing errors with credentials removed.
 * MapSnowflake chooses a code by tag first (end of input keeps the caller's fallback, network
 * failures and deadlines mean unreachable), then by the first rule whose words all appear in the
 * lowered error text, else the caller's fallback. The three Wrap functions share one path: a coded
 * error is copied, any other is mapped, then secrets are redacted.
 */
#include "sf/errors.h"

#include <initializer_list>
#include <vector>

#include <nlohmann/json.hpp>

#include "ctx/context.h"
#include "redact/redact.h"
#include "strx/ascii.h"

namespace mirelo::sf {
namespace {

using encerr::Error;

// A rule fires when any one of its groups has every word present in the text.
struct Rule {
  std::vector<std::vector<std::string_view>> any_of;  // each entry: all of these
  const char* code;
  const char* message;
};

constexpr char kAuthFailed[] = "Snowflake rejected the credentials.";
constexpr char kUnreachable[] = "Snowflake could not be reached.";

// Rules 3 to 7 of the table, on the lowered error text.
const std::vector<Rule>& TextRules() {
  // The first rule with a matching group wins, so a text that both names an authentication failure
  // and says "not found" is reported as an auth failure.
  static const auto* rules = new std::vector<Rule>{
      {{{"incorrect username"}, {"invalid password"}, {"jwt", "invalid"}, {"390100"}, {"390144"}},
       "snowflake_auth_failed", kAuthFailed},
      {{{"authentication", "fail"}}, "snowflake_auth_failed", kAuthFailed},
      {{{"permission"}, {"access denied"}, {"not authorized"}, {"insufficient privileges"}},
       "snowflake_access_denied",
       "This Snowflake role is not allowed to use the selected warehouse, database, or schema."},
      {{{"does not exist"}, {"not found"}, {"002003"}, {"02000"}},
       "snowflake_not_found", "The Snowflake database, schema, or table was not found."},
      {{{"timeout"}, {"connection refused"}, {"no such host"}, {"temporary failure"}},
       "snowflake_unreachable", kUnreachable},
  };
  return *rules;
}

// An empty group matches any text.
bool Matches(const std::string& lower, const std::vector<std::string_view>& all_of) {
  for (std::string_view needle : all_of) {
    if (lower.find(needle) == std::string::npos) return false;
  }
  return true;
}

// After redaction, a message still holding a PEM private key is replaced whole by the fixed
// sentence, keeping the code and details.
Error Scrub(Error coded, std::string_view replacement, std::span<const std::string> secrets) {
  std::vector<std::string_view> views(secrets.begin(), secrets.end());
  Error out = redact::RedactError(coded, replacement, views);
  if (ContainsPEM(out.message())) {
    return Error::New(out.code(), std::string(replacement), out.details());
  }
  return out;
}

Error Wrap(const Error& err, std::span<const std::string> secrets, std::string_view replacement,
           std::string_view code, std::string_view message) {
  if (std::optional<Error> coded = encerr::As(err)) {
    // Scrub a copy: the caller's record may be shared.
    Error copy = Error::New(coded->code(), coded->message(), coded->details());
    return Scrub(std::move(copy), replacement, secrets);
  }
  return Scrub(MapSnowflake(err, code, message), replacement, secrets);
}

}  // namespace

Error MapSnowflake(const Error& err, std::string_view code, std::string_view message) {
  if (encerr::Is(err, kEndOfInputTag)) return Error::New(std::string(code), std::string(message));
  if (encerr::Is(err, kNetworkTag) || encerr::Is(err, ctx::kDeadlineExceeded)) {
    return Error::New("snowflake_unreachable", kUnreachable);
  }
  const std::string lower = strx::Lower(err.Text());
  for (const Rule& rule : TextRules()) {
    for (const auto& all_of : rule.any_of) {
      if (Matches(lower, all_of)) return Error::New(rule.code, rule.message);
    }
  }
  return Error::New(std::string(code), std::string(message));
}

bool ContainsPEM(std::string_view text) {
  // Upper-casing finds the quoted key field name in any letter case, as it appears in JSON text.
  return redact::ContainsPrivateKeyPEM(text) ||
         strx::Upper(text).find("\"PRIVATE_KEY\"") != std::string::npos;
}

Error WrapSource(const Error& err, std::span<const std::string> secrets) {
  return Wrap(err, secrets, "The Snowflake source could not be reached.",
              "snowflake_import_failed", "The Snowflake table could not be imported.");
}

Error WrapDest(const Error& err, std::span<const std::string> secrets) {
  return Wrap(err, secrets, "The dataset could not be written to Snowflake.", "snowflake_failed",
              "The dataset could not be written to Snowflake.");
}

// The unreachable sentence serves both as the fallback message and as the text that replaces a
// message holding a private key.
Error WrapProbe(const Error& err, std::span<const std::string> secrets) {
  return Wrap(err, secrets, kUnreachable, "snowflake_failed", kUnreachable);
}

}  // namespace mirelo::sf
