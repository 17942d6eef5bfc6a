/*
 * Implements the "s3" destination. A caller's JSON configuration is read and normalised into an
 * S3Config plus separate credentials, then stored back as JSON without them. DeliverS3 decodes
 * that stored form again, resolves the object key against the delivered file name and uploads the
 * converted result through an objectstore client. ProbeS3 only checks that the bucket answers.
 * Service failures go through MapDestS3Error, which settles the code and the user's sentence,
 * attaches bucket and key, and sanitises against the secrets.
 */
#include "destination/s3.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "dataset/origin.h"
#include "destination/database_config.h"
#include "destination/file_delivery.h"
#include "destination/sanitize.h"
#include "httpc/body.h"
#include "objectstore/client.h"
#include "security/filename.h"
#include "source/config.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::destination {
namespace {

using json = nlohmann::json;

constexpr char kS3BadJSON[] = "S3 destination configuration is not valid JSON.";
constexpr char kS3KeyInvalid[] = "S3 object key is not valid.";
constexpr char kS3UploadFailed[] = "The file could not be uploaded to S3.";
// Upper bound in bytes. It applies to a normalised key or prefix and again to a key after a file
// name is appended.
constexpr size_t kS3MaxKey = 1024;

// Credentials sit beside the config, not inside it, so S3ConfigJSON never sees them.
struct S3Input {
  S3Config config;
  std::string access_key;
  std::string secret_key;
};

// Reads the fields in this order and stops at the first field the reader rejects.
Status ReadS3Fields(const source::ConfigReader& r, S3Config* c) {
  MIRELO_RETURN_IF_ERROR(r.Get("endpoint", &c->endpoint));
  MIRELO_RETURN_IF_ERROR(r.Get("region", &c->region));
  MIRELO_RETURN_IF_ERROR(r.Get("bucket", &c->bucket));
  MIRELO_RETURN_IF_ERROR(r.Get("prefix", &c->prefix));
  MIRELO_RETURN_IF_ERROR(r.Get("key", &c->key));
  MIRELO_RETURN_IF_ERROR(r.Get("path_style", &c->path_style));
  return r.Get("write_mode", &c->write_mode);
}

// Shared by keys and prefixes; key chooses whether empty is allowed and which refusal sentence is
// used. Input is trimmed and at most one leading slash is dropped, so "//a" becomes "/a" and "
// /out/a.gpkg " becomes "out/a.gpkg".
mirelo::Result<std::string> S3PathRules(std::string_view raw, bool key) {
  std::string p = strx::Trim(raw);
  if (p.starts_with('/')) p.erase(0, 1);
  // An empty prefix is allowed and stays empty, while an empty key, including a lone "/", is
  // refused.
  if (p.empty()) {
    if (key) return Fail(InvalidDestination("S3 object key is required."));
    return p;
  }
  const char* invalid = key ? kS3KeyInvalid : "S3 prefix is not valid.";
  // Whole-string checks run before the segment scan; the tests show that a tab passes while a
  // newline is refused.
  if (p.find('\\') != std::string::npos || p.size() > kS3MaxKey || strx::HasControlChar(p, true)) {
    return Fail(InvalidDestination(invalid));
  }
  // Walks every segment between slashes, empty ones included, and refuses only a segment equal to
  // ".."; "a/./b" and "a//b" pass. Example "a/../b": the segments are "a", then "..", which is
  // refused.
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string_view seg = std::string_view(p).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == "..") return Fail(InvalidDestination(invalid));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return p;
}

// Recodes a connection-normalisation failure as invalid_destination, keeping its message and
// details; an uncoded error gets a generic sentence.
encerr::Error S3ConfigError(const encerr::Error& err) {
  if (auto coded = encerr::As(err)) {
    if (coded->has_details()) {
      return encerr::Error::New("invalid_destination", coded->message(), coded->details());
    }
    return InvalidDestination(coded->message());
  }
  return InvalidDestination("S3 destination configuration is not valid.");
}

