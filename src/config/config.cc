/*
 * Turns environment settings into a Config. Load reads each variable through a Reader over a
 * Lookup, so tests can pass a table, while Load() with no argument reads the process environment.
 * Values are trimmed, text falls back to its default when blank, and numbers, durations or
 * switches that do not parse take their defaults. A few checks stop loading, reported in the order
 * they run; the remaining numbers and durations are then moved into their bounds before the Config
 * is returned. ParseDeployment, ParsePublicURL and SplitCSV are also declared for use outside
 * Load.
 */
#include "config/config.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/parse.h"
#include "encerr/quote.h"
#include "security/url.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"
#include "strx/utf8.h"
#include "timex/duration.h"

namespace mirelo::config {

using encerr::Error;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Pinned by tag and digest, so it passes the "latest" check in Load; it is used only when both
// image variables are unset or blank.
const char kDefaultGDALImage[] =
    "ghcr.io/quarvel/quarvel-gdal:3.13.3-1@sha256:"
    "4f2c8e1a9b7d3c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f9a0b1c2d3e4f5a6";

// An empty kind reads as onsite, so a default-constructed Deployment is self-hosted and equals
// Deployment("onsite").
std::string Deployment::OrDefault() const {
  return kind_.empty() ? std::string(kOnsite) : kind_;
}

bool Deployment::IsSelfHosted() const {
  const std::string k = OrDefault();
  return k == kOnsite || k == kDedicated;
}

// Surrounding space is trimmed and letters are lower-cased before matching, so " Shared " yields
// kind "shared". The error quotes the text as given, and empty or blank text fails.
Result<Deployment> ParseDeployment(std::string_view text) {
  const std::string k = strx::Lower(strx::TrimUnicodeSpace(text));
  if (k == Deployment::kOnsite || k == Deployment::kShared ||
      k == Deployment::kDedicated) {
    return Deployment(k);
  }
  return Fail(Error("unknown deployment " + encerr::Quote(text)));
}

// Blank values count as unset, so whitespace alone in any of the three keeps the integration off.
bool Config::GoogleDriveConfigured() const {
  return !strx::TrimUnicodeSpace(google_client_id).empty() &&
         !strx::TrimUnicodeSpace(google_client_secret).empty() &&
         !strx::TrimUnicodeSpace(public_url).empty();
}

std::string Config::GoogleDriveCallbackURL() const {
  std::string_view base = strx::TrimUnicodeSpace(public_url);
  if (base.empty()) return "";
  std::string out(public_url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out + "/auth/google-drive/callback";
}

// Splits on every comma, trims each part and drops empty ones: " a, ,b," gives "a" and "b". The
// blank middle part and the empty part after the last comma are both discarded.
std::vector<std::string> SplitCSV(std::string_view raw) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = raw.find(',', start);
    std::string_view part = strx::TrimUnicodeSpace(raw.substr(
        start, comma == std::string_view::npos ? std::string_view::npos
                                               : comma - start));
    if (!part.empty()) out.emplace_back(part);
    // The part after the last comma is handled before the loop ends, so text without commas yields
    // one item.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<std::string> ParsePublicURL(std::string_view text) {
  const std::string_view s = strx::TrimUnicodeSpace(text);
  // A blank setting means no public URL and is not an error.
  if (s.empty()) return std::string();
  const Error bad("MIRELO_PUBLIC_URL must be an absolute http(s) URL");
  auto parsed = security::ParseURL(s);
  if (!parsed) return Fail(bad);
  security::URL u = std::move(*parsed);
  // The URL needs an http or https scheme, must not be opaque, and must carry a host with a
  // non-empty hostname. Anything else gets the single fixed error, never the parser's own.
  if ((u.scheme != "http" && u.scheme != "https") || !u.opaque.empty() ||
      u.host.empty() || u.omit_host || u.Hostname().empty()) {
    return Fail(bad);
  }
  // The canonical origin and base path: no query, fragment or trailing "/".
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();
  u.raw_fragment.clear();
  std::string out = u.String();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

namespace {

// Lexical clean-up of a slash-separated path: no "." parts, no ".." that
// can be resolved, no doubled or trailing "/".
std::string CleanPath(std::string_view path) { return storage::CleanJoin({path}); }

// Absolute paths are only cleaned. Relative ones are joined to the working directory first, so
// "./data" under "/srv" becomes "/srv/data".
Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::string cwd(4096, '\0');
  // getcwd fails with ERANGE when the buffer is too small, so the buffer doubles from 4096 bytes
  // until the path fits. Any other failure stops with a "getwd:" message.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) {
      return Fail(Error(std::string("getwd: ") + std::strerror(errno)));
    }
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the string back to the path's length so that the trailing NUL bytes are not joined into
  // the path.
  cwd.resize(std::strlen(cwd.c_str()));
  return CleanPath(cwd + "/" + std::string(path));
}

// Holds a reference to the lookup, so it must not outlive it; here it lives only inside Load.
// Every getter goes through Raw, so a variable that is set but blank behaves as unset and takes
// the default.
class Reader {
 public:
  explicit Reader(const Lookup& lookup) : lookup_(lookup) {}

