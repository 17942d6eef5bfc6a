// Saved sources that leak credentials, cross owners, lose what an update did
// not send, or open under the wrong key, on a real application database.
#include "sources/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appdb/db.h"
#include "source/config.h"
#include "storage/fsutil.h"

namespace mirelo::sources {
namespace {

using nlohmann::json;
using source::ConfigReader;
using source::ConfigWriter;
using source::KindFlags;
using source::KindRule;
using source::Parsed;
using source::Spec;

// A kind parse of the shape the real ones have: connection settings kept,
// inline credentials split off, the per-run selection (schema, table, key)
// kept only when it is required.
Result<Parsed> TestParse(std::string_view configuration, const KindFlags& flags) {
  // Parse failure returns the given message, so malformed test JSON reads as a source error rather
  // than a crash.
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(configuration, "Test source configuration is not valid JSON."));
  std::string host, ssl_mode, auth_type, url, schema, table, key;
  int64_t port = 0;
  Parsed out;
  MIRELO_RETURN_IF_ERROR(in.Get("host", &host));
  MIRELO_RETURN_IF_ERROR(in.Get("port", &port));
  MIRELO_RETURN_IF_ERROR(in.Get("ssl_mode", &ssl_mode));
  MIRELO_RETURN_IF_ERROR(in.Get("auth_type", &auth_type));
  MIRELO_RETURN_IF_ERROR(in.Get("url", &url));
  MIRELO_RETURN_IF_ERROR(in.Get("schema", &schema));
  MIRELO_RETURN_IF_ERROR(in.Get("table", &table));
  MIRELO_RETURN_IF_ERROR(in.Get("key", &key));
  // Credentials go straight into out.secrets and are never handed to the ConfigWriter, which is
  // why configuration_json in the tests never holds a password.
  MIRELO_RETURN_IF_ERROR(in.Get("password", &out.secrets.password));
  MIRELO_RETURN_IF_ERROR(in.Get("access_key", &out.secrets.access_key));
  MIRELO_RETURN_IF_ERROR(in.Get("secret_key", &out.secrets.secret_key));
  MIRELO_RETURN_IF_ERROR(in.Get("private_key", &out.secrets.private_key));
  MIRELO_RETURN_IF_ERROR(in.Get("passphrase", &out.secrets.passphrase));
  // Only kinds flagged require_secrets refuse an empty credential set; a PostGIS spec with no
  // password gives "A credential is required." in CreateRefusals.
  if (flags.require_secrets && out.secrets.empty()) {
    return Fail(encerr::Error::New("invalid_source", "A credential is required."));
  }
  // Either a table or a key satisfies the rule, so an object-store path alone is enough without
  // any table.
  if (flags.require_resource && table.empty() && key.empty()) {
    return Fail(encerr::Error::New("invalid_source", "A table is required."));
  }
  // The stored texts the tests expect keep keys in Add order and leave empty values out, e.g. a
  // PostGIS spec yields host, port and ssl_mode but no auth_type or url.
  ConfigWriter w;
  w.Add("host", host).Add("port", port).Add("ssl_mode", ssl_mode).Add("auth_type", auth_type);
  w.Add("url", url);
  // Without require_resource the schema, table and key are read but dropped, so a saved PostGIS
  // row has no "public"/"roads" and a saved S3 row has no "a/b.gpkg".
  if (flags.require_resource) w.Add("schema", schema).Add("table", table).Add("key", key);
  out.spec.configuration = w.Build();
  return out;
}

// A password, or a private key with its passphrase.
Result<source::Secrets> KeyPairSecrets(const Spec&, const source::Secrets& s) {
  // A private key wins and brings only its own passphrase; otherwise only the password is kept,
  // and every other credential field is dropped.
  source::Secrets kept;
  if (!s.private_key.empty()) {
    kept.private_key = s.private_key;
    kept.passphrase = s.passphrase;
  } else {
    kept.password = s.password;
  }
  // A passphrase alone is never copied, so {"passphrase":"x"} ends up empty and is refused here.
  if (kept.empty()) return Fail(encerr::Error::New("invalid_source", "A password is required."));
  return kept;
}

// Works on a copy of the built-in kind table, so every kind gets TestParse and the shared list is
// left as it is; only snowflake and http also get KeyPairSecrets.
std::vector<KindRule> TestKinds() {
  std::vector<KindRule> kinds(source::Kinds().begin(), source::Kinds().end());
  for (KindRule& k : kinds) {
    k.parse = TestParse;
    if (k.key == "snowflake" || k.key == "http") k.stored_secrets = KeyPairSecrets;
  }
  return kinds;
}

// A 32-byte key of one repeated character: 'k' is the fixture's key and 'z' serves as a different
// one in EncryptionKeyCheck.
appsecret::Key KeyOf(char fill) { return appsecret::Key::FromBytes(std::string(32, fill)); }

constexpr const char* kPassword = "s3cr3t-pa55word";

// extra is spliced in before the closing brace, so it must begin with a comma, e.g.
// R"(,"password":"pw")".
Spec PostGIS(std::string extra = "") {
  return Spec{.type = "postgis",
              .source_id = "",
              .configuration = R"({"host":"db.example","port":5432,"ssl_mode":"prefer",)"
                               R"("schema":"public","table":"roads")" +
                               extra + "}"};
}

// Each test gets a fresh application database in its own temporary folder, users alice and bob, a
// fake clock and the test kinds, with store_ opened under key 'k'.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array, not a
    // literal.
    char tmpl[] = "/tmp/sources_store_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    db_ = std::move(*appdb::DB::Open(dir_));
    // Source rows name an owner, so both owners are inserted as users before any Create.
    for (const char* id : {"alice", "bob"}) {
      ASSERT_TRUE(db_->Exec("INSERT INTO users (id, display_name, role, created_at, updated_at) "
                            "VALUES (?, ?, 'member', 't', 't')",
                            id, id));
    }
    // Opened after db_ because the Store is given a pointer to db_'s SQL handle.
    store_ = Open(KeyOf('k'));
  }
  void TearDown() override {
    // store_ is released before db_ because it holds a pointer into db_.
    store_.reset();
    db_.reset();
    // A leftover temporary folder fails no test.
    (void)storage::RemoveAll(dir_);
  }
  // Lets a test open further stores over the same database, clock and kinds under another key,
  // e.g. an empty one or 'z'.
  std::unique_ptr<Store> Open(appsecret::Key key) {
    return std::make_unique<Store>(&db_->SQL(), std::move(key),
                                   StoreOptions{.clock = &clock_, .kinds = kinds_});
  }
  // A failed Create is recorded but still returns an empty View, so the test body carries on and
  // reports later mismatches.
  View MustCreate(const std::string& owner, const Spec& spec, const std::string& name = "Roads") {
    Result<View> v = store_->Create(owner, name, spec);
    EXPECT_TRUE(v) << (v ? "" : v.error().Text());
    return v ? *v : View{};
  }
  // Reads the raw stored value without going through Store; returns "" when no row matches. The
  // column name is pasted into the SQL, so only fixed names are passed.
  std::string Column(const std::string& id, const std::string& column) {
    auto row = *db_->QueryRow("SELECT " + column + " FROM sources WHERE id = ?", id);
    return row ? row->Text(0) : "";
  }

  std::string dir_;
  std::unique_ptr<appdb::DB> db_;
  std::vector<KindRule> kinds_ = TestKinds();
  // The .120 fraction is set on purpose: views show it as "05.12Z", with the trailing zero
  // dropped.
  timex::FakeClock clock_{*timex::Parse("2026-01-02T03:04:05.120Z")};
  std::unique_ptr<Store> store_;
};

