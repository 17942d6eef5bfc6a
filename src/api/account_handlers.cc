/*
 * Serves the account HTTP endpoints: sign-in and sign-out, the caller's own profile, password and
 * preferences, user creation and API tokens. Each handler is a const method of a private class
 * that reads the request, checks the caller and the accounts service, and writes its own answer.
 * Failures come back as a Status, which the wrapper built in Register writes as an error reply.
 * Sign-in can defer the real credential check behind the login throttle's wait by handing a
 * closure to the response. RegisterAccountHandlers copies the bound handlers into the server's map
 * and ties the handler object's lifetime to them.
 */
#include <nlohmann/json.hpp>

#include "api/access.h"
#include "api/errors.h"
#include "api/handlers.h"
#include "api/json_body.h"
#include "auth/login_throttle.h"

namespace mirelo::api {
namespace {

// Decodes a JSON object body within the 1 MiB cap.
Result<nlohmann::json> ReadRecord(Request& req) {
  MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, req.DecodeJSON(kJSONBodyLimit));
  // A body that decodes but is not a record, such as "[1]", gets the same unreadable-JSON error as
  // a body that fails to decode.
  if (!IsRecordBody(body)) return Fail(UnreadableJSON());
  return body;
}

// The peer's address without its port ("ip:port", "[v6]:port" or an
// IPv6 text followed by ":port").
std::string ClientAddress(std::string_view remote) {
  return std::string(remote.substr(0, remote.rfind(':')));
}

Result<std::string> Text(const nlohmann::json& body, std::string_view key) {
  std::string out;
  // A value of the wrong type, such as {"username":5}, is reported as unreadable JSON rather than
  // as a field error.
  if (!TextField(body, key, &out)) return Fail(UnreadableJSON());
  return out;
}

class AccountHandlers {
 public:
  explicit AccountHandlers(const Server& server) : server_(server) {}

  void Register(HandlerMap& h) const {
    // The lambda's by-reference capture of h is used only while Register runs; the closures it
    // stores capture this and the member pointer by value.
    auto bind = [&](const char* name, Status (AccountHandlers::*fn)(Request&, Response&) const) {
      h[name] = [this, fn](Request& req, Response& res) {
        Status st = (this->*fn)(req, res);
        // Handlers that have already written their answer return Ok, so this wrapper writes an
        // error only for a Status that failed.
        if (!st) res.WriteErr(st.error());
      };
    };
    bind("handleLogin", &AccountHandlers::Login);
    bind("handleLogout", &AccountHandlers::Logout);
    bind("handleMe", &AccountHandlers::Me);
    bind("handleChangePassword", &AccountHandlers::ChangePassword);
    bind("handleCreateUser", &AccountHandlers::CreateUser);
    bind("handleAccountProfile", &AccountHandlers::Profile);
    bind("handleUpdateAccountProfile", &AccountHandlers::UpdateProfile);
    bind("handleUpdateAccountPreferences", &AccountHandlers::UpdatePreferences);
    bind("handleAccountScopes", &AccountHandlers::Scopes);
    bind("handleListTokens", &AccountHandlers::ListTokens);
    bind("handleCreateToken", &AccountHandlers::CreateToken);
    bind("handleRevokeToken", &AccountHandlers::RevokeToken);
  }

 private:
  Result<Accounts*> Service() const {
    Accounts* a = server_.services().accounts;
    // Every handler that needs the service fails with this message, not a crash, when no accounts
    // service is set.
    if (a == nullptr) return Fail("api: accounts service is not configured");
    return a;
  }

