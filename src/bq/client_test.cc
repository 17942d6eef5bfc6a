// The REST client against the fake service: the signed assertion Google
// would refuse, pages lost, values exported in the wrong form, views read
// through the listing call Google refuses, and loads that ignore their
// write mode.
#include "bq/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bq/errors.h"
#include "bq/test_fake.h"

namespace mirelo::bq {
namespace {

using json = nlohmann::json;
using testing::FakeBigQuery;
using testing::kFakeProject;

FakeBigQuery& Fake() {
  static FakeBigQuery* fake = new FakeBigQuery();
  return *fake;
}

class FakeEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { delete &Fake(); }
};
[[maybe_unused]] auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new FakeEnvironment);

ctx::Context Bg() { return ctx::Context::Background(); }

std::unique_ptr<Client> Open(std::string_view project = kFakeProject) {
  auto c = OpenWith(Fake().endpoints())(Bg(), project, Fake().Key());
  if (!c) ADD_FAILURE() << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

TEST(BigQueryClientTest, OpenSignsTheAssertionAndUsesGoogleTokenEndpoint) {
  auto c = Open();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Close());
  // The key's own token_uri is never contacted; the token came from the
  // configured endpoint.
  bool posted = false;
  for (const json& r : Fake().Hook("/_requests")) {
    if (r["path"] == "/token") posted = true;
  }
  EXPECT_TRUE(posted);

  auto foreign =
      OpenWith(Fake().endpoints())(Bg(), kFakeProject, Fake().ForeignKey());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code(), "bigquery_auth_failed");
  EXPECT_EQ(foreign.error().message(),
            "Google rejected the service-account credentials.");

  auto bad_project = OpenWith(Fake().endpoints())(Bg(), "Bad", Fake().Key());
  ASSERT_FALSE(bad_project);
  EXPECT_EQ(bad_project.error().message(), "Google Cloud project is not valid.");
  EXPECT_EQ(OpenWith(Fake().endpoints())(Bg(), kFakeProject, " ").error().message(),
            "A Google service-account JSON key is required.");
}

TEST(BigQueryClientTest, UnreachableHostsAreUnreachableNotGuardRefusals) {
  Endpoints ep = Fake().endpoints();
  ep.token_url = "http://blocked.test/token";
  auto c = OpenWith(ep)(Bg(), kFakeProject, Fake().Key());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code(), "bigquery_unreachable");
}

TEST(BigQueryClientTest, ListsDatasetsAndTablesAcrossPages) {
  auto c = Open();
  ASSERT_NE(c, nullptr);
  auto ds = c->Datasets(Bg());
  ASSERT_TRUE(ds) << ds.error().Text();
  std::vector<std::string> ids;
  for (const auto& d : *ds) ids.push_back(d.id);
  // "bad-name" is not a dataset identifier and is left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"geo", "out", "secret"}));
  EXPECT_TRUE(c->Ping(Bg()));

  auto tables = c->Tables(Bg(), "geo");
  ASSERT_TRUE(tables) << tables.error().Text();
  json got = json::array();
  for (const auto& t : *tables) {
    got.push_back({t.id, t.type, t.geography, t.geography_fields});
  }
  EXPECT_EQ(got, json::parse(R"([
    ["broken", "TABLE", false, []],
    ["nested", "TABLE", false, []],
    ["places", "TABLE", true, ["geom", "outline"]],
    ["places_view", "VIEW", true, ["geom"]],
    ["plain", "TABLE", false, []]])"));

  auto denied = c->Tables(Bg(), "secret");
  ASSERT_FALSE(denied);
  EXPECT_EQ(WrapSource(denied.error(), {}).code(), "bigquery_access_denied");
  auto invalid = c->Tables(Bg(), "no-such");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "BigQuery dataset is not valid.");
}

TEST(BigQueryClientTest, PingOfAnotherProjectIsClassified) {
  auto c = OpenWith(Fake().endpoints())(Bg(), "flaky-project", Fake().Key());
  ASSERT_TRUE(c);
  Status ping = (*c)->Ping(Bg());
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().code(), "bigquery_unreachable");
}

