// BigQuery settings rules: the Google service-account key a user pastes,
// the strings of it that must never appear in a message, and the project,
// dataset and table identifiers. Pure functions, safe from any thread;
// every refusal is "invalid_parameter".
#ifndef MIRELO_BQ_CREDENTIALS_H_
#define MIRELO_BQ_CREDENTIALS_H_

#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"

namespace mirelo::bq {

// What a checked key gives. key_text is the trimmed text the client is
// opened with; it is secret-bearing.
struct Credentials {
  std::string type;  // "service_account"
  std::string project_id;
  std::string client_email;
  std::string key_text;
};

// Checks the key text: present, at most 65,536 characters, a JSON object
// whose type is service_account, with a client_email holding "@" and a
// private_key. The refusals never quote the key.
Result<Credentials> ParseCredentials(std::string_view key_text);

// The texts to hide in any message about this key: the whole key, its
// private key and each line of the private key's body. Empty for a blank
// key.
std::vector<std::string> CredentialsSecrets(std::string_view key_text);

Status ValidateProject(std::string_view project);
Status ValidateDataset(std::string_view dataset);
Status ValidateTable(std::string_view table);

}  // namespace mirelo::bq

#endif  // MIRELO_BQ_CREDENTIALS_H_
