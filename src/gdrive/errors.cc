/*
 * Turns failures of Drive requests, of Google's token endpoint and of the network into coded
 * errors with fixed user sentences, and pulls redacted diagnostics out of them for logs.
 * DriveAPIFailure packs a failed Drive answer into an uncoded cause tagged gdrive_api whose
 * message is a JSON record; FindAPIError finds that tag anywhere in a chain and parses it back.
 * StatusMapping then picks the code and sentence from status, reason and operation. Token endpoint
 * failures keep their raw body under a second tag for MapOAuthError. Everything else falls back on
 * tags from the context and HTTP layers, and then on lower-cased text matching.
 */
#include "gdrive/errors.h"

#include <optional>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "ctx/context.h"
#include "httpc/client.h"
#include "strx/ascii.h"

namespace mirelo::gdrive {
namespace {

using encerr::Error;
using nlohmann::json;

// The two tags let the mappers find the API record or the token endpoint body anywhere in an error
// chain.
constexpr std::string_view kAPITag = "gdrive_api";
constexpr std::string_view kTokenTag = "gdrive_token_endpoint";
// Every text from Google that reaches details or logs is cut to this many bytes by Redact.
constexpr size_t kMaxGoogleText = 500;

constexpr const char* kUnreachable = "Google Drive is unavailable.";
constexpr const char* kRateLimited = "Google Drive rate limit reached. Try again in a moment.";
constexpr const char* kDownloadFailed = "The Google Drive file could not be downloaded.";
constexpr const char* kUploadFailed = "The file could not be uploaded to Google Drive.";
constexpr const char* kTimedOut = "The Google Drive request timed out.";

bool Contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Matches plain substrings, not whole words, and is case-sensitive, so callers lower-case the
// haystack first.
bool ContainsAny(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (Contains(hay, n)) return true;
  }
  return false;
}

// The member reason/message/status texts of a raw Google error body; a body
// that is not such JSON yields nothing.
struct BodyFields {
  std::string message;
  std::string status;
  // error_reasons and error_messages get one entry per errors[] item, blank ones included, so the
  // two lists stay index-aligned.
  std::vector<std::string> error_reasons;
  std::vector<std::string> error_messages;
  std::vector<std::string> detail_reasons;
};

// Any non-object, missing key or non-string value reads as an empty string, so an oddly shaped
// body yields blanks instead of throwing.
std::string TextMember(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

BodyFields ReadBody(std::string_view body) {
  BodyFields f;
  if (strx::IsBlank(body)) return f;
  // Parsing with exceptions off turns a malformed body into a discarded value, which is then
  // treated like no body.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return f;
  auto e = doc.find("error");
  if (e == doc.end() || !e->is_object()) return f;
  f.message = TextMember(*e, "message");
  f.status = TextMember(*e, "status");
  if (auto it = e->find("errors"); it != e->end() && it->is_array()) {
    for (const json& item : *it) {
      f.error_reasons.push_back(TextMember(item, "reason"));
      f.error_messages.push_back(TextMember(item, "message"));
    }
  }
  if (auto it = e->find("details"); it != e->end() && it->is_array()) {
    for (const json& item : *it) f.detail_reasons.push_back(TextMember(item, "reason"));
  }
  return f;
}

std::string FirstNonBlank(const std::vector<std::string>& list) {
  for (const std::string& s : list) {
    if (!strx::IsBlank(s)) return strx::Trim(s);
  }
  return "";
}

// Searches in a fixed order: the structured errors[] reasons, then the detail reasons, then the
// raw body's errors[] and details[] reasons, and last the body's error.status. For example, a body
// of {"error":{"status":"INVALID_ARGUMENT"}} with nothing structured gives "INVALID_ARGUMENT". The
// result is trimmed and may be empty.
std::string FirstReason(const APIError& api) {
  for (const ErrorItem& item : api.errors) {
    if (!strx::IsBlank(item.reason)) return strx::Trim(item.reason);
  }
  if (std::string r = FirstNonBlank(api.detail_reasons); !r.empty()) return r;
  BodyFields body = ReadBody(api.body);
  if (std::string r = FirstNonBlank(body.error_reasons); !r.empty()) return r;
  if (std::string r = FirstNonBlank(body.detail_reasons); !r.empty()) return r;
  return strx::Trim(body.status);
}

// Searches the structured errors[] messages first, then the body's error.message, then the body's
// errors[] messages; detail entries carry no message and are not consulted.
std::string FirstMessage(const APIError& api) {
  for (const ErrorItem& item : api.errors) {
    if (!strx::IsBlank(item.message)) return strx::Trim(item.message);
  }
  BodyFields body = ReadBody(api.body);
  if (!strx::IsBlank(body.message)) return strx::Trim(body.message);
  return FirstNonBlank(body.error_messages);
}

// Google's message, or the first per-error message, redacted.
std::string GoogleMessage(const APIError& api) {
  // Redact trims, so a message of only whitespace comes back empty and falls through to the
  // per-error messages.
  std::string m = Redact(api.message);
  if (m.empty()) m = Redact(FirstMessage(api));
  return m;
}

// Walks the cause chain from err itself; only uncoded links can match, and the link's message is
// returned, which is the JSON record or the raw token endpoint body.
std::optional<std::string> FindTagged(const Error& err, std::string_view tag) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (!e->coded() && e->tag() == tag) return e->message();
  }
  return std::nullopt;
}

