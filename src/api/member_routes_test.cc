// The account member routes over the real accounts service and listener.
#include <unistd.h>
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/auth_accounts.h"
#include "api/server.h"
#include "appdb/db.h"
#include "auth/service.h"
#include "support/http_client.h"

namespace mirelo::api {
namespace {

using nlohmann::json;
using MemberReply = quarvel_testing::HttpReply;

constexpr const char* kMemberPassword = "a-long-enough-password";

// Each test gets a fresh database, a server on an ephemeral loopback port and three users. ada
// (admin) and max (member) are created without an account id and are counted together by the list
// test. oz (admin) is created in acct-2.
class MemberRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("api-members-" + std::to_string(::getpid()));
    // Leftovers from an earlier run with the same process id are removed before the database is
    // opened.
    std::filesystem::remove_all(dir_);
    auto db = appdb::DB::Open(dir_.string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    auto svc = auth::Service::New(db_->SQL(), {.session_ttl = std::chrono::hours(24)});
    ASSERT_TRUE(svc) << svc.error().Text();
    service_ = std::move(*svc);
    ASSERT_TRUE(service_->CreateUser({.username = "ada", .password = kMemberPassword,
                                      .role = "admin"}));
    auto max = service_->CreateUser({.username = "max", .password = kMemberPassword,
                                     .role = "member"});
    ASSERT_TRUE(max);
    max_id_ = max->user_id;
    // acct-2 must exist before oz can be created in it.
    ASSERT_TRUE(db_->Exec("INSERT INTO accounts (id, kind, status, created_at, updated_at)"
                          " VALUES ('acct-2', 'customer', 'active', '2026-01-01T00:00:00Z',"
                          " '2026-01-01T00:00:00Z')"));
    auto oz = service_->CreateUser({.username = "oz", .password = kMemberPassword,
                                    .role = "admin", .account_id = "acct-2"});
    ASSERT_TRUE(oz);
    oz_id_ = oz->user_id;
    // The member routes reach the auth service only through this adapter, handed over as
    // services.accounts.
    accounts_ = std::make_unique<AuthAccounts>(*service_);
    Options opts;
    opts.listen_addr = "127.0.0.1:0";
    Services services;
    services.accounts = accounts_.get();
    server_ = std::make_unique<Server>(opts, services, [](auto, std::string_view, auto&) {});
    ASSERT_TRUE(server_->Start());
    port_ = std::stoi(server_->BoundAddr().substr(server_->BoundAddr().rfind(':') + 1));
  }
  // The server is stopped first, then the adapter and service it points to are freed, and the
  // database goes last, in reverse order of creation.
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    accounts_.reset();
    service_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Returns only the "name=value" part of Set-Cookie, the text before the first ';'. On any status
  // other than 200 it returns "", so callers can assert on emptiness.
  std::string Cookie(const std::string& name, const std::string& password = kMemberPassword) {
    MemberReply r = Call("POST", "/api/v1/auth/login", "",
                         json{{"username", name}, {"password", password}}.dump());
    std::string c = r.Header("Set-Cookie");
    return r.status == 200 ? c.substr(0, c.find(';')) : "";
  }
  // Each call opens a new connection. The Cookie header is sent only when `cookie` is non-empty,
  // which is how the tests make unauthenticated requests.
  MemberReply Call(const std::string& method, const std::string& path, const std::string& cookie,
                   const std::string& body = "") {
    quarvel_testing::HttpConn c(port_);
    std::string headers = "Content-Type: application/json\r\n";
    if (!cookie.empty()) headers += "Cookie: " + cookie + "\r\n";
    return c.Do(method, path, headers, body);
  }

  std::filesystem::path dir_;
  std::unique_ptr<appdb::DB> db_;
  std::unique_ptr<auth::Service> service_;
  std::unique_ptr<AuthAccounts> accounts_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::string max_id_, oz_id_;
};

TEST_F(MemberRoutesTest, AdministratorManagesItsOwnMembers) {
  std::string ada = Cookie("ada");
  ASSERT_FALSE(ada.empty());
  // ada's cookie makes her the caller, so the list covers her account only.
  MemberReply list = Call("GET", "/api/v1/account/users", ada);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.JSON()["users"].size(), 2u);  // oz lives in another account

