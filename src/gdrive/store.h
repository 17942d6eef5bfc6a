// The store of Google Drive connections and pending consent states, on the
// tables gdrive_connections and gdrive_oauth_states of the application
// database.
//
// A connection ties one user to one Google account (at most one row per
// pair) and holds the refresh token sealed with the server key; nothing
// else is secret and no access token is ever stored. Unlike other owned
// records, another user's connection is told apart from a missing one by
// GetOwned, UpdateToken and Delete ("forbidden"). A state is consumed at
// most once: it is deleted in the statement that reads it.
//
// The store holds no state of its own; the database runs its statements one
// at a time, so every method may run on any thread.
#ifndef MIRELO_GDRIVE_STORE_H_
#define MIRELO_GDRIVE_STORE_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "appsecret/key.h"
#include "encerr/result.h"
#include "gdrive/client.h"
#include "gdrive/oauth.h"
#include "timex/timex.h"

namespace mirelo::appdb {
class Conn;
class Row;
}  // namespace mirelo::appdb

namespace mirelo::gdrive {

struct Connection {
  std::string id;
  std::string owner_id;
  std::string google_account_id;
  std::string email;
  std::string display_name;
  std::string scopes;
  timex::TimePoint token_expiry{};  // the epoch when unknown (NULL)
  std::string refresh_token;        // plain text, in memory only
  timex::TimePoint created_at{};
  timex::TimePoint updated_at{};
  void Clear();
};

// The API's view: never a token.
struct View {
  std::string id;
  std::string email;
  std::string display_name;
  std::string google_account_id;
  std::string scopes;
  timex::TimePoint created_at{};
  timex::TimePoint updated_at{};
};
View ViewOf(const Connection& c);
// {"id","email","display_name"?,"google_account_id"?,"scopes"?,
//  "created_at","updated_at"}
nlohmann::json ViewToJSON(const View& view);

struct OAuthState {
  std::string state;
  std::string owner_id;
  std::string session_id;
  std::string return_to;
  timex::TimePoint expires_at{};
};

class Store {
 public:
  // db may be null (only CheckEncryptionKey is then meaningful); it and the
  // clock must outlive the store. An absent key refuses every read and
  // write of a sealed token ("secret_key_required").
  Store(appdb::Conn* db, appsecret::Key key, const timex::Clock* clock = &timex::SystemClock());
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Start-up check; plain errors for the start-up log.
  Status CheckEncryptionKey();

  // Newest update first; a blank owner has none.
  Result<std::vector<View>> List(std::string_view owner);
  // Another owner's connection is "gdrive_not_found" here.
  Result<Connection> Get(std::string_view id, std::string_view owner);
  bool ExistsForOtherOwner(std::string_view id, std::string_view owner);
  // As Get, but another owner's connection is "forbidden".
  Result<Connection> GetOwned(std::string_view id, std::string_view owner);
  Result<Connection> FindByGoogleAccount(std::string_view owner, std::string_view account_id);
  // Creates or renews the owner's connection for the account.
  Result<Connection> Upsert(std::string_view owner, const Account& account, const Token& token);
  // Stores what a refresh brought: a non-blank refresh token and scopes,
  // and the expiry.
  Status UpdateToken(std::string_view id, std::string_view owner, const Token& token);
  Status Delete(std::string_view id, std::string_view owner);

  Status PutState(const OAuthState& state);
  Result<OAuthState> ConsumeState(std::string_view state, std::string_view owner,
                                  std::string_view session);
  Status ExpireStates(timex::TimePoint before);

 private:
  Result<Connection> ReadRow(const appdb::Row& row) const;
  Result<Connection> QueryOne(std::string_view where, std::string_view a, std::string_view b);
  Result<std::string> Seal(std::string_view refresh_token) const;
  Status Insert(const Connection& c);
  Status Update(const Connection& c);

  appdb::Conn* const db_;
  const appsecret::Key key_;
  const timex::Clock* const clock_;
};

}  // namespace mirelo::gdrive

#endif  // MIRELO_GDRIVE_STORE_H_
