// The BigQuery adapter against the fake service: features built from the
// wrong column, values changed on the way, caps that let one row too many
// through or leave a partial file behind.
#include "importers/bigquery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "bq/test_fake.h"

namespace mirelo::importers {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

bq::testing::FakeBigQuery& Fake() {
  // The fake is allocated once on the heap and shared by every test; the global environment's
  // TearDown deletes it after all tests have run.
  static auto* fake = new bq::testing::FakeBigQuery();
  return *fake;
}

class BigQueryFakeEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { delete &Fake(); }
};
[[maybe_unused]] auto* const kBigQueryEnv =
    ::testing::AddGlobalTestEnvironment(new BigQueryFakeEnvironment);

class BigQueryAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name is part of the directory. remove_all clears anything left from an earlier run
    // before the directory is created again.
    dir_ = fs::temp_directory_path() /
           ("quarvel-bq-import-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  BigQuery Adapter(int64_t max_features = 0, int64_t max_bytes = 0) const {
    BigQueryOptions o;
    // Each adapter opens its client against the fake service's endpoints rather than with the
    // default opener.
    o.open = bq::OpenWith(Fake().endpoints());
    o.max_features = max_features;
    o.max_bytes = max_bytes;
    return BigQuery(o);
  }
  Outcome Import(const BigQuery& a, std::string table) const {
    Request r;
    r.job_dir = dir_.string();
    // Each import reads from dataset geo of the fake project with the fake's key, writing into
    // this test's own directory.
    r.bigquery = {bq::testing::kFakeProject, "geo", std::move(table), Fake().Key()};
    return a.Materialize(ctx::Context::Background(), r);
  }
  // Returns the names under input, or nothing when the directory was never created, so the cap
  // tests can assert that no partial file is left.
  std::vector<std::string> InputFiles() const {
    std::vector<std::string> out;
    if (!fs::exists(dir_ / "input")) return out;
    for (const auto& e : fs::directory_iterator(dir_ / "input")) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  fs::path dir_;
};

// Without a converter the result is the GeoJSON file itself, named after the table.
TEST_F(BigQueryAdapterTest, FirstGeographyIsTheGeometryTheRestAreProperties) {
  Outcome out = Import(Adapter(), "places");
  ASSERT_TRUE(out.ok()) << out.error->Text();
  EXPECT_EQ(out.result->info->format, "GeoJSON");
  EXPECT_EQ(out.result->info->filename, "places.geojson");
  EXPECT_EQ(out.result->origin.kind, "bigquery");
  EXPECT_EQ(out.result->origin.dataset, "quarvel-test");
  EXPECT_EQ(out.result->origin.schema, "geo");
  EXPECT_EQ(out.result->origin.layer_name, "places");
  json fc = json::parse(bq::testing::ReadAll(out.result->info->source_path));
  ASSERT_EQ(fc["features"].size(), 3u);
  const json& first = fc["features"][0];
  EXPECT_EQ(first["geometry"], json::parse(R"({"type":"Point","coordinates":[4.5,52.25]})"));
  // Only the primary geography column becomes the geometry: outline stays as its WKT text, and
  // geom does not show up among the properties.
  EXPECT_EQ(first["properties"]["outline"], "LINESTRING(0 0, 1 1)");
  EXPECT_FALSE(first["properties"].contains("geom"));
  EXPECT_EQ(first["properties"]["price"], "5/2");
  // blob is a binary cell, so it is stored Base64-encoded.
  EXPECT_EQ(first["properties"]["blob"], "AP9oaQ==");
  EXPECT_EQ(first["properties"]["seen"], "2024-05-01T10:00:00Z");
  // A row whose geography is NULL still yields a feature, with null geometry.
  EXPECT_TRUE(fc["features"][2]["geometry"].is_null());
}

