/*
 * Exercises the Google Drive connection store on a real application database, opened in a fresh
 * temporary folder for each test. SetUp inserts the users alice and bob, whose ids the tests use
 * as owners. It then builds a store with a key of 32 'k' bytes and a fake clock. Tests advance
 * that clock to make timestamps differ and to move pending states past their expiry. The cases
 * cover sealing and renewing connections, refusals, ownership codes, token updates, one-time
 * consumption and sweeping of states, and the start-up key check, reading raw columns where the
 * store's own view hides them.
 */
#include "gdrive/store.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "appdb/db.h"
#include "storage/fsutil.h"

namespace mirelo::gdrive {
namespace {

using std::chrono::minutes;

// Keys built from different fill bytes cannot open each other's sealed tokens, which
// EncryptionKeyCheck uses to get a wrong-key store.
appsecret::Key KeyOf(char fill) { return appsecret::Key::FromBytes(std::string(32, fill)); }

// The expiry stays default, which the store keeps as SQL NULL, as the checks on the token_expiry
// column show; an empty scopes string leaves the store to choose the scopes.
Token TokenOf(std::string refresh, std::string scopes = "") {
  Token t;
  t.access_token = "ya29.access";
  t.refresh_token = std::move(refresh);
  t.scopes = std::move(scopes);
  return t;
}

// The display name's padding and the e-mail's mixed case let tests see what the store trims or
// keeps; the permission id "perm-1" becomes google_account_id.
const Account kAda{"perm-1", "Ada@Example.com", " Ada "};

class GDriveStoreTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in tmpl in place, and dir_ copies the result before tmpl goes out
  // of scope; Open's result is dereferenced unchecked.
  void SetUp() override {
    char tmpl[] = "/tmp/gdrive_store_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    db_ = std::move(*appdb::DB::Open(dir_));
    for (const char* id : {"alice", "bob"}) {
      ASSERT_TRUE(db_->Exec("INSERT INTO users (id, display_name, role, created_at, updated_at) "
                            "VALUES (?, ?, 'member', 't', 't')",
                            id, id));
    }
    // The store borrows the database connection and clock_, so both must outlive it; TearDown
    // resets the store first for that reason.
    store_ = std::make_unique<Store>(&db_->SQL(), KeyOf('k'), &clock_);
  }
  void TearDown() override {
    store_.reset();
    db_.reset();
    (void)storage::RemoveAll(dir_);  // a leftover folder fails no test
  }
  // Reads one raw column of a connection; a missing row, a failed query and SQL NULL all give
  // "<null>", which lets tests tell a NULL column from empty text. The column name is pasted into
  // the SQL, so only names written in the tests go there.
  std::string Column(const std::string& id, const std::string& column) {
    auto row = db_->QueryRow("SELECT " + column + " FROM gdrive_connections WHERE id = ?", id);
    return row && *row && !(*row)->IsNull(0) ? (*row)->Text(0) : "<null>";
  }
  // A pending state for alice that expires ten minutes after the clock's current time; its
  // return_to carries a query, which the states test expects ConsumeState to drop ("/jobs").
  OAuthState StateOf(std::string value, std::string session = "sess-1") {
    return OAuthState{std::move(value), "alice", std::move(session), "/jobs?x=1",
                      clock_.Now() + minutes(10)};
  }

  std::string dir_;
  // A fixed start 56 × 365 days after the epoch, so every time in the tests is reproducible.
  timex::FakeClock clock_{timex::TimePoint{} + std::chrono::hours(24 * 365 * 56)};
  std::unique_ptr<appdb::DB> db_;
  std::unique_ptr<Store> store_;
};

// The owner is given padded here and plain below, yet both calls land on one row, so the store
// trims the owner. With no scopes in the token the stored scopes default to the Drive scope, and
// the sealed column starts with "mirelo1:" without holding the plain token.
TEST_F(GDriveStoreTest, UpsertSealsTheRefreshTokenAndRenewsOneRowPerAccount) {
  auto first = store_->Upsert(" alice ", kAda, TokenOf("1//first"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->google_account_id, "perm-1");
  EXPECT_EQ(first->display_name, "Ada");
  EXPECT_EQ(first->scopes, "https://www.googleapis.com/auth/drive");
  EXPECT_EQ(Column(first->id, "token_expiry"), "<null>");
  const std::string sealed = Column(first->id, "secrets_ciphertext");
  EXPECT_TRUE(sealed.starts_with("mirelo1:"));
  EXPECT_EQ(sealed.find("1//first"), std::string::npos);

  // One minute later, so the renewal's updated_at must be strictly greater than the first one's.
  clock_.Advance(minutes(1));
  Token renewed = TokenOf("1//second", "scope-a scope-b");
  renewed.expiry = clock_.Now() + minutes(60);
  auto again = store_->Upsert("alice", kAda, renewed);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->created_at, first->created_at);
  EXPECT_GT(again->updated_at, first->updated_at);
  // Sealing the new token gives new ciphertext, while id and created_at stay those of the first
  // row.
  EXPECT_NE(Column(first->id, "secrets_ciphertext"), sealed);
  auto read = store_->Get(first->id, "alice");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->refresh_token, "1//second");
  EXPECT_EQ(read->scopes, "scope-a scope-b");
  EXPECT_EQ(read->token_expiry, renewed.expiry);