bool IsTimeout(const Error& err) {
  // A canceled context counts as a timeout here, so the user sees an interruption rather than a
  // network failure.
  if (encerr::Is(err, ctx::kDeadlineExceeded) || encerr::Is(err, ctx::kCanceled) ||
      encerr::Is(err, httpc::kTimeout)) {
    return true;
  }
  // The text fallback catches timeouts from layers that do not set one of the three tags.
  const std::string text = strx::Lower(err.Text());
  return Contains(text, "timeout") || Contains(text, "deadline exceeded");
}

bool IsNetwork(const Error& err) {
  for (std::string_view tag : {httpc::kDial, httpc::kTLS, httpc::kDNS, httpc::kNet,
                               httpc::kRedirect, httpc::kTooLarge, httpc::kBadRequest}) {
    if (encerr::Is(err, tag)) return true;
  }
  const std::string text = strx::Lower(strx::TrimSpace(err.Text()));
  // A bare end-of-stream error only counts when it is the whole text, after trimming and
  // lower-casing.
  return text == "eof" || text == "unexpected eof";
}

Error StatusMapping(const APIError& api, std::string_view op) {
  // The details are gathered before the status is looked at, so every code below carries the same
  // status, reason and redacted Google message.
  json details = json::object();
  if (api.status != 0) details["status"] = api.status;
  const std::string reason = FirstReason(api);
  if (!reason.empty()) details["reason"] = reason;
  if (std::string m = GoogleMessage(api); !m.empty()) details["google_message"] = m;
  auto make = [&](const char* code, std::string message) {
    // With status 0, no reason and no message, the error is created without a details object at
    // all.
    if (details.empty()) return Error::New(code, std::move(message));
    return Error::New(code, std::move(message), details);
  };
  const int s = api.status;
  if (s == 401) return make("gdrive_auth_expired", AuthExpired().message());
  if (s == 403) {
    // Message and reason are joined and lower-cased before matching, so the reason
    // userRateLimitExceeded becomes "userratelimitexceeded" and contains "rate". The rate check
    // runs first, so a text matching both lists counts as rate limited.
    const std::string text = strx::Lower(api.message + " " + reason);
    if (ContainsAny(text, {"rate", "quota", "userratelimitexceeded"})) {
      return make("gdrive_rate_limited", kRateLimited);
    }
    if (ContainsAny(text, {"accessnotconfigured", "service_disabled", "has not been used",
                           "api is not enabled"})) {
      return make("gdrive_unreachable", kUnreachable);
    }
    return make("gdrive_access_denied", "Google Drive denied permission for this file.");
  }
  if (s == 404) {
    // Listing and uploading address a parent folder, so their 404 names the folder; other
    // operations name the file.
    if (op == "upload" || op == "list") {
      return make("gdrive_not_found", "The Google Drive folder was not found.");
    }
    return make("gdrive_not_found", "The Google Drive file was not found.");
  }
  if (s == 429) return make("gdrive_rate_limited", kRateLimited);
  // Every 5xx status counts as Drive being unavailable; other unhandled statuses, such as 400, are
  // mapped by operation below.
  if (s >= 500) return make("gdrive_unreachable", kUnreachable);
  if (op == "download") return make("gdrive_import_failed", kDownloadFailed);
  if (op == "upload") return make("gdrive_upload_failed", kUploadFailed);
  return make("gdrive_unreachable", kUnreachable);
}

}  // namespace

