// AWS Signature Version 4 for S3 requests, in the form S3 itself checks:
// the path and query are signed exactly as sent (no path normalisation) and
// the payload hash travels in x-amz-content-sha256.
#ifndef MIRELO_OBJECTSTORE_SIGV4_H_
#define MIRELO_OBJECTSTORE_SIGV4_H_

#include <string>
#include <string_view>

#include "httpc/client.h"

namespace mirelo::objectstore {

// SHA-256 of no bytes, the payload hash of GET and HEAD.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SigningKey {
  std::string access_key;
  std::string secret_key;
  std::string region;
  std::string service = "s3";
};

// Percent-encodes everything but the unreserved bytes A-Z a-z 0-9 - _ . ~
// (and "/" when keep_slash), upper-case hex, as S3 expects in paths and
// query values.
std::string AwsEscape(std::string_view s, bool keep_slash);

// Adds X-Amz-Date, X-Amz-Content-SHA256 and Authorization to headers for a
// request to url (scheme, host, escaped path and query as they will be
// sent). Every header already present is signed except User-Agent and
// Expect; Host is taken from the URL. amz_date is "YYYYMMDD'T'HHMMSS'Z'".
Status SignV4(std::string_view method, std::string_view url,
              httpc::Headers& headers, std::string_view payload_hash,
              const SigningKey& key, std::string_view amz_date);

// The current time in the form SignV4 takes.
std::string AmzDateNow();

}  // namespace mirelo::objectstore

#endif  // MIRELO_OBJECTSTORE_SIGV4_H_
