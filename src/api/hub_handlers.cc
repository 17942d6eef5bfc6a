// The dataset hub: the folder, dataset and version pickers of a saved hub
// source or destination, and the import of one dataset version through a
// saved hub source.
#include <charconv>

#include <nlohmann/json.hpp>

#include "api/access.h"
#include "api/errors.h"
#include "api/handlers.h"
#include "api/job_support.h"
#include "api/json_body.h"
#include "destination/spec.h"
#include "hubclient/client.h"
#include "jobs/service.h"
#include "source/spec.h"
#include "strx/ascii.h"

namespace mirelo::api {
namespace {

using nlohmann::json;

// The first of the query keys whose trimmed value parses as a base-10
// 64-bit integer; 0 when none does.
int64_t HubQueryInt(const Request& req, std::initializer_list<const char*> keys) {
  // Keys are tried in the order given, and the first whose trimmed value parses wins; for example
  // folder="abc" with folder_id=" 7 " yields 7.
  for (const char* key : keys) {
    const std::string value = strx::Trim(req.Query(key));
    int64_t out = 0;
    const char* end = value.data() + value.size();
    auto [ptr, ec] = std::from_chars(value.data(), end, out);
    // The whole trimmed text must be consumed, so "12x" stops at 'x', leaves ptr short of end and
    // is skipped; a value beyond the int64_t range sets a non-zero ec and is skipped too.
    if (!value.empty() && ec == std::errc() && ptr == end) return out;
  }
  // A result of 0 cannot be told apart from an explicit 0 in the query.
  return 0;
}

// One picker, for a source (dest null) or a destination (source null).
void ServeHubPicker(const Server& server, std::string_view what, const source::Spec* src,
                    const destination::Spec* dest, Request& req, Response& res) {
  // An immediately invoked lambda lets the MIRELO macros return early with an error into one
  // Result, which is then written to the response in a single place below.
  Result<json> answer = [&]() -> Result<json> {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server));
    const jobs::Call call = CallOf(req);
    json list = json::array();
    // Only "folders" and "datasets" are matched here; every other value of what, "versions"
    // included, takes the versions path at the end.
    if (what == "folders") {
      const std::string tree = req.Query("tree");
      MIRELO_ASSIGN_OR_RETURN(
          std::vector<hubclient::Folder> folders,
          svc->ListHubFolders(call, src, dest, strx::EqualFold(tree, "true") || tree == "1"));
      for (const auto& f : folders) list.push_back(hubclient::ToJSON(f));
      return json{{"folders", std::move(list)}};
    }
    if (what == "datasets") {
      MIRELO_ASSIGN_OR_RETURN(
          std::vector<hubclient::Dataset> datasets,
          svc->ListHubDatasets(call, src, dest, HubQueryInt(req, {"folder", "folder_id"})));
      for (const auto& d : datasets) list.push_back(hubclient::ToJSON(d));
      return json{{"datasets", std::move(list)}};
    }
    // The dataset is checked before the service is called, so a missing or blank one fails with
    // invalid_parameter and the hub is never contacted.
    const std::string dataset = strx::Trim(req.Query("dataset"));
    if (dataset.empty()) {
      return Fail(encerr::Error::New("invalid_parameter", "A Hub dataset is required."));
    }
    MIRELO_ASSIGN_OR_RETURN(
        hubclient::VersionList versions,
        svc->ListHubVersions(call, src, dest, HubQueryInt(req, {"folder", "folder_id"}), dataset));
    return hubclient::ToJSON(versions);
  }();
  // A failure from any step, the service included, goes out through WriteErr; only a full answer
  // is sent with 200.
  if (!answer) {
    res.WriteErr(answer.error());
    return;
  }
  res.WriteJSON(200, *answer);
}

