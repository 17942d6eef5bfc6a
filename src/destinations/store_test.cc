// Saved destinations leaking across owners or keys, losing credentials on
// update, changing kind, or hiding rows whose stamps no longer read.
#include "destinations/store.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "appdb/db.h"
#include "codec/codec.h"

namespace mirelo::destinations {
namespace {

namespace fs = std::filesystem;
using destination::Spec;
using nlohmann::json;

// Fills all 32 bytes with one character, so KeyOf('k') and KeyOf('x') are two different keys for
// the cross-key tests.
appsecret::Key KeyOf(char fill) { return appsecret::Key::FromBytes(std::string(32, fill)); }

// A PostGIS spec with an empty second field and the configuration as JSON text.
Spec PostGIS(json cfg) { return Spec{"postgis", "", cfg.dump()}; }

// Mixes connection fields, one credential (password) and per-run target fields (table, write_mode)
// that a saved view must drop; it has no port.
json Basic() {
  return {{"host", "db.example"}, {"database", "gis"}, {"username", "loader"},
          {"password", "s3cr3t-pw"}, {"schema", "staging"}, {"table", "roads"},
          {"write_mode", "Replace"}};
}

// Code and message joined by one space, so one string comparison checks both.
std::string CodeOf(const encerr::Error& e) { return e.code() + " " + e.message(); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX suffix in place, so the template must be a writable array rather
    // than a string literal.
    char tmpl[] = "/tmp/destinations-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = appdb::DB::Open((dir_ / "data").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    // Two owners exist so each test can compare what u1 may see or change with what u2 may.
    for (const char* id : {"u1", "u2"}) {
      ASSERT_TRUE(db_->Exec("INSERT INTO users (id, display_name, role, created_at, updated_at) "
                            "VALUES (?, ?, 'member', '2026-01-01T00:00:00Z', "
                            "'2026-01-01T00:00:00Z')",
                            id, id));
    }
    // The store reads this fake clock, so every stamp is the clock's time; tests move it with
    // Advance or Set.
    store_ = std::make_unique<Store>(db_->SQL(), KeyOf('k'), clock_);
  }
  void TearDown() override {
    // The store holds the connection owned by db_, so it must be destroyed first.
    store_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }

  // A failed Create is recorded without ending the test, and an empty View is returned so the
  // caller can continue.
  View MustCreate(const std::string& owner, const std::string& name, const Spec& spec) {
    auto v = store_->Create(owner, name, spec);
    EXPECT_TRUE(v) << (v ? "" : v.error().Text());
    return v ? *v : View{};
  }

  fs::path dir_;
  // The .5 fraction lets the tests check that stamps keep sub-second precision.
  timex::FakeClock clock_{*timex::Parse("2026-03-04T10:11:12.5Z")};
  std::unique_ptr<appdb::DB> db_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, CreateShowsFlagsNotSecretsAndSealsThePassword) {
  // The padded name is stored and shown trimmed.
  View v = MustCreate("u1", "  Warehouse  ", PostGIS(Basic()));
  EXPECT_TRUE(codec::IsHexID(v.id)) << v.id;
  EXPECT_EQ(v.name, "Warehouse");
  EXPECT_EQ(v.created_at, "2026-03-04T10:11:12.5Z");
  json cfg = ViewToJSON(v)["configuration"];
  EXPECT_EQ(cfg["has_password"], true);
  EXPECT_EQ(cfg["schema"], "staging");
  // Basic() sends no port, yet the view shows 5432.
  EXPECT_EQ(cfg["port"], 5432);
  // The password appears only as has_password; table and write_mode are per-run fields and are
  // left out.
  EXPECT_FALSE(cfg.contains("password"));
  EXPECT_FALSE(cfg.contains("table"));
  EXPECT_FALSE(cfg.contains("write_mode"));

  // Reads the raw row to prove the password is in neither stored column and the ciphertext carries
  // the sealed prefix.
  auto row = db_->QueryRow("SELECT configuration_json, secrets_ciphertext FROM destinations");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Text(0).find("s3cr3t-pw"), std::string::npos);
  EXPECT_EQ((*row)->Text(1).find("s3cr3t-pw"), std::string::npos);
  EXPECT_TRUE((*row)->Text(1).starts_with(appsecret::kSealedPrefix));

