#include "api/server.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/access.h"
#include "api/errors.h"
#include "api/route_table.h"
#include "api/router.h"
#include "auth/login_throttle.h"
#include "jsonx/marshal.h"

namespace mirelo::api {
namespace {

bool ChangesState(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS" &&
         method != "TRACE";
}

void DefaultLog(std::string_view level, std::string_view message,
                const nlohmann::json& attrs) {
  nlohmann::json line = attrs.is_object() ? attrs : nlohmann::json::object();
  line["level"] = std::string(level);
  line["msg"] = std::string(message);
  std::string text = jsonx::Marshal(line).value_or("{}") + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

encerr::Error CrossSite() {
  return encerr::Error::New("forbidden", "This request is not allowed.");
}

}  // namespace

Server::Server(Options options, Services services, LogFunc log)
    : options_(std::move(options)),
      services_(services),
      log_(log ? std::move(log) : LogFunc(DefaultLog)),
      login_throttle_(std::make_unique<auth::LoginThrottle>()) {}

Server::~Server() { Stop(); }

void Server::Log(std::string_view level, std::string_view message,
                 const nlohmann::json& attrs) const {
  log_(level, message, attrs);
}

void Server::WithAuth(Request& req, Response& res, const Handler& next) const {
  // Without an Authorization header or a cookie nobody can be signed in;
  // asking the accounts service would only build its refusal.
  std::optional<Principal> who;
  if (services_.accounts != nullptr &&
      (req.headers.Has("Authorization") || req.headers.Has("Cookie"))) {
    auto found = services_.accounts->AuthenticateRequest(CredentialsOf(req));
    if (found && !found->user_id.empty()) who = std::move(*found);
  }
  bool is_api = req.path.starts_with("/api/");
  bool is_public = IsPublicAPI(req.method, req.path);
  bool is_login = req.method == "POST" && req.path == "/api/v1/auth/login";
  if (!who) {
    if (is_public && req.path != "/api/v1/auth/me") {
      if (is_login && !SameOriginOrJSON(req, options_.public_url)) {
        res.WriteErr(CrossSite());
        return;
      }
      next(req, res);
      return;
    }
    if (is_api) {
      res.WriteErr(Unauthorized());
      return;
    }
    next(req, res);
    return;
  }
  req.principal = *who;
  req.owner_user_id = who->user_id;
  if (who->must_change_password && !PasswordChangeAllowed(req.method, req.path) &&
      is_api && !is_public) {
    res.WriteErr(encerr::Error::New("password_change_required",
                                    "Set a new password before continuing."));
    return;
  }
  // A browser carries the session cookie on cross-site form posts too; only
  // calls that come from our own pages (or send JSON, which a plain form
  // cannot) may change anything for the signed-in user, signing out
  // included.
  if (ChangesState(req.method) && !who->IsPAT() &&
      !SameOriginOrJSON(req, options_.public_url)) {
    res.WriteErr(CrossSite());
    return;
  }
  next(req, res);
}

void Server::WithScopes(Request& req, Response& res, const Handler& next) const {
  if (req.principal && !req.principal->user_id.empty() && req.principal->IsPAT()) {
    if (auto err = CheckPATAccess(req.method, req.path, *req.principal)) {
      res.WriteErr(*err);
      return;
    }
  }
  next(req, res);
}

void Server::LimitBody(Request& req, Response& res, const Handler& next) const {
  if (req.method == "POST") req.LimitBody(options_.max_upload_bytes + (1u << 20));
  next(req, res);
}

Handler Server::BuildHandler() const {
  HandlerMap handlers;
  RegisterHandlers(*this, handlers);
  auto router = std::make_shared<Router>();
  for (const RouteSpec& route : RouteTable()) {
    Handler h;
    auto it = handlers.find(std::string(route.handler));
    if (it != handlers.end()) {
      h = it->second;
    } else {
      h = [](Request&, Response& res) { res.WriteErr(501, NotImplemented()); };
    }
    std::string pattern = std::string(route.method) + " " + std::string(route.pattern);
    auto added = router->Handle(pattern, std::move(h));
    if (!added) Log("error", "route not registered", {{"error", added.error().Text()}});
  }
  if (console_) router->HandleCatchAll(console_);
  auto routed = [router](Request& req, Response& res) { router->Serve(req, res); };
  auto limited = [this, routed](Request& req, Response& res) {
    LimitBody(req, res, routed);
  };
  auto scoped = [this, limited](Request& req, Response& res) {
    WithScopes(req, res, limited);
  };
  return [this, scoped](Request& req, Response& res) {
    // Answers are never to be read as another type than they declare.
    res.headers.Set("X-Content-Type-Options", "nosniff");
    WithAuth(req, res, scoped);
  };
}

void Server::Serve(Request& req, Response& res) {
  if (!served_) served_ = BuildHandler();
  served_(req, res);
  std::chrono::milliseconds waited{0};
  while (res.delay.count() > 0 || res.resume) {
    waited += std::exchange(res.delay, std::chrono::milliseconds(0));
    auto next = std::exchange(res.resume, nullptr);
    if (!next) break;
    next(res);
  }
  res.delay = waited;
}

Status Server::Start() {
  if (http_) return Fail("api: server already started");
  Log("info", "mirelo listening", {{"addr", options_.listen_addr}});
  // Only callers that must be signed in may stream a large body on a
  // worker; the public calls read at most their 1 MiB window.
  // The system report of a caller without credentials is answered from
  // memory: no session or token is looked up, and the report is built once.
  auto http = std::make_unique<HttpServer>(
      BuildHandler(), options_.http,
      [](const Request& req) { return IsLightRequest(req.method, req.path); },
      [](const Request& req) { return !IsPublicAPI(req.method, req.path); },
      [](const Request& req) {
        return req.method == "GET" && req.path == "/api/v1/system" &&
               !req.headers.Has("Authorization") && !req.headers.Has("Cookie");
      });
  MIRELO_RETURN_IF_ERROR(http->Start(options_.listen_addr));
  http_ = std::move(http);
  return Ok();
}

void Server::Stop() {
  if (http_) http_->Stop();
}

std::string Server::BoundAddr() const { return http_ ? http_->BoundAddr() : ""; }

}  // namespace mirelo::api
