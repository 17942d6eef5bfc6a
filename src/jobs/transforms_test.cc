// Wrong plans and previews of stored transforms, by the pure rules and against real GDAL.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ctx/context.h"
#include "gdal/convert.h"
#include "gdal/runtime.h"
#include "httpc/body.h"
#include "jobs/previews.h"
#include "jobs/service.h"
#include "storage/root.h"

namespace mirelo::jobs {
namespace {

using json = nlohmann::json;
using transform::Operation;

// Builds a geometry layer in EPSG:27700 with four features and the fields name, kind and pop. The
// geometry type defaults to Point; passing MultiPoint lets the plan cases check that buffering
// yields MULTIPOLYGON rather than POLYGON.
gdal::Layer PointLayer(std::string name, std::string geometry_type = "Point") {
  gdal::Layer l;
  l.name = std::move(name);
  l.geometry_type = std::move(geometry_type);
  l.has_geometry = true;
  l.crs = "EPSG:27700";
  l.feature_count = 4;
  l.fields = {{"name", "String"}, {"kind", "String"}, {"pop", "Integer"}};
  return l;
}

// Wraps layers in an inspection whose dataset_type is "vector"; every other inspection field keeps
// its default.
gdal::Inspection VectorInspection(std::vector<gdal::Layer> layers) {
  gdal::Inspection in;
  in.dataset_type = "vector";
  in.layers = std::move(layers);
  return in;
}

// Serialises operations the same way as the stored JSON text, so comparisons with
// WorkspaceTransform and ConvertRequest operation strings match exactly.
std::string OpsText(const std::vector<Operation>& ops) { return transform::OperationsToJSON(ops).dump(); }

// Each case builds a plan over all layers (no names given) and then writes it into conversion
// settings. BuildPlan must succeed in every case, so each listed error comes from ApplyPlanOptions
// alone, with code invalid_parameter. Successful cases check whether SQL was produced, the SQLITE
// dialect, the output layer taken from the first layer, the output geometry type, the keep list
// and the restrict flag.
TEST(PlanOptionsTest, PlansBecomeConversionSettings) {
  gdal::Inspection one = VectorInspection({PointLayer("roads")});
  gdal::Inspection multi_point = VectorInspection({PointLayer("roads", "MultiPoint")});
  // A layer without geometry, used to show that clearing every column is refused when nothing else
  // would remain.
  gdal::Layer table = PointLayer("t");
  table.has_geometry = false;
  table.geometry_type = "";
  gdal::Inspection no_geom = VectorInspection({table});
  gdal::Inspection two = VectorInspection({PointLayer("a"), PointLayer("b")});
  struct Case {
    const char* name;
    const gdal::Inspection* in;
    KeepColumns keep;
    std::vector<Operation> ops;
    std::string error;  // message; empty for success
    // sql is whether the settings must carry an SQL statement; geom_type is the expected output
    // geometry type, empty when the operations do not change it; keep_fields is the expected field
    // selection.
    bool sql;
    std::string geom_type;
    std::vector<std::string> keep_fields;
  };
  // A buffer of 5 changes the output geometry type (Point to POLYGON, MultiPoint to MULTIPOLYGON);
  // a rename only touches attributes, so the geometry type stays empty.
  const Operation buffer{.type = "buffer", .distance = 5};
  const Operation rename{.type = "rename_column", .from = "name", .to = "title"};
  // A keep list alone becomes a plain field selection without SQL. An empty keep list on one layer
  // still produces SQL with no keep fields. The same request on two layers, or on a layer without
  // geometry, is refused, as is an attribute operation over two layers.
  const std::vector<Case> cases = {
      {"buffer on points", &one, std::nullopt, {buffer}, "", true, "POLYGON", {}},
      {"buffer on multipoints", &multi_point, std::nullopt, {buffer}, "", true, "MULTIPOLYGON", {}},
      {"rename keeps geometry type", &one, std::nullopt, {rename}, "", true, "", {}},
      {"selection only", &two, std::vector<std::string>{"name"}, {}, "", false, "", {"name"}},
      {"clear fields on one layer", &one, std::vector<std::string>{}, {}, "", true, "", {}},
      {"clear fields on two layers", &two, std::vector<std::string>{}, {},
       "Clearing all fields is supported for one layer at a time.", false, "", {}},
      {"clear fields without geometry", &no_geom, std::vector<std::string>{}, {},
       "This dataset has no geometry, so at least one column must be kept.", false, "", {}},
      {"query over two layers", &two, std::nullopt, {rename},
       "Attribute transformations can be applied to one layer at a time.", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = BuildPlan(c.in, {}, c.keep, c.ops);
    ASSERT_TRUE(plan.has_value()) << plan.error().Text();
    gdal::ConvertOptions opts;
    Status applied = ApplyPlanOptions(opts, plan->operations, c.in->layers.size(), plan->schema);
    // Error cases must fail with invalid_parameter and the exact message, and then skip the checks
    // on the settings.
    if (!c.error.empty()) {
      ASSERT_FALSE(applied.has_value());
      EXPECT_EQ(applied.error().code(), "invalid_parameter");
      EXPECT_EQ(applied.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(applied.has_value()) << applied.error().Text();
    EXPECT_EQ(!opts.sql.empty(), c.sql);
    if (c.sql) {
      EXPECT_EQ(opts.sql_dialect, "SQLITE");
      EXPECT_EQ(opts.output_layer, c.in->layers.front().name);
    }
    EXPECT_EQ(opts.output_geom_type, c.geom_type);
    EXPECT_EQ(opts.keep_fields, c.keep_fields);
    // restrict_fields follows whether the keep list is non-empty; in the clear-fields case it
    // stays false even though SQL is set.
    EXPECT_EQ(opts.restrict_fields, !c.keep_fields.empty());
  }
}

// a has an empty crs and an epsg of EPSG:2154, and the union schema reports EPSG:2154. Its fields
// are ID and name from a, then area from b: b's id and Name repeat a's names apart from case and
// are dropped. Selecting "A" finds nothing because layer names must match exactly.
TEST(PlanBridgeTest, UnionSchemaAndExactLayerSelection) {
  gdal::Layer a = PointLayer("a");
  a.fields = {{"ID", "Integer"}, {"name", "String"}};
  a.crs = "";
  a.epsg = "EPSG:2154";
  gdal::Layer b = PointLayer("b");
  b.fields = {{"id", "Integer"}, {"Name", "String"}, {"area", "Real"}};
  gdal::Inspection in = VectorInspection({a, b});
  transform::Schema s = UnionSchema(SelectLayers(&in, {}));
  EXPECT_EQ(s.layer, "a");
  EXPECT_EQ(s.crs, "EPSG:2154");
  EXPECT_EQ(s.FieldNames(), (std::vector<std::string>{"ID", "name", "area"}));
  EXPECT_TRUE(SelectLayers(&in, {"A"}).empty());
  // Nothing selected: any column is unknown to the plan check.
  auto plan = BuildPlan(&in, {"A"}, std::nullopt, {{.type = "drop_column", .column = "name"}});
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().code(), "invalid_parameter");
}

// In each case, an empty code means the transform must normalise, an empty message leaves the
// message unchecked and null details leave the details unchecked. The blank-type case reports step
// 1 because the second entry's type is only spaces. The unknown-type case shows the type trimmed,
// " explode " becoming "explode", at step 0.
TEST(StoredTransformTest, NormalisationAndRefusals) {
  gdal::Inspection one = VectorInspection({PointLayer("roads")});
  gdal::Inspection two = VectorInspection({PointLayer("a"), PointLayer("b")});
  // The raster inspection has no layers and only a dataset type, so the keep-list refusal depends
  // on that type alone.
  gdal::Inspection raster;
  raster.dataset_type = "Raster";
  struct Case {
    const char* name;
    const gdal::Inspection* in;
    WorkspaceTransform t;
    std::string code;  // empty for success
    std::string message;
    json details;
  };
  // A Python-only transform has a script and a file name but no operations; it passes even on two
  // layers, where operations are refused until a layer is chosen.
  WorkspaceTransform python_only;
  python_only.python = PythonTransform{"print(1)\n", "fix.py"};
  // The unknown-layer case asks for "Roads" against a layer named "roads" and is refused, with the
  // requested name in the details. The clip case is accepted on a vector dataset, whereas
  // reproject is refused there.
  const std::vector<Case> cases = {
      {"reproject on vector", &one, {.operations = OpsText({{.type = "reproject", .target_crs = "EPSG:4326"}})},
       "invalid_transformation", "reproject is available for raster datasets.", {{"operation", "reproject"}}},
      {"blank type", &one, {.operations = R"([{"type":"keep_columns"},{"type":"  "}])"},
       "invalid_transformation", "An operation is missing a type.", {{"step", 1}}},
      {"unknown type", &one, {.operations = R"([{"type":" explode "}])"},
       "invalid_transformation", "Unsupported operation \"explode\".", {{"operation", "explode"}, {"step", 0}}},
      {"sql with keep list", &one, {.keep_columns = std::vector<std::string>{}, .sql = "SELECT * FROM roads"},
       "invalid_transformation",
       "Output Fields are not used with SQL Transform. Project columns in the SELECT list.", nullptr},
      {"operations need a layer", &two, {.operations = OpsText({{.type = "drop_column", .column = "kind"}})},
       "invalid_parameter", "Select a layer. This workspace has multiple layers.", {{"layers", {"a", "b"}}}},
      {"unknown column", &one, {.operations = OpsText({{.type = "drop_column", .column = "nope"}})},
       "invalid_transformation", "", nullptr},
      {"unknown layer", &one, {.layers = {"Roads"}}, "invalid_parameter", "A requested layer is not in this dataset.",
       {{"layer", "Roads"}}},
      {"keep list on raster", &raster, {.keep_columns = std::vector<std::string>{"a"}}, "invalid_transformation",
       "Field selection is not available for raster datasets.", nullptr},
      {"python alone on two layers", &two, python_only, "", "", nullptr},
      {"clip on vector", &one, {.operations = OpsText({{.type = "clip", .min_x = 0, .min_y = 0, .max_x = 1, .max_y = 1}})},
       "", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NormalizeWorkspaceTransform(*c.in, c.t);
    if (c.code.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message);
    }
    if (!c.details.is_null()) {
      EXPECT_EQ(got.error().details(), c.details);
    }
  }

  // keep_columns entries vanish; a present empty keep list makes it non-empty.
  auto only_keep = NormalizeWorkspaceTransform(one, {.operations = R"([{"type":"keep_columns"}])"});
  ASSERT_TRUE(only_keep.has_value());
  // The only entry was a keep_columns operation; it is removed, nothing is left and the transform
  // counts as empty.
  EXPECT_TRUE(TransformEmpty(&*only_keep));
  // " name ", "NAME" and "" collapse to the single column "name": the entries are trimmed, the
  // blank one is dropped and NAME is treated as the same column.
  auto cleared = NormalizeWorkspaceTransform(one, {.keep_columns = std::vector<std::string>{" name ", "NAME", ""}});
  ASSERT_TRUE(cleared.has_value()) << cleared.error().Text();
  EXPECT_EQ(cleared->keep_columns, (std::vector<std::string>{"name"}));
  EXPECT_FALSE(TransformEmpty(&*cleared));
}

// The stored transform names " A " with spaces and capital letter, yet a preview of "a" resolves
// to layer a. "b" exists but is not among the transform's layers, and the details echo the stored
// list untouched. "c" is absent from the dataset and gets the not-in-dataset message instead.
TEST(StoredTransformTest, PreviewLayerMustBeAmongTheTransformLayers) {
  Job job;
  job.inspection = VectorInspection({PointLayer("a"), PointLayer("b")});
  job.workspace_transform = WorkspaceTransform{.layers = {" A "}};
  auto a = ResolveWorkspaceTransformLayer(job, "a");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->layer->name, "a");
  auto b = ResolveWorkspaceTransformLayer(job, "");
  ASSERT_TRUE(b.has_value());  // blank is the first layer, "a"
  auto other = ResolveWorkspaceTransformLayer(job, "b");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "This transformation pipeline targets other layers.");
  EXPECT_EQ(other.error().details(), (json{{"layer", "b"}, {"layers", {" A "}}}));
  EXPECT_EQ(ResolveWorkspaceTransformLayer(job, "c").error().message(),
            "A requested layer is not in this dataset.");
}

// Merging drops the request's own operations and SQL, replaces its keep list with the stored one
// and keeps its output format and target CRS. The request's layer list {"a"} wins over the stored
// {"b"}.
TEST(StoredTransformTest, MergeIntoRequest) {
  WorkspaceTransform t{.layers = {"b"}, .keep_columns = std::vector<std::string>{"name"}};
  ConvertRequest req{.output_format = "GPKG", .target_crs = "EPSG:3857", .layers = {"a"},
                     .operations = OpsText({{.type = "drop_column", .column = "x"}}), .sql = "SELECT 1"};
  ConvertRequest merged = ApplyStoredWorkspaceTransform(&t, req);
  EXPECT_EQ(merged.operations, "");
  EXPECT_EQ(merged.sql, "");
  EXPECT_EQ(merged.keep_columns, t.keep_columns);
  EXPECT_EQ(merged.layers, (std::vector<std::string>{"a"}));
  EXPECT_EQ(merged.output_format, "GPKG");
  EXPECT_EQ(merged.target_crs, "EPSG:3857");
  // With no layers in the request, the stored layers are used.
  req.layers.clear();
  EXPECT_EQ(ApplyStoredWorkspaceTransform(&t, req).layers, t.layers);
  // Layers alone are an empty transform: the request stays as sent.
  WorkspaceTransform layers_only{.layers = {"b"}};
  EXPECT_EQ(ApplyStoredWorkspaceTransform(&layers_only, req), req);
}

// An empty keep_columns array stays a present but empty list, so it survives a JSON round trip as
// [], while a default transform writes no keep_columns key at all. A Python block given without a
// file name is written back without one.
TEST(StoredTransformTest, JSONFormKeepsAnEmptyKeepList) {
  auto t = WorkspaceTransformFromJSON(json::parse(
      R"({"keep_columns":[],"operations":[{"type":"drop_column","column":"kind"}],"python":{"script":"x=1"}})"));
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  ASSERT_TRUE(t->keep_columns.has_value());
  EXPECT_TRUE(t->keep_columns->empty());
  json back = WorkspaceTransformToJSON(*t);
  EXPECT_EQ(back["keep_columns"], json::array());
  EXPECT_EQ(back["operations"][0]["column"], "kind");
  EXPECT_FALSE(back["python"].contains("filename"));
  EXPECT_FALSE(WorkspaceTransformToJSON({}).contains("keep_columns"));
  // Each input has a field of the wrong JSON type (a string for layers, a number in keep_columns,
  // an object for operations, a number for the script), and each is refused with
  // invalid_parameter.
  for (const char* bad : {R"({"layers":"roads"})", R"({"keep_columns":[1]})", R"({"operations":{}})",
                          R"({"python":{"script":3}})"}) {
    auto refused = WorkspaceTransformFromJSON(json::parse(bad));
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().code(), "invalid_parameter") << bad;
  }
}

TEST(PreviewRulesTest, ErrorMappingAndNames) {
  using encerr::Error;
  // AsInvalidTransformation recodes unknown_crs to invalid_transformation but keeps its details;
  // job_expired passes through, and an error built from plain text keeps its message.
  EXPECT_EQ(AsInvalidTransformation(Error::New("unknown_crs", "m", {{"a", 1}})).code(), "invalid_transformation");
  EXPECT_EQ(AsInvalidTransformation(Error::New("unknown_crs", "m", {{"a", 1}})).details(), (json{{"a", 1}}));
  EXPECT_EQ(AsInvalidTransformation(Error::New("job_expired", "m")).code(), "job_expired");
  EXPECT_EQ(AsInvalidTransformation(Error("plain text")).message(), "plain text");
  // The transform preview remaps duckdb_failed to conversion_failed and leaves invalid_parameter's
  // message alone. In the spatial preview, details survive a reprojection_failed remap, and an
  // uncoded error becomes gdal_failed or conversion_failed depending on the flag.
  EXPECT_EQ(RemapTransformPreviewErr(Error::New("duckdb_failed", "x")).code(), "conversion_failed");
  EXPECT_EQ(RemapTransformPreviewErr(Error::New("invalid_parameter", "x")).message(), "x");
  EXPECT_EQ(RemapSpatialPreviewErr(Error::New("reprojection_failed", "x", {{"k", 1}}), false).details(),
            (json{{"k", 1}}));
  EXPECT_EQ(RemapSpatialPreviewErr(Error("boom"), false).code(), "gdal_failed");
  EXPECT_EQ(RemapSpatialPreviewErr(Error("boom"), true).code(), "conversion_failed");
  // "Roads (2024)" gives "Roads--2024-": the space and each parenthesis become "-". "Straße" gives
  // "Stra-e", and an empty name falls back to "layer".
  EXPECT_EQ(SanitizePreviewName("Roads (2024)"), "Roads--2024-");
  EXPECT_EQ(SanitizePreviewName("Straße"), "Stra-e");
  EXPECT_EQ(SanitizePreviewName(""), "layer");
  // With dir "/p", view "original" and "upload", the destination is "/p/original-layer.geojson".
  EXPECT_EQ(SpatialPreviewDest("/p", "original", "upload"), "/p/original-layer.geojson");
}

// When a reproject step exists, a request CRS equal to its target after trimming and case folding
// resolves to "", which leaves the work to the reproject step. A different CRS fails, with both
// values in the details. With no operations, the request CRS comes back trimmed but in its
// original case.
TEST(PreviewRulesTest, RasterTargetCRS) {
  const std::vector<Operation> ops = {{.type = "reproject", .target_crs = "EPSG:3857"}};
  EXPECT_EQ(ReconcileRasterConvertCRS(ops, " epsg:3857 ").value(), "");
  auto clash = ReconcileRasterConvertCRS(ops, "EPSG:4326");
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().details(), (json{{"transform_crs", "EPSG:3857"}, {"convert_crs", "EPSG:4326"}}));
  EXPECT_EQ(ReconcileRasterConvertCRS({}, " epsg:4326 ").value(), "epsg:4326");
}

