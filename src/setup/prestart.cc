/*
 * Runs the pre-start checks in a fixed order and returns at the first failure. The order is the
 * server binary, the environment file's values, the data directory and a write probe, then the
 * bootstrap administrator and the GDAL engine. SMTP, Google Drive and Raster Preview settings come
 * last. Configuration failures share one prefix through PreStartConfigError, while the executable,
 * administrator and Docker checks use their own.
 */
#include "setup/prestart.h"

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "appsecret/key.h"
#include "encerr/quote.h"
#include "setup/errors.h"
#include "setup/sandbox.h"
#include "strx/ascii.h"

namespace mirelo::setup {
namespace {

constexpr char kPreStartConfigComponent[] = "Quarvel configuration invalid";

// An absent key and a blank value both give the empty string. Values are trimmed.
std::string PreStartValue(const EnvMap& env, const char* key) {
  auto it = env.find(key);
  return it == env.end() ? std::string()
                         : std::string(strx::TrimSpace(it->second));
}

Status PreStartConfigError(std::string cause) {
  return Fail(ComponentError(kPreStartConfigComponent, std::move(cause)));
}

}  // namespace

Status ValidatePreStart(Host& host, const Paths& paths, const Answers& answers,
                        const State& state) {
  std::string binary =
      paths.server_binary.empty() ? "/usr/bin/quarvel" : paths.server_binary;
  Status s = host.CanExecute(paths.user, binary);
  if (!s) {
    return Fail(
        ComponentError("Quarvel executable validation failed", s.error()));
  }

  // A missing or malformed file gives an empty map, so it is reported as a wrong
  // MIRELO_DEPLOYMENT.
  EnvMap env = LoadEnvMap(paths.EnvFile());
  std::string deployment = PreStartValue(env, "MIRELO_DEPLOYMENT");
  if (deployment != "dedicated") {
    return PreStartConfigError("MIRELO_DEPLOYMENT must be dedicated (got " +
                               encerr::Quote(deployment) + ")");
  }
  Result<std::optional<appsecret::Key>> key =
      appsecret::ParseKey(PreStartValue(env, "MIRELO_SECRET_KEY"));
  // Both a parse error and an absent key are refused; the tests show "" and "short" both failing.
  if (!key || !key->has_value()) {
    return PreStartConfigError("MIRELO_SECRET_KEY is missing or invalid");
  }
  Result<std::string> url =
      NormalizeHostname(PreStartValue(env, "MIRELO_PUBLIC_URL"));
  if (!url)
    return PreStartConfigError("MIRELO_PUBLIC_URL: " + url.error().Text());

  std::string listen = PreStartValue(env, "MIRELO_LISTEN_ADDR");
  if (listen.empty()) listen = paths.listen_addr;
  if (listen.empty()) listen = "127.0.0.1:8080";
  if (listen.rfind("127.0.0.1:", 0) != 0 &&
      listen.rfind("localhost:", 0) != 0) {
    return PreStartConfigError("Quarvel must listen on 127.0.0.1, not " +
                               listen);
  }

  std::string data_dir = PreStartValue(env, "MIRELO_DATA_DIR");
  if (data_dir.empty()) data_dir = paths.data_dir;
  struct stat st {};
  // stat only confirms an existing directory. Writability is probed below, and only when there is
  // a service user and runuser exists.
  if (::stat(data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return PreStartConfigError("data directory " + data_dir +
                               " is not writable");
  }
  bool have_runuser = !CommandExists(host, {"runuser"}).empty();
  if (!paths.user.empty() && have_runuser) {
    ctx::Context probe =
        ctx::Context::Background().WithTimeout(std::chrono::seconds(8));
    Host::RunResult r = host.Run(
        probe, "runuser", {"-u", paths.user, "--", "test", "-w", data_dir});
    if (!r.status) {
      return PreStartConfigError("user " + paths.user + " cannot write " +
                                 data_dir + ": " + Truncate(r.output, 200));
    }
  }

  // These checks are skipped when State or the database shows users. The password is taken
  // untrimmed, unlike the username.
  if (!state.users_exist && !UsersExist(paths.DBFile())) {
    auto it = env.find("MIRELO_BOOTSTRAP_ADMIN_PASSWORD");
    s = ValidateUsername(PreStartValue(env, "MIRELO_BOOTSTRAP_ADMIN_USERNAME"));
    if (s) s = ValidateAdminPassword(it == env.end() ? "" : it->second);
    if (!s) return Fail(ComponentError(kAdminComponent, s.error()));
  }

  // The sandbox engine replaces the Docker probe entirely, and its errors return unwrapped. With
  // Docker, a host without the docker command passes this step unprobed.
  if (answers.gdal_engine == kEngineSandboxAnswer) {
    std::string rootfs =
        answers.gdal_rootfs.empty() ? kDefaultGDALRootfs : answers.gdal_rootfs;
    Result<std::string> trial =
        SandboxTrial(ctx::Context::Background(), host, paths.user, rootfs);
    if (!trial) return Fail(trial.error());
  } else if (!paths.user.empty() && have_runuser &&
             !CommandExists(host, {"docker"}).empty()) {
    ctx::Context probe =
        ctx::Context::Background().WithTimeout(std::chrono::seconds(15));
    Host::RunResult r =
        host.Run(probe, "runuser", {"-u", paths.user, "--", "docker", "info"});
    if (!r.status) {
      return Fail(ComponentError(
          "Docker unavailable",
          "user " + paths.user + " cannot use Docker: " + ErrString(r.status) +
              " (" + Truncate(r.output, 200) + ")"));
    }
  }

  // The second member flags a partial configuration, as a lone MIRELO_SMTP_HOST in the tests
  // shows.
  if (SMTPEnvState(&env).second) {
    return PreStartConfigError("SMTP configuration is incomplete");
  }
  if (GoogleEnvState(&env).second) {
    return PreStartConfigError("Google Drive configuration is incomplete");
  }
  if (answers.raster_preview &&
      (PreStartValue(env, "MIRELO_QGIS_SERVER_URL").empty() ||
       PreStartValue(env, "MIRELO_QGIS_DATA_DIR").empty())) {
    return PreStartConfigError(
        "Raster Preview is enabled but QGIS settings are incomplete");
  }
  return {};
}

}  // namespace mirelo::setup
