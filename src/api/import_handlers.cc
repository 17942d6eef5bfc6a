// Direct imports into a new conversion job (a URL, an HTTP API request, a
// FeatureServer layer, an S3 object, a DuckDB table), the listings that
// come before some of them, and AI Import of a URL or a job. The handlers
// decode, choose between a saved source and the inline values, call the
// service and log a failure; every rule is the service's.
#include <string.h>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/handlers.h"
#include "api/job_support.h"
#include "api/json_body.h"
#include "jsonx/marshal.h"
#include "jobs/identity.h"
#include "jobs/service.h"
#include "objectstore/settings.h"
#include "source/parse.h"
#include "source/url_http.h"
#include "source/wipe.h"
#include "source/spec.h"
#include "strx/ascii.h"

namespace mirelo::api {
namespace {

// An AI import refusal usually leaves the job as it was, earlier import
// error included; the answer must show the refusal itself, not that stored
// error, or the user is offered the same analysis again.
void WriteAIImportOutcome(Response& res, const jobs::JobOutcome& out) {
  // Only the case with both a job and an error needs special handling; every other outcome is
  // written in the usual way.
  if (!out.job || !out.error) {
    WriteOutcome(res, out);
    return;
  }
  // The refusal is wrapped into a coded error, and the HTTP status is taken from that code.
  const encerr::Error coded = encerr::WrapInternal(*out.error);
  // The job's public view is sent, with its "error" member replaced by the refusal.
  nlohmann::json view = jobs::PublicJSON(jobs::Service::Snapshot(*out.job));
  view["error"] = encerr::ToJSON(coded);
  res.WriteJSON(HttpStatus(coded.code()), view);
}

// A false result from TextField becomes the unreadable-JSON error; otherwise the value is returned
// with the whitespace around it removed.
Result<std::string> TrimmedText(const nlohmann::json& body, std::string_view key) {
  std::string out;
  if (!TextField(body, key, &out)) return Fail(UnreadableJSON());
  return std::string(strx::TrimSpace(out));
}

// The url attribute of a failure: the returned job's origin, safe form.
std::string OriginURL(const jobs::JobOutcome& out) {
  // Without a returned job no URL is known, and the log attribute is an empty string.
  if (!out.job) return "";
  return jobs::Service::Snapshot(*out.job).origin.Public().url;
}

std::string OriginServiceURL(const jobs::JobOutcome& out) {
  if (!out.job) return "";
  return jobs::Service::Snapshot(*out.job).origin.Public().service_url;
}

// A JSON route's body: an empty one is unreadable, as is anything but an
// object.
Result<nlohmann::json> DecodeObject(Request& req) {
  MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, req.DecodeJSON(kJSONBodyLimit));
  // Arrays, strings, numbers and null all fail as unreadable, even though each is valid JSON.
  if (!body.is_object()) return Fail(UnreadableJSON());
  return body;
}

// A saved reference of the route's kind with its selection.
source::Spec SavedRef(std::string type, std::string source_id, std::string selection = "") {
  // An empty configuration means no selection, so the saved source is used as it is stored.
  return source::Spec{.type = std::move(type), .source_id = std::move(source_id),
                      .configuration = std::move(selection)};
}

// Reads a text member and overwrites it in the decoded body at once.
bool TakeSecret(nlohmann::json& body, std::string_view key, std::string* out) {
  // The value is copied into out first; after that, every string member whose name matches key in
  // any letter case is wiped, not only the one that was read, while non-string members are left
  // unchanged.
  if (!TextField(body, key, out)) return false;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (it->is_string() && strx::EqualFold(it.key(), key)) {
      source::WipeText(it->get_ref<std::string&>());
    }
  }
  return true;
}

