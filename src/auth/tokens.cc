// Personal access tokens: creation, listing, revocation and presentation.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "appdb/sqlite.h"
#include "auth/crypto.h"
#include "auth/names.h"
#include "auth/scopes.h"
#include "auth/service.h"
#include "auth/service_internal.h"
#include "codec/codec.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::auth {
namespace {

using encerr::Error;
using nlohmann::json;

constexpr std::string_view kTokenPrefix = "qvp_";
// A token is the prefix plus the secret, 68 characters in all. AuthenticatePAT rejects any other
// length before querying the database.
constexpr std::size_t kTokenLength = 68;
constexpr std::size_t kMaxTokenNameBytes = 80;
// last_used_at is rewritten at most once a minute per token.
constexpr auto kTouchEvery = std::chrono::seconds(60);
constexpr auto kDay = std::chrono::hours(24);
// Shown as created_at when the stored stamp does not parse.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

constexpr const char* kTokenColumns =
    "id, owner_user_id, name, token_suffix, token_hash, scopes_json,"
    " created_at, last_used_at, expires_at, revoked_at";

std::string Display(std::string_view suffix) {
  std::string out(kTokenPrefix);
  // The masked form is the prefix, ten bullets and the stored suffix, which holds the token's last
  // four characters.
  for (int i = 0; i < 10; ++i) out += "\u2022";
  out += suffix;
  return out;
}

bool Blank(const std::optional<std::string>& v) {
  // Absent, empty and whitespace-only values all count as unset.
  return !v.has_value() || strx::TrimUnicodeSpace(*v).empty();
}

enum class TokenState { kLive, kRevoked, kExpired };

// The one judgement of a token's revocation and expiry: presentation
// refuses exactly the tokens this calls dead, and the per-user limit counts
// exactly the live ones.
TokenState StateOf(const std::optional<std::string>& revoked_at,
                   const std::optional<std::string>& expires_at,
                   timex::TimePoint now) {
  if (!Blank(revoked_at)) return TokenState::kRevoked;
  if (!Blank(expires_at)) {
    // An expiry that does not parse counts as expired. A token is still live at exactly its
    // expiry, since only now > expiry kills it.
    auto t = timex::Parse(*expires_at);
    if (!t || now > *t) return TokenState::kExpired;
  }
  return TokenState::kLive;
}

Result<std::vector<std::string>> ParseScopeJSON(const std::string& text) {
  // A parse failure yields a discarded value, which is not an array, so malformed text and
  // non-string elements give the same error.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_array()) return Fail("token scopes are not a JSON list");
  std::vector<std::string> out;
  for (const json& e : j) {
    if (!e.is_string()) return Fail("token scopes are not a JSON list");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// A stored stamp as the listing shows it: re-written in the stored form.
std::optional<std::string> OptionalTime(const std::optional<std::string>& v) {
  if (Blank(v)) return std::nullopt;
  auto t = timex::Parse(*v);
  // An unparseable stamp is listed as absent rather than failing the listing.
  if (!t) return std::nullopt;
  return timex::Format(*t);
}

Result<std::optional<timex::TimePoint>> ParseExpire(std::string_view text,
                                                    timex::TimePoint now) {
  // Trimmed and lowercased first, so " 90D " is accepted; an empty value means 30 days. An empty
  // optional means no expiry, and CreateToken stores it as NULL.
  const std::string v = strx::Lower(strx::TrimUnicodeSpace(text));
  if (v.empty() || v == "30d") return std::optional(now + 30 * kDay);
  if (v == "90d") return std::optional(now + 90 * kDay);
  if (v == "1y" || v == "365d" || v == "1year") {
    return std::optional(now + 365 * kDay);
  }
  if (v == "never" || v == "none") return std::optional<timex::TimePoint>();
  return Fail(Invalid("Expiration must be 30d, 90d, 1y, or never."));
}

Result<std::string> NormalizeTokenName(std::string_view name) {
  const std::string_view n = strx::TrimUnicodeSpace(name);
  if (n.empty()) return Fail(Invalid("Enter a token name."));
  // The limit is in bytes after trimming, so multibyte names reach it in fewer characters.
  if (n.size() > kMaxTokenNameBytes) return Fail(Invalid("Token name is too long."));
  return std::string(n);
}

// Columns are read by position in kTokenColumns order. Scopes that cannot be parsed become an
// internal error, and ListTokens then fails as a whole.
Result<TokenView> View(const appdb::Row& r) {
  TokenView v;
  v.id = r.Text(0);
  v.name = r.Text(2);
  v.token_suffix = r.Text(3);
  v.display = Display(v.token_suffix);
  auto scopes = ParseScopeJSON(r.Text(5));
  if (!scopes) return Fail(Internal(scopes.error()));
  v.scopes = std::move(*scopes);
  auto created = timex::Parse(r.Text(6));
  v.created_at = created ? timex::Format(*created) : kZeroTime;
  v.last_used_at = OptionalTime(r.OptText(7));
  v.expires_at = OptionalTime(r.OptText(8));
  v.revoked_at = OptionalTime(r.OptText(9));
  return v;
}

json OptJSON(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace

json ToJSON(const TokenView& t) {
  json j = {{"id", t.id},
            {"name", t.name},
            {"display", t.display},
            {"token_suffix", t.token_suffix},
            {"scopes", t.scopes},
            {"created_at", t.created_at},
            {"last_used_at", OptJSON(t.last_used_at)},
            {"expires_at", OptJSON(t.expires_at)}};
  // revoked_at appears only when set, while last_used_at and expires_at are always present, as
  // null when unset.
  if (t.revoked_at) j["revoked_at"] = *t.revoked_at;
  return j;
}

json ToJSON(const CreatedToken& t) {
  json j = ToJSON(t.view);
  // The full token text is added only in the creation response; listings carry just the masked
  // form.
  j["token"] = t.token;
  return j;
}

Result<CreatedToken> Service::CreateToken(std::string_view owner,
                                          const CreateTokenInput& input) {
  // Name, scopes and expiry are all validated before an id or secret is generated or anything is
  // written.
  MIRELO_ASSIGN_OR_RETURN(std::string name, NormalizeTokenName(input.name));
  MIRELO_ASSIGN_OR_RETURN(std::vector<std::string> scopes,
                          NormalizeScopes(input.scopes));
  const timex::TimePoint now = Now();
  MIRELO_ASSIGN_OR_RETURN(auto expiry, ParseExpire(input.expires_in, now));

  auto id = NewID();
  if (!id) return Fail(Internal(id.error()));
  auto secret = NewSecret();
  if (!secret) return Fail(Internal(secret.error()));
  const std::string text = std::string(kTokenPrefix) + *secret;
  // The suffix is the last four characters of the full token text.
  const std::string suffix = text.substr(text.size() - 4);
  const std::string scopes_json = json(scopes).dump();
  const std::string now_stamp = timex::Format(now);
  const std::optional<std::string> expires_stamp =
      expiry ? std::optional(timex::Format(*expiry)) : std::nullopt;

  // The limit counts live tokens only; the rows kept per user are capped
  // too, the oldest dead ones giving way, so the listing stays bounded.
  // Count and insert share one transaction: two creations cannot both pass.
  std::optional<Error> refusal;
  // A limit refusal is stored in refusal and the transaction returns Ok. It then reaches the
  // caller as invalid_parameter with max_tokens, not wrapped as an internal error.
  Status st = db_.Transaction([&](appdb::Tx& tx) -> Status {
    MIRELO_ASSIGN_OR_RETURN(
        appdb::Rows rows,
        tx.Query("SELECT id, revoked_at, expires_at, created_at"
                 " FROM personal_access_tokens WHERE owner_user_id = ?",
                 owner));
    int live = 0;
    std::vector<std::pair<std::string, std::string>> dead;  // sort key, id
    for (const appdb::Row& r : rows) {
      if (StateOf(r.OptText(1), r.OptText(2), now) == TokenState::kLive) {
        ++live;
      } else {
        // Dead rows sort by their created_at sort key, so the oldest come first.
        dead.emplace_back(timex::SortKey(r.Text(3)), r.Text(0));
      }
    }
    if (live >= kMaxLiveTokens) {
      refusal = Error::New("invalid_parameter",
                           "This account already has the maximum number of "
                           "API tokens.",
                           json{{"max_tokens", kMaxLiveTokens}});
      return Ok();
    }
    // This makes room for the new row: with N rows and cap C, excess is N - C + 1, so N = C
    // deletes one row. Only dead rows are deleted, at most all of them, and live rows are never
    // removed here.
    const std::int64_t excess =
        static_cast<std::int64_t>(rows.size()) - kMaxTokenRows + 1;
    if (excess > 0) {
      std::sort(dead.begin(), dead.end());
      for (std::int64_t i = 0; i < excess && i < std::ssize(dead); ++i) {
        MIRELO_RETURN_IF_ERROR(tx.Exec(
            "DELETE FROM personal_access_tokens WHERE id = ?", dead[i].second));
      }
    }
    MIRELO_RETURN_IF_ERROR(tx.Exec(
        "INSERT INTO personal_access_tokens (id, owner_user_id, name,"
        " token_suffix, token_hash, scopes_json, created_at, last_used_at,"
        " expires_at, revoked_at) VALUES (?, ?, ?, ?, ?, ?, ?, NULL, ?, NULL)",
        *id, owner, name, suffix, HashToken(text), scopes_json, now_stamp,
        expires_stamp));
    return Ok();
  });
  // A database failure is checked before the refusal, so it wins.
  if (!st) return Fail(Internal(st.error()));
  if (refusal) return Fail(*refusal);

  // The answer is built from the inserted values without reading the row back; last_used_at and
  // revoked_at stay unset.
  CreatedToken out;
  out.view.id = *id;
  out.view.name = name;
  out.view.display = Display(suffix);
  out.view.token_suffix = suffix;
  out.view.scopes = std::move(scopes);
  out.view.created_at = now_stamp;
  out.view.expires_at = expires_stamp;
  out.token = text;
  return out;
}

Result<std::vector<TokenView>> Service::ListTokens(std::string_view owner) {
  // Newest first by created_at's sort key, with ties broken by id descending.
  auto rows = db_.Query(std::string("SELECT ") + kTokenColumns +
                            " FROM personal_access_tokens"
                            " WHERE owner_user_id = ?"
                            " ORDER BY stamp_key(created_at) DESC, id DESC",
                        owner);
  if (!rows) return Fail(Internal(rows.error()));
  std::vector<TokenView> out;
  out.reserve(rows->size());
  for (const appdb::Row& r : *rows) {
    MIRELO_ASSIGN_OR_RETURN(TokenView v, View(r));
    out.push_back(std::move(v));
  }
  return out;
}

Status Service::RevokeToken(std::string_view owner, std::string_view token_id) {
  const std::string_view id = strx::TrimUnicodeSpace(token_id);
  if (id.empty()) return Fail(Invalid("Token id is required."));
  // Only the owner's unrevoked token is updated, so a repeat revocation keeps the first stamp.
  auto n = db_.Exec(
      "UPDATE personal_access_tokens SET revoked_at = ?"
      " WHERE id = ? AND owner_user_id = ? AND revoked_at IS NULL",
      NowStamp(), id, owner);
  if (!n) return Fail(Internal(n.error()));
  // When no row changes, the count below tells an already revoked token, which succeeds, from a
  // token that is missing or belongs to someone else.
  if (*n == 1) return Ok();
  auto row = db_.QueryRow(
      "SELECT COUNT(1) FROM personal_access_tokens"
      " WHERE id = ? AND owner_user_id = ?",
      id, owner);
  if (row && *row && (*row)->Int(0) > 0) return Ok();  // already revoked
  return Fail(Invalid("API token not found."));
}

Result<std::string> Service::RevokeTokenInAccount(std::string_view account_id,
                                                  std::string_view token_id) {
  std::string owner;
  Status st = db_.Transaction([&](appdb::Tx& tx) -> Status {
    // Runs the session version inside its own transaction and returns the owner's user id.
    MIRELO_ASSIGN_OR_RETURN(owner, RevokeTokenInAccount(tx, account_id, token_id));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return owner;
}

Result<std::string> Service::RevokeTokenInAccount(appdb::Session& tx,
                                                  std::string_view account_id,
                                                  std::string_view token_id) {
  const std::string_view account = strx::TrimUnicodeSpace(account_id);
  const std::string_view id = strx::TrimUnicodeSpace(token_id);
  // Both values are trimmed, and an empty value of either gives the same message.
  if (account.empty() || id.empty()) return Fail(Invalid("Token id is required."));
  auto row = tx.QueryRow(
      "SELECT t.owner_user_id FROM personal_access_tokens t"
      " JOIN users u ON u.id = t.owner_user_id"
      " WHERE t.id = ? AND u.account_id = ?",
      id, account);
  if (!row) return Fail(Internal(row.error()));
  if (!*row) return Fail(Invalid("API token not found."));
  std::string owner = (*row)->Text(0);
  // The token is the account's: revoking it again keeps the first time.
  auto n = tx.Exec(
      "UPDATE personal_access_tokens SET revoked_at = ?"
      " WHERE id = ? AND revoked_at IS NULL",
      NowStamp(), id);
  // Zero updated rows still succeeds, and the owner is returned.
  if (!n) return Fail(Internal(n.error()));
  return owner;
}

namespace {

Result<int64_t> CountEnabledSuperAdminsWhere(appdb::Session& s,
                                             std::string_view condition,
                                             std::string_view value) {
  // Counts superadmins who are not disabled and whose account is active, narrowed by condition,
  // whose single placeholder binds value. No row counts as 0.
  auto row = s.QueryRow(
      std::string("SELECT COUNT(1) FROM users u JOIN accounts a"
                  " ON a.id = u.account_id"
                  " WHERE COALESCE(u.is_superadmin, 0) != 0 AND NOT ") +
          std::string(kUserDisabledSQL) + " AND a.status = 'active' AND " +
          std::string(condition),
      value);
  if (!row) return Fail(Internal(row.error()));
  return *row ? (*row)->Int(0) : 0;
}

}  // namespace

Result<int64_t> Service::CountEnabledSuperAdminsExceptAccount(
    std::string_view account_id) {
  int64_t n = 0;
  // Borrows a connection and delegates to the session version, which other callers run inside
  // their own transactions.
  Status st = db_.WithConnection([&](appdb::Session& s) -> Status {
    MIRELO_ASSIGN_OR_RETURN(n, CountEnabledSuperAdminsExceptAccount(s, account_id));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return n;
}

Result<int64_t> Service::CountEnabledSuperAdminsExceptUser(
    std::string_view user_id) {
  int64_t n = 0;
  Status st = db_.WithConnection([&](appdb::Session& s) -> Status {
    MIRELO_ASSIGN_OR_RETURN(n, CountEnabledSuperAdminsExceptUser(s, user_id));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return n;
}

Result<int64_t> Service::CountEnabledSuperAdminsExceptAccount(
    appdb::Session& tx, std::string_view account_id) {
  return CountEnabledSuperAdminsWhere(tx, "u.account_id <> ?", account_id);
}

Result<int64_t> Service::CountEnabledSuperAdminsExceptUser(
    appdb::Session& tx, std::string_view user_id) {
  return CountEnabledSuperAdminsWhere(tx, "u.id <> ?", user_id);
}

Result<Principal> Service::AuthenticatePAT(std::string_view token) {
  const std::string_view text = strx::TrimUnicodeSpace(token);
  // Shape is checked before hashing or any lookup, and every failure up to the token's state gives
  // the same kBadToken message.
  if (!text.starts_with(kTokenPrefix) || text.size() != kTokenLength) {
    return Fail(Unauthorized(kBadToken));
  }
  const std::string hash = HashToken(text);
  auto row = db_.QueryRow(std::string("SELECT ") + kTokenColumns +
                              " FROM personal_access_tokens WHERE token_hash = ?",
                          hash);
  if (!row) return Fail(Internal(row.error()));
  if (!*row) return Fail(Unauthorized(kBadToken));
  const appdb::Row& r = **row;
  // The stored hash is compared again, in constant time, against the computed hash.
  if (!codec::ConstantTimeEqual(r.Text(4), hash)) {
    return Fail(Unauthorized(kBadToken));
  }
  // Arguments follow StateOf's order, with revoked_at (column 9) before expires_at (column 8).
  switch (StateOf(r.OptText(9), r.OptText(8), Now())) {
    case TokenState::kRevoked:
      return Fail(Unauthorized("This API token has been revoked."));
    case TokenState::kExpired:
      return Fail(Unauthorized("This API token has expired."));
    case TokenState::kLive:
      break;
  }
  auto scopes = ParseScopeJSON(r.Text(5));
  if (!scopes) return Fail(Internal(scopes.error()));
  // The user's own state is checked only after the token's, so a live token of a disabled user
  // gets the disabled message.
  MIRELO_ASSIGN_OR_RETURN(Principal p, PrincipalForUser(r.Text(1)));
  p.auth_method = std::string(kAuthPAT);
  p.token_id = r.Text(0);
  // A token principal carries the token id and scopes in place of a session id.
  p.session_id.clear();
  p.scopes = std::move(*scopes);
  // Touched only after every check has passed.
  TouchPAT(p.token_id, r.OptText(7));
  return p;
}

void Service::TouchPAT(std::string_view id,
                       const std::optional<std::string>& last_used_at) {
  const timex::TimePoint now = Now();
  if (last_used_at) {
    auto last = timex::Parse(*last_used_at);
    // A stamp younger than a minute skips the write; an unparseable stamp falls through and is
    // rewritten.
    if (last && now - *last < kTouchEvery) return;
  }
  // The stamp only informs the token list; the next use tries again.
  (void)db_.Exec(
      "UPDATE personal_access_tokens SET last_used_at = ?"
      " WHERE id = ? AND revoked_at IS NULL",
      timex::Format(now), id);
}

Result<Principal> Service::PrincipalForUser(std::string_view user_id) {
  auto row = db_.QueryRow(
      "SELECT u.display_name, u.role, u.disabled_at, u.account_id, a.status,"
      " u.email, c.username, c.must_change_password"
      " FROM users u JOIN accounts a ON a.id = u.account_id"
      " LEFT JOIN local_credentials c ON c.user_id = u.id"
      " WHERE u.id = ?",
      user_id);
  if (!row) return Fail(Internal(row.error()));
  // A missing user gives the same answer as a bad token.
  if (!*row) return Fail(Unauthorized(kBadToken));
  const appdb::Row& r = **row;
  const std::string status = r.Text(4);
  // A disabled user or account gets kDisabled; any other non-active account status gets kBadToken.
  if (DisabledValue(r.OptText(2)) || status == "disabled") {
    return Fail(Unauthorized(kDisabled));
  }
  if (status != "active") return Fail(Unauthorized(kBadToken));
  Principal p;
  p.user_id = std::string(user_id);
  p.account_id = r.Text(3);
  p.account_status = status;
  p.username = r.Text(6);
  p.display_name = r.Text(0);
  p.email = r.Text(5);
  p.role = r.Text(1);
  p.is_superadmin = LoadSuperAdmin(user_id);
  p.channel = std::string(kChannelStandalone);
  // Only the value 1 sets must_change_password.
  p.must_change_password = r.Int(7) == 1;
  // Defaults to session sign-in; AuthenticatePAT overwrites this and the other token fields.
  p.auth_method = std::string(kAuthSession);
  p.onboarding_tour_version = OnboardingTourVersion(user_id);
  return p;
}

}  // namespace mirelo::auth
