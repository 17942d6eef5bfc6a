// The portal operations the importer calls: facts, dataset search, one
// dataset and one resource.
#include <nlohmann/json.hpp>

#include "ckan/client.h"
#include "ckan/portal.h"
#include "ckan/resources.h"
#include "ckan/values.h"
#include "dataset/origin.h"
#include "strx/ascii.h"

namespace mirelo::ckan {
namespace {

using encerr::Error;

// The id goes into details as "package" only when non-empty, so a blank request carries no
// details.
Error PackageMissing(const std::string& id) {
  Error e = Error::New("ckan_not_found", "The selected dataset is no longer available.");
  if (!id.empty()) e.SetDetail("package", id);
  return e;
}

// Same as PackageMissing, under the "resource" detail.
Error ResourceMissing(const std::string& id) {
  Error e = Error::New("ckan_not_found", "The selected resource is no longer available.");
  if (!id.empty()) e.SetDetail("resource", id);
  return e;
}

// Bounds a call by the client's timeout, or by 120 seconds when that timeout is zero or negative.
ctx::Context Limited(const Client& client, const ctx::Context& c) {
  auto t = client.timeout.count() > 0 ? client.timeout : std::chrono::milliseconds(120000);
  return c.WithTimeout(t);
}

// "organization" may be plain text or an object. Text AsString can read is used as is; otherwise
// the object's title, else its name.
std::string OrganizationTitle(const nlohmann::json& v) {
  std::string text = AsString(v);
  if (!text.empty()) return text;
  if (!v.is_object()) return "";
  std::string title = AsString(Member(v, "title"));
  return title.empty() ? AsString(Member(v, "name")) : title;
}

// Returns the first key whose value reads as non-empty text, so {"title","name","id"} falls back
// from title to name to id.
std::string First(const nlohmann::json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    std::string v = AsString(Member(obj, k));
    if (!v.empty()) return v;
  }
  return "";
}

// An entry with neither id nor name is dropped, and the name stands in for a missing id.
// resource_count comes from num_resources, or from the length of the resources array when that is
// 0 or absent. With resources parsed, it becomes the number actually kept: at most 200, without
// blank ids. A package reporting 250 then counts 200.
std::optional<Dataset> ParseDataset(const nlohmann::json& pkg, bool with_resources) {
  std::string id = AsString(Member(pkg, "id")), name = AsString(Member(pkg, "name"));
  if (id.empty() && name.empty()) return std::nullopt;
  Dataset d;
  d.id = id.empty() ? name : id;
  d.name = name;
  d.title = First(pkg, {"title", "name", "id"});
  d.notes = ClipDescription(AsString(Member(pkg, "notes")));
  d.organization = OrganizationTitle(Member(pkg, "organization"));
  d.license = First(pkg, {"license_title", "license_id"});
  d.metadata_modified = First(pkg, {"metadata_modified", "metadata_created"});
  d.resource_count = AsInt64(Member(pkg, "num_resources"));
  const nlohmann::json& resources = Member(pkg, "resources");
  if (d.resource_count == 0 && resources.is_array()) {
    d.resource_count = static_cast<int64_t>(resources.size());
  }
  if (with_resources) {
    for (const Resource& r : ParseResources(resources)) d.resources.push_back(ClassifyResource(r));
    d.resource_count = static_cast<int64_t>(d.resources.size());
  }
  return d;
}

// A blank id fails without a request. A not-found answer is replaced by PackageMissing carrying
// the id, so callers get the dataset sentence, and a non-object result is invalid.
Result<nlohmann::json> ShowPackage(Client& client, const ctx::Context& c, const std::string& id) {
  if (id.empty()) return Fail(PackageMissing(""));
  auto result = client.Action(Limited(client, c), "package_show", {{"id", {id, std::nullopt}}});
  if (!result) {
    if (encerr::HasCode(result.error(), "ckan_not_found")) return Fail(PackageMissing(id));
    return Fail(result.error());
  }
  if (!result->is_object()) {
    return Fail(Error::New("invalid_ckan", "The CKAN dataset response is not valid."));
  }
  return result;
}

}  // namespace

// status_show is optional: if it fails or returns a non-object, url and site_url both stay the
// portal root. The dataset count comes from a one-row search, and a failure there does fail
// Connect. site_url is replaced only by a non-empty redacted form. The title falls back to
// site_url as the portal sent it.
Result<Portal> Client::Connect(const ctx::Context& parent) {
  MIRELO_RETURN_IF_ERROR(EnsureEndpoint());
  ctx::Context c = Limited(*this, parent);
  Portal p;
  p.url = p.site_url = portal_url_;
  if (auto status = Action(c, "status_show", {}); status && status->is_object()) {
    std::string site = AsString(Member(*status, "site_url"));
    if (!site.empty()) {
      std::string redacted = dataset::RedactURL(site);
      if (!redacted.empty()) p.site_url = redacted;
    }
    p.title = AsString(Member(*status, "site_title"));
    if (p.title.empty()) p.title = site;
    p.description = ClipDescription(AsString(Member(*status, "site_description")));
    p.version = AsString(Member(*status, "ckan_version"));
  }
  MIRELO_ASSIGN_OR_RETURN(SearchPage page, SearchDatasets(c, {"", 0, 1}));
  p.dataset_count = page.count;
  return p;
}

