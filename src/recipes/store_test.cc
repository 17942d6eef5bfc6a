// Recipes seen across owners, accepted malformed, or lost in the old import.
#include "recipes/store.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "appdb/db.h"
#include "jsonx/marshal.h"
#include "logx/logx.h"

namespace mirelo::recipes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using transform::Operation;
using V = std::vector<std::string>;

const Operation kDrop{.type = "drop_column", .column = " a "};

class RecipesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/recipes-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = appdb::DB::Open((dir_ / "data").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    for (const char* id : {"u1", "u2"}) {
      ASSERT_TRUE(db_->Exec("INSERT INTO users (id, display_name, role, created_at, updated_at) "
                            "VALUES (?, ?, 'member', '2026-01-01T00:00:00Z', "
                            "'2026-01-01T00:00:00Z')",
                            id, id));
    }
    logger_ = std::make_shared<logx::Logger>(logx::Options{
        .format = logx::Format::kJSON,
        .writer = [this](std::string_view line) { log_ += line; }});
    store_ = std::make_unique<Store>(db_->SQL(), timex::SystemClock(), logger_);
  }
  void TearDown() override {
    store_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }

  std::string Code(const encerr::Error& e) { return e.code() + " " + e.message(); }

  fs::path dir_;
  std::unique_ptr<appdb::DB> db_;
  std::shared_ptr<logx::Logger> logger_;
  std::string log_;
  std::unique_ptr<Store> store_;
};

TEST_F(RecipesTest, CrudScopedToTheOwner) {
  auto made = store_->Create("u1", "  Clean  ", " tidy ", {kDrop}, V{" b", "B"});
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(ValidRecipeID(made->id));
  EXPECT_EQ(made->name, "Clean");
  EXPECT_EQ(made->description, "tidy");
  EXPECT_EQ(made->operations[0].column, "a");
  EXPECT_EQ(made->output_fields, V{"b"});
  EXPECT_EQ(made->created_at, made->updated_at);

  auto got = store_->Get(made->id, "u1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->created_at, made->created_at);  // to the nanosecond
  EXPECT_EQ(got->updated_at, made->updated_at);
  EXPECT_EQ(got->operations, made->operations);
  EXPECT_EQ(got->owner_user_id, "u1");

  // Another owner sees nothing and changes nothing.
  EXPECT_EQ(Code(store_->Get(made->id, "u2").error()), "recipe_not_found Recipe not found.");
  EXPECT_EQ(Code(store_->Update(made->id, "u2", "x", "", std::nullopt, V{}).error()),
            "recipe_not_found Recipe not found.");
  EXPECT_EQ(Code(store_->Delete(made->id, "u2").error()), "recipe_not_found Recipe not found.");
  EXPECT_TRUE(store_->List("u2")->empty());
  EXPECT_EQ(store_->Get(made->id, "u1")->name, "Clean");

  // Only new output fields: operations stay.
  auto upd = store_->Update(made->id, "u1", "Renamed", "", std::nullopt, V{"c"});
  ASSERT_TRUE(upd) << upd.error().Text();
  EXPECT_EQ(upd->operations.size(), 1u);
  EXPECT_EQ(upd->output_fields, V{"c"});
  EXPECT_EQ(upd->created_at, made->created_at);
  EXPECT_GT(upd->updated_at, made->updated_at);
  // An empty operation list with stored output fields leaves none.
  auto cleared = store_->Update(made->id, "u1", "Renamed", "", std::vector<Operation>{}, std::nullopt);
  ASSERT_TRUE(cleared) << cleared.error().Text();
  EXPECT_TRUE(cleared->operations.empty());
  EXPECT_EQ(store_->Get(made->id, "u1")->operations.size(), 0u);

  auto second = store_->Create("u1", "Second", "", {}, V{});
  ASSERT_TRUE(second);
  auto list = store_->List("u1");
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, second->id);  // newest update first
  EXPECT_TRUE(store_->List("  ")->empty());

  EXPECT_EQ(*jsonx::Marshal(RecipeToJSON(*second)),
            R"({"created_at":")" + timex::Format(second->created_at) +
                R"(","id":")" + second->id +
                R"(","name":"Second","operations":[],"output_fields":[],"updated_at":")" +
                timex::Format(second->updated_at) + "\"}");

  ASSERT_TRUE(store_->Delete(made->id, "u1"));
  EXPECT_EQ(Code(store_->Get(made->id, "u1").error()), "recipe_not_found Recipe not found.");
}