  // The confirmation is blank, so create skips the comparison. MemberFields does not read
  // must_change_password.
  MemberReply created = Call("POST", "/api/v1/account/users", ada,
                             json{{"username", "nina"}, {"password", kMemberPassword},
                                  {"confirm_password", "   "}, {"role", "member"},
                                  {"must_change_password", true}}
                                 .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string nina = created.JSON()["id"];
  // The reply comes from the read-back member, which carries role_label.
  EXPECT_EQ(created.JSON()["role_label"], "Member");

  MemberReply edited = Call("PATCH", "/api/v1/account/users/" + nina, ada,
                            json{{"username", "nina"}, {"display_name", "Nina N"},
                                 {"role", "admin"}}
                                .dump());
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(edited.JSON()["display_name"], "Nina N");
  EXPECT_EQ(edited.JSON()["role"], "admin");

  // Disable and enable reply with the re-read member, so its "disabled" flag shows the change just
  // made.
  MemberReply disabled = Call("POST", "/api/v1/account/users/" + nina + "/disable", ada);
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_EQ(disabled.JSON()["disabled"], true);
  MemberReply enabled = Call("POST", "/api/v1/account/users/" + nina + "/enable", ada);
  EXPECT_EQ(enabled.JSON()["disabled"], false);

  // The confirmation differs from the password only by a trailing space, so the route answers 400
  // and nina's password stays as it was.
  MemberReply mismatch = Call("POST", "/api/v1/account/users/" + nina + "/reset-password", ada,
                              json{{"password", "another-long-password"},
                                   {"confirm_password", "another-long-password "}}
                                  .dump());
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(mismatch.JSON()["error"]["message"], "Passwords do not match.");
  // Without any confirmation the comparison is skipped.
  MemberReply reset = Call("POST", "/api/v1/account/users/" + nina + "/reset-password", ada,
                           json{{"password", "another-long-password"}}.dump());
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.JSON(), json({{"ok", true}}));
  // Logging in with the new password shows that the reset reached the auth service.
  EXPECT_FALSE(Cookie("nina", "another-long-password").empty());
}

// max, a plain member, must get 403 with the administrator message on all six routes, and 401
// without a cookie. ada, an administrator, must not find oz in the other account.
TEST_F(MemberRoutesTest, RefusalsOfMembersAndOfOtherAccounts) {
  const std::string max = Cookie("max");
  const std::string ada = Cookie("ada");
  ASSERT_FALSE(max.empty());
  struct Route {
    std::string method, path;
  };
  // The same body goes to every route, including those that read none. The refusals come before
  // any body is parsed.
  const std::string body = json{{"username", "x"}, {"password", kMemberPassword}}.dump();
  for (const Route& r : std::initializer_list<Route>{
           {"GET", "/api/v1/account/users"},
           {"POST", "/api/v1/account/users"},
           {"PATCH", "/api/v1/account/users/" + max_id_},
           {"POST", "/api/v1/account/users/" + max_id_ + "/disable"},
           {"POST", "/api/v1/account/users/" + max_id_ + "/enable"},
           {"POST", "/api/v1/account/users/" + max_id_ + "/reset-password"}}) {
    MemberReply member = Call(r.method, r.path, max, body);
    EXPECT_EQ(member.status, 403) << r.method << " " << r.path;
    EXPECT_EQ(member.JSON()["error"]["message"], "Administrator access is required.");
    EXPECT_EQ(Call(r.method, r.path, "", body).status, 401) << r.path;
  }
  for (const Route& r : std::initializer_list<Route>{
           {"PATCH", "/api/v1/account/users/" + oz_id_},
           {"POST", "/api/v1/account/users/" + oz_id_ + "/disable"},
           {"POST", "/api/v1/account/users/" + oz_id_ + "/enable"},
           {"POST", "/api/v1/account/users/" + oz_id_ + "/reset-password"}}) {
    // ada passes the administrator check, but oz is outside her account. The service answers "not
    // found" with status 400 rather than 403.
    MemberReply other = Call(r.method, r.path, ada,
                             json{{"username", "oz"}, {"password", kMemberPassword}}.dump());
    EXPECT_EQ(other.status, 400) << r.path << " " << other.body;
    EXPECT_EQ(other.JSON()["error"]["message"], "The user could not be found.") << r.path;
  }
  // Nothing happened to oz.
  EXPECT_FALSE(Cookie("oz").empty());
}

}  // namespace
}  // namespace mirelo::api
