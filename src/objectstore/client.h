// The S3 client: download one object under a byte cap, test an object,
// upload one object (create-only unless asked to overwrite) and check a
// bucket, over the server's HTTP client engine with SigV4 signing. Every
// connection passes the strict address guard unless an engine configuration
// is injected. Failures are coded errors with a sentence the user can act
// on (MapError); none carries a credential or a request URL.
#ifndef MIRELO_OBJECTSTORE_CLIENT_H_
#define MIRELO_OBJECTSTORE_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ctx/context.h"
#include "encerr/result.h"
#include "httpc/body.h"
#include "httpc/client.h"
#include "objectstore/settings.h"
#include "security/guard.h"

namespace mirelo::objectstore {

inline constexpr int64_t kDefaultMaxBytes = 268435456;  // 256 MiB

// Settings of one use of the package; zero fields take their defaults. A
// plain value: operations may run on many threads at once.
struct Client {
  // Switches the address guard off (no preflight, plain dialling).
  bool allow_private = false;
  int64_t max_bytes = 0;                         // 256 MiB
  std::chrono::milliseconds timeout{0};          // 600 s without a deadline
  std::chrono::milliseconds connect_timeout{0};  // 10 s, also TLS
  std::chrono::milliseconds header_timeout{0};   // 30 s
  security::LookupIP lookup;                     // empty: system resolver
  // A prepared engine configuration used unchanged for every request (its
  // guard replaces the preflight's resolver check too: tests inject one).
  std::optional<httpc::Options> http;

  // Refuses an endpoint that is not an http(s) URL ("invalid_s3") or whose
  // host the guard blocks; nothing is checked for an empty endpoint.
  Status Preflight(const ctx::Context& c, std::string_view endpoint) const;
  // Writes the object into fd and returns its content type (empty when the
  // service sent none). On failure fd keeps what was written.
  Result<std::string> Download(const ctx::Context& c, int fd,
                               const Config& config) const;
  // False without error for a missing key; "s3_not_found" for a missing
  // bucket.
  Result<bool> ObjectExists(const ctx::Context& c, const Config& config) const;
  // body must be replayable (it is read for the payload hash, then sent and
  // maybe sent again). size below zero: unknown. Without overwrite an
  // existing object gives "s3_object_exists" {bucket, key}.
  Status Upload(const ctx::Context& c, std::shared_ptr<httpc::BodySource> body,
                int64_t size, std::string_view content_type,
                const Config& config, bool overwrite) const;
  Status HeadBucket(const ctx::Context& c, const Config& config) const;
  // Creates the bucket (test set-up of peers).
  Status CreateBucket(const ctx::Context& c, const Config& config) const;
};

// The coded error of any failure of this package (see the table in
// client.cc); a coded error passes unchanged.
encerr::Error MapError(const encerr::Error& err);
// The service's error code and HTTP status carried by a failed request;
// empty text and 0 for any other error.
std::string AWSCode(const encerr::Error& err);
int HTTPStatus(const encerr::Error& err);
// True for a transport failure of the connection kind (refused, reset, no
// such host, TLS, dial), by error tag or by text.
bool Unreachable(const encerr::Error& err);

// The failure of a request the service answered with an error status and
// code (tests build canned answers with it).
encerr::Error ServiceError(int status, std::string_view code);

}  // namespace mirelo::objectstore

#endif  // MIRELO_OBJECTSTORE_CLIENT_H_
