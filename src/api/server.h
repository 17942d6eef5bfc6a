// The API server: the route table bound to its handlers, the layers every
// request passes (authentication, the same-origin check, token scopes, the
// POST body cap), and the listener.
//
// Handlers are registered by name (the names of the route table); a route
// whose handler is not registered answers 501 "not_implemented". To add
// handlers, write a Register... function in a file of this package that
// fills the HandlerMap and call it from RegisterHandlers (handlers.cc).
#ifndef MIRELO_API_SERVER_H_
#define MIRELO_API_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "api/accounts.h"
#include "api/http.h"
#include "api/http_server.h"
#include "encerr/result.h"

namespace mirelo::jobs {
class Service;
}
namespace mirelo::gdal {
class Runtime;
}
namespace mirelo::sources {
class Store;
}
namespace mirelo::auth {
class LoginThrottle;
}
namespace mirelo::destinations {
class Store;
}
namespace mirelo::pipelines {
class Service;
}
namespace mirelo::gdrive {
class Store;
struct OAuth;
}

namespace mirelo::admin {
class Service;
}
namespace mirelo::recipes {
class Store;
}
namespace mirelo::notifyhooks {
class Store;
}

namespace mirelo::api {

struct Options {
  std::string listen_addr = "127.0.0.1:8080";
  std::uint64_t max_upload_bytes = 256ull << 20;
  std::string deployment;  // "onsite" when empty
  std::string public_url;
  // Field sync of each service; a field-sync source may be saved only
  // while its sync is on.
  bool qfield_sync_enabled = true;
  bool mergin_sync_enabled = true;
  // Where multipart uploads are spooled. On the data directory's filesystem
  // a job takes its upload by renaming it instead of copying it; empty: the
  // system temporary directory.
  std::string upload_dir;
  HttpLimits http;
};

// The services the handlers call; the server owns none of them.
struct Services {
  Accounts* accounts = nullptr;  // always present in a running server
  // The system report of GET /api/v1/system (GDAL version, driver counts,
  // formats, switches) before the API adds its own keys; empty object when
  // unset. Called once, at the first such request of a handler: the report
  // must stay the same while the server runs.
  std::function<nlohmann::json()> system_report;
  // The conversion-job service behind the job, preview and URL import
  // routes; they answer "internal_error" without one.
  jobs::Service* jobs = nullptr;
  // Lists the formats of GET /api/v1/formats; empty lists without one.
  const gdal::Runtime* gdal = nullptr;
  // The saved destinations behind /api/v1/destinations; those routes
  // answer "internal_error" without it.
  destinations::Store* destinations = nullptr;
  // The saved sources behind /api/v1/sources; those routes answer
  // "internal_error" without it.
  sources::Store* sources = nullptr;
  // Saved Jobs behind /api/v1/pipelines and the saved-Job routes under
  // /api/v1/jobs; they answer "internal_error" without it, and the delete
  // guards of sources and destinations then check nothing.
  pipelines::Service* pipelines = nullptr;
  // The Google Drive connections and consent states, and the OAuth client
  // of the installation (not configured without a Google client or a
  // public URL); the Drive routes answer "gdrive_not_configured" without
  // them.
  gdrive::Store* gdrive = nullptr;
  const gdrive::OAuth* gdrive_oauth = nullptr;
  // The operator console's service behind /api/v1/admin; those routes
  // answer "internal_error" without it.
  admin::Service* admin = nullptr;
  // The caller's recipes and notification webhooks behind
  // /api/v1/recipes and /api/v1/notification-webhooks; those routes answer
  // "internal_error" without them.
  recipes::Store* recipes = nullptr;
  notifyhooks::Store* notify_hooks = nullptr;
};

// A log line: level ("debug", "info", "warn", "error"), message, attributes.
using LogFunc = std::function<void(std::string_view level, std::string_view message,
                                   const nlohmann::json& attrs)>;

class Server;
using HandlerMap = std::unordered_map<std::string, Handler>;

// Fills the map with every handler this package has built.
void RegisterHandlers(const Server& server, HandlerMap& handlers);

class Server {
 public:
  // Services must outlive the server. Without a logger, lines go to
  // standard error as JSON.
  Server(Options options, Services services, LogFunc log = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The console page handler: serves every request no route takes. Call
  // before Start or Handler.
  void SetConsole(Handler console) { console_ = std::move(console); }

  // The routed handler wrapped in the request layers. Builds a fresh router
  // on each call.
  Handler BuildHandler() const;
  // Serves one request in-process through a handler built once. A delayed
  // answer is finished at once; res.delay keeps the time it asked for.
  void Serve(Request& req, Response& res);

  // Logs "mirelo listening", binds the listen address and serves on
  // background threads; fails at once when the address cannot be used.
  Status Start();
  void Stop();
  // The address actually bound, once started.
  std::string BoundAddr() const;

  const Options& options() const { return options_; }
  const Services& services() const { return services_; }
  // Failed sign-ins of this server, by name and client address.
  auth::LoginThrottle& login_throttle() const { return *login_throttle_; }
  void Log(std::string_view level, std::string_view message,
           const nlohmann::json& attrs) const;

 private:
  void WithAuth(Request& req, Response& res, const Handler& next) const;
  void WithScopes(Request& req, Response& res, const Handler& next) const;
  void LimitBody(Request& req, Response& res, const Handler& next) const;

  Options options_;
  Services services_;
  LogFunc log_;
  Handler console_;
  std::unique_ptr<auth::LoginThrottle> login_throttle_;
  Handler served_;  // built on first Serve
  std::unique_ptr<HttpServer> http_;
};

}  // namespace mirelo::api

#endif  // MIRELO_API_SERVER_H_