TEST(PreviewRulesTest, ClipKindAndMapWrapping) {
  // A kind of " Extent " is read as bbox after trimming and ignoring case. WKT alone means
  // polygon, but a bbox beside the WKT makes it bbox, and a bare geometry is also bbox.
  EXPECT_EQ(ClipGeometryKind({.kind = " Extent "}), "bbox");
  EXPECT_EQ(ClipGeometryKind({.wkt = "POLYGON((0 0,1 0,1 1,0 0))"}), "polygon");
  EXPECT_EQ(ClipGeometryKind({.wkt = "POLYGON((0 0,1 0,1 1,0 0))", .bbox = {0, 0, 1, 1}}), "bbox");
  EXPECT_EQ(ClipGeometryKind({.geometry = R"({"type":"Polygon"})"}), "bbox");
  // A bare GeoJSON geometry is wrapped as the geometry of the first feature of a
  // FeatureCollection; text that is not JSON is returned unchanged.
  json wrapped = json::parse(MustFeatureCollection(R"({"type":"Polygon","coordinates":[]})"));
  EXPECT_EQ(wrapped["type"], "FeatureCollection");
  EXPECT_EQ(wrapped["features"][0]["geometry"]["type"], "Polygon");
  EXPECT_EQ(MustFeatureCollection("not json"), "not json");
  // A geometry of JSON null counts as no clip geometry and is refused.
  auto none = ClipInputGeoJSON({.geometry = "null"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Clip geometry is required.");
}

// From here on the cases run against a real GDAL in the sandbox engine.
const gdal::Runtime* g_runtime = nullptr;

// Starts one sandboxed GDAL runtime before all tests. The rootfs comes from MIRELO_GDAL_ROOTFS
// when that is set and non-empty, otherwise from the default, and pull is turned off. g_runtime is
// set only if Start succeeds, so the fixture can fail each test with a clear message instead of
// crashing.
class SandboxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gdal::RuntimeOptions o;
    o.engine = gdal::kEngineSandbox;
    const char* rootfs = std::getenv("MIRELO_GDAL_ROOTFS");
    o.rootfs = rootfs != nullptr && *rootfs != '\0' ? rootfs : gdal::kDefaultRootfs;
    o.pull = false;
    runtime_ = gdal::NewRuntime(o, nullptr);
    // g_runtime borrows the pointer owned by runtime_, which lives until TearDown after the last
    // test.
    if (runtime_->Start(ctx::Context::Background())) g_runtime = runtime_.get();
  }
  void TearDown() override { runtime_.reset(); }

 private:
  std::unique_ptr<gdal::Runtime> runtime_;
};