  // Guessing is slowed by the server's login throttle; its waits are the
  // answer's delay, spent on the connection's timer, not on this thread.
  Status Login(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Accounts * accounts, Service());
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, ReadRecord(req));
    MIRELO_ASSIGN_OR_RETURN(std::string username, Text(body, "username"));
    MIRELO_ASSIGN_OR_RETURN(std::string password, Text(body, "password"));
    auth::LoginThrottle& throttle = server_.login_throttle();
    // Admission is decided only after the body and both fields have been read, so a malformed
    // request neither counts against the username nor reaches the service.
    const auth::LoginThrottle::Admission admitted = throttle.Admit(username);
    if (admitted.refused) {
      res.WriteErr(auth::BadLogin());
      res.delay = admitted.wait;
      // Returns Ok because the refusal is already written; returning a failure would make the
      // wrapper write a second error.
      return Ok();
    }
    // Everything is captured by value, apart from the throttle reference and the service pointer,
    // because the closure may run after this call and the request have returned.
    auto attempt = [accounts, &throttle, username, password,
                    address = ClientAddress(req.remote_addr)](Response& out) {
      Result<SignIn> signin = accounts->Login(username, password);
      if (!signin) {
        if (signin.error().code() == "auth_failed") {
          // Only a failure with the code "auth_failed" counts as a guess and sets a delay; any
          // other error releases the admission without counting a failure.
          out.delay = throttle.Failed(username, address);
        } else {
          throttle.Released(username);
        }
        out.WriteErr(signin.error());
        return;
      }
      throttle.Succeeded(username);
      // The session cookies come first and the cookie that clears the anonymous one comes last;
      // the tests expect exactly this order.
      for (std::string& c : signin->set_cookies) out.headers.Add("Set-Cookie", std::move(c));
      out.headers.Add("Set-Cookie", accounts->ClearAnonymousCookie());
      out.WriteJSON(200, PublicView(signin->principal));
    };
    if (admitted.wait.count() > 0) {
      res.delay = admitted.wait;
      // Handing the closure to res.resume with a delay lets the connection run the check once the
      // wait is over.
      res.resume = std::move(attempt);
      return Ok();
    }
    attempt(res);
    return Ok();
  }

  Status Logout(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Accounts * accounts, Service());
    // No session is required: whatever credentials the request carries are passed on, and each
    // cookie the service returns is sent back.
    for (std::string& c : accounts->Logout(CredentialsOf(req))) {
      res.headers.Add("Set-Cookie", std::move(c));
    }
    res.WriteStatus(204);
    return Ok();
  }

  Status Me(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    res.WriteJSON(200, PublicView(p));
    return Ok();
  }

  Status ChangePassword(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(Accounts * accounts, Service());
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, ReadRecord(req));
    MIRELO_ASSIGN_OR_RETURN(std::string current, Text(body, "current_password"));
    MIRELO_ASSIGN_OR_RETURN(std::string password, Text(body, "password"));
    MIRELO_RETURN_IF_ERROR(accounts->ChangePassword(p.user_id, current, password, p.session_id));
    // The flag is cleared on the local copy so the reply shows the change without reading the
    // principal again.
    p.must_change_password = false;
    res.WriteJSON(200, PublicView(p));
    return Ok();
  }

  Status CreateUser(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    // The role check runs before the body is read, so a member gets a 403 even for a body that is
    // not JSON.
    if (!p.IsAdmin() && !p.is_superadmin) {
      return Fail(encerr::Error::New("forbidden", "Administrator access is required."));
    }
    MIRELO_ASSIGN_OR_RETURN(Accounts * accounts, Service());
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, ReadRecord(req));
    NewUser user;
    MIRELO_ASSIGN_OR_RETURN(user.username, Text(body, "username"));
    MIRELO_ASSIGN_OR_RETURN(user.password, Text(body, "password"));
    MIRELO_ASSIGN_OR_RETURN(user.display_name, Text(body, "display_name"));
    MIRELO_ASSIGN_OR_RETURN(user.email, Text(body, "email"));
    MIRELO_ASSIGN_OR_RETURN(user.role, Text(body, "role"));
    // The new user is created under the caller's account_id.
    MIRELO_ASSIGN_OR_RETURN(Principal created, accounts->CreateUser(user, p.account_id));
    res.WriteJSON(201, PublicView(created));
    return Ok();
  }

  Status Profile(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireSession(req));
    res.WriteJSON(200, PublicView(p));
    return Ok();
  }

  Status UpdateProfile(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireSession(req));
    MIRELO_ASSIGN_OR_RETURN(Accounts * accounts, Service());
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, ReadRecord(req));
    MIRELO_ASSIGN_OR_RETURN(std::string name, Text(body, "display_name"));
    MIRELO_ASSIGN_OR_RETURN(Principal updated, accounts->UpdateDisplayName(p.user_id, name));
    res.WriteJSON(200, PublicView(updated));
    return Ok();
  }

  Status UpdatePreferences(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireSession(req));
    MIRELO_ASSIGN_OR_RETURN(Accounts * accounts, Service());
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, ReadRecord(req));
    std::optional<std::int64_t> version;
    // Missing and null leave version empty; a fraction or a string makes IntField fail and gives
    // the unreadable-JSON error.
    if (!IntField(body, "onboarding_tour_version", &version)) return Fail(UnreadableJSON());
    if (!version) {
      return Fail(encerr::Error::New("invalid_parameter", "Tour version is required."));
    }
    MIRELO_ASSIGN_OR_RETURN(Principal updated,
                            accounts->SetOnboardingTourVersion(p.user_id, *version));
    res.WriteJSON(200, PublicView(updated));
    return Ok();
  }

  Status Scopes(Request& req, Response& res) const {
    MIRELO_RETURN_IF_ERROR(RequireSession(req));
    MIRELO_ASSIGN_OR_RETURN(Accounts * accounts, Service());
    res.WriteJSON(200, {{"scopes", accounts->CatalogScopes()}});
    return Ok();
  }

  Status ListTokens(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireSession(req));
    MIRELO_ASSIGN_OR_RETURN(Accounts * accounts, Service());
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json tokens, accounts->ListTokens(p.user_id));
    // A result that is not an array is replaced by an empty one, so the reply always carries a
    // "tokens" list.
    if (!tokens.is_array()) tokens = nlohmann::json::array();
    res.WriteJSON(200, {{"tokens", tokens}});
    return Ok();
  }

  Status CreateToken(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireSession(req));
    MIRELO_ASSIGN_OR_RETURN(Accounts * accounts, Service());
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, ReadRecord(req));
    MIRELO_ASSIGN_OR_RETURN(std::string name, Text(body, "name"));
    MIRELO_ASSIGN_OR_RETURN(std::string expires_in, Text(body, "expires_in"));
    std::vector<std::string> scopes;
    // "scopes" must be a list of strings; a single string is refused as unreadable JSON.
    if (!TextListField(body, "scopes", &scopes)) return Fail(UnreadableJSON());
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json created,
                            accounts->CreateToken(p.user_id, name, expires_in, scopes));
    res.WriteJSON(201, created);
    return Ok();
  }

  Status RevokeToken(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireSession(req));
    MIRELO_ASSIGN_OR_RETURN(Accounts * accounts, Service());
    // The token id comes from the path value "id", and the service is given the caller's user_id
    // with it.
    MIRELO_RETURN_IF_ERROR(accounts->RevokeToken(p.user_id, req.PathValue("id")));
    res.WriteStatus(204);
    return Ok();
  }

  // Only a reference is held, so the server must outlive this object.
  const Server& server_;
};

}  // namespace

void RegisterAccountHandlers(const Server& server, HandlerMap& handlers) {
  // The handler set lives as long as the maps it fills; it holds only a
  // reference to the server.
  auto set = std::make_shared<AccountHandlers>(server);
  // Binding into a local map first lets each entry be wrapped below with a copy of set, keeping
  // alive the object that the inner closure's this points to.
  HandlerMap local;
  set->Register(local);
  for (auto& [name, h] : local) {
    handlers[name] = [set, h](Request& req, Response& res) { h(req, res); };
  }
}

}  // namespace mirelo::api