Error DriveAPIFailure(const APIError& api) {
  json items = json::array();
  // Each item becomes a [reason, message] pair; FindAPIError reads them back by position.
  for (const ErrorItem& e : api.errors) items.push_back({e.reason, e.message});
  json record = {{"status", api.status}, {"message", api.message}, {"errors", items},
                 {"details", api.detail_reasons}, {"body", api.body}};
  // The outer text holds only the status and the redacted message; the full record rides in the
  // tagged cause. Dumping with the replace handler keeps invalid UTF-8 in the body from throwing.
  return Error::WithCause(
      "googleapi: Error " + std::to_string(api.status) + ": " + Redact(api.message),
      Error::Tagged(std::string(kAPITag), record.dump(-1, ' ', false,
                                                     json::error_handler_t::replace)));
}

Error TokenEndpointFailure(int status, std::string_view body) {
  // The raw body is kept in the tagged cause for MapOAuthError to search; the outer text names
  // only the status.
  return Error::WithCause("oauth2: token endpoint answered " + std::to_string(status),
                          Error::Tagged(std::string(kTokenTag), std::string(body)));
}

std::optional<APIError> FindAPIError(const Error& err) {
  std::optional<std::string> text = FindTagged(err, kAPITag);
  if (!text) return std::nullopt;
  json record = json::parse(*text, nullptr, false);
  if (record.is_discarded()) return std::nullopt;
  APIError api;
  // Missing keys fall back to empty defaults, so a partial record still yields an APIError.
  api.status = record.value("status", 0);
  api.message = record.value("message", "");
  for (const json& item : record.value("errors", json::array())) {
    api.errors.push_back({item.at(0).get<std::string>(), item.at(1).get<std::string>()});
  }
  api.detail_reasons = record.value("details", std::vector<std::string>{});
  api.body = record.value("body", "");
  return api;
}

Error AuthExpired() {
  return Error::New("gdrive_auth_expired",
                    "Google Drive authorization has expired or been revoked. Reconnect Google "
                    "Drive.");
}
Error AuthDenied() {
  return Error::New("gdrive_auth_denied", "Google Drive authorization was denied.");
}
Error NotConfigured() {
  return Error::New("gdrive_not_configured",
                    "Google Drive is not configured on this installation.");
}
Error InvalidState() {
  return Error::New("gdrive_invalid_state",
                    "Google Drive authorization expired. Try Connect Google Drive again.");
}

Error MapAPIError(const Error& err, std::string_view op) {
  // A coded error anywhere in the chain is returned as is, so mapping an already mapped error
  // changes nothing, even under another operation name.
  if (auto coded = encerr::As(err)) return *coded;
  if (auto api = FindAPIError(err)) return StatusMapping(*api, op);
  // A token endpoint failure that reaches this function is handed to the OAuth mapping.
  if (FindTagged(err, kTokenTag)) return MapOAuthError(err, op);
  const std::string text = strx::Lower(err.Text());
  // Text matching catches an expired grant whose failure carries no token endpoint tag.
  if (Contains(text, "invalid_grant") || Contains(text, "token has been expired or revoked")) {
    return AuthExpired();
  }
  // Timeouts are checked before network errors, so a failure tagged as both is reported as an
  // interruption or a timeout.
  if (IsTimeout(err)) {
    if (op == "download") {
      return Error::New("gdrive_import_failed", "The Google Drive download was interrupted.");
    }
    if (op == "upload") {
      return Error::New("gdrive_upload_failed", "The Google Drive upload was interrupted.");
    }
    return Error::New("timeout", kTimedOut);
  }
  if (IsNetwork(err)) return Error::New("gdrive_unreachable", kUnreachable);
  // Anything left falls back on the operation alone.
  if (op == "upload") return Error::New("gdrive_upload_failed", kUploadFailed);
  if (op == "download") return Error::New("gdrive_import_failed", kDownloadFailed);
  return Error::New("gdrive_unreachable", kUnreachable);
}

