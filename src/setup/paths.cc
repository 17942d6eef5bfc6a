/*
 * Works out where the install's files live and which container images the runtime is pinned to.
 * DefaultPaths fills a Paths from fixed defaults, some of which environment variables can replace,
 * and the Paths methods join those directories with fixed file names. LoadPins starts from
 * CompiledPins and lays the known keys of the first readable file from DefaultPinFiles over them.
 * It then checks the result with Validate, which applies the RejectUnpinned rules.
 */
#include "setup/paths.h"

#include <cstdlib>

#include "config/config.h"
#include "config/envfile.h"
#include "setup/errors.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"

namespace mirelo::setup {
namespace {

constexpr char kDefaultShareDir[] = "/usr/share/quarvel";
constexpr char kDefaultLibDir[] = "/usr/lib/quarvel";

// An unset variable and an empty one both give the fallback, so MIRELO_DATA_DIR="" still yields
// the default directory. A value made only of spaces is not empty, so it is kept untrimmed.
std::string Override(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

std::string Join(const std::string& dir, std::string_view name) {
  return storage::CleanJoin({dir, name});
}

// Gives the parent of path after CleanJoin: "/a/b" gives "/a", "/a" gives "/", and "a", which has
// no slash, gives ".".
std::string Dir(const std::string& path) {
  std::string clean = storage::CleanJoin({path});
  std::string::size_type slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

}  // namespace

// The reference carries a digest after the ltr tag. RejectUnpinnedQGIS refuses the bare tag, so
// the digest is what lets the compiled defaults pass Validate.
const char kDefaultQGISImage[] =
    "qgis/qgis-server:ltr@sha256:"
    "9b1c5e0d7a3f4e2b8c6d1a0f9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d";

// The callback never fails, so any failure comes from the walker itself. Examples are a missing
// file or a line without '=', reported as "path:2: expected KEY=VALUE". On failure the partly
// filled map is dropped.
Result<EnvMap> ParseEnvFile(const std::string& path) {
  EnvMap out;
  Status walked = config::WalkEnvFile(
      path, [&out](const std::string& key, const std::string& value) -> Status {
        out.emplace(key, value);  // keeps the first value
        return {};
      });
  if (!walked) return Fail(walked.error());
  return out;
}

EnvMap LoadEnvMap(const std::string& path) {
  Result<EnvMap> m = ParseEnvFile(path);
  return m ? *m : EnvMap{};
}

std::string Paths::EnvFile() const { return Join(config_dir, "mirelo.env"); }
std::string Paths::RuntimeFile() const {
  return Join(config_dir, "runtime.env");
}
std::string Paths::DBFile() const { return Join(data_dir, "mirelo.db"); }
std::string Paths::SecretFile() const {
  return Join(data_dir, "mirelo.secret");
}
std::string Paths::HTTPSite() const {
  return Join(sites_available_dir, "quarvel.conf");
}
std::string Paths::HTTPSiteEnabled() const {
  return Join(sites_enabled_dir, "quarvel.conf");
}
std::string Paths::SSLSite() const {
  return Join(sites_available_dir, "quarvel-le-ssl.conf");
}
std::string Paths::SSLSiteEnabled() const {
  return Join(sites_enabled_dir, "quarvel-le-ssl.conf");
}
// An empty share_dir, or one equal to the default, gives the fixed literal without going through
// CleanJoin. Only another directory is joined, so "/opt/share" gives "/opt/share/runtime.env".
std::string Paths::PackagedRuntimeFile() const {
  if (share_dir.empty() || share_dir == kDefaultShareDir) {
    return std::string(kDefaultShareDir) + "/runtime.env";
  }
  return Join(share_dir, "runtime.env");
}
std::string Paths::SyncInstallScript() const {
  if (lib_dir.empty() || lib_dir == kDefaultLibDir) {
    return std::string(kDefaultLibDir) + "/install-sync-runtime.sh";
  }
  return Join(lib_dir, "install-sync-runtime.sh");
}

Paths DefaultPaths() {
  Paths p;
  p.config_dir = Override("MIRELO_CONFIG_DIR", "/etc/mirelo");
  p.data_dir = Override("MIRELO_DATA_DIR", "/var/lib/mirelo");
  p.share_dir = Override("QUARVEL_SHARE_DIR", kDefaultShareDir);
  p.lib_dir = Override("QUARVEL_LIB_DIR", kDefaultLibDir);
  p.sites_available_dir = "/etc/apache2/sites-available";
  p.sites_enabled_dir = "/etc/apache2/sites-enabled";
  // The templates directory has its own variable and is not derived from share_dir. Setting
  // QUARVEL_SHARE_DIR alone therefore leaves the templates at their default.
  p.apache_templates_dir =
      Override("QUARVEL_APACHE_TEMPLATES", "/usr/share/quarvel/apache");
  p.ssl_options_file = "/etc/letsencrypt/options-ssl-apache.conf";
  p.user = Override("MIRELO_USER", "quarvel");
  p.group = Override("MIRELO_GROUP", "quarvel");
  p.listen_addr = "127.0.0.1:8080";
  p.qgis_sidecar_script =
      Override("QUARVEL_QGIS_SIDECAR", "/usr/lib/quarvel/qgis-sidecar.sh");
  p.server_binary = Override("QUARVEL_BIN", "/usr/bin/quarvel");
  return p;
}

std::string Pins::QGISListen() const {
  std::string port = strx::Trim(qgis_host_port);
  return "127.0.0.1:" + (port.empty() ? std::string("8090") : port);
}

// Runs the GDAL image check, then the QGIS image check, then the container name check, and returns
// at the first failure, so at most one cause is reported. The version, port, memory and CPU values
// are not checked.
Status Pins::Validate() const {
  Status s = RejectUnpinnedGDAL(gdal_image);
  if (!s) return Fail(ComponentError("Runtime pins", s.error()));
  s = RejectUnpinnedQGIS(qgis_image);
  if (!s) return Fail(ComponentError("Runtime pins", s.error()));
  if (strx::TrimSpace(qgis_container).empty()) {
    return Fail(ComponentError("Runtime pins", "QGIS_CONTAINER is missing"));
  }
  return {};
}

// source starts as kCompiledDefaults. LoadPins replaces it with the path of the file it applied.
Pins CompiledPins() {
  Pins p;
  // One definition with the server's own default, so both run one image.
  p.gdal_image = config::kDefaultGDALImage;
  p.gdal_version = "3.13.3";
  p.qgis_image = kDefaultQGISImage;
  p.qgis_container = "quarvel-qgis";
  p.qgis_host_port = "8090";
  p.qgis_memory = "2g";
  p.qgis_cpus = "1";
  p.source = kCompiledDefaults;
  return p;
}

// LoadPins stops at the first file that exists, so this order puts the packaged file ahead of the
// configuration directory's runtime.env. With default paths the first two entries name the same
// file.
std::vector<std::string> DefaultPinFiles(const Paths& paths) {
  return {paths.PackagedRuntimeFile(),
          storage::CleanJoin({Dir(paths.apache_templates_dir), "runtime.env"}),
          paths.RuntimeFile()};
}

Result<Pins> LoadPins(const std::vector<std::string>& files) {
  Pins pins = CompiledPins();
  std::optional<encerr::Error> missing;
  for (const std::string& raw : files) {
    if (strx::TrimSpace(raw).empty()) continue;
    Result<EnvMap> m = ParseEnvFile(raw);
    if (!m) {
      // A missing file moves on to the next candidate. Any other read or parse error ends the load
      // at once, even when a later file would be valid.
      if (encerr::Is(m.error(), storage::kNotExist)) {
        missing = m.error();
        continue;
      }
      return Fail(ComponentError("Runtime pins", m.error()));
    }
    // The first file that parses decides: its keys are applied, the result is validated and
    // returned, and later files are never read. Keys other than the seven below are ignored.
    pins.source = raw;
    const std::pair<const char*, std::string*> keys[] = {
        {"GDAL_IMAGE", &pins.gdal_image},
        {"GDAL_VERSION", &pins.gdal_version},
        {"QGIS_IMAGE", &pins.qgis_image},
        {"QGIS_CONTAINER", &pins.qgis_container},
        {"QGIS_HOST_PORT", &pins.qgis_host_port},
        {"QGIS_MEMORY", &pins.qgis_memory},
        {"QGIS_CPUS", &pins.qgis_cpus}};
    for (const auto& [key, field] : keys) {
      auto it = m->find(key);
      if (it == m->end()) continue;
      // A value that is empty after trimming keeps the earlier value, so "QGIS_HOST_PORT=" leaves
      // 8090.
      std::string v = strx::Trim(it->second);
      if (!v.empty()) *field = v;
    }
    Status valid = pins.Validate();
    if (!valid) return Fail(valid.error());
    return pins;
  }
  // This point is reached only when no file was applied. The compiled defaults then succeed with
  // source "compiled defaults", even when files were missing. If they fail, the last recorded
  // not-exist error is reported in place of the validation error.
  Status valid = pins.Validate();
  if (valid) return pins;
  if (missing) return Fail(ComponentError("Runtime pins", *missing));
  return Fail(valid.error());
}

Status RejectUnpinned(const std::string& key, const std::string& value) {
  // The check is case-insensitive after trimming, so ":LATEST" is refused like ":latest". The
  // ubuntu-full-latest tag is refused wherever it appears in the value.
  std::string lower = strx::Lower(strx::TrimSpace(value));
  if (lower.empty()) return Fail(encerr::Error(key + " is missing"));
  if (lower.ends_with(":latest") ||
      lower.find(":ubuntu-full-latest") != std::string::npos) {
    return Fail(
        encerr::Error(key + " must be pinned to an exact version, not latest"));
  }
  return {};
}

// The order of checks fixes the message: an official-image reference gets that wording before the
// name check. The digest check runs last, on the trimmed value with case kept, so "@SHA256:" does
// not count as a digest.
Status RejectUnpinnedGDAL(const std::string& value) {
  Status s = RejectUnpinned("GDAL_IMAGE", value);
  if (!s) return s;
  std::string trimmed = strx::Trim(value);
  std::string lower = strx::Lower(trimmed);
  if (lower.find("osgeo/gdal") != std::string::npos) {
    return Fail(encerr::Error(
        "Dedicated uses the Quarvel GDAL image, not the official OSGeo image"));
  }
  if (lower.find("quarvel-gdal") == std::string::npos) {
    return Fail(encerr::Error("Dedicated uses the Quarvel GDAL image"));
  }
  if (trimmed.find("@sha256:") == std::string::npos) {
    return Fail(encerr::Error("GDAL_IMAGE must be pinned to a digest"));
  }
  return {};
}

// The ltr tag is refused in any case and on any repository unless the reference contains '@'. Any
// other tag, such as "qgis/qgis-server:3.40.4", passes without a digest.
Status RejectUnpinnedQGIS(const std::string& value) {
  Status s = RejectUnpinned("QGIS_IMAGE", value);
  if (!s) return s;
  std::string trimmed = strx::Trim(value);
  std::string lower = strx::Lower(trimmed);
  if (lower == "qgis/qgis-server:ltr" ||
      (lower.ends_with(":ltr") && trimmed.find('@') == std::string::npos)) {
    return Fail(encerr::Error(
        "QGIS_IMAGE must be pinned to a digest, not qgis/qgis-server:ltr"));
  }
  return {};
}

}  // namespace mirelo::setup
