// An in-memory accounts service for the package's tests: users with
// passwords, session cookies and bearer tokens with scopes.
#ifndef MIRELO_API_FAKE_ACCOUNTS_TEST_H_
#define MIRELO_API_FAKE_ACCOUNTS_TEST_H_

#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "api/accounts.h"
#include "api/server.h"

namespace mirelo::api::testing {

// Services with only the accounts set; the rest stay unset.
inline Services WithAccounts(Accounts* accounts) {
  Services s;
  s.accounts = accounts;
  return s;
}

// Implements Accounts with three maps guarded by one mutex. Users, sessions and tokens all draw
// their ids from one shared counter, so after AddUser returns "u1", SessionCookie returns a token
// "s2" and the next Bearer issues "tok3".
class FakeAccounts : public Accounts {
 public:
  // Adds a user and returns its id.
  std::string AddUser(const std::string& username, const std::string& password,
                      const std::string& role = "member", bool must_change = false) {
    std::lock_guard<std::mutex> lock(mu_);
    // The counter is shared with sessions and tokens, so user ids skip numbers whenever others
    // were issued in between.
    std::string id = "u" + std::to_string(++seq_);
    User u;
    u.p.user_id = id;
    // Every user starts in the same account; CreateUser overwrites account_id afterwards with the
    // one it is given.
    u.p.account_id = "acct1";
    u.p.account_status = "active";
    u.p.username = username;
    u.p.display_name = username;
    u.p.role = role;
    u.p.must_change_password = must_change;
    u.p.channel = "standalone";
    u.password = password;
    users_[id] = u;
    return id;
  }

  // Opens a session for the user; the cookie header value to send.
  std::string SessionCookie(const std::string& user_id) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string token = "s" + std::to_string(++seq_);
    sessions_[token] = user_id;
    return "mirelo_session=" + token;
  }

  // Issues an access token; the Authorization header value to send.
  std::string Bearer(const std::string& user_id, std::vector<std::string> scopes) {
    std::lock_guard<std::mutex> lock(mu_);
    // IssueLocked expects mu_ to be held already, which the guard above provides; tokens issued
    // this way are named "t".
    return "Bearer " + IssueLocked(user_id, "t", std::move(scopes)).text;
  }

