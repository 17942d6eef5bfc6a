/*
 * Checks the error mapping. The API helper builds a DriveAPIFailure from a status, a message, at
 * most one reason and an optional raw body. Table tests then pin the code and sentence chosen for
 * each status and operation, for failures that carry no API record, and for token endpoint
 * failures. Further tests cover the unchanged return of coded errors, redaction and its 500-byte
 * cut, and the fields that Diagnose and LogArgs pull out for logs.
 */
#include "gdrive/errors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ctx/context.h"
#include "httpc/client.h"

namespace mirelo::gdrive {
namespace {

using encerr::Error;
using nlohmann::json;

Error API(int status, std::string message, std::string reason = "", std::string body = "") {
  APIError api;
  api.status = status;
  api.message = std::move(message);
  // A reason becomes a single errors[] item with an empty message; without one, errors stays empty
  // so the reason search falls through to the detail reasons and the body.
  if (!reason.empty()) api.errors.push_back({reason, ""});
  api.body = std::move(body);
  return DriveAPIFailure(api);
}

TEST(MapAPIErrorTest, StatusTable) {
  struct Case {
    int status;
    std::string message, reason, op, code, text;
  } cases[] = {
      {401, "Invalid Credentials", "authError", "list", "gdrive_auth_expired",
       "Google Drive authorization has expired or been revoked. Reconnect Google Drive."},
      {403, "User Rate Limit Exceeded", "userRateLimitExceeded", "list", "gdrive_rate_limited",
       "Google Drive rate limit reached. Try again in a moment."},
      {403, "The quota was used up", "", "stat", "gdrive_rate_limited",
       "Google Drive rate limit reached. Try again in a moment."},
      // "rate" inside a longer word still counts.
      {403, "Operation not moderated", "forbidden", "stat", "gdrive_rate_limited",
       "Google Drive rate limit reached. Try again in a moment."},
      {403, "Google Drive API has not been used in project 12 before", "accessNotConfigured",
       "about", "gdrive_unreachable", "Google Drive is unavailable."},
      {403, "The user does not have sufficient permissions", "insufficientFilePermissions",
       "download", "gdrive_access_denied", "Google Drive denied permission for this file."},
      {404, "File not found", "notFound", "list", "gdrive_not_found",
       "The Google Drive folder was not found."},
      {404, "File not found", "notFound", "upload", "gdrive_not_found",
       "The Google Drive folder was not found."},
      {404, "File not found", "notFound", "stat", "gdrive_not_found",
       "The Google Drive file was not found."},
      {429, "Too many", "", "upload", "gdrive_rate_limited",
       "Google Drive rate limit reached. Try again in a moment."},
      {503, "Backend Error", "backendError", "download", "gdrive_unreachable",
       "Google Drive is unavailable."},
      {400, "Bad", "badRequest", "download", "gdrive_import_failed",
       "The Google Drive file could not be downloaded."},
      {400, "Bad", "badRequest", "upload", "gdrive_upload_failed",
       "The file could not be uploaded to Google Drive."},
      {400, "Bad", "badRequest", "about", "gdrive_unreachable", "Google Drive is unavailable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.message + " " + c.op);
    Error got = MapAPIError(API(c.status, c.message, c.reason), c.op);
    EXPECT_EQ(got.code(), c.code);
    EXPECT_EQ(got.message(), c.text);
    // Every non-zero status is copied into the details, so each case's details report its own
    // status.
    EXPECT_EQ(got.details().value("status", 0), c.status);
  }
}

TEST(MapAPIErrorTest, DetailsAndReasonFallbacks) {
  // The reason SERVICE_DISABLED lower-cases to service_disabled, which sends a 403 to
  // gdrive_unreachable rather than gdrive_access_denied.
  Error got = MapAPIError(API(403, "Drive API has been disabled", "SERVICE_DISABLED"), "list");
  EXPECT_EQ(got.code(), "gdrive_unreachable");
  EXPECT_EQ(got.details(), (json{{"status", 403},
                                 {"reason", "SERVICE_DISABLED"},
                                 {"google_message", "Drive API has been disabled"}}));

  // No reason anywhere but the body's error.status.
  Error bare = MapAPIError(API(400, "", "", R"({"error":{"status":"INVALID_ARGUMENT"}})"), "list");
  // The body is only parsed because no structured reason or detail reason was given.
  EXPECT_EQ(bare.details().value("reason", ""), "INVALID_ARGUMENT");
}

TEST(MapAPIErrorTest, NonAPIFailures) {
  struct Case {
    Error err;
    std::string op, code, text;
  } cases[] = {
      {Error::Tagged(std::string(ctx::kCanceled), "context canceled"), "download",
       "gdrive_import_failed", "The Google Drive download was interrupted."},
      {Error::Tagged(std::string(ctx::kDeadlineExceeded), "context deadline exceeded"), "upload",
       "gdrive_upload_failed", "The Google Drive upload was interrupted."},
      {Error::Tagged(std::string(ctx::kCanceled), "context canceled"), "list", "timeout",
       "The Google Drive request timed out."},
      {Error::Tagged(std::string(httpc::kDNS), "no such host"), "list", "gdrive_unreachable",
       "Google Drive is unavailable."},
      {Error("oauth2: invalid_grant"), "list", "gdrive_auth_expired",
       "Google Drive authorization has expired or been revoked. Reconnect Google Drive."},
      {Error("something odd"), "upload", "gdrive_upload_failed",
       "The file could not be uploaded to Google Drive."},
      {Error("something odd"), "download", "gdrive_import_failed",
       "The Google Drive file could not be downloaded."},
      {Error("something odd"), "about", "gdrive_unreachable", "Google Drive is unavailable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Text() + " " + c.op);
    Error got = MapAPIError(c.err, c.op);
    EXPECT_EQ(got.code(), c.code);
    EXPECT_EQ(got.message(), c.text);
  }
}

// Wrap puts an uncoded context link around the coded error; both mappers still find the coded
// error and return that same record.
TEST(MapAPIErrorTest, CodedErrorsPassUnchanged) {
  Error coded = Error::New("gdrive_unsupported", "x", json{{"name", "a"}});
  Error wrapped = Error::Wrap("ctx", coded);
  EXPECT_TRUE(MapAPIError(wrapped, "download").SameRecord(coded));
  EXPECT_TRUE(MapOAuthError(wrapped, "refresh").SameRecord(coded));
  // Mapping a mapped error again changes nothing.
  Error once = MapAPIError(API(404, "nope"), "stat");
  // The second call names the upload operation, which on its own would map a 404 to the folder
  // sentence; the file sentence from the first mapping stays.
  EXPECT_TRUE(MapAPIError(once, "upload").SameRecord(once));
}

TEST(MapOAuthErrorTest, Table) {
  struct Case {
    Error err;
    std::string op, code, text;
  } cases[] = {
      {TokenEndpointFailure(400, R"({"error":"invalid_grant"})"), "refresh",
       "gdrive_auth_expired",
       "Google Drive authorization has expired or been revoked. Reconnect Google Drive."},
      {TokenEndpointFailure(400, R"({"error":"invalid_request","error_description":"revoked"})"),
       "exchange", "gdrive_auth_expired",
       "Google Drive authorization has expired or been revoked. Reconnect Google Drive."},
      {TokenEndpointFailure(400, R"({"error":"access_denied"})"), "exchange",
       "gdrive_auth_denied", "Google Drive authorization was denied."},
      {TokenEndpointFailure(401, R"({"error":"invalid_client"})"), "exchange",
       "gdrive_auth_denied", "Google Drive authorization failed."},
      {TokenEndpointFailure(401, R"({"error":"invalid_client"})"), "refresh",
       "gdrive_auth_expired",
       "Google Drive authorization has expired or been revoked. Reconnect Google Drive."},
      {Error("disabled_client: the OAuth client was disabled"), "exchange",
       "gdrive_auth_expired",
       "Google Drive authorization has expired or been revoked. Reconnect Google Drive."},
      {Error::Tagged(std::string(httpc::kTimeout), "header timeout"), "exchange", "timeout",
       "The Google Drive request timed out."},
      {Error::Tagged(std::string(httpc::kDial), "connection refused"), "revoke",
       "gdrive_unreachable", "Google Drive is unavailable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Text() + " " + c.op);
    Error got = MapOAuthError(c.err, c.op);
    EXPECT_EQ(got.code(), c.code);
    EXPECT_EQ(got.message(), c.text);
    // OAuth mapping returns only fixed errors, so no details are ever attached.
    EXPECT_FALSE(got.has_details());
  }
  // A token-endpoint failure reaching MapAPIError is mapped the OAuth way.
  EXPECT_EQ(MapAPIError(TokenEndpointFailure(400, "invalid_grant"), "list").code(),
            "gdrive_auth_expired");
}

TEST(RedactTest, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  header Authorization: Bearer abc.def  ", "header Authorization: [redacted] [redacted]"},
      {"token ya29.a0AfH6SMB-x_y~z+w/q used", "token [redacted] used"},
      {"refresh 1//0gLx-9_Q stored", "refresh [redacted] stored"},
      {"GET /cb?code=4/abc&state=s&client_secret=xyz refresh_token=r1 access_token=a1 ok",
       "GET /cb?code=[redacted]&state=s&client_secret=[redacted] refresh_token=[redacted] "
       "access_token=[redacted] ok"},
      {"AUTHORIZATION_CODE=zz", "AUTHORIZATION_CODE=[redacted]"},
      {"   ", ""},
  };
  // The surrounding spaces are trimmed, parameter names and the state value stay, and only the
  // credential values are replaced.
  for (const Case& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

TEST(RedactTest, CutsAtFiveHundredBytes) {
  EXPECT_EQ(Redact(std::string(100, 'x')).size(), 100u);
  EXPECT_EQ(Redact(std::string(501, 'x')).size(), 500u);
  // An 800-byte message is cut to 500 bytes before it is stored as google_message.
  Error mapped = MapAPIError(API(403, std::string(800, 'm')), "stat");
  EXPECT_EQ(mapped.details()["google_message"].get<std::string>().size(), 500u);
}

TEST(LogArgsTest, FromAPIAndCodedErrors) {
  auto keys = [](const std::vector<logx::Attr>& attrs) {
    std::vector<std::string> out;
    for (const logx::Attr& a : attrs) out.emplace_back(a.key());
    return out;
  };
  // The message contains a bearer token, which Diagnose must hand back redacted.
  Error mapped = MapAPIError(API(403, "Bearer ya29.secret denied", "forbidden"), "upload");
  Diagnosis d = Diagnose(mapped);
  EXPECT_EQ(d.code, "gdrive_access_denied");
  EXPECT_EQ(d.status, 403);
  EXPECT_EQ(d.reason, "forbidden");
  EXPECT_EQ(d.message, "Bearer [redacted] denied");
  EXPECT_EQ(keys(LogArgs(mapped)),
            (std::vector<std::string>{"code", "status", "reason", "google_message"}));

  // A status stored as a floating-point number still logs as the status.
  Error floaty = Error::New("gdrive_not_found", "x", json{{"status", 404.0}});
  EXPECT_EQ(Diagnose(floaty).status, 404);
  // A plain uncoded error with no API record yields no attributes at all.
  EXPECT_TRUE(LogArgs(Error("plain")).empty());
}

}  // namespace
}  // namespace mirelo::gdrive