// Registering at static initialisation makes googletest call SetUp before any test runs;
// googletest takes ownership of the environment object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

// Four points in British National Grid around London.
std::string RoadsGeoJSON() {
  // The pop values 10, 20, 30 and 40 decide the filter results below: pop > 15 keeps three rows
  // (b, c, d) and pop < 25 keeps two (a, b).
  json features = json::array();
  const struct {
    const char* name;
    const char* kind;
    int pop;
    double x, y;
  } rows[] = {{"a", "x", 10, 530000, 180000},
              {"b", "y", 20, 531000, 181000},
              {"c", "x", 30, 532000, 182000},
              {"d", "y", 40, 533000, 183000}};
  for (const auto& r : rows) {
    features.push_back({{"type", "Feature"},
                        {"properties", {{"name", r.name}, {"kind", r.kind}, {"pop", r.pop}}},
                        {"geometry", {{"type", "Point"}, {"coordinates", {r.x, r.y}}}}});
  }
  // The legacy GeoJSON crs member names EPSG:27700, which later previews report as the source CRS.
  // The collection name "roads" becomes the layer name used in preview file paths.
  return json{{"type", "FeatureCollection"},
              {"name", "roads"},
              {"crs", {{"type", "name"}, {"properties", {{"name", "urn:ogc:def:crs:EPSG::27700"}}}}},
              {"features", features}}
      .dump();
}

