// The SQL step of previews and conversions over real GDAL (the sandbox
// engine) with the DuckDB runner's run canned, since the sandbox has no
// spatial extension: the result is read back, its CRS stamped into a file
// that lacks it, the Parquet result looked for under its own name, and the
// result converted as the job's source.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ctx/context.h"
#include "gdal/engine.h"
#include "gdal/runtime.h"
#include "httpc/body.h"
#include "jobs/sql_step.h"
#include "jobs/test_env.h"
#include "logx/logx.h"

namespace mirelo::jobs {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Sandbox runs, except the SQL runner's, which `canned` answers.
class CannedSQLEngine : public gdal::Engine {
 public:
  explicit CannedSQLEngine(std::unique_ptr<gdal::Engine> inner) : inner_(std::move(inner)) {}
  Status Start(const ctx::Context& ctx) override { return inner_->Start(ctx); }
  // Only a python3 call with exactly two arguments whose stdin script mentions json_serialize_sql
  // counts as the DuckDB runner. Even that call falls through to the sandbox engine while canned
  // is unset.
  gdal::ToolRun Run(const ctx::Context& ctx, const gdal::ToolCall& call) const override {
    if (call.tool == "python3" && call.args.size() == 2 &&
        call.stdin_text.find("json_serialize_sql") != std::string::npos) {
      std::lock_guard l(mu_);
      if (canned) return canned(call);
    }
    return inner_->Run(ctx, call);
  }
  // Set per test by Cann and cleared in TearDown. An empty function means every call goes to the
  // inner engine.
  std::function<gdal::ToolRun(const gdal::ToolCall&)> canned;  // guarded by mu_

 private:
  std::unique_ptr<gdal::Engine> inner_;
  mutable std::mutex mu_;
};

// Raw pointer into the engine that the Runtime owns. It stays usable only until TearDown resets
// the runtime.
CannedSQLEngine* g_sql_engine = nullptr;
// Left null when the runtime fails to start, so each SQLStepTest stops at its ASSERT in SetUp
// instead of dereferencing null.
const gdal::Runtime* g_sql_runtime = nullptr;

class SQLStepEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gdal::RuntimeOptions o;
    o.engine = gdal::kEngineSandbox;
    const char* rootfs = std::getenv("MIRELO_GDAL_ROOTFS");
    // An unset or empty MIRELO_GDAL_ROOTFS falls back to the default root filesystem.
    o.rootfs = rootfs != nullptr && *rootfs != '\0' ? rootfs : gdal::kDefaultRootfs;
    o.timeout = 60s;
    auto engine = std::make_unique<CannedSQLEngine>(gdal::NewSandboxEngine(o, logs_.logger()));
    // The pointer has to be taken here, before the unique_ptr is moved into the Runtime on the
    // next line.
    g_sql_engine = engine.get();
    runtime_ = std::make_unique<gdal::Runtime>(o, logs_.logger(), std::move(engine));
    if (runtime_->Start(ctx::Context::Background())) g_sql_runtime = runtime_.get();
  }
  void TearDown() override {
    // The global is cleared before the runtime is destroyed, so nothing can read a dangling
    // pointer through it.
    g_sql_runtime = nullptr;
    runtime_.reset();
  }

 private:
  // One captured logger, at warn level and above, serves both the sandbox engine and the runtime.
  logx::Capture logs_{logx::Format::kJSON, logx::Level::kWarn};
  std::unique_ptr<gdal::Runtime> runtime_;
};

// Registered during static initialisation; gtest takes ownership and runs SetUp once before any
// test.
const auto* const kSQLStepEnv = ::testing::AddGlobalTestEnvironment(new SQLStepEnvironment);

