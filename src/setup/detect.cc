/*
 * Inspects an installation on disk and fills a State from what it finds. Detect reads the env
 * file, falls back to the secret file for the key, counts users in the database, checks the Apache
 * site files, asks the host about the QGIS container, and looks for Let's Encrypt certificate
 * files under the normalized host name. State's predicates then classify the installation as
 * fresh, complete or partial. The helpers FileExists, Truthy, ValidKey, CountUsers and
 * MustRegularFile are also declared for use outside this code.
 */
#include "setup/detect.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include "appsecret/key.h"
#include "setup/answers.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"

namespace mirelo::setup {
namespace {

// A missing key yields an empty string, so callers treat absent and empty values alike.
std::string Get(const EnvMap& env, const char* key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

// Any single trace of a previous install counts as existing.
bool State::Existing() const {
  return env_exists || db_exists || secret_key_valid || http_site_available ||
         ssl_site_available || qgis_container_exists;
}
// An env file alone, without the HTTP site, makes the state Incomplete.
bool State::Complete() const { return env_exists && http_site_available; }
bool State::Incomplete() const { return Existing() && !Complete(); }

bool FileExists(const std::string& path) {
  // Empty paths and directories are false, and so is a broken symlink, because stat follows links.
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 &&
         !S_ISDIR(st.st_mode);
}

bool Truthy(const std::string& text) {
  // Trimmed and lower-cased first, so " Yes " is true while "2" or "enabled" is false.
  std::string v = strx::Lower(strx::TrimSpace(text));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool ValidKey(const std::string& text) {
  // Parsing can succeed yet yield no key, so both the result and the optional inside it must hold
  // a value.
  Result<std::optional<appsecret::Key>> key = appsecret::ParseKey(text);
  return key.has_value() && key->has_value();
}

Result<int64_t> CountUsers(const std::string& db_path) {
  sqlite3* db = nullptr;
  // The plain file name with the read-only flag: a "?mode=ro" suffix is a
  // URI parameter only in URI mode and would otherwise name another file.
  int rc = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    // When open fails, the handle may be null; then the message comes from the code. sqlite3_close
    // on a null handle does nothing.
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Fail(encerr::Error("open " + db_path + ": " + msg));
  }
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db, "SELECT COUNT(1) FROM users", -1, &stmt, nullptr);
  int64_t count = 0;
  std::string failure;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      count = sqlite3_column_int64(stmt, 0);
    } else {
      failure = sqlite3_errmsg(db);
    }
  } else {
    failure = sqlite3_errmsg(db);
  }
  // A failed prepare leaves stmt null, and finalizing null is harmless, so both paths clean up the
  // same way.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (!failure.empty()) {
    // A database without a users table is treated as fresh, with zero users rather than an error.
    if (failure.find("no such table") != std::string::npos) return int64_t{0};
    return Fail(encerr::Error("count users: " + failure));
  }
  return count;
}

bool UsersExist(const std::string& db_path) {
  // Any failure to count is taken as "no users".
  if (!FileExists(db_path)) return false;
  Result<int64_t> n = CountUsers(db_path);
  return n.has_value() && *n > 0;
}

Status MustRegularFile(const std::string& path, const std::string& label) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    encerr::Error cause = storage::PathError("stat", path, errno);
    return Fail(encerr::Error::WithCause(
        label + " " + path + ": " + cause.Text(), cause));
  }
  // The checks run in this order: stat failure, directory, then a zero-length file.
  if (S_ISDIR(st.st_mode))
    return Fail(encerr::Error(label + " " + path + " is a directory"));
  if (st.st_size == 0)
    return Fail(encerr::Error(label + " " + path + " is empty"));
  return {};
}

State Detect(Host& host, const Paths& paths) {
  State s;
  if (Result<EnvMap> env = ParseEnvFile(paths.EnvFile())) {
    s.env_exists = true;
    s.env = *env;
    // If the public URL does not normalize, the hostname stays empty and the certificate check
    // below is skipped.
    Result<std::string> h =
        NormalizeHostname(strx::Trim(Get(s.env, "MIRELO_PUBLIC_URL")));
    if (h) s.hostname = *h;
    s.secret_key_valid = ValidKey(Get(s.env, "MIRELO_SECRET_KEY"));
    std::tie(s.smtp_configured, s.smtp_incomplete) = SMTPEnvState(&s.env);
    std::tie(s.google_configured, s.google_incomplete) = GoogleEnvState(&s.env);
    s.raster_enabled = Truthy(Get(s.env, "MIRELO_RASTER_PROCESSING_ENABLED"));
  }
  // The secret file is read only when the env file is missing or holds no valid key.
  if (!s.secret_key_valid) {
    if (Result<std::string> key = host.ReadFile(paths.SecretFile())) {
      s.secret_key_valid = ValidKey(*key);
    }
  }
  if (FileExists(paths.DBFile())) {
    s.db_exists = true;
    Result<int64_t> n = CountUsers(paths.DBFile());
    // A count error leaves users_exist false while db_exists stays true.
    s.users_exist = n.has_value() && *n > 0;
  }
  s.http_site_available = FileExists(paths.HTTPSite());
  s.ssl_site_available = FileExists(paths.SSLSite());
  std::string container = strx::Trim(Get(s.env, "MIRELO_QGIS_CONTAINER"));
  // Falls back to the default container name when the env sets none or only white space.
  s.qgis_container_exists =
      host.ContainerExists(container.empty() ? "quarvel-qgis" : container);
  if (!s.hostname.empty()) {
    std::string live = "/etc/letsencrypt/live/" + s.hostname;
    // Both the full chain and the private key must be present under the host name's live
    // directory.
    s.certificate_exists = FileExists(live + "/fullchain.pem") &&
                           FileExists(live + "/privkey.pem");
  }
  return s;
}

}  // namespace mirelo::setup
