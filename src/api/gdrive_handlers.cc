// The Google Drive routes: the consent round trip (start and callback), the
// caller's connections and disconnecting, the two Drive listings (source
// files, destination folders) and the import of a Drive file. On every new
// connection the caller also gets one saved Drive source and destination
// for it. No token ever reaches a log line, an answer or a redirect.
#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "api/access.h"
#include "api/errors.h"
#include "api/handlers.h"
#include "api/job_support.h"
#include "api/json_body.h"
#include "destination/spec.h"
#include "destinations/store.h"
#include "gdrive/client.h"
#include "gdrive/errors.h"
#include "gdrive/oauth.h"
#include "gdrive/store.h"
#include "jobs/service.h"
#include "security/url.h"
#include "source/spec.h"
#include "sources/store.h"
#include "strx/ascii.h"

namespace mirelo::api {
namespace {

using encerr::Error;
using nlohmann::json;

// Expiry written into each consent state record by Start; the callback must come back within this
// time.
constexpr std::chrono::minutes kStateLifetime{10};

// The Drive request body shared by the three POST routes.
struct DriveBody {
  // Every text field is trimmed after decoding, and one that is missing from the body stays empty.
  std::string source_id, destination_id, connection_id, file_id, file_name, file_path;
  std::string parent_id, page_token;
  // The listings turn an unset max into 0 and an unset folders_only into false.
  std::optional<int64_t> max;
  std::optional<bool> folders_only;
};

// Requires a JSON object, and any field of the wrong kind makes the whole body unreadable. Once ok
// is false, the && skips the remaining TextField calls, but the trim still runs on each field.
Result<DriveBody> DecodeDriveBody(Request& req) {
  auto body = req.DecodeJSON(kJSONBodyLimit);
  if (!body || !body->is_object()) return Fail(UnreadableJSON());
  DriveBody b;
  bool ok = true;
  for (auto [key, field] : {std::pair{"source_id", &b.source_id},
                            std::pair{"destination_id", &b.destination_id},
                            std::pair{"connection_id", &b.connection_id},
                            std::pair{"file_id", &b.file_id},
                            std::pair{"file_name", &b.file_name},
                            std::pair{"file_path", &b.file_path},
                            std::pair{"parent_id", &b.parent_id},
                            std::pair{"page_token", &b.page_token}}) {
    ok = ok && TextField(*body, key, field);
    *field = strx::Trim(*field);
  }
  ok = ok && IntField(*body, "max", &b.max) && BoolField(*body, "folders_only", &b.folders_only);
  if (!ok) return Fail(UnreadableJSON());
  return b;
}

// require_file is true only for Import, and the order of checks decides the message. With
// require_file, a body with neither file_id nor source_id fails as a missing file. Otherwise a
// body with neither source_id nor connection_id fails as not connected. Connection "c1" with file
// "f1" gives the configuration {"connection_id":"c1","file_id":"f1"} and an empty source_id;
// without require_file the file fields are left out.
Result<source::Spec> DriveSourceSpec(bool require_file, const DriveBody& b) {
  json cfg = json::object();
  if (!b.connection_id.empty()) cfg["connection_id"] = b.connection_id;
  if (require_file) {
    if (b.file_id.empty() && b.source_id.empty()) {
      return Fail(Error::New("invalid_parameter", "A Google Drive file is required."));
    }
    if (!b.file_id.empty()) cfg["file_id"] = b.file_id;
    if (!b.file_name.empty()) cfg["file_name"] = b.file_name;
    if (!b.file_path.empty()) cfg["file_path"] = b.file_path;
  }
  if (b.source_id.empty() && b.connection_id.empty()) {
    return Fail(Error::New("invalid_source", "Connect Google Drive first."));
  }
  return source::Spec{.type = "gdrive", .source_id = b.source_id, .configuration = cfg.dump()};
}

// Same rule as on the source side, without the file fields: either a saved destination or a
// connection is needed.
Result<destination::Spec> DriveDestSpec(const DriveBody& b) {
  if (b.destination_id.empty() && b.connection_id.empty()) {
    return Fail(Error::New("invalid_destination", "Connect Google Drive first."));
  }
  json cfg = json::object();
  if (!b.connection_id.empty()) cfg["connection_id"] = b.connection_id;
  return destination::Spec{"gdrive", b.destination_id, cfg.dump()};
}

// The path with one more query pair; SafeReturnTo leaves no query on it.
std::string FinishPath(std::string_view path, std::string_view key, std::string_view value) {
  std::string p = gdrive::SafeReturnTo(path);
  // If SafeReturnTo gives "/imports", the key "gdrive" and value "connected" produce
  // "/imports?gdrive=connected"; both key and value are query-escaped.
  p += p.find('?') == std::string::npos ? "?" : "&";
  return p + security::QueryEscape(key) + "=" + security::QueryEscape(value);
}

// The consent state is bound to a session id, so callers signed in any other way, such as with a
// bearer token, can neither start nor finish the round trip.
bool BrowserSession(const Principal& p) {
  return p.auth_method == "session" && !strx::IsBlank(p.session_id);
}

// Only non-empty diagnosis fields become attributes, and a zero status is left out.
json DriveLogAttrs(const Error& err) {
  gdrive::Diagnosis d = gdrive::Diagnose(err);
  json attrs = json::object();
  if (!d.code.empty()) attrs["code"] = d.code;
  if (d.status != 0) attrs["status"] = d.status;
  if (!d.reason.empty()) attrs["reason"] = d.reason;
  if (!d.message.empty()) attrs["google_message"] = d.message;
  return attrs;
}

class GDriveHandlers {
 public:
  explicit GDriveHandlers(const Server& server) : server_(server) {}

