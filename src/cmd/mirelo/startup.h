// The start-up sequence of a server run: every service built once, in one
// order, and wired together; then the background sweeps and the API server.
#ifndef MIRELO_CMD_MIRELO_STARTUP_H_
#define MIRELO_CMD_MIRELO_STARTUP_H_

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "ctx/context.h"
#include "encerr/result.h"
#include "storage/root.h"

namespace mirelo::gdrive {
class Store;
struct OAuth;
}  // namespace mirelo::gdrive
namespace mirelo::notifyhooks {
class Store;
}
namespace mirelo::appdb {
class Conn;
class DB;
}  // namespace mirelo::appdb
namespace mirelo::auth {
class Service;
}
namespace mirelo::admin {
class Service;
}  // namespace mirelo::admin
namespace mirelo::api {
class AuthAccounts;
class Server;
}  // namespace mirelo::api
namespace mirelo::qgispreview {
class Client;
}  // namespace mirelo::qgispreview
namespace mirelo::destinations {
class Store;
}
namespace mirelo::gdal {
class Runtime;
}
namespace mirelo::jobs {
class Service;
}
namespace mirelo::recipes {
class Store;
}
namespace mirelo::pipelines {
class Engine;
class Service;
class Store;
}  // namespace mirelo::pipelines
namespace mirelo::sync {
class Engine;
}  // namespace mirelo::sync
namespace mirelo::sources {
class Store;
}
namespace mirelo::logx {
class Logger;
}

namespace mirelo::cmd {

class SignalContext;
class SavedSourcesOf;

// What a successful start-up holds for the life of the process. The
// destructor stops the background tasks, then releases the signal
// notification, the GDAL start context and the database, in that order.
// The API server and the services its handlers use are deliberately left
// alive: requests in flight are not waited for, and the process exits right
// after.
class Started {
 public:
  Started();
  ~Started();
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  SignalContext& signals() { return *signals_; }
  api::Server& server() { return *server_; }

 private:
  friend std::unique_ptr<Started> StartUp(const config::Config& cfg,
                                          std::shared_ptr<logx::Logger> log,
                                 const GoogleEndpoints& google);

  std::shared_ptr<logx::Logger> log_;
  std::optional<storage::Root> root_;
  std::unique_ptr<appdb::DB> db_;
  std::unique_ptr<auth::Service> accounts_;
  std::unique_ptr<recipes::Store> recipes_;
  std::unique_ptr<destinations::Store> destinations_;
  std::unique_ptr<sources::Store> sources_;
  std::unique_ptr<gdrive::Store> gdrive_;
  std::unique_ptr<notifyhooks::Store> notify_hooks_;
  std::unique_ptr<gdrive::OAuth> gdrive_oauth_;
  std::unique_ptr<SavedSourcesOf> saved_sources_;
  std::unique_ptr<gdal::Runtime> gdal_;
  std::optional<ctx::Context> gdal_start_;
  std::unique_ptr<qgispreview::Client> qgis_;
  std::unique_ptr<jobs::Service> jobs_;
  std::unique_ptr<pipelines::Store> pipeline_store_;
  std::unique_ptr<pipelines::Engine> pipeline_engine_;
  // Before the saved-Job service, which runs on it until it is gone.
  std::unique_ptr<sync::Engine> sync_engine_;
  std::unique_ptr<pipelines::Service> pipelines_;
  std::unique_ptr<SignalContext> signals_;
  // Ends with the signal context, or when the run returns.
  ctx::Context background_ = ctx::Context::Background().WithCancel();
  std::optional<std::stop_callback<std::function<void()>>> stop_bridge_;
  std::vector<std::thread> tasks_;
  std::unique_ptr<api::AuthAccounts> api_accounts_;
  std::unique_ptr<admin::Service> admin_;
  std::unique_ptr<api::Server> server_;
};

// Runs the sequence with the configuration and the server logger. On
// failure it has logged why (and, for the failures an operator must see
// even without the JSON log, written the message on standard error) and
// returns null.
// Where the Drive and OAuth clients send their requests. The server leaves
// every field empty, meaning Google's own hosts; only test servers fill
// them, never from the configuration.
struct GoogleEndpoints {
  std::string drive;   // the Drive API base URL
  std::string auth;    // authorisation, token and revocation URLs
  std::string token;
  std::string revoke;
};

std::unique_ptr<Started> StartUp(const config::Config& cfg,
                                 std::shared_ptr<logx::Logger> log,
                                 const GoogleEndpoints& google = {});

// The owner of legacy recipe files: the oldest user of role admin, else the
// oldest user; empty without users.
Result<std::string> FirstAdminID(appdb::Conn& db);

// Deletes expired sessions at once and then every period until ctx ends; a
// failing sweep after the first is logged as "session expiry failed".
void ExpireSessions(const ctx::Context& ctx, auth::Service& accounts,
                    logx::Logger& log,
                    ctx::Clock::duration period = std::chrono::hours(1));

}  // namespace mirelo::cmd

#endif  // MIRELO_CMD_MIRELO_STARTUP_H_