TEST_F(BigQueryAdapterTest, RefusalsComeBackCoded) {
  Outcome nested = Import(Adapter(), "nested");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error->code(), "bigquery_unsupported_schema");
  Outcome missing = Import(Adapter(), "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->code(), "bigquery_not_found");
  Request r;
  r.job_dir = dir_.string();
  // A key the fake does not accept must come back as bigquery_auth_failed, and the error text must
  // not contain PRIVATE.
  r.bigquery = {bq::testing::kFakeProject, "geo", "places", Fake().ForeignKey()};
  Outcome rejected = Adapter().Materialize(ctx::Context::Background(), r);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error->code(), "bigquery_auth_failed");
  EXPECT_EQ(rejected.error->Text().find("PRIVATE"), std::string::npos);
}

TEST_F(BigQueryAdapterTest, FeatureAndByteCaps) {
  // The capped table is set up through the fake's hook before the three imports below.
  Fake().Hook("/_rows/geo/capped?n=3", true);
  // With a cap of 3 the import succeeds, because the feature check refuses a row only once written
  // has reached the cap. The input directory is then cleared for the next case.
  Outcome at_cap = Import(Adapter(3), "capped");
  ASSERT_TRUE(at_cap.ok()) << at_cap.error->Text();
  fs::remove_all(dir_ / "input");

  // A cap of 2 refuses the third row. The error carries the cap in its details, and the partial
  // GeoJSON is removed.
  Outcome over = Import(Adapter(2), "capped");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error->code(), "bigquery_too_large");
  EXPECT_EQ(over.error->message(),
            "This table exceeds the maximum number of features that can be imported.");
  EXPECT_EQ(over.error->details(), json({{"max_features", 2}}));
  EXPECT_TRUE(InputFiles().empty());

  // A 200-byte cap with the default feature cap fails on size instead, and again leaves the input
  // directory empty.
  Outcome bytes = Import(Adapter(0, 200), "capped");
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error->message(), "This table exceeds the maximum import size.");
  EXPECT_EQ(bytes.error->details(), json({{"max_bytes", 200}}));
  EXPECT_TRUE(InputFiles().empty());
}

TEST_F(BigQueryAdapterTest, ATableNamedUploadIsWrittenAsLayer) {
  Fake().Hook("/_rows/geo/upload?n=1", true);
  int converted = 0;
  BigQueryOptions o;
  o.open = bq::OpenWith(Fake().endpoints());
  // This converter copies the GeoJSON to the destination path and checks the CRS it is given.
  o.convert = [&](const ctx::Context&, const std::string&, const std::string& src,
                  const std::string& dst, const std::string& crs) -> Status {
    ++converted;
    EXPECT_EQ(crs, "EPSG:4326");
    fs::copy_file(src, dst);
    return Ok();
  };
  Outcome out = Import(BigQuery(o), "upload");
  ASSERT_TRUE(out.ok()) << out.error->Text();
  EXPECT_EQ(converted, 1);
  EXPECT_EQ(out.result->info->format, "GPKG");
  // Only layer.gpkg remains: the stem upload became layer, and the GeoJSON was removed after
  // conversion.
  EXPECT_EQ(InputFiles(), std::vector<std::string>{"layer.gpkg"});
}

TEST_F(BigQueryAdapterTest, Discover) {
  // With an empty dataset, Discover lists the project's datasets.
  BigQueryRequest req{bq::testing::kFakeProject, "", "", Fake().Key()};
  auto datasets = Adapter().Discover(ctx::Context::Background(), req);
  ASSERT_TRUE(datasets) << datasets.error().Text();
  EXPECT_EQ(BigQueryInfoToJSON(*datasets),
            json::parse(R"({"project":"quarvel-test","datasets":["geo","out","secret"]})"));
  // The surrounding spaces are trimmed. Dataset out has no tables, so the JSON has no tables key.
  req.dataset = " out ";
  auto empty = Adapter().Discover(ctx::Context::Background(), req);
  ASSERT_TRUE(empty);
  EXPECT_EQ(BigQueryInfoToJSON(*empty), json::parse(R"({"project":"quarvel-test","dataset":"out"})"));
  // bad-name fails dataset validation with invalid_parameter.
  req.dataset = "bad-name";
  auto invalid = Adapter().Discover(ctx::Context::Background(), req);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code(), "invalid_parameter");
}

}  // namespace
}  // namespace mirelo::importers
