// The "s3" adapter: downloads one object from AWS S3 or an S3-compatible
// endpoint into the job's input directory, names it from its key and first
// bytes, and identifies it. The protocol work is the objectstore client's.
#ifndef MIRELO_IMPORTERS_S3_H_
#define MIRELO_IMPORTERS_S3_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "importers/adapter.h"
#include "objectstore/client.h"

namespace mirelo::importers {

struct S3Options {
  bool disable = false;
  // Skip the address guard. Never set by the server.
  bool allow_private = false;
  int64_t max_bytes = 0;                         // zero: 256 MiB
  std::chrono::milliseconds timeout{0};          // zero: 600 s
  std::chrono::milliseconds connect_timeout{0};  // zero: 10 s
  std::chrono::milliseconds header_timeout{0};   // zero: 30 s
  security::LookupIP lookup;
  // An engine configuration replacing the guarded one (tests inject a
  // guard here). Never set by the server.
  std::optional<httpc::Options> http;
};

class S3 final : public Adapter {
 public:
  S3() = default;
  explicit S3(S3Options options) : options_(std::move(options)) {}
  importers::Descriptor Descriptor() const override;
  std::string Kind() const override { return "s3"; }
  // Downloads req.s3 into a temporary "s3-*" file of the input directory
  // (removed on every failure), renames it to its chosen name and
  // identifies it.
  Outcome Materialize(const ctx::Context& c, const Request& req) const override;
  // The objectstore client with this adapter's settings.
  objectstore::Client Client() const;
  const S3Options& options() const { return options_; }

 private:
  S3Options options_;
};

// The file name of a downloaded object: the key's last part ("\" counts as
// a separator) sanitised, given the sniffed extension when it has none;
// "download" plus the sniffed or content-type extension when the key gives
// no usable name (empty or "upload").
std::string ChooseS3Filename(std::string_view key, std::string_view content_type,
                             const std::string& path);

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_S3_H_
