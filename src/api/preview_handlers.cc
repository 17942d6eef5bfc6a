// Previews and transformation previews of a conversion job: the map, the
// table, before and after maps, raster images and operations, clip areas,
// and the natural-language parser.
#include <charconv>

#include <nlohmann/json.hpp>

#include "api/access.h"
#include "api/errors.h"
#include "api/handlers.h"
#include "api/job_support.h"
#include "api/json_body.h"
#include "jobs/identity.h"
#include "jobs/previews.h"
#include "jobs/service.h"
#include "jobs/sql_step.h"
#include "llm/parser.h"
#include "jsonx/marshal.h"
#include "transform/operation.h"
#include "strx/ascii.h"

namespace mirelo::api {
namespace {

// The body of a POST route: one JSON object, empty allowed.
Result<nlohmann::json> ReadBody(Request& req) {
  // A body that decodes but is not a record fails as unreadable JSON; a null body that passes the
  // record check becomes an empty object, so the field readers below see no keys instead of a
  // null.
  MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, req.DecodeJSON(kJSONBodyLimit, true));
  if (!IsRecordBody(body)) return Fail(UnreadableJSON());
  if (body.is_null()) body = nlohmann::json::object();
  return body;
}

// Reads a list of texts under key through TextListField; any failure there becomes the
// unreadable-JSON error, so callers never see a partly filled list.
Result<std::vector<std::string>> Texts(const nlohmann::json& body, std::string_view key) {
  std::vector<std::string> out;
  if (!TextListField(body, key, &out)) return Fail(UnreadableJSON());
  return out;
}

// Reads a single text under key through TextField; a failure becomes the unreadable-JSON error.
Result<std::string> Text(const nlohmann::json& body, std::string_view key) {
  std::string out;
  if (!TextField(body, key, &out)) return Fail(UnreadableJSON());
  return out;
}

// Absent (or null) is no keep list; a list, even empty, is one.
Result<jobs::KeepColumns> Keep(const nlohmann::json& body) {
  // The key is looked up first only to tell absence or null apart from a present value; the list
  // itself is then read through Texts, whose failure makes the whole body unreadable.
  const nlohmann::json* v = jsonx::FindFold(body, "keep_columns");
  if (v == nullptr || v->is_null()) return jobs::KeepColumns();
  MIRELO_ASSIGN_OR_RETURN(std::vector<std::string> keep, Texts(body, "keep_columns"));
  return jobs::KeepColumns(std::move(keep));
}

// Absent or null gives an empty operation list; a value that is not an array, or one
// OperationsFromJSON cannot convert, fails as unreadable JSON.
Result<std::vector<transform::Operation>> Operations(const nlohmann::json& body) {
  const nlohmann::json* v = jsonx::FindFold(body, "operations");
  if (v == nullptr || v->is_null()) return std::vector<transform::Operation>();
  if (!v->is_array()) return Fail(UnreadableJSON());
  auto ops = transform::OperationsFromJSON(*v);
  if (!ops) return Fail(UnreadableJSON());
  return std::move(*ops);
}

// A decimal whole number after trimming; 0 when empty or not a number.
int64_t LimitParam(std::string_view raw) {
  std::string s(strx::TrimSpace(raw));
  std::string_view v = s;
  // A leading '+' is dropped because std::from_chars does not accept a plus sign for integers: "
  // +25 " trims to "+25", becomes "25" and yields 25.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Anything left unparsed, an overflow or an empty text gives 0: "12abc" stops at 'a' and returns
  // 0, and "" returns 0; a minus sign is accepted, so "-3" returns -3.
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return 0;
  return n;
}

// Each route reads the job id from the path, passes it with the caller's call context to
// jobs::Service, and writes the result as JSON with status 200; errors go back as a failed Status.
class PreviewHandlers {
 public:
  explicit PreviewHandlers(const Server& server) : server_(server) {}