nlohmann::json FeatureServerInfoJSON(const jobs::FeatureServerInfo& info) {
  // The layers array is always present, even when it is empty.
  nlohmann::json layers = nlohmann::json::array();
  for (const jobs::FeatureServerLayer& l : info.layers) {
    nlohmann::json layer = {{"id", l.id}, {"name", l.name}, {"query_enabled", l.query_enabled}};
    // Optional facts are omitted rather than sent empty, so the client sees a member only when it
    // is known.
    if (!l.geometry_type.empty()) layer["geometry_type"] = l.geometry_type;
    if (l.feature_count) layer["feature_count"] = *l.feature_count;
    if (!l.crs.empty()) layer["crs"] = l.crs;
    layers.push_back(std::move(layer));
  }
  nlohmann::json out = {{"service_url", info.service_url}, {"layers", std::move(layers)}};
  if (!info.name.empty()) out["name"] = info.name;
  if (!info.crs.empty()) out["crs"] = info.crs;
  // selected_layer_id is sent only when the service chose a layer.
  if (info.selected_layer_id) out["selected_layer_id"] = *info.selected_layer_id;
  return out;
}

nlohmann::json DuckDBInfoJSON(const jobs::DuckDBInfo& info) {
  // When there are no tables the answer holds the filename alone, with no "tables" member.
  nlohmann::json out = {{"filename", info.filename}};
  if (info.tables.empty()) return out;
  nlohmann::json tables = nlohmann::json::array();
  for (const jobs::DuckDBTable& t : info.tables) {
    nlohmann::json table = {{"name", t.name}, {"has_geometry", t.has_geometry}};
    if (!t.geometry_type.empty()) table["geometry_type"] = t.geometry_type;
    if (!t.geometry_column.empty()) table["geometry_column"] = t.geometry_column;
    tables.push_back(std::move(table));
  }
  out["tables"] = std::move(tables);
  return out;
}

// Holds the server and implements the import routes as const methods returning Status; Register
// turns each method into a HandlerMap entry.
class ImportHandlers {
 public:
  explicit ImportHandlers(const Server& server) : server_(server) {}

  void Register(HandlerMap& h) const {
    // bind wraps a member pointer so that a failed Status becomes WriteErr; methods that write
    // their own answer, failures included, return Ok. The wrappers capture this, so the object
    // must outlive the map.
    auto bind = [&](const char* name, Status (ImportHandlers::*fn)(Request&, Response&) const) {
      h[name] = [this, fn](Request& req, Response& res) {
        Status st = (this->*fn)(req, res);
        if (!st) res.WriteErr(st.error());
      };
    };
    bind("handleImportURL", &ImportHandlers::ImportURL);
    bind("handleImportURLAI", &ImportHandlers::ImportURLAI);
    bind("handleImportHTTP", &ImportHandlers::ImportHTTP);
    bind("handleFeatureServerDiscover", &ImportHandlers::FeatureServerDiscover);
    bind("handleFeatureServerImport", &ImportHandlers::FeatureServerImport);
    bind("handleImportS3", &ImportHandlers::ImportS3);
    bind("handleDuckDBDiscover", &ImportHandlers::DuckDBDiscover);
    bind("handleDuckDBImport", &ImportHandlers::DuckDBImport);
    bind("handleAIImportAnalyze", &ImportHandlers::AIImportAnalyze);
    bind("handleAIImportApply", &ImportHandlers::AIImportApply);
  }

 private:
  // A coded failure is logged with its code and url; any other failure is logged with its error
  // text.
  void LogFailure(std::string_view message, const encerr::Error& err, std::string url) const {
    LogFailureWith(message, err, {{"url", std::move(url)}}, nlohmann::json{{"error", err.Text()}});
  }

  // A coded failure is logged with its code and `coded` after it; any
  // other with `plain`, or not at all when `plain` is null. Credentials
  // never appear in either.
  void LogFailureWith(std::string_view message, const encerr::Error& err, nlohmann::json coded,
                      nlohmann::json plain) const {
    nlohmann::json attrs = nlohmann::json::object();
    // Coded attributes are merged only when they form an object, so passing nullptr logs the code
    // alone.
    if (auto c = encerr::As(err)) {
      attrs["code"] = c->code();
      if (coded.is_object()) attrs.update(coded);
    } else if (plain.is_null()) {
      return;
    } else {
      attrs.update(plain);
    }
    server_.Log("warn", message, attrs);
  }

