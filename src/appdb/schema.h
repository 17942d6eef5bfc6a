// The ordered migrations that build the application database.
#ifndef MIRELO_APPDB_SCHEMA_H_
#define MIRELO_APPDB_SCHEMA_H_

#include <string>
#include <vector>

#include "appdb/sqlite.h"
#include "encerr/result.h"

namespace mirelo::appdb {

// One entry of the migration table: either SQL text (statements separated
// by ";", run in one immediate transaction together with the version's
// record) or an operation in code that records its own version.
struct Migration {
  int version = 0;
  std::string sql;
  Status (*apply)(Conn& conn) = nullptr;
};

// Ascending by version; built once, read only afterwards.
const std::vector<Migration>& Migrations();

// The two migrations written as code: they rebuild a table other tables
// point at, so they run with foreign keys off outside the transaction and
// prove every reference still holds before committing.
Status ApplyMigration13(Conn& conn);
Status ApplyMigration19(Conn& conn);

}  // namespace mirelo::appdb

#endif  // MIRELO_APPDB_SCHEMA_H_