// Asserts failure before reading error(), so error() is only touched on a failed result.
void ExpectError(const Result<View>& r, const std::string& code, const std::string& message) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), code);
  EXPECT_EQ(r.error().message(), message);
}

// The password shows only as has_password, the stored configuration keeps no schema or table, and
// the ciphertext decrypts to JSON holding just the password.
TEST_F(StoreTest, CreateSealsCredentialsAndStoresNoSelection) {
  View v = MustCreate("alice", PostGIS(std::string(R"(,"password":")") + kPassword + "\""));
  json shown = ViewToJSON(v);
  EXPECT_EQ(shown["type"], "postgis");
  EXPECT_EQ(shown["configuration"],
            json::parse(R"({"host":"db.example","port":5432,"ssl_mode":"prefer",)"
                        R"("has_password":true})"));
  EXPECT_EQ(shown["created_at"], "2026-01-02T03:04:05.12Z");
  EXPECT_EQ(shown["updated_at"], "2026-01-02T03:04:05.12Z");
  EXPECT_EQ(shown.dump().find(kPassword), std::string::npos);

  EXPECT_EQ(Column(v.id, "configuration_json"),
            R"({"host":"db.example","port":5432,"ssl_mode":"prefer"})");
  std::string sealed = Column(v.id, "secrets_ciphertext");
  EXPECT_TRUE(sealed.starts_with("mirelo1:")) << sealed;
  EXPECT_EQ(sealed.find(kPassword), std::string::npos);
  // A fresh Key built from the same bytes decrypts the column, so the sealed text depends only on
  // the key bytes and not on this Store.
  EXPECT_EQ(*KeyOf('k').Decrypt(sealed), std::string(R"({"password":")") + kPassword + "\"}");

  Result<Source> got = store_->Get(v.id, "alice");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->secrets.password, kPassword);
  EXPECT_EQ(got->owner_id, "alice");
}

