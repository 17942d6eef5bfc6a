#include "api/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http.h"

namespace mirelo::api {
namespace {

TEST(HttpStatusTest, MapsCodesExactlyAndDefaultsTo400) {
  struct Case {
    const char* code;
    int status;
  } cases[] = {
      {"unauthorized", 401},       {"hub_auth_failed", 401},
      {"forbidden", 403},          {"password_change_required", 403},
      {"source_not_found", 404},   {"destination_in_use", 409},
      {"upload_too_large", 413},   {"gdal_failed", 422},
      {"too_many_requests", 429},  {"internal_error", 500},
      {"sqlserver_unavailable", 501}, {"featureserver_unreachable", 502},
      {"raster_preview_unavailable", 503}, {"ogcfeatures_timeout", 504},
      // Not listed: 400, also a listed code in another case.
      {"invalid_parameter", 400},  {"Forbidden", 400},
      {"geoserver_auth_failed", 400}, {"not_implemented", 400},
      {"", 400},
  };
  for (const Case& c : cases) EXPECT_EQ(HttpStatus(c.code), c.status) << c.code;
}

TEST(WriteErrTest, WritesTheEnvelopeWithTheMappedStatus) {
  Response res;
  res.WriteErr(encerr::Error::New("unauthorized", "Sign in to continue."));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.body, R"({"error":{"code":"unauthorized","message":"Sign in to continue."}})");

  res.WriteErr(encerr::Error::New("forbidden", "Token does not have jobs:run scope.",
                                  nlohmann::json{{"scope", "jobs:run"}}));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body,
            R"({"error":{"code":"forbidden","message":"Token does not have jobs:run scope.",)"
            R"("details":{"scope":"jobs:run"}}})");

  // A wrapped coded error keeps its code; a plain one never shows its text.
  res.WriteErr(encerr::Error::Wrap("load", encerr::Error::New("source_not_found", "Gone.")));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"error":{"code":"source_not_found","message":"Gone."}})");
  res.WriteErr(encerr::Error("open /secret/path: permission denied"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            R"({"error":{"code":"internal_error","message":"An unexpected error occurred."}})");
}

TEST(WriteJSONTest, EndsWithALineBreakAndEscapesMarkup) {
  Response res;
  res.WriteJSON(201, {{"b", "<x>&"}, {"a", 1}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"a\":1,\"b\":\"\\u003cx\\u003e\\u0026\"}\n");
}

TEST(IsTooLargeTest, RecognisesTheLimitErrorAndItsTextInAnyCase) {
  EXPECT_TRUE(IsTooLarge(BodyTooLarge()));
  EXPECT_TRUE(IsTooLarge(encerr::Error::Wrap("read", BodyTooLarge())));
  EXPECT_TRUE(IsTooLarge(encerr::Error("multipart: Request Body Too Large")));
  EXPECT_FALSE(IsTooLarge(encerr::Error("unexpected EOF")));
}

TEST(DecodeJSONTest, ReadsOneValueWithinTheCap) {
  struct Case {
    std::string body;
    std::size_t limit;
    bool allow_empty;
    bool ok;
  } cases[] = {
      {R"({"a":1})", kJSONBodyLimit, false, true},
      {R"({"a":1} trailing garbage)", kJSONBodyLimit, false, true},
      {"", kJSONBodyLimit, false, false},
      {"  \n", kJSONBodyLimit, true, true},
      {R"({"a":)", kJSONBodyLimit, false, false},
      {"{\"a\":\"" + std::string(100, 'x') + "\"}", 50, false, false},
  };
  for (const Case& c : cases) {
    Request req;
    StringBody body(c.body);
    req.SetBody(&body);
    auto got = req.DecodeJSON(c.limit, c.allow_empty);
    EXPECT_EQ(got.has_value(), c.ok) << c.body.substr(0, 30);
    if (!got) {
      EXPECT_EQ(got.error().code(), "invalid_parameter");
      EXPECT_EQ(got.error().message(), "The request JSON could not be read.");
    }
  }
}

}  // namespace
}  // namespace mirelo::api