  // The same account under another user is a row of its own.
  auto bobs = store_->Upsert("bob", kAda, TokenOf("1//bob"));
  ASSERT_TRUE(bobs);
  EXPECT_NE(bobs->id, first->id);

  // Without a permission id the lower-cased e-mail keys the row.
  auto by_mail = store_->Upsert("alice", Account{"", " Grace@Example.COM ", ""}, TokenOf("1//g"));
  ASSERT_TRUE(by_mail);
  EXPECT_EQ(by_mail->google_account_id, "grace@example.com");
  EXPECT_EQ(by_mail->email, "Grace@Example.COM");

  // Alice has the perm-1 row and the e-mail-keyed row; bob's row for the same account does not
  // appear in her list.
  auto listed = store_->List("alice");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, first->id);  // updated last
  // Every refresh token in these tests begins with "1//", so finding none in the dump shows the
  // view carries no token.
  nlohmann::json view = ViewToJSON((*listed)[0]);
  EXPECT_FALSE(view.dump().find("1//") != std::string::npos);
}

// Checks each refusal by code and user-facing message: a blank owner, an account with neither
// permission id nor e-mail (a display name alone does not count), and a blank refresh token. A
// store without a key refuses an otherwise valid call.
TEST_F(GDriveStoreTest, UpsertRefusals) {
  struct Case {
    std::string owner;
    Account account;
    Token token;
    std::string code, message;
  } cases[] = {
      {" ", kAda, TokenOf("1//x"), "unauthorized", "Sign in to continue."},
      {"alice", Account{" ", " ", "x"}, TokenOf("1//x"), "gdrive_auth_denied",
       "Google Drive did not return an account identifier."},
      {"alice", kAda, TokenOf("  "), "gdrive_auth_denied",
       "Google Drive did not return a refresh token. Reconnect Google Drive and approve offline "
       "access."},
  };
  for (const Case& c : cases) {
    auto got = store_->Upsert(c.owner, c.account, c.token);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.code);
    EXPECT_EQ(got.error().message(), c.message);
  }
  Store keyless(&db_->SQL(), appsecret::Key(), &clock_);
  EXPECT_EQ(keyless.Upsert("alice", kAda, TokenOf("1//x")).error().code(),
            "secret_key_required");
}

// Ids that differ from a real one by a missing first character, padding, other letters or
// emptiness all read as not found rather than as malformed. Get hides another owner's row as not
// found; GetOwned, UpdateToken and Delete say forbidden, but an id that exists nowhere is still
// not found under GetOwned. List of a blank owner or of an owner without rows is empty, not an
// error.
TEST_F(GDriveStoreTest, OwnershipAndMalformedIds) {
  auto c = store_->Upsert("alice", kAda, TokenOf("1//a"));
  ASSERT_TRUE(c);
  for (std::string id : {c->id.substr(1), " " + c->id, std::string(32, 'A'), std::string()}) {
    EXPECT_EQ(store_->Get(id, "alice").error().code(), "gdrive_not_found") << id;
  }
  EXPECT_EQ(store_->Get(c->id, "bob").error().code(), "gdrive_not_found");
  EXPECT_EQ(store_->GetOwned(c->id, "bob").error().code(), "forbidden");
  EXPECT_EQ(store_->GetOwned(c->id, "bob").error().message(),
            "That Google Drive connection belongs to another account.");
  EXPECT_EQ(store_->UpdateToken(c->id, "bob", TokenOf("1//b")).error().code(), "forbidden");
  EXPECT_EQ(store_->Delete(c->id, "bob").error().code(), "forbidden");
  EXPECT_EQ(store_->GetOwned(std::string(32, 'f'), "bob").error().code(), "gdrive_not_found");
  EXPECT_TRUE(store_->List(" ")->empty());
  EXPECT_TRUE(store_->List("bob")->empty());

  // After alice deletes her own connection, a Get finds nothing.
  ASSERT_TRUE(store_->Delete(c->id, "alice"));
  EXPECT_EQ(store_->Get(c->id, "alice").error().code(), "gdrive_not_found");
}