TEST_F(StoreTest, CreateRefusals) {
  // name120 + "n" is 121 bytes, one past the limit; that case carries a password so that only the
  // length can fail.
  const std::string name120(120, 'n');
  struct Case {
    std::string owner, name;
    Spec spec;
    std::string code, message;
  } cases[] = {
      {" ", "Roads", PostGIS(), "unauthorized", "Sign in to continue."},
      {"alice", "  ", PostGIS(), "invalid_parameter", "A source name is required."},
      {"alice", name120 + "n", PostGIS(R"(,"password":"pw")"), "invalid_parameter",
       "Source name is too long."},
      {"alice", "Roads", PostGIS(), "invalid_source", "A credential is required."},
      {"alice", "Up", Spec{.type = "upload", .source_id = "", .configuration = "{}"},
       "invalid_source", "File Upload cannot be saved. Uploads remain interactive."},
      {"alice", "Duck", Spec{.type = "duckdb", .source_id = "", .configuration = "{}"},
       "invalid_source",
       "File Upload cannot be saved. Choose URL, HTTP/API, FeatureServer, S3, Azure Blob "
       "Storage, Google Drive, Hub, PostGIS, SQL Server, MySQL / MariaDB, Oracle Spatial, "
       "Google BigQuery, Snowflake, GeoServer, GeoNode, OGC Features, STAC, CKAN, QFieldCloud, "
       "or Mergin Maps."},
      {"alice", "Ref",
       Spec{.type = "", .source_id = "0123456789abcdef0123456789abcdef", .configuration = ""},
       "invalid_source",
       "File Upload cannot be saved. Choose URL, HTTP/API, FeatureServer, S3, Azure Blob "
       "Storage, Google Drive, Hub, PostGIS, SQL Server, MySQL / MariaDB, Oracle Spatial, "
       "Google BigQuery, Snowflake, GeoServer, GeoNode, OGC Features, STAC, CKAN, QFieldCloud, "
       "or Mergin Maps."},
      {"alice", "S3", Spec{.type = "s3", .source_id = "", .configuration = R"({"secret_key":"x"})"},
       "invalid_source", "S3 access key and secret key are required."},
  };
  // Cases run in order against one store; SCOPED_TRACE names the failing case by message and type.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " / " + c.spec.type);
    ExpectError(store_->Create(c.owner, c.name, c.spec), c.code, c.message);
  }
  // Every refusal must leave the table empty, not just return an error.
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM sources").value()->Int(0), 0);
}

// Whitespace is trimmed before the length check: "  " + 120 bytes + "\t" is 123 bytes raw but is
// accepted and stored as exactly 120.
TEST_F(StoreTest, NameOf120BytesIsKeptTrimmed) {
  const std::string name120(120, 'n');
  View v = MustCreate("alice", PostGIS(R"(,"password":"pw")"), "  " + name120 + "\t");
  EXPECT_EQ(v.name, name120);
  EXPECT_EQ(Column(v.id, "name"), name120);
}