// Works on a copy of the config but writes normalised credentials back into in, and ParseS3 then
// moves them into Secrets.
mirelo::Result<S3Config> NormalizeS3(bool require_secrets, bool require_target, S3Input& in) {
  S3Config c = in.config;
  MIRELO_ASSIGN_OR_RETURN(c.prefix, NormalizeS3Prefix(c.prefix));
  // Without a target, as in the connection test, key and write_mode are emptied rather than
  // checked.
  if (require_target) {
    MIRELO_ASSIGN_OR_RETURN(c.key, NormalizeS3Key(c.key));
  } else {
    c.key.clear();
  }
  // With secrets, the objectstore connection rules settle bucket, endpoint and region together
  // with the credentials; without them only the local checks below run.
  if (require_secrets) {
    objectstore::Config conn{c.bucket, c.key, c.endpoint, c.region,
                             in.access_key, in.secret_key, c.path_style};
    auto normalized = objectstore::NormalizeConnection(std::move(conn));
    if (!normalized) return Fail(S3ConfigError(normalized.error()));
    c.bucket = normalized->bucket;
    c.endpoint = normalized->endpoint;
    c.region = normalized->region;
    in.access_key = normalized->access_key;
    in.secret_key = normalized->secret_key;
  } else {
    c.bucket = strx::Trim(c.bucket);
    if (c.bucket.empty()) return Fail(InvalidDestination("S3 bucket is required."));
    if (c.bucket.find_first_of("/\\") != std::string::npos) {
      return Fail(InvalidDestination("The bucket name is not valid."));
    }
    c.endpoint = strx::Trim(c.endpoint);
    // An endpoint the normaliser rejects is kept trimmed as given. A non-empty endpoint is then
    // replaced by its redacted form whenever that form is non-empty.
    if (auto endpoint = objectstore::NormalizeEndpoint(c.endpoint)) c.endpoint = *endpoint;
    if (!c.endpoint.empty()) {
      std::string safe = dataset::RedactURL(c.endpoint);
      if (!safe.empty()) c.endpoint = safe;
    }
    c.region = strx::Trim(c.region);
    if (c.region.empty()) c.region = "us-east-1";
  }
  if (require_target) {
    // The mode is trimmed and lowercased before SettleFileWriteMode; the tests show "replace"
    // stored as "overwrite" and "Append" refused with "append" in the details.
    c.write_mode = strx::Lower(strx::TrimSpace(c.write_mode));
    MIRELO_RETURN_IF_ERROR(SettleFileWriteMode(&c.write_mode, "S3"));
  } else {
    c.write_mode.clear();
  }
  return c;
}

encerr::Error S3NotReady() {
  return encerr::Error::New("job_not_ready", "The converted result is not ready for delivery.");
}

objectstore::Client ClientOf(const Input& input) {
  return input.s3 ? *input.s3 : objectstore::Client{};
}

}  // namespace

std::string S3ConfigJSON(const S3Config& c) {
  return source::ConfigWriter()
      .Add("endpoint", c.endpoint)
      .Add("region", c.region)
      .Add("bucket", c.bucket, false)
      .Add("prefix", c.prefix)
      .Add("key", c.key)
      .Add("path_style", c.path_style, false)
      .Add("write_mode", c.write_mode)
      .Build();
}

mirelo::Result<std::string> NormalizeS3Prefix(std::string_view prefix) {
  return S3PathRules(prefix, false);
}

mirelo::Result<std::string> NormalizeS3Key(std::string_view key) {
  return S3PathRules(key, true);
}

// Only a key ending in "/" takes the file name. Backslashes become slashes and only the last
// component is kept, so "dir\sub\roads.zip" under "out/" gives "out/roads.zip".
mirelo::Result<std::string> ResolveS3Key(std::string_view key, std::string_view filename) {
  MIRELO_ASSIGN_OR_RETURN(std::string k, NormalizeS3Key(key));
  if (!k.ends_with('/')) return k;
  std::string name(filename);
  for (char& ch : name) {
    if (ch == '\\') ch = '/';
  }
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  name = security::SanitizeFilename(name);
  // A name that sanitises to "upload" is refused; the tests reach this with an empty file name.
  if (name == "upload") {
    return Fail(InvalidDestination("S3 object key ending with / needs the converted filename."));
  }
  std::string out = k + name;
  // Length is checked again after appending: 1020 'k's plus "/" passes NormalizeS3Key at 1021
  // bytes, but adding "roads.gpkg" makes 1031, which is over 1024.
  if (out.size() > kS3MaxKey) return Fail(InvalidDestination(kS3KeyInvalid));
  return out;
}

