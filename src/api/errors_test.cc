// Wrong answers on the wire: error statuses, envelopes and JSON escaping.
#include "api/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http.h"

namespace mirelo::api {
namespace {

// Each listed code must map to its row's status. Unlisted codes fall back to 400, including a
// listed code in another letter case and the empty string.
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
  // The envelope is compact JSON holding the code and the message, and it holds "details" only
  // when details are given.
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
  // A plain error without a code is answered as internal_error with 500 and a fixed message, so
  // its text, here a file path, never reaches the body.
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

TEST(WriteJobTest, AFailedJobIsAnsweredWithItsViewAndItsErrorsStatus) {
  using nlohmann::json;
  auto gdal = encerr::Error::New("gdal_failed", "ogr2ogr failed.");
  // conv is passed in two of the cases below; gdal is passed only to the call without a view at
  // the end.
  auto conv = encerr::Error::New("conversion_failed", "Conversion failed.");
  struct Case {
    const char* name;
    json view;
    const encerr::Error* err;
    int status;
    json error_key;  // what the view shows under "error" afterwards
  } cases[] = {
      {"done", {{"id", "j1"}, {"status", "completed"}}, nullptr, 200, nullptr},
      {"failed with its own error",
       {{"status", "failed"}, {"error", {{"code", "gdal_failed"}, {"message", "x"}}}},
       nullptr, 422, {{"code", "gdal_failed"}, {"message", "x"}}},
      {"own error wins over the passed one",
       {{"status", "failed"}, {"error", {{"code", "gdal_failed"}, {"message", "x"}}}},
       &conv, 422, {{"code", "gdal_failed"}, {"message", "x"}}},
      {"passed error goes into the view", {{"status", "converting"}}, &conv, 422,
       {{"code", "conversion_failed"}, {"message", "Conversion failed."}}},
      {"failed without any error", {{"status", "failed"}}, nullptr, 500, nullptr},
  };
  // Each case checks the status and what the parsed body holds under "error"; a body without
  // "error" compares as null.
  for (const Case& c : cases) {
    Response res;
    WriteJob(res, c.view, c.err);
    EXPECT_EQ(res.status, c.status) << c.name;
    ASSERT_TRUE(res.body.ends_with("\n")) << c.name;
    json got = json::parse(res.body);
    EXPECT_EQ(got.contains("error") ? got["error"] : json(nullptr), c.error_key) << c.name;
  }
  // Without a view, WriteJob answers the passed error's envelope, so gdal_failed gives 422.
  Response none;
  WriteJob(none, std::nullopt, &gdal);
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(none.body, R"({"error":{"code":"gdal_failed","message":"ogr2ogr failed."}})");
}

TEST(IsTooLargeTest, RecognisesTheLimitErrorAndItsTextInAnyCase) {
  // The limit error is recognised by its tag, both alone and wrapped; a plain error counts only
  // through its text, in any letter case.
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
  // The trailing-garbage case shows that DecodeJSON reads one value and ignores what follows it.
  // An empty body fails unless allow_empty is set, which also admits whitespace alone. A truncated
  // value, or a 107-byte body over the 50-byte cap, fails with the same invalid_parameter error.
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