// Reads the whole file as bytes; if the path cannot be opened, the result is an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a fresh data directory under the temp path, named from the process id and the
// test name, and a Service backed by the shared sandbox runtime.
class JobTransformsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp stops this test before the body runs when the sandbox did not start.
    ASSERT_NE(g_runtime, nullptr) << "the sandbox GDAL runtime did not start";
    dir_ = std::filesystem::temp_directory_path() /
           ("quarvel-transforms-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers from an earlier run with the same process id and test name.
    std::filesystem::remove_all(dir_);
    config::Config cfg;
    cfg.data_dir = dir_.string();
    // 256 shifted left by 20 is 268435456 bytes, that is 256 MiB.
    cfg.max_upload_bytes = int64_t{256} << 20;
    cfg.job_ttl = std::chrono::hours(1);
    auto root = storage::Root::New(dir_.string());
    ASSERT_TRUE(root.has_value());
    service_ = std::make_unique<Service>(cfg, *root, g_runtime, nullptr);
  }
  void TearDown() override {
    service_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Uses EXPECT rather than ASSERT, so a failed upload returns the job from the outcome; callers
  // then assert it is not null.
  SharedJob Upload(const std::string& name, std::string bytes) {
    JobOutcome out = service_->InspectUpload(call_, name, httpc::BytesBody(std::move(bytes)));
    EXPECT_TRUE(out.ok()) << (out.error ? out.error->Text() : "");
    return out.job;
  }

  // A 10 x 10 GeoTIFF in EPSG:3857 covering 0..1000 m on both axes.
  std::string RasterBytes() {
    // The ASCII grid is written to a scratch directory, and gdal_translate runs there, addressing
    // the files under /workspace.
    const auto scratch = dir_ / "scratch";
    std::filesystem::create_directories(scratch);
    // 10 columns and 10 rows of 100 m cells from the origin cover 0 to 1000 m on both axes.
    std::string grid = "ncols 10\nnrows 10\nxllcorner 0\nyllcorner 0\ncellsize 100\n";
    for (int r = 0; r < 10; ++r) {
      // The cell value is r*10+c, giving 0 to 99 row by row, with a newline after the tenth value
      // of each row.
      for (int c = 0; c < 10; ++c) grid += std::to_string(r * 10 + c) + (c == 9 ? "\n" : " ");
    }
    std::ofstream(scratch / "grid.asc") << grid;
    gdal::ToolRun run = g_runtime->Tool(call_.ctx(), scratch.string(), "gdal_translate",
                                        {"-q", "-of", "GTiff", "-a_srs", "EPSG:3857",
                                         "/workspace/grid.asc", "/workspace/grid.tif"});
    EXPECT_TRUE(run.ok()) << run.result.stderr_text;
    return ReadAll((scratch / "grid.tif").string());
  }

  std::filesystem::path dir_;
  Call call_;
  std::unique_ptr<Service> service_;
};

