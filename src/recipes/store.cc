/*
 * Keeps users' saved recipes in the recipes table, one row per recipe scoped by owner, with
 * operations and output fields stored as JSON text. Create and Update normalize the name and
 * description, run the body through the transform preparation functions, and write rows through
 * Insert or an UPDATE. Reads go through ScanRecipe, which re-decodes and re-prepares the stored
 * JSON. Get, Update and Delete match both id and owner, so another owner's recipe behaves as
 * missing. MigrateJSONDir imports a directory of one-file-per-recipe JSON documents through
 * InsertOwned and moves each imported file into a migrated subdirectory.
 */
#include "recipes/store.h"

#include <openssl/rand.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "encerr/error.h"
#include "jsonx/marshal.h"
#include "logx/logx.h"
#include "strx/utf8.h"
#include "transform/model_ops.h"

namespace mirelo::recipes {

using nlohmann::json;
using transform::Operation;

namespace {

// Limits are in bytes after trimming, so a name of 60 two-byte UTF-8 characters sits exactly at
// the limit.
constexpr size_t kMaxName = 120;
constexpr size_t kMaxDescription = 2000;
// Order matters: ScanRecipe reads columns by index 0 to 7 and Insert binds its eight values in
// this order.
constexpr char kColumns[] =
    "id, owner_user_id, name, description, operations_json, output_fields_json, "
    "created_at, updated_at";

encerr::Error NotFound() {
  return encerr::Error::New("recipe_not_found", "Recipe not found.");
}
encerr::Error Invalid(std::string message) {
  return encerr::Error::New("invalid_parameter", std::move(message));
}
// Stored data that no longer decodes is reported as an invalid_parameter error, not an internal
// one.
encerr::Error Unreadable() { return Invalid("The saved recipe could not be read."); }

// Text that trims to nothing with strx::TrimUnicodeSpace counts as blank, so a whitespace-only
// owner is treated as none.
bool Blank(std::string_view s) { return strx::TrimUnicodeSpace(s).empty(); }

struct Meta {
  std::string name;
  std::string description;
};

Result<Meta> NormalizeMeta(std::string_view name, std::string_view description) {
  Meta m{std::string(strx::TrimUnicodeSpace(name)),
         std::string(strx::TrimUnicodeSpace(description))};
  // The description may be empty; only the name is required.
  if (m.name.empty()) return Fail(Invalid("A recipe name is required."));
  if (m.name.size() > kMaxName) return Fail(Invalid("Recipe name is too long."));
  if (m.description.size() > kMaxDescription) {
    return Fail(Invalid("Recipe description is too long."));
  }
  return m;
}

struct Body {
  std::vector<Operation> operations;
  std::optional<std::vector<std::string>> output_fields;
};

// An empty operation list skips PrepareRecipeOperations, and the fields count as absent when
// PrepareRecipeOutputFields returns nullopt. The recipe needs at least one of the two.
Result<Body> PrepareRecipe(const std::vector<Operation>& ops,
                           const std::optional<std::vector<std::string>>& fields) {
  Body b;
  if (!ops.empty()) {
    MIRELO_ASSIGN_OR_RETURN(b.operations, transform::PrepareRecipeOperations(ops));
  }
  b.output_fields = transform::PrepareRecipeOutputFields(fields);
  if (b.operations.empty() && !b.output_fields) {
    return Fail(Invalid("A recipe needs transformations or output fields."));
  }
  return b;
}

struct MarshaledBody {
  std::string operations;
  std::optional<std::string> output_fields;
};

// Absent output fields leave the optional empty for the output_fields_json binding, while present
// ones, even an empty list, are marshaled.
Result<MarshaledBody> MarshalBody(const Recipe& r) {
  MarshaledBody m;
  auto ops = jsonx::Marshal(transform::OperationsToJSON(r.operations));
  if (!ops) return Fail(encerr::WrapInternal());
  m.operations = std::move(*ops);
  if (r.output_fields) {
    auto fields = jsonx::Marshal(json(*r.output_fields));
    if (!fields) return Fail(encerr::WrapInternal());
    m.output_fields = std::move(*fields);
  }
  return m;
}

// Draws 16 random bytes and writes each as two lowercase hex digits, giving the 32 characters
// ValidRecipeID expects. For example, byte 167 becomes "a7" because 167>>4 is 10 and 167&15 is 7.
// A failure of the random source returns an internal error.
Result<std::string> NewID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail(encerr::WrapInternal());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// An unparsable stored time becomes a default TimePoint instead of failing the whole row.
timex::TimePoint ParseTime(std::string_view text) {
  auto t = timex::Parse(text);
  return t ? *t : timex::TimePoint{};
}

// JSON null gives nullopt with ok true, and a non-array or any non-string item gives nullopt with
// ok false. An empty array gives an empty list, which differs from absent.
std::optional<std::vector<std::string>> DecodeFields(const json& j, bool& ok) {
  ok = true;
  if (j.is_null()) return std::nullopt;
  if (!j.is_array()) {
    ok = false;
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& item : j) {
    if (!item.is_string()) {
      ok = false;
      return std::nullopt;
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

bool ValidRecipeID(std::string_view id) {
  // The pattern is built once and kept for the process; only lowercase hex passes, so an
  // upper-case id fails before any query.
  static const RE2* const kPattern = new RE2("^[a-f0-9]{32}$");
  return RE2::FullMatch(id, *kPattern);
}

// The owner is never included; description and output_fields are left out when empty or absent.
json RecipeToJSON(const Recipe& r) {
  json j = json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  if (!r.description.empty()) j["description"] = r.description;
  j["operations"] = transform::OperationsToJSON(r.operations);
  if (r.output_fields) j["output_fields"] = *r.output_fields;
  j["created_at"] = timex::Format(r.created_at);
  j["updated_at"] = timex::Format(r.updated_at);
  return j;
}

// db and clock are held by reference and must outlive the Store.
Store::Store(appdb::Conn& db, const timex::Clock& clock, std::shared_ptr<logx::Logger> logger)
    : db_(db), clock_(clock), logger_(logx::OrDefault(std::move(logger))) {}

// Writes without checking for an existing id; Create supplies a fresh id and InsertOwned checks
// first.
Status Store::Insert(const Recipe& r) {
  MIRELO_ASSIGN_OR_RETURN(MarshaledBody body, MarshalBody(r));
  auto done = db_.Exec(std::string("INSERT INTO recipes (") + kColumns +
                           ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                       r.id, r.owner_user_id, r.name, r.description, body.operations,
                       body.output_fields, r.created_at, r.updated_at);
  if (!done) return Fail(encerr::WrapInternal(done.error()));
  return Ok();
}

// Stored operations pass through PrepareRecipeOperations again, so a row whose operations no
// longer prepare fails with that error rather than loading.
Result<Recipe> Store::ScanRecipe(const appdb::Row& row) {
  Recipe r;
  r.id = row.Text(0);
  r.owner_user_id = row.Text(1);
  r.name = row.Text(2);
  r.description = row.Text(3);
  // With exceptions off, bad JSON comes back as a discarded value rather than throwing.
  json ops = json::parse(row.Text(4), nullptr, /*allow_exceptions=*/false);
  if (ops.is_discarded()) return Fail(Unreadable());
  auto decoded = transform::OperationsFromJSON(ops);
  if (!decoded) return Fail(Unreadable());
  if (!decoded->empty()) {
    MIRELO_ASSIGN_OR_RETURN(r.operations, transform::PrepareRecipeOperations(*decoded));
  }
  // A NULL column leaves output_fields absent; stored text "null" ends as whatever
  // PrepareRecipeOutputFields makes of nullopt.
  if (auto text = row.OptText(5)) {
    json fields = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    bool ok = !fields.is_discarded();
    // When parsing failed, ok is already false and DecodeFields is skipped.
    auto list = ok ? DecodeFields(fields, ok) : std::nullopt;
    if (!ok) return Fail(Unreadable());
    r.output_fields = transform::PrepareRecipeOutputFields(list);
  }
  r.created_at = ParseTime(row.Text(6));
  r.updated_at = ParseTime(row.Text(7));
  return r;
}

Result<std::vector<Recipe>> Store::List(std::string_view owner) {
  std::vector<Recipe> out;
  // A blank owner returns an empty list without querying.
  if (Blank(owner)) return out;
  auto rows = db_.Query(std::string("SELECT ") + kColumns +
                            " FROM recipes WHERE owner_user_id = ? "
                            "ORDER BY stamp_key(updated_at) DESC",
                        owner);
  if (!rows) return Fail(encerr::WrapInternal(rows.error()));
  // An unreadable row is logged with its id and skipped, so one bad row does not hide the owner's
  // other recipes.
  for (const auto& row : *rows) {
    auto r = ScanRecipe(row);
    if (!r) {
      logger_->Warn("recipe unreadable", {{"id", row.Text(0)}, {"error", r.error()}});
      continue;
    }
    out.push_back(std::move(*r));
  }
  return out;
}

Result<Recipe> Store::Get(std::string_view id, std::string_view owner) {
  // A malformed id or blank owner gets the same NotFound as a missing row, without a query.
  if (!ValidRecipeID(id) || Blank(owner)) return Fail(NotFound());
  auto row = db_.QueryRow(std::string("SELECT ") + kColumns +
                              " FROM recipes WHERE id = ? AND owner_user_id = ?",
                          id, owner);
  if (!row) return Fail(encerr::WrapInternal(row.error()));
  // The outer result carries a database error, and the inner optional an absent row.
  if (!*row) return Fail(NotFound());
  return ScanRecipe(**row);
}

Result<Recipe> Store::Create(std::string_view owner, std::string_view name,
                             std::string_view description,
                             const std::vector<Operation>& operations,
                             const std::optional<std::vector<std::string>>& output_fields) {
  // Checks run in the order owner, name and description, then body; nothing is written, and no id
  // drawn, until all pass.
  if (Blank(owner)) return Fail(encerr::Error::New("unauthorized", "Sign in to continue."));
  MIRELO_ASSIGN_OR_RETURN(Meta meta, NormalizeMeta(name, description));
  MIRELO_ASSIGN_OR_RETURN(Body body, PrepareRecipe(operations, output_fields));
  Recipe r;
  MIRELO_ASSIGN_OR_RETURN(r.id, NewID());
  r.owner_user_id = std::string(owner);
  r.name = std::move(meta.name);
  r.description = std::move(meta.description);
  r.operations = std::move(body.operations);
  r.output_fields = std::move(body.output_fields);
  // Both stamps get the same clock reading, so a new recipe has created_at equal to updated_at.
  r.created_at = r.updated_at = clock_.Now();
  MIRELO_RETURN_IF_ERROR(Insert(r));
  return r;
}

Result<Recipe> Store::Update(std::string_view id, std::string_view owner,
                             std::string_view name, std::string_view description,
                             const std::optional<std::vector<Operation>>& operations,
                             const std::optional<std::vector<std::string>>& output_fields) {
  // Name and description are checked before the lookup, so a bad name fails even for an unknown
  // id.
  MIRELO_ASSIGN_OR_RETURN(Meta meta, NormalizeMeta(name, description));
  MIRELO_ASSIGN_OR_RETURN(Recipe r, Get(id, owner));
  r.name = std::move(meta.name);
  r.description = std::move(meta.description);
  // Omitted operations or fields keep the stored ones, and when either is given the merged pair
  // goes through PrepareRecipe again. Sending an empty operation list to a recipe without output
  // fields fails with the needs-transformations error. With both omitted, the stored body is kept
  // as read.
  if (operations || output_fields) {
    MIRELO_ASSIGN_OR_RETURN(Body body,
                            PrepareRecipe(operations ? *operations : r.operations,
                                          output_fields ? output_fields : r.output_fields));
    r.operations = std::move(body.operations);
    r.output_fields = std::move(body.output_fields);
  }
  r.updated_at = clock_.Now();
  MIRELO_ASSIGN_OR_RETURN(MarshaledBody body, MarshalBody(r));
  // The WHERE clause repeats the owner check; zero changed rows, for instance after a delete
  // between Get and this statement, is reported as NotFound.
  auto changed = db_.Exec(
      "UPDATE recipes SET name = ?, description = ?, operations_json = ?, "
      "output_fields_json = ?, updated_at = ? WHERE id = ? AND owner_user_id = ?",
      r.name, r.description, body.operations, body.output_fields, r.updated_at, id, owner);
  if (!changed) return Fail(encerr::WrapInternal(changed.error()));
  if (*changed == 0) return Fail(NotFound());
  return r;
}

Status Store::Delete(std::string_view id, std::string_view owner) {
  // Same shape as Get: a malformed id, a blank owner and zero deleted rows all give NotFound.
  if (!ValidRecipeID(id) || Blank(owner)) return Fail(NotFound());
  auto changed = db_.Exec("DELETE FROM recipes WHERE id = ? AND owner_user_id = ?", id, owner);
  if (!changed) return Fail(encerr::WrapInternal(changed.error()));
  if (*changed == 0) return Fail(NotFound());
  return Ok();
}

Status Store::InsertOwned(const Recipe& r) {
  // Refuses a recipe without a valid id or owner, reported as a missing owner either way.
  if (!ValidRecipeID(r.id) || Blank(r.owner_user_id)) {
    return Fail(Invalid("A recipe owner is required."));
  }
  auto count = db_.QueryRow("SELECT COUNT(1) FROM recipes WHERE id = ?", r.id);
  if (!count) return Fail(encerr::WrapInternal(count.error()));
  // An existing row with this id, whoever owns it, counts as done, so running the migration again
  // does not insert duplicates.
  if (*count && (*count)->Int(0) > 0) return Ok();
  return Insert(r);
}

namespace {

// No stamp, a default TimePoint and the parsed kGoZero stamp all count as unset.
bool IsZero(const std::optional<timex::TimePoint>& t) {
  static const timex::TimePoint kGoZero = *timex::Parse("0001-01-01T00:00:00Z");
  return !t || *t == kGoZero || *t == timex::TimePoint{};
}

// Reads one legacy file into a Recipe under the given id; open and read errors name the path,
// while any malformed content gives the single "could not parse" error.
Result<Recipe> ReadLegacyFile(const std::filesystem::path& path, const std::string& id,
                              const timex::Clock& clock) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Fail(encerr::Error("open " + path.string() + ": " + std::strerror(errno)));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(encerr::Error("read " + path.string() + ": read failed"));
  const encerr::Error cannot_parse("could not parse");
  json doc = json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(cannot_parse);

  Recipe r;
  r.id = id;
  // Returns false only for a present, non-null value that is not a string; missing or null leaves
  // out unchanged.
  auto text = [&](const char* key, std::string& out) {
    const json* v = jsonx::FindFold(doc, key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  // A present, non-null stamp must be a string that timex::Parse accepts.
  auto stamp = [&](const char* key, std::optional<timex::TimePoint>& out) {
    std::string s;
    const json* v = jsonx::FindFold(doc, key);
    if (v == nullptr || v->is_null()) return true;
    if (!text(key, s)) return false;
    auto t = timex::Parse(s);
    if (!t) return false;
    out = *t;
    return true;
  };
  std::optional<timex::TimePoint> created, updated;
  if (!text("name", r.name) || !text("description", r.description) ||
      !stamp("created_at", created) || !stamp("updated_at", updated)) {
    return Fail(cannot_parse);
  }
  std::vector<Operation> ops;
  // A missing operations key means no operations.
  if (const json* v = jsonx::FindFold(doc, "operations")) {
    auto decoded = transform::OperationsFromJSON(*v);
    if (!decoded) return Fail(cannot_parse);
    ops = std::move(*decoded);
  }
  std::optional<std::vector<std::string>> fields;
  if (const json* v = jsonx::FindFold(doc, "output_fields")) {
    bool ok = true;
    fields = DecodeFields(*v, ok);
    if (!ok) return Fail(cannot_parse);
  }
  // Missing or unset stamps fall back: created to the clock, and updated to created. A file with
  // only created_at gets an updated_at equal to it.
  r.created_at = IsZero(created) ? clock.Now() : *created;
  r.updated_at = IsZero(updated) ? r.created_at : *updated;
  if (!ops.empty()) {
    MIRELO_ASSIGN_OR_RETURN(r.operations, transform::PrepareRecipeOperations(ops));
  }
  r.output_fields = transform::PrepareRecipeOutputFields(fields);
  // Same rule as PrepareRecipe: a file with neither operations nor output fields is refused.
  if (r.operations.empty() && !r.output_fields) return Fail(encerr::Error("empty recipe"));
  return r;
}

}  // namespace

// A null store or blank owner returns the default outcome without touching the directory, as does
// a missing directory.
MigrateOutcome MigrateJSONDir(const std::string& dir, std::string_view owner, Store* store,
                              const timex::Clock& clock) {
  namespace fs = std::filesystem;
  MigrateOutcome out;
  if (store == nullptr || Blank(owner)) return out;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) {
    out.status = Fail(encerr::Error("open " + dir + ": " + ec.message()));
    return out;
  }
  // All entries are collected and then sorted by file name before any import, so the order is
  // fixed and the renames in the loop do not run during iteration.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  if (ec) {
    out.status = Fail(encerr::Error("readdirent " + dir + ": " + ec.message()));
    return out;
  }
  const fs::path migrated = fs::path(dir) / "migrated";
  // The archive directory is created, with full owner access and group read and execute, before
  // the first file is touched.
  fs::create_directories(migrated, ec);
  if (!ec) {
    fs::permissions(migrated, fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec, ec);
  }
  if (ec) {
    out.status = Fail(encerr::Error("recipes migrated dir: mkdir " + migrated.string() + ": " +
                                    ec.message()));
    return out;
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& entry : entries) {
    std::error_code kind_ec;
    // Directories, the migrated one included, are skipped.
    if (entry.is_directory(kind_ec)) continue;
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".json")) continue;
    // Strips the five characters of ".json"; a stem that is not 32 lowercase hex digits skips the
    // file, so "notes.json" is left in place.
    const std::string id = name.substr(0, name.size() - 5);
    if (!ValidRecipeID(id)) continue;
    auto r = ReadLegacyFile(entry.path(), id, clock);
    // The first failing file stops the run; files before it stay imported, moved and counted in
    // imported.
    if (!r) {
      out.status = Fail(encerr::Error::Wrap("recipe " + id, r.error()));
      return out;
    }
    // Every imported recipe belongs to the given owner, whatever the file held.
    r->owner_user_id = std::string(owner);
    if (auto st = store->InsertOwned(*r); !st) {
      out.status = Fail(encerr::Error::Wrap("recipe " + id, st.error()));
      return out;
    }
    std::error_code mv;
    // The rename comes after the insert, so a failed rename leaves the row stored and the file in
    // place; a later run skips the insert through InsertOwned and retries the move.
    fs::rename(entry.path(), migrated / name, mv);
    if (mv) {
      out.status = Fail(encerr::Error::Wrap("recipe " + id + " archive",
                                            encerr::Error("rename: " + mv.message())));
      return out;
    }
    ++out.imported;
  }
  return out;
}

}  // namespace mirelo::recipes