  int login_calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return login_calls_;
  }

  // A non-empty Authorization header decides alone: if it is not a known, unrevoked bearer token,
  // the request fails without the cookie being looked at.
  Result<Principal> AuthenticateRequest(const Credentials& creds) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!creds.authorization.empty()) {
      constexpr std::string_view kBearer = "Bearer ";
      if (!creds.authorization.starts_with(kBearer)) return Fail("not a bearer token");
      auto it = tokens_.find(creds.authorization.substr(kBearer.size()));
      if (it == tokens_.end() || it->second.revoked) return Fail("unknown token");
      Principal p = users_.at(it->second.user_id).p;
      p.auth_method = "pat";
      p.token_id = it->second.id;
      p.scopes = it->second.scopes;
      return p;
    }
    // The cookie name is searched anywhere in the header, and the value ends at the next ';' or at
    // the end; for "a=1; mirelo_session=s4; b=2" the token is "s4".
    const std::string prefix = "mirelo_session=";
    std::size_t at = creds.cookie.find(prefix);
    if (at == std::string::npos) return Fail("no session");
    std::string token = creds.cookie.substr(at + prefix.size());
    token = token.substr(0, token.find(';'));
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return Fail("unknown session");
    Principal p = users_.at(it->second).p;
    p.auth_method = "session";
    p.session_id = token;
    return p;
  }

  // Users are scanned in id order, and the first whose username and password both match wins; an
  // unknown name and a wrong password give the same error.
  Result<SignIn> Login(std::string_view username, std::string_view password) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++login_calls_;
    for (auto& [id, u] : users_) {
      if (u.p.username == username && u.password == password) {
        std::string uid = id;
        Principal p = u.p;
        p.auth_method = "session";
        // SessionCookie takes mu_ itself and std::mutex is not recursive, so the lock must be
        // released before that call or the thread would deadlock.
        lock.unlock();
        std::string cookie = SessionCookie(uid);
        return SignIn{p, {cookie + "; Path=/; HttpOnly; SameSite=Lax"}};
      }
    }
    return Fail(encerr::Error::New("auth_failed", "Invalid username or password."));
  }

  std::string ClearAnonymousCookie() override {
    return "mirelo_anon=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
  }

  // Drops the session named in the cookie, if there is one, and always returns a header that
  // expires the cookie, so signing out with no session or an unknown one still succeeds.
  std::vector<std::string> Logout(const Credentials& creds) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t at = creds.cookie.find("mirelo_session=");
    if (at != std::string::npos) {
      // 15 is the length of "mirelo_session=", so the substring starts at the cookie's value.
      std::string token = creds.cookie.substr(at + 15);
      sessions_.erase(token.substr(0, token.find(';')));
    }
    return {"mirelo_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"};
  }

  // The last argument is ignored. The current password is checked before the new one's length, so
  // a wrong current password reports auth_failed even when the new one is also too short; success
  // also clears must_change_password.
  Status ChangePassword(std::string_view user_id, std::string_view current,
                        std::string_view password, std::string_view) override {
    std::lock_guard<std::mutex> lock(mu_);
    User& u = users_.at(std::string(user_id));
    if (u.password != current) {
      return Fail(encerr::Error::New("auth_failed", "Current password is incorrect."));
    }
    if (password.size() < 10) {
      return Fail(encerr::Error::New("invalid_parameter",
                                     "Password must be at least 10 characters."));
    }
    u.password = std::string(password);
    u.p.must_change_password = false;
    return Ok();
  }

  // AddUser takes mu_ on its own, so it runs before the guard below is taken. An empty role
  // becomes "member"; usernames shorter than two bytes are rejected, and no upper bound is
  // checked.
  Result<Principal> CreateUser(const NewUser& user, std::string_view account_id) override {
    if (user.username.size() < 2) {
      return Fail(encerr::Error::New("invalid_parameter", "Username must be 2–64 characters."));
    }
    std::string id = AddUser(user.username, user.password, user.role.empty() ? "member" : user.role);
    std::lock_guard<std::mutex> lock(mu_);
    users_[id].p.account_id = std::string(account_id);
    users_[id].p.display_name = user.display_name;
    users_[id].p.email = user.email;
    return users_[id].p;
  }

  Result<Principal> UpdateDisplayName(std::string_view user_id, std::string_view name) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string trimmed(name);
    // Strips spaces at both ends only: "  Ana " becomes "Ana", while an all-space name is erased
    // entirely and then rejected by the empty check.
    trimmed.erase(0, trimmed.find_first_not_of(' '));
    trimmed.erase(trimmed.find_last_not_of(' ') + 1);
    if (trimmed.empty()) return Fail(encerr::Error::New("invalid_parameter", "Enter a display name."));
    User& u = users_.at(std::string(user_id));
    u.p.display_name = trimmed;
    Principal p = u.p;
    p.auth_method = "session";
    return p;
  }

  Result<Principal> SetOnboardingTourVersion(std::string_view user_id,
                                             std::int64_t version) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (version < 1) {
      return Fail(encerr::Error::New("invalid_parameter", "Tour version must be at least 1."));
    }
    User& u = users_.at(std::string(user_id));
    // The stored version never goes down: with 3 stored, a request for 2 still answers 3.
    u.p.onboarding_tour_version = std::max(u.p.onboarding_tour_version, version);
    Principal p = u.p;
    p.auth_method = "session";
    return p;
  }

  nlohmann::json CatalogScopes() override {
    return nlohmann::json::array({{{"id", "account:read"}, {"label", "Read account"}}});
  }

  Result<nlohmann::json> ListTokens(std::string_view user_id) override {
    std::lock_guard<std::mutex> lock(mu_);
    nlohmann::json out = nlohmann::json::array();
    // Revoked tokens stay in tokens_ with their flag set and are listed here like any other.
    for (const auto& [text, t] : tokens_) {
      if (t.user_id == user_id) out.push_back({{"id", t.id}, {"name", t.name}, {"scopes", t.scopes}});
    }
    return out;
  }

  // expires_in is accepted but not used, so every token lives until it is revoked.
  Result<nlohmann::json> CreateToken(std::string_view user_id, std::string_view name,
                                     std::string_view expires_in,
                                     const std::vector<std::string>& scopes) override {
    (void)expires_in;
    if (name.empty()) return Fail(encerr::Error::New("invalid_parameter", "Token name is required."));
    std::lock_guard<std::mutex> lock(mu_);
    const Token& t = IssueLocked(std::string(user_id), std::string(name), scopes);
    return nlohmann::json{{"id", t.id}, {"name", t.name}, {"scopes", t.scopes}, {"token", t.text}};
  }

  Status RevokeToken(std::string_view user_id, std::string_view token_id) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (token_id.empty()) return Fail(encerr::Error::New("invalid_parameter", "Token id is required."));
    // Matches on id and owner together, so another user's token id reports not found; revoking the
    // same token twice succeeds both times.
    for (auto& [text, t] : tokens_) {
      if (t.id == token_id && t.user_id == user_id) {
        t.revoked = true;
        return Ok();
      }
    }
    return Fail(encerr::Error::New("invalid_parameter", "API token not found."));
  }

 private:
  struct User {
    Principal p;
    std::string password;
  };
  struct Token {
    std::string id, text, user_id, name;
    std::vector<std::string> scopes;
    bool revoked = false;
  };

  // The caller must hold mu_. Id and text come from the same counter value: seq_ 3 gives id "tok3"
  // and a text ending in "1003". The map is keyed by the text, which is what AuthenticateRequest
  // looks up, and the returned reference stays valid because std::map does not move its elements
  // on insert.
  const Token& IssueLocked(const std::string& user_id, std::string name,
                           std::vector<std::string> scopes) {
    Token t;
    t.id = "tok" + std::to_string(++seq_);
    t.text = "mpat" + std::string(60, '0') + std::to_string(1000 + seq_);
    t.user_id = user_id;
    t.name = std::move(name);
    t.scopes = std::move(scopes);
    std::string key = t.text;
    return tokens_[key] = std::move(t);
  }

  // Mutable so that the const login_calls() can lock it.
  mutable std::mutex mu_;
  int seq_ = 0;
  // Counts every Login call, whether it succeeds or fails.
  int login_calls_ = 0;
  std::map<std::string, User> users_;
  // Session token to user id.
  std::map<std::string, std::string> sessions_;
  // Token text to token.
  std::map<std::string, Token> tokens_;
};

}  // namespace mirelo::api::testing

#endif  // MIRELO_API_FAKE_ACCOUNTS_TEST_H_