  // Get opens the credentials again with the same key.
  auto got = store_->Get(v.id, "u1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->secrets.password, "s3cr3t-pw");
  EXPECT_EQ(got->type, "postgis");
}

TEST_F(StoreTest, NameIsCountedInBytes) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {std::string(120, 'a'), ""},
      {std::string(121, 'a'), "invalid_parameter Destination name is too long."},
      {[] { std::string s; for (int i = 0; i < 60; ++i) s += "\xc3\xa9"; return s; }(), ""},
      {[] { std::string s; for (int i = 0; i < 61; ++i) s += "\xc3\xa9"; return s; }(),
       "invalid_parameter Destination name is too long."},
      {" \t\u3000 ", "invalid_parameter A destination name is required."},
  };
  // An empty expected error means Create must succeed; otherwise code and message must match
  // exactly.
  for (const Case& c : cases) {
    auto v = store_->Create("u1", c.name, PostGIS(Basic()));
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.name.size() << " bytes: " << v.error().Text();
    } else {
      ASSERT_FALSE(v) << c.name.size() << " bytes";
      EXPECT_EQ(CodeOf(v.error()), c.error);
    }
  }
}

TEST_F(StoreTest, KindsThatCannotBeSavedAreRefused) {
  const std::string refused =
      "invalid_destination Download cannot be saved. Choose PostGIS, SQL Server, MySQL / "
      "MariaDB, Oracle Spatial, Google BigQuery, Snowflake, S3, Azure Blob Storage, Google "
      "Drive, SFTP, Hub, GeoServer, GeoNode, or Webhook.";
  // A download spec, a spec with no type, and one with only a 32-character second field all get
  // the same refusal listing the kinds that can be saved.
  for (const Spec& spec : {Spec{"download", "", ""}, Spec{"", "", ""},
                           Spec{"", std::string(32, 'a'), ""}}) {
    auto v = store_->Create("u1", "x", spec);
    ASSERT_FALSE(v) << spec.type;
    EXPECT_EQ(CodeOf(v.error()), refused) << spec.type;
  }
  // A blank owner is unauthorized rather than not found, and none of the refused creates wrote a
  // row.
  auto anonymous = store_->Create(" ", "x", PostGIS(Basic()));
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(CodeOf(anonymous.error()), "unauthorized Sign in to continue.");
  EXPECT_EQ((*db_->QueryRow("SELECT COUNT(1) FROM destinations"))->Int(0), 0);
}

TEST_F(StoreTest, ForeignOwnerAndMalformedIdsAreNotFound) {
  View v = MustCreate("u1", "mine", PostGIS(Basic()));
  std::string upper = v.id;
  // An uppercased copy of the id shows that ids match case-sensitively.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string not_found = "destination_not_found Destination not found.";
  // The cases are another owner, a blank owner, an uppercased id, a leading space, an id one
  // character short, and a well-formed id with no row. Every one must give the same not-found
  // error.
  for (const auto& [id, owner] : std::vector<std::pair<std::string, std::string>>{
           {v.id, "u2"}, {v.id, " "}, {upper, "u1"}, {" " + v.id, "u1"},
           {v.id.substr(1), "u1"}, {std::string(32, '0'), "u1"}}) {
    auto got = store_->Get(id, owner);
    ASSERT_FALSE(got) << id << " " << owner;
    EXPECT_EQ(CodeOf(got.error()), not_found);
  }
  // Resolve, Update and Delete by u2 fail the same way, and the row survives, since u1 still lists
  // it below.
  auto resolved = store_->Resolve(v.id, "u2", "");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(CodeOf(resolved.error()), not_found);
  auto updated = store_->Update(v.id, "u2", "theirs", PostGIS(Basic()));
  ASSERT_FALSE(updated);
  EXPECT_EQ(CodeOf(updated.error()), not_found);
  auto deleted = store_->Delete(v.id, "u2");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(CodeOf(deleted.error()), not_found);

  auto theirs = store_->List("u2");
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs->empty());
  auto mine = store_->List("u1");
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].name, "mine");

  // Only the owner's Delete succeeds, and afterwards Get fails for that owner too.
  ASSERT_TRUE(store_->Delete(v.id, "u1"));
  EXPECT_FALSE(store_->Get(v.id, "u1"));
}