// With an empty key, Create refuses with secret_key_required instead of storing credentials it
// cannot seal.
TEST_F(StoreTest, WithoutKeyNothingIsStored) {
  auto keyless = Open(appsecret::Key());
  Result<View> r = keyless->Create("alice", "Roads", PostGIS(R"(,"password":"pw")"));
  ExpectError(r, "secret_key_required",
              "MIRELO_SECRET_KEY is required to store Source credentials.");
}

TEST_F(StoreTest, OtherOwnersAndMalformedIdsAreNotFound) {
  View v = MustCreate("alice", PostGIS(R"(,"password":"pw")"));
  std::string upper = v.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, v.id);  // ids of 32 digits only are vanishingly rare
  // Wrong owner, blank owner, upper-cased id, padded id and an unknown well-formed id all give
  // source_not_found from Get, Update, Delete and Resolve alike, so callers cannot tell a foreign
  // row from a missing one.
  for (const auto& [id, owner] : std::vector<std::pair<std::string, std::string>>{
           {v.id, "bob"}, {v.id, " "}, {upper, "alice"}, {" " + v.id, "alice"},
           {v.id + " ", "alice"}, {"0123456789abcdef0123456789abcdef", "alice"}}) {
    SCOPED_TRACE(id + "/" + owner);
    Result<Source> got = store_->Get(id, owner);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "source_not_found");
    EXPECT_EQ(got.error().message(), "Source not found.");
    ExpectError(store_->Update(id, owner, "X", PostGIS()), "source_not_found", "Source not found.");
    Status del = store_->Delete(id, owner);
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().code(), "source_not_found");
    Result<Parsed> resolved = store_->Resolve(id, owner, "");
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().code(), "source_not_found");
  }
  // Another owner, or an empty owner, lists as an empty vector rather than an error.
  EXPECT_TRUE(store_->List("bob")->empty());
  EXPECT_TRUE(store_->List("")->empty());
  EXPECT_EQ(store_->List("alice")->size(), 1u);
  EXPECT_TRUE(store_->Get(v.id, "alice"));
}

TEST_F(StoreTest, UpdateKeepsCredentialsNotSentAndRefusesAnotherKind) {
  View v = MustCreate("alice", PostGIS(std::string(R"(,"password":")") + kPassword + "\""));
  const std::string created = Column(v.id, "created_at");
  // Five seconds later, so updated_at moves from 03:04:05.12 to 03:04:10.12 while created_at stays
  // put.
  clock_.Advance(std::chrono::seconds(5));
  // " PostGIS " must match the stored "postgis" after trimming and case folding; the configuration
  // sends no password, so the sealed one is kept.
  Result<View> updated = store_->Update(
      v.id, "alice", " Renamed ",
      Spec{.type = " PostGIS ", .source_id = "", .configuration = R"({"host":"db2.example"})"});
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->name, "Renamed");
  EXPECT_EQ(ViewToJSON(*updated)["configuration"]["has_password"], true);
  EXPECT_EQ(updated->created_at, "2026-01-02T03:04:05.12Z");
  EXPECT_EQ(updated->updated_at, "2026-01-02T03:04:10.12Z");
  EXPECT_EQ(Column(v.id, "created_at"), created);
  EXPECT_EQ(store_->Get(v.id, "alice")->secrets.password, kPassword);

  // Snapshot of four columns: the refused type change must alter none of them, not even
  // updated_at.
  const std::string before = Column(v.id, "name") + Column(v.id, "configuration_json") +
                             Column(v.id, "secrets_ciphertext") + Column(v.id, "updated_at");
  ExpectError(store_->Update(v.id, "alice", "Other",
                             Spec{.type = "s3", .source_id = "",
                                  .configuration = R"({"access_key":"a","secret_key":"b"})"}),
              "invalid_source", "A saved source type cannot be changed.");
  EXPECT_EQ(Column(v.id, "name") + Column(v.id, "configuration_json") +
                Column(v.id, "secrets_ciphertext") + Column(v.id, "updated_at"),
            before);
}

