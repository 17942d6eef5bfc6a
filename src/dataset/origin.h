// Origin: where a conversion job's dataset came from, and the helpers that
// build and clean the location texts stored in it.
#ifndef MIRELO_DATASET_ORIGIN_H_
#define MIRELO_DATASET_ORIGIN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"

namespace mirelo::dataset {

struct Origin {
  std::string kind;          // importer kind: "upload", "s3", "hub", ...
  std::string source_id;     // saved source definition that was read
  std::string url;           // credentials removed, or an S3/Azure location
  std::string content_type;  // as the sending server reported it
  std::string service_url;   // endpoint a layer was read from
  std::optional<int64_t> layer_id;  // written whenever set, 0 included
  std::string layer_name;
  std::string bucket;        // S3 bucket or Azure Blob container
  std::string key;           // S3 object key or blob name
  std::string endpoint;      // object-store endpoint, credentials removed
  std::string region;
  std::string account;       // Azure storage account
  std::string dataset;       // hub dataset name
  std::string version;       // hub dataset version
  int64_t folder = 0;        // hub folder number; 0 is not written
  std::string schema;
  std::string table;
  std::string workspace;

  // A copy safe to show to clients: url, endpoint and service_url lose
  // user information, query and fragment. A url or endpoint that is not a
  // URL with scheme and host is kept, but still loses any user information
  // in its authority ("user:pass@host:9000" becomes "host:9000"); a
  // service_url that is not such a URL is dropped.
  Origin Public() const;

  bool operator==(const Origin&) const = default;
};

// JSON keys kind, source_id, url, content_type, service_url, layer_id,
// layer_name, bucket, key, endpoint, region, account, dataset, version,
// folder, schema, table, workspace; all but kind left out when empty.
nlohmann::json OriginToJSON(const Origin& origin);
// Keys match ignoring ASCII case; a value of the wrong type is an error.
Result<Origin> OriginFromJSON(const nlohmann::json& value);

// A job's dataset as other services see it.
struct Dataset {
  std::string job_id;
  Origin origin;
  std::string kind;  // "vector", "raster", ...; left out when empty
  std::string path;  // local path in the job directory; never written
};

// {"job_id", "origin", "kind"?}
nlohmann::json DatasetToJSON(const Dataset& dataset);

// scheme://host[:port]/path of a URL reference: user information, query
// and fragment removed. Empty text when the text does not parse or has no
// scheme or host.
std::string RedactURL(std::string_view text);

// "s3://bucket/key" (both trimmed, one leading slash of the key dropped);
// empty text when either part ends up empty.
std::string S3ObjectURL(std::string_view bucket, std::string_view key);

// "azure://account/container/blob" (all trimmed, one leading slash of the
// blob dropped); empty text when any part ends up empty.
std::string AzureBlobURL(std::string_view account, std::string_view container,
                         std::string_view blob);

}  // namespace mirelo::dataset

#endif  // MIRELO_DATASET_ORIGIN_H_