// Applied in order: rename name to title, drop kind, compute pop2 = pop * 2, keep rows with pop >
// 15 (b, c and d), then buffer by 10. The expected output is therefore the fields title, pop and
// pop2, three features and polygon geometry.
const std::vector<Operation> kStoredPlan = {
    {.type = "rename_column", .from = "name", .to = "title"},
    {.type = "drop_column", .column = "kind"},
    {.type = "compute_column", .expression = "pop * 2", .target_column = "pop2"},
    {.type = "filter_rows", .column = "pop", .op = ">", .value = "15"},
    {.type = "buffer", .distance = 10},
};

// Shows that a stored plan replaces the request's own operations during conversion while the
// request's target CRS still applies.
TEST_F(JobTransformsTest, StoredPlanDrivesConversionToGeoPackage) {
  SharedJob job = Upload("roads.geojson", RoadsGeoJSON());
  ASSERT_NE(job, nullptr);
  auto stored = service_->SetWorkspaceTransform(call_, job->id, {.operations = OpsText(kStoredPlan)});
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  // On a single-layer dataset the stored transform keeps an empty layer list.
  EXPECT_TRUE(stored->layers.empty());

  // Recorded so the test can check that conversion does not replace the job's source file.
  const std::string source_before = Service::Snapshot(*job).source_path;
  // The request's own operations give way to the stored ones.
  ConvertRequest req{.output_format = "GPKG", .target_crs = "EPSG:3857",
                     .operations = OpsText({{.type = "drop_column", .column = "pop"}})};
  JobOutcome out = service_->Convert(call_, job->id, "", nullptr, req);
  ASSERT_TRUE(out.ok()) << out.error->Text();
  ASSERT_TRUE(job->output.has_value());
  EXPECT_EQ(Service::Snapshot(*job).source_path, source_before);
  ASSERT_TRUE(job->request.has_value());
  // The job records the stored plan, not the request's drop of pop.
  EXPECT_EQ(job->request->operations, OpsText(kStoredPlan));

  auto container = gdal::WorkspacePath(job->dir, job->output_path);
  ASSERT_TRUE(container.has_value());
  gdal::ToolRun info = g_runtime->OgrInfo(call_.ctx(), job->dir, {"-json", "-features", *container});
  ASSERT_TRUE(info.ok()) << info.result.stderr_text;
  json doc = json::parse(info.result.stdout_text);
  ASSERT_EQ(doc["layers"].size(), 1u);
  const json& layer = doc["layers"][0];
  std::vector<std::string> fields;
  for (const auto& f : layer["fields"]) fields.push_back(f["name"]);
  // pop is still present although the request asked to drop it.
  EXPECT_EQ(fields, (std::vector<std::string>{"title", "pop", "pop2"}));
  EXPECT_EQ(layer["featureCount"], 3);
  const json& geom = layer["geometryFields"][0];
  EXPECT_EQ(geom["type"], "Polygon");
  EXPECT_EQ(geom["coordinateSystem"]["projjson"]["id"]["code"], 3857);
  // The first remaining feature is b: 20 * 2 gives 40, which reads back as 40.0.
  EXPECT_EQ(layer["features"][0]["properties"]["pop2"], 40.0);
}

