// Notification webhooks leaking secrets into views, losing credentials on
// update, accepting what the write rules refuse, crossing owners, or opening
// under the wrong key.
#include "notifyhooks/store.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "appdb/db.h"
#include "codec/codec.h"

namespace mirelo::notifyhooks {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

appsecret::Key KeyOf(char fill) { return appsecret::Key::FromBytes(std::string(32, fill)); }

json ConfigOf(const View& v) { return json::parse(v.configuration); }

// Gives a 32-byte key made of one repeated character, so a test can build the sealing key ('k')
// and a different valid key ('z') for the wrong-key checks.
class NotifyHookStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing XXXXXX in place, so the template must be a writable array; the
    // array then serves as the directory path.
    char tmpl[] = "/tmp/notifyhooks-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = appdb::DB::Open((dir_ / "data").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    // Webhook rows belong to users, so both owners exist before any Create; u2 only shows that
    // another owner's rows stay hidden.
    for (const char* id : {"u1", "u2"}) {
      ASSERT_TRUE(db_->Exec("INSERT INTO users (id, display_name, role, created_at, updated_at) "
                            "VALUES (?, ?, 'member', '2026-01-01T00:00:00Z', "
                            "'2026-01-01T00:00:00Z')",
                            id, id));
    }
    // The store keeps references to the connection and the clock, so it is built after db_ and
    // clock_ and must be released before them.
    store_ = std::make_unique<Store>(db_->SQL(), KeyOf('k'), clock_);
  }
  void TearDown() override {
    // The store goes first because it references the database's connection, and the directory is
    // removed only after the database is closed.
    store_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }

  // Sends the document as the caller's text would arrive; a refusal fails the test with its error
  // text and returns an empty View so the test can go on.
  View MustCreate(const std::string& owner, const std::string& name, const json& doc) {
    auto v = store_->Create(owner, name, doc.dump());
    EXPECT_TRUE(v) << (v ? "" : v.error().Text());
    return v ? *v : View{};
  }

  fs::path dir_;
  // A fake clock moves only when a test advances it, which makes updated_at changes and listing
  // order predictable.
  timex::FakeClock clock_{*timex::Parse("2026-03-04T10:11:12.5Z")};
  std::unique_ptr<appdb::DB> db_;
  std::unique_ptr<Store> store_;
};