  // The trimmed value; empty when unset.
  std::string Raw(const std::string& name) const {
    auto v = lookup_(name);
    return v ? std::string(strx::TrimUnicodeSpace(*v)) : std::string();
  }
  std::string EnvOr(const std::string& name, std::string_view def) const {
    std::string v = Raw(name);
    return v.empty() ? std::string(def) : v;
  }
  // Returns the first name whose value is not blank, so earlier names win: GDAL_IMAGE over
  // MIRELO_GDAL_IMAGE.
  std::string FirstEnv(std::initializer_list<std::string> names) const {
    for (const std::string& name : names) {
      std::string v = Raw(name);
      if (!v.empty()) return v;
    }
    return "";
  }
  // A value ParseInt rejects falls back to def instead of failing; Load clamps the result
  // afterwards.
  std::int64_t IntOr(const std::string& name, std::int64_t def) const {
    std::string v = Raw(name);
    if (v.empty()) return def;
    auto n = ParseInt(v);
    return n ? *n : def;
  }
  Duration DurationOr(const std::string& name, Duration def) const {
    std::string v = Raw(name);
    if (v.empty()) return def;
    auto d = timex::ParseDuration(v);
    return d ? *d : def;
  }
  // Anything outside the two word lists, blank included, yields def, so "maybe" leaves a switch at
  // its default.
  bool BoolOr(const std::string& name, bool def) const {
    const std::string v = strx::Lower(Raw(name));
    if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
    if (v == "0" || v == "false" || v == "no" || v == "off") return false;
    return def;
  }

 private:
  const Lookup& lookup_;
};

// Raises v to min in place. Both arguments must have the same type, which is why Duration callers
// name the type explicitly.
template <class T>
void AtLeast(T& v, T min) {
  if (v < min) v = min;
}

// std::clamp needs min <= max, and every call in Load passes its bounds in that order.
template <class T>
void Within(T& v, T min, T max) {
  v = std::clamp(v, min, max);
}

// 1,048,576: the multiplier from MiB settings to bytes.
constexpr std::int64_t kMiB = 1 << 20;

}  // namespace

