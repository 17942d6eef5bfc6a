// The server's configuration, read once at start from the environment
// (which environment files may have filled first, see envfile.h).
//
// Every value is trimmed. A number, duration or switch that does not parse
// takes its default; numbers and durations out of range move to the nearest
// bound. Only these stop Load (the first in this order):
//   MIRELO_DATA_DIR cannot be made absolute   "MIRELO_DATA_DIR: <cause>"
//   the GDAL image is a "latest" tag          "GDAL_IMAGE must be pinned to an exact version, not latest"
//   an unknown deployment kind                "MIRELO_DEPLOYMENT must be shared, dedicated, or onsite"
//   a public URL that is not http(s) with a host
//                                             "MIRELO_PUBLIC_URL must be an absolute http(s) URL"
//   kind "shared" without a public URL        "MIRELO_PUBLIC_URL is required when MIRELO_DEPLOYMENT=shared (...)"
//   an unknown GDAL engine                    "MIRELO_GDAL_ENGINE must be docker or sandbox"
//
// Readers: text settings take the trimmed value or their default when it is
// empty; integers are base 10 (ParseInt); durations use timex::ParseDuration
// ("90s", "1m30s"; a bare number other than 0 is not a duration); switches
// accept 1/true/yes/on and 0/false/no/off in any letter case.
//
// Credentials (secret_key, smtp_password, google_client_secret,
// bootstrap_admin_password, llm.api_key) must never be logged or shown.
#ifndef MIRELO_CONFIG_CONFIG_H_
#define MIRELO_CONFIG_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"

namespace mirelo::config {

using Duration = std::chrono::nanoseconds;

// How the server is run: "onsite" (default), "dedicated" or "shared".
// "onsite" and "dedicated" are self-hosted; in "shared" users sign
// themselves up. The empty kind reads as "onsite".
class Deployment {
 public:
  static constexpr std::string_view kOnsite = "onsite";
  static constexpr std::string_view kDedicated = "dedicated";
  static constexpr std::string_view kShared = "shared";

  Deployment() = default;
  // No check; use ParseDeployment for outside input.
  explicit Deployment(std::string kind) : kind_(std::move(kind)) {}

  const std::string& kind() const { return kind_; }
  // The kind, or "onsite" when empty.
  std::string OrDefault() const;
  bool IsSelfHosted() const;
  bool IsShared() const { return OrDefault() == kShared; }

  friend bool operator==(const Deployment& a, const Deployment& b) {
    return a.OrDefault() == b.OrDefault();
  }

 private:
  std::string kind_;
};

// Trimmed and lower-cased; "onsite", "shared" or "dedicated", else an error
// (the empty text included).
Result<Deployment> ParseDeployment(std::string_view text);

// The language-model client.
struct LLMConfig {
  bool enabled = false;                  // MIRELO_LLM_ENABLED, off
  std::string api_key;                   // MIRELO_LLM_API_KEY, else OPENAI_API_KEY
  std::string model = "gpt-4o-mini";     // MIRELO_LLM_MODEL
  std::string base_url = "https://api.openai.com/v1";  // MIRELO_LLM_BASE_URL
  Duration timeout = std::chrono::minutes(2);  // MIRELO_LLM_TIMEOUT, >= 5s
};

// The pinned default GDAL image (tag and digest).
extern const char kDefaultGDALImage[];

// Every field with its variable, default and bounds. "bytes" fields that
// read MiB are stored as bytes (MiB * 1,048,576). A byte limit of 0 sets no
// limit of its own.
struct Config {
  Deployment deployment;            // MIRELO_DEPLOYMENT, "onsite"
  std::string public_url;           // MIRELO_PUBLIC_URL, empty; no query, fragment or trailing "/"
  std::string listen_addr;          // MIRELO_LISTEN_ADDR, "127.0.0.1:8080"
  std::string data_dir;             // MIRELO_DATA_DIR, "./data"; absolute and cleaned
  std::int64_t max_upload_bytes = 0;  // MIRELO_MAX_UPLOAD_MB, 256; >= 1 MiB
  Duration job_ttl{};               // MIRELO_JOB_TTL, 1h; >= 60s
  Duration body_idle_timeout{};     // MIRELO_BODY_IDLE_TIMEOUT, 5s; 1s to 5m
  std::string gdal_image;           // GDAL_IMAGE, else MIRELO_GDAL_IMAGE; kDefaultGDALImage
  std::string docker_bin;           // MIRELO_DOCKER, "docker"
  Duration gdal_timeout{};          // MIRELO_GDAL_TIMEOUT, 2m; >= 5s
  std::string container_memory;     // MIRELO_CONTAINER_MEMORY, "2g"
  std::string container_cpus;       // MIRELO_CONTAINER_CPUS, "2"
  std::int64_t container_pids = 0;  // MIRELO_CONTAINER_PIDS, 128; >= 32
  // MIRELO_GDAL_PULL, on: empty, 1, true, yes, always give on; every other
  // word (the word "on" included) gives off.
  bool pull_image = true;
  std::int64_t max_zip_files = 0;   // MIRELO_MAX_ZIP_FILES, 256; >= 1
  std::int64_t max_uncompressed = 0;  // MIRELO_MAX_UNCOMPRESSED_MB, 1024; >= 1 MiB; bytes
  std::string log_level;            // MIRELO_LOG_LEVEL, "info" (see logx::ParseLevel)