TEST_F(JobTransformsTest, StoredTransformCheckedAndPreviewed) {
  SharedJob job = Upload("roads.geojson", RoadsGeoJSON());
  ASSERT_NE(job, nullptr);
  // Reproject on a vector dataset is refused, and the check at 490 confirms the refusal leaves the
  // stored transform at its default.
  auto refused = service_->SetWorkspaceTransform(
      call_, job->id, {.operations = OpsText({{.type = "reproject", .target_crs = "EPSG:4326"}})});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "invalid_transformation");
  EXPECT_EQ(refused.error().details(), (json{{"operation", "reproject"}}));
  EXPECT_EQ(*service_->GetWorkspaceTransform(call_, job->id), WorkspaceTransform{});

  // Without a stored transform the table is the plain one.
  auto plain = service_->TransformDataPreview(call_, job->id, {});
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(plain->table.rows.size(), 4u);
  EXPECT_EQ(plain->table.rows[0]["name"], "a");

  ASSERT_TRUE(service_->SetWorkspaceTransform(call_, job->id, {.operations = OpsText(kStoredPlan)}));
  // The stored plan is applied to the table preview with a limit of 2: title "b" comes first
  // because a fails the filter, kind is gone and pop2 is typed Real.
  auto table = service_->TransformDataPreview(call_, job->id, {.limit = 2});
  ASSERT_TRUE(table.has_value()) << table.error().Text();
  json j = ToJSON(*table);
  std::vector<std::string> fields;
  for (const auto& f : j["fields"]) fields.push_back(f["name"]);
  EXPECT_EQ(fields, (std::vector<std::string>{"title", "pop", "pop2", "geometry"}));
  EXPECT_EQ(j["fields"][2]["type"], "Real");
  ASSERT_EQ(j["rows"].size(), 2u);
  EXPECT_EQ(j["rows"][0]["title"], "b");
  EXPECT_FALSE(j["rows"][0].contains("kind"));
  // In the table preview the geometry column holds the geometry type name, POLYGON after the
  // buffer.
  EXPECT_EQ(j["rows"][0]["geometry"], "POLYGON");
  EXPECT_EQ(j["row_count"], 4);
  EXPECT_EQ(j["truncated"], true);
  // The transformed preview is written to work/preview under a name built from the layer name.
  EXPECT_TRUE(std::filesystem::exists(job->dir + "/work/preview/transform-roads.geojson"));

  // The stored plan on the map: original and result views.
  auto map = service_->TransformSpatialPreview(call_, job->id, "");
  ASSERT_TRUE(map.has_value()) << map.error().Text();
  EXPECT_TRUE(map->compare);
  ASSERT_TRUE(map->result.has_value());
  EXPECT_EQ(map->original->feature_count, 4);
  EXPECT_EQ(map->result->feature_count, 3);
  EXPECT_EQ(map->source_crs, "EPSG:27700");

  auto other = service_->TransformDataPreview(call_, job->id, {.layer = "streets"});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "A requested layer is not in this dataset.");
}