// Each case must fail with invalid_parameter and its exact user-facing message, and none may leave
// a row, which the empty listing at the end checks.
TEST_F(NotifyHookStoreTest, WriteRefusals) {
  struct Case {
    std::string name;
    std::string doc;
    std::string message;
  };
  // A valid URL fragment, spliced into cases that must fail on something other than the URL.
  const std::string kURL = R"("url":"https://hooks.example/in")";
  std::vector<Case> cases = {
      {"Hook", "{not json", "Notification webhook configuration is not valid JSON."},
      {"Hook", R"({"url":5})", "Notification webhook configuration is not valid JSON."},
      {"Hook", "", "A URL is required."},
      {"Hook", R"({"url":"ftp://hooks.example/"})", "Only http and https URLs are allowed."},
      {"Hook", R"({"url":"https://hooks.example/in?key=1"})",
       "Do not put API keys in the URL. Use authentication or headers."},
      {"Hook", R"({"url":"https://me:pw@hooks.example/in"})",
       "Do not put credentials in the URL. Use authentication or headers."},
      {"Hook", "{" + kURL + R"(,"auth_type":"digest"})",
       "Authentication must be None, Basic, or Bearer."},
      {"Hook", "{" + kURL + R"(,"auth_type":"basic","password":"pw-123456"})",
       "A username is required for Basic authentication."},
      {"Hook", "{" + kURL + R"(,"auth_type":"basic","username":"bob"})",
       "A password is required for Basic authentication."},
      {"Hook", "{" + kURL + R"(,"auth_type":"bearer","token":"  "})", "A bearer token is required."},
      {"Hook", "{" + kURL + R"(,"header_names":["Authorization"],"headers":{"Authorization":"x"}})",
       "That header cannot be set."},
      {"Hook", "{" + kURL + R"(,"header_names":["X-Team"]})", "A header value is required."},
      {" ", "{" + kURL + "}", "A notification webhook name is required."},
      {std::string(121, 'n'), "{" + kURL + "}", "Notification webhook name is too long."},
  };
  for (const Case& c : cases) {
    auto v = store_->Create("u1", c.name, c.doc);
    ASSERT_FALSE(v) << c.doc;
    EXPECT_EQ(v.error().code(), "invalid_parameter") << c.doc;
    EXPECT_EQ(v.error().message(), c.message) << c.doc;
  }
  // The refused auth_type comes back in the details exactly as sent, capitals included.
  auto digest = store_->Create("u1", "Hook", "{" + kURL + R"(,"auth_type":"Digest"})");
  EXPECT_EQ(digest.error().details(), json({{"auth_type", "Digest"}}));
  auto header = store_->Create("u1", "Hook", "{" + kURL + R"(,"header_names":["X-Team"]})");
  EXPECT_EQ(header.error().details(), json({{"header", "X-Team"}}));
  // A blank owner fails a create as unauthorized, whereas Get reports a blank owner as not found.
  EXPECT_EQ(store_->Create(" ", "Hook", "{" + kURL + "}").error().code(), "unauthorized");
  auto all = store_->List("u1");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

// Every case sends both a username and a token, to show which of them the chosen type keeps:
// "Token" is stored as bearer, "password" as basic, and "off" or an empty value as none.
TEST_F(NotifyHookStoreTest, AuthAliasesAndTheOneSecretSlot) {
  struct Case {
    std::string auth_type;
    std::string stored_as;
  };
  for (const Case& c : std::vector<Case>{{"Token", "bearer"}, {"password", "basic"},
                                         {"off", "none"}, {"", "none"}}) {
    json doc = {{"url", "https://hooks.example/in"}, {"auth_type", c.auth_type},
                {"username", "bob"}, {"token", "tok-123456"}};
    View v = MustCreate("u1", "Hook " + c.auth_type, doc);
    json cfg = ConfigOf(v);
    EXPECT_EQ(cfg["auth_type"], c.stored_as) << c.auth_type;
    EXPECT_EQ(cfg.contains("username"), c.stored_as == "basic") << c.auth_type;
    auto h = store_->Get(v.id, "u1");
    ASSERT_TRUE(h);
    // Basic given only a token keeps it as its password; "none" keeps none.
    EXPECT_EQ(h->secrets.password, c.stored_as == "none" ? "" : "tok-123456") << c.auth_type;
    // The token must never appear in the configuration text, whichever type kept it.
    EXPECT_EQ(v.configuration.find("tok-123456"), std::string::npos);
  }
}

// Secrets left out of an update keep their stored values, but configuration changes in the same
// update can still drop them.
TEST_F(NotifyHookStoreTest, UpdateKeepsSecretsNotSentAgain) {
  json doc = {{"url", "https://hooks.example/in"}, {"auth_type", "bearer"},
              {"token", "tok-abcdef"}, {"header_names", {"X-Team"}},
              {"headers", {{"X-Team", "team-secret"}}}, {"sign", true},
              {"signing_secret", "sign-me-please"}};
  View created = MustCreate("u1", "Hook", doc);
  EXPECT_TRUE(created.signing_secret.empty()) << "a given secret is never shown";
  // Moves the clock so that the update stamp differs from the creation stamp.
  clock_.Advance(std::chrono::seconds(5));
  // The update repeats the header name and the signing flag but sends no token, header value or
  // signing secret.
  auto renamed = store_->Update(
      created.id, "u1", "Renamed",
      json({{"url", "https://hooks.example/in"}, {"auth_type", "bearer"},
            {"header_names", {"X-Team"}}, {"sign", true}}).dump());
  ASSERT_TRUE(renamed) << renamed.error().Text();
  // The signing secret was given rather than generated, so the update answer shows none.
  EXPECT_TRUE(renamed->signing_secret.empty());
  EXPECT_EQ(renamed->name, "Renamed");
  EXPECT_NE(renamed->updated_at, created.updated_at);
  EXPECT_EQ(renamed->created_at, created.created_at);
  auto h = store_->Get(created.id, "u1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->secrets.password, "tok-abcdef");
  EXPECT_EQ(h->secrets.headers.at("X-Team"), "team-secret");
  EXPECT_EQ(h->secrets.signing_secret, "sign-me-please");

  // Switching to Basic without a password is accepted and shows none.
  auto basic = store_->Update(created.id, "u1", "Renamed",
                              json({{"url", "https://hooks.example/in"}, {"auth_type", "basic"},
                                    {"username", "bob"}}).dump());
  // Basic reads the one password slot, which still holds the bearer token, so has_password is true
  // with no new password sent.
  ASSERT_TRUE(basic) << basic.error().Text();
  json cfg = ConfigOf(*basic);
  EXPECT_EQ(cfg["has_password"], true) << "the stored token is the Basic password now";
  // This document lists no header names and leaves signing off, so the stored header value and
  // signing secret are both dropped.
  EXPECT_FALSE(cfg.contains("header_names"));
  EXPECT_FALSE(cfg.contains("has_headers")) << "values of names no longer listed are dropped";
  EXPECT_FALSE(cfg.contains("has_signing_secret")) << "signing off drops the secret";
}

// With no stored secret to carry over, switching to Basic without a password is still accepted,
// but has_password is false.
TEST_F(NotifyHookStoreTest, NoneToBasicWithoutPasswordShowsNone) {
  View v = MustCreate("u1", "Hook", {{"url", "https://hooks.example/in"}});
  auto basic = store_->Update(v.id, "u1", "Hook",
                              json({{"url", "https://hooks.example/in"}, {"auth_type", "basic"},
                                    {"username", "bob"}}).dump());
  ASSERT_TRUE(basic) << basic.error().Text();
  EXPECT_EQ(ConfigOf(*basic)["has_password"], false);
}

// Names that differ only in case are merged with the first spelling kept, blank names are dropped,
// and values are matched to listed names without regard to case.
TEST_F(NotifyHookStoreTest, HeaderNamesAreUniqueIgnoringCase) {
  View v = MustCreate("u1", "Hook",
                      {{"url", "https://hooks.example/in"},
                       {"header_names", {"X-Team", "x-team", " ", "X-Env"}},
                       {"headers", {{"X-Team", "team-1"}, {"x-env", "prod-1"}}}});
  json cfg = ConfigOf(v);
  EXPECT_EQ(cfg["header_names"], json({"X-Team", "X-Env"}));
  EXPECT_EQ(cfg["has_headers"], true);
  auto h = store_->Get(v.id, "u1");
  ASSERT_TRUE(h);
  // The value sent under "x-env" is stored under the listed spelling "X-Env".
  EXPECT_EQ(h->secrets.headers.at("X-Env"), "prod-1") << "a value under the lower-case name";
  // Only the two header values are set, with no password or signing secret, so Values returns
  // exactly two texts.
  EXPECT_EQ(h->secrets.Values().size(), 2u);
}

// A secret made by the store is 64 hexadecimal characters; it appears only in the answer of the
// write that made it and is kept in the stored secrets.
TEST_F(NotifyHookStoreTest, GeneratedSigningSecretIsShownOnce) {
  View v = MustCreate("u1", "Hook", {{"url", "https://hooks.example/in"}, {"sign", true}});
  ASSERT_EQ(v.signing_secret.size(), 64u);
  EXPECT_TRUE(codec::HexDecode(v.signing_secret)) << v.signing_secret;
  EXPECT_EQ(ViewToJSON(v)["signing_secret"], v.signing_secret);
  auto h = store_->Get(v.id, "u1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->secrets.signing_secret, v.signing_secret);
  // A view rebuilt from the stored hook leaves the secret out and shows only has_signing_secret.
  json again = ViewToJSON(ViewOf(*h));
  EXPECT_FALSE(again.contains("signing_secret"));
  EXPECT_EQ(again["configuration"]["has_signing_secret"], true);
  EXPECT_EQ(again["configuration"]["sign"], true);

  // Off and on again makes a new one.
  ASSERT_TRUE(store_->Update(v.id, "u1", "Hook", R"({"url":"https://hooks.example/in"})"));
  auto on = store_->Update(v.id, "u1", "Hook",
                           R"({"url":"https://hooks.example/in","sign":true})");
  ASSERT_TRUE(on);
  EXPECT_EQ(on->signing_secret.size(), 64u);
  EXPECT_NE(on->signing_secret, v.signing_secret);

  // ParseDraft generates a secret the same way but stores nothing, so the hook has no id.
  auto draft = ParseDraft(R"({"url":"https://hooks.example/in","sign":true})");
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->secrets.signing_secret.size(), 64u);
  EXPECT_TRUE(draft->id.empty());
}

TEST_F(NotifyHookStoreTest, OwnersAndIdsAreScoped) {
  View v = MustCreate("u1", "Hook", {{"url", "https://hooks.example/in"}});
  // One second later, so the newer webhook comes first in the listing.
  clock_.Advance(std::chrono::seconds(1));
  View newer = MustCreate("u1", "Newer", {{"url", "https://hooks.example/two"}});
  auto list = store_->List("u1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, newer.id);
  EXPECT_TRUE(store_->List("u2")->empty());
  for (auto [id, owner] : std::vector<std::pair<std::string, std::string>>{
           {v.id, "u2"}, {v.id, ""}, {"ABC", "u1"}, {std::string(32, 'A'), "u1"}}) {
    auto got = store_->Get(id, owner);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "notification_webhook_not_found");
    EXPECT_EQ(got.error().message(), "Notification webhook not found.");
  }
  // Update and Delete by another owner are scoped the same way as Get.
  EXPECT_EQ(store_->Update(v.id, "u2", "x", R"({"url":"https://a.example/"})").error().code(),
            "notification_webhook_not_found");
  EXPECT_EQ(store_->Delete(v.id, "u2").error().code(), "notification_webhook_not_found");
  ASSERT_TRUE(store_->Delete(v.id, "u1"));
  EXPECT_FALSE(store_->Get(v.id, "u1"));
}

TEST_F(NotifyHookStoreTest, KeyCheckAndKeylessStore) {
  EXPECT_TRUE(store_->CheckEncryptionKey());
  // A default-constructed Key is an absent key, so this store cannot read or write credentials.
  Store keyless(db_->SQL(), appsecret::Key(), clock_);
  EXPECT_TRUE(keyless.CheckEncryptionKey()) << "an empty table needs no key";
  auto refused = keyless.Create("u1", "Hook", R"({"url":"https://hooks.example/in"})");
  EXPECT_EQ(refused.error().code(), "secret_key_required");
  EXPECT_EQ(refused.error().message(),
            "MIRELO_SECRET_KEY is required to store notification webhook credentials.");

  // Created through the keyed store; the credentials column is sealed even when the webhook has no
  // secrets.
  View v = MustCreate("u1", "Hook", {{"url", "https://hooks.example/in"}});
  auto row = db_->SQL().QueryRow(
      "SELECT secrets_ciphertext FROM notification_webhooks WHERE id = ?", v.id);
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->Text(0).starts_with("mirelo1:")) << "sealed even without secrets";

  Status none = keyless.CheckEncryptionKey();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "MIRELO_SECRET_KEY is required because notification webhooks exist in mirelo.db");
  // KeyOf('z') is a valid key, but not the one that sealed the row.
  Store other(db_->SQL(), KeyOf('z'), clock_);
  Status wrong = other.CheckEncryptionKey();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(),
            "MIRELO_SECRET_KEY does not decrypt notification webhook credentials in mirelo.db");
  // Under the wrong key, Get fails while opening the credentials rather than reporting not found.
  auto unopened = other.Get(v.id, "u1");
  EXPECT_EQ(unopened.error().message(),
            "Notification webhook credentials could not be decrypted. Check MIRELO_SECRET_KEY.");
}

TEST(SignBodyTest, HMACOverTheExactBytesWithTheSecretText) {
  // RFC 4231 test case 2: key "Jefe".
  EXPECT_EQ(SignBody("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // "sha256=" is 7 characters and the digest 64 hexadecimal ones, so 71 in all; one extra trailing
  // space in the body changes the signature.
  std::string sig = SignBody(std::string(64, 'a'), "abc");
  EXPECT_EQ(sig.size(), 71u);
  EXPECT_NE(sig, SignBody(std::string(64, 'a'), "abc "));
}

}  // namespace
}  // namespace mirelo::notifyhooks