  bool url_import_enabled = true;        // MIRELO_URL_IMPORT_ENABLED, on
  std::int64_t url_download_max_bytes = 0;  // MIRELO_URL_DOWNLOAD_MAX_BYTES, 0; >= 0
  Duration url_connect_timeout{};        // MIRELO_URL_CONNECT_TIMEOUT, 10s; >= 1s
  Duration url_download_timeout{};       // MIRELO_URL_DOWNLOAD_TIMEOUT, 2m; >= 5s
  Duration url_header_timeout{};         // MIRELO_URL_HEADER_TIMEOUT, 30s; >= 1s
  std::int64_t url_max_redirects = 0;    // MIRELO_URL_MAX_REDIRECTS, 5; >= 1

  bool feature_server_enabled = true;    // MIRELO_FEATURESERVER_IMPORT_ENABLED, on
  Duration feature_server_timeout{};     // MIRELO_FEATURESERVER_TIMEOUT, 10m; >= 30s
  std::int64_t feature_server_max_features = 0;  // MIRELO_FEATURESERVER_MAX_FEATURES, 2000000; >= 1
  std::int64_t feature_server_max_bytes = 0;     // MIRELO_FEATURESERVER_MAX_BYTES, 0; >= 0
  std::int64_t snowflake_max_features = 0;  // MIRELO_SNOWFLAKE_MAX_FEATURES, 2000000; >= 1

  bool s3_import_enabled = true;         // MIRELO_S3_IMPORT_ENABLED, on
  Duration s3_timeout{};                 // MIRELO_S3_TIMEOUT, 10m; >= 30s
  std::int64_t s3_max_bytes = 0;         // MIRELO_S3_MAX_BYTES, 0; >= 0

  bool azure_blob_import_enabled = true;  // MIRELO_AZURE_BLOB_IMPORT_ENABLED, on
  Duration azure_blob_timeout{};          // MIRELO_AZURE_BLOB_TIMEOUT, 10m; >= 30s
  std::int64_t azure_blob_max_bytes = 0;  // MIRELO_AZURE_BLOB_MAX_BYTES, 0; >= 0

  std::string google_client_id;          // MIRELO_GOOGLE_CLIENT_ID
  std::string google_client_secret;      // MIRELO_GOOGLE_CLIENT_SECRET (credential)
  Duration google_drive_timeout{};       // MIRELO_GOOGLE_DRIVE_TIMEOUT, 10m; no bounds
  std::int64_t google_drive_max_bytes = 0;  // MIRELO_GOOGLE_DRIVE_MAX_BYTES, 0; no bounds

  bool qfield_sync_enabled = true;       // MIRELO_QFIELD_SYNC_ENABLED, on
  bool mergin_sync_enabled = true;       // MIRELO_MERGIN_SYNC_ENABLED, on
  std::string qfieldcloud_cli;           // MIRELO_QFIELDCLOUD_CLI; empty: runtime default
  std::string geodiff_bin;               // MIRELO_GEODIFF_BIN; empty: runtime default
  std::string mergin_python;             // MIRELO_MERGIN_PYTHON; empty: runtime default
  std::string mergin_dbsync;             // MIRELO_MERGIN_DBSYNC; empty: runtime default
  Duration sync_timeout{};               // MIRELO_SYNC_TIMEOUT, 10m; >= 30s
  Duration sync_list_timeout{};          // MIRELO_SYNC_LIST_TIMEOUT, 1m; >= 20s

