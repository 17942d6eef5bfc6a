// What an existing installation holds, read once before anything is asked
// or changed.
#ifndef MIRELO_SETUP_DETECT_H_
#define MIRELO_SETUP_DETECT_H_

#include <cstdint>
#include <string>

#include "encerr/result.h"
#include "setup/host.h"
#include "setup/paths.h"

namespace mirelo::setup {

struct State {
  bool env_exists = false;
  EnvMap env;
  bool db_exists = false;
  bool users_exist = false;
  bool secret_key_valid = false;
  bool http_site_available = false;
  bool ssl_site_available = false;
  bool qgis_container_exists = false;
  std::string hostname;
  bool raster_enabled = false;
  bool smtp_configured = false;
  bool smtp_incomplete = false;
  bool google_configured = false;
  bool google_incomplete = false;
  bool certificate_exists = false;

  bool Existing() const;
  bool Complete() const;
  bool Incomplete() const;
};

// Never fails: a probe that fails leaves its field false.
State Detect(Host& host, const Paths& paths);

// Non-empty, exists and is not a directory.
bool FileExists(const std::string& path);
// "1", "on", "yes" or "true", trimmed and in any case.
bool Truthy(const std::string& text);
// Users in the server's database, opened read-only; a database without the
// users table counts 0.
Result<int64_t> CountUsers(const std::string& db_path);
bool UsersExist(const std::string& db_path);
// A non-empty file that is not a directory; errors are plain.
Status MustRegularFile(const std::string& path, const std::string& label);
// The text is a key the server accepts.
bool ValidKey(const std::string& text);

}  // namespace mirelo::setup

#endif  // MIRELO_SETUP_DETECT_H_
