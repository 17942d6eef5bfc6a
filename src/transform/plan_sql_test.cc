// Plan SQL that differs from the worked examples or does not run in ogr2ogr.
#include "transform/plan_sql.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "transform/sql_text.h"

// Declared here so RunTool can hand the test process's own environment to posix_spawnp, letting
// the spawned ogr2ogr see the same variables as the test.
extern char** environ;

namespace mirelo::transform {
namespace {

using nlohmann::json;

// A schema with a named geometry field and a metric UTM CRS; because geom_field is set, the
// expected SQL quotes "geom" like any other column, and population and area feed the density
// expression of the worked plan.
Schema Parcels() {
  Schema s;
  s.layer = "parcels";
  s.fields = {{"name", "String"}, {"area", "Real"}, {"code", "Integer"},
              {"population", "Integer"}};
  s.geom_field = "geom";
  s.geometry_type = "Polygon";
  s.crs = "EPSG:32633";
  return s;
}

// Sets has_geometry but leaves geom_field unset, and the expected SQL for this schema then names
// the geometry with the bare GEOMETRY keyword instead of a quoted column.
Schema Roads() {
  Schema s;
  s.layer = "roads";
  s.fields = {{"id", "Integer"}, {"name", "String"}, {"kind", "String"}};
  s.has_geometry = true;
  return s;
}

// Traced through Parcels, rename and trim fold into one TRIM(CAST("name" AS TEXT)) AS "label", and
// the buffer becomes the first select item. population is dropped from the output, yet it still
// appears inside density because compute_column inlines its expression. The filter on density
// repeats that inlined expression, wrapped in CAST AS REAL, instead of naming the alias.
std::vector<Operation> WorkedPlan() {
  return {
      {.type = "rename_column", .from = "name", .to = "label"},
      {.type = "trim_whitespace", .column = "label"},
      {.type = "convert_type", .column = "code", .target_type = "text"},
      {.type = "compute_column", .expression = "population / area", .target_column = "density"},
      {.type = "filter_rows", .column = "density", .op = ">", .value = "2"},
      {.type = "drop_column", .column = "population"},
      {.type = "buffer", .distance = 5},
  };
}

TEST(VectorSQLTest, WorkedExamples) {
  auto first = VectorSQL(WorkedPlan(), Parcels());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->dialect, "SQLITE");
  EXPECT_EQ(first->sql,
            "SELECT ST_Buffer(\"geom\", 5) AS \"geom\", TRIM(CAST(\"name\" AS TEXT)) AS "
            "\"label\", \"area\", CAST(\"code\" AS TEXT) AS \"code\", "
            "(CAST(\"population\" AS REAL)/CAST(\"area\" AS REAL)) AS \"density\" FROM "
            "\"parcels\" WHERE CAST((CAST(\"population\" AS REAL)/CAST(\"area\" AS REAL)) "
            "AS REAL) > 2");