  LLMConfig llm;                         // MIRELO_LLM_*

  std::string bootstrap_admin_username;  // MIRELO_BOOTSTRAP_ADMIN_USERNAME
  std::string bootstrap_admin_password;  // MIRELO_BOOTSTRAP_ADMIN_PASSWORD (credential)
  std::string bootstrap_admin_name;      // MIRELO_BOOTSTRAP_ADMIN_NAME (display name)
  std::vector<std::string> superadmin_usernames;  // MIRELO_SUPERADMIN_USERNAMES, comma-separated
  Duration session_ttl{};                // MIRELO_SESSION_TTL, 24h; >= 1h
  bool cookie_secure = true;             // MIRELO_COOKIE_SECURE; on unless the kind is "shared"
  std::string secret_key;                // MIRELO_SECRET_KEY (credential; its form is checked at start)

  std::string smtp_host;                 // MIRELO_SMTP_HOST
  std::int64_t smtp_port = 0;            // MIRELO_SMTP_PORT, 587; no bounds
  std::string smtp_username;             // MIRELO_SMTP_USERNAME
  std::string smtp_password;             // MIRELO_SMTP_PASSWORD (credential)
  std::string smtp_tls_mode;             // MIRELO_SMTP_TLS, "starttls"
  std::string smtp_from;                 // MIRELO_SMTP_FROM
  std::string smtp_from_name;            // MIRELO_SMTP_FROM_NAME, "Quarvel"

  bool raster_processing_enabled = false;  // MIRELO_RASTER_PROCESSING_ENABLED, off
  std::string qgis_server_url;           // MIRELO_QGIS_SERVER_URL
  std::string qgis_data_dir;             // MIRELO_QGIS_DATA_DIR
  Duration qgis_timeout{};               // MIRELO_QGIS_TIMEOUT, 15s; >= 2s
  std::int64_t qgis_max_width = 0;       // MIRELO_QGIS_MAX_WIDTH, 2048; 64..4096
  std::int64_t qgis_max_height = 0;      // MIRELO_QGIS_MAX_HEIGHT, 2048; 64..4096
  std::int64_t qgis_concurrency = 0;     // MIRELO_QGIS_CONCURRENCY, 2; 1..8
  std::string qgis_container;            // MIRELO_QGIS_CONTAINER, "quarvel-qgis"
  std::string qgis_python;               // MIRELO_QGIS_PYTHON

  // How GDAL tools are run: "docker" (default; the Docker CLI and
  // gdal_image) or "sandbox" (bubblewrap over gdal_rootfs). MIRELO_GDAL_ENGINE,
  // trimmed and lower-cased; any other value stops Load.
  std::string gdal_engine;
  std::string gdal_rootfs;               // MIRELO_GDAL_ROOTFS, "/var/cache/quarvel/gdal-rootfs"

  bool IsSelfHosted() const { return deployment.IsSelfHosted(); }
  // Client id, client secret and public URL all set.
  bool GoogleDriveConfigured() const;
  // PublicURL + "/auth/google-drive/callback"; empty without a public URL.
  std::string GoogleDriveCallbackURL() const;
};

// Looks up one variable: nullopt when it is not set at all.
using Lookup = std::function<std::optional<std::string>(const std::string&)>;

// Reads the configuration from the process environment.
Result<Config> Load();
// Reads it through lookup (tests hand in a table).
Result<Config> Load(const Lookup& lookup);

// Normalises MIRELO_PUBLIC_URL: empty stays empty; otherwise an absolute
// http or https URL with a host (scheme lower-cased), without query,
// fragment or trailing "/". Fails on anything else.
Result<std::string> ParsePublicURL(std::string_view text);

// Comma-separated list, each part trimmed, empty parts dropped.
std::vector<std::string> SplitCSV(std::string_view raw);

}  // namespace mirelo::config

#endif  // MIRELO_CONFIG_CONFIG_H_