  // Same wrapper pattern as the other route sets: members write success answers, and the wrapper
  // writes a failed Status as the error answer.
  void Register(HandlerMap& h) const {
    auto bind = [&](const char* name, Status (GDriveHandlers::*fn)(Request&, Response&) const) {
      h[name] = [this, fn](Request& req, Response& res) {
        Status st = (this->*fn)(req, res);
        if (!st) res.WriteErr(st.error());
      };
    };
    bind("handleGDriveOAuthStart", &GDriveHandlers::Start);
    bind("handleGDriveOAuthCallback", &GDriveHandlers::Callback);
    bind("handleGDriveConnections", &GDriveHandlers::Connections);
    bind("handleGDriveDisconnect", &GDriveHandlers::Disconnect);
    bind("handleGDriveList", &GDriveHandlers::List);
    bind("handleGDriveDestList", &GDriveHandlers::DestList);
    bind("handleImportGDrive", &GDriveHandlers::Import);
  }

 private:
  const gdrive::OAuth* OAuth() const { return server_.services().gdrive_oauth; }
  // True only when the OAuth client exists and reports itself configured; Store is checked
  // separately by the routes that need it.
  bool Configured() const { return OAuth() != nullptr && OAuth()->Configured(); }
  gdrive::Store* Store() const { return server_.services().gdrive; }

  // extra is merged over the diagnosis, so a key in extra replaces one of the same name.
  void Warn(std::string_view message, const Error& err, json extra = json::object()) const {
    json attrs = DriveLogAttrs(err);
    attrs.update(extra);
    server_.Log("warn", message, attrs);
  }

  // The state is stored before the consent URL is returned, so Callback can find it; the record
  // ties the state to this user and session, a sanitised return path and an expiry.
  Status Start(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    if (!BrowserSession(p)) {
      return Fail(Error::New("unauthorized",
                             "Sign in with a browser session to connect Google Drive."));
    }
    if (!Configured() || Store() == nullptr) return Fail(gdrive::NotConfigured());
    MIRELO_ASSIGN_OR_RETURN(std::string state, gdrive::NewState());
    gdrive::OAuthState record{state, p.user_id, p.session_id,
                              gdrive::SafeReturnTo(req.Query("return_to")),
                              std::chrono::system_clock::now() + kStateLifetime};
    MIRELO_RETURN_IF_ERROR(Store()->PutState(record));
    MIRELO_ASSIGN_OR_RETURN(std::string url, OAuth()->AuthCodeURL(state));
    res.WriteJSON(200, json{{"url", url}});
    return Ok();
  }

