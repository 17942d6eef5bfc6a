#include "bq/credentials.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "jsonx/marshal.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::bq {
namespace {

using encerr::Error;

constexpr size_t kMaxKeyChars = 65536;

Error Invalid(std::string message) {
  return Error::New("invalid_parameter", std::move(message));
}


// The four members read from a key; absent or null members stay empty, any
// other non-text value makes the key unreadable.
struct KeyFields {
  std::string type, project_id, private_key, client_email;
};

bool ReadKey(std::string_view text, KeyFields* out) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  for (auto [key, field] : {std::pair{"type", &out->type},
                            std::pair{"project_id", &out->project_id},
                            std::pair{"private_key", &out->private_key},
                            std::pair{"client_email", &out->client_email}}) {
    const nlohmann::json* v = jsonx::FindFold(value, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return false;
    *field = v->get<std::string>();
  }
  return true;
}

const RE2& ProjectPattern() {
  static const RE2 re("^[a-z][a-z0-9-]{4,28}[a-z0-9]$");
  return re;
}

const RE2& IdentPattern() {
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_]*$");
  return re;
}

bool ValidIdent(std::string_view text) {
  return strx::RuneCount(text) <= 1024 && RE2::FullMatch(text, IdentPattern());
}

Status ValidateIdent(std::string_view value, const char* required,
                     const char* invalid, const char* key) {
  std::string_view v = strx::TrimSpace(value);
  if (v.empty()) return Fail(Invalid(required));
  if (!ValidIdent(v)) {
    return Fail(
        Error::New("invalid_parameter", invalid, {{key, std::string(v)}}));
  }
  return Ok();
}

}  // namespace

Result<Credentials> ParseCredentials(std::string_view key_text) {
  std::string_view text = strx::TrimSpace(key_text);
  if (text.empty())
    return Fail(Invalid("A Google service-account JSON key is required."));
  if (strx::RuneCount(text) > kMaxKeyChars) {
    return Fail(Invalid("The service-account JSON key is too large."));
  }
  KeyFields key;
  if (!ReadKey(text, &key)) {
    return Fail(
        Invalid("The service-account key must be a Google JSON key file."));
  }
  if (strx::Lower(strx::TrimSpace(key.type)) != "service_account") {
    return Fail(
        Invalid("The key file must be a Google service account JSON key."));
  }
  std::string_view email = strx::TrimSpace(key.client_email);
  if (email.empty() || email.find('@') == std::string_view::npos) {
    return Fail(
        Invalid("The service-account JSON key is missing client_email."));
  }
  if (strx::TrimSpace(key.private_key).empty()) {
    return Fail(
        Invalid("The service-account JSON key is missing private_key."));
  }
  return Credentials{.type = "service_account",
                     .project_id = std::string(strx::TrimSpace(key.project_id)),
                     .client_email = std::string(email),
                     .key_text = std::string(text)};
}

std::vector<std::string> CredentialsSecrets(std::string_view key_text) {
  std::vector<std::string> out;
  std::string_view text = strx::TrimSpace(key_text);
  if (text.empty()) return out;
  out.emplace_back(text);
  KeyFields key;
  if (!ReadKey(text, &key)) return out;
  std::string_view pem = strx::TrimSpace(key.private_key);
  if (pem.empty()) return out;
  out.emplace_back(pem);
  size_t start = 0;
  while (start <= pem.size()) {
    size_t end = pem.find('\n', start);
    if (end == std::string_view::npos) end = pem.size();
    std::string_view line = strx::TrimSpace(pem.substr(start, end - start));
    if (line.size() >= 8 &&
        strx::Upper(line).find("PRIVATE KEY") == std::string::npos) {
      out.emplace_back(line);
    }
    start = end + 1;
  }
  return out;
}

Status ValidateProject(std::string_view project) {
  std::string_view p = strx::TrimSpace(project);
  if (p.empty()) return Fail(Invalid("A Google Cloud project is required."));
  size_t n = strx::RuneCount(p);
  if (n < 6 || n > 30 || !RE2::FullMatch(p, ProjectPattern())) {
    return Fail(Error::New("invalid_parameter",
                           "Google Cloud project is not valid.",
                           {{"project", std::string(p)}}));
  }
  return Ok();
}

Status ValidateDataset(std::string_view dataset) {
  return ValidateIdent(dataset, "A BigQuery dataset is required.",
                       "BigQuery dataset is not valid.", "dataset");
}

Status ValidateTable(std::string_view table) {
  return ValidateIdent(table, "A BigQuery table is required.",
                       "BigQuery table is not valid.", "table");
}

}  // namespace mirelo::bq