// A refresh that brings a blank refresh token and no scopes keeps the stored "1//keep" and "s1"
// but replaces the expiry and bumps updated_at. The second update has a token and no expiry, and
// the column goes back to NULL, so the expiry is always overwritten, even by an unknown one.
TEST_F(GDriveStoreTest, UpdateTokenKeepsABlankRefreshToken) {
  auto c = store_->Upsert("alice", kAda, TokenOf("1//keep", "s1"));
  ASSERT_TRUE(c);
  clock_.Advance(minutes(5));
  Token blank = TokenOf(" ");
  blank.expiry = clock_.Now() + minutes(60);
  ASSERT_TRUE(store_->UpdateToken(c->id, "alice", blank));
  auto read = store_->Get(c->id, "alice");
  EXPECT_EQ(read->refresh_token, "1//keep");
  EXPECT_EQ(read->scopes, "s1");
  EXPECT_EQ(read->token_expiry, blank.expiry);
  EXPECT_GT(read->updated_at, c->updated_at);
  ASSERT_TRUE(store_->UpdateToken(c->id, "alice", TokenOf("1//rotated")));
  EXPECT_EQ(store_->Get(c->id, "alice")->refresh_token, "1//rotated");
  EXPECT_EQ(Column(c->id, "token_expiry"), "<null>");
}

// States here are 64 characters long. After the first consumption the clock is moved to exactly
// the expiry of b and e; every refused case gets the same expiry message, whether used, consumed
// by another session, of the wrong length (63 'c') or never stored (64 'A'). A blank state is
// refused by PutState with "gdrive_invalid_state".
TEST_F(GDriveStoreTest, StatesAreConsumedOnce) {
  const std::string a(64, 'a'), b(64, 'b'), e(64, 'e');
  ASSERT_TRUE(store_->PutState(StateOf(a)));
  auto got = store_->ConsumeState(a, "alice", "sess-1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->return_to, "/jobs");

  ASSERT_TRUE(store_->PutState(StateOf(b)));
  ASSERT_TRUE(store_->PutState(StateOf(e)));
  clock_.Advance(minutes(10));
  struct Case {
    std::string state, owner, session;
  } refused[] = {
      {a, "alice", "sess-1"},           // used already
      {b, "alice", "sess-2"},           // another session of the same user: consumed anyway
      {b, "alice", "sess-1"},           // so gone afterwards
      {std::string(63, 'c'), "alice", "sess-1"},
      {std::string(64, 'A'), "alice", "sess-1"},
  };
  for (const Case& c : refused) {
    auto r = store_->ConsumeState(c.state, c.owner, c.session);
    ASSERT_FALSE(r) << c.state << " " << c.session;
    EXPECT_EQ(r.error().message(),
              "Google Drive authorization expired. Try Connect Google Drive again.");
  }
  // The exact expiry instant still passes; a moment later does not.
  EXPECT_TRUE(store_->ConsumeState(e, "alice", "sess-1"));
  const std::string f(64, 'f');
  ASSERT_TRUE(store_->PutState(StateOf(f)));
  // One nanosecond past f's expiry, which was set ten minutes after the clock's time at PutState,
  // so the expiry comparison must be strict.
  clock_.Advance(minutes(10) + std::chrono::nanoseconds(1));
  EXPECT_FALSE(store_->ConsumeState(f, "alice", "sess-1"));
  EXPECT_EQ(store_->PutState(OAuthState{" ", "alice", "s", "/", clock_.Now()}).error().code(),
            "gdrive_invalid_state");
}

// The first state expires ten minutes after it is put; eleven minutes later, putting a second one
// deletes the first, leaving only the new row.
TEST_F(GDriveStoreTest, PutStateSweepsExpiredStates) {
  ASSERT_TRUE(store_->PutState(StateOf(std::string(64, '1'))));
  clock_.Advance(minutes(11));
  ASSERT_TRUE(store_->PutState(StateOf(std::string(64, '2'))));
  auto rows = db_->Query("SELECT state FROM gdrive_oauth_states");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Text(0), std::string(64, '2'));
}

// Without stored connections no key is needed; once one exists, the right key passes, while no key
// and a key of 'z' bytes fail with the start-up texts. The wrong key also makes List fail with
// "internal_error", though views carry no token. A store with a null database and no key passes.
TEST_F(GDriveStoreTest, EncryptionKeyCheck) {
  Store keyless(&db_->SQL(), appsecret::Key(), &clock_);
  EXPECT_TRUE(keyless.CheckEncryptionKey());  // no rows: no key needed
  ASSERT_TRUE(store_->Upsert("alice", kAda, TokenOf("1//a")));
  EXPECT_TRUE(store_->CheckEncryptionKey());
  EXPECT_EQ(keyless.CheckEncryptionKey().error().Text(),
            "MIRELO_SECRET_KEY is required because Google Drive connections exist in mirelo.db. "
            "Restoring mirelo.db without this key cannot recover Google Drive credentials");
  Store other(&db_->SQL(), KeyOf('z'), &clock_);
  EXPECT_EQ(other.CheckEncryptionKey().error().Text(),
            "MIRELO_SECRET_KEY does not decrypt Google Drive credentials in mirelo.db. Mirelo "
            "will not start rather than silently lose access to stored secrets");
  EXPECT_EQ(other.List("alice").error().code(), "internal_error");
  EXPECT_TRUE(Store(nullptr, appsecret::Key()).CheckEncryptionKey());
}

}  // namespace
}  // namespace mirelo::gdrive