  // Every outcome is a redirect carrying a gdrive or gdrive_error pair and returns Ok, so the
  // registered wrapper never writes an error here. Failures before the state is consumed go to "/"
  // because the caller's return path is only known from the state.
  Status Callback(Request& req, Response& res) const {
    auto finish = [&](std::string_view path, std::string_view key, std::string_view value) {
      res.Redirect(302, FinishPath(path, key, value));
      return Ok();
    };
    if (!Configured() || Store() == nullptr) return finish("/", "gdrive_error", "missing_config");
    auto p = RequireUser(req);
    if (!p || !BrowserSession(*p)) return finish("/", "gdrive_error", "not_signed_in");
    if (!strx::IsBlank(req.Query("error"))) return finish("/", "gdrive_error", "denied");
    // The state is matched against the user and session that are completing the round trip.
    auto state = Store()->ConsumeState(req.Query("state"), p->user_id, p->session_id);
    if (!state) return finish("/", "gdrive_error", "invalid_state");
    const std::string back = state->return_to;
    const std::string code(strx::TrimSpace(req.Query("code")));
    if (code.empty()) return finish(back, "gdrive_error", "denied");

    auto token = OAuth()->Exchange(CallOf(req).ctx(), code);
    if (!token) {
      Warn("google drive oauth exchange failed", token.error());
      return finish(back, "gdrive_error", "failed");
    }
    // Clears the token on every return from here on, including the failure paths after the
    // exchange.
    struct ClearToken {
      gdrive::Token* t;
      ~ClearToken() { t->Clear(); }
    } clear{&*token};
    jobs::Service* svc = server_.services().jobs;
    std::shared_ptr<const gdrive::API> drive = svc != nullptr ? svc->DriveAPI() : nullptr;
    if (!drive) return finish(back, "gdrive_error", "failed");
    auto account = drive->About(CallOf(req).ctx(), token->access_token);
    if (!account) {
      Warn("google drive about failed", account.error(),
           {{"has_access_token", !strx::IsBlank(token->access_token)}});
      return finish(back, "gdrive_error", "failed");
    }
    auto conn = Store()->Upsert(p->user_id, *account, *token);
    // Cleared as soon as the store has it, ahead of the guard's own clear at the end of the scope.
    token->Clear();
    if (!conn) {
      Warn("google drive connection persist failed", conn.error());
      return finish(back, "gdrive_error", "failed");
    }
    conn->Clear();
    // Runs after the connection is stored, and its outcome does not change the redirect.
    EnsureSaved(p->user_id, *conn);
    return finish(back, "gdrive", "connected");
  }

  // One saved Drive source and destination per connection; whatever the
  // stores answer, the connection stands.
  void EnsureSaved(const std::string& owner, const gdrive::Connection& c) const {
    // Named after the account email when one is known, otherwise plain "Google Drive".
    const std::string name =
        c.email.empty() ? "Google Drive" : "Google Drive (" + c.email + ")";
    json cfg = json::object();
    cfg["connection_id"] = c.id;
    cfg["email"] = c.email;
    cfg["google_account_id"] = c.google_account_id;
    auto names_connection = [&](const std::string& type, const std::string& configuration) {
      if (type != "gdrive") return false;
      json saved = json::parse(configuration, nullptr, false);
      if (!saved.is_object()) return false;
      auto it = saved.find("connection_id");
      return it != saved.end() && it->is_string() && strx::Trim(it->get<std::string>()) == c.id;
    };
    if (sources::Store* store = server_.services().sources) {
      bool have = false;
      if (auto list = store->List(owner)) {
        for (const auto& v : *list) have = have || names_connection(v.type, v.configuration);
      }
      if (!have) {
        (void)store->Create(owner, name,
                            source::Spec{.type = "gdrive", .source_id = "",
                                         .configuration = cfg.dump()});
      }
    }
    if (destinations::Store* store = server_.services().destinations) {
      bool have = false;
      if (auto list = store->List(owner)) {
        for (const auto& v : *list) have = have || names_connection(v.type, v.configuration);
      }
      if (!have) (void)store->Create(owner, name, destination::Spec{"gdrive", "", cfg.dump()});
    }
  }

