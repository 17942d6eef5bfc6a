// The saved-sources store: a signed-in user's source definitions, kept in
// the table "sources" of the application database under a name and used
// again by id.
//
// Configurations are stored as the kind's normalised JSON without
// credentials or per-run selection; credentials are stored only as the
// sealed text (appsecret) of one small JSON object. Every operation that
// takes an owner sees that owner's rows only: another owner's row is
// reported exactly like a missing one ("source_not_found").
//
// The store holds no state besides its handles; the database serialises
// the statements, so every method may run on any thread. Each write is one
// statement, so no operation leaves a partial row.
#ifndef MIRELO_SOURCES_STORE_H_
#define MIRELO_SOURCES_STORE_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "appsecret/key.h"
#include "encerr/result.h"
#include "source/kinds.h"
#include "source/spec.h"
#include "timex/timex.h"

namespace mirelo::appdb {
class Conn;
class Row;
}  // namespace mirelo::appdb

namespace mirelo::sources {

// One saved source as read, credentials decrypted. It never leaves the
// server as it is; the destructor of Secrets clears them.
struct Source {
  std::string id;
  std::string owner_id;
  std::string name;
  std::string type;
  source::Spec spec;  // the parsed connection-level definition
  source::Secrets secrets;
  timex::TimePoint created_at;  // TimePoint::min() when unreadable
  timex::TimePoint updated_at;
};

// The API form of a saved source. It never holds a credential: only the
// has_* flags of the ones that are set.
struct View {
  std::string id;
  std::string name;
  std::string type;
  std::string configuration;  // a JSON object as text
  std::string created_at;     // stored stamp form
  std::string updated_at;
};

// {"id", "name", "type", "configuration" (object), "created_at", "updated_at"}.
nlohmann::json ViewToJSON(const View& view);

// The view of a source: its configuration without any credential key or
// per-run selection, with the kind's presence flags.
View ViewOf(const Source& src);

struct StoreOptions {
  const timex::Clock* clock = &timex::SystemClock();  // outlives the store
  // The kind table definitions are parsed with; tests pass their own.
  std::span<const source::KindRule> kinds = source::Kinds();
};

class Store {
 public:
  // db may be null (only CheckEncryptionKey is then meaningful, and
  // succeeds); it must outlive the store. An absent key refuses every write
  // and read of credentials with "secret_key_required".
  Store(appdb::Conn* db, appsecret::Key key, StoreOptions opts = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The owner's sources, newest update first; a blank owner has none. A
  // row that cannot be read fails the whole listing.
  Result<std::vector<View>> List(std::string_view owner);
  // One source with its credentials decrypted. An id that is not exactly
  // 32 lower-case hexadecimal characters, a blank owner, a missing or a
  // foreign row: "source_not_found".
  Result<Source> Get(std::string_view id, std::string_view owner);
  // The conversion-job service's look-up: the saved definition in public
  // form with source_id set, and its credentials (the caller clears them).
  // A non-blank expected type must be the saved one.
  Result<source::Parsed> Resolve(std::string_view id, std::string_view owner,
                                 std::string_view expected_type);
  // Validates, seals and stores a new source (credentials required).
  Result<View> Create(std::string_view owner, std::string_view name, const source::Spec& spec);
  // Replaces name, configuration and credentials; credentials not sent are
  // kept, and the kind cannot change.
  Result<View> Update(std::string_view id, std::string_view owner, std::string_view name,
                      const source::Spec& spec);
  Status Delete(std::string_view id, std::string_view owner);

  // The start-up check: every stored ciphertext must open with the key (an
  // empty table passes without one). Plain errors, for the start-up log.
  Status CheckEncryptionKey();

 private:
  Result<source::Parsed> ParseConnection(const source::Spec& spec, bool require_secrets) const;
  Result<Source> ReadRow(const appdb::Row& row) const;
  // The configuration and sealed credentials of a row, as insert and
  // update write them.
  struct Body {
    std::string configuration;
    std::string ciphertext;
  };
  Result<Body> BuildBody(const source::Spec& spec, const source::Secrets& secrets) const;

  appdb::Conn* const db_;
  const appsecret::Key key_;
  const StoreOptions opts_;
};

}  // namespace mirelo::sources

#endif  // MIRELO_SOURCES_STORE_H_