TEST_F(StoreTest, NewPrivateKeyTakesThePassphraseWithIt) {
  View v = MustCreate("alice", Spec{.type = "snowflake", .source_id = "",
                                    .configuration = R"({"private_key":"KEY-1","passphrase":"phrase-1"})"});
  // Snowflake uses KeyPairSecrets, so a new private key sent without a passphrase leaves the
  // passphrase empty rather than keeping "phrase-1".
  ASSERT_TRUE(store_->Update(v.id, "alice", "Warehouse",
                             Spec{.type = "snowflake", .source_id = "",
                                  .configuration = R"({"private_key":"KEY-2"})"}));
  Result<Source> got = store_->Get(v.id, "alice");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->secrets.private_key, "KEY-2");
  EXPECT_EQ(got->secrets.passphrase, "");
  json config = json::parse(ViewOf(*got).configuration);
  EXPECT_EQ(config["has_private_key"], true);
  EXPECT_EQ(config["has_passphrase"], false);
  EXPECT_EQ(config["has_password"], false);
}

// Each kind keeps only its own flags: S3 drops the object key "a/b.gpkg", http keeps " Bearer "
// untrimmed and reports the password as has_token, and url seals no credentials at all.
TEST_F(StoreTest, ViewsCarryFlagsNeverCredentials) {
  View s3 = MustCreate("alice", Spec{.type = "s3", .source_id = "",
                                     .configuration = R"({"access_key":"AKIA1234","secret_key":"wJalr5678","key":"a/b.gpkg","url":"https://s3.example"})"});
  EXPECT_EQ(json::parse(s3.configuration),
            json::parse(R"({"url":"https://s3.example","has_access_key":true,"has_secret_key":true})"));
  View http = MustCreate("alice", Spec{.type = "http", .source_id = "",
                                       .configuration = R"({"auth_type":" Bearer ","password":"tok-9999"})"});
  EXPECT_EQ(json::parse(http.configuration),
            json::parse(R"({"auth_type":" Bearer ","has_token":true})"));
  View url = MustCreate("alice", Spec{.type = "url", .source_id = "",
                                      .configuration = R"({"url":"https://x.example/a.zip","password":"dropped"})"});
  EXPECT_EQ(json::parse(url.configuration), json::parse(R"({"url":"https://x.example/a.zip"})"));
  // Even with nothing kept, a ciphertext is written, and it decrypts to "{}".
  EXPECT_EQ(*KeyOf('k').Decrypt(Column(url.id, "secrets_ciphertext")), "{}");
}

TEST_F(StoreTest, ListIsNewestFirstAndFailsWholeOnOneAlteredCiphertext) {
  // "...:05Z" sorts after "...:05.5Z" as text, though it is earlier.
  clock_.Set(*timex::Parse("2026-01-02T03:04:05Z"));
  View first = MustCreate("alice", PostGIS(R"(,"password":"pw-one")"), "First");
  clock_.Set(*timex::Parse("2026-01-02T03:04:05.5Z"));
  View second = MustCreate("alice", PostGIS(R"(,"password":"pw-two")"), "Second");
  // Bob's row is the newest of the three, so the order and count below also show that List filters
  // by owner.
  MustCreate("bob", PostGIS(R"(,"password":"pw-bob")"), "Bob's");
  Result<std::vector<View>> listed = store_->List("alice");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, second.id);
  EXPECT_EQ((*listed)[0].updated_at, "2026-01-02T03:04:05.5Z");
  EXPECT_EQ((*listed)[1].id, first.id);

  // One flipped character of the sealed text: authentication fails.
  std::string sealed = Column(first.id, "secrets_ciphertext");
  // Changing the third-from-last character between 'A' and 'B' always alters the text, whichever
  // of the two it was.
  sealed[sealed.size() - 3] = sealed[sealed.size() - 3] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(db_->Exec("UPDATE sources SET secrets_ciphertext = ? WHERE id = ?", sealed, first.id));
  // One bad row fails alice's whole list instead of being skipped, while bob's list still
  // succeeds.
  Result<std::vector<View>> broken = store_->List("alice");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), "secret_key_required");
  EXPECT_EQ(broken.error().message(),
            "Saved Source credentials could not be decrypted. Check MIRELO_SECRET_KEY.");
  EXPECT_TRUE(store_->List("bob"));
}

TEST_F(StoreTest, UnreadableRowsAndStamps) {
  View v = MustCreate("alice", PostGIS(R"(,"password":"pw")"));
  // An unparseable created_at does not fail the read; it shows as the zero time
  // "0001-01-01T00:00:00Z".
  ASSERT_TRUE(db_->Exec("UPDATE sources SET created_at = 'yesterday' WHERE id = ?", v.id));
  EXPECT_EQ(ViewOf(*store_->Get(v.id, "alice")).created_at, "0001-01-01T00:00:00Z");

  // A port stored as a string breaks TestParse's integer read, so the row becomes unreadable and
  // Get fails with invalid_parameter.
  ASSERT_TRUE(db_->Exec("UPDATE sources SET configuration_json = '{\"port\":\"5432\"}' WHERE id = ?", v.id));
  Result<Source> got = store_->Get(v.id, "alice");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "invalid_parameter");
  EXPECT_EQ(got.error().message(), "The saved source could not be read.");
}

TEST_F(StoreTest, ResolveGivesThePublicDefinitionWithItsId) {
  View v = MustCreate("alice", PostGIS(R"(,"password":"pw-resolve")"));
  // The requested type is trimmed and lowercased before it is compared; the result carries the row
  // id as source_id, and the password comes back apart from the configuration.
  Result<Parsed> r = store_->Resolve(v.id, "alice", " POSTGIS ");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->spec.type, "postgis");
  EXPECT_EQ(r->spec.source_id, v.id);
  EXPECT_EQ(r->spec.configuration, R"({"host":"db.example","port":5432,"ssl_mode":"prefer"})");
  EXPECT_EQ(r->secrets.password, "pw-resolve");

  Result<Parsed> wrong = store_->Resolve(v.id, "alice", "s3");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), "invalid_source");
  EXPECT_EQ(wrong.error().message(), "That saved source is not this source type.");
  // The mismatch error names the stored type in its details so the caller can see what the row
  // really is.
  EXPECT_EQ(wrong.error().details(), json({{"type", "postgis"}}));
}

TEST_F(StoreTest, DeleteRemovesOnlyTheOwnersRow) {
  View v = MustCreate("alice", PostGIS(R"(,"password":"pw")"));
  // A second Delete of the same id also reports source_not_found.
  ASSERT_TRUE(store_->Delete(v.id, "alice"));
  EXPECT_EQ(store_->Get(v.id, "alice").error().code(), "source_not_found");
  EXPECT_EQ(store_->Delete(v.id, "alice").error().code(), "source_not_found");
}

TEST_F(StoreTest, EncryptionKeyCheck) {
  // With no saved sources, a missing key passes, and so does a Store over a null database.
  EXPECT_TRUE(Open(appsecret::Key())->CheckEncryptionKey());  // empty table, no key
  EXPECT_TRUE(Store(nullptr, appsecret::Key()).CheckEncryptionKey());
  MustCreate("alice", PostGIS(R"(,"password":"pw")"));
  EXPECT_TRUE(store_->CheckEncryptionKey());

  // Once a row exists, a store with no key fails with a message stating the key is required.
  Status keyless = Open(appsecret::Key())->CheckEncryptionKey();
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().Text(),
            "MIRELO_SECRET_KEY is required because Saved Sources exist in mirelo.db. Restoring "
            "mirelo.db without this key cannot recover source credentials");
  Status changed = Open(KeyOf('z'))->CheckEncryptionKey();
  ASSERT_FALSE(changed);
  // A wrong key gives an error with no code, unlike the coded errors Store returns elsewhere.
  EXPECT_FALSE(changed.error().coded());
  EXPECT_EQ(changed.error().Text(),
            "MIRELO_SECRET_KEY does not decrypt Saved Source credentials in mirelo.db. Mirelo "
            "will not start rather than silently lose access to stored secrets. Restoring "
            "mirelo.db is not sufficient without the matching MIRELO_SECRET_KEY");
}

}  // namespace
}  // namespace mirelo::sources
