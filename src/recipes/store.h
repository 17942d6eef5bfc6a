// Each user's saved recipes: named, reusable lists of transformation
// operations with an optional list of output fields, kept in the table
// recipes of the application database.
//
// Every call is scoped to the owner the caller gives: another owner's recipe
// is reported exactly like a missing one, and Update or Delete on it change
// nothing. The Store holds only references; the connection, clock and logger
// must outlive it. Safe to use from any thread (the connection serialises).
#ifndef MIRELO_RECIPES_STORE_H_
#define MIRELO_RECIPES_STORE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "appdb/sqlite.h"
#include "encerr/result.h"
#include "timex/timex.h"
#include "transform/operation.h"

namespace mirelo::logx {
class Logger;
}

namespace mirelo::recipes {

struct Recipe {
  std::string id;             // 32 lower-case hexadecimal characters
  std::string owner_user_id;  // never written to JSON
  std::string name;
  std::string description;
  std::vector<transform::Operation> operations;
  std::optional<std::vector<std::string>> output_fields;
  timex::TimePoint created_at{};
  timex::TimePoint updated_at{};
};

// The API form: id, name, description (left out when empty), operations
// (never null), output_fields (left out when absent), created_at, updated_at.
nlohmann::json RecipeToJSON(const Recipe& r);

// True for 32 lower-case hexadecimal characters.
bool ValidRecipeID(std::string_view id);

class Store {
 public:
  // logger may be null (the process default is used).
  Store(appdb::Conn& db, const timex::Clock& clock,
        std::shared_ptr<logx::Logger> logger = nullptr);

  // Newest update first. A stored recipe that cannot be read any more is
  // left out (and logged by id) so it cannot hide the owner's others.
  Result<std::vector<Recipe>> List(std::string_view owner);
  Result<Recipe> Get(std::string_view id, std::string_view owner);
  Result<Recipe> Create(std::string_view owner, std::string_view name,
                        std::string_view description,
                        const std::vector<transform::Operation>& operations,
                        const std::optional<std::vector<std::string>>& output_fields);
  // Absent lists keep the stored ones; a present list, even empty, replaces.
  Result<Recipe> Update(std::string_view id, std::string_view owner,
                        std::string_view name, std::string_view description,
                        const std::optional<std::vector<transform::Operation>>& operations,
                        const std::optional<std::vector<std::string>>& output_fields);
  // Removes by id and owner without reading the recipe, so one that no
  // longer reads can still be deleted.
  Status Delete(std::string_view id, std::string_view owner);
  // Stores a complete recipe unless its id exists (for any owner).
  Status InsertOwned(const Recipe& r);

 private:
  Status Insert(const Recipe& r);
  Result<Recipe> ScanRecipe(const appdb::Row& row);

  appdb::Conn& db_;
  const timex::Clock& clock_;
  std::shared_ptr<logx::Logger> logger_;
};

struct MigrateOutcome {
  int imported = 0;  // files imported before any failure
  Status status;     // the first failure, which ends the import
};

// Imports <dir>/<id>.json files once, for owner, moving each into
// <dir>/migrated. Files whose id is stored already are moved and counted
// without changing the stored recipe. A missing directory imports nothing.
MigrateOutcome MigrateJSONDir(const std::string& dir, std::string_view owner,
                              Store* store, const timex::Clock& clock);

}  // namespace mirelo::recipes

#endif  // MIRELO_RECIPES_STORE_H_
