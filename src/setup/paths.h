// Install paths (packaged defaults with a few environment overrides) and the
// runtime image pins.
#ifndef MIRELO_SETUP_PATHS_H_
#define MIRELO_SETUP_PATHS_H_

#include <map>
#include <string>
#include <vector>

#include "encerr/result.h"

namespace mirelo::setup {

using EnvMap = std::map<std::string, std::string>;

// The server's environment-file reader over path; the first value of a key
// wins. A missing file fails tagged "not_exist".
Result<EnvMap> ParseEnvFile(const std::string& path);
// ParseEnvFile, with an empty map in place of any error.
EnvMap LoadEnvMap(const std::string& path);

struct Paths {
  std::string config_dir;
  std::string data_dir;
  std::string share_dir;
  std::string lib_dir;
  std::string sites_available_dir;
  std::string sites_enabled_dir;
  std::string apache_templates_dir;
  std::string ssl_options_file;
  std::string user;
  std::string group;
  std::string listen_addr;
  std::string qgis_sidecar_script;
  std::string server_binary;

  std::string EnvFile() const;
  std::string RuntimeFile() const;
  std::string DBFile() const;
  std::string SecretFile() const;
  std::string HTTPSite() const;
  std::string HTTPSiteEnabled() const;
  std::string SSLSite() const;
  std::string SSLSiteEnabled() const;
  std::string PackagedRuntimeFile() const;
  std::string SyncInstallScript() const;
};

// Defaults, with MIRELO_CONFIG_DIR, MIRELO_DATA_DIR, QUARVEL_SHARE_DIR,
// QUARVEL_LIB_DIR, QUARVEL_APACHE_TEMPLATES, MIRELO_USER, MIRELO_GROUP,
// QUARVEL_QGIS_SIDECAR and QUARVEL_BIN taken when set and not empty.
Paths DefaultPaths();

struct Pins {
  std::string gdal_image;
  std::string gdal_version;
  std::string qgis_image;
  std::string qgis_container;
  std::string qgis_host_port;
  std::string qgis_memory;
  std::string qgis_cpus;
  std::string source;

  // "127.0.0.1:" and the host port (8090 when blank).
  std::string QGISListen() const;
  // Each failure is "Runtime pins" with the cause.
  Status Validate() const;
};

inline constexpr char kCompiledDefaults[] = "compiled defaults";
extern const char kDefaultQGISImage[];

Pins CompiledPins();

// The packaged file, runtime.env beside the Apache templates' directory,
// then runtime.env in the configuration directory.
std::vector<std::string> DefaultPinFiles(const Paths& paths);

// The first file that exists decides (also when it is invalid); with none,
// the compiled defaults.
Result<Pins> LoadPins(const std::vector<std::string>& files);

Status RejectUnpinned(const std::string& key, const std::string& value);
Status RejectUnpinnedGDAL(const std::string& value);
Status RejectUnpinnedQGIS(const std::string& value);

}  // namespace mirelo::setup

#endif  // MIRELO_SETUP_PATHS_H_
