#include "bq/errors.h"

#include <nlohmann/json.hpp>

#include "ctx/context.h"
#include "strx/ascii.h"

namespace mirelo::bq {
namespace {

using encerr::Error;

constexpr std::string_view kGoogleAPITagPrefix = "googleapi:";

Error Fixed(std::string_view code) {
  struct Row {
    std::string_view code;
    const char* message;
  };
  static constexpr Row kFixed[] = {
      {"bigquery_unreachable", "Google BigQuery could not be reached."},
      {"bigquery_auth_failed",
       "Google rejected the service-account credentials."},
      {"bigquery_access_denied",
       "The service account is not allowed to use this BigQuery project or "
       "dataset."},
      {"bigquery_not_found", "The BigQuery dataset or table was not found."},
  };
  for (const Row& r : kFixed) {
    if (r.code == code) return Error::New(std::string(code), r.message);
  }
  return Error::New(std::string(code), "");
}

// Classification of an error by its text, first row that matches wins.
struct TextRule {
  std::vector<std::string_view> needles;
  std::string_view code;
};

const std::vector<TextRule>& TextRules() {
  static const auto* rules = new std::vector<TextRule>{
      {{"oauth", "invalid_grant", "unauthorized"}, "bigquery_auth_failed"},
      {{"permission", "access denied", "forbidden"}, "bigquery_access_denied"},
      {{"not found", "404"}, "bigquery_not_found"},
      {{"timeout", "connection refused", "no such host"},
       "bigquery_unreachable"},
  };
  return *rules;
}

bool IsNetwork(const Error& err) {
  return encerr::Is(err, kNetworkError) ||
         encerr::Is(err, ctx::kDeadlineExceeded);
}

void Replace(std::string& text, const std::string& secret) {
  size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), "***");
    pos += 3;
  }
}

}  // namespace

Error GoogleAPIError(int status, std::string message) {
  return Error::Tagged(std::string(kGoogleAPITagPrefix) + std::to_string(status),
                       std::move(message));
}

Error NetworkError(std::string text) {
  return Error::Tagged(std::string(kNetworkError), std::move(text));
}

bool AsGoogleAPIError(const Error& err, int* status, std::string* message) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    const std::string& tag = e->tag();
    if (tag.rfind(kGoogleAPITagPrefix, 0) != 0) continue;
    *status = std::atoi(tag.c_str() + kGoogleAPITagPrefix.size());
    *message = e->message();
    return true;
  }
  return false;
}

std::optional<Error> MapGoogle(const std::optional<Error>& err,
                               std::string_view code,
                               std::string_view message) {
  if (!err) return std::nullopt;
  if (encerr::Is(*err, kEndOfStream)) {
    return Error::New(std::string(code), std::string(message));
  }
  if (IsNetwork(*err)) return Fixed("bigquery_unreachable");
  int status = 0;
  std::string service;
  if (AsGoogleAPIError(*err, &status, &service)) {
    return MapHTTPStatus(status, SanitizeGoogleMessage(service), code, message);
  }
  const std::string text = strx::Lower(err->Text());
  for (const TextRule& rule : TextRules()) {
    for (std::string_view needle : rule.needles) {
      if (text.find(needle) != std::string::npos) return Fixed(rule.code);
    }
  }
  return Error::New(std::string(code), std::string(message));
}

Error MapHTTPStatus(int status, std::string_view service_message,
                    std::string_view code, std::string_view message) {
  switch (status) {
    case 400: {
      std::string out(message);
      if (!strx::IsBlank(service_message) && !ContainsPEM(service_message)) {
        out += " ";
        out += service_message;
      }
      return Error::New(std::string(code), strx::Trim(out));
    }
    case 401:
      return Fixed("bigquery_auth_failed");
    case 403:
      return Fixed("bigquery_access_denied");
    case 404:
      return Fixed("bigquery_not_found");
    case 409:
      return Error::New("bigquery_failed",
                        "The BigQuery table already exists. Use Replace or "
                        "Append.");
    default:
      break;
  }
  if (status >= 500) return Fixed("bigquery_unreachable");
  return Error::New(std::string(code), std::string(message));
}

std::string SanitizeGoogleMessage(std::string_view text) {
  std::string_view t = strx::TrimSpace(text);
  if (t.empty() || ContainsPEM(t) ||
      strx::Lower(t).find("private_key") != std::string::npos) {
    return "";
  }
  return std::string(t.substr(0, 240));
}

bool ContainsPEM(std::string_view text) {
  const std::string upper = strx::Upper(text);
  return upper.find("PRIVATE KEY-----") != std::string::npos ||
         upper.find("\"PRIVATE_KEY\"") != std::string::npos;
}

Error RedactErr(const Error& err, const std::vector<std::string>& secrets,
                std::string_view safe_message) {
  std::optional<Error> coded = encerr::As(err);
  if (!coded) return err;
  std::string message = coded->message();
  nlohmann::json details = coded->details();
  for (const std::string& secret : secrets) {
    if (secret.size() < 4) continue;
    Replace(message, secret);
    if (!details.is_object()) continue;
    for (auto& [key, value] : details.items()) {
      if (value.is_string()) Replace(value.get_ref<std::string&>(), secret);
    }
  }
  if (ContainsPEM(message)) message = std::string(safe_message);
  coded->set_message(std::move(message));
  if (coded->has_details()) coded->set_details(details);
  return *coded;
}

std::optional<Error> Wrap(const std::optional<Error>& err,
                          const std::vector<std::string>& secrets,
                          std::string_view safe_message, std::string_view code,
                          std::string_view message) {
  if (!err) return std::nullopt;
  if (encerr::As(*err)) return RedactErr(*err, secrets, safe_message);
  return RedactErr(*MapGoogle(err, code, message), secrets, safe_message);
}

Error WrapSource(const Error& err, const std::vector<std::string>& secrets) {
  return *Wrap(err, secrets, "The BigQuery source could not be reached.",
               "bigquery_import_failed",
               "The BigQuery table could not be imported.");
}

Error WrapDest(const Error& err, const std::vector<std::string>& secrets) {
  return *Wrap(err, secrets, "The dataset could not be written to BigQuery.",
               "bigquery_failed",
               "The dataset could not be written to BigQuery.");
}

Error WrapProbe(const Error& err, const std::vector<std::string>& secrets) {
  return *Wrap(err, secrets, "Google BigQuery could not be reached.",
               "bigquery_failed", "Google BigQuery could not be reached.");
}

}  // namespace mirelo::bq
