// Accounts served by the accounts package's Service.
#ifndef MIRELO_API_AUTH_ACCOUNTS_H_
#define MIRELO_API_AUTH_ACCOUNTS_H_

#include "api/accounts.h"

namespace mirelo::auth {
// A forward declaration is enough because this header only stores a reference to the service.
class Service;
}

namespace mirelo::api {

// The Accounts used in production: every override forwards to one auth::Service. This includes the
// sign-up and account-member methods that the base class gives default bodies.
class AuthAccounts : public Accounts {
 public:
  // The service must outlive this object.
  explicit AuthAccounts(auth::Service& service) : service_(service) {}

  Result<Principal> AuthenticateRequest(const Credentials& creds) override;
  Result<SignIn> Login(std::string_view username, std::string_view password) override;
  std::string ClearAnonymousCookie() override;
  // The returned list always has one Set-Cookie value, taken from the service's Logout.
  std::vector<std::string> Logout(const Credentials& creds) override;
  Status ChangePassword(std::string_view user_id, std::string_view current_password,
                        std::string_view new_password,
                        std::string_view keep_session_id) override;
  // The new user is created without a forced password change, whatever the role.
  Result<Principal> CreateUser(const NewUser& user, std::string_view account_id) override;
  Result<Principal> UpdateDisplayName(std::string_view user_id,
                                      std::string_view name) override;
  Result<Principal> SetOnboardingTourVersion(std::string_view user_id,
                                             std::int64_t version) override;
  nlohmann::json CatalogScopes() override;
  Result<nlohmann::json> ListTokens(std::string_view user_id) override;
  Result<nlohmann::json> CreateToken(std::string_view user_id, std::string_view name,
                                     std::string_view expires_in,
                                     const std::vector<std::string>& scopes) override;
  Status RevokeToken(std::string_view user_id, std::string_view token_id) override;
  // Overriding these means sign-up requests reach the service instead of the base class defaults.
  Result<nlohmann::json> Signup(std::string_view email, std::string_view password,
                                std::string_view confirm_password,
                                std::string_view client_key) override;
  Result<nlohmann::json> ResendVerification(std::string_view email,
                                            std::string_view client_key) override;
  Status VerifyEmail(std::string_view token) override;
  Result<nlohmann::json> ListAccountUsers(std::string_view account_id) override;
  Result<nlohmann::json> GetAccountUser(std::string_view account_id,
                                        std::string_view user_id) override;
  // The update's password field is not forwarded; only the profile fields and role are.
  Result<nlohmann::json> UpdateAccountUser(std::string_view account_id,
                                           const Principal& caller,
                                           std::string_view user_id,
                                           const NewUser& update) override;
  Status SetAccountUserDisabled(std::string_view account_id, const Principal& caller,
                                std::string_view user_id, bool disabled) override;
  Status ResetAccountUserPassword(std::string_view account_id, const Principal& caller,
                                  std::string_view user_id,
                                  std::string_view password) override;

 private:
  // Not owned. The reference member leaves the class without copy assignment, though it can still
  // be copy-constructed, and the copy shares the same service.
  auth::Service& service_;
};

}  // namespace mirelo::api

#endif  // MIRELO_API_AUTH_ACCOUNTS_H_
