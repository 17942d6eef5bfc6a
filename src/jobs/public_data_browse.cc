// Browsing STAC catalogues, CKAN portals and OGC feature services before an
// import: the definition is resolved (inline or the caller's saved source),
// its connection request built, the caller's browsing fields laid over it,
// and the adapter asked. The resolved credentials are cleared on every way
// out and no failure carries one.
#include <nlohmann/json.hpp>

#include "ckan/client.h"
#include "importers/ckan.h"
#include "importers/ogc_features.h"
#include "importers/stac.h"
#include "jobs/public_data.h"
#include "jobs/service.h"
#include "jsonx/marshal.h"
#include "source/parse.h"
#include "source/public_data.h"
#include "source/wipe.h"
#include "stac/client.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

// A text of the definition's configuration ("" when absent): the
// connection builders leave the selection out, yet a browse falls back on
// the configured collection.
std::string BrowseConfiguredText(const source::Spec& spec, const char* key) {
  // With exceptions off, invalid or empty configuration text parses to a discarded value, which is
  // not an object, so the result is "".
  nlohmann::json config = nlohmann::json::parse(spec.configuration, nullptr, false);
  if (!config.is_object()) return "";
  // A present key with a non-string value, such as a number, also yields "".
  const nlohmann::json* v = jsonx::FindFold(config, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

// Runs one browse: build(spec, secrets) makes the kind's connection request,
// call(request) asks the adapter. The request's password and the resolved
// secrets are cleared before this returns; a failure of the call is
// sanitised against the secrets with the operation's fallback sentence.
template <class Request, class Out, class Build, class Ask>
Result<Out> BrowsePublicData(SourceResolver& sources, const Call& call, const source::Spec* spec,
                             std::string_view fallback, Build build, Ask ask) {
  // If resolution fails, this returns before any secrets exist to clear.
  MIRELO_ASSIGN_OR_RETURN(source::Parsed parsed, sources.ParseSource(call, spec, false));
  // The guard is declared after parsed, so its destructor clears the secrets on every return
  // below. It runs before parsed itself is destroyed.
  struct Wipe {
    source::Secrets& secrets;
    ~Wipe() { secrets.Clear(); }
  } wipe{parsed.secrets};
  Result<Request> request = build(parsed.spec, parsed.secrets);
  // A failure to build the request is returned unsanitised, unlike a failure of the adapter call.
  if (!request) return Fail(request.error());
  // ask gets the request mutably so it can lay the caller's browsing fields over the connection
  // settings before calling the adapter.
  Result<Out> out = ask(*request, parsed.spec);
  // The password is wiped before the outcome is checked, so it is cleared on both the success and
  // the failure path.
  source::WipeText(request->password);
  // Sanitising must happen here: the secrets are only cleared by the guard as the function
  // returns.
  if (!out) return Fail(source::SanitizeError(out.error(), fallback, parsed.secrets));
  return out;
}

}  // namespace

Result<importers::STACInfo> Service::DiscoverSTACSpec(const Call& call, const source::Spec* spec,
                                                      std::string_view next) {
  // The adapter is fetched once and captured by reference; the lambda runs synchronously inside
  // BrowsePublicData.
  auto adapter = public_data_->STACAdapter();
  return BrowsePublicData<importers::STACRequest, importers::STACInfo>(
      *sources_, call, spec, "The STAC collections could not be listed.",
      source::STACConnection,
      [&](importers::STACRequest& req, const source::Spec& def) {
        // Discovery always uses the configured collection and ignores any collection the caller
        // gave; next is the caller's page token.
        req.collection = BrowseConfiguredText(def, "collection");
        req.next = std::string(next);
        return adapter->Discover(call.ctx(), req);
      });
}

Result<stac::ItemPage> Service::SearchSTACItemsSpec(const Call& call, const source::Spec* spec,
                                                    const importers::STACRequest& query) {
  auto adapter = public_data_->STACAdapter();
  return BrowsePublicData<importers::STACRequest, stac::ItemPage>(
      *sources_, call, spec, "The STAC items could not be listed.", source::STACConnection,
      [&](importers::STACRequest& req, const source::Spec& def) {
        // The caller's collection wins unless it is blank. For example, an empty query.collection
        // falls back to the definition's "collection" value.
        req.collection = strx::IsBlank(query.collection) ? BrowseConfiguredText(def, "collection")
                                                         : query.collection;
        // The remaining fields are copied even when empty, replacing whatever the connection
        // request held.
        req.item = query.item;
        req.bbox = query.bbox;
        req.datetime = query.datetime;
        req.limit = query.limit;
        req.next = query.next;
        return adapter->SearchItems(call.ctx(), req);
      });
}

Result<stac::ItemPage> Service::GetSTACItemSpec(const Call& call, const source::Spec* spec,
                                                std::string_view collection,
                                                std::string_view item) {
  auto adapter = public_data_->STACAdapter();
  return BrowsePublicData<importers::STACRequest, stac::ItemPage>(
      *sources_, call, spec, "The STAC item could not be loaded.", source::STACConnection,
      [&](importers::STACRequest& req, const source::Spec&) -> Result<stac::ItemPage> {
        req.collection = std::string(collection);
        req.item = std::string(item);
        MIRELO_ASSIGN_OR_RETURN(stac::Item found, adapter->GetItem(call.ctx(), req));
        // The single item is wrapped as a one-item page so callers handle the same shape as a
        // search.
        stac::ItemPage page;
        page.items.push_back(std::move(found));
        page.returned = 1;
        return page;
      });
}

Result<ckan::Portal> Service::DiscoverCKANSpec(const Call& call, const source::Spec* spec) {
  auto adapter = public_data_->CKANAdapter();
  return BrowsePublicData<importers::CKANRequest, ckan::Portal>(
      *sources_, call, spec, "The CKAN portal could not be reached.", source::CKANConnection,
      [&](importers::CKANRequest& req, const source::Spec&) {
        // Nothing is overlaid, so discovery uses the resolved connection request as built.
        return adapter->Discover(call.ctx(), req);
      });
}

Result<ckan::SearchPage> Service::SearchCKANSpec(const Call& call, const source::Spec* spec,
                                                 const importers::CKANRequest& query) {
  auto adapter = public_data_->CKANAdapter();
  return BrowsePublicData<importers::CKANRequest, ckan::SearchPage>(
      *sources_, call, spec, "CKAN datasets could not be listed.", source::CKANConnection,
      [&](importers::CKANRequest& req, const source::Spec&) {
        // Query, start and limit pass through unchanged; no defaults are applied here.
        req.query = query.query;
        req.start = query.start;
        req.limit = query.limit;
        return adapter->SearchDatasets(call.ctx(), req);
      });
}

Result<ckan::Dataset> Service::GetCKANPackageSpec(const Call& call, const source::Spec* spec,
                                                  std::string_view package) {
  auto adapter = public_data_->CKANAdapter();
  return BrowsePublicData<importers::CKANRequest, ckan::Dataset>(
      *sources_, call, spec, "The CKAN dataset could not be loaded.", source::CKANConnection,
      [&](importers::CKANRequest& req, const source::Spec&) {
        // Only the package is set; the rest of the request comes from the resolved definition.
        req.package = std::string(package);
        return adapter->GetDataset(call.ctx(), req);
      });
}

Result<importers::OGCFeaturesInfo> Service::DiscoverOGCFeaturesSpec(const Call& call,
                                                                    const source::Spec* spec) {
  auto adapter = public_data_->OGCFeaturesAdapter();
  return BrowsePublicData<importers::OGCFeaturesRequest, importers::OGCFeaturesInfo>(
      *sources_, call, spec, "The OGC collections could not be listed.",
      source::OGCFeaturesConnection,
      [&](importers::OGCFeaturesRequest& req, const source::Spec& def) {
        // As with STAC discovery, the collection comes from the definition's configuration, not
        // the caller.
        req.collection = BrowseConfiguredText(def, "collection");
        return adapter->Discover(call.ctx(), req);
      });
}

}  // namespace mirelo::jobs