// Reads every setting first and clamps afterwards. It returns at the first failed check, so the
// order of the checks below decides which error is reported when several settings are wrong.
Result<Config> Load(const Lookup& lookup) {
  const Reader r(lookup);
  Config c;
  // Kept in MiB here and converted to bytes only after clamping at the end.
  std::int64_t upload_mb = r.IntOr("MIRELO_MAX_UPLOAD_MB", 256);
  std::int64_t uncompressed_mb = r.IntOr("MIRELO_MAX_UNCOMPRESSED_MB", 1024);
  c.max_zip_files = r.IntOr("MIRELO_MAX_ZIP_FILES", 256);
  c.container_pids = r.IntOr("MIRELO_CONTAINER_PIDS", 128);

  auto data_dir = AbsPath(r.EnvOr("MIRELO_DATA_DIR", "./data"));
  // The error is prefixed with the variable name, as "MIRELO_DATA_DIR: <cause>".
  if (!data_dir) return Fail(Error::Wrap("MIRELO_DATA_DIR", data_dir.error()));
  c.data_dir = std::move(*data_dir);

  c.gdal_image = r.FirstEnv({"GDAL_IMAGE", "MIRELO_GDAL_IMAGE"});
  if (c.gdal_image.empty()) c.gdal_image = kDefaultGDALImage;
  {
    // The match ignores letter case: an image ending in ":latest", such as "gdal:LATEST", is
    // refused, and so is one containing the longer latest tag anywhere.
    const std::string lower = strx::Lower(c.gdal_image);
    if ((lower.size() > 6 && lower.ends_with(":latest")) ||
        lower.find(":ubuntu-full-latest") != std::string::npos) {
      return Fail(
          Error("GDAL_IMAGE must be pinned to an exact version, not latest"));
    }
  }

  // An unset or blank kind becomes onsite without calling ParseDeployment, which would reject
  // empty text. Other text is checked, and ParseDeployment's error is kept as the cause.
  if (std::string kind = r.Raw("MIRELO_DEPLOYMENT"); kind.empty()) {
    c.deployment = Deployment(std::string(Deployment::kOnsite));
  } else {
    auto d = ParseDeployment(kind);
    if (!d) {
      return Fail(Error::WithCause(
          "MIRELO_DEPLOYMENT must be shared, dedicated, or onsite", d.error()));
    }
    c.deployment = *d;
  }

  auto public_url = ParsePublicURL(r.Raw("MIRELO_PUBLIC_URL"));
  // Returned as is, so the message names the variable without a prefix.
  if (!public_url) return Fail(public_url.error());
  c.public_url = std::move(*public_url);
  // Must come after both the deployment and the URL are parsed: only the shared kind requires a
  // public URL.
  if (c.deployment.IsShared() && c.public_url.empty()) {
    return Fail(Error(
        "MIRELO_PUBLIC_URL is required when MIRELO_DEPLOYMENT=shared "
        "(canonical https origin for email links, OAuth callbacks, and "
        "redirects)"));
  }

  // Lower-cased before the check, so "Docker" is accepted and stored as "docker".
  c.gdal_engine = strx::Lower(r.Raw("MIRELO_GDAL_ENGINE"));
  if (c.gdal_engine.empty()) c.gdal_engine = "docker";
  if (c.gdal_engine != "docker" && c.gdal_engine != "sandbox") {
    return Fail(Error("MIRELO_GDAL_ENGINE must be docker or sandbox"));
  }
  c.gdal_rootfs = r.EnvOr("MIRELO_GDAL_ROOTFS", "/var/cache/quarvel/gdal-rootfs");

  c.listen_addr = r.EnvOr("MIRELO_LISTEN_ADDR", "127.0.0.1:8080");
  c.job_ttl = r.DurationOr("MIRELO_JOB_TTL", hours(1));
  c.body_idle_timeout = r.DurationOr("MIRELO_BODY_IDLE_TIMEOUT", seconds(5));
  c.docker_bin = r.EnvOr("MIRELO_DOCKER", "docker");
  c.gdal_timeout = r.DurationOr("MIRELO_GDAL_TIMEOUT", minutes(2));
  c.container_memory = r.EnvOr("MIRELO_CONTAINER_MEMORY", "2g");
  c.container_cpus = r.EnvOr("MIRELO_CONTAINER_CPUS", "2");
  {
    // Not read with BoolOr: blank means on, "always" also means on, and every other word, "on"
    // included, means off.
    const std::string pull = strx::Lower(r.Raw("MIRELO_GDAL_PULL"));
    c.pull_image = pull.empty() || pull == "1" || pull == "true" ||
                   pull == "yes" || pull == "always";
  }
  c.log_level = r.EnvOr("MIRELO_LOG_LEVEL", "info");

  c.url_import_enabled = r.BoolOr("MIRELO_URL_IMPORT_ENABLED", true);
  c.url_download_max_bytes = r.IntOr("MIRELO_URL_DOWNLOAD_MAX_BYTES", 0);
  c.url_connect_timeout = r.DurationOr("MIRELO_URL_CONNECT_TIMEOUT", seconds(10));
  c.url_download_timeout =
      r.DurationOr("MIRELO_URL_DOWNLOAD_TIMEOUT", minutes(2));
  c.url_header_timeout = r.DurationOr("MIRELO_URL_HEADER_TIMEOUT", seconds(30));
  c.url_max_redirects = r.IntOr("MIRELO_URL_MAX_REDIRECTS", 5);

  c.feature_server_enabled =
      r.BoolOr("MIRELO_FEATURESERVER_IMPORT_ENABLED", true);
  c.feature_server_timeout =
      r.DurationOr("MIRELO_FEATURESERVER_TIMEOUT", minutes(10));
  c.feature_server_max_features =
      r.IntOr("MIRELO_FEATURESERVER_MAX_FEATURES", 2000000);
  c.feature_server_max_bytes = r.IntOr("MIRELO_FEATURESERVER_MAX_BYTES", 0);
  c.snowflake_max_features = r.IntOr("MIRELO_SNOWFLAKE_MAX_FEATURES", 2000000);

  c.s3_import_enabled = r.BoolOr("MIRELO_S3_IMPORT_ENABLED", true);
  c.s3_timeout = r.DurationOr("MIRELO_S3_TIMEOUT", minutes(10));
  c.s3_max_bytes = r.IntOr("MIRELO_S3_MAX_BYTES", 0);

  c.azure_blob_import_enabled =
      r.BoolOr("MIRELO_AZURE_BLOB_IMPORT_ENABLED", true);
  c.azure_blob_timeout = r.DurationOr("MIRELO_AZURE_BLOB_TIMEOUT", minutes(10));
  c.azure_blob_max_bytes = r.IntOr("MIRELO_AZURE_BLOB_MAX_BYTES", 0);

  c.google_client_id = r.Raw("MIRELO_GOOGLE_CLIENT_ID");
  c.google_client_secret = r.Raw("MIRELO_GOOGLE_CLIENT_SECRET");
  c.google_drive_timeout =
      r.DurationOr("MIRELO_GOOGLE_DRIVE_TIMEOUT", minutes(10));
  c.google_drive_max_bytes = r.IntOr("MIRELO_GOOGLE_DRIVE_MAX_BYTES", 0);

  c.qfield_sync_enabled = r.BoolOr("MIRELO_QFIELD_SYNC_ENABLED", true);
  c.mergin_sync_enabled = r.BoolOr("MIRELO_MERGIN_SYNC_ENABLED", true);
  c.qfieldcloud_cli = r.Raw("MIRELO_QFIELDCLOUD_CLI");
  c.geodiff_bin = r.Raw("MIRELO_GEODIFF_BIN");
  c.mergin_python = r.Raw("MIRELO_MERGIN_PYTHON");
  c.mergin_dbsync = r.Raw("MIRELO_MERGIN_DBSYNC");
  c.sync_timeout = r.DurationOr("MIRELO_SYNC_TIMEOUT", minutes(10));
  c.sync_list_timeout = r.DurationOr("MIRELO_SYNC_LIST_TIMEOUT", minutes(1));

  c.llm.enabled = r.BoolOr("MIRELO_LLM_ENABLED", false);
  c.llm.api_key = r.FirstEnv({"MIRELO_LLM_API_KEY", "OPENAI_API_KEY"});
  // Defaults come from LLMConfig's own member initializers, so they are written in one place.
  c.llm.model = r.EnvOr("MIRELO_LLM_MODEL", LLMConfig().model);
  c.llm.base_url = r.EnvOr("MIRELO_LLM_BASE_URL", LLMConfig().base_url);
  c.llm.timeout = r.DurationOr("MIRELO_LLM_TIMEOUT", minutes(2));

  c.bootstrap_admin_username = r.Raw("MIRELO_BOOTSTRAP_ADMIN_USERNAME");
  c.bootstrap_admin_password = r.Raw("MIRELO_BOOTSTRAP_ADMIN_PASSWORD");
  c.bootstrap_admin_name = r.Raw("MIRELO_BOOTSTRAP_ADMIN_NAME");
  c.superadmin_usernames = SplitCSV(r.Raw("MIRELO_SUPERADMIN_USERNAMES"));
  c.session_ttl = r.DurationOr("MIRELO_SESSION_TTL", hours(24));
  // Depends on the parsed deployment: on for onsite or dedicated, off for shared, unless the
  // switch is set explicitly.
  c.cookie_secure =
      r.BoolOr("MIRELO_COOKIE_SECURE", c.deployment.IsSelfHosted());
  c.secret_key = r.Raw("MIRELO_SECRET_KEY");

  c.smtp_host = r.Raw("MIRELO_SMTP_HOST");
  c.smtp_port = r.IntOr("MIRELO_SMTP_PORT", 587);
  c.smtp_username = r.Raw("MIRELO_SMTP_USERNAME");
  c.smtp_password = r.Raw("MIRELO_SMTP_PASSWORD");
  c.smtp_tls_mode = r.EnvOr("MIRELO_SMTP_TLS", "starttls");
  c.smtp_from = r.Raw("MIRELO_SMTP_FROM");
  c.smtp_from_name = r.EnvOr("MIRELO_SMTP_FROM_NAME", "Quarvel");

  c.raster_processing_enabled =
      r.BoolOr("MIRELO_RASTER_PROCESSING_ENABLED", false);
  c.qgis_server_url = r.Raw("MIRELO_QGIS_SERVER_URL");
  c.qgis_data_dir = r.Raw("MIRELO_QGIS_DATA_DIR");
  c.qgis_timeout = r.DurationOr("MIRELO_QGIS_TIMEOUT", seconds(15));
  c.qgis_max_width = r.IntOr("MIRELO_QGIS_MAX_WIDTH", 2048);
  c.qgis_max_height = r.IntOr("MIRELO_QGIS_MAX_HEIGHT", 2048);
  c.qgis_concurrency = r.IntOr("MIRELO_QGIS_CONCURRENCY", 2);
  c.qgis_container = r.EnvOr("MIRELO_QGIS_CONTAINER", "quarvel-qgis");
  c.qgis_python = r.Raw("MIRELO_QGIS_PYTHON");

  // MiB settings: below 1 counts as 1. The clamp above the top keeps the
  // multiplication inside the integer range.
  constexpr std::int64_t kMaxMiB = INT64_MAX / kMiB;
  // The top bound is 8,796,093,022,207 MiB, which times 1,048,576 stays below INT64_MAX. At the
  // bottom, 0 or a negative value becomes 1 MiB, and the default 256 gives 268,435,456 bytes.
  Within(upload_mb, std::int64_t{1}, kMaxMiB);
  Within(uncompressed_mb, std::int64_t{1}, kMaxMiB);
  c.max_upload_bytes = upload_mb * kMiB;
  c.max_uncompressed = uncompressed_mb * kMiB;
  AtLeast(c.max_zip_files, std::int64_t{1});
  AtLeast(c.container_pids, std::int64_t{32});

  // The explicit Duration argument lets seconds, minutes and hours convert to the nanosecond
  // field, since deduction alone would see two different types. For example, a 10s job TTL becomes
  // 60s.
  AtLeast<Duration>(c.job_ttl, seconds(60));
  Within<Duration>(c.body_idle_timeout, seconds(1), minutes(5));
  AtLeast<Duration>(c.gdal_timeout, seconds(5));
  AtLeast<Duration>(c.url_connect_timeout, seconds(1));
  AtLeast<Duration>(c.url_download_timeout, seconds(5));
  AtLeast<Duration>(c.url_header_timeout, seconds(1));
  AtLeast<Duration>(c.feature_server_timeout, seconds(30));
  AtLeast<Duration>(c.s3_timeout, seconds(30));
  AtLeast<Duration>(c.azure_blob_timeout, seconds(30));
  AtLeast<Duration>(c.sync_timeout, seconds(30));
  AtLeast<Duration>(c.sync_list_timeout, seconds(20));
  AtLeast<Duration>(c.session_ttl, hours(1));
  AtLeast<Duration>(c.qgis_timeout, seconds(2));
  AtLeast<Duration>(c.llm.timeout, seconds(5));
  // Negative byte limits become 0, which sets no limit of its own.
  AtLeast(c.url_download_max_bytes, std::int64_t{0});
  AtLeast(c.feature_server_max_bytes, std::int64_t{0});
  AtLeast(c.s3_max_bytes, std::int64_t{0});
  AtLeast(c.azure_blob_max_bytes, std::int64_t{0});
  AtLeast(c.url_max_redirects, std::int64_t{1});
  AtLeast(c.feature_server_max_features, std::int64_t{1});
  AtLeast(c.snowflake_max_features, std::int64_t{1});
  // Out-of-range values move to the nearest bound: a width of 10000 becomes 4096, and a
  // concurrency of 0 becomes 1.
  Within(c.qgis_max_width, std::int64_t{64}, std::int64_t{4096});
  Within(c.qgis_max_height, std::int64_t{64}, std::int64_t{4096});
  Within(c.qgis_concurrency, std::int64_t{1}, std::int64_t{8});
  return c;
}

// The default Lookup. An unset variable gives nullopt; a variable that is set but empty gives an
// empty string, which Reader then treats as unset.
Result<Config> Load() {
  return Load([](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace mirelo::config