Error MapOAuthError(const Error& err, std::string_view op) {
  // The raw token endpoint body is searched before the whole error text, so its error code decides
  // the outcome when present.
  if (auto coded = encerr::As(err)) return *coded;
  if (std::optional<std::string> body = FindTagged(err, kTokenTag)) {
    const std::string b = strx::Lower(*body);
    if (Contains(b, "invalid_grant") || Contains(b, "revoked")) return AuthExpired();
    if (Contains(b, "access_denied")) return AuthDenied();
  }
  const std::string text = strx::Lower(err.Text());
  if (ContainsAny(text, {"invalid_grant", "token has been expired or revoked", "disabled_client"})) {
    return AuthExpired();
  }
  if (Contains(text, "access_denied")) return AuthDenied();
  if (IsTimeout(err)) return Error::New("timeout", kTimedOut);
  if (IsNetwork(err)) return Error::New("gdrive_unreachable", kUnreachable);
  // A refresh that fails for any other reason leaves the user needing to reconnect, so it maps to
  // expired. The same failure during exchange maps to the generic denial; for example, a 401
  // invalid_client gives gdrive_auth_expired on refresh and "authorization failed" on exchange.
  if (op == "refresh") return AuthExpired();
  return Error::New("gdrive_auth_denied", "Google Drive authorization failed.");
}

std::string Redact(std::string_view text) {
  // The patterns are function-local statics, compiled once on first use.
  static const RE2 kBearer("(?i)bearer\\s+\\S+");
  static const RE2 kAccessToken("ya29\\.[A-Za-z0-9._~+/-]+");
  static const RE2 kRefreshToken("1//[A-Za-z0-9._~+/-]+");
  static const RE2 kAuthorization("(?i)authorization:\\s*\\S+");
  static const RE2 kSecretParam(
      "(?i)(client_secret|refresh_token|access_token|authorization_code|code)=[^&\\s]+");
  std::string out = strx::Trim(text);
  if (out.empty()) return out;
  // The order of the steps matters. In "Authorization: Bearer abc.def", this step first gives
  // "Authorization: Bearer [redacted]". The authorization step then replaces the next non-space
  // run, the word Bearer, which gives "Authorization: [redacted] [redacted]".
  RE2::GlobalReplace(&out, kBearer, "Bearer [redacted]");
  RE2::GlobalReplace(&out, kAccessToken, "[redacted]");
  RE2::GlobalReplace(&out, kRefreshToken, "[redacted]");
  RE2::GlobalReplace(&out, kAuthorization, "Authorization: [redacted]");
  // The \1 group keeps the parameter's name and replaces only its value; case-insensitive matching
  // also covers names like AUTHORIZATION_CODE.
  RE2::GlobalReplace(&out, kSecretParam, "\\1=[redacted]");
  // The cut counts bytes and happens after redaction, so a token near the end cannot survive in
  // part.
  if (out.size() > kMaxGoogleText) out.resize(kMaxGoogleText);
  return out;
}

Diagnosis Diagnose(const Error& err) {
  Diagnosis d;
  // The API record, when present, wins; a coded error's details only fill what it left empty.
  if (auto api = FindAPIError(err)) {
    d.status = api->status;
    d.reason = FirstReason(*api);
    d.message = GoogleMessage(*api);
  }
  if (auto coded = encerr::As(err)) {
    d.code = coded->code();
    const json& det = coded->details();
    if (coded->has_details() && det.is_object()) {
      if (d.status == 0) {
        if (auto it = det.find("status"); it != det.end() && it->is_number()) {
          // Any JSON number is accepted and taken through double, so a status stored as 404.0
          // becomes 404.
          d.status = static_cast<int>(it->get<double>());
        }
      }
      if (d.reason.empty()) {
        if (auto it = det.find("reason"); it != det.end() && it->is_string()) {
          d.reason = it->get<std::string>();
        }
      }
      if (d.message.empty()) {
        if (auto it = det.find("google_message"); it != det.end() && it->is_string()) {
          d.message = it->get<std::string>();
        }
      }
    }
  }
  // Reason and message are redacted again, whichever source they came from.
  d.reason = Redact(d.reason);
  d.message = Redact(d.message);
  return d;
}

std::vector<logx::Attr> LogArgs(const Error& err) {
  Diagnosis d = Diagnose(err);
  // Attributes come in a fixed order, and a value is only added when it is non-empty or non-zero.
  std::vector<logx::Attr> out;
  if (!d.code.empty()) out.emplace_back("code", d.code);
  if (d.status != 0) out.emplace_back("status", d.status);
  if (!d.reason.empty()) out.emplace_back("reason", d.reason);
  if (!d.message.empty()) out.emplace_back("google_message", d.message);
  return out;
}

}  // namespace mirelo::gdrive