// The file declares EPSG:27700, so the EPSG:2154 passed in is ignored; the preview comes back in
// EPSG:4326 with an extent around London.
TEST_F(JobTransformsTest, MapPreviewComesBackInWGS84) {
  SharedJob job = Upload("roads.geojson", RoadsGeoJSON());
  ASSERT_NE(job, nullptr);
  auto preview = service_->Preview(call_, job->id, "", "EPSG:2154");
  ASSERT_TRUE(preview.has_value()) << preview.error().Text();
  EXPECT_EQ(preview->crs, "EPSG:4326");
  EXPECT_EQ(preview->feature_count, 4);
  ASSERT_EQ(preview->extent.size(), 4u);
  EXPECT_GT(preview->extent[0], -0.5);  // longitude
  EXPECT_LT(preview->extent[2], 0.5);
  EXPECT_GT(preview->extent[1], 51.3);  // latitude
  EXPECT_LT(preview->extent[3], 51.7);
  // A file CRS wins: the declaration is ignored and not stored.
  EXPECT_EQ(Service::Snapshot(*job).preview_crs, "");

  // An ad-hoc filter of pop < 25 keeps a and b. The original view's bounds fall in the same
  // latitude range, so it is in WGS84 too.
  auto spatial = service_->SpatialPreview(
      call_, job->id, {.operations = {{.type = "filter_rows", .column = "pop", .op = "<", .value = "25"}}});
  ASSERT_TRUE(spatial.has_value()) << spatial.error().Text();
  EXPECT_EQ(spatial->result->preview_feature_count, 2);
  auto bounds = gdal::GeoJSONBounds(spatial->original->geojson);
  ASSERT_TRUE(bounds.has_value());
  EXPECT_GT((*bounds)[1], 51.3);
  EXPECT_LT((*bounds)[3], 51.7);

  // "Roads" differs from the layer "roads" only in case and is still refused, with the requested
  // name in the details.
  auto table = service_->DataPreview(call_, job->id, {.layer = "Roads"});
  ASSERT_FALSE(table.has_value());
  EXPECT_EQ(table.error().details(), (json{{"layer", "Roads"}}));
}

