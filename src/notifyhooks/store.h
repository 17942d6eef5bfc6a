// Each user's notification webhooks: saved receivers of Job run notices
// (a URL, how to authenticate to it, custom headers and an optional signing
// secret), kept in the table notification_webhooks of the application
// database. The credentials of a webhook are one JSON document sealed with
// the server key; the rest is plain configuration JSON.
//
// Every call is scoped to the owner the caller gives: another owner's
// webhook is reported exactly like a missing one. The store holds only its
// handles (the connection and clock must outlive it) and no mutable state,
// so request and run threads may share it.
#ifndef MIRELO_NOTIFYHOOKS_STORE_H_
#define MIRELO_NOTIFYHOOKS_STORE_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "appsecret/key.h"
#include "encerr/result.h"
#include "timex/timex.h"

namespace mirelo::appdb {
class Conn;
}

namespace mirelo::notifyhooks {

struct Config {
  std::string url;        // as written back after parsing
  std::string auth_type;  // "none", "basic" or "bearer"
  std::string username;   // basic only
  std::vector<std::string> header_names;
  bool sign = false;
};

struct Secrets {
  std::string password;  // the Basic password or the bearer token
  std::map<std::string, std::string> headers;  // by name as listed
  std::string signing_secret;
  // The password or token, the signing secret and each header value: the
  // texts to mask wherever an answer or an error could show them.
  std::vector<std::string> Values() const;
  // Overwrites and empties every field.
  void Clear();
};

// One webhook with its credentials open.
struct Hook {
  std::string id;  // 32 lower-case hexadecimal characters
  std::string owner_id;
  std::string name;
  Config config;
  Secrets secrets;
  // A stored stamp that does not read is the zero time.
  timex::TimePoint created_at{};
  timex::TimePoint updated_at{};
};

// What callers show: never a secret, only whether one is stored.
struct View {
  std::string id;
  std::string name;
  std::string configuration;  // JSON object text
  // Set only in the answer of the write that generated a new secret.
  std::string signing_secret;
  std::string created_at;  // RFC 3339, UTC
  std::string updated_at;
};

// {"id", "name", "configuration" (an object), "signing_secret" (only when
// set), "created_at", "updated_at"}.
nlohmann::json ViewToJSON(const View& view);
View ViewOf(const Hook& hook);

// "sha256=" and the lower-case hexadecimal HMAC-SHA-256 of body, keyed with
// the bytes of secret as stored (a generated secret is its 64 hexadecimal
// characters, not their decoding).
std::string SignBody(std::string_view secret, std::string_view body);

// Checks a configuration document exactly as a create would and returns a
// Hook holding only its configuration and secrets (a signing secret is made
// when signing is on without one); nothing is stored. For testing a webhook
// before it is saved.
Result<Hook> ParseDraft(std::string_view document);

class Store {
 public:
  // key may be absent: then writes and reads of credentials fail with
  // "secret_key_required".
  Store(appdb::Conn& db, appsecret::Key key,
        const timex::Clock& clock = timex::SystemClock());
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The start-up check: passes on an empty table, else the key must open
  // every row's credentials. Failures are plain errors whose text the
  // start-up prints.
  Status CheckEncryptionKey();

  // Most recently updated first; a blank owner has none. A row that cannot
  // be read ends the listing with its error.
  Result<std::vector<View>> List(std::string_view owner);
  // "notification_webhook_not_found" for a malformed id, a blank owner, a
  // missing row or another owner's row.
  Result<Hook> Get(std::string_view id, std::string_view owner);
  // document is the configuration text as the caller received it, with the
  // write-only password, token, headers and signing_secret.
  Result<View> Create(std::string_view owner, std::string_view name,
                      std::string_view document);
  // Secrets the document leaves out keep their stored values.
  Result<View> Update(std::string_view id, std::string_view owner,
                      std::string_view name, std::string_view document);
  // Does not look at Jobs: refusing to delete a webhook in use is the
  // caller's concern.
  Status Delete(std::string_view id, std::string_view owner);

 private:
  struct Body {
    std::string configuration;
    std::string ciphertext;
  };
  Result<Body> MarshalBody(const Hook& hook) const;

  appdb::Conn& db_;
  const appsecret::Key key_;
  const timex::Clock& clock_;
};

}  // namespace mirelo::notifyhooks

#endif  // MIRELO_NOTIFYHOOKS_STORE_H_
