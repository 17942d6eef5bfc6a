#include "cmd/mirelo/startup.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <stop_token>
#include <utility>

#include <nlohmann/json.hpp>

#include "admin/service.h"
#include "api/auth_accounts.h"
#include "api/pages.h"
#include "api/server.h"
#include "appdb/db.h"
#include "appsecret/key.h"
#include "auth/service.h"
#include "cmd/mirelo/signals.h"
#include "cmd/mirelo/system_report.h"
#include "destinations/store.h"
#include "gdal/runtime.h"
#include "gdrive/client.h"
#include "gdrive/oauth.h"
#include "gdrive/store.h"
#include "jobs/service.h"
#include "llm/parser.h"
#include "mail/smtp.h"
#include "notifyhooks/store.h"
#include "pipelines/engine.h"
#include "pipelines/service.h"
#include "pipelines/store.h"
#include "qgispreview/client.h"
#include "sources/store.h"
#include "recipes/store.h"
#include "timex/timex.h"
#include "logx/logx.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"
#include "sync/engine.h"
#include "sync/runtime.h"
#include "webui/webui.h"

namespace mirelo::cmd {

namespace {

constexpr auto kGDALStartLimit = std::chrono::minutes(20);
constexpr char kRuntimeUnavailable[] =
    "Mirelo processing runtime is unavailable.";

// The one line a service manager's log keeps even when standard output is
// dropped.
void StderrLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The message text of an error: a coded error's sentence, else its text.
std::string MessageText(const encerr::Error& err) {
  return err.code().empty() ? err.Text() : err.message();
}

void Fatal(logx::Logger& log, std::string_view msg, const encerr::Error& err,
           bool to_stderr) {
  log.Error(msg, {{"error", err}});
  if (to_stderr) StderrLine(MessageText(err));
}

// The API server's log lines go through the server logger, attributes in
// the order the server gives them.
api::LogFunc APILog(std::shared_ptr<logx::Logger> log) {
  return [log](std::string_view level, std::string_view message,
               const nlohmann::json& attrs) {
    std::vector<logx::Attr> list;
    if (attrs.is_object()) {
      for (auto it = attrs.begin(); it != attrs.end(); ++it) {
        const nlohmann::json& v = it.value();
        if (v.is_string()) {
          list.emplace_back(it.key(), v.get<std::string>());
        } else if (v.is_boolean()) {
          list.emplace_back(it.key(), v.get<bool>());
        } else if (v.is_number_unsigned()) {
          list.emplace_back(it.key(), v.get<std::uint64_t>());
        } else if (v.is_number_integer()) {
          list.emplace_back(it.key(), v.get<std::int64_t>());
        } else if (v.is_number_float()) {
          list.emplace_back(it.key(), v.get<double>());
        } else {
          list.emplace_back(it.key(), v.dump());
        }
      }
    }
    logx::Level lv = logx::ParseLevel(level);
    log->Log(lv, message, std::span<const logx::Attr>(list));
  };
}

// The embedded console tree as the page handler reads it: files by exact
// path, and every folder that holds one.
std::optional<api::ConsoleFile> ConsoleEntry(std::string_view path) {
  if (const webui::File* f = webui::Find(path)) {
    return api::ConsoleFile{f->data, f->content_type, false};
  }
  std::string prefix(path);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  for (const webui::File& f : webui::Files()) {
    if (f.path.starts_with(prefix)) return api::ConsoleFile{{}, {}, true};
  }
  return std::nullopt;
}

gdal::RuntimeOptions GDALOptions(const config::Config& cfg) {
  gdal::RuntimeOptions o;
  if (!cfg.gdal_engine.empty()) o.engine = cfg.gdal_engine;
  o.image = cfg.gdal_image;
  if (!cfg.docker_bin.empty()) o.docker_bin = cfg.docker_bin;
  if (!cfg.gdal_rootfs.empty()) o.rootfs = cfg.gdal_rootfs;
  o.memory = cfg.container_memory;
  o.cpus = cfg.container_cpus;
  o.pids = cfg.container_pids;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.gdal_timeout);
  o.pull = cfg.pull_image;
  return o;
}

}  // namespace

// The saved-sources store as the conversion-job service resolves it.
class SavedSourcesOf final : public jobs::SavedSources {
 public:
  explicit SavedSourcesOf(sources::Store& store) : store_(store) {}
  Result<source::Parsed> Resolve(std::string_view source_id, std::string_view owner_user_id,
                                 std::string_view type) override {
    return store_.Resolve(source_id, owner_user_id, type);
  }

