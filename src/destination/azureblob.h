// The "azureblob" destination: its configuration and blob-name rules,
// delivery of a converted result as one blob, the connection test and the
// mapping of failures to the user's sentences. The transport is
// blobstore's client.
#ifndef MIRELO_DESTINATION_AZUREBLOB_H_
#define MIRELO_DESTINATION_AZUREBLOB_H_

#include <string>
#include <string_view>

#include "ctx/context.h"
#include "destination/spec.h"
#include "encerr/result.h"

namespace mirelo::destination {

// The stored form, in this key order: account, auth_type (both always),
// endpoint, container, prefix, blob, write_mode; never a credential.
struct AzureBlobConfig {
  std::string account;
  std::string auth_type;
  std::string endpoint;
  std::string container;
  std::string prefix;
  std::string blob;
  std::string write_mode;
  bool operator==(const AzureBlobConfig&) const = default;
};

std::string AzureBlobConfigJSON(const AzureBlobConfig& config);
// The caller's configuration (sas_token, account_key or secret_key
// included) normalised; the credential of the auth type goes to
// Secrets.secret_key. Refusals are "invalid_destination".
mirelo::Result<Parsed> ParseAzureBlob(std::string_view configuration, bool require_secrets,
                                      bool require_target);
mirelo::Result<AzureBlobConfig> DecodeAzureBlob(const Spec* spec, bool require_target);

// The blob written for a file: a blob ending in "/" receives the
// sanitised file name.
mirelo::Result<std::string> ResolveAzureBlobName(std::string_view blob,
                                                 std::string_view filename);

mirelo::Result<Result> DeliverAzureBlob(const ctx::Context& ctx, const Spec& spec,
                                        const Secrets& secrets, const Input& input);
mirelo::Result<ProbeResult> ProbeAzureBlob(const ctx::Context& ctx, const Spec& spec,
                                           const Secrets& secrets, const Input& input);
// The user's error of a delivery or test failure, details {account,
// container, blob}, sanitised with the secrets.
encerr::Error MapDestAzureError(const encerr::Error& err, const Secrets& secrets,
                                std::string_view account, std::string_view container,
                                std::string_view blob, std::string_view fallback);

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_AZUREBLOB_H_