  Status ImportURL(Request& req, Response& res) const {
    // The body is decoded and checked here the same way DecodeObject does it.
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, req.DecodeJSON(kJSONBodyLimit));
    if (!body.is_object()) return Fail(UnreadableJSON());
    // Both fields are read before either is used, so a url that is not text fails the request even
    // when a source_id is given.
    MIRELO_ASSIGN_OR_RETURN(std::string url, TrimmedText(body, "url"));
    MIRELO_ASSIGN_OR_RETURN(std::string source_id, TrimmedText(body, "source_id"));
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    jobs::JobOutcome out;
    // When both are present, source_id takes precedence and url is ignored.
    if (!source_id.empty()) {
      // A saved reference: the caller's saved URL source, with no
      // selection of its own.
      const source::Spec ref{.type = "url", .source_id = source_id, .configuration = ""};
      out = svc->InspectSaved(CallOf(req), &ref);
    } else {
      out = svc->InspectURL(CallOf(req), url);
    }
    // The logged url is the public origin of the returned job, not the raw url from the body.
    if (out.error) LogFailure("url import failed", *out.error, OriginURL(out));
    WriteOutcome(res, out);
    return Ok();
  }

  Status ImportURLAI(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, req.DecodeJSON(kJSONBodyLimit, true));
    // A null body passes IsRecordBody and is replaced by an empty object, so all three fields then
    // read as empty.
    if (!IsRecordBody(body)) return Fail(UnreadableJSON());
    if (body.is_null()) body = nlohmann::json::object();
    // These three calls only check that each field is readable text; the values used below are
    // read again.
    MIRELO_RETURN_IF_ERROR(TrimmedText(body, "url"));
    MIRELO_RETURN_IF_ERROR(TrimmedText(body, "source_id"));
    MIRELO_RETURN_IF_ERROR(TrimmedText(body, "job_id"));
    std::string job_id;
    TextField(body, "job_id", &job_id);
    std::string url, source_id;
    TextField(body, "url", &url);
    TextField(body, "source_id", &source_id);
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    jobs::JobOutcome out;
    // A job id takes precedence over the url and the source id.
    if (!strx::TrimSpace(job_id).empty()) {
      out = svc->AnalyzeJobImport(CallOf(req), strx::TrimSpace(job_id));
    } else {
      out = svc->AnalyzeURLImport(CallOf(req), strx::TrimSpace(url), source_id);
    }
    if (out.error) LogFailure("url AI import analysis failed", *out.error, OriginURL(out));
    WriteAIImportOutcome(res, out);
    return Ok();
  }

  Status ImportHTTP(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, DecodeObject(req));
    MIRELO_ASSIGN_OR_RETURN(std::string source_id, TrimmedText(body, "source_id"));
    // A type that is not text makes the request fail as unreadable.
    MIRELO_RETURN_IF_ERROR(TrimmedText(body, "type"));
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    jobs::JobOutcome out;
    if (!source_id.empty()) {
      const source::Spec ref = SavedRef("http", source_id);
      out = svc->InspectSaved(CallOf(req), &ref);
    } else {
      // An inline spec, whose configuration is the body's "configuration" member, found in any
      // letter case and serialized again.
      source::Spec inline_spec{.type = "http", .source_id = "", .configuration = ""};
      if (const nlohmann::json* config = jsonx::FindFold(body, "configuration")) {
        inline_spec.configuration = config->dump();
      }
      // The decoded body is dropped as soon as its configuration has been serialized, so no second
      // copy of the credentials remains.
      body = nullptr;
      Result<source::Parsed> parsed = source::Parse(inline_spec, true);
      // The serialized configuration is wiped right after parsing, whether parsing succeeded or
      // not.
      source::WipeText(inline_spec.configuration);
      if (!parsed) return Fail(parsed.error());
      Result<importers::HTTPRequest> request = source::ImportHTTP(parsed->spec, parsed->secrets);
      // The parsed secrets are cleared before the request's result is checked, so they do not
      // remain on either path.
      parsed->secrets.Clear();
      if (!request) return Fail(request.error());
      out = svc->InspectHTTP(CallOf(req), *request);
      // The password is wiped only after the service call, which still needs it.
      source::WipeText(request->password);
    }
    if (out.error) LogFailure("http import failed", *out.error, OriginURL(out));
    WriteOutcome(res, out);
    return Ok();
  }

  Status FeatureServerDiscover(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, DecodeObject(req));
    MIRELO_ASSIGN_OR_RETURN(std::string url, TrimmedText(body, "url"));
    MIRELO_ASSIGN_OR_RETURN(std::string source_id, TrimmedText(body, "source_id"));
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    Result<jobs::FeatureServerInfo> info;
    if (!source_id.empty()) {
      const source::Spec ref = SavedRef("featureserver", source_id);
      info = svc->DiscoverFeatureServerSpec(CallOf(req), &ref);
    } else {
      info = svc->DiscoverFeatureServer(CallOf(req), url);
    }
    if (!info) {
      // A coded failure logs its code alone, since coded is nullptr; any other failure logs its
      // error text.
      LogFailureWith("featureserver discover failed", info.error(), nullptr,
                     {{"error", info.error().Text()}});
      return Fail(info.error());
    }
    res.WriteJSON(200, FeatureServerInfoJSON(*info));
    return Ok();
  }

  Status FeatureServerImport(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, DecodeObject(req));
    MIRELO_ASSIGN_OR_RETURN(std::string url, TrimmedText(body, "url"));
    MIRELO_ASSIGN_OR_RETURN(std::string source_id, TrimmedText(body, "source_id"));
    std::optional<int64_t> layer_id;
    // A layer_id that is present but unreadable fails the request, while an absent one stays
    // empty.
    if (!IntField(body, "layer_id", &layer_id)) return Fail(UnreadableJSON());
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    jobs::JobOutcome out;
    if (!source_id.empty()) {
      // Absent and 0 differ: 0 is a layer id like any other.
      nlohmann::json selection = nlohmann::json::object();
      // An absent layer gives the selection "{}", while layer_id 0 gives {"layer_id":0}.
      if (layer_id) selection["layer_id"] = *layer_id;
      const source::Spec ref = SavedRef("featureserver", source_id, selection.dump());
      out = svc->InspectSaved(CallOf(req), &ref);
    } else {
      out = svc->InspectFeatureServer(CallOf(req), url, layer_id);
    }
    // The log uses the job's service URL rather than its origin URL.
    if (out.error) LogFailure("featureserver import failed", *out.error, OriginServiceURL(out));
    WriteOutcome(res, out);
    return Ok();
  }

  Status ImportS3(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, DecodeObject(req));
    MIRELO_ASSIGN_OR_RETURN(std::string source_id, TrimmedText(body, "source_id"));
    objectstore::Config request;
    std::optional<bool> path_style;
    // The && chain stops at the first unreadable field, so the fields after it, secrets included,
    // are never read.
    const bool readable =
        TextField(body, "bucket", &request.bucket) && TextField(body, "key", &request.key) &&
        TextField(body, "endpoint", &request.endpoint) &&
        TextField(body, "region", &request.region) &&
        TakeSecret(body, "access_key", &request.access_key) &&
        TakeSecret(body, "secret_key", &request.secret_key) &&
        BoolField(body, "path_style", &path_style);
    // The decoded body is dropped at once, before any branch, so credentials held in it go away on
    // every path.
    body = nullptr;
    if (!readable) {
      // Any secret already copied before the unreadable field is wiped before the failure returns.
      source::WipeText(request.access_key);
      source::WipeText(request.secret_key);
      return Fail(UnreadableJSON());
    }
    // path_style is false when it is absent.
    request.path_style = path_style.value_or(false);
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    jobs::JobOutcome out;
    if (!source_id.empty()) {
      // A saved source brings its own credentials, so the inline ones are wiped before the call
      // and never passed on.
      source::WipeText(request.access_key);
      source::WipeText(request.secret_key);
      // The selection for a saved source is only the object key, trimmed.
      const nlohmann::json selection = {{"key", std::string(strx::TrimSpace(request.key))}};
      const source::Spec ref = SavedRef("s3", source_id, selection.dump());
      out = svc->InspectSaved(CallOf(req), &ref);
    } else {
      out = svc->InspectS3(CallOf(req), request);
      // The credentials are wiped only after InspectS3 returns, since the call needs them.
      source::WipeText(request.access_key);
      source::WipeText(request.secret_key);
    }
    if (out.error) {
      // The body's bucket is logged unless the returned job names a non-empty origin bucket, which
      // is logged instead.
      std::string bucket(strx::TrimSpace(request.bucket));
      if (out.job) {
        std::string origin_bucket = jobs::Service::Snapshot(*out.job).origin.bucket;
        if (!origin_bucket.empty()) bucket = std::move(origin_bucket);
      }
      // The bucket is logged for coded and plain failures alike.
      LogFailureWith("s3 import failed", *out.error, {{"bucket", bucket}}, {{"bucket", bucket}});
    }
    WriteOutcome(res, out);
    return Ok();
  }

  Status DuckDBDiscover(Request& req, Response& res) const {
    // dir is passed to RequireFile and stays in scope until the handler returns, so whatever
    // RequireFile keeps in it lasts through the service call.
    ScratchDir dir;
    MIRELO_ASSIGN_OR_RETURN(UploadForm upload, RequireFile(server_, req, dir));
    MIRELO_ASSIGN_OR_RETURN(std::shared_ptr<httpc::BodySource> file, OpenUpload(*upload.file));
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    Result<jobs::DuckDBInfo> info = svc->DiscoverDuckDB(CallOf(req), upload.file->filename, file);
    if (!info) {
      // With both attribute sets null, only a coded failure is logged, with its code; any other
      // failure is not logged.
      LogFailureWith("duckdb discover failed", info.error(), nullptr, nullptr);
      return Fail(info.error());
    }
    res.WriteJSON(200, DuckDBInfoJSON(*info));
    return Ok();
  }

  Status DuckDBImport(Request& req, Response& res) const {
    ScratchDir dir;
    MIRELO_ASSIGN_OR_RETURN(UploadForm upload, RequireFile(server_, req, dir));
    MIRELO_ASSIGN_OR_RETURN(std::shared_ptr<httpc::BodySource> file, OpenUpload(*upload.file));
    // The table name is trimmed, and an empty one is passed to the service as it is.
    const std::string table(strx::TrimSpace(FormValue(upload.form, req, "table")));
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    jobs::JobOutcome out = svc->InspectDuckDB(CallOf(req), upload.file->filename, file, table);
    // Only coded failures are logged, together with the table name.
    if (out.error) LogFailureWith("duckdb import failed", *out.error, {{"table", table}}, nullptr);
    WriteOutcome(res, out);
    return Ok();
  }

  Status AIImportAnalyze(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    // The job id is taken from the path as given, without trimming.
    const std::string id = req.PathValue("id");
    jobs::JobOutcome out = svc->AnalyzeJobImport(CallOf(req), id);
    if (out.error) {
      LogFailureWith("AI import analysis failed", *out.error, {{"job_id", id}}, nullptr);
    }
    WriteAIImportOutcome(res, out);
    return Ok();
  }

  Status AIImportApply(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    const std::string id = req.PathValue("id");
    // The analysed import is applied, and a refusal is shown in the same way as a failed analysis.
    jobs::JobOutcome out = svc->ApplyAIImport(CallOf(req), id);
    if (out.error) LogFailureWith("AI import apply failed", *out.error, {{"job_id", id}}, nullptr);
    WriteAIImportOutcome(res, out);
    return Ok();
  }

  // A reference only, so the server must outlive this object.
  const Server& server_;
};

}  // namespace

void RegisterImportHandlers(const Server& server, HandlerMap& handlers) {
  // Every wrapper below holds a copy of this shared_ptr, which keeps the object alive for as long
  // as any handler exists; the this pointer captured in Register refers to it.
  auto set = std::make_shared<ImportHandlers>(server);
  HandlerMap local;
  set->Register(local);
  // Each bound handler is wrapped again so that it captures set alongside the handler it calls.
  for (auto& [name, h] : local) {
    handlers[name] = [set, h](Request& req, Response& res) { h(req, res); };
  }
}

}  // namespace mirelo::api
