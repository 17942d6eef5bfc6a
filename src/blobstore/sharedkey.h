// Azure Storage SharedKey signing of Blob service requests: the string to
// sign of the service's canonical form (standard headers, the x-ms-
// headers, the account-qualified path and the decoded query) and the
// Authorization header made from it.
#ifndef MIRELO_BLOBSTORE_SHAREDKEY_H_
#define MIRELO_BLOBSTORE_SHAREDKEY_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encerr/result.h"
#include "httpc/client.h"

namespace mirelo::blobstore {

// One query parameter as sent, before escaping.
using QueryParam = std::pair<std::string, std::string>;

// The canonical string of a request: escaped_path is the URL path exactly
// as sent ("/container/blob%20name"); query holds the raw parameters (the
// SAS token is never part of a signed request).
std::string SharedKeyStringToSign(std::string_view method, const httpc::Headers& headers,
                                  std::string_view account, std::string_view escaped_path,
                                  const std::vector<QueryParam>& query);

// Adds "Authorization: SharedKey <account>:<signature>". key is the
// base64 account key; one that does not decode fails with the coded
// authentication error before anything is sent.
Status SignSharedKey(std::string_view method, httpc::Headers& headers, std::string_view account,
                     std::string_view key, std::string_view escaped_path,
                     const std::vector<QueryParam>& query);

// The current time in the RFC 1123 form of x-ms-date.
std::string MsDateNow();

}  // namespace mirelo::blobstore

#endif  // MIRELO_BLOBSTORE_SHAREDKEY_H_
