/*
 * Checks and normalizes S3 connection settings. Each text field is trimmed, a bucket and both keys
 * are required, an empty region becomes us-east-1, and the endpoint is cut down to scheme and
 * host. NormalizeConnection lets an empty object key through, and Normalize adds the key
 * requirement on top of it.
 */
#include "objectstore/settings.h"

#include "security/guard.h"
#include "strx/ascii.h"

namespace mirelo::objectstore {
namespace {

using encerr::Error;

std::string Trimmed(std::string_view s) {
  return std::string(strx::TrimSpace(s));
}

}  // namespace

Result<std::string> NormalizeEndpoint(std::string_view endpoint) {
  std::string text = Trimmed(endpoint);
  // An empty or all-space endpoint is returned empty without error, and no scheme is added.
  if (text.empty()) return text;
  if (text.find("://") == std::string::npos) text = "https://" + text;
  Result<security::URL> url = security::ParseHTTPURL(text);
  if (!url) {
    return Fail(Error::New("invalid_s3",
                           "The S3 endpoint must be an http or https URL."));
  }
  // Only the scheme and host are kept, so any path or query given with the endpoint is dropped.
  return url->scheme + "://" + url->host;
}

Result<Config> NormalizeConnection(Config c) {
  c.bucket = Trimmed(c.bucket);
  c.key = Trimmed(c.key);
  // Only one leading slash is removed: "/a/b" becomes "a/b", while "//a" becomes "/a".
  if (c.key.starts_with('/')) c.key.erase(0, 1);
  c.region = Trimmed(c.region);
  c.access_key = Trimmed(c.access_key);
  c.secret_key = Trimmed(c.secret_key);
  if (c.bucket.empty()) {
    return Fail(Error::New("invalid_parameter", "A bucket name is required."));
  }
  // A slash or backslash in the bucket name is refused with invalid_s3, a different code from a
  // missing name.
  if (c.bucket.find_first_of("/\\") != std::string::npos) {
    return Fail(Error::New("invalid_s3", "The bucket name is not valid."));
  }
  if (c.access_key.empty() || c.secret_key.empty()) {
    return Fail(Error::New("invalid_parameter",
                           "Access key and secret key are required."));
  }
  if (c.region.empty()) c.region = "us-east-1";
  MIRELO_ASSIGN_OR_RETURN(c.endpoint, NormalizeEndpoint(c.endpoint));
  return c;
}

Result<Config> Normalize(Config config) {
  MIRELO_ASSIGN_OR_RETURN(Config c, NormalizeConnection(std::move(config)));
  if (c.key.empty())
    return Fail(Error::New("invalid_parameter", "An object key is required."));
  return c;
}

}  // namespace mirelo::objectstore