TEST(BigQueryClientTest, ReadsTablesAndViewsWithExportedValues) {
  auto c = Open();
  ASSERT_NE(c, nullptr);
  std::vector<json> rows;
  auto collect = [&](const json& row) -> Status {
    rows.push_back(row);
    return Ok();
  };
  ASSERT_TRUE(c->Read(Bg(), "geo", "places", collect));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], json::parse(R"j({
    "id": 1, "name": "Quay", "geom": "POINT(4.5 52.25)",
    "outline": "LINESTRING(0 0, 1 1)", "price": "5/2", "blob": "AP9oaQ==",
    "seen": "2024-05-01T10:00:00Z", "day": "2024-05-01", "at": "12:30:00",
    "local": "2024-05-01T12:30:00.250000000", "meta": {"a": [1, 2]},
    "score": 1.5, "ok": true})j"));
  EXPECT_EQ(rows[1]["price"], "5/1");
  EXPECT_EQ(rows[1]["seen"], "2024-05-01T10:00:00.5Z");
  EXPECT_EQ(rows[1]["at"], "08:00:00.500000000");
  EXPECT_EQ(rows[1]["blob"], nullptr);
  EXPECT_EQ(rows[2]["price"], "-1/8");
  EXPECT_EQ(rows[2]["seen"], "1970-01-01T00:00:00Z");

  rows.clear();
  ASSERT_TRUE(c->Read(Bg(), "geo", "places_view", collect));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2], json::parse(R"j({"id":12,"geom":"POLYGON((0 0, 1 0, 1 1, 0 0))"})j"));
  bool queried = false;
  for (const json& r : Fake().Hook("/_requests")) {
    if (r["path"] == "/bigquery/v2/projects/quarvel-test/queries") {
      queried = json::parse(r["body"].get<std::string>())["query"] ==
                "SELECT * FROM `quarvel-test.geo.places_view`";
    }
  }
  EXPECT_TRUE(queried);

  // A callback error stops the read after the first row and comes back.
  int seen = 0;
  Status stopped = c->Read(Bg(), "geo", "places", [&](const json&) -> Status {
    ++seen;
    return Fail(encerr::Error::New("stop", "stop"));
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), "stop");
  EXPECT_EQ(seen, 1);
}

TEST(BigQueryClientTest, SchemaAndExistence) {
  auto c = Open();
  ASSERT_NE(c, nullptr);
  auto nested = c->Schema(Bg(), "geo", "nested");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().code(), "bigquery_unsupported_schema");
  EXPECT_EQ(nested.error().details()["fields"],
            json({"address (RECORD)", "tags (REPEATED STRING)"}));
  auto places = c->Schema(Bg(), "geo", "places");
  ASSERT_TRUE(places);
  EXPECT_EQ(places->primary_geom, "geom");

  auto exists = c->TableExists(Bg(), "geo", "places");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  auto missing = c->TableExists(Bg(), "geo", "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto denied = c->TableExists(Bg(), "secret", "t");
  ASSERT_FALSE(denied);
  EXPECT_EQ(WrapDest(denied.error(), {}).code(), "bigquery_access_denied");
}

TEST(BigQueryClientTest, LoadHonoursTheWriteMode) {
  auto c = Open();
  ASSERT_NE(c, nullptr);
  auto load = [&](std::string mode, std::string rows) {
    LoadRequest req;
    req.dataset = "out";
    req.table = "loaded";
    req.schema = {Field{"geom", "GEOGRAPHY", "", false, false},
                  Field{"n", "INTEGER", "", false, false},
                  Field{"s", "", "", false, false}};
    req.write_mode = std::move(mode);
    req.body = httpc::BytesBody(std::move(rows));
    return c->Load(Bg(), req);
  };
  // Appending never creates the table.
  Status appended = load(" Append ", "{\"n\":1}\n");
  ASSERT_FALSE(appended);
  EXPECT_EQ(WrapDest(appended.error(), {}).code(), "bigquery_not_found");
  ASSERT_TRUE(load("", "{\"geom\":\"POINT (1 2)\",\"n\":1}\n"));
  json table = Fake().Hook("/_table/out/loaded");
  EXPECT_EQ(table["schema"], json::parse(R"([
      {"name":"geom","type":"GEOGRAPHY","mode":"NULLABLE"},
      {"name":"n","type":"INT64","mode":"NULLABLE"},
      {"name":"s","type":"STRING","mode":"NULLABLE"}])"));
  // Create over rows fails at the service too.
  Status again = load("create", "{\"n\":2}\n");
  ASSERT_FALSE(again);
  EXPECT_EQ(WrapDest(again.error(), {}).code(), "bigquery_failed");
  ASSERT_TRUE(load("APPEND", "{\"n\":2}\n"));
  EXPECT_EQ(Fake().Hook("/_table/out/loaded")["rows"].size(), 2u);
  ASSERT_TRUE(load("replace", "{\"n\":3}\n"));
  EXPECT_EQ(Fake().Hook("/_table/out/loaded")["rows"], json::parse(R"([{"n":3}])"));

  Status bad_row = load("append", "{\"geom\":\"nonsense\"}\n");
  ASSERT_FALSE(bad_row);
  EXPECT_EQ(WrapDest(bad_row.error(), {}).message(),
            "The dataset could not be written to BigQuery. Invalid GEOGRAPHY "
            "value in row 0");

  LoadRequest empty;
  empty.dataset = "out";
  empty.table = "x";
  EXPECT_EQ(c->Load(Bg(), empty).error().message(), "Load data is required.");
}

}  // namespace
}  // namespace mirelo::bq
