// The operator console's endpoints: superadmins in a browser session only,
// and changes only from a page of this server.
#include <charconv>
#include <nlohmann/json.hpp>

#include "admin/service.h"
#include "api/access.h"
#include "api/errors.h"
#include "api/handlers.h"
#include "api/json_body.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::api {
namespace {

// The error for a caller who has a session but is not a superadmin; it shares the "forbidden" code
// with ForeignPage, so only the message tells the two apart.
encerr::Error AdminRequired() {
  return encerr::Error::New("forbidden", "Administrator access is required.");
}

encerr::Error ForeignPage() {
  return encerr::Error::New("forbidden", "This request is not allowed.");
}

// The lower-cased host[:port] of an absolute URL; "" when it names none.
std::string AdminURLHost(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  return strx::Lower(rest);
}

// A decimal integer, 0 when absent or not a number.
int64_t AdminQueryInt(const Request& req, std::string_view name) {
  // from_chars must consume the whole text: "12" gives 12 and "-3" gives -3, while "", "12a", "+5"
  // and values beyond the int64 range all give 0.
  const std::string text = req.Query(name);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// Each console endpoint becomes a check of the caller followed by one admin::Service call. Reads
// go through Read and changes through Mutate, and both hand failures back as a Status for the
// bound wrapper to write.
class AdminHandlers {
 public:
  explicit AdminHandlers(const Server& server) : server_(server) {}

  void Register(HandlerMap& h) const {
    // bind captures h by reference, so it is usable only inside Register. The stored closures
    // capture only this and the member pointer, and a failed Status goes out through WriteErr, so
    // the members never write an error response themselves.
    auto bind = [&](const char* name, Status (AdminHandlers::*fn)(Request&, Response&) const) {
      h[name] = [this, fn](Request& req, Response& res) {
        Status st = (this->*fn)(req, res);
        if (!st) res.WriteErr(st.error());
      };
    };
    bind("handleAdminOverview", &AdminHandlers::Overview);
    bind("handleAdminAccounts", &AdminHandlers::Accounts);
    bind("handleAdminAccount", &AdminHandlers::Account);
    bind("handleAdminAccountUsers", &AdminHandlers::Users);
    bind("handleAdminAccountJobs", &AdminHandlers::Jobs);
    bind("handleAdminAccountConnections", &AdminHandlers::Connections);
    bind("handleAdminAccountTokens", &AdminHandlers::Tokens);
    bind("handleAdminAccountActivity", &AdminHandlers::Activity);
    bind("handleAdminAudit", &AdminHandlers::Audit);
    bind("handleAdminDisableAccount", &AdminHandlers::DisableAccount);
    bind("handleAdminEnableAccount", &AdminHandlers::EnableAccount);
    bind("handleAdminResendVerification", &AdminHandlers::ResendVerification);
    bind("handleAdminRevokeToken", &AdminHandlers::RevokeToken);
    bind("handleAdminDisableUser", &AdminHandlers::DisableUser);
    bind("handleAdminEnableUser", &AdminHandlers::EnableUser);
    bind("handleAdminSetSuperAdmin", &AdminHandlers::SetSuperAdmin);
  }

 private:
  // A null admin service in the server's services comes back as an error Status and is never
  // dereferenced.
  Result<admin::Service*> Service() const {
    admin::Service* s = server_.services().admin;
    if (s == nullptr) return Fail("api: operator service is not configured");
    return s;
  }

  Result<Principal> RequireSuperAdmin(const Request& req) const {
    // A session is required first; a caller without one gets RequireSession's error, not
    // AdminRequired.
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireSession(req));
    if (!p.SuperAdmin()) return Fail(AdminRequired());
    return p;
  }

  // The same-origin test against the public URL; a page elsewhere is
  // refused before the caller's rights are looked at.
  Status CheckBrowserOrigin(const Request& req) const {
    const std::string wanted =
        AdminURLHost(strx::TrimUnicodeSpace(server_.options().public_url));
    if (wanted.empty()) return Fail(ForeignPage());
    const std::string origin(strx::TrimSpace(req.headers.Get("Origin")));
    const std::string claimed =
        origin.empty() ? std::string(strx::TrimSpace(req.headers.Get("Referer"))) : origin;
    if (claimed.empty() || AdminURLHost(claimed) != wanted) return Fail(ForeignPage());
    return Ok();
  }

  Result<Principal> RequireSuperAdminMutation(const Request& req) const {
    // The origin test runs before the session test, so a foreign page gets ForeignPage even when
    // the caller is not signed in.
    MIRELO_RETURN_IF_ERROR(CheckBrowserOrigin(req));
    return RequireSuperAdmin(req);
  }

  template <class F>
  Status Read(Request& req, Response& res, F&& call) const {
    // Rights are checked before the service is looked up, so callers without rights never learn
    // whether the operator service is configured.
    MIRELO_RETURN_IF_ERROR(RequireSuperAdmin(req));
    MIRELO_ASSIGN_OR_RETURN(admin::Service * svc, Service());
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, call(*svc));
    res.WriteJSON(200, body);
    return Ok();
  }

  template <class F>
  Status Mutate(Request& req, Response& res, F&& call) const {
    // The actor's user_id goes to the service call, so each change is recorded against the
    // superadmin who made it.
    MIRELO_ASSIGN_OR_RETURN(Principal actor, RequireSuperAdminMutation(req));
    MIRELO_ASSIGN_OR_RETURN(admin::Service * svc, Service());
    MIRELO_RETURN_IF_ERROR(call(*svc, actor.user_id));
    // Success always answers {"ok": true}; the client gets nothing from the service beyond the
    // Status.
    res.WriteJSON(200, nlohmann::json{{"ok", true}});
    return Ok();
  }