// stderr is merged into the output so tool failures show up in assertion messages. The exit status
// is ignored, and an empty string comes back if popen fails.
std::string SqlStepShell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class SQLStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_sql_runtime, nullptr) << "the sandbox GDAL runtime did not start";
    // Each test gets a fresh data directory named after it, with a new service over the shared
    // runtime.
    f_ = std::make_unique<testing::ServiceFixture>(g_sql_runtime);
    const std::string src = f_->dir + "/points.geojson";
    // Two lon/lat points, (1,2) and (3,4). The tests below expect the inspected source to be read
    // as EPSG:4326.
    std::ofstream(src) << R"({"type":"FeatureCollection","features":[)"
                          R"({"type":"Feature","properties":{"name":"a"},"geometry":{"type":"Point","coordinates":[1,2]}},)"
                          R"({"type":"Feature","properties":{"name":"b"},"geometry":{"type":"Point","coordinates":[3,4]}}]})";
    auto body = httpc::FileBody(src);
    ASSERT_TRUE(body.has_value());
    JobOutcome out = f_->svc->InspectUpload(Call(), "points.geojson", *body);
    ASSERT_TRUE(out.ok()) << out.error->Text();
    job_ = out.job;
    // A result layer in metres, written without any CRS.
    csv_ = f_->dir + "/result.csv";
    // The same points in metres, as the preview test later checks by reprojecting back near (1,
    // 2). The GeoPackage written from this carries no CRS, so the step has to stamp one.
    std::ofstream(csv_) << "WKT,name\n\"POINT (111319 222684)\",a\n\"POINT (333958 445640)\",b\n";
  }
  void TearDown() override {
    std::lock_guard l(mu_);
    // Resets to pass-through so a later test cannot reuse this test's canned runner.
    g_sql_engine->canned = nullptr;
  }

  // The runner writes `file` (under the requested name, or `write_as`) and
  // reports `meta`.
  void Cann(json meta, std::string write_as = "") {
    // meta and write_as are captured by value; this is captured for config_, written_ and csv_.
    g_sql_engine->canned = [this, meta, write_as](const gdal::ToolCall& call) {
      // args[1] is the runner's config path inside the sandbox. It is mapped to the host by
      // swapping the /workspace prefix for job_dir, so /workspace/x.json becomes job_dir +
      // "/x.json".
      std::ifstream f(call.job_dir + call.args[1].substr(std::string("/workspace").size()));
      std::stringstream s;
      s << f.rdbuf();
      config_ = json::parse(s.str());
      std::string dest = config_["dest"].get<std::string>().substr(std::string("/workspace").size());
      // Only the file name changes: with write_as "other.gpkg", /work/sql/preview.gpkg becomes
      // /work/sql/other.gpkg.
      if (!write_as.empty()) dest = dest.substr(0, dest.rfind('/') + 1) + write_as;
      dest = call.job_dir + dest;
      // The ogr2ogr output is kept so a failed assertion can show why the file was not written.
      written_ = SqlStepShell("ogr2ogr -f GPKG '" + dest + "' '" + csv_ + "' -nln sql_result");
      json line = meta;
      line["ok"] = true;
      line["dest"] = config_["dest"];
      gdal::ToolRun run;
      // A non-JSON line comes first, so the step must find the JSON report among other stdout
      // lines.
      run.result.stdout_text = "NOTICE: loading\n" + line.dump() + "\n";
      return run;
    };
  }

  std::unique_ptr<testing::ServiceFixture> f_;
  SharedJob job_;
  std::string csv_;
  // The last config the canned runner read, so tests can check what the step asked for.
  json config_;
  std::string written_;
  std::mutex mu_;
};

TEST_F(SQLStepTest, DerivedCRSIsStampedIntoTheResultAndPreviewed) {
  Cann({{"format", "GPKG"}, {"layer", "sql_result"}, {"has_geometry", true},
        {"geometry_field", "geom"}, {"geometry_type", "GEOMETRY"}, {"crs", "EPSG:3857"},
        {"crs_mode", "derived"}, {"row_count", 2}, {"truncated", false},
        {"duckdb_version", "v1.5.6"}, {"spatial_version", "v1"}});
  // A limit of 0 in a preview is sent to the runner as 100, as the next assertions show.
  auto p = f_->svc->PreviewSQL(Call(), job_->id,
                               {.sql = "SELECT name, ST_Transform(geometry, 'EPSG:4326', "
                                       "'EPSG:3857') AS geom FROM source",
                                .limit = 0});
  ASSERT_TRUE(p.has_value()) << p.error().Text() << written_;
  EXPECT_EQ(config_["limit"], 100);
  EXPECT_EQ(config_["source_crs"], "EPSG:4326");
  EXPECT_EQ(config_["geom_field"], "geometry");
  // Only attribute names are listed; the geometry column travels separately as geom_field.
  EXPECT_EQ(config_["field_names"], json::array({"name"}));
  EXPECT_EQ(p->crs, "EPSG:3857");
  EXPECT_EQ(p->crs_mode, "derived");
  EXPECT_TRUE(p->has_geometry);
  EXPECT_EQ(p->duckdb_version, "v1.5.6");
  ASSERT_TRUE(p->data.has_value());
  EXPECT_EQ(p->data->table.preview_row_count, 2);
  EXPECT_EQ(p->data->table.layer, "sql_result");
  ASSERT_TRUE(p->spatial.has_value());
  ASSERT_TRUE(p->spatial->result.has_value());
  EXPECT_EQ(p->spatial->result->preview_feature_count, 2);
  // The file itself now says EPSG:3857, and its map is back near (1, 2).
  const std::string info = SqlStepShell("ogrinfo -so '" + job_->dir + "/work/sql/preview.gpkg' sql_result");
  EXPECT_NE(info.find("3857"), std::string::npos) << info;
  json map = json::parse(p->spatial->result->geojson);
  const json& xy = map["features"][0]["geometry"]["coordinates"];
  // The preview map is reprojected from EPSG:3857 back to lon/lat, so the first point returns to
  // (1, 2).
  EXPECT_NEAR(xy[0].get<double>(), 1.0, 1e-4);
  EXPECT_NEAR(xy[1].get<double>(), 2.0, 1e-4);
  json body = ToJSON(*p);
  EXPECT_EQ(body["crs_mode"], "derived");
  EXPECT_TRUE(body.contains("data"));
}

