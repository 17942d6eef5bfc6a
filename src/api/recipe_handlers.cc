// Saved recipes: list, create, read, update and delete the caller's
// recipes. Tokens reach these routes with the recipes scopes.
#include <nlohmann/json.hpp>

#include "api/access.h"
#include "api/errors.h"
#include "api/handlers.h"
#include "api/json_body.h"
#include "jsonx/marshal.h"
#include "recipes/store.h"
#include "transform/operation.h"

namespace mirelo::api {
namespace {

using nlohmann::json;

// Create and update share one body; absent lists stay absent, so an update
// keeps the stored ones.
struct RecipeBody {
  std::string name;
  std::string description;
  std::optional<std::vector<transform::Operation>> operations;
  std::optional<std::vector<std::string>> output_fields;
};

// Name and description are read first, so a body that fails those checks is refused before any
// list is parsed.
Result<RecipeBody> DecodeRecipeBody(Request& req) {
  auto body = req.DecodeJSON(kJSONBodyLimit);
  if (!body || !IsRecordBody(*body)) return Fail(UnreadableJSON());
  RecipeBody out;
  if (!TextField(*body, "name", &out.name) ||
      !TextField(*body, "description", &out.description)) {
    return Fail(UnreadableJSON());
  }
  // A record body that is not an object returns here with only the two text fields and both lists
  // absent.
  if (!body->is_object()) return out;
  // An explicit null counts as absent, so sending "operations": null on an update keeps the stored
  // operations instead of clearing them.
  if (const json* ops = jsonx::FindFold(*body, "operations"); ops != nullptr && !ops->is_null()) {
    auto parsed = transform::OperationsFromJSON(*ops);
    if (!parsed) return Fail(UnreadableJSON());
    out.operations = std::move(*parsed);
  }
  if (const json* fields = jsonx::FindFold(*body, "output_fields");
      fields != nullptr && !fields->is_null()) {
    std::vector<std::string> list;
    // The field is found by FindFold but read again through TextListField. If that read fails, the
    // whole body is unreadable.
    if (!TextListField(*body, "output_fields", &list)) return Fail(UnreadableJSON());
    out.output_fields = std::move(list);
  }
  return out;
}

class RecipeHandlers {
 public:
  explicit RecipeHandlers(const Server& server) : server_(server) {}

  void Register(HandlerMap& h) const {
    // bind turns each const member into a handler that writes a failed Status as an error
    // response. The handlers capture this, so the object must outlive them, which
    // RegisterRecipeHandlers arranges.
    auto bind = [&](const char* name, Status (RecipeHandlers::*fn)(Request&, Response&) const) {
      h[name] = [this, fn](Request& req, Response& res) {
        Status st = (this->*fn)(req, res);
        if (!st) res.WriteErr(st.error());
      };
    };
    bind("handleListRecipes", &RecipeHandlers::List);
    bind("handleCreateRecipe", &RecipeHandlers::Create);
    bind("handleGetRecipe", &RecipeHandlers::Get);
    bind("handleUpdateRecipe", &RecipeHandlers::Update);
    bind("handleDeleteRecipe", &RecipeHandlers::Delete);
  }

 private:
  // A missing store is reported on each request rather than at registration, so the routes still
  // register when no recipes store is configured.
  Result<recipes::Store*> Store() const {
    recipes::Store* store = server_.services().recipes;
    if (store == nullptr) return Fail("api: recipes store is not configured");
    return store;
  }

  Status List(Request& req, Response& res) const {
    // Every method checks the caller before the store, so an anonymous request gets the sign-in
    // error even when no store is configured.
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(recipes::Store * store, Store());
    MIRELO_ASSIGN_OR_RETURN(std::vector<recipes::Recipe> all, store->List(p.user_id));
    json list = json::array();
    for (const recipes::Recipe& r : all) list.push_back(recipes::RecipeToJSON(r));
    res.WriteJSON(200, json{{"recipes", std::move(list)}});
    return Ok();
  }

  Status Create(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(recipes::Store * store, Store());
    MIRELO_ASSIGN_OR_RETURN(RecipeBody body, DecodeRecipeBody(req));
    // Create needs a concrete list, so absent operations become an empty one, while output_fields
    // is passed on as optional.
    MIRELO_ASSIGN_OR_RETURN(
        recipes::Recipe r,
        store->Create(p.user_id, body.name, body.description,
                      body.operations.value_or(std::vector<transform::Operation>{}),
                      body.output_fields));
    res.WriteJSON(201, recipes::RecipeToJSON(r));
    return Ok();
  }

  Status Get(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(recipes::Store * store, Store());
    // The id is taken from the path untrimmed and passed to the store together with the caller's
    // user id.
    MIRELO_ASSIGN_OR_RETURN(recipes::Recipe r, store->Get(req.PathValue("id"), p.user_id));
    res.WriteJSON(200, recipes::RecipeToJSON(r));
    return Ok();
  }

  Status Update(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(recipes::Store * store, Store());
    MIRELO_ASSIGN_OR_RETURN(RecipeBody body, DecodeRecipeBody(req));
    // Unlike Create, both optional lists go to Update unchanged.
    MIRELO_ASSIGN_OR_RETURN(recipes::Recipe r,
                            store->Update(req.PathValue("id"), p.user_id, body.name,
                                          body.description, body.operations, body.output_fields));
    res.WriteJSON(200, recipes::RecipeToJSON(r));
    return Ok();
  }

  Status Delete(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(Principal p, RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(recipes::Store * store, Store());
    MIRELO_RETURN_IF_ERROR(store->Delete(req.PathValue("id"), p.user_id));
    // A 204 answer carries no body, so the deleted recipe is not echoed back.
    res.WriteStatus(204);
    return Ok();
  }

  const Server& server_;
};

}  // namespace

void RegisterRecipeHandlers(const Server& server, HandlerMap& handlers) {
  // Each wrapper holds a copy of the shared pointer, so the RecipeHandlers object that the bound
  // handlers point to lives as long as any registered handler.
  auto set = std::make_shared<RecipeHandlers>(server);
  HandlerMap local;
  set->Register(local);
  for (auto& [name, h] : local) {
    handlers[name] = [set, h](Request& req, Response& res) { h(req, res); };
  }
}

}  // namespace mirelo::api