Result<SearchPage> Client::SearchDatasets(const ctx::Context& parent, const SearchOptions& o) {
  MIRELO_RETURN_IF_ERROR(EnsureEndpoint());
  ctx::Context c = Limited(*this, parent);
  // rows is kept within 1..50, and zero or negative gives 20: 500 becomes 50, 0 becomes 20. A
  // negative start becomes 0.
  int64_t rows = o.rows <= 0 ? 20 : o.rows > 50 ? 50 : o.rows;
  int64_t start = o.start < 0 ? 0 : o.start;
  std::map<std::string, Param> params = {{"rows", {"", rows}}, {"start", {"", start}}};
  std::string q = strx::Trim(o.query);
  // "q" is sent only when the trimmed query is non-empty.
  if (!q.empty()) params["q"] = {q, std::nullopt};
  MIRELO_ASSIGN_OR_RETURN(nlohmann::json result, Action(c, "package_search", params));
  if (!result.is_object()) {
    return Fail(Error::New("invalid_ckan", "The CKAN search response is not valid."));
  }
  SearchPage page;
  page.count = AsInt64(Member(result, "count"));
  // The page reports the clamped start and rows that were sent, not values echoed by the portal.
  page.start = start;
  page.rows = rows;
  const nlohmann::json& results = Member(result, "results");
  if (results.is_array()) {
    // Results that are not objects, or that have neither id nor name, are skipped. Search results
    // are parsed without resources.
    for (const auto& e : results) {
      if (!e.is_object()) continue;
      if (auto d = ParseDataset(e, false)) page.results.push_back(std::move(*d));
    }
  }
  return page;
}

// The id is trimmed for the request, but a dataset that fails to parse reports the id as passed.
Result<Dataset> Client::GetDataset(const ctx::Context& c, const std::string& id) {
  std::string trimmed = strx::Trim(id);
  MIRELO_ASSIGN_OR_RETURN(nlohmann::json pkg, ShowPackage(*this, c, trimmed));
  auto d = ParseDataset(pkg, true);
  if (!d) return Fail(PackageMissing(id));
  return std::move(*d);
}

// Blank ids fail before any request. found is filled before the resource search, so a caller sees
// the dataset even when the resource is missing. The match comes from a fresh ParseResources of
// the package, because the dataset's list holds classified ResourceInfo values rather than
// Resource. Ids are compared exactly, and only among the first 200 entries.
Result<Resource> Client::ResolveResource(const ctx::Context& c, const std::string& dataset,
                                         const std::string& resource, Dataset* found) {
  std::string ds = strx::Trim(dataset), rs = strx::Trim(resource);
  if (ds.empty()) return Fail(PackageMissing(""));
  if (rs.empty()) return Fail(ResourceMissing(""));
  MIRELO_ASSIGN_OR_RETURN(nlohmann::json pkg, ShowPackage(*this, c, ds));
  auto d = ParseDataset(pkg, true);
  if (!d) return Fail(PackageMissing(ds));
  if (found != nullptr) *found = *d;
  for (Resource& r : ParseResources(Member(pkg, "resources"))) {
    if (r.id == rs) return std::move(r);
  }
  return Fail(ResourceMissing(rs));
}

// url and dataset_count are always written; the other keys only when non-empty.
nlohmann::json PortalToJSON(const Portal& p) {
  nlohmann::json j = {{"url", p.url}, {"dataset_count", p.dataset_count}};
  if (!p.title.empty()) j["title"] = p.title;
  if (!p.description.empty()) j["description"] = p.description;
  if (!p.version.empty()) j["ckan_version"] = p.version;
  if (!p.site_url.empty()) j["site_url"] = p.site_url;
  return j;
}

// id and resource_count are always written. Empty strings, a zero size and an inactive datastore
// are left out, as is "resources" when the list is empty.
nlohmann::json DatasetToJSON(const Dataset& d) {
  nlohmann::json j = {{"id", d.id}, {"resource_count", d.resource_count}};
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("name", d.name);
  put("title", d.title);
  put("notes", d.notes);
  put("organization", d.organization);
  put("license", d.license);
  put("metadata_modified", d.metadata_modified);
  if (!d.resources.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : d.resources) {
      nlohmann::json rj = {{"id", r.id}, {"likely_data", r.likely_data}};
      auto rput = [&](const char* k, const std::string& v) {
        if (!v.empty()) rj[k] = v;
      };
      rput("name", r.name);
      rput("description", r.description);
      rput("format", r.format);
      rput("media_type", r.media_type);
      if (r.size != 0) rj["size"] = r.size;
      rput("last_modified", r.last_modified);
      rput("resource_type", r.resource_type);
      if (r.datastore_active) rj["datastore_active"] = true;
      rput("filename", r.filename);
      list.push_back(std::move(rj));
    }
    j["resources"] = std::move(list);
  }
  return j;
}

nlohmann::json SearchPageToJSON(const SearchPage& p) {
  nlohmann::json results = nlohmann::json::array();
  for (const auto& d : p.results) results.push_back(DatasetToJSON(d));
  return {{"count", p.count}, {"start", p.start}, {"rows", p.rows}, {"results", std::move(results)}};
}

}  // namespace mirelo::ckan
