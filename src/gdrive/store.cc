/*
 * Stores Google Drive connections and pending OAuth states in SQLite through appdb. A connection
 * row keeps account details in plain columns and only the refresh token, in a JSON object
 * encrypted with the store's key, in secrets_ciphertext. Seal builds that text on each write and
 * ReadRow reverses it on each read, so neither works without a key. Get, Update and Delete match
 * both id and owner. PutState inserts a state before consent and ConsumeState deletes it when the
 * callback arrives, so each state can be used at most once.
 */
#include "gdrive/store.h"

#include <string.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "appdb/sqlite.h"
#include "codec/codec.h"
#include "gdrive/errors.h"
#include "strx/ascii.h"

namespace mirelo::gdrive {
namespace {

using encerr::Error;
using nlohmann::json;

// This order is the index order ReadRow reads: 0 is id, 7 the ciphertext, 9 updated_at.
constexpr const char* kConnColumns =
    "id, owner_user_id, google_account_id, email, display_name, scopes, token_expiry, "
    "secrets_ciphertext, created_at, updated_at";

Error ConnNotFound() {
  return Error::New("gdrive_not_found", "Google Drive connection not found.");
}
Error Forbidden() {
  return Error::New("forbidden", "That Google Drive connection belongs to another account.");
}
Error MissingKey() {
  return Error::New("secret_key_required",
                    "MIRELO_SECRET_KEY is required to store Google Drive credentials.");
}
Error Internal() { return encerr::WrapInternal(); }

void WipeText(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// Exactly 32 lower-case hex characters, the form Upsert makes with RandomHex(16); other ids are
// rejected before any query.
bool ConnectionID(std::string_view id) {
  static const RE2 kID("[a-f0-9]{32}");
  return RE2::FullMatch(id, kID);
}

bool StateValue(std::string_view state) {
  static const RE2 kState("[a-f0-9]{64}");
  return RE2::FullMatch(state, kState);
}

// NULL for the zero time, else the stored stamp.
appdb::Arg ExpiryArg(timex::TimePoint t) {
  if (t == timex::TimePoint{}) return appdb::Arg(nullptr);
  return appdb::Arg(timex::Format(t));
}

// NULL and an unparsable stamp both read as the zero time, which ExpiryArg writes back as NULL.
timex::TimePoint StampOrZero(const appdb::Row& row, size_t i) {
  if (row.IsNull(i)) return {};
  auto t = timex::Parse(row.Text(i));
  return t ? *t : timex::TimePoint{};
}

}  // namespace

// Only refresh_token is wiped; the other fields are left as they are.
void Connection::Clear() { WipeText(refresh_token); }

View ViewOf(const Connection& c) {
  return View{c.id, c.email, c.display_name, c.google_account_id, c.scopes, c.created_at,
              c.updated_at};
}

json ViewToJSON(const View& v) {
  json j = {{"id", v.id}, {"email", v.email}};
  if (!v.display_name.empty()) j["display_name"] = v.display_name;
  if (!v.google_account_id.empty()) j["google_account_id"] = v.google_account_id;
  if (!v.scopes.empty()) j["scopes"] = v.scopes;
  j["created_at"] = timex::Format(v.created_at);
  j["updated_at"] = timex::Format(v.updated_at);
  return j;
}

Store::Store(appdb::Conn* db, appsecret::Key key, const timex::Clock* clock)
    : db_(db), key_(std::move(key)), clock_(clock) {}

// A null database or an empty table passes even without a key. Otherwise a key is required and
// must decrypt every row; one failing row fails the whole check, and each decrypted text is wiped
// at once.
Status Store::CheckEncryptionKey() {
  if (db_ == nullptr) return Ok();
  auto count = db_->QueryRow("SELECT COUNT(1) FROM gdrive_connections");
  if (!count) return Fail(Error::Wrap("gdrive connections", count.error()));
  if (!*count || (*count)->Int(0) == 0) return Ok();
  if (!key_.present()) {
    return Fail(Error(
        "MIRELO_SECRET_KEY is required because Google Drive connections exist in mirelo.db. "
        "Restoring mirelo.db without this key cannot recover Google Drive credentials"));
  }
  auto rows = db_->Query("SELECT id, secrets_ciphertext FROM gdrive_connections");
  if (!rows) return Fail(Error::Wrap("gdrive connections", rows.error()));
  for (const appdb::Row& row : *rows) {
    auto plain = key_.Decrypt(row.Text(1));
    if (!plain) {
      return Fail(Error(
          "MIRELO_SECRET_KEY does not decrypt Google Drive credentials in mirelo.db. Mirelo "
          "will not start rather than silently lose access to stored secrets"));
    }
    WipeText(*plain);
  }
  return Ok();
}

Result<Connection> Store::ReadRow(const appdb::Row& row) const {
  Connection c;
  c.id = row.Text(0);
  c.owner_id = row.Text(1);
  c.google_account_id = row.Text(2);
  c.email = row.Text(3);
  c.display_name = row.Text(4);
  c.scopes = row.Text(5);
  c.token_expiry = StampOrZero(row, 6);
  c.created_at = StampOrZero(row, 8);
  c.updated_at = StampOrZero(row, 9);
  // Plain columns are filled first, but a missing key still fails the row, so no connection is
  // returned without its secrets.
  if (!key_.present()) return Fail(MissingKey());
  auto plain = key_.Decrypt(row.IsNull(7) ? "" : row.Text(7));
  if (!plain) return Fail(Internal());
  json stored = json::parse(*plain, nullptr, false);
  WipeText(*plain);
  if (stored.is_discarded() || !stored.is_object()) return Fail(Internal());
  if (auto it = stored.find("refresh_token"); it != stored.end() && it->is_string()) {
    c.refresh_token = it->get<std::string>();
    // The JSON's copy of the token is zeroed once it has been copied out.
    WipeText(it->get_ref<std::string&>());
  }
  return c;
}

Result<Connection> Store::QueryOne(std::string_view where, std::string_view a,
                                   std::string_view b) {
  // where is fixed text from this file's callers; the caller's values are only bound as the two
  // parameters.
  auto row = db_->QueryRow(std::string("SELECT ") + kConnColumns +
                               " FROM gdrive_connections WHERE " + std::string(where),
                           a, b);
  if (!row) return Fail(Internal());
  if (!*row) return Fail(ConnNotFound());
  return ReadRow(**row);
}

Result<std::vector<View>> Store::List(std::string_view owner) {
  std::vector<View> out;
  const std::string o(strx::TrimSpace(owner));
  // A blank owner gives an empty list, not an error.
  if (o.empty()) return out;
  auto rows = db_->Query(std::string("SELECT ") + kConnColumns +
                             " FROM gdrive_connections WHERE owner_user_id = ? "
                             "ORDER BY stamp_key(updated_at) DESC",
                         o);
  if (!rows) return Fail(Internal());
  for (const appdb::Row& row : *rows) {
    // Every row is decrypted, so one bad row fails the whole list; the token is wiped before the
    // View, which has no token field, is built.
    MIRELO_ASSIGN_OR_RETURN(Connection c, ReadRow(row));
    c.Clear();
    out.push_back(ViewOf(c));
  }
  return out;
}

Result<Connection> Store::Get(std::string_view id, std::string_view owner) {
  const std::string o(strx::TrimSpace(owner));
  // A malformed id or a blank owner is reported as not found without touching the database.
  if (!ConnectionID(id) || o.empty()) return Fail(ConnNotFound());
  return QueryOne("id = ? AND owner_user_id = ?", id, o);
}

bool Store::ExistsForOtherOwner(std::string_view id, std::string_view owner) {
  const std::string o(strx::TrimSpace(owner));
  if (!ConnectionID(id) || o.empty()) return false;
  auto row = db_->QueryRow("SELECT owner_user_id FROM gdrive_connections WHERE id = ?", id);
  // A database error or an absent row counts as no other owner.
  if (!row || !*row) return false;
  return (*row)->Text(0) != o;
}

Result<Connection> Store::GetOwned(std::string_view id, std::string_view owner) {
  auto got = Get(id, owner);
  // Forbidden is reported only when Get failed and the id exists under a different owner; an id
  // nobody owns stays not found.
  if (!got && ExistsForOtherOwner(id, owner)) return Fail(Forbidden());
  return got;
}

Result<Connection> Store::FindByGoogleAccount(std::string_view owner,
                                              std::string_view account_id) {
  const std::string o(strx::TrimSpace(owner));
  const std::string a(strx::TrimSpace(account_id));
  if (o.empty() || a.empty()) return Fail(ConnNotFound());
  return QueryOne("owner_user_id = ? AND google_account_id = ?", o, a);
}

Result<std::string> Store::Seal(std::string_view refresh_token) const {
  if (!key_.present()) return Fail(MissingKey());
  json stored = json::object();
  std::string t(strx::TrimSpace(refresh_token));
  // A blank token leaves the object empty, so the sealed plaintext is "{}".
  if (!t.empty()) stored["refresh_token"] = t;
  WipeText(t);
  std::string plain = stored.dump();
  if (stored.contains("refresh_token")) WipeText(stored["refresh_token"].get_ref<std::string&>());
  auto sealed = key_.Encrypt(plain);
  WipeText(plain);
  if (!sealed) return Fail(Internal());
  return sealed;
}

Status Store::Insert(const Connection& c) {
  MIRELO_ASSIGN_OR_RETURN(std::string sealed, Seal(c.refresh_token));
  auto done = db_->Exec(
      "INSERT INTO gdrive_connections (id, owner_user_id, google_account_id, email, "
      "display_name, scopes, token_expiry, secrets_ciphertext, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      c.id, c.owner_id, c.google_account_id, c.email, c.display_name, c.scopes,
      ExpiryArg(c.token_expiry), sealed, timex::Format(c.created_at),
      timex::Format(c.updated_at));
  if (!done) return Fail(Internal());
  return Ok();
}

Status Store::Update(const Connection& c) {
  MIRELO_ASSIGN_OR_RETURN(std::string sealed, Seal(c.refresh_token));
  // google_account_id, owner_user_id and created_at are never rewritten by an update.
  auto done = db_->Exec(
      "UPDATE gdrive_connections SET email = ?, display_name = ?, scopes = ?, token_expiry = ?, "
      "secrets_ciphertext = ?, updated_at = ? WHERE id = ? AND owner_user_id = ?",
      c.email, c.display_name, c.scopes, ExpiryArg(c.token_expiry), sealed,
      timex::Format(c.updated_at), c.id, c.owner_id);
  if (!done) return Fail(Internal());
  // Zero changed rows means no row matched both id and owner.
  if (*done == 0) return Fail(ConnNotFound());
  return Ok();
}

Result<Connection> Store::Upsert(std::string_view owner, const Account& account,
                                 const Token& token) {
  const std::string o(strx::TrimSpace(owner));
  if (o.empty()) return Fail(Error::New("unauthorized", "Sign in to continue."));
  if (!key_.present()) return Fail(MissingKey());
  std::string account_id(strx::TrimSpace(account.id));
  if (account_id.empty()) account_id = strx::Lower(strx::TrimSpace(account.email));
  if (account_id.empty()) {
    return Fail(Error::New("gdrive_auth_denied",
                           "Google Drive did not return an account identifier."));
  }
  if (strx::IsBlank(token.refresh_token)) {
    return Fail(Error::New("gdrive_auth_denied",
                           "Google Drive did not return a refresh token. Reconnect Google Drive "
                           "and approve offline access."));
  }
  std::string scopes(strx::TrimSpace(token.scopes));
  if (scopes.empty()) scopes = kDriveScope;
  const timex::TimePoint now = clock_->Now();

  auto found = FindByGoogleAccount(o, account_id);
  // An existing connection for this owner and account is updated in place, keeping its id and
  // created_at, so reconnecting the same account reuses its row.
  if (found) {
    Connection c = std::move(*found);
    c.email = strx::Trim(account.email);
    c.display_name = strx::Trim(account.display_name);
    c.scopes = scopes;
    c.token_expiry = token.expiry;
    c.refresh_token = strx::Trim(token.refresh_token);
    c.updated_at = now;
    if (Status st = Update(c); !st) {
      c.Clear();
      return Fail(st.error());
    }
    return c;
  }
  // Only not-found leads to an insert; any other lookup failure is returned.
  if (found.error().code() != "gdrive_not_found") return Fail(found.error());
  Connection c;
  auto id = codec::RandomHex(16);
  if (!id) return Fail(Internal());
  c.id = *id;
  c.owner_id = o;
  c.google_account_id = account_id;
  c.email = strx::Trim(account.email);
  c.display_name = strx::Trim(account.display_name);
  c.scopes = scopes;
  c.token_expiry = token.expiry;
  c.refresh_token = strx::Trim(token.refresh_token);
  c.created_at = now;
  c.updated_at = now;
  // On failure the plaintext refresh token in c is wiped; on success it goes back to the caller,
  // who then holds the secret.
  if (Status st = Insert(c); !st) {
    c.Clear();
    return Fail(st.error());
  }
  return c;
}

Status Store::UpdateToken(std::string_view id, std::string_view owner, const Token& token) {
  MIRELO_ASSIGN_OR_RETURN(Connection c, GetOwned(id, owner));
  // A blank refresh token or blank scopes keep the stored values, but expiry is always replaced,
  // so a token without a lifetime stores NULL.
  if (!strx::IsBlank(token.refresh_token)) c.refresh_token = strx::Trim(token.refresh_token);
  c.token_expiry = token.expiry;
  if (!strx::IsBlank(token.scopes)) c.scopes = strx::Trim(token.scopes);
  c.updated_at = clock_->Now();
  Status st = Update(c);
  c.Clear();
  return st;
}

Status Store::Delete(std::string_view id, std::string_view owner) {
  MIRELO_ASSIGN_OR_RETURN(Connection c, GetOwned(id, owner));
  c.Clear();
  // GetOwned runs first so that a foreign id reports forbidden and an absent one not found.
  auto done = db_->Exec("DELETE FROM gdrive_connections WHERE id = ? AND owner_user_id = ?", id,
                        strx::TrimSpace(owner));
  if (!done) return Fail(Internal());
  return Ok();
}

Status Store::PutState(const OAuthState& s) {
  const std::string state(strx::TrimSpace(s.state));
  // Only blankness is checked here; ConsumeState later accepts only 64-character lower-case hex
  // states, the form NewState produces.
  if (state.empty() || strx::IsBlank(s.owner_id) || strx::IsBlank(s.session_id)) {
    return Fail(Error::New("gdrive_invalid_state", "Google Drive authorization state is missing."));
  }
  const timex::TimePoint now = clock_->Now();
  (void)ExpireStates(now);  // a failed sweep is retried by the next start
  // return_to is sanitised before storage and again when consumed.
  auto done = db_->Exec(
      "INSERT INTO gdrive_oauth_states (state, owner_user_id, session_id, return_to, "
      "expires_at, created_at) VALUES (?, ?, ?, ?, ?, ?)",
      s.state, s.owner_id, s.session_id, SafeReturnTo(s.return_to), timex::Format(s.expires_at),
      timex::Format(now));
  if (!done) return Fail(Internal());
  return Ok();
}

Result<OAuthState> Store::ConsumeState(std::string_view state, std::string_view owner,
                                       std::string_view session) {
  const std::string st(strx::TrimSpace(state));
  const std::string o(strx::TrimSpace(owner));
  const std::string sess(strx::TrimSpace(session));
  if (!StateValue(st) || o.empty() || sess.empty()) return Fail(InvalidState());
  // Read and delete in one statement, so of two callbacks presenting the
  // same state only one can see it.
  auto row = db_->QueryRow(
      "DELETE FROM gdrive_oauth_states WHERE state = ? "
      "RETURNING state, owner_user_id, session_id, return_to, expires_at",
      st);
  if (!row) return Fail(Internal());
  if (!*row) return Fail(InvalidState());
  OAuthState out;
  out.state = (*row)->Text(0);
  out.owner_id = (*row)->Text(1);
  out.session_id = (*row)->Text(2);
  out.return_to = (*row)->Text(3);
  auto expires = timex::Parse((*row)->Text(4));
  out.expires_at = expires ? *expires : timex::TimePoint::min();
  // The row is already deleted, so an expired or mismatched state cannot be retried. An unparsable
  // expiry becomes the minimum time point, which any current time exceeds.
  if (clock_->Now() > out.expires_at) return Fail(InvalidState());
  if (out.owner_id != o || out.session_id != sess) return Fail(InvalidState());
  out.return_to = SafeReturnTo(out.return_to);
  return out;
}

// Deletes states whose expiry sorts before the given time under stamp_key; a null database does
// nothing.
Status Store::ExpireStates(timex::TimePoint before) {
  if (db_ == nullptr) return Ok();
  auto done = db_->Exec(
      "DELETE FROM gdrive_oauth_states WHERE stamp_key(expires_at) < stamp_key(?)",
      timex::Format(before));
  if (!done) return Fail(Internal());
  return Ok();
}

}  // namespace mirelo::gdrive