TEST_F(SQLStepTest, ParquetResultIsLookedForUnderItsOwnName) {
  // The runner claims Parquet but wrote a GeoPackage: that file is not the
  // result.
  Cann({{"format", "Parquet"}, {"layer", ""}, {"has_geometry", false}, {"crs_mode", "unknown"}});
  auto p = f_->svc->PreviewSQL(Call(), job_->id, {.sql = "SELECT name FROM source", .limit = 2000});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().code(), "duckdb_failed");
  EXPECT_EQ(p.error().message(), "The SQL Transform did not write a result dataset.");
  // A preview limit of 2000 reaches the runner capped at 500.
  EXPECT_EQ(config_["limit"], 500);
  EXPECT_EQ(config_["dest"], "/workspace/work/sql/preview.gpkg");
}

TEST_F(SQLStepTest, ConversionConvertsTheQueryResult) {
  Cann({{"format", "GPKG"}, {"layer", "sql_result"}, {"has_geometry", true},
        {"geometry_field", "geom"}, {"crs", "EPSG:3857"}, {"crs_mode", "derived"},
        {"row_count", 2}});
  JobOutcome out = f_->svc->Convert(
      Call(), job_->id, "", nullptr,
      ConvertRequest{.output_format = "GeoJSON", .sql = "SELECT * FROM source"});
  ASSERT_TRUE(out.ok()) << out.error->Text();
  EXPECT_EQ(config_["mode"], "execute");
  // A conversion runs in execute mode with limit 0 and writes result.gpkg rather than the preview
  // file.
  EXPECT_EQ(config_["limit"], 0);
  EXPECT_EQ(config_["dest"], "/workspace/work/sql/result.gpkg");
  const std::string info = SqlStepShell("ogrinfo -so -al '" + job_->output_path + "'");
  EXPECT_NE(info.find("Feature Count: 2"), std::string::npos) << info;
  EXPECT_NE(info.find("name"), std::string::npos) << info;
}

TEST(SQLStepPartsTest, CRSReconciliation) {
  struct Case {
    const char* mode;
    const char* reported;
    const char* read_back;
    const char* source;
    const char* crs;
    bool stamp;
  } cases[] = {
      {"derived", "EPSG:3857", "", "EPSG:4326", "EPSG:3857", true},
      {"Derived", "EPSG:3857", "epsg:3857", "", "epsg:3857", false},
      {"derived", "EPSG:3857", "EPSG:4326", "", "EPSG:3857", true},
      {"derived", "", "", "EPSG:4326", "", false},
      {"preserved", "EPSG:4326", "", "", "EPSG:4326", true},
      {"preserved", "", "", "EPSG:27700", "EPSG:27700", true},
      {"preserved", "EPSG:4326", "EPSG:4326", "", "EPSG:4326", false},
      {"unknown", "EPSG:3857", "EPSG:4326", "", "EPSG:4326", false},
  };
  for (const auto& c : cases) {
    // Labels each failure with the case's inputs, since the loop has no other marker.
    SCOPED_TRACE(std::string(c.mode) + " " + c.reported + " " + c.read_back);
    auto [crs, stamp] = ReconcileSQLResultCRS(c.mode, c.reported, c.read_back, c.source);
    EXPECT_EQ(crs, c.crs);
    EXPECT_EQ(stamp, c.stamp);
  }
  // Surrounding spaces and letter case do not matter.
  EXPECT_TRUE(CRSEqual("EPSG:3857", " epsg:3857 "));
  EXPECT_FALSE(CRSEqual("EPSG:3857", "EPSG:4326"));
}

TEST(SQLStepPartsTest, ResultLayerAndLeftovers) {
  gdal::Inspection in;
  in.layers = {{.name = "notes"}, {.name = "extra", .has_geometry = true},
               {.name = "RESULT", .has_geometry = true}};
  gdal::SQLTransformMeta meta;
  // With no layer from the runner, RESULT is chosen ahead of extra, the first layer with geometry.
  EXPECT_EQ(SQLResultLayer(&in, meta).name, "RESULT");
  meta.layer = "extra";
  EXPECT_EQ(SQLResultLayer(&in, meta).name, "extra");
  in.layers = {{.name = "notes"}};
  // A runner layer name that is absent falls back to the first layer, even without geometry.
  EXPECT_EQ(SQLResultLayer(&in, meta).name, "notes");
  // A null inspection gives an empty layer rather than failing.
  EXPECT_EQ(SQLResultLayer(nullptr, meta).name, "");

  const fs::path dir = fs::temp_directory_path() / ("sqlleft-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Result and preview datasets go, along with their -wal and -shm journals, including the
  // doubled-suffix name. config.json is kept.
  for (const char* f : {"result.gpkg", "result.gpkg-wal", "preview.parquet", "preview.gpkg-shm",
                        "result.gpkg.gpkg-wal", "config.json"}) {
    std::ofstream(dir / f) << "x";
  }
  RemoveSQLResultArtifacts(dir.string());
  std::vector<std::string> left;
  // Directory order is unspecified, which does not matter here since exactly one entry should
  // remain.
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"config.json"});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mirelo::jobs
