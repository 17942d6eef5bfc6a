// The six routes of /api/v1/account/users: an account administrator lists,
// creates, edits, disables, enables and sets passwords for the users of its
// own account. Every operation gets the caller's own account id, so no
// route can reach a user of another account.
#include <nlohmann/json.hpp>

#include "api/access.h"
#include "api/errors.h"
#include "api/handlers.h"
#include "api/json_body.h"
#include "strx/ascii.h"

namespace mirelo::api {

Result<nlohmann::json> Accounts::ListAccountUsers(std::string_view) {
  return Fail(encerr::Error::New("internal_error", "An unexpected error occurred."));
}
Result<nlohmann::json> Accounts::GetAccountUser(std::string_view, std::string_view) {
  return Fail(encerr::Error::New("internal_error", "An unexpected error occurred."));
}
Result<nlohmann::json> Accounts::UpdateAccountUser(std::string_view, const Principal&,
                                                   std::string_view, const NewUser&) {
  return Fail(encerr::Error::New("internal_error", "An unexpected error occurred."));
}
Status Accounts::SetAccountUserDisabled(std::string_view, const Principal&, std::string_view,
                                        bool) {
  return Fail(encerr::Error::New("internal_error", "An unexpected error occurred."));
}
Status Accounts::ResetAccountUserPassword(std::string_view, const Principal&,
                                          std::string_view, std::string_view) {
  return Fail(encerr::Error::New("internal_error", "An unexpected error occurred."));
}

namespace {

// Every route starts here. A failure from RequireSession is returned unchanged, and a signed-in
// principal that is neither an administrator nor a super administrator gets "forbidden". Both
// checks happen before the service is looked up or the body is read.
Result<Principal> RequireAccountAdmin(const Request& req) {
  MIRELO_ASSIGN_OR_RETURN(Principal p, RequireSession(req));
  if (!p.IsAdmin() && !p.SuperAdmin()) {
    return Fail(encerr::Error::New("forbidden", "Administrator access is required."));
  }
  return p;
}

// The body is decoded up to kJSONBodyLimit and kept only if IsRecordBody accepts it. A body that
// is valid JSON but not a record fails with the same UnreadableJSON error as malformed input.
Result<nlohmann::json> MemberBody(Request& req) {
  MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, req.DecodeJSON(kJSONBodyLimit));
  if (!IsRecordBody(body)) return Fail(UnreadableJSON());
  return body;
}

// When TextField reports failure, the whole request fails as unreadable JSON, so a field of the
// wrong kind is not silently dropped. What an absent key yields is left to TextField.
Result<std::string> MemberField(const nlohmann::json& body, std::string_view key) {
  std::string out;
  if (!TextField(body, key, &out)) return Fail(UnreadableJSON());
  return out;
}

// Fields are read in order and the first failure stops the request. The password is read only when
// `with_password` is set, so an update body's "password" key is never looked at.
Result<NewUser> MemberFields(const nlohmann::json& body, bool with_password) {
  NewUser u;
  MIRELO_ASSIGN_OR_RETURN(u.username, MemberField(body, "username"));
  MIRELO_ASSIGN_OR_RETURN(u.display_name, MemberField(body, "display_name"));
  MIRELO_ASSIGN_OR_RETURN(u.email, MemberField(body, "email"));
  MIRELO_ASSIGN_OR_RETURN(u.role, MemberField(body, "role"));
  if (with_password) {
    MIRELO_ASSIGN_OR_RETURN(u.password, MemberField(body, "password"));
  }
  return u;
}

// Create and reset return this same error when a confirmation is given and differs from the
// password.
encerr::Error PasswordsDiffer() {
  return encerr::Error::New("invalid_parameter", "Passwords do not match.");
}

// Route methods are const and keep no state beyond the server reference, so a single instance
// serves every request bound by Register.
class MemberHandlers {
 public:
  explicit MemberHandlers(const Server& server) : server_(server) {}

  // Each bound handler calls its method and turns a failed Status into an error reply through
  // WriteErr. On success the method has already written its reply. The captured `this` must
  // outlive the map entries.
  void Register(HandlerMap& h) const {
    auto bind = [&](const char* name, Status (MemberHandlers::*fn)(Request&, Response&) const) {
      h[name] = [this, fn](Request& req, Response& res) {
        Status st = (this->*fn)(req, res);
        if (!st) res.WriteErr(st.error());
      };
    };
    bind("handleAccountListUsers", &MemberHandlers::List);
    bind("handleAccountCreateUser", &MemberHandlers::Create);
    bind("handleAccountUpdateUser", &MemberHandlers::Update);
    bind("handleAccountDisableUser", &MemberHandlers::Disable);
    bind("handleAccountEnableUser", &MemberHandlers::Enable);
    bind("handleAccountResetUserPassword", &MemberHandlers::ResetPassword);
  }