  // bind wraps each member so a failed Status is written with WriteErr; the stored lambda holds
  // the raw this pointer, so the object must outlive the map, which RegisterPreviewHandlers
  // ensures.
  void Register(HandlerMap& h) const {
    auto bind = [&](const char* name, Status (PreviewHandlers::*fn)(Request&, Response&) const) {
      h[name] = [this, fn](Request& req, Response& res) {
        Status st = (this->*fn)(req, res);
        if (!st) res.WriteErr(st.error());
      };
    };
    bind("handlePreview", &PreviewHandlers::MapPreview);
    bind("handleRasterPreview", &PreviewHandlers::RasterPreview);
    bind("handleDataPreview", &PreviewHandlers::DataPreview);
    bind("handleSpatialPreview", &PreviewHandlers::SpatialPreview);
    bind("handleRasterTransformPreview", &PreviewHandlers::RasterTransformPreview);
    bind("handleTransformGeometry", &PreviewHandlers::TransformGeometry);
    bind("handleTransformPreview", &PreviewHandlers::TransformPreview);
    bind("handleTransformParse", &PreviewHandlers::TransformParse);
    bind("handleSQLPreview", &PreviewHandlers::SQLPreview);
  }

 private:
  // The layer and assign_crs query values go to the service as read; no user check runs here,
  // unlike the raster and parse routes.
  Status MapPreview(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    MIRELO_ASSIGN_OR_RETURN(jobs::MapPreview p,
                            svc->Preview(CallOf(req), req.PathValue("id"), req.Query("layer"),
                                         req.Query("assign_crs")));
    res.WriteJSON(200, jobs::ToJSON(p));
    return Ok();
  }

  Status RasterPreview(Request& req, Response& res) const {
    // The user check, the service lookup and the feature switch all run before any raster work, so
    // a disabled feature still reports an unauthenticated caller first.
    MIRELO_RETURN_IF_ERROR(RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    if (!svc->config().raster_processing_enabled) {
      return Fail(encerr::Error::New("feature_disabled", "Raster visual preview is not enabled."));
    }
    MIRELO_ASSIGN_OR_RETURN(jobs::RasterImage img,
                            svc->RasterPreview(CallOf(req), req.PathValue("id"), req.raw_query));
    // A successful call with an empty image is still reported as an error, so the client never
    // receives an empty image body.
    if (img.body.empty()) {
      return Fail(encerr::Error::New("raster_preview_unavailable",
                                     "Raster visual preview is currently unavailable."));
    }
    // The status comes from the service's image rather than a fixed 200; the content type falls
    // back to PNG when the service leaves it blank.
    res.status = img.status;
    res.headers.Set("Content-Type", img.content_type.empty() ? "image/png" : img.content_type);
    res.headers.Set("Cache-Control", "private, max-age=30");
    res.body = std::move(img.body);
    return Ok();
  }

  Status DataPreview(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    // A missing or malformed limit reaches the service as 0; what 0 means is left to DataPreview.
    jobs::DataPreviewRequest r{.layer = req.Query("layer"), .limit = LimitParam(req.Query("limit"))};
    MIRELO_ASSIGN_OR_RETURN(jobs::DataPreviewResult p,
                            svc->DataPreview(CallOf(req), req.PathValue("id"), r));
    res.WriteJSON(200, jobs::ToJSON(p));
    return Ok();
  }

  Status SQLPreview(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    // The service is looked up before the body is read, so a missing service fails before any body
    // decoding.
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, ReadBody(req));
    auto r = jobs::SQLPreviewRequestFromJSON(body);
    // Any body SQLPreviewRequestFromJSON cannot turn into a request fails as unreadable JSON.
    if (!r) return Fail(UnreadableJSON());
    MIRELO_ASSIGN_OR_RETURN(jobs::SQLPreview p, svc->PreviewSQL(CallOf(req), req.PathValue("id"), *r));
    res.WriteJSON(200, jobs::ToJSON(p));
    return Ok();
  }

