/*
 * Turns the API's error codes into HTTP statuses and builds the fixed errors and job answers that
 * handlers send. Status lookups go through a code-to-status table built once on first use from
 * rows grouped by status, with 400 for any code the rows do not list. The body-limit,
 * unreadable-JSON and not-implemented errors are built here, and the body-limit error is
 * recognised by its tag or its text. WriteJob uses the same table to choose a conversion job's
 * status and writes the answer through Response.
 */
#include "api/errors.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "api/http.h"

namespace mirelo::api {
namespace {

// The tag that marks the body-limit error, so IsTooLarge can recognise it even when another error
// wraps it.
constexpr char kTooLargeTag[] = "request_body_too_large";

struct StatusRow {
  int status;
  std::initializer_list<const char*> codes;
};

// The map is built once, on the first call, by the initializer of a function-local static, which
// C++ runs only once even with concurrent callers; it is never freed. Its string_view keys point
// at string literals, so they stay valid for the whole program.
const std::unordered_map<std::string_view, int>& StatusTable() {
  static const auto* table = [] {
    static const StatusRow kRows[] = {
        {401, {"auth_failed", "unauthorized", "hub_auth_failed",
               "stac_auth_failed", "ckan_auth_failed",
               "ogcfeatures_auth_failed"}},
        {403, {"forbidden", "account_pending", "signup_disabled",
               "feature_disabled", "password_change_required",
               "source_not_allowed", "destination_not_allowed",
               "s3_access_denied", "hub_access_denied", "stac_access_denied",
               "ckan_access_denied", "ogcfeatures_access_denied",
               "featureserver_access_denied", "azure_blob_access_denied",
               "azure_blob_list_forbidden", "sftp_auth_failed",
               "sftp_permission_denied", "webhook_auth_failed"}},
        {404, {"job_expired", "job_not_found", "run_not_found",
               "sync_file_not_found", "hub_not_found", "stac_not_found",
               "ckan_not_found", "source_not_found", "recipe_not_found",
               "pipeline_not_found", "azure_blob_not_found",
               "destination_not_found", "ogcfeatures_not_found",
               "notification_webhook_not_found"}},
        {409, {"job_not_ready", "job_already_running", "run_not_failed",
               "source_in_use", "destination_in_use", "s3_object_exists",
               "sftp_file_exists", "azure_blob_exists", "hub_dataset_exists",
               "sync_schema_exists", "job_interrupted"}},
        {413, {"upload_too_large", "download_too_large", "stac_too_large",
               "ckan_too_large", "ogcfeatures_too_large",
               "featureserver_too_large"}},
        {422, {"sync_failed", "gdal_failed", "webhook_failed",
               "hub_unexpected", "hub_upload_failed",
               "hub_download_unavailable", "postgis_failed",
               "sqlserver_failed", "ai_import_failed",
               "ai_import_normalized_invalid", "s3_upload_failed",
               "preprocess_failed", "conversion_failed",
               "reprojection_failed", "sftp_upload_failed",
               "azure_blob_upload_failed", "postgis_import_failed",
               "sqlserver_import_failed", "s3_import_failed",
               "stac_import_failed", "ckan_import_failed",
               "ogcfeatures_import_failed", "featureserver_import_failed",
               "azure_blob_import_failed"}},
        {429, {"too_many_requests"}},
        {500, {"internal_error"}},
        {501, {"sqlserver_unavailable", "destination_unavailable"}},
        {502, {"llm_failed", "url_unreachable", "download_failed",
               "s3_unreachable", "hub_unreachable", "stac_unreachable",
               "ckan_unreachable", "sftp_unreachable", "webhook_unreachable",
               "azure_blob_unreachable", "ogcfeatures_unreachable",
               "featureserver_unreachable"}},
        {503, {"llm_disabled", "runtime_unavailable", "smtp_not_configured",
               "sync_not_configured", "secret_key_required",
               "raster_preview_unavailable"}},
        {504, {"timeout", "url_timeout", "stac_timeout", "ckan_timeout",
               "ogcfeatures_timeout"}},
    };
    auto* t = new std::unordered_map<std::string_view, int>();
    for (const auto& row : kRows) {
      // emplace leaves an existing key alone, so a code listed in two rows would keep the status
      // of the first row.
      for (const char* code : row.codes) t->emplace(code, row.status);
    }
    return t;
  }();
  return *table;
}

}  // namespace

int HttpStatus(std::string_view code) {
  const auto& table = StatusTable();
  auto it = table.find(code);
  // The lookup is exact and case-sensitive: "Forbidden" or an empty code is not found and gives
  // 400.
  return it == table.end() ? 400 : it->second;
}

encerr::Error BodyTooLarge() {
  return encerr::Error::Tagged(kTooLargeTag, "http: request body too large");
}

bool IsTooLarge(const encerr::Error& err) {
  // A tagged match covers the error itself and errors wrapping it. Otherwise the text is
  // lowercased and searched, so "multipart: Request Body Too Large" also counts.
  if (encerr::Is(err, kTooLargeTag)) return true;
  std::string text = err.Text();
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text.find("request body too large") != std::string::npos;
}

encerr::Error UnreadableJSON() {
  return encerr::Error::New("invalid_parameter",
                            "The request JSON could not be read.");
}

void WriteJob(Response& res, std::optional<nlohmann::json> view,
              const encerr::Error* err) {
  if (!view) {
    // Without a view, the passed error is answered as the error envelope, or an internal error
    // when none was passed.
    res.WriteErr(err != nullptr ? *err : encerr::WrapInternal());
    return;
  }
  // value() yields null when "status" is missing, so a view without it, or a view that is not an
  // object, never counts as failed.
  bool failed = view->is_object() && view->value("status", nlohmann::json()) == "failed";
  // Only this case answers 200: no passed error and a status other than "failed".
  if (err == nullptr && !failed) {
    res.WriteJSON(200, *view);
    return;
  }
  std::string code = "internal_error";
  const nlohmann::json* own = view->is_object() && view->contains("error")
                                  ? &(*view)["error"]
                                  : nullptr;
  // The view's own error code wins over the passed error whenever it is a non-empty string.
  if (own != nullptr && own->is_object() && own->value("code", "") != "") {
    code = own->value("code", "");
  } else if (err != nullptr) {
    // A passed error without a code leaves code as internal_error, which gives 500, and leaves the
    // view unchanged. For example, a view with status "converting" and a passed conversion_failed
    // error gets 422 and that error under "error".
    if (auto coded = encerr::As(*err)) {
      code = coded->code();
      (*view)["error"] = encerr::ToJSON(*coded);
    }
  }
  res.WriteJSON(HttpStatus(code), *view);
}

encerr::Error NotImplemented() {
  return encerr::Error::New("not_implemented",
                            "This endpoint is not available yet.");
}

}  // namespace mirelo::api
