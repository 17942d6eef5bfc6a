// Notification webhooks: list, create, read, update and delete the caller's
// webhooks, and send a signed sample notice to a saved or a draft one.
#include <chrono>

#include <nlohmann/json.hpp>

#include "api/access.h"
#include "api/errors.h"
#include "api/handlers.h"
#include "api/json_body.h"
#include "ctx/context.h"
#include "httpout/client.h"
#include "jsonx/marshal.h"
#include "notifyhooks/post.h"
#include "notifyhooks/store.h"
#include "pipelines/service.h"

namespace mirelo::api {
namespace {

using nlohmann::json;

// Every probe sends this exact text as its body, so a receiver can check a signature over these
// very bytes.
constexpr std::string_view kSampleNotice =
    R"({"source":"quarvel","message":"Quarvel notification webhook test"})";
// Probe converts it to milliseconds (15000) when it passes it to Send.
constexpr std::chrono::seconds kProbeTimeout{15};

struct NotifyHookBody {
  std::string name;
  std::string configuration;  // raw JSON text, handed to the store unparsed
};

// Reads at most kJSONBodyLimit bytes. A body that is not a record, or whose name is not text, is
// unreadable JSON. A configuration of any JSON type is re-serialized with dump(), and an absent
// one leaves the text empty, which TestDraft rejects.
Result<NotifyHookBody> DecodeNotifyHookBody(Request& req) {
  auto body = req.DecodeJSON(kJSONBodyLimit);
  if (!body || !IsRecordBody(*body)) return Fail(UnreadableJSON());
  NotifyHookBody out;
  if (!TextField(*body, "name", &out.name)) return Fail(UnreadableJSON());
  if (body->is_object()) {
    if (const json* cfg = jsonx::FindFold(*body, "configuration"); cfg != nullptr) {
      out.configuration = cfg->dump();
    }
  }
  return out;
}

// Each handler is a const member that reads services through server_, so one instance serves every
// request.
class NotifyHookHandlers {
 public:
  explicit NotifyHookHandlers(const Server& server) : server_(server) {}

  // Wraps each member so that a failed Status is written with WriteErr; on success the member has
  // already written the response. The wrappers capture this, so the instance must outlive the map
  // entries.
  void Register(HandlerMap& h) const {
    auto bind = [&](const char* name,
                    Status (NotifyHookHandlers::*fn)(Request&, Response&) const) {
      h[name] = [this, fn](Request& req, Response& res) {
        Status st = (this->*fn)(req, res);
        if (!st) res.WriteErr(st.error());
      };
    };
    bind("handleListNotifyHooks", &NotifyHookHandlers::List);
    bind("handleCreateNotifyHook", &NotifyHookHandlers::Create);
    bind("handleGetNotifyHook", &NotifyHookHandlers::Get);
    bind("handleUpdateNotifyHook", &NotifyHookHandlers::Update);
    bind("handleDeleteNotifyHook", &NotifyHookHandlers::Delete);
    bind("handleTestNotifyHook", &NotifyHookHandlers::TestSaved);
    bind("handleTestNotifyHookDraft", &NotifyHookHandlers::TestDraft);
  }

 private:
  // The store is looked up on every request, so a server without a webhook store answers each of
  // these routes with an error.
  Result<notifyhooks::Store*> Store() const {
    notifyhooks::Store* store = server_.services().notify_hooks;
    if (store == nullptr) return Fail("api: notification-webhooks store is not configured");
    return store;
  }

  Status List(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(notifyhooks::Store * store, Store());
    // Only the caller's webhooks are listed, selected by user id.
    MIRELO_ASSIGN_OR_RETURN(std::vector<notifyhooks::View> views, store->List(p.user_id));
    json list = json::array();
    for (const notifyhooks::View& v : views) list.push_back(notifyhooks::ViewToJSON(v));
    res.WriteJSON(200, json{{"notification_webhooks", std::move(list)}});
    return Ok();
  }

  Status Create(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(notifyhooks::Store * store, Store());
    MIRELO_ASSIGN_OR_RETURN(NotifyHookBody body, DecodeNotifyHookBody(req));
    MIRELO_ASSIGN_OR_RETURN(notifyhooks::View view,
                            store->Create(p.user_id, body.name, body.configuration));
    res.WriteJSON(201, notifyhooks::ViewToJSON(view));
    return Ok();
  }

  // The store lookup takes the caller's id, so another user's webhook is not found.
  Status Get(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(notifyhooks::Store * store, Store());
    MIRELO_ASSIGN_OR_RETURN(notifyhooks::Hook hook, store->Get(req.PathValue("id"), p.user_id));
    json view = notifyhooks::ViewToJSON(notifyhooks::ViewOf(hook));
    // The view was already built from the hook, so it can still report which secrets exist after
    // they are cleared here.
    hook.secrets.Clear();
    res.WriteJSON(200, view);
    return Ok();
  }

