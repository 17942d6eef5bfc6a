// SQL Transform through the real sandbox and its libduckdb: the runner's
// checks on DuckDB's own syntax tree, and the CRS it infers from real
// trees. The sandbox has no spatial extension, so every query that passes
// the checks stops at loading it.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gdal/duckdb_scripts.h"
#include "gdal/sandbox_env.h"
#include "gdal/sql_transform.h"

namespace mirelo::gdal {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Each test gets the shared sandbox and its own job directory, named after the test. The directory
// holds a one-feature GeoJSON input and is removed again on teardown.
class SQLTransformSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a shared sandbox the test stops here, so Run never calls through a null pointer.
    ASSERT_NE(SharedSandbox(), nullptr);
    job_ = MakeJobDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(job_ / "input");
    // A single Point feature with one "name" property, so it agrees with field_names and
    // geom_field in Run.
    std::ofstream(job_ / "input" / "roads.geojson")
        << R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"name":"a"},)"
           R"("geometry":{"type":"Point","coordinates":[1,2]}}]})";
  }
  void TearDown() override { fs::remove_all(job_); }

  // Every query runs as a preview over the layer "roads", with geometry field "geometry" and
  // source CRS EPSG:4326. The paths are host paths inside the job directory, and the result is
  // asked for at work/sql/preview.gpkg.
  Result<SQLTransformMeta> Run(const std::string& sql) {
    return SharedSandbox()->SQLTransform(
        bg_, job_.string(), (job_ / "input" / "roads.geojson").string(),
        (job_ / "work" / "sql" / "preview.gpkg").string(),
        {.sql = sql, .preview = true, .source_format = "GeoJSON", .layer = "roads",
         .geom_field = "geometry", .source_crs = "EPSG:4326", .field_names = {"name"}});
  }

  ctx::Context bg_ = ctx::Context::Background();
  fs::path job_;
};

// Every case fails. The first five stop at the checks on the syntax tree, and the two that pass
// them stop when the spatial extension will not load.
TEST_F(SQLTransformSandboxTest, TreeChecksThenTheMissingSpatialExtension) {
  struct Case {
    const char* sql;
    // Only the message is compared for these cases.
    const char* code;  // empty: not checked
    const char* message;
  } cases[] = {
      {"SELECT * FROM other_table", "",
       "SQL Transform can only read the source relation in this version."},
      {"SELECT * FROM duckdb_tables()", "invalid_parameter",
       "Catalog inspection is not allowed from SQL Transform."},
      {"SELECT * FROM information_schema.tables", "invalid_parameter",
       "Catalog inspection is not allowed from SQL Transform."},
      {"SELECT * FROM quarvel_result", "", "This relation name is reserved."},
      {"SELECT name FROM source WHERE", "invalid_parameter", "syntax error at end of input"},
      {"WITH s AS (SELECT * FROM source) SELECT name FROM s", "duckdb_failed",
       "The DuckDB spatial extension could not be loaded."},
      {"SELECT name, geometry FROM source", "duckdb_failed",
       "The DuckDB spatial extension could not be loaded."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto got = Run(c.sql);
    ASSERT_FALSE(got.has_value());
    // A code counts as empty when its first character is the terminating zero.
    if (*c.code != 0) {
      EXPECT_EQ(got.error().code(), c.code);
    }
    EXPECT_EQ(got.error().message(), c.message) << got.error().Text();
  }
  // Nothing of a run's database is left behind.
  EXPECT_FALSE(fs::exists(job_ / "work" / "sql" / "work.duckdb"));
  // The runner's configuration stays in the workspace even though its database is gone.
  EXPECT_TRUE(fs::exists(job_ / "work" / "sql" / "config.json"));
}

// The runner's inference over trees DuckDB itself serialises: the script
// is imported as a module (its entry point does not run) and asked about
// each query.
TEST_F(SQLTransformSandboxTest, CRSInferenceOverRealTrees) {
  // The probe adds /workspace to Python's import path, and it finds the runner script there.
  std::ofstream(job_ / "sqlrunner.py") << SQLTransformScript();
  // The probe reads the queries as a JSON list on stdin and has DuckDB serialise each one. It
  // passes each tree to infer_crs with the geometry names and the source CRS, then prints an
  // object that maps each query to its [crs, mode] pair.
  std::ofstream(job_ / "probe.py") << R"PY(
import json, sys
sys.path.insert(0, "/workspace")
import sqlrunner as s
lib = s.load_library()
db = s.Database(lib, ":memory:", "create", "open")
out = {}
for q in json.load(sys.stdin):
    _, rows = db.query("SELECT json_serialize_sql(" + s.literal(q) + ")")
    tree = json.loads(rows[0][0])
    out[q] = list(s.infer_crs(tree, "geometry", "geometry", "EPSG:4326"))
print(json.dumps(out))
)PY";
  // A target CRS written as the number 3857 still gives "EPSG:3857". ST_Buffer keeps the source
  // CRS, while ST_Point has none to keep. A transform used only inside WHERE leaves the output
  // preserved. A table-qualified column such as s.geometry still counts as the source geometry.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"SELECT * FROM source", {"EPSG:4326", "preserved"}},
      {"SELECT name, ST_Transform(geometry, 'EPSG:4326', 'EPSG:3857') AS geometry FROM source",
       {"EPSG:3857", "derived"}},
      {"SELECT ST_Transform(geometry, 'EPSG:4326', 3857) AS g FROM source",
       {"EPSG:3857", "derived"}},
      {"SELECT ST_Buffer(geometry, 10) AS geometry FROM source", {"EPSG:4326", "preserved"}},
      {"SELECT ST_Point(x, y) AS geometry FROM source", {"", "unknown"}},
      {"SELECT name, geometry FROM source WHERE ST_Intersects(ST_Transform(geometry, "
       "'EPSG:4326', 'EPSG:3857'), geometry)",
       {"EPSG:4326", "preserved"}},
      {"SELECT ST_Area(geometry) AS a, s.geometry FROM source s", {"EPSG:4326", "preserved"}},
  };
  json queries = json::array();
  for (const auto& [q, _] : cases) queries.push_back(q);
  // The probe runs as python3 inside the sandbox, and the queries reach it on stdin.
  ToolRun run = SharedSandbox()->engine().Run(
      bg_, {.job_dir = job_.string(), .stdin_text = queries.dump(), .tool = "python3",
            .args = {"/workspace/probe.py"}, .opts = {.stdin = true}});
  ASSERT_TRUE(run.ok()) << run.result.stderr_text;
  // The output is parsed with exceptions turned off, and its keys are the query texts themselves.
  json got = json::parse(run.result.stdout_text, nullptr, false);
  for (const auto& [q, want] : cases) {
    SCOPED_TRACE(q);
    EXPECT_EQ(got[q], json(want));
  }
}

}  // namespace
}  // namespace mirelo::gdal