TEST_F(StoreTest, UpdateKeepsUnsentSecretsAndRefusesAKindChange) {
  View v = MustCreate("u1", "db", PostGIS(Basic()));
  json without = Basic();
  // Leaving the password out of an update must keep the stored one, so has_password stays true.
  without.erase("password");
  without["host"] = "db2.example";
  // Five seconds later, updated_at is 10:11:12.5 + 5 s = 10:11:17.5, while created_at keeps the
  // create time.
  clock_.Advance(std::chrono::seconds(5));
  auto updated = store_->Update(v.id, "u1", "db renamed", PostGIS(without));
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(ViewToJSON(*updated)["configuration"]["has_password"], true);
  EXPECT_EQ(updated->created_at, v.created_at);
  EXPECT_EQ(updated->updated_at, "2026-03-04T10:11:17.5Z");
  auto got = store_->Get(v.id, "u1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->secrets.password, "s3cr3t-pw");

  json replaced = without;
  // Sending the password again replaces the stored value.
  replaced["password"] = "new-pw";
  ASSERT_TRUE(store_->Update(v.id, "u1", "db", PostGIS(replaced)));
  EXPECT_EQ(store_->Get(v.id, "u1")->secrets.password, "new-pw");

  // A snapshot of five columns, taken before the update that changes kind, proves the refused
  // update wrote nothing, not even updated_at.
  auto before = *db_->QueryRow("SELECT name, type, configuration_json, secrets_ciphertext, "
                               "updated_at FROM destinations");
  auto changed = store_->Update(v.id, "u1", "other", Spec{"sqlserver", "", without.dump()});
  ASSERT_FALSE(changed);
  EXPECT_EQ(CodeOf(changed.error()),
            "invalid_destination A saved destination type cannot be changed.");
  auto after = *db_->QueryRow("SELECT name, type, configuration_json, secrets_ciphertext, "
                              "updated_at FROM destinations");
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(before->Text(i), after->Text(i)) << i;
}

TEST_F(StoreTest, ResolveChecksTheKindAndGivesThePublicSpec) {
  View v = MustCreate("u1", "db", PostGIS(Basic()));
  // A blank kind skips the kind check.
  auto any = store_->Resolve(v.id, "u1", "");
  ASSERT_TRUE(any) << any.error().Text();
  EXPECT_EQ(any->spec.type, "postgis");
  EXPECT_EQ(any->spec.destination_id, v.id);
  EXPECT_EQ(any->secrets.password, "s3cr3t-pw");
  // The public configuration holds no password; the password travels only in secrets.
  EXPECT_EQ(any->spec.configuration.find("s3cr3t-pw"), std::string::npos);
  // The kind check ignores surrounding spaces and letter case.
  EXPECT_TRUE(store_->Resolve(v.id, "u1", " PostGIS "));
  auto other = store_->Resolve(v.id, "u1", "mysql");
  ASSERT_FALSE(other);
  EXPECT_EQ(CodeOf(other.error()),
            "invalid_destination That saved destination is not this destination type.");
  // The error details name the saved kind.
  EXPECT_EQ(other.error().details(), json({{"type", "postgis"}}));
}

TEST_F(StoreTest, AnotherKeyOpensNothingAndStopsTheStart) {
  // With no rows, both a wrong key and no key pass the start-up check.
  EXPECT_TRUE(Store(db_->SQL(), KeyOf('x')).CheckEncryptionKey()) << "empty table, any key";
  EXPECT_TRUE(Store(db_->SQL(), appsecret::Key()).CheckEncryptionKey()) << "empty table, no key";

  View v = MustCreate("u1", "db", PostGIS(Basic()));
  EXPECT_TRUE(store_->CheckEncryptionKey());

  Store other(db_->SQL(), KeyOf('x'));
  Status wrong = other.CheckEncryptionKey();
  ASSERT_FALSE(wrong);
  // The start-up failure is a plain error with no code, unlike the errors that requests receive.
  EXPECT_FALSE(wrong.error().coded());
  EXPECT_EQ(wrong.error().Text(),
            "MIRELO_SECRET_KEY does not decrypt Saved Destination credentials in mirelo.db. "
            "Mirelo will not start rather than silently lose access to stored secrets. "
            "Restoring mirelo.db is not sufficient without the matching MIRELO_SECRET_KEY");
  // With the wrong key, a read fails with secret_key_required rather than not found.
  auto got = other.Get(v.id, "u1");
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()),
            "secret_key_required Saved Destination credentials could not be decrypted. Check "
            "MIRELO_SECRET_KEY.");

  // Without a key, start-up fails once rows exist, and Create, Update and Get all fail with the
  // same coded error.
  Store keyless(db_->SQL(), appsecret::Key());
  Status none = keyless.CheckEncryptionKey();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "MIRELO_SECRET_KEY is required because Saved Destinations exist in mirelo.db. "
            "Restoring mirelo.db without this key cannot recover destination credentials");
  const std::string key_required =
      "secret_key_required MIRELO_SECRET_KEY is required to store Destination credentials.";
  EXPECT_EQ(CodeOf(keyless.Create("u1", "db", PostGIS(Basic())).error()), key_required);
  EXPECT_EQ(CodeOf(keyless.Update(v.id, "u1", "db", PostGIS(Basic())).error()), key_required);
  EXPECT_EQ(CodeOf(keyless.Get(v.id, "u1").error()), key_required);
}

