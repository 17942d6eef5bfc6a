// Saved-source routes decoding bodies wrongly or checking the field-sync
// switches too late, served in-process through the whole layer stack over
// a real store.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/fake_accounts_test.h"
#include "api/server.h"
#include "appdb/db.h"
#include "sources/store.h"
#include "storage/fsutil.h"

namespace mirelo::api {
namespace {

using nlohmann::json;

// Each test gets a fresh temporary directory and a freshly migrated database. The user alice
// exists both as a fake account and as a users row. The store is built over the database's
// connection, and the server has both field-sync switches turned off.
class SourceEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/api_source_handlers_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    db_ = std::move(*appdb::DB::Open(dir_));
    alice_ = accounts_.AddUser("alice", "pw", "member");
    // Gives the users table a row whose id is the fake account's id. The single placeholder binds
    // alice_.
    ASSERT_TRUE(db_->Exec("INSERT INTO users (id, display_name, role, created_at, updated_at) "
                          "VALUES (?, 'Alice', 'member', 't', 't')",
                          alice_));
    store_ = std::make_unique<sources::Store>(&db_->SQL(),
                                              appsecret::Key::FromBytes(std::string(32, 'k')));
    Options opts;
    opts.qfield_sync_enabled = false;
    opts.mergin_sync_enabled = false;
    Services services = testing::WithAccounts(&accounts_);
    services.sources = store_.get();
    server_ = std::make_unique<Server>(opts, services, [](auto, auto, auto&) {});
  }
  // Teardown runs in reverse order of dependency. The server holds a raw pointer to the store, and
  // the store holds a pointer to the database's connection, so each goes before what it points to.
  void TearDown() override {
    server_.reset();
    store_.reset();
    db_.reset();
    (void)storage::RemoveAll(dir_);
  }

  // Every call is made as alice, through her session cookie, with a JSON content type. The body
  // source lives on this stack frame, so it only has to outlast the Serve call.
  Response Call(const std::string& method, const std::string& path, const std::string& body = "") {
    Request req;
    req.method = method;
    req.path = path;
    req.headers.Set("Cookie", accounts_.SessionCookie(alice_));
    req.headers.Set("Content-Type", "application/json");
    StringBody source(body);
    req.SetBody(&source);
    Response res;
    server_->Serve(req, res);
    return res;
  }
  static json Error(const Response& res) { return json::parse(res.body)["error"]; }

  std::string dir_;
  std::unique_ptr<appdb::DB> db_;
  testing::FakeAccounts accounts_;
  std::string alice_;
  std::unique_ptr<sources::Store> store_;
  std::unique_ptr<Server> server_;
};

// Both bodies are invalid in other ways: one has an empty name and a non-object configuration, the
// other a padded, mixed-case type. Each still gets 403 feature_disabled, which shows that the
// switch check comes first and that the type is trimmed and case-folded before it.
TEST_F(SourceEndpointsTest, SwitchedOffFieldSyncIsRefusedBeforeAnyValidation) {
  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"name":"","type":"qfieldcloud","configuration":"not an object"})",
       "QFieldCloud sync is not enabled."},
      {R"({"type":" MerginMaps "})", "Mergin Maps sync is not enabled."},
  };
  for (const Case& c : cases) {
    Response res = Call("POST", "/api/v1/sources", c.body);
    EXPECT_EQ(res.status, 403) << res.body;
    EXPECT_EQ(Error(res)["code"], "feature_disabled");
    EXPECT_EQ(Error(res)["message"], c.message);
  }
}

// Key names are matched in any case, the name is trimmed, and the type and configuration keys come
// back lower-cased. A client-sent source_id never becomes the id, and the first listed source
// equals the created view.
TEST_F(SourceEndpointsTest, BodyKeysIgnoreCaseAndASourceIDIsIgnored) {
  Response res = Call("POST", "/api/v1/sources",
                      R"({"NAME":" Data ","Type":"URL","source_id":"0123456789abcdef0123456789abcdef",)"
                      R"("Configuration":{"URL":"https://example.org/data.zip"}})");
  ASSERT_EQ(res.status, 201) << res.body;
  json view = json::parse(res.body);
  EXPECT_EQ(view["name"], "Data");
  EXPECT_EQ(view["type"], "url");
  EXPECT_EQ(view["configuration"], json({{"url", "https://example.org/data.zip"}}));
  EXPECT_NE(view["id"], "0123456789abcdef0123456789abcdef");

  Response list = Call("GET", "/api/v1/sources");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(json::parse(list.body)["sources"][0], view);
}

// The replacement server has no sources store. The old server is destroyed by this assignment,
// while the store it pointed to stays alive until teardown.
TEST_F(SourceEndpointsTest, WithoutAStoreTheRoutesAreInternalErrors) {
  Services services = testing::WithAccounts(&accounts_);
  server_ = std::make_unique<Server>(Options{}, services, [](auto, auto, auto&) {});
  Response res = Call("GET", "/api/v1/sources");
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_EQ(Error(res)["code"], "internal_error");
}

}  // namespace
}  // namespace mirelo::api