 private:
  sources::Store& store_;
};

namespace {

// The services a finished run leaves to the handlers still in flight; each
// run adds one, chained to those before it.
struct LeftAlive {
  std::unique_ptr<appdb::DB> db;
  std::unique_ptr<api::Server> server;
  std::unique_ptr<api::AuthAccounts> api_accounts;
  std::unique_ptr<admin::Service> admin;
  std::unique_ptr<jobs::Service> jobs;
  std::unique_ptr<pipelines::Store> pipeline_store;
  std::unique_ptr<pipelines::Engine> pipeline_engine;
  std::unique_ptr<sync::Engine> sync_engine;
  std::unique_ptr<pipelines::Service> pipelines;
  std::unique_ptr<qgispreview::Client> qgis;
  std::unique_ptr<recipes::Store> recipes;
  std::unique_ptr<destinations::Store> destinations;
  std::unique_ptr<SavedSourcesOf> saved_sources;
  std::unique_ptr<sources::Store> sources;
  std::unique_ptr<gdrive::Store> gdrive;
  std::unique_ptr<notifyhooks::Store> notify_hooks;
  std::unique_ptr<gdrive::OAuth> gdrive_oauth;
  std::unique_ptr<auth::Service> accounts;
  std::unique_ptr<gdal::Runtime> gdal;
  LeftAlive* before;
};

}  // namespace

Started::Started() = default;

Started::~Started() {
  stop_bridge_.reset();
  background_.Cancel();
  for (std::thread& t : tasks_) {
    if (t.joinable()) t.join();
  }
  signals_.reset();
  if (gdal_start_) gdal_start_->Cancel();
  // Shutting down: a failed close has no one left to act on it.
  if (db_) (void)db_->Close();
  // Handlers may still be running on the server's threads; they find a
  // closed database, and the process exit ends them. What they use stays
  // reachable from here, never freed, so that a leak checker at exit does
  // not take it for lost.
  static LeftAlive* left_alive = nullptr;
  left_alive = new LeftAlive{.db = std::move(db_),
                             .server = std::move(server_),
                             .api_accounts = std::move(api_accounts_),
                             .admin = std::move(admin_),
                             .jobs = std::move(jobs_),
                             .pipeline_store = std::move(pipeline_store_),
                             .pipeline_engine = std::move(pipeline_engine_),
                             .sync_engine = std::move(sync_engine_),
                             .pipelines = std::move(pipelines_),
                             .qgis = std::move(qgis_),
                             .recipes = std::move(recipes_),
                             .destinations = std::move(destinations_),
                             .saved_sources = std::move(saved_sources_),
                             .sources = std::move(sources_),
                             .gdrive = std::move(gdrive_),
                             .notify_hooks = std::move(notify_hooks_),
                             .gdrive_oauth = std::move(gdrive_oauth_),
                             .accounts = std::move(accounts_),
                             .gdal = std::move(gdal_),
                             .before = left_alive};
}

Result<std::string> FirstAdminID(appdb::Conn& db) {
  MIRELO_ASSIGN_OR_RETURN(
      std::optional<appdb::Row> row,
      db.QueryRow("SELECT id FROM users WHERE role = 'admin' "
                  "ORDER BY created_at ASC LIMIT 1"));
  if (row) return row->Text(0);
  MIRELO_ASSIGN_OR_RETURN(
      row, db.QueryRow("SELECT id FROM users ORDER BY created_at ASC LIMIT 1"));
  if (row) return row->Text(0);
  return std::string();
}

void ExpireSessions(const ctx::Context& ctx, auth::Service& accounts,
                    logx::Logger& log, ctx::Clock::duration period) {
  if (Status st = accounts.ExpireSessions(); !st) {
    log.Error("session expiry failed", {{"error", st.error()}});
  }
  while (!ctx.WaitFor(period)) {
    if (Status st = accounts.ExpireSessions(); !st) {
      log.Error("session expiry failed", {{"error", st.error()}});
    }
  }
}

