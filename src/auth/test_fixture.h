// A temporary application database, a settable clock and a Service over
// them, for the service's tests.
#ifndef MIRELO_AUTH_TEST_FIXTURE_H_
#define MIRELO_AUTH_TEST_FIXTURE_H_

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "appdb/db.h"
#include "auth/service.h"
#include "timex/timex.h"

namespace mirelo::auth::testing {

// Shared by every fixture user and signup. It is long enough for the ten-character minimum that
// signup enforces.
inline constexpr const char* kPassword = "a-long-enough-password";

// Dereferences the parse result without checking it, so it is only for literal stamps known to
// parse.
inline timex::TimePoint At(std::string_view stamp) { return *timex::Parse(stamp); }

class ServiceTest : public ::testing::Test {
 protected:
  // The fake clock starts at one fixed instant, so every test sees the same times.
  ServiceTest() : clock_(At("2026-12-15T10:00:00Z")) {}

  void SetUp() override {
    // The process id plus a process-wide counter keeps apart the directories of parallel processes
    // and successive tests. remove_all clears any leftover from an earlier run with the same name.
    static std::atomic<int> seq{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("auth-test-" + std::to_string(::getpid()) + "-" +
            std::to_string(seq++));
    std::filesystem::remove_all(dir_);
    auto db = appdb::DB::Open(dir_.string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    // The service reads its time from clock_, so tests advance it to cross limits and expiries.
    auto svc = Service::New(db_->SQL(), {.session_ttl = std::chrono::hours(24),
                                         .cookie_secure = true,
                                         .clock = &clock_});
    ASSERT_TRUE(svc) << svc.error().Text();
    svc_ = std::move(*svc);
  }

  void TearDown() override {
    // The service goes before the database it was built over, and both go before the directory is
    // deleted.
    svc_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  Principal MakeUser(const std::string& name, const std::string& role = "member",
                     const std::string& account = "") {
    auto p = svc_->CreateUser({.username = name, .password = kPassword,
                               .role = role, .account_id = account});
    EXPECT_TRUE(p) << name << ": " << p.error().Text();
    // Each created user is one second later than the previous one, so creation stamps never tie.
    clock_.Advance(std::chrono::seconds(1));
    // On failure the test is marked failed but carries on with an empty Principal.
    return p ? *p : Principal{};
  }

  std::string MakeAccount(const std::string& id, const std::string& status,
                          const std::string& kind = "customer") {
    // Inserted directly with fixed stamps, bypassing the service.
    EXPECT_TRUE(db_->Exec("INSERT INTO accounts (id, kind, status, created_at,"
                          " updated_at) VALUES (?, ?, ?, ?, ?)",
                          id, kind, status, "2026-01-01T00:00:00Z",
                          "2026-01-01T00:00:00Z"));
    return id;
  }

  // The session Principal a sign-in gives, with the cookie header to send.
  std::string SignIn(const std::string& name, Principal* p = nullptr) {
    auto r = svc_->Login(name, kPassword);
    EXPECT_TRUE(r) << name << ": " << r.error().Text();
    if (!r) return "";
    if (p != nullptr) *p = r->principal;
    // Formats the token as the cookie header that WithCookie sends back.
    return "mirelo_session=" + r->token;
  }

  Result<Principal> WithCookie(const std::string& cookie) {
    return svc_->AuthenticateRequest({.authorization = "", .cookie = cookie});
  }

  template <class... A>
  int64_t Count(const std::string& sql, A&&... args) {
    auto row = db_->QueryRow(sql, std::forward<A>(args)...);
    EXPECT_TRUE(row && *row) << sql;
    // Returns -1 when the query fails or yields no row, after recording the failure.
    return row && *row ? (*row)->Int(0) : -1;
  }

  template <class... A>
  std::string Text(const std::string& sql, A&&... args) {
    auto row = db_->QueryRow(sql, std::forward<A>(args)...);
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? (*row)->Text(0) : "";
  }

  template <class... A>
  void Exec(const std::string& sql, A&&... args) {
    auto r = db_->Exec(sql, std::forward<A>(args)...);
    // ASSERT here returns only from this helper, not from the calling test.
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }

  uint64_t Derivations() const { return svc_->derivation_gate().derivations(); }

  std::filesystem::path dir_;
  timex::FakeClock clock_;
  std::unique_ptr<appdb::DB> db_;
  std::unique_ptr<Service> svc_;
};

// Expects a coded refusal.
#define EXPECT_REFUSED(expr, want_code, want_message)                    \
  do {                                                                   \
    auto&& r_ = (expr);                                                  \
    ASSERT_FALSE(r_) << #expr;                                           \
    EXPECT_EQ(r_.error().code(), want_code) << r_.error().Text();        \
    EXPECT_EQ(r_.error().message(), want_message) << #expr;              \
  } while (0)

}  // namespace mirelo::auth::testing

#endif  // MIRELO_AUTH_TEST_FIXTURE_H_