  // Without a Drive store the answer is an empty list rather than an error; "configured" reports
  // whether the OAuth client is set up.
  Status Connections(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    json list = json::array();
    if (Store() != nullptr) {
      MIRELO_ASSIGN_OR_RETURN(std::vector<gdrive::View> views, Store()->List(p.user_id));
      for (const gdrive::View& v : views) list.push_back(gdrive::ViewToJSON(v));
    }
    res.WriteJSON(200, json{{"configured", Configured()}, {"connections", std::move(list)}});
    return Ok();
  }

  // GetOwned fails for ids the caller does not own. Revoking at Google happens before the stored
  // row is deleted, and the answer is 204 with no body.
  Status Disconnect(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    if (Store() == nullptr) return Fail(gdrive::NotConfigured());
    const std::string id(strx::TrimSpace(req.PathValue("id")));
    MIRELO_ASSIGN_OR_RETURN(gdrive::Connection conn, Store()->GetOwned(id, p.user_id));
    if (OAuth() != nullptr) {
      // The connection goes even when Google cannot be told.
      (void)OAuth()->Revoke(CallOf(req).ctx(), conn.refresh_token);
    }
    conn.Clear();
    MIRELO_RETURN_IF_ERROR(Store()->Delete(id, p.user_id));
    res.WriteStatus(204);
    return Ok();
  }

  Status List(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(DriveBody b, DecodeDriveBody(req));
    MIRELO_ASSIGN_OR_RETURN(source::Spec spec, DriveSourceSpec(false, b));
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    auto page = svc->ListGDrive(CallOf(req), &spec, b.parent_id, b.page_token,
                                static_cast<int>(b.max.value_or(0)),
                                b.folders_only.value_or(false));
    // The failure is logged with the Drive diagnosis and then returned as the error answer itself.
    if (!page) {
      Warn("google drive list failed", page.error());
      return Fail(page.error());
    }
    res.WriteJSON(200, gdrive::ListResultToJSON(*page));
    return Ok();
  }

  Status DestList(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(DriveBody b, DecodeDriveBody(req));
    MIRELO_ASSIGN_OR_RETURN(destination::Spec spec, DriveDestSpec(b));
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    auto page = svc->ListGDriveDest(CallOf(req), &spec, b.parent_id, b.page_token,
                                    static_cast<int>(b.max.value_or(0)));
    if (!page) {
      Warn("google drive dest list failed", page.error());
      return Fail(page.error());
    }
    res.WriteJSON(200, gdrive::ListResultToJSON(*page));
    return Ok();
  }

  Status Import(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(DriveBody b, DecodeDriveBody(req));
    MIRELO_ASSIGN_OR_RETURN(source::Spec spec, DriveSourceSpec(true, b));
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    // InspectSaved reports failure inside the outcome rather than as a Status, so WriteOutcome
    // answers both cases and this route always returns Ok.
    jobs::JobOutcome out = svc->InspectSaved(CallOf(req), &spec);
    if (out.error) Warn("google drive import failed", *out.error);
    WriteOutcome(res, out);
    return Ok();
  }

  const Server& server_;
};

}  // namespace

// Each wrapper captures the shared handler object, keeping it alive as long as any registered
// entry; the Server must outlive them all.
void RegisterGDriveHandlers(const Server& server, HandlerMap& handlers) {
  auto set = std::make_shared<GDriveHandlers>(server);
  HandlerMap local;
  set->Register(local);
  for (auto& [name, h] : local) {
    handlers[name] = [set, h](Request& req, Response& res) { h(req, res); };
  }
}

}  // namespace mirelo::api
