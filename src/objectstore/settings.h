// S3 connection settings as users enter them, and the rules that make them
// a checked, canonical Config. Pure functions, safe from any thread.
#ifndef MIRELO_OBJECTSTORE_SETTINGS_H_
#define MIRELO_OBJECTSTORE_SETTINGS_H_

#include <string>
#include <string_view>

#include "encerr/result.h"

namespace mirelo::objectstore {

// One object location with its credentials. access_key and secret_key are
// secret-bearing: never logged, cleared by the holder when it is done.
struct Config {
  std::string bucket;
  std::string key;
  // Empty: the provider's default regional endpoint. Normalised: scheme
  // (http or https), host and optional port only.
  std::string endpoint;
  std::string region;  // "us-east-1" when left blank
  std::string access_key;
  std::string secret_key;
  bool path_style = false;
  bool operator==(const Config&) const = default;
};

// Trims everything, drops one leading "/" of the key, requires a bucket
// without "/" or "\" and both keys, defaults the region and normalises the
// endpoint. The key may be empty. Refusals in that order: "invalid_parameter"
// for a missing bucket or key pair, "invalid_s3" for a bad bucket or
// endpoint.
Result<Config> NormalizeConnection(Config config);
// NormalizeConnection, then "invalid_parameter" "An object key is required."
// for an empty key.
Result<Config> Normalize(Config config);
// Blank stays blank; text without "://" is taken as https; anything but an
// http(s) URL with a host is "invalid_s3". Only scheme, host and port remain.
Result<std::string> NormalizeEndpoint(std::string_view endpoint);

}  // namespace mirelo::objectstore

#endif  // MIRELO_OBJECTSTORE_SETTINGS_H_