std::string ContentTypeForName(std::string_view name) {
  // Only the part after the last slash is examined, so "dir.gpkg/readme" has no extension. The
  // extension is lowercased, so "A.JSON" maps like ".json".
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = strx::Lower(base.substr(dot));
  if (ext == ".geojson" || ext == ".json") return "application/geo+json";
  if (ext == ".gpkg") return "application/geopackage+sqlite3";
  if (ext == ".csv") return "text/csv";
  if (ext == ".kml") return "application/vnd.google-earth.kml+xml";
  if (ext == ".gml") return "application/gml+xml";
  if (ext == ".tif" || ext == ".tiff") return "image/tiff";
  if (ext == ".zip") return "application/zip";
  return "application/octet-stream";
}

mirelo::Result<Parsed> ParseS3(std::string_view configuration, bool require_secrets,
                               bool require_target) {
  S3Input in;
  auto read = ReadDatabaseConfig(configuration, kS3BadJSON,
                                 [&](const source::ConfigReader& r) -> Status {
                                   MIRELO_RETURN_IF_ERROR(ReadS3Fields(r, &in.config));
                                   MIRELO_RETURN_IF_ERROR(r.Get("access_key", &in.access_key));
                                   return r.Get("secret_key", &in.secret_key);
                                 });
  // On each failure path, the credentials are moved out of in into a Secrets and cleared there
  // before returning.
  auto wipe = [&] {
    Secrets s;
    s.access_key = std::move(in.access_key);
    s.secret_key = std::move(in.secret_key);
    s.Clear();
  };
  if (!read) {
    wipe();
    return Fail(read.error());
  }
  auto config = NormalizeS3(require_secrets, require_target, in);
  if (!config) {
    wipe();
    return Fail(config.error());
  }
  Parsed out;
  // The stored spec carries only S3ConfigJSON output and never the credentials, which leave
  // through out.secrets.
  out.spec = Spec{"s3", "", S3ConfigJSON(*config)};
  out.secrets.access_key = std::move(in.access_key);
  out.secrets.secret_key = std::move(in.secret_key);
  return out;
}

// Decodes the stored form with require_secrets false, so only the local bucket, endpoint and
// region rules apply and no credential fields are read.
mirelo::Result<S3Config> DecodeS3(const Spec* spec, bool require_target) {
  if (spec == nullptr) return Fail(InvalidDestination("S3 destination is required."));
  S3Input in;
  MIRELO_RETURN_IF_ERROR(ReadDatabaseConfig(
      spec->configuration, kS3BadJSON,
      [&](const source::ConfigReader& r) { return ReadS3Fields(r, &in.config); }));
  return NormalizeS3(false, require_target, in);
}