TEST_F(RecipesTest, InputRules) {
  const std::string n120(120, 'n'), d2000(2000, 'd');
  EXPECT_TRUE(store_->Create("u1", n120, d2000, {kDrop}, std::nullopt));
  struct Case {
    std::string owner, name, description;
    std::vector<Operation> ops;
    std::optional<V> fields;
    std::string want;
  } cases[] = {
      {" ", "x", "", {kDrop}, std::nullopt, "unauthorized Sign in to continue."},
      {"u1", "   ", "", {kDrop}, std::nullopt, "invalid_parameter A recipe name is required."},
      {"u1", n120 + "n", "", {kDrop}, std::nullopt, "invalid_parameter Recipe name is too long."},
      {"u1", "x", d2000 + "d", {kDrop}, std::nullopt,
       "invalid_parameter Recipe description is too long."},
      {"u1", "x", "", {}, std::nullopt,
       "invalid_parameter A recipe needs transformations or output fields."},
      {"u1", "x", "", {Operation{.type = "keep_columns"}}, std::nullopt,
       "invalid_parameter A recipe needs at least one transformation."},
      {"u1", "x", "", {Operation{.type = "sql"}}, V{},
       "invalid_parameter Unsupported operation \"sql\"."},
  };
  for (const auto& c : cases) {
    auto r = store_->Create(c.owner, c.name, c.description, c.ops, c.fields);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(Code(r.error()), c.want);
  }
  for (const char* id : {"ABCDEF0123456789ABCDEF0123456789", "abcdef0123456789abcdef012345678"}) {
    EXPECT_EQ(Code(store_->Get(id, "u1").error()), "recipe_not_found Recipe not found.");
  }
}

// One stored recipe that no longer reads must not hide the owner's others.
TEST_F(RecipesTest, UnreadableStoredRecipe) {
  auto good = store_->Create("u1", "Good", "", {kDrop}, std::nullopt);
  ASSERT_TRUE(good);
  const std::string broken(32, 'b'), outdated(32, 'c');
  ASSERT_TRUE(db_->Exec("INSERT INTO recipes VALUES (?, 'u1', 'Broken', '', '[{', NULL, "
                        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
                        broken));
  ASSERT_TRUE(db_->Exec("INSERT INTO recipes VALUES (?, 'u1', 'Old', '', "
                        "'[{\"type\":\"python\"}]', NULL, '2026-01-02T00:00:00Z', "
                        "'2026-01-02T00:00:00Z')",
                        outdated));
  auto list = store_->List("u1");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, good->id);
  EXPECT_NE(log_.find(broken), std::string::npos) << log_;
  EXPECT_NE(log_.find(outdated), std::string::npos) << log_;

  EXPECT_EQ(Code(store_->Get(broken, "u1").error()),
            "invalid_parameter The saved recipe could not be read.");
  EXPECT_EQ(Code(store_->Get(outdated, "u1").error()),
            "invalid_parameter Unsupported operation \"python\".");
  EXPECT_EQ(Code(store_->Update(broken, "u1", "x", "", std::vector<Operation>{kDrop}, std::nullopt)
                     .error()),
            "invalid_parameter The saved recipe could not be read.");
  EXPECT_EQ(Code(store_->Delete(broken, "u2").error()), "recipe_not_found Recipe not found.");
  ASSERT_TRUE(store_->Delete(broken, "u1"));
  ASSERT_TRUE(store_->Delete(outdated, "u1"));
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(1) FROM recipes")->value().Int(0), 1);
}

