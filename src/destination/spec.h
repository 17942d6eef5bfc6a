// How a destination is written down: the definition (Spec), the credentials
// split off it (Secrets), what one delivery is given (Input) and what it
// reports (Result), with the parsing and display rules shared by every kind.
//
// Every function here is stateless and may be called from any thread.
#ifndef MIRELO_DESTINATION_SPEC_H_
#define MIRELO_DESTINATION_SPEC_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"
#include "blobstore/client.h"
#include "objectstore/client.h"

namespace mirelo::logx {
class Logger;
}
namespace mirelo::gdal {
class Runtime;
}
namespace mirelo::gdrive {
class API;
}

namespace mirelo::destination {

// A destination definition. After parsing, type is the lower-case kind key
// and configuration holds the kind's normalised settings without any
// credential (compact JSON text; empty when there is none).
struct Spec {
  std::string type;
  std::string destination_id;
  std::string configuration;
  bool operator==(const Spec&) const = default;
};

// {"type", "destination_id"?, "configuration"?}; the configuration is
// embedded as JSON (an unparsable text is left out).
nlohmann::json SpecToJSON(const Spec& spec);
// Reads a definition as a client sent it; keys match ignoring case. A
// non-object, or a type or id that is not a string, is "invalid_destination".
mirelo::Result<Spec> SpecFromJSON(const nlohmann::json& value);

// The credentials of one destination; never serialised with a Spec.
struct Secrets {
  std::string password;
  std::string access_key;
  std::string secret_key;
  std::string private_key;
  std::string passphrase;
  std::map<std::string, std::string> headers;

  // Empties every text (overwriting the bytes first) and drops the headers.
  void Clear();
  // Every secret value: the five texts in field order, then the header
  // values; empty values are skipped.
  std::vector<std::string> Values() const;
  bool operator==(const Secrets&) const = default;
};

// What one delivery or connection test is given besides the Spec.
// Connector clients of kinds not built yet (object storage, Azure Blob,
// Drive, the webhook HTTP client) join this record with their kinds.
struct Input {
  std::string job_dir;
  std::string output_path;
  std::string filename;
  std::string dataset_kind;
  std::string format;
  const gdal::Runtime* runtime = nullptr;  // may be null
  std::string run_id;
  // Set in "shared" deployments, where strangers sign up: hosts a user
  // names (webhook URLs, SFTP servers) then pass the strict address guard
  // instead of the lighter one, so loopback and private networks stay out
  // of reach.
  bool strict_guard = false;
  // The S3 client settings of the registered S3 importer (its time-outs and
  // any injected engine); unset: the client's defaults.
  std::optional<objectstore::Client> s3;
  // The same for Azure Blob (the registered Azure Blob importer's client).
  std::optional<blobstore::Client> azureblob;
  // The Drive client; null when Drive is not configured.
  std::shared_ptr<const gdrive::API> drive;
  std::shared_ptr<logx::Logger> log;  // null: nothing is logged
};

// What one delivery reports; stored with the job under "delivery".
struct Result {
  std::string type;
  std::string host;
  std::string database;
  std::string schema;
  std::string table;
  std::string write_mode;
  std::string bucket;
  std::string key;
  std::string path;
  std::string dataset;
  std::string version;
  int64_t folder = 0;
  std::string mode;
  std::string workspace;
  std::string store;
  std::string layer;
  std::string wms_url;
  std::string wfs_url;
  std::string title;
  std::string resource_name;
  int64_t resource_id = 0;
  std::string resource_url;
  std::string upload_id;
  int64_t status_code = 0;
  std::optional<int64_t> duration_ms;
  std::string filename;
  std::string format;
  int64_t size = 0;
  // A file inside the job that replaces the job's result; never written.
  std::string local_path;
  bool operator==(const Result&) const = default;
};

// "type" always, every other key only when set.
nlohmann::json ResultToJSON(const Result& result);
mirelo::Result<Result> ResultFromJSON(const nlohmann::json& value);

// The answer of a connection test.
struct ProbeResult {
  std::string type;
  std::string message;
};
nlohmann::json ProbeResultToJSON(const ProbeResult& probe);

// The spec {"type": "download"}.
Spec Default();

// The kind key of a type: trimmed and lower-cased.
std::string KindKey(std::string_view type);
// True for the sixteen kind keys.
bool KnownKind(std::string_view kind_key);
// True when the kind takes vector datasets only.
bool VectorOnlyKind(std::string_view kind_key);

struct Parsed {
  Spec spec;
  Secrets secrets;
};

// The destination of a conversion run: the target required, credentials
// required. signed_in is true exactly when the request carries a user.
mirelo::Result<Parsed> Parse(const Spec* spec, bool signed_in);
// A connection-level definition (tests, listings, saved destinations).
mirelo::Result<Parsed> ParseConnection(const Spec* spec, bool signed_in,
                               bool require_secrets);
// The shared parser behind both.
mirelo::Result<Parsed> ParseWith(const Spec* spec, bool signed_in, bool require_secrets,
                         bool require_target);

// The display form: never fails, never carries credentials. Null in, null
// out.
std::optional<Spec> Public(const Spec* spec);
// Whether a kind may be saved (14 kinds; not download, not duckdb).
bool Savable(std::string_view type);
// The credentials a saved destination of the parsed spec's kind keeps.
mirelo::Result<Secrets> NormalizeStoredSecrets(const Spec* spec, const Secrets& secrets);
// The credentials of an updated saved destination.
Secrets MergeSecrets(const Secrets& stored, const Secrets& incoming);

// "destination_unavailable" "This destination type is not available yet."
// {"type": type}: the answer for a kind whose connector is not part of this
// build.
encerr::Error Unavailable(std::string_view type);

// "invalid_destination" with the message (and details, when given): the
// common refusal of the kinds' configuration rules.
encerr::Error InvalidDestination(std::string message);
encerr::Error InvalidDestination(std::string message, const nlohmann::json& details);

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_SPEC_H_