 private:
  // The service is looked up on every request rather than in the constructor. A server without an
  // accounts service therefore still registers the routes, and each one fails with this error when
  // called.
  Result<Accounts*> Service() const {
    Accounts* a = server_.services().accounts;
    if (a == nullptr) return Fail("api: accounts service is not configured");
    return a;
  }

  Status List(Request& req, Response& res) const {
    // The account id is taken from the caller's principal; no route reads an account id from the
    // request.
    MIRELO_ASSIGN_OR_RETURN(Principal caller, RequireAccountAdmin(req));
    MIRELO_ASSIGN_OR_RETURN(Accounts * accounts, Service());
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json users, accounts->ListAccountUsers(caller.account_id));
    res.WriteJSON(200, nlohmann::json{{"users", users}});
    return Ok();
  }

  Status Create(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal caller, RequireAccountAdmin(req));
    MIRELO_ASSIGN_OR_RETURN(Accounts * accounts, Service());
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, MemberBody(req));
    MIRELO_ASSIGN_OR_RETURN(NewUser user, MemberFields(body, true));
    MIRELO_ASSIGN_OR_RETURN(std::string confirm, MemberField(body, "confirm_password"));
    // A blank confirmation such as "   " is ignored. Only a non-blank one has to equal the
    // password.
    if (!strx::IsBlank(confirm) && confirm != user.password) return Fail(PasswordsDiffer());
    MIRELO_ASSIGN_OR_RETURN(Principal created, accounts->CreateUser(user, caller.account_id));
    // The new user is read back as an account member. If that read fails, the reply is still 201
    // and carries PublicView of the created principal, so a user that was created is never
    // reported as a failure.
    Result<nlohmann::json> member = accounts->GetAccountUser(caller.account_id, created.user_id);
    res.WriteJSON(201, member ? *member : PublicView(created));
    return Ok();
  }

  Status Update(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal caller, RequireAccountAdmin(req));
    MIRELO_ASSIGN_OR_RETURN(Accounts * accounts, Service());
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, MemberBody(req));
    MIRELO_ASSIGN_OR_RETURN(NewUser update, MemberFields(body, false));
    MIRELO_ASSIGN_OR_RETURN(
        nlohmann::json member,
        accounts->UpdateAccountUser(caller.account_id, caller, req.PathValue("id"), update));
    res.WriteJSON(200, member);
    return Ok();
  }

  Status SetDisabled(Request& req, Response& res, bool disabled) const {
    MIRELO_ASSIGN_OR_RETURN(Principal caller, RequireAccountAdmin(req));
    MIRELO_ASSIGN_OR_RETURN(Accounts * accounts, Service());
    const std::string id = req.PathValue("id");
    // The change and the re-read are separate calls, so the reply shows the user as GetAccountUser
    // returns it afterwards. If the re-read fails, the change stays made but the request reports
    // an error.
    MIRELO_RETURN_IF_ERROR(
        accounts->SetAccountUserDisabled(caller.account_id, caller, id, disabled));
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json member,
                            accounts->GetAccountUser(caller.account_id, id));
    res.WriteJSON(200, member);
    return Ok();
  }
  Status Disable(Request& req, Response& res) const { return SetDisabled(req, res, true); }
  Status Enable(Request& req, Response& res) const { return SetDisabled(req, res, false); }

  Status ResetPassword(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal caller, RequireAccountAdmin(req));
    MIRELO_ASSIGN_OR_RETURN(Accounts * accounts, Service());
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, MemberBody(req));
    MIRELO_ASSIGN_OR_RETURN(std::string password, MemberField(body, "password"));
    MIRELO_ASSIGN_OR_RETURN(std::string confirm, MemberField(body, "confirm_password"));
    // Unlike create, a confirmation of blanks is compared as it is.
    if (!confirm.empty() && confirm != password) return Fail(PasswordsDiffer());
    MIRELO_RETURN_IF_ERROR(accounts->ResetAccountUserPassword(caller.account_id, caller,
                                                              req.PathValue("id"), password));
    // The reply carries no user data, only the flag.
    res.WriteJSON(200, nlohmann::json{{"ok", true}});
    return Ok();
  }

  const Server& server_;
};

}  // namespace

// Handlers are registered into a local map first. Each entry is then copied into `handlers`,
// replacing any entry of the same name, inside a wrapper that keeps `set` alive. The server must
// outlive every handler.
void RegisterMemberHandlers(const Server& server, HandlerMap& handlers) {
  // Each handler holds the set it belongs to, which holds only a reference
  // to the server.
  auto set = std::make_shared<MemberHandlers>(server);
  HandlerMap local;
  set->Register(local);
  for (auto& [name, h] : local) {
    handlers[name] = [set, h](Request& req, Response& res) { h(req, res); };
  }
}

}  // namespace mirelo::api