TEST_F(RecipesTest, LegacyImportMovesFilesOnce) {
  const fs::path legacy = dir_ / "recipes";
  fs::create_directories(legacy / "subdir");
  auto write = [&](const std::string& name, const json& body) {
    std::ofstream(legacy / name) << body.dump();
  };
  const std::string fresh(32, '1'), existing(32, '2');
  write(fresh + ".json",
        {{"ID", "ignored"}, {"Name", " Kept as is "}, {"operations", {{{"type", "trim_whitespace"}, {"column", "a"}}}},
         {"created_at", "2024-05-01T09:30:00.25Z"}});
  write(existing + ".json", {{"name", "From file"}, {"output_fields", {"z"}}});
  write("Notes.json", {{"name", "notes"}});
  write(std::string(32, 'A') + ".json", {{"name", "upper"}});
  write(fresh + ".txt", {{"name", "txt"}});

  // The recipe already stored under the second id must not change.
  Recipe stored{.id = existing, .owner_user_id = "u2", .name = "Stored", .output_fields = V{"s"},
                .created_at = *timex::Parse("2025-01-01T00:00:00Z"),
                .updated_at = *timex::Parse("2025-01-01T00:00:00Z")};
  ASSERT_TRUE(store_->InsertOwned(stored));

  MigrateOutcome first = MigrateJSONDir(legacy.string(), "u1", store_.get(), timex::SystemClock());
  ASSERT_TRUE(first.status) << first.status.error().Text();
  EXPECT_EQ(first.imported, 2);
  EXPECT_TRUE(fs::exists(legacy / "migrated" / (fresh + ".json")));
  EXPECT_TRUE(fs::exists(legacy / "migrated" / (existing + ".json")));
  EXPECT_TRUE(fs::exists(legacy / "Notes.json"));
  EXPECT_TRUE(fs::exists(legacy / (std::string(32, 'A') + ".json")));
  EXPECT_TRUE(fs::exists(legacy / (fresh + ".txt")));

  auto imported = store_->Get(fresh, "u1");
  ASSERT_TRUE(imported) << imported.error().Text();
  EXPECT_EQ(imported->name, " Kept as is ");
  EXPECT_EQ(timex::Format(imported->created_at), "2024-05-01T09:30:00.25Z");
  EXPECT_EQ(imported->updated_at, imported->created_at);
  EXPECT_EQ(store_->Get(existing, "u2")->name, "Stored");
  EXPECT_FALSE(store_->Get(existing, "u1"));

  MigrateOutcome again = MigrateJSONDir(legacy.string(), "u1", store_.get(), timex::SystemClock());
  ASSERT_TRUE(again.status);
  EXPECT_EQ(again.imported, 0);
}

TEST_F(RecipesTest, LegacyImportStopsAtABadFile) {
  EXPECT_EQ(MigrateJSONDir((dir_ / "none").string(), "u1", store_.get(), timex::SystemClock())
                .imported,
            0);
  const fs::path legacy = dir_ / "recipes";
  fs::create_directories(legacy);
  const std::string good(32, '1'), bad(32, '5'), empty(32, '9');
  std::ofstream(legacy / (good + ".json")) << R"({"name":"ok","output_fields":[]})";
  std::ofstream(legacy / (bad + ".json")) << "{not json";
  std::ofstream(legacy / (empty + ".json")) << R"({"name":"nothing"})";

  MigrateOutcome out = MigrateJSONDir(legacy.string(), "u1", store_.get(), timex::SystemClock());
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Text(), "recipe " + bad + ": could not parse");
  EXPECT_EQ(out.imported, 1);
  EXPECT_TRUE(fs::exists(legacy / "migrated" / (good + ".json")));
  EXPECT_TRUE(fs::exists(legacy / (bad + ".json")));

  fs::remove(legacy / (bad + ".json"));
  out = MigrateJSONDir(legacy.string(), "u1", store_.get(), timex::SystemClock());
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Text(), "recipe " + empty + ": empty recipe");
  EXPECT_EQ(out.imported, 0);
}

}  // namespace
}  // namespace mirelo::recipes
