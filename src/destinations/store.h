// Each user's saved destinations: the connection settings of a place that
// results go to, kept in the table destinations of the application
// database. The settings are the kind's configuration without credentials;
// the credentials are one JSON document sealed with the server key.
//
// Every call is scoped to the owner the caller gives: another owner's
// destination is reported exactly like a missing one. The store holds only
// its handles (the connection and clock must outlive it) and no mutable
// state, so it may be shared by any number of threads.
#ifndef MIRELO_DESTINATIONS_STORE_H_
#define MIRELO_DESTINATIONS_STORE_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "appsecret/key.h"
#include "destination/spec.h"
#include "encerr/result.h"
#include "jobs/delivery.h"
#include "timex/timex.h"

namespace mirelo::appdb {
class Conn;
}

namespace mirelo::destinations {

// One saved destination as read from its row.
struct Destination {
  std::string id;
  std::string owner_id;
  std::string name;
  std::string type;
  destination::Spec spec;        // re-parsed from the row
  destination::Secrets secrets;  // decrypted
  // A stored stamp that does not read is the zero time (timex::ParseOrZero).
  timex::TimePoint created_at{};
  timex::TimePoint updated_at{};
};

// What the API shows of a saved destination: never a secret, never a
// per-run target field, and a presence flag for each credential the kind
// keeps.
struct View {
  std::string id;
  std::string name;
  std::string type;
  std::string configuration;  // JSON object text
  std::string created_at;     // RFC 3339, UTC
  std::string updated_at;
};

// {"id", "name", "type", "configuration" (an object), "created_at",
// "updated_at"} in that order.
nlohmann::json ViewToJSON(const View& view);
View ViewOf(const Destination& d);

class Store final : public jobs::SavedDestinations {
 public:
  // key may be absent: then every read and write of credentials fails with
  // "secret_key_required".
  Store(appdb::Conn& db, appsecret::Key key,
        const timex::Clock& clock = timex::SystemClock());
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The start-up check: passes on an empty table, else the key must open
  // every row's credentials. Failures are plain errors whose text the
  // start-up prints.
  Status CheckEncryptionKey();

  // The owner's destinations, most recently updated first; a blank owner
  // has none. A row that cannot be read ends the listing with its error.
  Result<std::vector<View>> List(std::string_view owner);
  // "destination_not_found" for a malformed id, a blank owner, a missing
  // row or another owner's row.
  Result<Destination> Get(std::string_view id, std::string_view owner);
  // The saved destination in its public form with destination_id set, and
  // its secrets (the caller clears them). A non-blank kind must match the
  // saved kind.
  Result<destination::Parsed> Resolve(std::string_view id, std::string_view owner,
                                      std::string_view kind) override;
  // Create and Update split the credentials off spec's configuration and
  // wipe what they split off when they return, whatever the outcome.
  Result<View> Create(std::string_view owner, std::string_view name,
                      const destination::Spec& spec);
  // Credentials not sent again keep their stored values; the kind cannot
  // change.
  Result<View> Update(std::string_view id, std::string_view owner, std::string_view name,
                      const destination::Spec& spec);
  Status Delete(std::string_view id, std::string_view owner);

 private:
  struct Body {
    std::string configuration;
    std::string ciphertext;
  };
  Result<Body> MarshalBody(const Destination& d) const;

  appdb::Conn& db_;
  const appsecret::Key key_;
  const timex::Clock& clock_;
};

}  // namespace mirelo::destinations

#endif  // MIRELO_DESTINATIONS_STORE_H_