  Status Update(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(notifyhooks::Store * store, Store());
    MIRELO_ASSIGN_OR_RETURN(NotifyHookBody body, DecodeNotifyHookBody(req));
    MIRELO_ASSIGN_OR_RETURN(
        notifyhooks::View view,
        store->Update(req.PathValue("id"), p.user_id, body.name, body.configuration));
    res.WriteJSON(200, notifyhooks::ViewToJSON(view));
    return Ok();
  }

  // When a pipelines service is configured, a webhook named by any of the caller's Jobs is not
  // deleted, and the error lists each Job with an empty type. Without that service the delete goes
  // ahead unchecked.
  Status Delete(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(notifyhooks::Store * store, Store());
    const std::string id = req.PathValue("id");
    if (pipelines::Service* jobs = server_.services().pipelines; jobs != nullptr) {
      MIRELO_ASSIGN_OR_RETURN(std::vector<pipelines::Ref> used,
                              jobs->JobsUsingNotificationWebhook(p.user_id, id));
      if (!used.empty()) {
        json list = json::array();
        for (const pipelines::Ref& ref : used) {
          list.push_back(json{{"id", ref.id}, {"name", ref.name}, {"type", ""}});
        }
        return Fail(encerr::Error::New("destination_in_use",
                                       "This notification webhook is used by a Job.",
                                       json{{"jobs", std::move(list)}}));
      }
    }
    MIRELO_RETURN_IF_ERROR(store->Delete(id, p.user_id));
    res.WriteStatus(204);
    return Ok();
  }

  // Probe's result is held instead of returned at once, so the secrets are cleared on both the
  // success and the failure path before the status is passed on.
  Status TestSaved(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(notifyhooks::Store * store, Store());
    MIRELO_ASSIGN_OR_RETURN(notifyhooks::Hook hook, store->Get(req.PathValue("id"), p.user_id));
    Status sent = Probe(hook);
    hook.secrets.Clear();
    MIRELO_RETURN_IF_ERROR(sent);
    WriteSent(res);
    return Ok();
  }

  // The principal is checked but not used. The draft is parsed from the request's configuration
  // and probed without being stored.
  Status TestDraft(Request& req, Response& res) const {
    MIRELO_RETURN_IF_ERROR(RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(NotifyHookBody body, DecodeNotifyHookBody(req));
    if (body.configuration.empty()) {
      return Fail(encerr::Error::New("invalid_parameter",
                                     "Notification webhook configuration is required."));
    }
    MIRELO_ASSIGN_OR_RETURN(notifyhooks::Hook hook, notifyhooks::ParseDraft(body.configuration));
    Status sent = Probe(hook);
    hook.secrets.Clear();
    MIRELO_RETURN_IF_ERROR(sent);
    WriteSent(res);
    return Ok();
  }

  // One signed sample notice; any answer but 2xx becomes the coded error
  // of its status, the webhook's secrets masked in the snippet. On the
  // shared service the receiver must be a public address, or strangers
  // could read internal services through the snippet.
  Status Probe(const notifyhooks::Hook& hook) const {
    // Only the "shared" deployment limits receivers to public addresses; lookup is left null.
    const bool shared = server_.options().deployment == "shared";
    MIRELO_ASSIGN_OR_RETURN(
        httpout::Result answer,
        notifyhooks::Send(ctx::Context::Background(), hook, kSampleNotice, {},
                          std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout),
                          notifyhooks::SendPolicy{.public_only = shared, .lookup = nullptr}));
    // Any status from 200 through 299 counts as delivered, so a 204 also succeeds.
    if (answer.status_code >= 200 && answer.status_code <= 299) return Ok();
    // The secret values are passed so that StatusError can mask them in the snippet it reports.
    return Fail(httpout::StatusError(answer.status_code, answer.snippet, hook.secrets.Values()));
  }

  static void WriteSent(Response& res) {
    res.WriteJSON(200, json{{"ok", true}, {"message", "Sent a Quarvel test notification."}});
  }

  // A reference: the Server must outlive this object and every handler bound from it.
  const Server& server_;
};

}  // namespace

// Register's entries capture a raw this, so each one is wrapped again with a copy of the
// shared_ptr; the object then lives as long as any registered handler does.
void RegisterNotifyHookHandlers(const Server& server, HandlerMap& handlers) {
  auto set = std::make_shared<NotifyHookHandlers>(server);
  HandlerMap local;
  set->Register(local);
  for (auto& [name, h] : local) {
    handlers[name] = [set, h](Request& req, Response& res) { h(req, res); };
  }
}

}  // namespace mirelo::api
