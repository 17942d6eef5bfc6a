// Self sign-up, the verification mail and its link.
#include <nlohmann/json.hpp>

#include "appdb/sqlite.h"
#include "auth/crypto.h"
#include "auth/password.h"
#include "auth/service.h"
#include "auth/service_internal.h"
#include "ctx/context.h"
#include "logx/logx.h"
#include "mail/sender.h"
#include "mail/message.h"
#include "mail/transactional.h"
#include "strx/ascii.h"

namespace mirelo::auth {
namespace {

using encerr::Error;

// Lifetime of a verification link, counted from when it is created or rotated.
constexpr auto kTokenValidity = std::chrono::hours(24);
// Each limit below is counted per key within this one-hour window.
constexpr auto kLimitWindow = std::chrono::hours(1);
// Sign-ups per client key, and verification resends per client key and per normalized address.
constexpr int kSignupsPerClient = 8;
constexpr int kResendsPerClient = 8;
constexpr int kResendsPerAddress = 3;

// Returned both when an account was created and when the address was already taken, so the answer
// does not show which.
constexpr const char* kNeutralSignup =
    "If an account can be created for this email, we sent a verification "
    "message.";
// Returned for malformed, unknown and ineligible addresses as well as for real resends.
constexpr const char* kNeutralResend =
    "If this email needs verification, we sent a new message.";
constexpr const char* kNotPending = "This account is not pending verification.";

Error SignupDisabled() {
  return Error::New("signup_disabled",
                    "Self-serve signup is not enabled on this server.");
}
Error MailNotConfigured() {
  return Error::New("smtp_not_configured",
                    "Email is not configured on this server.");
}
Error VerificationFailed() {
  return Error::New("verification_invalid",
                    "This verification link is invalid or has expired.");
}
Error TooManyResends() {
  return Error::New("too_many_requests",
                    "Too many verification emails. Try again later.");
}

// Trimmed, lower-cased and plausible.
Result<std::string> NormalizeSignupEmail(std::string_view email) {
  // Lower-casing here, together with the NOCASE comparisons in the queries, makes addresses that
  // differ only in case count as the same.
  std::string normalized = strx::Lower(strx::TrimSpace(email));
  if (!mail::LooksLikeEmail(normalized)) {
    return Fail(Invalid("Enter a valid email address."));
  }
  return normalized;
}

// Two fresh IDs are joined into one raw token. Only its digest is stored.
Result<std::string> NewVerificationRawToken() {
  MIRELO_ASSIGN_OR_RETURN(std::string a, NewID());
  MIRELO_ASSIGN_OR_RETURN(std::string b, NewID());
  return a + b;
}

// Matches on the lower-cased error text, so any error whose text mentions either word counts as a
// conflict.
bool IsUniqueConflict(const Error& err) {
  std::string text = strx::Lower(err.Text());
  return text.find("unique") != std::string::npos ||
         text.find("constraint") != std::string::npos;
}

// Always reports pending and email_sent true. This is what makes it the neutral answer.
SignupResult Neutral(const char* message) {
  return SignupResult{.pending = true, .message = message, .email_sent = true};
}

}  // namespace

// Serializes the three fields under the same names.
nlohmann::json ToJSON(const SignupResult& r) {
  return nlohmann::json{{"pending", r.pending},
                        {"message", r.message},
                        {"email_sent", r.email_sent}};
}

// The URL goes through SetPublicURL, which trims it as the options test shows.
void Service::SetMail(std::shared_ptr<const mail::Sender> sender,
                      std::string_view public_url) {
  mail_ = std::move(sender);
  SetPublicURL(public_url);
}

// All three conditions must hold: a sender exists, it reports being configured, and a public URL
// is set.
bool Service::MailReady() const {
  return mail_ != nullptr && mail_->Configured() && !public_url_.empty();
}

// The rate limit is counted before any input is checked, so malformed attempts also use up the
// client's quota. An empty confirmation skips the match check.
Result<SignupResult> Service::Signup(const ctx::Context& context,
                                     std::string_view email,
                                     std::string_view password,
                                     std::string_view confirm_password,
                                     std::string_view client_key) {
  if (!self_signup_) return Fail(SignupDisabled());
  if (!limiter_.Allow("signup:" + std::string(client_key), kSignupsPerClient,
                      kLimitWindow, Now())) {
    return Fail(Error::New("too_many_requests",
                           "Too many signup attempts. Try again later."));
  }
  MIRELO_ASSIGN_OR_RETURN(std::string address, NormalizeSignupEmail(email));
  if (!confirm_password.empty() && confirm_password != password) {
    return Fail(Invalid("Passwords do not match."));
  }
  MIRELO_RETURN_IF_ERROR(ValidatePassword(password));
  // Configuration is checked before touching the database, so no pending account is created that
  // could never be verified.
  if (mail_ == nullptr || !mail_->Configured()) return Fail(MailNotConfigured());
  if (public_url_.empty()) {
    return Fail(Error::New(
        "internal_error",
        "This server is missing a public URL for verification email."));
  }
  // A single number: matching usernames plus matching user emails. Anything above zero means the
  // address is taken.
  auto taken = db_.QueryRow(
      "SELECT (SELECT COUNT(1) FROM local_credentials"
      "  WHERE username = ? COLLATE NOCASE) +"
      " (SELECT COUNT(1) FROM users WHERE email = ? COLLATE NOCASE)",
      address, address);
  if (!taken) return Fail(Internal(taken.error()));
  // A taken address gets the neutral answer after the same hashing work a new sign-up does.
  if (*taken && (*taken)->Int(0) > 0) {
    // Costs what a real sign-up costs, so timing does not tell.
    (void)HashPassword(password, gate_.get());
    return Neutral(kNeutralSignup);
  }
  Result<std::string> token = CreatePendingSignup(address, password);
  if (!token) {
    // An insert that collides with a concurrent sign-up of the same address also gets the neutral
    // answer.
    if (IsUniqueConflict(token.error())) return Neutral(kNeutralSignup);
    return Fail(Internal(token.error()));
  }
  // When the send fails, the pending account remains, and the caller is told to use the resend
  // path. In this one case email_sent is false.
  if (Status sent = SendVerification(context, address, *token); !sent) {
    logx::Error("verification email send failed",
                {{"to", address}, {"error", sent.error()}});
    return SignupResult{
        .pending = true,
        .message = "Your account was created, but the verification email "
                   "could not be sent. Use Resend verification email to try "
                   "again.",
        .email_sent = false};
  }
  return Neutral(kNeutralSignup);
}

// The hash and every ID and token are made before the transaction opens. The four inserts then
// create the account, user, credential and verification together. The email serves as both
// username and display name. The raw token is returned so the caller can mail it.
Result<std::string> Service::CreatePendingSignup(const std::string& email,
                                                 std::string_view password) {
  MIRELO_ASSIGN_OR_RETURN(std::string hash, HashPassword(password, gate_.get()));
  MIRELO_ASSIGN_OR_RETURN(std::string user_id, NewID());
  MIRELO_ASSIGN_OR_RETURN(std::string account_id, NewID());
  MIRELO_ASSIGN_OR_RETURN(std::string verification_id, NewID());
  MIRELO_ASSIGN_OR_RETURN(std::string token, NewVerificationRawToken());
  const timex::TimePoint now = Now();
  const std::string stamp = timex::Format(now);
  const std::string expires = timex::Format(now + kTokenValidity);
  MIRELO_RETURN_IF_ERROR(db_.Transaction([&](appdb::Tx& tx) -> Status {
    MIRELO_RETURN_IF_ERROR(tx.Exec(
        "INSERT INTO accounts (id, kind, status, created_at, updated_at)"
        " VALUES (?, 'customer', 'pending_verification', ?, ?)",
        account_id, stamp, stamp));
    MIRELO_RETURN_IF_ERROR(tx.Exec(
        "INSERT INTO users (id, account_id, display_name, email, role,"
        " disabled_at, created_at, updated_at)"
        " VALUES (?, ?, ?, ?, 'member', NULL, ?, ?)",
        user_id, account_id, email, email, stamp, stamp));
    MIRELO_RETURN_IF_ERROR(tx.Exec(
        "INSERT INTO local_credentials (user_id, username, password_hash,"
        " password_set_at, must_change_password) VALUES (?, ?, ?, ?, 0)",
        user_id, email, hash, stamp));
    MIRELO_RETURN_IF_ERROR(tx.Exec(
        "INSERT INTO email_verifications (id, account_id, user_id, token_hash,"
        " expires_at, consumed_at, created_at) VALUES (?, ?, ?, ?, ?, NULL, ?)",
        verification_id, account_id, user_id, HashToken(token), expires,
        stamp));
    return Ok();
  }));
  return token;
}

// The caller's context is ignored. The send runs under a fresh background context with its own
// 30-second timeout, which is cancelled once Send returns.
Status Service::SendVerification(const ctx::Context& /*context*/,
                                 const std::string& email,
                                 const std::string& raw_token) {
  // The send outlives the client: a visitor who goes away still gets the
  // mail, within its own 30 seconds.
  ctx::Context send = ctx::Context::Background().WithTimeout(
      std::chrono::seconds(30));
  // Hexadecimal tokens need no escaping in the query.
  std::string link = public_url_ + "/api/v1/auth/verify?token=" + raw_token;
  mail::Message message =
      mail::VerificationMessage(email, link, mail::BrandFor(public_url_));
  Status sent = mail_->Send(send, message);
  send.Cancel();
  return sent;
}

// Returns an empty optional when no credential has this username, when the account is not pending,
// or when the user is disabled. Otherwise one transaction marks every open verification of the
// user consumed and inserts a new one, so only the newest link can work.
Result<std::optional<std::string>> Service::RotateVerification(
    const std::string& email) {
  MIRELO_ASSIGN_OR_RETURN(
      auto row,
      db_.QueryRow("SELECT u.id, u.account_id, a.status, u.disabled_at"
                   " FROM local_credentials c JOIN users u ON u.id = c.user_id"
                   " JOIN accounts a ON a.id = u.account_id"
                   " WHERE c.username = ? COLLATE NOCASE LIMIT 1",
                   email));
  if (!row || row->Text(2) != "pending_verification" ||
      DisabledValue(row->OptText(3))) {
    return std::optional<std::string>();
  }
  const std::string user_id = row->Text(0);
  const std::string account_id = row->Text(1);
  MIRELO_ASSIGN_OR_RETURN(std::string id, NewID());
  MIRELO_ASSIGN_OR_RETURN(std::string token, NewVerificationRawToken());
  const timex::TimePoint now = Now();
  const std::string stamp = timex::Format(now);
  MIRELO_RETURN_IF_ERROR(db_.Transaction([&](appdb::Tx& tx) -> Status {
    MIRELO_RETURN_IF_ERROR(tx.Exec(
        "UPDATE email_verifications SET consumed_at = ?"
        " WHERE user_id = ? AND consumed_at IS NULL",
        stamp, user_id));
    MIRELO_RETURN_IF_ERROR(tx.Exec(
        "INSERT INTO email_verifications (id, account_id, user_id, token_hash,"
        " expires_at, consumed_at, created_at) VALUES (?, ?, ?, ?, ?, NULL, ?)",
        id, account_id, user_id, HashToken(token),
        timex::Format(now + kTokenValidity), stamp));
    return Ok();
  }));
  return std::optional<std::string>(token);
}

// Every path past the two limits returns the neutral answer. A malformed address, an ineligible
// account, missing mail setup, a rotation error and a send error all look alike to the caller.
// Send failures are logged.
Result<SignupResult> Service::ResendVerification(const ctx::Context& context,
                                                 std::string_view email,
                                                 std::string_view client_key) {
  if (!self_signup_) return Fail(SignupDisabled());
  if (!limiter_.Allow("resend-ip:" + std::string(client_key),
                      kResendsPerClient, kLimitWindow, Now())) {
    return Fail(TooManyResends());
  }
  // Parsing comes after the per-client limit, so malformed addresses still count against the
  // client.
  Result<std::string> address = NormalizeSignupEmail(email);
  if (!address) return Neutral(kNeutralResend);
  if (!limiter_.Allow("resend-email:" + *address, kResendsPerAddress,
                      kLimitWindow, Now())) {
    return Fail(TooManyResends());
  }
  if (MailReady()) {
    auto token = RotateVerification(*address);
    if (token && token->has_value()) {
      if (Status sent = SendVerification(context, *address, **token); !sent) {
        logx::Error("verification email resend failed",
                    {{"to", *address}, {"error", sent.error()}});
      }
    }
  }
  return Neutral(kNeutralResend);
}

// Unlike ResendVerification, this path reports each failure. It takes a user id, reads the
// username as the address, and requires the account to be pending.
Status Service::ResendVerificationForUser(const ctx::Context& context,
                                          std::string_view user_id) {
  std::string id = strx::Trim(user_id);
  if (id.empty()) return Fail(Invalid("User is required."));
  if (!MailReady()) return Fail(MailNotConfigured());
  auto row = db_.QueryRow(
      "SELECT COALESCE(c.username, ''), a.status FROM users u"
      " JOIN accounts a ON a.id = u.account_id"
      " LEFT JOIN local_credentials c ON c.user_id = u.id WHERE u.id = ?",
      id);
  if (!row) return Fail(Internal(row.error()));
  if (!*row) return Fail(Invalid("The user could not be found."));
  if ((*row)->Text(1) != "pending_verification") {
    return Fail(Invalid(kNotPending));
  }
  // The stored username must still pass the email check, otherwise the account is treated as
  // having no address.
  Result<std::string> address = NormalizeSignupEmail((*row)->Text(0));
  if (!address) return Fail(Invalid("This account has no email address."));
  auto token = RotateVerification(*address);
  if (!token) return Fail(Internal(token.error()));
  // RotateVerification also refuses disabled users, so such a user gets the not-pending message
  // here.
  if (!token->has_value()) return Fail(Invalid(kNotPending));
  if (Status sent = SendVerification(context, *address, **token); !sent) {
    logx::Error("admin verification email resend failed",
                {{"to", *address}, {"error", sent.error()}});
    return Fail(Error::New("internal_error",
                           "Unable to send the verification email."));
  }
  return Ok();
}

// Trims the token and runs every check and write in one transaction. `refused` tells a refusal
// apart from a database failure, because both make the lambda fail.
Status Service::VerifyEmail(std::string_view raw_token) {
  std::string token = strx::Trim(raw_token);
  if (token.empty()) return Fail(VerificationFailed());
  bool refused = false;
  const timex::TimePoint now = Now();
  const std::string stamp = timex::Format(now);
  Status st = db_.Transaction([&](appdb::Tx& tx) -> Status {
    MIRELO_ASSIGN_OR_RETURN(
        auto row,
        tx.QueryRow("SELECT v.id, v.account_id, v.expires_at,"
                    " COALESCE(v.consumed_at, ''), a.status"
                    " FROM email_verifications v"
                    " JOIN accounts a ON a.id = v.account_id"
                    " WHERE v.token_hash = ?",
                    HashToken(token)));
    // Refused when no verification has this digest, when it was already consumed, or when the
    // account is disabled.
    if (!row || !row->Text(3).empty() || row->Text(4) == "disabled") {
      refused = true;
      return Fail("refused");
    }
    Result<timex::TimePoint> expires = timex::Parse(row->Text(2));
    // Valid up to and including its expiry instant.
    if (!expires || now > *expires) {
      refused = true;
      return Fail("refused");
    }
    // Consumes this verification and then every other open one for the account. Activation applies
    // only to a pending account, so other statuses are not changed.
    MIRELO_RETURN_IF_ERROR(tx.Exec(
        "UPDATE email_verifications SET consumed_at = ? WHERE id = ?", stamp,
        row->Text(0)));
    MIRELO_RETURN_IF_ERROR(tx.Exec(
        "UPDATE email_verifications SET consumed_at = ?"
        " WHERE account_id = ? AND consumed_at IS NULL",
        stamp, row->Text(1)));
    MIRELO_RETURN_IF_ERROR(tx.Exec(
        "UPDATE accounts SET status = 'active', updated_at = ?"
        " WHERE id = ? AND status = 'pending_verification'",
        stamp, row->Text(1)));
    return Ok();
  });
  // Checked before `st`, because a refusal also makes `st` fail, and it must give the invalid-link
  // error rather than an internal one.
  if (refused) return Fail(VerificationFailed());
  if (!st) return Fail(Internal(st.error()));
  return Ok();
}

}  // namespace mirelo::auth