void ImportHub(const Server& server, Request& req, Response& res) {
  // The body may be at most 1 << 20 = 1,048,576 bytes, and it must decode to a JSON object.
  Result<json> decoded = req.DecodeJSON(1 << 20);
  if (!decoded || !decoded->is_object()) {
    res.WriteErr(UnreadableJSON());
    return;
  }
  std::string source_id, dataset, version;
  std::optional<int64_t> folder, folder_id;
  // Each read is placed before `&& readable`, so all five fields are attempted even after one has
  // failed; putting readable first would short-circuit and skip the remaining reads.
  bool readable = TextField(*decoded, "source_id", &source_id);
  readable = TextField(*decoded, "dataset", &dataset) && readable;
  readable = TextField(*decoded, "version", &version) && readable;
  readable = IntField(*decoded, "folder", &folder) && readable;
  readable = IntField(*decoded, "folder_id", &folder_id) && readable;
  if (!readable) {
    res.WriteErr(UnreadableJSON());
    return;
  }
  // The source id is trimmed before the check, so a value of only whitespace counts as missing.
  source_id = strx::Trim(source_id);
  if (source_id.empty()) {
    res.WriteErr(encerr::Error::New("invalid_source", "A saved Hub source is required."));
    return;
  }
  source::Spec spec;
  spec.type = "hub";
  spec.source_id = source_id;
  spec.configuration = json{{"dataset", strx::Trim(dataset)},
                            {"folder", folder.value_or(0) > 0 ? *folder : folder_id.value_or(0)},
                            {"version", strx::Trim(version)}}
                           .dump();
  Result<jobs::Service*> svc = JobService(server);
  if (!svc) {
    res.WriteErr(svc.error());
    return;
  }
  // The saved hub source is inspected with this selection, and the outcome may carry a job, an
  // error or both.
  jobs::JobOutcome out = (*svc)->InspectSaved(CallOf(req), &spec);
  if (out.error) {
    json attrs = json::object();
    // The code attribute is added only when the error is a coded one; the trimmed dataset is
    // always logged.
    if (auto coded = encerr::As(*out.error)) attrs["code"] = coded->code();
    attrs["dataset"] = strx::Trim(dataset);
    server.Log("warn", "hub import failed", attrs);
  }
  // The outcome is written whether or not the import failed.
  WriteOutcome(res, out);
}

}  // namespace

void RegisterHubHandlers(const Server& server, HandlerMap& handlers) {
  // Each of the three pickers gets one source route and one destination route, which makes six
  // handlers, plus the import route.
  for (const char* what : {"folders", "datasets", "versions"}) {
    std::string suffix = what;
    // Upper-cases the first ASCII letter, so "folders" becomes "Folders" and the route name
    // becomes "handleSourceHubFolders".
    suffix[0] = static_cast<char>(suffix[0] - 'a' + 'A');
    // The server is captured by reference and must outlive the map; what points at a string
    // literal, which exists for the whole run of the program.
    handlers["handleSourceHub" + suffix] = [&server, what](Request& req, Response& res) {
      // Without a signed-in user the handler stops here, before the spec is built or the service
      // is reached.
      if (auto who = RequireUser(req); !who) {
        res.WriteErr(who.error());
        return;
      }
      source::Spec spec;
      spec.type = "hub";
      // The saved source comes from the path id, trimmed, and is given no selection of its own.
      spec.source_id = strx::Trim(req.PathValue("id"));
      ServeHubPicker(server, what, &spec, nullptr, req, res);
    };
    handlers["handleDestHub" + suffix] = [&server, what](Request& req, Response& res) {
      if (auto who = RequireUser(req); !who) {
        res.WriteErr(who.error());
        return;
      }
      destination::Spec spec;
      spec.type = "hub";
      spec.destination_id = strx::Trim(req.PathValue("id"));
      ServeHubPicker(server, what, nullptr, &spec, req, res);
    };
  }
  // The import route only forwards to ImportHub.
  handlers["handleImportHub"] = [&server](Request& req, Response& res) {
    ImportHub(server, req, res);
  };
}

}  // namespace mirelo::api
