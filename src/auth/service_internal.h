// Pieces shared by the files of the accounts service.
#ifndef MIRELO_AUTH_SERVICE_INTERNAL_H_
#define MIRELO_AUTH_SERVICE_INTERNAL_H_

#include <optional>
#include <string>
#include <string_view>

#include "appdb/sqlite.h"
#include "auth/service.h"
#include "encerr/error.h"
#include "timex/timex.h"

namespace mirelo::auth {

// A user is disabled when users.disabled_at holds a non-empty text; every
// query and every row reader tests it this one way.
inline constexpr std::string_view kUserDisabledSQL =
    "(COALESCE(u.disabled_at, '') <> '')";
inline bool DisabledValue(const std::optional<std::string>& disabled_at) {
  return disabled_at.has_value() && !disabled_at->empty();
}

inline encerr::Error Internal(const encerr::Error& err) {
  return encerr::WrapInternal(err);
}
inline encerr::Error Invalid(std::string message) {
  return encerr::Error::New("invalid_parameter", std::move(message));
}
inline encerr::Error Unauthorized(std::string message) {
  return encerr::Error::New("unauthorized", std::move(message));
}
inline encerr::Error NotPermitted() {
  return encerr::Error::New("forbidden", "This action is not permitted.");
}

inline constexpr const char* kSignIn = "Sign in to continue.";
inline constexpr const char* kBadToken = "Invalid or missing API token.";
inline constexpr const char* kDisabled = "This account is disabled.";

// The credential behind a sign-in.
struct Service::Credential {
  std::string user_id;
  std::string password_hash;
  std::string display_name;
  std::string role;
  std::string account_id;
  std::string account_status;
  bool disabled = false;
  bool must_change_password = false;
};

// Deletes every session of the user except keep (which may be empty).
Status DeleteUserSessions(appdb::Session& tx, std::string_view user_id,
                          std::string_view keep_session_id);

}  // namespace mirelo::auth

#endif  // MIRELO_AUTH_SERVICE_INTERNAL_H_
