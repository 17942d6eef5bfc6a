/*
 * Runs the setup command. RunSetup reads flags and QUARVEL_SETUP_* variables into Options. Prepare
 * checks for root, loads pins, detects the existing installation and gathers answers from the
 * environment or a prompter, then validates them and runs Preflight. Finish runs Apply under a
 * context that SIGINT or SIGTERM cancel through NewApplyContext's pipe and watcher thread. Apply
 * writes the environment file, sets up GDAL, QGIS and the Sync runtime, configures Apache, starts
 * the service and fills an ApplyResult that WriteSummary prints. Errors leaving Prepare and Finish
 * pass through RedactErr so passwords and client secrets are not printed.
 */
#include "setup/setup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "setup/apache.h"
#include "setup/dirs.h"
#include "setup/docker.h"
#include "setup/envwrite.h"
#include "setup/errors.h"
#include "setup/prestart.h"
#include "setup/qgis.h"
#include "setup/sandbox.h"
#include "setup/service.h"
#include "strx/ascii.h"
#include "timex/duration.h"

namespace mirelo::setup {

// Printed to stdout by -h or --help, after which RunSetup returns 0.
const char kUsage[] =
    "quarvel-setup configures a Dedicated Quarvel installation.\n"
    "\n"
    "Usage:\n"
    "  sudo quarvel-setup\n"
    "  sudo quarvel-setup --non-interactive\n"
    "\n"
    "Interactive mode asks for hostname, the first administrator username and\n"
    "password, Raster Preview, TLS, and optional SMTP / Google Drive.\n"
    "\n"
    "Non-interactive mode reads QUARVEL_SETUP_* environment variables so a "
    "later\n"
    "provisioning system does not have to rewrite the installer.\n"
    "\n"
    "This utility writes /etc/mirelo/mirelo.env, installs Docker Engine on "
    "Ubuntu\n"
    "24.04 when it is missing, prepares Apache, pulls the pinned GDAL image,\n"
    "optionally starts QGIS Server, and starts mirelo.service.\n"
    "\n"
    "It reads the packaged runtime manifest and Apache templates from\n"
    "/usr/share/quarvel. It does not require the Quarvel source repository.\n";

namespace {

// A missing key and an empty value both come back as an empty string, so callers cannot tell them
// apart.
std::string EnvGet(const EnvMap& env, const char* key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

std::ostream& Options::out_or_default() const {
  return out != nullptr ? *out : std::cout;
}

// A zero or negative timeout means 120 seconds, so Options left with a zero timeout still wait two
// minutes for the server.
std::chrono::nanoseconds Options::ReadyTimeout() const {
  return ready_timeout < std::chrono::nanoseconds(1) ? std::chrono::seconds(120)
                                                     : ready_timeout;
}

// String answers from preset win over the environment's only when they are non-empty. smtp and
// google are replaced as a whole, together with their overwrite flags, only when preset has them.
// The hostname falls back to the detected one when neither source sets it. For an unfinished
// install with no users yet, empty admin fields are refilled from the bootstrap settings already
// in the environment file.
Answers MergeAnswers(const Answers& from_env, const Answers& preset,
                     const State& state) {
  Answers a = from_env;
  if (!preset.hostname.empty()) a.hostname = preset.hostname;
  if (!preset.admin_username.empty()) a.admin_username = preset.admin_username;
  if (!preset.admin_password.empty()) a.admin_password = preset.admin_password;
  if (!preset.admin_name.empty()) a.admin_name = preset.admin_name;
  if (!preset.tls_mode.empty()) a.tls_mode = preset.tls_mode;
  if (!preset.tls_email.empty()) a.tls_email = preset.tls_email;
  if (!preset.tls_cert.empty()) a.tls_cert = preset.tls_cert;
  if (!preset.tls_key.empty()) a.tls_key = preset.tls_key;
  if (preset.smtp) {
    a.smtp = preset.smtp;
    a.overwrite_smtp = preset.overwrite_smtp;
  }
  if (preset.google) {
    a.google = preset.google;
    a.overwrite_google = preset.overwrite_google;
  }
  if (preset.hostname.empty() && from_env.hostname.empty())
    a.hostname = state.hostname;

  bool raster_var_set = std::getenv("QUARVEL_SETUP_RASTER_PREVIEW") != nullptr;
  // Example: with an existing env file, QUARVEL_SETUP_RASTER_PREVIEW unset and no preset hostname,
  // the installed choice is kept. When the variable is set and preset has no hostname, from_env's
  // value is used. When neither branch applies, the value copied from from_env stays.
  if (state.env_exists && !raster_var_set && preset.hostname.empty()) {
    a.raster_preview = state.raster_enabled;
  } else if (raster_var_set || preset.raster_preview) {
    a.raster_preview = preset.hostname.empty() ? from_env.raster_preview
                                               : preset.raster_preview;
  }

  if (state.Incomplete() && !state.users_exist && state.env_exists) {
    if (a.admin_username.empty()) {
      a.admin_username =
          strx::Trim(EnvGet(state.env, "MIRELO_BOOTSTRAP_ADMIN_USERNAME"));
    }
    // The password is taken as stored, while the username and name are trimmed.
    if (a.admin_password.empty()) {
      a.admin_password = EnvGet(state.env, "MIRELO_BOOTSTRAP_ADMIN_PASSWORD");
    }
    if (a.admin_name.empty()) {
      a.admin_name =
          strx::Trim(EnvGet(state.env, "MIRELO_BOOTSTRAP_ADMIN_NAME"));
    }
  }
  return a;
}

// Hides the admin password and any SMTP password or Google client secret from the error text. When
// nothing changed, err itself is returned so its structure is kept; otherwise only the redacted
// text survives.
encerr::Error RedactErr(const encerr::Error& err, const Answers& answers) {
  std::vector<std::string> secrets = {answers.admin_password};
  if (answers.smtp) secrets.push_back(answers.smtp->password);
  if (answers.google) secrets.push_back(answers.google->client_secret);
  std::string text = err.Text();
  std::string redacted = Redact(text, secrets);
  if (redacted == text) return err;
  return encerr::Error(redacted);
}

// The checks run in order and the first failure is returned: hostname, pins, service user, Apache
// tools and templates unless skipped, the GDAL engine answer, and for existing TLS the certificate
// and key paths and files.
Status Preflight(Options& opts, const Answers& answers, const Pins& pins) {
  Host& host = opts.host_or_default();
  Result<std::string> name = NormalizeHostname(answers.hostname);
  if (!name) return Fail(ComponentError("Hostname invalid", name.error()));
  Status s = pins.Validate();
  if (!s) return s;
  if (!opts.paths.user.empty() && !host.UserExists(opts.paths.user)) {
    return Fail(ComponentError(
        "Required directories",
        "user " + opts.paths.user + " not found; run deploy/install.sh first"));
  }
  if (!opts.skip_apache) {
    // Apache counts as missing only when neither control command nor a2ensite is found.
    if (CommandExists(host, {"apache2ctl", "apachectl"}).empty() &&
        CommandExists(host, {"a2ensite"}).empty()) {
      return Fail(ComponentError("Apache is not installed",
                                 "apache2 is not installed"));
    }
    if (opts.paths.apache_templates_dir.empty()) {
      return Fail(ComponentError("Apache configuration invalid",
                                 "Apache templates directory is not set"));
    }
  }
  if (answers.gdal_engine != kEngineDockerAnswer &&
      answers.gdal_engine != kEngineSandboxAnswer) {
    return Fail(ComponentError(
        "GDAL engine invalid",
        "QUARVEL_SETUP_GDAL_ENGINE must be docker or sandbox (got " +
            answers.gdal_engine + ")"));
  }
  if (answers.tls_mode == kTLSExisting) {
    s = CheckSitePath(answers.tls_cert, "TLS certificate");
    if (s) s = CheckSitePath(answers.tls_key, "TLS private key");
    if (s) s = MustRegularFile(answers.tls_cert, "TLS certificate");
    if (s) s = MustRegularFile(answers.tls_key, "TLS private key");
    if (!s) return Fail(ComponentError("TLS provisioning failed", s.error()));
  }
  return {};
}

// Pins are loaded before detection, so a broken pin file fails before the host is inspected.
// Non-interactive runs merge the environment with preset answers and default to Let's Encrypt and
// Docker. Interactive runs prompt, offering sandbox first when Docker cannot be used. Choosing
// sandbox always turns Raster Preview off.
Result<Prepared> Prepare(Options& opts) {
  if (!opts.skip_root_check && ::geteuid() != 0) {
    return Fail(
        encerr::Error("quarvel-setup must run as root (sudo quarvel-setup)"));
  }
  // An empty config_dir is taken to mean paths were never filled, and all defaults replace them.
  if (opts.paths.config_dir.empty()) opts.paths = DefaultPaths();
  if (opts.pin_files.empty()) opts.pin_files = DefaultPinFiles(opts.paths);
  Host& host = opts.host_or_default();
  std::ostream& out = opts.out_or_default();

  Result<Pins> pins = LoadPins(opts.pin_files);
  if (!pins) return Fail(pins.error());
  State state = Detect(host, opts.paths);

  if (state.Incomplete()) {
    out << "Incomplete Quarvel installation detected; resuming setup.\n";
    out << (state.secret_key_valid
                ? "Existing MIRELO_SECRET_KEY will be preserved.\n"
                : "MIRELO_SECRET_KEY is missing or invalid; a new key will be "
                  "generated.\n");
    if (state.google_incomplete)
      out << "Google Drive configuration is incomplete.\n";
    if (state.smtp_incomplete) out << "SMTP configuration is incomplete.\n";
  } else if (state.Complete()) {
    out << "Existing Quarvel installation detected.\n";
  }
  out.flush();

  Answers answers;
  if (opts.non_interactive) {
    answers = MergeAnswers(AnswersFromEnv(), opts.answers, state);
    if (answers.tls_mode.empty()) answers.tls_mode = kTLSLetsEncrypt;
    if (answers.gdal_engine.empty()) answers.gdal_engine = kEngineDockerAnswer;
  } else {
    if (opts.answers.gdal_engine.empty()) {
      Answers env = AnswersFromEnv();
      opts.answers.gdal_engine = env.gdal_engine;
      if (opts.answers.gdal_rootfs.empty())
        opts.answers.gdal_rootfs = env.gdal_rootfs;
    }
    // Sandbox is offered first where Docker is neither there nor
    // installable.
    if (opts.answers.gdal_engine.empty() &&
        !DockerAvailableOrInstallable(
            ctx::Context::Background().WithTimeout(std::chrono::seconds(10)),
            host)) {
      opts.answers.gdal_engine = kEngineSandboxAnswer;
    }
    // own keeps a locally made IOPrompter alive until Collect returns; a prompter supplied in
    // Options is used as is.
    std::unique_ptr<IOPrompter> own;
    Prompter* p = opts.prompter;
    if (p == nullptr) {
      own = std::make_unique<IOPrompter>(opts.in_fd, out);
      p = own.get();
    }
    Result<Answers> collected = Collect(*p, state, opts.answers);
    // The collected answers are not available on failure, so redaction uses the preset answers
    // instead.
    if (!collected) return Fail(RedactErr(collected.error(), opts.answers));
    answers = *collected;
  }
  if (answers.gdal_engine == kEngineSandboxAnswer) {
    answers.raster_preview = false;
    if (answers.gdal_rootfs.empty()) answers.gdal_rootfs = kDefaultGDALRootfs;
  }
  Status s = ValidateAnswers(answers, state);
  if (!s) return Fail(RedactErr(s.error(), answers));
  s = Preflight(opts, answers, *pins);
  if (!s) return Fail(RedactErr(s.error(), answers));
  return Prepared{answers, state, *pins};
}

namespace {

// SIGINT and SIGTERM reach a watcher thread through a pipe; the handler
// itself only writes one byte.
int g_signal_pipe = -1;

// Only write is called here, which POSIX allows in a signal handler. Byte 1 marks a signal and
// differs from the 0 byte that stop writes.
void OnSignal(int) {
  if (g_signal_pipe >= 0) {
    char b = 1;
    (void)!::write(g_signal_pipe, &b, 1);
  }
}

}  // namespace

// If the pipe cannot be made, the context is returned with a no-op stop and signals keep their
// previous handling. Otherwise handlers are installed and the old ones saved, and a watcher thread
// waits on the read end. The returned stop restores the handlers, wakes the watcher with a 0 byte,
// joins it and closes both ends; RunSetup calls it once, after Finish.
ApplyContext NewApplyContext() {
  ctx::Context c = ctx::Context::Background().WithCancel();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {c, [] {}};
  g_signal_pipe = fds[1];
  struct sigaction act {};
  act.sa_handler = OnSignal;
  sigemptyset(&act.sa_mask);
  auto old_int = std::make_shared<struct sigaction>();
  auto old_term = std::make_shared<struct sigaction>();
  sigaction(SIGINT, &act, old_int.get());
  sigaction(SIGTERM, &act, old_term.get());
  auto watcher = std::make_shared<std::thread>([c, rd = fds[0]] {
    char b;
    ssize_t n;
    // A read interrupted by a signal is retried. End of file or any other error ends the thread
    // without cancelling.
    do {
      n = ::read(rd, &b, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1 && b == 1) c.Cancel();
  });
  int rd = fds[0];
  int wr = fds[1];
  // The lambda copies the shared pointers, so the saved actions and the thread object live as long
  // as stop does. The handlers are restored before the watcher is woken, so a later signal no
  // longer writes to the pipe.
  return {c, [=] {
            sigaction(SIGINT, old_int.get(), nullptr);
            sigaction(SIGTERM, old_term.get(), nullptr);
            g_signal_pipe = -1;
            char stop = 0;
            (void)!::write(wr, &stop, 1);
            watcher->join();
            ::close(rd);
            ::close(wr);
          }};
}

// Each stage runs in order and fills r as it goes: it normalizes and checks, writes the
// environment file, sets up the GDAL engine and QGIS, configures Apache, then validates, starts
// and verifies. Cancellation is checked before the Apache and start stages. Finish drops r when
// this fails.
Status Apply(const ctx::Context& c, Options& opts, const Answers& answers_in,
             const State& state, const Pins& pins, ApplyResult& r) {
  if (std::optional<encerr::Error> e = ErrIfCanceled(&c)) return Fail(*e);
  Host& host = opts.host_or_default();
  std::ostream& out = opts.out_or_default();
  r.existing_install = state.Complete();
  r.raster_preview = answers_in.raster_preview;

  Answers answers = answers_in;
  Result<std::string> name = NormalizeHostname(answers.hostname);
  if (!name) return Fail(ComponentError("Hostname invalid", name.error()));
  answers.hostname = *name;
  r.public_url = PublicURL(answers.hostname);
  r.admin = strx::Trim(answers.admin_username);
  // With no typed username, the summary reports the bootstrap username already in the file.
  if (r.admin.empty())
    r.admin = strx::Trim(EnvGet(state.env, "MIRELO_BOOTSTRAP_ADMIN_USERNAME"));

  Status s = ValidateAnswers(answers, state);
  // The checks stop at the first failure, and directories and ownership are set before the file is
  // written.
  if (s) s = pins.Validate();
  if (s) s = EnsureDirs(host, opts.paths);
  if (s) s = EnsureRuntimeDataOwnership(host, opts.paths);
  if (!s) return s;

  Result<MergedEnv> merged = MergeEnv(host, opts.paths, answers, state, pins);
  if (!merged) return Fail(merged.error());
  r.key_generated = merged->key_generated;
  bool sandbox = answers.gdal_engine == kEngineSandboxAnswer;
  if (sandbox) {
    r.gdal_engine = kEngineSandboxAnswer;
    merged->env["MIRELO_GDAL_ENGINE"] = kEngineSandboxAnswer;
    merged->env["MIRELO_GDAL_ROOTFS"] =
        answers.gdal_rootfs.empty() ? kDefaultGDALRootfs : answers.gdal_rootfs;
  } else {
    // A Docker run removes the engine keys, so settings left by an earlier sandbox run do not
    // survive.
    merged->env.erase("MIRELO_GDAL_ENGINE");
    merged->env.erase("MIRELO_GDAL_ROOTFS");
  }
  std::string env_file = opts.paths.EnvFile();
  s = WriteEnvFile(host, env_file, merged->env, opts.paths.user,
                   opts.paths.group);
  if (!s) {
    return Fail(
        ComponentError("Required directories",
                       encerr::Error::Wrap("write " + env_file, s.error())));
  }

  // A failure of a step that only warns ends the run when it was a
  // cancellation.
  auto warn_or_stop = [&](const Status& step) -> Status {
    if (step) return {};
    if (IsCanceled(step.error(), c)) {
      if (IsCancellation(step.error())) return Fail(step.error());
      return Fail(
          ComponentError(kCanceledComponent, c.Err().value_or(step.error())));
    }
    r.warnings.push_back(step.error().Text());
    return {};
  };

  // skip_docker also skips the sandbox engine and the Sync installer, not only Docker.
  if (!opts.skip_docker) {
    if (sandbox) {
      Result<std::string> gdal = EnsureSandboxEngine(
          c, host, &out, opts.paths, merged->env["MIRELO_GDAL_ROOTFS"]);
      if (!gdal) return Fail(gdal.error());
      r.gdal_version = *gdal;
    } else {
      out << "Checking Docker...\n";
      out.flush();
      DockerStep step;
      step.out = &out;
      step.non_interactive = opts.non_interactive;
      step.prompter = opts.prompter;
      s = EnsureDocker(c, host, opts.paths.user, step);
      if (!s) return s;
      Result<std::string> gdal = EnsureGDALImage(c, host, &out, pins);
      if (!gdal) return Fail(gdal.error());
      r.gdal_version = *gdal;
      if (answers.raster_preview) {
        Status qgis =
            EnsureQGIS(c, host, !opts.skip_start, &out, opts.paths, pins);
        s = warn_or_stop(qgis);
        if (!s) return s;
        // QGIS counts as running only when it succeeded and the start was not skipped.
        r.qgis_running = qgis.has_value() && !opts.skip_start;
      }
    }
    s = warn_or_stop(EnsureSyncRuntime(c, host, opts.paths));
    if (!s) return s;
  }
  if (!opts.skip_apache) {
    if (std::optional<encerr::Error> e = ErrIfCanceled(&c)) return Fail(*e);
    ApacheResult apache;
    s = ConfigureApache(c, host, &out, opts.paths, answers, state, apache);
    // The Apache results are copied before s is checked, so they are set even when configuration
    // failed.
    r.tls_status = apache.tls_status;
    r.tls_notes = apache.tls_notes;
    r.apache_configured = apache.configured;
    if (!s) return s;
  }
  if (!opts.skip_start) {
    if (std::optional<encerr::Error> e = ErrIfCanceled(&c)) return Fail(*e);
    out << "Validating Quarvel configuration...\n";
    out.flush();
    s = ValidatePreStart(host, opts.paths, answers, state);
    if (!s) return s;
    out << "Starting Quarvel...\n";
    out.flush();
    if (answers.raster_preview && r.qgis_running) {
      (void)host.Run(c, "systemctl", {"enable", "--now", "quarvel-qgis"});
    }
    s = StartQuarvel(c, host, opts.ReadyTimeout(), opts.paths);
    if (!s) return s;
    r.started = true;
    out << "Verifying installation...\n";
    out.flush();
    // When users now exist, the bootstrap settings are stripped, and a failure there is only a
    // warning. When there are no users and detection found none before either, the bootstrap
    // account was never created and the run fails. When detection had found users, the run
    // continues.
    if (UsersExist(opts.paths.DBFile())) {
      Status stripped = StripBootstrapAfterStart(host, opts.paths);
      if (stripped) {
        r.bootstrap_removed = true;
      } else {
        r.warnings.push_back("bootstrap credentials were left in mirelo.env: " +
                             stripped.error().Text());
      }
    } else if (!state.users_exist) {
      return Fail(ComponentError("Quarvel failed to start",
                                 "bootstrap administrator was not created"));
    }
    // Only an active certificate is checked over public HTTPS, and a failure is a warning.
    if (r.tls_status == "active") {
      Status https = VerifyPublicHTTPS(c, host, r.public_url);
      if (!https) {
        r.warnings.push_back("public HTTPS check: " + https.error().Text());
      }
    }
  }

  // SMTP and Google are reported from the file as written rather than from the answers, and each
  // needs both of its keys non-blank.
  EnvMap written = LoadEnvMap(env_file);
  r.smtp_configured =
      !strx::TrimSpace(EnvGet(written, "MIRELO_SMTP_HOST")).empty() &&
      !strx::TrimSpace(EnvGet(written, "MIRELO_SMTP_FROM")).empty();
  r.google_configured =
      !strx::TrimSpace(EnvGet(written, "MIRELO_GOOGLE_CLIENT_ID")).empty() &&
      !strx::TrimSpace(EnvGet(written, "MIRELO_GOOGLE_CLIENT_SECRET")).empty();
  // When no engine step ran, for example with skip_docker, the pinned GDAL version is reported.
  if (r.gdal_version.empty()) r.gdal_version = pins.gdal_version;
  return {};
}

// The summary is printed only on success, and the error is redacted with the prepared answers.
Result<ApplyResult> Finish(const ctx::Context& c, Options& opts,
                           const Prepared& prepared) {
  ApplyResult r;
  Status s = Apply(c, opts, prepared.answers, prepared.state, prepared.pins, r);
  if (!s) return Fail(RedactErr(s.error(), prepared.answers));
  WriteSummary(opts.out_or_default(), r);
  return r;
}

void WriteSummary(std::ostream& out, const ApplyResult& r) {
  auto running = [](bool b) { return b ? "running" : "not running"; };
  auto configured = [](bool b) { return b ? "configured" : "not configured"; };
  out << "Quarvel Dedicated setup complete.\n\n";
  out << "URL: " << r.public_url << "\n";
  out << "Quarvel: " << running(r.started) << "\n";
  if (!r.gdal_version.empty()) out << "GDAL: " << r.gdal_version << "\n";
  if (r.gdal_engine == kEngineSandboxAnswer) out << "GDAL engine: sandbox\n";
  out << "QGIS Server: " << running(r.qgis_running) << "\n";
  // Preview on, with the server started but QGIS not running, prints "enabled (QGIS unavailable)".
  // When the server was not started, it prints "enabled".
  out << "Raster Preview: "
      << (!r.raster_preview                ? "disabled"
          : (!r.started || r.qgis_running) ? "enabled"
                                           : "enabled (QGIS unavailable)")
      << "\n";
  out << "Apache: " << configured(r.apache_configured) << "\n";
  // Statuses other than active, pending and empty are printed as they are.
  std::string tls = r.tls_status == "active" ? "active"
                    : r.tls_status == "pending"
                        ? "pending (HTTP site ready for ACME)"
                    : r.tls_status.empty() ? "not configured"
                                           : r.tls_status;
  out << "TLS: " << tls << "\n";
  out << "SMTP: " << configured(r.smtp_configured) << "\n";
  out << "Google Drive: " << configured(r.google_configured) << "\n\n";
  if (r.admin.empty()) {
    out << "Administrator: existing (not modified)\n\n";
  } else {
    out << "Administrator: " << r.admin << "\n\n";
  }
  out << "Important:\n"
         "This key is required to restore encrypted saved connections and "
         "OAuth credentials. "
         "It must be included in backups.\n"
         "Back up /etc/mirelo/mirelo.env and /var/lib/mirelo.\n"
         "Change the bootstrap password after first login.\n";
  if (!r.tls_notes.empty()) {
    out << "\nTLS:\n";
    for (const std::string& n : r.tls_notes) out << "  " << n << "\n";
  }
  if (!r.warnings.empty()) {
    out << "\nWarnings:\n";
    for (const std::string& w : r.warnings) out << "  " << w << "\n";
  }
  out.flush();
}

// Returns 0 for help or success, 2 for an unknown argument and 1 for a failure. Arguments are read
// in order, so an unknown one before --help returns 2. A QUARVEL_SETUP_READY_TIMEOUT that does not
// parse is ignored and the default applies. The signal context starts only after Prepare, so
// prompts run with the previous signal handling.
int RunSetup(const std::vector<std::string>& args) {
  Options opts;
  opts.paths = DefaultPaths();
  opts.out = &std::cout;
  opts.err = &std::cerr;
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::cout.flush();
      return 0;
    }
    if (arg == "--non-interactive") {
      opts.non_interactive = true;
      continue;
    }
    std::cerr << "unknown argument " << arg << "\n";
    return 2;
  }
  // What the command line does not set comes from the environment.
  opts.skip_root_check = EnvBool("QUARVEL_SETUP_SKIP_ROOT_CHECK", false);
  opts.skip_start = EnvBool("QUARVEL_SETUP_SKIP_START", false);
  opts.skip_apache = EnvBool("QUARVEL_SETUP_SKIP_APACHE", false);
  opts.skip_docker = EnvBool("QUARVEL_SETUP_SKIP_DOCKER", false);
  if (const char* t = std::getenv("QUARVEL_SETUP_READY_TIMEOUT")) {
    if (Result<std::chrono::nanoseconds> d =
            timex::ParseDuration(strx::TrimSpace(t))) {
      opts.ready_timeout = *d;
    }
  }

  Result<Prepared> prepared = Prepare(opts);
  if (!prepared) {
    std::cerr << prepared.error().Text() << "\n";
    return 1;
  }
  ApplyContext ac = NewApplyContext();
  Result<ApplyResult> finished = Finish(ac.context, opts, *prepared);
  // The handlers are restored and the watcher joined before the outcome is printed.
  ac.stop();
  if (!finished) {
    std::cerr << finished.error().Text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace mirelo::setup
