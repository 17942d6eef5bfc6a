// The operator's decisions for an installation, read from QUARVEL_SETUP_*
// variables or collected by the questions, and the rules they must pass.
#ifndef MIRELO_SETUP_ANSWERS_H_
#define MIRELO_SETUP_ANSWERS_H_

#include <optional>
#include <string>
#include <utility>

#include "encerr/result.h"
#include "setup/paths.h"

namespace mirelo::setup {

struct State;

inline constexpr char kTLSLetsEncrypt[] = "letsencrypt";
inline constexpr char kTLSExisting[] = "existing";
inline constexpr char kTLSUnchanged[] = "unchanged";

struct SMTPConfig {
  std::string host;
  int port = 587;
  std::string username;
  std::string password;
  std::string tls_mode = "starttls";
  std::string from;
  std::string from_name = "Quarvel";

  bool Configured() const;
};

struct GoogleConfig {
  std::string client_id;
  std::string client_secret;

  bool Configured() const;
};

struct Answers {
  std::string hostname;
  std::string admin_username;
  std::string admin_password;
  std::string admin_name;
  bool raster_preview = false;
  // "docker" or "sandbox" (bubblewrap over a GDAL root filesystem).
  std::string gdal_engine;
  std::string gdal_rootfs;
  std::string tls_mode;
  std::string tls_email;
  std::string tls_cert;
  std::string tls_key;
  std::optional<SMTPConfig> smtp;
  bool overwrite_smtp = false;
  std::optional<GoogleConfig> google;
  bool overwrite_google = false;
};

std::string PublicURL(const std::string& hostname);
std::string GoogleDriveCallbackURL(const std::string& hostname);

// The variable trimmed and lower-cased: 1/y/yes/true/on, 0/n/no/false/off,
// anything else (empty included) the default.
bool EnvBool(const char* name, bool fallback);

Answers AnswersFromEnv();

Status ValidateAnswers(const Answers& answers, const State& state);
Status ValidateUsername(const std::string& username);
Status ValidateAdminPassword(const std::string& password);
Status ValidateSMTP(const std::string& host, int port,
                    const std::string& username, const std::string& password,
                    const std::string& tls_mode, const std::string& from,
                    const std::string& from_name);

// A host name or an https URL to the lower-case host name.
Result<std::string> NormalizeHostname(const std::string& input);
Status DNSLabel(const std::string& label);

// {configured, incomplete} of an existing environment file's settings.
std::pair<bool, bool> SMTPEnvState(const EnvMap* env);
std::pair<bool, bool> GoogleEnvState(const EnvMap* env);
std::pair<std::string, std::string> GoogleFromEnv(const EnvMap& env);

}  // namespace mirelo::setup

#endif  // MIRELO_SETUP_ANSWERS_H_