// Clipping 200 to 600 m on 100 m cells leaves 4 columns and writes work/transform_clip.tif; the
// outline preview that follows is not sampled.
TEST_F(JobTransformsTest, RasterClipPreviewAndClipGeometryRoundTrip) {
  SharedJob job = Upload("grid.tif", RasterBytes());
  ASSERT_NE(job, nullptr);
  auto clipped = service_->RasterTransformPreview(
      call_, job->id, {{.type = "clip", .min_x = 200, .min_y = 200, .max_x = 600, .max_y = 600}});
  ASSERT_TRUE(clipped.has_value()) << clipped.error().Text();
  EXPECT_FALSE(clipped->unchanged);
  ASSERT_TRUE(clipped->inspection.has_value());
  EXPECT_EQ(clipped->inspection->width, 4);
  EXPECT_TRUE(std::filesystem::is_regular_file(job->dir + "/work/transform_clip.tif"));
  auto outline = service_->Preview(call_, job->id, "", "");
  ASSERT_TRUE(outline.has_value()) << outline.error().Text();
  EXPECT_FALSE(outline->sampled);

  // The table preview accepts only vector and tabular datasets, so the raster is refused.
  auto vector_only = service_->DataPreview(call_, job->id, {});
  ASSERT_FALSE(vector_only.has_value());
  EXPECT_EQ(vector_only.error().message(), "Data preview is available for vector and tabular datasets.");

  // The bbox is drawn in display degrees and converted to the source CRS, EPSG:3857. There, 0.001
  // degrees of longitude at the equator is about 111.32 m. A bbox kind returns no WKT.
  const std::vector<double> drawn = {0.001, 0.002, 0.004, 0.005};
  auto to_source = service_->TransformGeometry(call_, job->id, {.bbox = drawn});
  ASSERT_TRUE(to_source.has_value()) << to_source.error().Text();
  EXPECT_EQ(to_source->source_crs, "EPSG:3857");
  EXPECT_EQ(to_source->kind, "bbox");
  EXPECT_TRUE(to_source->wkt.empty());
  EXPECT_NEAR(*to_source->min_x, 111.32, 0.01);  // metres at the equator
  // Converting back, the direction " TO_DISPLAY " is accepted after trimming and case folding.
  // Asking for the polygon kind adds WKT and display GeoJSON, and the bbox matches the drawn one
  // to 1e-6.
  auto back = service_->TransformGeometry(
      call_, job->id,
      {.bbox = {*to_source->min_x, *to_source->min_y, *to_source->max_x, *to_source->max_y},
       .direction = " TO_DISPLAY ", .kind = "polygon"});
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_NEAR(*back->min_x, drawn[0], 1e-6);
  EXPECT_NEAR(*back->min_y, drawn[1], 1e-6);
  EXPECT_NEAR(*back->max_x, drawn[2], 1e-6);
  EXPECT_NEAR(*back->max_y, drawn[3], 1e-6);
  EXPECT_FALSE(back->wkt.empty());
  EXPECT_FALSE(back->display_geojson.empty());

  // "display" is neither to_source nor to_display and is refused.
  auto bad = service_->TransformGeometry(call_, job->id, {.bbox = drawn, .direction = "display"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Geometry conversion direction must be to_source or to_display.");

  // No operations: the view files go and the outline is the source's again.
  auto cleared = service_->RasterTransformPreview(call_, job->id, {});
  ASSERT_TRUE(cleared.has_value()) << cleared.error().Text();
  EXPECT_TRUE(cleared->unchanged);
  EXPECT_FALSE(std::filesystem::exists(job->dir + "/work/transform_clip.tif"));
}

// With a stored reproject to EPSG:4326, a conversion targeting EPSG:32631 clashes and reports both
// CRSs. Requesting "epsg:4326" matches despite the case; the output is EPSG:4326 and the reproject
// step leaves work/transform_reproject.tif behind.
TEST_F(JobTransformsTest, StoredReprojectOnRasterConversion) {
  SharedJob job = Upload("grid.tif", RasterBytes());
  ASSERT_NE(job, nullptr);
  auto stored = service_->SetWorkspaceTransform(
      call_, job->id, {.operations = OpsText({{.type = "reproject", .target_crs = "EPSG:4326"}})});
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();

  JobOutcome clash = service_->Convert(call_, job->id, "", nullptr,
                                       {.output_format = "GTiff", .target_crs = "EPSG:32631"});
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error->details(), (json{{"transform_crs", "EPSG:4326"}, {"convert_crs", "EPSG:32631"}}));

  // The same CRS in the request is left to the reproject step.
  JobOutcome out = service_->Convert(call_, job->id, "", nullptr,
                                     {.output_format = "GTiff", .target_crs = "epsg:4326"});
  ASSERT_TRUE(out.ok()) << out.error->Text();
  auto container = gdal::WorkspacePath(job->dir, job->output_path);
  ASSERT_TRUE(container.has_value());
  gdal::ToolRun info = g_runtime->Tool(call_.ctx(), job->dir, "gdalinfo", {"-json", *container});
  ASSERT_TRUE(info.ok()) << info.result.stderr_text;
  json doc = json::parse(info.result.stdout_text);
  EXPECT_EQ(doc["stac"]["proj:epsg"], 4326);
  EXPECT_TRUE(std::filesystem::is_regular_file(job->dir + "/work/transform_reproject.tif"));
}

// The CSV has WKT points but no CRS, so the preview fails with unknown_crs for layer "sites". A
// bare "2154" is refused and nothing is stored. "epsg:2154" is accepted and stored as "EPSG:2154".
TEST_F(JobTransformsTest, DeclaredCRSSticksToTheJob) {
  SharedJob job = Upload("sites.csv", "id,WKT\n1,\"POINT (700000 6600000)\"\n2,\"POINT (701000 6601000)\"\n");
  ASSERT_NE(job, nullptr);
  auto unknown = service_->Preview(call_, job->id, "", "");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code(), "unknown_crs");
  EXPECT_EQ(unknown.error().details()["layer"], "sites");

  auto bare = service_->Preview(call_, job->id, "", "2154");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().code(), "invalid_target_crs");
  EXPECT_EQ(Service::Snapshot(*job).preview_crs, "");

  auto declared = service_->Preview(call_, job->id, "", "epsg:2154");
  ASSERT_TRUE(declared.has_value()) << declared.error().Text();
  EXPECT_EQ(Service::Snapshot(*job).preview_crs, "EPSG:2154");
  ASSERT_EQ(declared->extent.size(), 4u);
  EXPECT_NEAR(declared->extent[0], 3.0, 0.1);  // Lambert-93 origin area, near Paris
  EXPECT_NEAR(declared->extent[1], 46.5, 0.1);

  // Later previews use the stored declaration without being told again.
  auto later = service_->SpatialPreview(call_, job->id, {});
  ASSERT_TRUE(later.has_value()) << later.error().Text();
  EXPECT_EQ(later->source_crs, "EPSG:2154");
  EXPECT_FALSE(later->compare);
  EXPECT_EQ(later->original->preview_feature_count, 2);
}

}  // namespace
}  // namespace mirelo::jobs