std::unique_ptr<Started> StartUp(const config::Config& cfg,
                                 std::shared_ptr<logx::Logger> log,
                                 const GoogleEndpoints& google) {
  auto s = std::make_unique<Started>();
  s->log_ = log;
  logx::Logger& L = *log;

  // 1. The data directory.
  Result<storage::Root> root = storage::Root::New(cfg.data_dir);
  if (!root) {
    Fatal(L, "data directory", root.error(), false);
    return nullptr;
  }
  s->root_.emplace(std::move(*root));

  // 2. The application database, closed again when the run returns.
  Result<std::unique_ptr<appdb::DB>> db = appdb::DB::Open(cfg.data_dir);
  if (!db) {
    Fatal(L, "application database", db.error(), false);
    return nullptr;
  }
  s->db_ = std::move(*db);

  // 3. Accounts.
  auth::ServiceOptions account_opts;
  account_opts.session_ttl = cfg.session_ttl;
  account_opts.cookie_secure = cfg.cookie_secure;
  Result<std::unique_ptr<auth::Service>> accounts =
      auth::Service::New(s->db_->SQL(), account_opts);
  if (!accounts) {
    Fatal(L, "accounts", accounts.error(), true);
    return nullptr;
  }
  s->accounts_ = std::move(*accounts);

  // 4. The first administrator; visitors sign themselves up only on the
  // shared service, so elsewhere a database without users cannot start.
  Result<auth::Principal> bootstrap = s->accounts_->BootstrapAdmin(
      {cfg.bootstrap_admin_username, cfg.bootstrap_admin_password,
       cfg.bootstrap_admin_name},
      cfg.deployment.IsShared(), log);
  if (!bootstrap) {
    Fatal(L, "bootstrap admin", bootstrap.error(), true);
    return nullptr;
  }

  // 5. Superadmin grants.
  if (Status st = s->accounts_->ApplySuperAdminGrants(cfg.superadmin_usernames, log);
      !st) {
    Fatal(L, "superadmin grants", st.error(), true);
    return nullptr;
  }

  // 6. The recipes store.
  s->recipes_ = std::make_unique<recipes::Store>(s->db_->SQL(),
                                                 timex::SystemClock(), log);

  // 7. The secret key.
  Result<appsecret::Resolved> key = appsecret::Resolve(cfg.data_dir, cfg.secret_key);
  if (!key) {
    Fatal(L, "MIRELO_SECRET_KEY", key.error(), true);
    return nullptr;
  }
  if (key->created) {
    L.Info("wrote credential encryption key",
           {{"path", storage::CleanJoin({cfg.data_dir, appsecret::kKeyFileName})}});
  }

  // 8. The key against stored credentials, first failure ends the start:
  // the saved-destinations store ("saved destinations"), the saved-sources
  // store ("saved sources"), the Google Drive connection store ("google
  // drive connections") and the notification-webhooks store ("notification
  // webhooks"), each opened over the database handle with the key and
  // checked with its CheckEncryptionKey, in that order. Each store joins
  // here with its package.
  s->destinations_ = std::make_unique<destinations::Store>(s->db_->SQL(), key->key);
  if (Status st = s->destinations_->CheckEncryptionKey(); !st) {
    Fatal(L, "saved destinations", st.error(), true);
    return nullptr;
  }
  s->sources_ = std::make_unique<sources::Store>(&s->db_->SQL(), key->key);
  if (Status st = s->sources_->CheckEncryptionKey(); !st) {
    Fatal(L, "saved sources", st.error(), true);
    return nullptr;
  }
  s->gdrive_ = std::make_unique<gdrive::Store>(&s->db_->SQL(), key->key);
  if (Status st = s->gdrive_->CheckEncryptionKey(); !st) {
    Fatal(L, "google drive connections", st.error(), true);
    return nullptr;
  }
  s->notify_hooks_ = std::make_unique<notifyhooks::Store>(s->db_->SQL(), key->key);
  if (Status st = s->notify_hooks_->CheckEncryptionKey(); !st) {
    Fatal(L, "notification webhooks", st.error(), true);
    return nullptr;
  }

  // 9. Legacy recipe files, imported once for the administrator created
  // above, else the oldest administrator, else the oldest user.
  std::string owner = bootstrap->user_id;
  if (owner.empty()) {
    Result<std::string> first = FirstAdminID(s->db_->SQL());
    if (!first) {
      Fatal(L, "lookup admin for recipe migration", first.error(), false);
      return nullptr;
    }
    owner = *first;
  }
  if (!owner.empty()) {
    recipes::MigrateOutcome migrated = recipes::MigrateJSONDir(
        storage::CleanJoin({cfg.data_dir, "recipes"}), owner, s->recipes_.get(),
        timex::SystemClock());
    if (!migrated.status) {
      Fatal(L, "recipe migration", migrated.status.error(), false);
      return nullptr;
    }
    if (migrated.imported > 0) {
      L.Info("migrated JSON recipes",
             {{"count", migrated.imported}, {"owner_user_id", owner}});
    }
  }

  // 10. The GDAL runtime; an image pull, if any, must finish in time.
  s->gdal_ = gdal::NewRuntime(GDALOptions(cfg), log);
  s->gdal_start_ = ctx::Context::Background().WithTimeout(kGDALStartLimit);
  if (Status st = s->gdal_->Start(*s->gdal_start_); !st) {
    L.Error("gdal runtime unavailable",
            {{"error", st.error()}, {"image", cfg.gdal_image}});
    StderrLine(kRuntimeUnavailable);
    return nullptr;
  }

  // 11. The conversion-job service, with the database as its owner index.
  // The saved destinations of step 8 (SetSavedDestinations) and the
  // Google Drive store with its OAuth settings and
  // Drive client (SetGDrive) are attached here as their stores join.
  s->jobs_ = std::make_unique<jobs::Service>(cfg, *s->root_, s->gdal_.get(), log);
  s->jobs_->SetOwnerIndex(s->db_.get());
  s->jobs_->SetSavedDestinations(s->destinations_.get());
  s->saved_sources_ = std::make_unique<SavedSourcesOf>(*s->sources_);
  s->jobs_->SetSavedSources(s->saved_sources_.get());
  // Raster previews through the QGIS Server sidecar; without its URL the
  // client stays off and the previews answer "unavailable".
  s->qgis_ = std::make_unique<qgispreview::Client>(log, cfg);
  s->jobs_->SetRasterPreviewClient(s->qgis_.get());
  s->gdrive_oauth_ = std::make_unique<gdrive::OAuth>();
  s->gdrive_oauth_->client_id = cfg.google_client_id;
  s->gdrive_oauth_->client_secret = cfg.google_client_secret;
  s->gdrive_oauth_->redirect_url = cfg.GoogleDriveCallbackURL();
  s->gdrive_oauth_->endpoint = {google.auth, google.token, google.revoke};
  auto drive = std::make_shared<gdrive::Client>();
  drive->endpoint = google.drive;
  drive->timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(cfg.google_drive_timeout);
  s->jobs_->SetGDrive(s->gdrive_.get(), *s->gdrive_oauth_, std::move(drive));
  // One process serves a data directory, so a job left inspecting or
  // processing was cut off by the previous stop: it is failed now, before
  // anyone can read it mid-operation.
  if (int cut = s->jobs_->RecoverInterrupted(); cut > 0) {
    L.Info("interrupted jobs marked failed", {{"count", static_cast<int64_t>(cut)}});
  }

  // 12. The scheduled-jobs service: its store over the database, the
  // recipes, sources and destinations stores and the conversion-job
  // service as engine. The language-model parser, the notification
  // webhooks with an SMTP sender, and field sync join here with their
  // packages.
  // One SMTP value from the MIRELO_SMTP_* settings for every holder.
  auto smtp = std::make_shared<mail::SMTP>();
  smtp->host = strx::Trim(cfg.smtp_host);
  smtp->port = static_cast<int>(cfg.smtp_port);
  smtp->username = strx::Trim(cfg.smtp_username);
  smtp->password = strx::Trim(cfg.smtp_password);
  smtp->tls_mode = strx::Trim(cfg.smtp_tls_mode);
  smtp->from = strx::Trim(cfg.smtp_from);
  smtp->from_name = strx::Trim(cfg.smtp_from_name);
  smtp->log = log;
  s->pipeline_store_ = std::make_unique<pipelines::Store>(s->db_->SQL());
  s->pipeline_engine_ = pipelines::ConversionEngine(*s->jobs_);
  // Field sync: one engine over one tool runtime, for runs and browsing.
  s->sync_engine_ = sync::NewEngine(sync::NewRuntime(cfg));
  s->pipelines_ = std::make_unique<pipelines::Service>(pipelines::ServiceDeps{
      .store = s->pipeline_store_.get(),
      .sources = s->sources_.get(),
      .destinations = s->destinations_.get(),
      .recipes = s->recipes_.get(),
      .engine = s->pipeline_engine_.get(),
      .files = &*s->root_,
      .clock = &timex::SystemClock(),
      .log = log,
      .mail = smtp,
      .parser = s->jobs_->Parser(),
      .webhooks = s->notify_hooks_.get(),
      .webhooks_public_only = cfg.deployment.IsShared(),
      .qfield_sync_enabled = cfg.qfield_sync_enabled,
      .mergin_sync_enabled = cfg.mergin_sync_enabled,
      .sync = s->sync_engine_.get()});

  // 13. Runs a previous process left queued or running were cut off by
  // its stop: they are failed now, and every enabled Job's next start is
  // computed from this start.
  Result<int64_t> interrupted = s->pipelines_->RecoverInterrupted(timex::SystemClock().Now());
  if (!interrupted) {
    Fatal(L, "job run recovery", interrupted.error(), true);
    return nullptr;
  }
  if (*interrupted > 0) L.Info("interrupted job runs marked failed", {{"count", *interrupted}});

  // 14. From here on SIGINT and SIGTERM end the run instead of the process.
  s->signals_ = std::make_unique<SignalContext>();

  // 15. Background tasks, all ending with the signal context.
  ctx::Context bg = s->background_;
  s->stop_bridge_.emplace(s->signals_->token(),
                          std::function<void()>([bg] { bg.Cancel(); }));
  s->tasks_.emplace_back([bg, svc = s->jobs_.get()] { svc->ExpireLoop(bg); });
  s->tasks_.emplace_back([bg, svc = s->accounts_.get(), log] {
    ExpireSessions(bg, *svc, *log);
  });
  // The Job scheduler: a tick at once, then every 15 s. Runs it started
  // are not cut when it stops.
  s->tasks_.emplace_back([bg, svc = s->pipelines_.get()] { svc->RunScheduler(bg); });

  // 16. The console's files.
  // 17. The API server over every service.
  s->accounts_->SetMail(smtp, cfg.public_url);
  s->accounts_->SetSelfSignup(cfg.deployment.IsShared());
  s->api_accounts_ = std::make_unique<api::AuthAccounts>(*s->accounts_);
  api::Options opts;
  opts.listen_addr = cfg.listen_addr;
  opts.max_upload_bytes = static_cast<std::uint64_t>(cfg.max_upload_bytes);
  opts.upload_dir = cfg.data_dir;
  opts.http.body_idle_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(cfg.body_idle_timeout);
  opts.deployment = cfg.deployment.OrDefault();
  opts.public_url = cfg.public_url;
  opts.qfield_sync_enabled = cfg.qfield_sync_enabled;
  opts.mergin_sync_enabled = cfg.mergin_sync_enabled;
  api::Services services;
  services.accounts = s->api_accounts_.get();
  services.jobs = s->jobs_.get();
  services.gdal = s->gdal_.get();
  services.destinations = s->destinations_.get();
  services.sources = s->sources_.get();
  services.pipelines = s->pipelines_.get();
  services.gdrive = s->gdrive_.get();
  services.gdrive_oauth = s->gdrive_oauth_.get();
  services.recipes = s->recipes_.get();
  services.notify_hooks = s->notify_hooks_.get();
  admin::ServiceOptions admin_opts;
  admin_opts.deployment = cfg.deployment.OrDefault();
  // The operator's re-send goes through the accounts service's own mail;
  // the mail has its own time-out, the request's cancellation is not passed.
  auth::Service* account_service = s->accounts_.get();
  admin_opts.resend_verification = [account_service](std::string_view user_id) {
    return account_service->ResendVerificationForUser(ctx::Context::Background(), user_id);
  };
  s->admin_ = std::make_unique<admin::Service>(s->db_->SQL(), *s->accounts_,
                                               std::move(admin_opts));
  services.admin = s->admin_.get();
  const gdal::Runtime* runtime = s->gdal_.get();
  std::shared_ptr<const llm::Parser> parser = s->jobs_->Parser();
  services.system_report = [runtime, cfg, parser] {
    return SystemReport(*runtime, cfg, parser.get());
  };
  s->server_ = std::make_unique<api::Server>(std::move(opts), std::move(services),
                                             APILog(log));
  s->server_->SetConsole(api::ConsoleHandler(
      *s->server_, api::ConsoleOptions{.tree = ConsoleEntry}));
  // The Google Drive store (SetGDrive) and a second SMTP sender (SetMailer,
  // which also hands the sender to the accounts service) join here.
  return s;
}

}  // namespace mirelo::cmd
