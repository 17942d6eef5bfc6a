// The "s3" destination: its configuration and key rules, delivery of a
// converted result as one object, the connection test and the mapping of
// failures to the user's sentences. The transport is objectstore's client.
#ifndef MIRELO_DESTINATION_S3_H_
#define MIRELO_DESTINATION_S3_H_

#include <string>
#include <string_view>

#include "ctx/context.h"
#include "destination/spec.h"
#include "encerr/result.h"

namespace mirelo::destination {

// The stored form, in this key order: endpoint, region, bucket (always),
// prefix, key, path_style (always), write_mode; never a credential.
struct S3Config {
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string prefix;
  std::string key;
  bool path_style = false;
  std::string write_mode;
  bool operator==(const S3Config&) const = default;
};

std::string S3ConfigJSON(const S3Config& config);
// The caller's configuration (access_key and secret_key included)
// normalised; the keys go to Secrets. Refusals are "invalid_destination".
mirelo::Result<Parsed> ParseS3(std::string_view configuration, bool require_secrets,
                               bool require_target);
mirelo::Result<S3Config> DecodeS3(const Spec* spec, bool require_target);

// Key and prefix rules: trimmed, one leading "/" dropped; refused with "\",
// control characters other than tab, ".." segments or above 1024 bytes.
mirelo::Result<std::string> NormalizeS3Prefix(std::string_view prefix);
mirelo::Result<std::string> NormalizeS3Key(std::string_view key);
// A key ending in "/" receives the sanitised file name.
mirelo::Result<std::string> ResolveS3Key(std::string_view key, std::string_view filename);
// The media type of a file name by its extension.
std::string ContentTypeForName(std::string_view name);

mirelo::Result<Result> DeliverS3(const ctx::Context& ctx, const Spec& spec,
                                 const Secrets& secrets, const Input& input);
mirelo::Result<ProbeResult> ProbeS3(const ctx::Context& ctx, const Spec& spec,
                                    const Secrets& secrets, const Input& input);
// The user's error of a delivery or test failure, details {bucket, key},
// sanitised with the secrets.
encerr::Error MapDestS3Error(const encerr::Error& err, const Secrets& secrets,
                             std::string_view bucket, std::string_view key);

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_S3_H_