encerr::Error MapDestS3Error(const encerr::Error& err, const Secrets& secrets,
                             std::string_view bucket, std::string_view key) {
  // An error without a code is first passed through objectstore::MapError. If it still has no
  // code, code and message stay empty and fall into the generic branch.
  std::optional<encerr::Error> coded = encerr::As(err);
  if (!coded) coded = encerr::As(objectstore::MapError(err));
  std::string code = coded ? coded->code() : "";
  std::string message = coded ? coded->message() : "";
  const std::string lower = strx::Lower(message);
  if (code == "timeout" || code == "invalid_s3" || code == "url_not_allowed" ||
      code == "job_not_ready" || code == "s3_object_exists" || code == "invalid_destination" ||
      code == "runtime_unavailable") {
    // kept as they are
  } else if (code == "s3_not_found") {
    // The sentence depends on whether the original message mentions "bucket", case-insensitively.
    message = lower.find("bucket") != std::string::npos ? "The S3 bucket was not found."
                                                        : "The S3 object was not found.";
  } else if (code == "s3_unreachable") {
    message = "Could not connect to the S3 endpoint.";
  } else if (code == "s3_access_denied") {
    // In the tests, a 403 InvalidAccessKeyId from the service becomes the authentication sentence;
    // any other denial reads as a write-permission refusal.
    message = lower.find("authentication failed") != std::string::npos
                  ? "S3 authentication failed. Check the access key and secret key."
                  : "S3 denied permission to write this object.";
  } else {
    code = "s3_upload_failed";
    message = kS3UploadFailed;
  }
  // Details always carry bucket and key, even the empty key from ProbeS3, and SanitizeError
  // receives the secrets and the generic upload sentence.
  encerr::Error out = encerr::Error::New(
      code, message, json{{"bucket", std::string(bucket)}, {"key", std::string(key)}});
  return SanitizeError(out, kS3UploadFailed, secrets);
}

mirelo::Result<Result> DeliverS3(const ctx::Context& ctx, const Spec& spec,
                                 const Secrets& secrets, const Input& input) {
  // Readiness is checked before any decoding, so a blank or whitespace-only output path gives
  // job_not_ready even with a bad configuration.
  if (strx::TrimSpace(input.output_path).empty()) return Fail(S3NotReady());
  MIRELO_ASSIGN_OR_RETURN(S3Config config, DecodeS3(&spec, true));
  std::string name = DeliveredName(input);
  MIRELO_ASSIGN_OR_RETURN(std::string key, ResolveS3Key(config.key, name));
  // Credentials are checked after key resolution, so a bad key is reported before missing secrets.
  if (secrets.access_key.empty() || secrets.secret_key.empty()) {
    return Fail(InvalidDestination("S3 access key and secret key are required."));
  }
  MIRELO_ASSIGN_OR_RETURN(OutputBody out_body, OpenOutputBody(input.output_path, S3NotReady()));
  objectstore::Config conn{config.bucket,      key,
                           config.endpoint,    config.region,
                           secrets.access_key, secrets.secret_key,
                           config.path_style};
  // The last argument allows replacing an existing object only when the settled mode is
  // "overwrite"; the tests show "create" refusing a second upload with s3_object_exists.
  Status up = ClientOf(input).Upload(ctx, out_body.body, out_body.size,
                                     ContentTypeForName(name), conn,
                                     config.write_mode == "overwrite");
  if (!up) return Fail(MapDestS3Error(up.error(), secrets, config.bucket, key));
  Result out;
  out.type = "s3";
  out.bucket = config.bucket;
  out.key = key;
  out.write_mode = config.write_mode;
  return out;
}

mirelo::Result<ProbeResult> ProbeS3(const ctx::Context& ctx, const Spec& spec,
                                    const Secrets& secrets, const Input& input) {
  // Decoded without a target, so key and write_mode are ignored and the bucket is checked with an
  // empty key.
  MIRELO_ASSIGN_OR_RETURN(S3Config config, DecodeS3(&spec, false));
  if (secrets.access_key.empty() || secrets.secret_key.empty()) {
    return Fail(InvalidDestination("S3 access key and secret key are required."));
  }
  objectstore::Config conn{config.bucket,      "",
                           config.endpoint,    config.region,
                           secrets.access_key, secrets.secret_key,
                           config.path_style};
  Status reached = ClientOf(input).HeadBucket(ctx, conn);
  if (!reached) {
    encerr::Error err = MapDestS3Error(reached.error(), secrets, config.bucket, "");
    // The generic upload sentence does not fit a connection test, so it is swapped for a
    // reach-the-bucket sentence and sanitised again.
    if (err.code() == "s3_upload_failed") err.set_message("Could not reach the S3 bucket.");
    return Fail(SanitizeError(err, "Could not reach the S3 bucket.", secrets));
  }
  return ProbeResult{"s3", "Reached bucket " + config.bucket + "."};
}

}  // namespace mirelo::destination