TEST_F(StoreTest, UnreadableStampsListAsTheZeroTimeInUpdateOrder) {
  View old_one = MustCreate("u1", "old", PostGIS(Basic()));
  // 12:00:05Z sorts after 12:00:05.1Z as text; the list must order times.
  clock_.Set(*timex::Parse("2026-03-04T12:00:05.1Z"));
  View newer = MustCreate("u1", "newer", PostGIS(Basic()));
  clock_.Set(*timex::Parse("2026-03-04T12:00:05Z"));
  View middle = MustCreate("u1", "middle", PostGIS(Basic()));
  // Only created_at of the oldest row becomes unreadable. Its updated_at (10:11:12.5) still reads,
  // so it stays last after 12:00:05.1 and 12:00:05, and its created_at is shown as the zero time.
  ASSERT_TRUE(db_->Exec("UPDATE destinations SET created_at = 'yesterday' WHERE id = ?",
                        old_one.id));

  auto list = store_->List("u1");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "newer");
  EXPECT_EQ((*list)[1].name, "middle");
  EXPECT_EQ((*list)[2].name, "old");
  EXPECT_EQ((*list)[2].created_at, "0001-01-01T00:00:00Z");
  EXPECT_EQ((*list)[2].updated_at, "2026-03-04T10:11:12.5Z");
}

TEST_F(StoreTest, ViewDropsSecretsAndTargetsPerKind) {
  // The Destination is built directly, with no database, so ViewOf can be checked kind by kind.
  auto view_of = [](const std::string& type, json cfg, destination::Secrets s) {
    Destination d;
    d.id = std::string(32, 'a');
    d.type = type;
    d.spec = Spec{type, "", cfg.dump()};
    d.secrets = std::move(s);
    return ViewToJSON(ViewOf(d))["configuration"];
  };
  // With a padded, capitalized auth_type of Basic, the webhook view shows has_password and
  // has_headers. It shows no has_token and drops format and the raw token.
  json hook = view_of("webhook",
                      {{"url", "https://h.example"}, {"auth_type", " Basic "},
                       {"header_names", {"X-A", "X-B"}}, {"format", "json"}, {"token", "t"}},
                      {.password = "p", .headers = {{"X-A", "1"}, {"X-B", "2"}}});
  EXPECT_EQ(hook["has_password"], true);
  EXPECT_EQ(hook["has_headers"], true);
  EXPECT_FALSE(hook.contains("has_token"));
  EXPECT_FALSE(hook.contains("format"));
  EXPECT_FALSE(hook.contains("token"));
  // With auth_type none, no credential flag appears at all.
  json open_hook = view_of("webhook", {{"auth_type", "none"}}, {});
  EXPECT_FALSE(open_hook.contains("has_password"));
  EXPECT_FALSE(open_hook.contains("has_token"));
  EXPECT_FALSE(open_hook.contains("has_headers"));

  // Drive keeps only connection_id, adds connected, and drops folder_id and filename.
  json drive = view_of("gdrive", {{"connection_id", "c1"}, {"folder_id", "f"}, {"filename", "x"}},
                       {});
  EXPECT_EQ(drive, json({{"connection_id", "c1"}, {"connected", true}}));
  // Snowflake always shows all three credential flags; here only has_private_key is true.
  json snow = view_of("snowflake", {{"account", "a"}, {"database", "d"}, {"schema", "s"}},
                      {.private_key = "k"});
  EXPECT_EQ(snow, json({{"account", "a"}, {"has_password", false}, {"has_private_key", true},
                        {"has_passphrase", false}}));
  // With token auth, GeoNode shows only has_token, false here although a whitespace-only password
  // is set, and it drops title.
  json node = view_of("geonode", {{"auth_type", "token"}, {"title", "t"}}, {.password = " "});
  EXPECT_EQ(node, json({{"auth_type", "token"}, {"has_token", false}}));
}

}  // namespace
}  // namespace mirelo::destinations