  template <class T>
  static Result<nlohmann::json> Wrap(const char* key, Result<std::vector<T>> items) {
    if (!items) return Fail(items.error());
    nlohmann::json list = nlohmann::json::array();
    for (const T& item : *items) list.push_back(admin::ToJSON(item));
    return nlohmann::json{{key, std::move(list)}};
  }

  template <class T>
  static Result<nlohmann::json> One(Result<T> v) {
    if (!v) return Fail(v.error());
    return admin::ToJSON(*v);
  }

  Status Overview(Request& req, Response& res) const {
    return Read(req, res, [](admin::Service& s) { return One(s.GetOverview()); });
  }
  Status Accounts(Request& req, Response& res) const {
    return Read(req, res, [&](admin::Service& s) {
      // Absent or non-numeric page and per_page reach the service as 0.
      return One(s.ListAccounts(req.Query("q"), req.Query("state"),
                                AdminQueryInt(req, "page"), AdminQueryInt(req, "per_page")));
    });
  }
  Status Account(Request& req, Response& res) const {
    return Read(req, res,
                [&](admin::Service& s) { return One(s.GetAccount(req.PathValue("id"))); });
  }
  Status Users(Request& req, Response& res) const {
    return Read(req, res, [&](admin::Service& s) {
      return Wrap("users", s.ListUsers(req.PathValue("id")));
    });
  }
  Status Jobs(Request& req, Response& res) const {
    return Read(req, res, [&](admin::Service& s) {
      return Wrap("jobs", s.ListJobs(req.PathValue("id")));
    });
  }
  Status Connections(Request& req, Response& res) const {
    return Read(req, res, [&](admin::Service& s) {
      return One(s.ListConnections(req.PathValue("id")));
    });
  }
  Status Tokens(Request& req, Response& res) const {
    return Read(req, res, [&](admin::Service& s) {
      return Wrap("tokens", s.ListTokens(req.PathValue("id")));
    });
  }
  Status Activity(Request& req, Response& res) const {
    return Read(req, res, [&](admin::Service& s) {
      return Wrap("activity", s.ListActivity(req.PathValue("id")));
    });
  }
  Status Audit(Request& req, Response& res) const {
    return Read(req, res, [&](admin::Service& s) {
      // The paging parameters follow the same rule as Accounts: 0 when absent or not a number.
      return One(s.ListAudit(req.Query("action"), req.Query("account_id"),
                             AdminQueryInt(req, "page"), AdminQueryInt(req, "per_page")));
    });
  }

  Status DisableAccount(Request& req, Response& res) const {
    return Mutate(req, res, [&](admin::Service& s, const std::string& actor) {
      return s.DisableAccount(req.PathValue("id"), actor);
    });
  }
  Status EnableAccount(Request& req, Response& res) const {
    return Mutate(req, res, [&](admin::Service& s, const std::string& actor) {
      return s.EnableAccount(req.PathValue("id"), actor);
    });
  }
  Status ResendVerification(Request& req, Response& res) const {
    return Mutate(req, res, [&](admin::Service& s, const std::string& actor) {
      return s.ResendVerification(req.PathValue("id"), actor);
    });
  }
  Status RevokeToken(Request& req, Response& res) const {
    return Mutate(req, res, [&](admin::Service& s, const std::string& actor) {
      // Both the account id and the tokenId path values are passed, so the token is named within
      // its account.
      return s.RevokeToken(req.PathValue("id"), req.PathValue("tokenId"), actor);
    });
  }
  Status DisableUser(Request& req, Response& res) const {
    return Mutate(req, res, [&](admin::Service& s, const std::string& actor) {
      // Disable and enable share SetUserDisabled and differ only in the flag.
      return s.SetUserDisabled(req.PathValue("id"), true, actor);
    });
  }
  Status EnableUser(Request& req, Response& res) const {
    return Mutate(req, res, [&](admin::Service& s, const std::string& actor) {
      return s.SetUserDisabled(req.PathValue("id"), false, actor);
    });
  }
  Status SetSuperAdmin(Request& req, Response& res) const {
    return Mutate(req, res, [&](admin::Service& s, const std::string& actor) -> Status {
      // The body is read only once the caller has passed the checks.
      auto body = req.DecodeJSON(kJSONBodyLimit);
      std::optional<bool> enabled;
      // The body must be a JSON object whose "enabled" is accepted by BoolField. A missing field
      // leaves enabled empty, so {} is refused as unreadable, the same as malformed JSON.
      if (!body || !body->is_object() || !BoolField(*body, "enabled", &enabled) ||
          !enabled) {
        return Fail(UnreadableJSON());
      }
      return s.SetSuperAdmin(req.PathValue("id"), *enabled, actor);
    });
  }

  // Held by reference, so the server must outlive these handlers.
  const Server& server_;
};

}  // namespace

void RegisterAdminHandlers(const Server& server, HandlerMap& handlers) {
  // The handlers are kept alive by the closures that call them.
  auto h = std::make_shared<AdminHandlers>(server);
  // Handlers are first collected into a local map, then each is re-wrapped with a copy of the
  // shared pointer. The inner closures hold a raw this, and these copies keep that object alive
  // for as long as any registered entry exists.
  HandlerMap own;
  h->Register(own);
  for (auto& [name, fn] : own) {
    // A name already present in handlers is overwritten.
    handlers[name] = [h, fn = std::move(fn)](Request& req, Response& res) { fn(req, res); };
  }
}

}  // namespace mirelo::api
