/*
 * Implements the Accounts interface by forwarding every call to the auth::Service it holds by
 * reference. Each method only reshapes data: Credentials become the service's header pair, a
 * LoginResult becomes a SignIn with a one-element cookie list, NewUser fields are copied into the
 * service's input types, and service results are rendered with auth::ToJSON. Errors from the
 * service come back unchanged through MIRELO_ASSIGN_OR_RETURN, and no method adds checks of its
 * own.
 */
#include "api/auth_accounts.h"

#include <nlohmann/json.hpp>

#include "auth/scopes.h"
#include "auth/service.h"
#include "ctx/context.h"

namespace mirelo::api {

Result<Principal> AuthAccounts::AuthenticateRequest(const Credentials& creds) {
  // The braced pair passes authorization first and cookie second, so this order must match the
  // service's request type.
  return service_.AuthenticateRequest({creds.authorization, creds.cookie});
}

Result<SignIn> AuthAccounts::Login(std::string_view username, std::string_view password) {
  MIRELO_ASSIGN_OR_RETURN(auth::LoginResult r, service_.Login(username, password));
  // The service yields one Set-Cookie value, which becomes the only element of set_cookies.
  return SignIn{std::move(r.principal), {std::move(r.set_cookie)}};
}

std::string AuthAccounts::ClearAnonymousCookie() { return service_.ClearAnonymousCookie(); }

std::vector<std::string> AuthAccounts::Logout(const Credentials& creds) {
  // The result always holds exactly one element, whatever string the service returns for the
  // cookie.
  return {service_.Logout(creds.cookie)};
}

Status AuthAccounts::ChangePassword(std::string_view user_id,
                                    std::string_view current_password,
                                    std::string_view new_password,
                                    std::string_view keep_session_id) {
  return service_.ChangePassword(user_id, current_password, new_password, keep_session_id);
}

Result<Principal> AuthAccounts::CreateUser(const NewUser& user, std::string_view account_id) {
  auth::CreateUserInput in;
  in.username = user.username;
  in.password = user.password;
  in.display_name = user.display_name;
  in.email = user.email;
  in.role = user.role;
  in.account_id = std::string(account_id);
  // Users created through this path never have to change the password they were created with; the
  // role is copied as given, with no check here.
  in.must_change_password = false;
  return service_.CreateUser(in);
}

Result<Principal> AuthAccounts::UpdateDisplayName(std::string_view user_id,
                                                  std::string_view name) {
  return service_.UpdateDisplayName(user_id, name);
}

Result<Principal> AuthAccounts::SetOnboardingTourVersion(std::string_view user_id,
                                                         std::int64_t version) {
  return service_.SetOnboardingTourVersion(user_id, version);
}

nlohmann::json AuthAccounts::CatalogScopes() {
  nlohmann::json out = nlohmann::json::array();
  // Scopes keep the order in which auth::CatalogScopes returns them.
  for (const auth::ScopeInfo& s : auth::CatalogScopes()) out.push_back(auth::ToJSON(s));
  return out;
}

Result<nlohmann::json> AuthAccounts::ListTokens(std::string_view user_id) {
  MIRELO_ASSIGN_OR_RETURN(std::vector<auth::TokenView> tokens, service_.ListTokens(user_id));
  nlohmann::json out = nlohmann::json::array();
  // The service's order is kept; nothing is sorted here.
  for (const auth::TokenView& t : tokens) out.push_back(auth::ToJSON(t));
  return out;
}

Result<nlohmann::json> AuthAccounts::CreateToken(std::string_view user_id,
                                                 std::string_view name,
                                                 std::string_view expires_in,
                                                 const std::vector<std::string>& scopes) {
  auth::CreateTokenInput in;
  in.name = std::string(name);
  in.expires_in = std::string(expires_in);
  in.scopes = scopes;
  // The scopes vector is copied into the input. An error, for example for an expires_in the
  // service rejects, is whatever the service reports.
  MIRELO_ASSIGN_OR_RETURN(auth::CreatedToken created, service_.CreateToken(user_id, in));
  return auth::ToJSON(created);
}

Status AuthAccounts::RevokeToken(std::string_view user_id, std::string_view token_id) {
  return service_.RevokeToken(user_id, token_id);
}

// The verification mail is sent within the request but not cut short when
// the client goes away, so the service gets no request cancellation.
Result<nlohmann::json> AuthAccounts::Signup(std::string_view email,
                                            std::string_view password,
                                            std::string_view confirm_password,
                                            std::string_view client_key) {
  MIRELO_ASSIGN_OR_RETURN(
      auth::SignupResult r,
      service_.Signup(ctx::Context::Background(), email, password,
                      confirm_password, client_key));
  return auth::ToJSON(r);
}

Result<nlohmann::json> AuthAccounts::ResendVerification(
    std::string_view email, std::string_view client_key) {
  // The background context is used here for the same reason as in Signup.
  MIRELO_ASSIGN_OR_RETURN(
      auth::SignupResult r,
      service_.ResendVerification(ctx::Context::Background(), email, client_key));
  return auth::ToJSON(r);
}

Status AuthAccounts::VerifyEmail(std::string_view token) {
  return service_.VerifyEmail(token);
}

Result<nlohmann::json> AuthAccounts::ListAccountUsers(std::string_view account_id) {
  MIRELO_ASSIGN_OR_RETURN(std::vector<auth::AccountUser> users,
                          service_.ListAccountUsers(account_id));
  nlohmann::json out = nlohmann::json::array();
  // An empty member list yields an empty JSON array, not null.
  for (const auth::AccountUser& u : users) out.push_back(auth::ToJSON(u));
  return out;
}

Result<nlohmann::json> AuthAccounts::GetAccountUser(std::string_view account_id,
                                                    std::string_view user_id) {
  MIRELO_ASSIGN_OR_RETURN(auth::AccountUser u, service_.GetAccountUser(account_id, user_id));
  return auth::ToJSON(u);
}

Result<nlohmann::json> AuthAccounts::UpdateAccountUser(std::string_view account_id,
                                                       const Principal& caller,
                                                       std::string_view user_id,
                                                       const NewUser& update) {
  MIRELO_ASSIGN_OR_RETURN(
      auth::AccountUser u,
      service_.UpdateAccountUser(account_id, caller, user_id,
                                 {update.username, update.display_name, update.email,
                                  update.role}));
  return auth::ToJSON(u);
}

Status AuthAccounts::SetAccountUserDisabled(std::string_view account_id,
                                            const Principal& caller,
                                            std::string_view user_id, bool disabled) {
  return service_.SetAccountUserDisabled(account_id, caller, user_id, disabled);
}

Status AuthAccounts::ResetAccountUserPassword(std::string_view account_id,
                                              const Principal& caller,
                                              std::string_view user_id,
                                              std::string_view password) {
  // The caller's Principal is handed through unchanged, as in the other account-member methods.
  return service_.ResetAccountUserPassword(account_id, caller, user_id, password);
}

}  // namespace mirelo::api