  Status SpatialPreview(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, ReadBody(req));
    jobs::SpatialPreviewRequest r;
    // Fields are read in order and the first unreadable one ends the request; assign_crs is taken
    // as a single text.
    MIRELO_ASSIGN_OR_RETURN(r.layers, Texts(body, "layers"));
    MIRELO_ASSIGN_OR_RETURN(r.keep_columns, Keep(body));
    MIRELO_ASSIGN_OR_RETURN(r.operations, Operations(body));
    MIRELO_ASSIGN_OR_RETURN(r.assign_crs, Text(body, "assign_crs"));
    MIRELO_ASSIGN_OR_RETURN(jobs::SpatialPreviewResult p,
                            svc->SpatialPreview(CallOf(req), req.PathValue("id"), r));
    res.WriteJSON(200, jobs::ToJSON(p));
    return Ok();
  }

  Status RasterTransformPreview(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, ReadBody(req));
    // Only the operations are read from the body; an absent list reaches the service as empty.
    MIRELO_ASSIGN_OR_RETURN(std::vector<transform::Operation> ops, Operations(body));
    MIRELO_ASSIGN_OR_RETURN(jobs::RasterTransformPreviewResult p,
                            svc->RasterTransformPreview(CallOf(req), req.PathValue("id"), ops));
    res.WriteJSON(200, jobs::ToJSON(p));
    return Ok();
  }

  Status TransformGeometry(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, ReadBody(req));
    auto r = jobs::TransformGeometryRequestFromJSON(body);
    if (!r) return Fail(UnreadableJSON());
    MIRELO_ASSIGN_OR_RETURN(jobs::TransformGeometryResult p,
                            svc->TransformGeometry(CallOf(req), req.PathValue("id"), *r));
    res.WriteJSON(200, jobs::ToJSON(p));
    return Ok();
  }

  Status TransformPreview(Request& req, Response& res) const {
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, ReadBody(req));
    MIRELO_ASSIGN_OR_RETURN(std::vector<std::string> layers, Texts(body, "layers"));
    // Same fields as the spatial preview minus assign_crs, passed as separate arguments.
    MIRELO_ASSIGN_OR_RETURN(jobs::KeepColumns keep, Keep(body));
    MIRELO_ASSIGN_OR_RETURN(std::vector<transform::Operation> ops, Operations(body));
    MIRELO_ASSIGN_OR_RETURN(
        jobs::TransformPreview p,
        svc->PreviewTransform(CallOf(req), req.PathValue("id"), layers, keep, ops));
    res.WriteJSON(200, jobs::ToJSON(p));
    return Ok();
  }

  Status TransformParse(Request& req, Response& res) const {
    // Unlike the other body routes, the user check and body parsing come before the service
    // lookup, so an anonymous or malformed request fails without consulting the service.
    MIRELO_RETURN_IF_ERROR(RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, ReadBody(req));
    MIRELO_ASSIGN_OR_RETURN(std::string prompt, Text(body, "prompt"));
    MIRELO_ASSIGN_OR_RETURN(std::vector<std::string> layers, Texts(body, "layers"));
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    MIRELO_ASSIGN_OR_RETURN(llm::ParseResult parsed,
                            svc->ParseTransform(CallOf(req), req.PathValue("id"), layers, prompt));
    res.WriteJSON(200, llm::ParseResultToJSON(parsed));
    return Ok();
  }

  // Held by reference; the Server must outlive these handlers.
  const Server& server_;
};

}  // namespace

void RegisterPreviewHandlers(const Server& server, HandlerMap& handlers) {
  // The outer lambdas each hold the shared pointer, keeping the PreviewHandlers object, whose this
  // pointer the inner handlers use, alive for as long as any registered handler exists.
  auto set = std::make_shared<PreviewHandlers>(server);
  HandlerMap local;
  set->Register(local);
  for (auto& [name, h] : local) {
    handlers[name] = [set, h](Request& req, Response& res) { h(req, res); };
  }
}

}  // namespace mirelo::api
