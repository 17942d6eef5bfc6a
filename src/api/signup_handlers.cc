// POST /api/v1/auth/signup, POST /api/v1/auth/resend-verification and
// GET|POST /api/v1/auth/verify: public routes over the accounts service,
// which decides the deployment rule, the limits and the neutral answers.
#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/handlers.h"
#include "api/json_body.h"
#include "strx/ascii.h"

namespace mirelo::api {

// These definitions of the Accounts signup methods always fail. Signup and resend answer
// "signup_disabled", and verification answers "verification_invalid" for any token.
Result<nlohmann::json> Accounts::Signup(std::string_view, std::string_view,
                                        std::string_view, std::string_view) {
  return Fail(encerr::Error::New(
      "signup_disabled", "Self-serve signup is not enabled on this server."));
}

Result<nlohmann::json> Accounts::ResendVerification(std::string_view,
                                                    std::string_view) {
  return Fail(encerr::Error::New(
      "signup_disabled", "Self-serve signup is not enabled on this server."));
}

Status Accounts::VerifyEmail(std::string_view) {
  return Fail(encerr::Error::New(
      "verification_invalid",
      "This verification link is invalid or has expired."));
}

namespace {

// The rate-limit key of a caller: the host of "host:port" or "[v6]:port";
// the whole address when it has no port. Forwarding headers are not
// trusted, so behind a proxy every client shares the proxy's key.
std::string SignupClientKey(std::string_view remote) {
  if (remote.starts_with('[')) {
    size_t close = remote.find("]:");
    if (close != std::string_view::npos) {
      return std::string(remote.substr(1, close - 1));
    }
    return std::string(remote);
  }
  size_t colon = remote.find(':');
  if (colon == std::string_view::npos || remote.rfind(':') != colon) {
    return std::string(remote);
  }
  return std::string(remote.substr(0, colon));
}

// allow_empty goes to DecodeJSON: signup and resend pass false, and only verify's POST accepts an
// empty body. Any body that is not a record fails with the unreadable-JSON error.
Result<nlohmann::json> SignupBody(Request& req, bool allow_empty) {
  MIRELO_ASSIGN_OR_RETURN(nlohmann::json body,
                          req.DecodeJSON(kJSONBodyLimit, allow_empty));
  if (!IsRecordBody(body)) return Fail(UnreadableJSON());
  return body;
}

// A field that TextField refuses makes the whole request fail as unreadable JSON.
Result<std::string> SignupField(const nlohmann::json& body,
                                std::string_view key) {
  std::string out;
  if (!TextField(body, key, &out)) return Fail(UnreadableJSON());
  return out;
}

// Without an accounts service the route fails with a plain error that carries no API error code.
Result<Accounts*> SignupAccounts(const Server& server) {
  Accounts* a = server.services().accounts;
  if (a == nullptr) return Fail("api: accounts service is not configured");
  return a;
}

// Every field is read and checked before the accounts service is called. The rate-limit key comes
// from the connection's remote address.
Status HandleSignup(const Server& server, Request& req, Response& res) {
  MIRELO_ASSIGN_OR_RETURN(Accounts * accounts, SignupAccounts(server));
  MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, SignupBody(req, false));
  MIRELO_ASSIGN_OR_RETURN(std::string email, SignupField(body, "email"));
  MIRELO_ASSIGN_OR_RETURN(std::string password, SignupField(body, "password"));
  MIRELO_ASSIGN_OR_RETURN(std::string confirm,
                          SignupField(body, "confirm_password"));
  MIRELO_ASSIGN_OR_RETURN(
      nlohmann::json answer,
      accounts->Signup(email, password, confirm,
                       SignupClientKey(req.remote_addr)));
  res.WriteJSON(200, answer);
  return Ok();
}

Status HandleResend(const Server& server, Request& req, Response& res) {
  MIRELO_ASSIGN_OR_RETURN(Accounts * accounts, SignupAccounts(server));
  MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, SignupBody(req, false));
  MIRELO_ASSIGN_OR_RETURN(std::string email, SignupField(body, "email"));
  MIRELO_ASSIGN_OR_RETURN(
      nlohmann::json answer,
      accounts->ResendVerification(email, SignupClientKey(req.remote_addr)));
  res.WriteJSON(200, answer);
  return Ok();
}

// GET is the mailed link: it only ever redirects to the sign-in page, which
// reads the outcome from the query.
Status HandleVerify(const Server& server, Request& req, Response& res) {
  MIRELO_ASSIGN_OR_RETURN(Accounts * accounts, SignupAccounts(server));
  // The query token wins. Only a non-GET with an empty query token reads the body, so a GET never
  // reads one.
  std::string token = strx::Trim(req.Query("token"));
  const bool is_get = req.method == "GET";
  if (token.empty() && !is_get) {
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, SignupBody(req, true));
    MIRELO_ASSIGN_OR_RETURN(token, SignupField(body, "token"));
  }
  Status verified = accounts->VerifyEmail(token);
  // For the mailed GET link, success and failure both end in a 303 to the sign-in page; only the
  // query differs.
  if (is_get) {
    res.Redirect(303, verified ? "/login?verified=1" : "/login?verify_error=1");
    return Ok();
  }
  // POST hands the failure back, and the registered wrapper writes it with WriteErr.
  MIRELO_RETURN_IF_ERROR(verified);
  res.WriteJSON(200, nlohmann::json{
                         {"verified", true},
                         {"message", "Your email is verified. Sign in to continue."}});
  return Ok();
}

}  // namespace

// Each wrapper captures the server by reference, so the server must outlive the handler map. Any
// failed Status becomes an error reply via WriteErr.
void RegisterSignupHandlers(const Server& server, HandlerMap& handlers) {
  auto bind = [&](const char* name,
                  Status (*fn)(const Server&, Request&, Response&)) {
    handlers[name] = [&server, fn](Request& req, Response& res) {
      Status st = fn(server, req, res);
      if (!st) res.WriteErr(st.error());
    };
  };
  bind("handleSignup", &HandleSignup);
  bind("handleResendVerification", &HandleResend);
  bind("handleVerifyEmail", &HandleVerify);
}

}  // namespace mirelo::api
