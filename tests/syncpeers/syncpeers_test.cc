// The PostGIS schema scripts of field sync, run by /usr/bin/python3 with
// psycopg2 against a real PostgreSQL + PostGIS server.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ctx/context.h"
#include "destination/postgis.h"
#include "support/peers.h"
#include "support/shell.h"
#include "sync/engine.h"

namespace mirelo::sync {
namespace {

namespace fs = std::filesystem;
using quarvel_testing::Shell;

// The same interpreter serves as the psycopg2 probe below and as the runtime's Python for the
// schema scripts, so the scripts run where the probe passed.
constexpr char kPython[] = "/usr/bin/python3";

class SchemaScriptsTest : public ::testing::Test {
 protected:
  // When psql or psycopg2 is missing, this returns before dir_ is set, and the null dir_ makes
  // SetUp skip every test instead of failing it.
  static void SetUpTestSuite() {
    // The probe drops stderr and must print exactly "1\n", so any import error counts as missing.
    if (Shell("command -v psql").empty() ||
        Shell(std::string(kPython) + " -c 'import psycopg2; print(1)' 2>/dev/null") != "1\n") {
      return;
    }
    // The process id in the name keeps concurrent runs of this binary from sharing one scratch
    // directory.
    dir_ = new fs::path(fs::temp_directory_path() / ("quarvel-syncpeers-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    ::chmod(dir_->c_str(), 0755);
    std::string why;
    // A failed start is only recorded, and dir_ stays set, so tests still run and fall to the
    // assert on peer_.env in SetUp.
    if (!quarvel_testing::StartPeer(peer_, MIRELO_SOURCE_DIR, "postgres", (*dir_ / "pg").string(), &why)) {
      ADD_FAILURE() << why;
    }
  }
  // Runs even after a skip; deleting a null dir_ does nothing.
  static void TearDownTestSuite() {
    quarvel_testing::StopPeer(peer_);
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "no psql or python3-psycopg2 (scripts/install-deps.sh)";
    ASSERT_FALSE(peer_.env.empty());
    auto rt = std::make_shared<Runtime>();
    rt->mergin_python = kPython;
    admin_ = NewSchemaAdmin(rt);
  }

  // The string names no password; each admin call takes the password as its own argument.
  static std::string ConnInfo(const std::string& user) {
    destination::PostGISConfig pg;
    pg.host = "127.0.0.1";
    pg.port = std::stoi(peer_.port());
    pg.database = "gis";
    pg.username = user;
    pg.ssl_mode = "disable";
    return destination::LibpqConnInfo(pg);
  }
  static std::string Owner() { return ConnInfo(peer_["PEER_USER"]); }
  static std::string Password() { return peer_.password(); }

  // As the superuser.
  static std::string Psql(const std::string& sql) {
    // The SQL sits inside shell double quotes, so it must not hold double quotes. -t -A makes a
    // count print as bare "1\n", and 2>&1 returns errors as the output text.
    return Shell("PGPASSWORD='" + peer_["PEER_SUPERPASSWORD"] + "' psql -X -q -t -A -h 127.0.0.1 -p " +
                 peer_.port() + " -U postgres -d gis -c \"" + sql + "\" 2>&1");
  }

  // An error is recorded as a test failure and also returns false, the same as an absent schema.
  bool Exists(const std::string& schema) {
    Result<bool> got = admin_->SchemaExists(ctx::Context::Background(), Owner(), schema, Password());
    EXPECT_TRUE(got) << got.error().Text();
    return got && *got;
  }

  static inline fs::path* dir_ = nullptr;
  static inline quarvel_testing::Peer peer_;
  std::shared_ptr<SchemaAdmin> admin_;
};

TEST_F(SchemaScriptsTest, CreateExistsAndDropAsTheDatabaseOwner) {
  const ctx::Context bg = ctx::Context::Background();
  EXPECT_FALSE(Exists("field_a"));
  ASSERT_TRUE(admin_->CreateSchema(bg, Owner(), "field_a", Password()));
  // Creating a schema that already exists must succeed too.
  ASSERT_TRUE(admin_->CreateSchema(bg, Owner(), "field_a", Password()));
  EXPECT_TRUE(Exists("field_a"));
  // A mixed-case name is quoted, not folded.
  ASSERT_TRUE(admin_->CreateSchema(bg, Owner(), "Field_B", Password()));
  EXPECT_TRUE(Exists("Field_B"));
  EXPECT_FALSE(Exists("field_b"));
  // A table with a row makes the drop below act on a schema that is not empty.
  Psql("CREATE TABLE field_a.t (id int); INSERT INTO field_a.t VALUES (1)");
  ASSERT_TRUE(admin_->DropSchema(bg, Owner(), "field_a", Password()));
  EXPECT_FALSE(Exists("field_a"));
  // Dropping what is not there is no failure.
  EXPECT_TRUE(admin_->DropSchema(bg, Owner(), "field_a", Password()));
}

TEST_F(SchemaScriptsTest, ExtensionSchemaIsNeverDropped) {
  // The geometry column is registered through PostGIS, so the checks below can show that both the
  // extension and its column survive the refused drop.
  Psql("CREATE TABLE public.keep (id int, geom geometry(Point,4326))");
  Status st = admin_->DropSchema(ctx::Context::Background(), Owner(), "public", Password());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "sync_failed");
  EXPECT_EQ(st.error().message(), "The PostGIS schema could not be dropped.");
  EXPECT_EQ(Psql("SELECT count(*) FROM pg_extension WHERE extname = 'postgis'"), "1\n");
  EXPECT_EQ(Psql("SELECT count(*) FROM geometry_columns WHERE f_table_name = 'keep'"), "1\n");
}

TEST_F(SchemaScriptsTest, RefusalsAndFailures) {
  const ctx::Context bg = ctx::Context::Background();
  // Refused names never reach the database.
  EXPECT_EQ(admin_->CreateSchema(bg, Owner(), "bad-name", Password()).error().code(), "invalid_destination");
  EXPECT_FALSE(Exists("bad-name"));
  // A role without CREATE on the database.
  Psql("CREATE ROLE lowly LOGIN PASSWORD 'lowly-pass-1'; REVOKE CREATE ON DATABASE gis FROM PUBLIC");
  Status denied = admin_->CreateSchema(bg, ConnInfo("lowly"), "field_c", "lowly-pass-1");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code(), "postgis_failed") << denied.error().Text();
  // A wrong password fails with the tool's words, the password masked.
  Status wrong = admin_->CreateSchema(bg, "host='127.0.0.1' port='" + peer_.port() +
                                               "' dbname='gis' user='quarvel' password='not-the-pass'",
                                      "field_d", "");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Cannot create schema \"field_d\".");
  // Here the real password appears only as the expected result, and it must not show up anywhere
  // in the error details.
  EXPECT_EQ(wrong.error().details().dump().find(Password()), std::string::npos);
  // An empty connection string is the script's own refusal (status 2).
  Status empty = admin_->DropSchema(bg, "", "field_d", Password());
  EXPECT_EQ(empty.error().code(), "sync_failed");
}

}  // namespace
}  // namespace mirelo::sync
