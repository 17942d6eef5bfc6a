// Azure Blob Storage settings as users enter them (a SAS token or a whole
// SAS URL, or the account key), and the rules that make them a checked,
// canonical Config. Pure functions, safe from any thread.
#ifndef MIRELO_BLOBSTORE_SETTINGS_H_
#define MIRELO_BLOBSTORE_SETTINGS_H_

#include <array>
#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::blobstore {

// The public cloud's Blob service domain: default endpoints are
// https://<account>.<domain>, and a SAS URL on such a host names its account.
inline constexpr std::string_view kServiceDomain = "blob.core.windows.net";

// One Azure location with its credential. Normalised: account lower case (3
// to 24 letters or digits), container lower case or empty, blob without a
// leading "/", endpoint scheme, host and port only, auth_type "sas" or
// "account_key", and only the credential of that type set.
struct Config {
  std::string account;
  std::string container;
  std::string blob;
  std::string endpoint;
  std::string auth_type;
  std::string sas_token;
  std::string account_key;
  bool operator==(const Config&) const = default;

  // The two secret-bearing fields, for redaction.
  std::array<std::string_view, 2> SecretValues() const {
    return {sas_token, account_key};
  }
};

// Container and blob optional. Refusals in order: account missing
// ("invalid_parameter") or not valid, container not valid, authentication
// type not available or unknown ("invalid_azure_blob", details auth_type),
// the type's credential missing ("invalid_parameter"), endpoint not valid.
Result<Config> NormalizeConnection(Config config);
// NormalizeConnection, then a valid blob and a container are required (the
// blob reported first).
Result<Config> Normalize(Config config);

struct SAS {
  std::string token;
  std::string account;    // from a SAS URL on an account's default host
  std::string container;  // from a SAS URL's first path segment
};
// A bare token loses one leading "?"; a URL gives its query as the token.
SAS NormalizeSAS(std::string_view text);

// Blank: the account's default endpoint. Otherwise as an http(s) URL
// (https assumed without "://"), reduced to scheme, host and port.
Result<std::string> NormalizeEndpoint(std::string_view endpoint,
                                      std::string_view account);
// https://<account>.<domain>; empty for a blank account.
std::string DefaultEndpoint(std::string_view account);
// Checks the trimmed, lower-cased name; the caller keeps its own text.
Status ValidateContainer(std::string_view container);
// Trimmed, one leading "/" removed; empty passes. Refuses a backslash, more
// than 1024 bytes, control characters other than tab and ".." segments.
Result<std::string> NormalizeBlob(std::string_view blob);
// A listing prefix, by the blob rules.
Result<std::string> NormalizePrefix(std::string_view prefix);
// The endpoint without trailing "/", or the account's default endpoint.
std::string ServiceURL(const Config& config);
// The account of a default endpoint host, else empty.
std::string AccountFromHost(std::string_view host);

}  // namespace mirelo::blobstore

#endif  // MIRELO_BLOBSTORE_SETTINGS_H_