  // The bbox 0..10 becomes the WKT polygon c, which appears three times: in the ST_Intersection
  // select item, in an ST_Intersects test, and in a NOT ST_IsEmpty test. keep_columns removes id,
  // and the values list becomes an IN over the text cast of kind.
  const std::vector<Operation> roads_plan = {
      {.type = "clip", .mode = "bbox", .min_x = 0, .min_y = 0, .max_x = 10, .max_y = 10},
      {.type = "keep_columns", .columns = {"name", "kind"}},
      {.type = "filter_rows", .column = "kind", .values = {"primary", "secondary"}},
  };
  auto second = VectorSQL(roads_plan, Roads());
  ASSERT_TRUE(second) << second.error().Text();
  const std::string c = "ST_GeomFromText('POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))')";
  EXPECT_EQ(second->sql,
            "SELECT ST_Intersection(GEOMETRY, " + c + ") AS GEOMETRY, \"name\", \"kind\" "
            "FROM \"roads\" WHERE ST_Intersects(GEOMETRY, " + c + ") AND NOT "
            "ST_IsEmpty(ST_Intersection(GEOMETRY, " + c + ")) AND CAST(\"kind\" AS TEXT) "
            "IN ('primary', 'secondary')");
  // The expected text selects only the quoted geometry field of the schema.
  auto geom_only = GeometryOnlySQL(Parcels());
  EXPECT_EQ(geom_only->sql, "SELECT \"geom\" FROM \"parcels\"");
}

// Covers the forms the generated SELECT can take: output columns follow schema order, not
// keep_columns order, and "GEOM" matches geom case-insensitively. Dropping every column leaves
// only GEOMETRY, or fails when there is no geometry. A padded layer name is trimmed, while a blank
// one fails. Quotes inside text are doubled, and the convert_type target is matched without regard
// to case. Expression filters are parenthesised with their identifiers quoted, and a computed
// column used by a later one is inlined into it.
TEST(VectorSQLTest, ShapesOfTheSelect) {
  // want packs three outcomes into one string, so a single EXPECT_EQ compares the SQL, the absence
  // of SQL and the error text alike.
  struct Case {
    Schema schema;
    std::vector<Operation> ops;
    std::string want;  // SQL, "" for none, or "error: <text>"
  } cases[] = {
      {Parcels(), {}, ""},
      {Parcels(), {{.type = "keep_columns", .columns = {"name"}}}, ""},
      // Validation runs first, so an empty type is reported, not skipped.
      {Parcels(), {{.type = "keep_columns", .columns = {"name"}}, {}},
       "error: An operation is missing a type."},
      {Roads(), {{.type = "buffer", .distance = 1}},
       "SELECT ST_Buffer(GEOMETRY, 1) AS GEOMETRY, \"id\", \"name\", \"kind\" FROM \"roads\""},
      {[] { Schema s = Roads(); s.geom_field = "the_geom"; s.fields = {{"Name", "String"}};
            // A schema with a geometry field named the_geom and one capitalised field; a rename
            // that changes only the case still emits an alias.
            return s; }(),
       {{.type = "rename_column", .from = "Name", .to = "name"}},
       "SELECT \"the_geom\", \"Name\" AS \"name\" FROM \"roads\""},
      {Parcels(), {{.type = "keep_columns", .columns = {"code", "name", "GEOM"}},
                   {.type = "trim_whitespace", .column = "code"}},
       "SELECT \"geom\", \"name\", TRIM(CAST(\"code\" AS TEXT)) AS \"code\" FROM \"parcels\""},
      {Roads(), {{.type = "keep_columns", .columns = {"zz"}}, {.type = "trim_whitespace", .column = "id"}},
       "error: Column \"zz\" is not in the dataset."},
      {[] { Schema s = Roads(); s.has_geometry = false; return s; }(),
       {{.type = "drop_column", .column = "id"}, {.type = "drop_column", .column = "name"},
        {.type = "drop_column", .column = "kind"}},
       "error: no columns left after transformations"},
      {Roads(), {{.type = "drop_column", .column = "id"}, {.type = "drop_column", .column = "name"},
                 {.type = "drop_column", .column = "kind"}},
       "SELECT GEOMETRY FROM \"roads\""},
      {[] { Schema s = Roads(); s.layer = "  roads "; return s; }(),
       {{.type = "trim_whitespace", .column = "id"}},
       "SELECT GEOMETRY, TRIM(CAST(\"id\" AS TEXT)) AS \"id\", \"name\", \"kind\" FROM \"roads\""},
      {[] { Schema s = Roads(); s.layer = " "; s.has_geometry = false; s.fields.clear(); return s; }(),
       {{.type = "compute_column", .expression = "1", .target_column = "one"}},
       "error: layer name is required"},
      {Roads(), {{.type = "simplify", .tolerance = 2}},
       "SELECT ST_SimplifyPreserveTopology(GEOMETRY, 2) AS GEOMETRY, \"id\", \"name\", \"kind\" FROM \"roads\""},
      {Roads(), {{.type = "simplify", .tolerance = 2, .preserve_topology = false}},
       "SELECT ST_Simplify(GEOMETRY, 2) AS GEOMETRY, \"id\", \"name\", \"kind\" FROM \"roads\""},
      {Roads(), {{.type = "replace_text", .column = "name", .find = "it's", .replace = "its"}},
       "SELECT GEOMETRY, \"id\", REPLACE(CAST(\"name\" AS TEXT), 'it''s', 'its') AS \"name\", \"kind\" FROM \"roads\""},
      {Roads(), {{.type = "convert_type", .column = "id", .target_type = "NUMBER"}},
       "SELECT GEOMETRY, CAST(\"id\" AS REAL) AS \"id\", \"name\", \"kind\" FROM \"roads\""},
      {Roads(), {{.type = "convert_type", .column = "id", .target_type = "bool"}},
       "error: unsupported convert_type target \"bool\""},
      // A padded drop_column name drops the column here as validation does.
      {Roads(), {{.type = "drop_column", .column = " name "}},
       "SELECT GEOMETRY, \"id\", \"kind\" FROM \"roads\""},
      {Roads(), {{.type = "filter_rows", .column = "id", .op = ">=", .value = "3"},
                 {.type = "filter_rows", .expression = "kind <> 'x' OR id = 1", .mode = "expression"}},
       "SELECT GEOMETRY, \"id\", \"name\", \"kind\" FROM \"roads\" WHERE CAST(\"id\" AS REAL) >= 3 "
       "AND (((\"kind\" <> 'x') OR (\"id\" = 1)))"},
      {Roads(), {{.type = "compute_column", .expression = "id - -id", .target_column = "d"},
                 {.type = "compute_column", .expression = "d * 2", .target_column = "e"}},
       "SELECT GEOMETRY, \"id\", \"name\", \"kind\", (CAST(\"id\" AS REAL)- -CAST(\"id\" AS REAL)) "
       "AS \"d\", (CAST((CAST(\"id\" AS REAL)- -CAST(\"id\" AS REAL)) AS REAL)*2) AS \"e\" FROM \"roads\""},
      {Roads(), {{.type = "reproject", .target_crs = "EPSG:4326"}},
       "error: reproject is available for raster datasets."},
  };
  // Whenever a plan needs no SQL, the dialect must also be empty, so the caller passes neither
  // -sql nor -dialect.
  for (const auto& c : cases) {
    auto got = VectorSQL(c.ops, c.schema);
    const std::string text = got ? got->sql : "error: " + got.error().Text();
    EXPECT_EQ(text, c.want);
    if (got && got->sql.empty()) {
      EXPECT_EQ(got->dialect, "");
    }
  }
  // Besides its text, the reproject error carries a machine code and details naming the operation
  // and its zero-based step index.
  auto reproject = VectorSQL({{.type = "reproject", .target_crs = "EPSG:4326"}}, Roads());
  ASSERT_FALSE(reproject);
  EXPECT_EQ(reproject.error().code(), "invalid_parameter");
  EXPECT_EQ(reproject.error().details().dump(), R"({"operation":"reproject","step":0})");
  Schema no_geom = Roads();
  no_geom.has_geometry = false;
  // GeometryOnlySQL fails on a schema without geometry instead of producing a SELECT with nothing
  // in it.
  EXPECT_EQ(GeometryOnlySQL(no_geom).error().Text(), "this dataset has no geometry");
}

// Runs argv without a shell; returns the exit status (127 when the program
// cannot be started) and the standard error in err.
int RunTool(const std::vector<std::string>& args, const std::string& err_path) {
  std::vector<char*> argv;
  // The const_cast only satisfies the char* const[] parameter of posix_spawnp; the strings in args
  // must live until the spawn has returned.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's descriptor 2 is reopened onto err_path and truncated, so each run's stderr
  // replaces the previous run's text.
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  // posix_spawnp searches PATH for argv[0], so a bare "ogr2ogr" is enough.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return 127;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code and is reported as 128.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A missing file reads as an empty string, so a failure message still prints.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a fresh directory under /tmp, which is removed with everything in it afterwards.
class OgrPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/transform-ogr-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, which is why tmpl is copied into dir_ only
    // after this check.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// The generated SELECT runs under GDAL's SQLite dialect on a GeoPackage and
// gives the columns, rows and CRS the plan promises.
TEST_F(OgrPlanTest, PlanRunsInOgr2ogr) {
  // Builds GeoJSON polygon coordinates: one closed ring of five points forming a 10 by 10 square
  // whose lower-left corner is (x, y).
  auto square = [](double x, double y) {
    return json::array({json::array({{x, y}, {x + 10, y}, {x + 10, y + 10}, {x, y + 10}, {x, y}})});
  };
  auto feature = [&](const char* name, double area, int code, int pop, double x) {
    return json{{"type", "Feature"},
                {"properties", {{"name", name}, {"area", area}, {"code", code}, {"population", pop}}},
                {"geometry", {{"type", "Polygon"}, {"coordinates", square(x, 5000000)}}}};
  };
  // Alpha has density 100/10 = 10 and sits inside the clip box, so it survives. Beta has density
  // 10/10 = 1 and fails the filter > 2. Gamma passes with 50/5 = 10, but at x 600000 it lies
  // outside the box, whose max_x is 500100. That leaves exactly one feature, and its padded name
  // tests the trim.
  json fc{{"type", "FeatureCollection"},
          {"crs", {{"type", "name"}, {"properties", {{"name", "urn:ogc:def:crs:EPSG::32633"}}}}},
          {"features", json::array({feature(" Alpha ", 10, 1, 100, 500000),
                                    feature("Beta", 10, 2, 10, 500020),
                                    feature("Gamma", 5, 3, 50, 600000)})}};
  std::ofstream(dir_ / "in.geojson") << fc.dump();
  const std::string err = (dir_ / "err.txt").string();
  // Loads the GeoJSON into a GeoPackage layer named parcels, which matches the FROM "parcels" that
  // the SQL built from Parcels() refers to.
  ASSERT_EQ(RunTool({"ogr2ogr", "-f", "GPKG", (dir_ / "in.gpkg").string(),
                 (dir_ / "in.geojson").string(), "-nln", "parcels"},
                err),
            0)
      << "ogr2ogr must be installed: " << Slurp(err);

  std::vector<Operation> plan = WorkedPlan();
  // Inserts the clip at index 5, after filter_rows and before drop_column. With no mode it is
  // treated as a bounding box around Alpha's square.
  plan.insert(plan.begin() + 5, Operation{.type = "clip", .min_x = 499990, .min_y = 4999990,
                                          .max_x = 500100, .max_y = 5000020});
  // Simplifies after the buffer, checking that a second geometry step still yields valid SQL.
  plan.push_back({.type = "simplify", .tolerance = 0.5});
  auto sql = VectorSQL(plan, Parcels());
  ASSERT_TRUE(sql) << sql.error().Text();

  // The move to EPSG:3857 is done by ogr2ogr's -t_srs, not by the plan, so the output CRS checks
  // that the SELECT keeps the source CRS for it to transform.
  ASSERT_EQ(RunTool({"ogr2ogr", "-f", "GeoJSON", (dir_ / "out.geojson").string(),
                 (dir_ / "in.gpkg").string(), "-dialect", sql->dialect, "-sql", sql->sql,
                 "-t_srs", "EPSG:3857"},
                err),
            0)
      << Slurp(err) << "\n" << sql->sql;
  const json out = json::parse(Slurp(dir_ / "out.geojson"));
  EXPECT_EQ(out["crs"]["properties"]["name"], "urn:ogc:def:crs:EPSG::3857");
  ASSERT_EQ(out["features"].size(), 1u) << out.dump();
  const json& props = out["features"][0]["properties"];
  // population has gone, code has become the text "1", the label is trimmed, and density is
  // 100/10.
  EXPECT_EQ(props, (json{{"label", "Alpha"}, {"area", 10.0}, {"code", "1"}, {"density", 10.0}}));
  EXPECT_EQ(out["features"][0]["geometry"]["type"], "Polygon");
  // A buffered 10 m square spans about 20 m; in web mercator at 45 degrees
  // north that is roughly 28 units.
  double min_x = 1e18, max_x = -1e18;
  // Scans the x coordinates of the outer ring only.
  for (const auto& p : out["features"][0]["geometry"]["coordinates"][0]) {
    min_x = std::min(min_x, p[0].get<double>());
    max_x = std::max(max_x, p[0].get<double>());
  }
  // Allows 3 units either side of the expected width, for the buffer's curve approximation and for
  // simplification.
  EXPECT_NEAR(max_x - min_x, 28, 3);
}

}  // namespace
}  // namespace mirelo::transform
