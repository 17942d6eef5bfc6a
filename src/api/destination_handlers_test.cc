// Saved-destination routes misreading their bodies, ids or callers, served
// in-process over a real store; and the workspace kind sets.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/fake_accounts_test.h"
#include "api/server.h"
#include "api/workspace_kinds.h"
#include "appdb/db.h"
#include "destinations/store.h"

namespace mirelo::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the real Server in-process, with fake accounts and a destinations store over a fresh
// database in a temporary directory. Routes, store and SQL are exercised together.
class DestinationRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/destination-routes-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = appdb::DB::Open((dir_ / "data").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    alice_ = accounts_.AddUser("alice", "pw");
    bob_ = accounts_.AddUser("bob", "pw");
    for (const std::string& id : {alice_, bob_}) {
      // Each fake account also gets a users row in the database the store uses, with its id
      // doubling as the display name.
      ASSERT_TRUE(db_->Exec("INSERT INTO users (id, display_name, role, created_at, updated_at) "
                            "VALUES (?, ?, 'member', '2026-01-01T00:00:00Z', "
                            "'2026-01-01T00:00:00Z')",
                            id, id));
    }
    // The store opens over the same database with a fixed 32-byte key made of one repeated byte.
    store_ = std::make_unique<destinations::Store>(
        db_->SQL(), appsecret::Key::FromBytes(std::string(32, 'k')));
    Services services = testing::WithAccounts(&accounts_);
    services.destinations = store_.get();
    server_ = std::make_unique<Server>(Options{}, services, [](auto, auto, auto&) {});
  }
  void TearDown() override {
    // Teardown runs in reverse order. The server holds a raw pointer to the store, and the store
    // works over the database, so each goes before what it uses.
    server_.reset();
    store_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }

  // Sends one request straight to Serve with the user's session cookie and a JSON content type. A
  // body is given even for GET and DELETE, empty by default.
  Response Call(const std::string& method, const std::string& path, const std::string& user,
                const std::string& body = "") {
    Request req;
    req.method = method;
    req.path = path;
    req.headers.Set("Cookie", accounts_.SessionCookie(user));
    req.headers.Set("Content-Type", "application/json");
    StringBody source(body);
    req.SetBody(&source);
    Response res;
    server_->Serve(req, res);
    return res;
  }

  // Returns error.message from a JSON error body, or an empty string when the key is missing. A
  // body that is not JSON makes parse throw.
  static std::string Message(const Response& res) {
    return json::parse(res.body)["error"].value("message", "");
  }

  // Uses the mixed-case keys Name and TYPE, which the route accepts. It includes a password so
  // later reads can show has_password.
  std::string CreatePostGIS() {
    Response r = Call("POST", "/api/v1/destinations", alice_,
                      R"({"Name":"db","TYPE":"postgis","configuration":{"host":"h",)"
                      R"("database":"d","username":"u","password":"p"}})");
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body).value("id", "");
  }

  fs::path dir_;
  testing::FakeAccounts accounts_;
  std::string alice_, bob_;
  std::unique_ptr<appdb::DB> db_;
  std::unique_ptr<destinations::Store> store_;
  std::unique_ptr<Server> server_;
};

// The first four bodies fail while being read. null reads but has no name. The last two read, but
// are refused for their kind and for a configuration that is a JSON string. The final listing
// shows that none was saved.
TEST_F(DestinationRoutesTest, WriteBodiesThatDoNotRead) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"", 400, "The request JSON could not be read."},
      {"[1]", 400, "The request JSON could not be read."},
      {R"({"name":5,"type":"postgis"})", 400, "The request JSON could not be read."},
      {R"({"name":"n","type":["postgis"]})", 400, "The request JSON could not be read."},
      {"null", 400, "A destination name is required."},
      {R"({"name":"n","type":" Download "})", 400, "Download cannot be saved. Choose PostGIS, "
       "SQL Server, MySQL / MariaDB, Oracle Spatial, Google BigQuery, Snowflake, S3, Azure "
       "Blob Storage, Google Drive, SFTP, Hub, GeoServer, GeoNode, or Webhook."},
      {R"({"name":"n","type":"postgis","configuration":"host=h"})", 400,
       "PostGIS destination configuration is not valid JSON."},
  };
  for (const Case& c : cases) {
    Response res = Call("POST", "/api/v1/destinations", alice_, c.body);
    EXPECT_EQ(res.status, c.status) << c.body << ": " << res.body;
    EXPECT_EQ(Message(res), c.message) << c.body;
  }
  EXPECT_EQ(json::parse(Call("GET", "/api/v1/destinations", alice_).body),
            json({{"destinations", json::array()}}));
}

TEST_F(DestinationRoutesTest, IdsOfTheWrongShapeOrOwnerAreNotFound) {
  const std::string id = CreatePostGIS();
  // Upper-casing keeps the length, and the test expects the result to be treated as a different
  // id.
  ASSERT_EQ(id.size(), 32u);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string body = R"({"name":"db","type":"postgis","configuration":{"host":"h",)"
                           R"("database":"d","username":"u"}})";
  // Alice with the upper-cased id and Bob with Alice's real id must both get 404 and the same
  // message for reads, updates and deletes.
  for (const auto& [user, path_id] :
       std::vector<std::pair<std::string, std::string>>{{alice_, upper}, {bob_, id}}) {
    for (const char* method : {"GET", "PUT", "DELETE"}) {
      Response res = Call(method, "/api/v1/destinations/" + path_id, user,
                          std::string(method) == "PUT" ? body : "");
      EXPECT_EQ(res.status, 404) << method << " " << path_id << ": " << res.body;
      EXPECT_EQ(Message(res), "Destination not found.");
    }
  }
  Response mine = Call("GET", "/api/v1/destinations/" + id, alice_);
  ASSERT_EQ(mine.status, 200) << mine.body;
  // The password sent at creation is reported by the has_password flag.
  EXPECT_EQ(json::parse(mine.body)["configuration"]["has_password"], true);
  Response gone = Call("DELETE", "/api/v1/destinations/" + id, alice_);
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());
}

// Kinds are trimmed and lower-cased first, so " PostGIS " counts for both sets. gdrive,
// qfieldcloud and the empty kind are in neither.
TEST(WorkspaceKindsTest, KindsAreTrimmedAndLowerCasedAndDriveIsNeither) {
  struct Case {
    const char* type;
    bool source;
    bool destination;
  } cases[] = {
      {" PostGIS ", true, true}, {"sftp", false, true},  {"webhook", false, true},
      {"STAC", true, false},     {"gdrive", false, false}, {"qfieldcloud", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WorkspaceSourceKind(c.type), c.source) << c.type;
    EXPECT_EQ(WorkspaceDestinationKind(c.type), c.destination) << c.type;
  }
}

}  // namespace
}  // namespace mirelo::api
