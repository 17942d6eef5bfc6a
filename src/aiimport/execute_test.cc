// Whole plans over small files of the shapes AI import exists for, the
// stage record of a run, its coded failures and the written file.
#include "aiimport/execute.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aiimport/steps.h"

namespace mirelo::aiimport {
namespace {

using nlohmann::json;

// Each character as a zero-padded decimal code, joined by sep.
std::string Encode(std::string_view text, int width, std::string_view sep) {
  // Builds the coordinate strings the decode steps are tested against. With width 4 and separator
  // "1", the text "-0" becomes "004510048", because '-' is code 45 and '0' is code 48.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i > 0) out += sep;
    std::string code = std::to_string(static_cast<int>(text[i]));
    out += std::string(static_cast<size_t>(width) - code.size(), '0') + code;
  }
  return out;
}

Plan PlanOf(std::string_view text) {
  auto plan = UnmarshalPlan(text);
  // gtest evaluates the streamed message only when the expectation fails, so error() is read only
  // when parsing produced no plan.
  EXPECT_TRUE(plan.has_value()) << plan.error().Text();
  // On a parse failure the test records it and continues with an empty plan, so later assertions
  // report the failure instead of reading a missing value.
  return plan.value_or(Plan{});
}

// Wraps an operations array in the version-1 text-to-geojson envelope and sends it through the
// same JSON parsing a real plan gets, instead of filling a Plan by hand.
Plan OpsPlan(json ops) {
  return PlanOf(json{{"version", 1}, {"input_kind", "text"}, {"output_kind", "geojson"},
                     {"operations", std::move(ops)}}
                    .dump());
}

// The script stacks the obstacles a decode plan must get past: a leading byte-order mark, a var
// assignment ending in a semicolon, single-quoted strings with an escaped quote, markup characters
// in a property, a one-element array around the collection, and both coordinates as character-code
// strings.
std::string Script(std::string_view sep) {
  const std::string x = Encode("-0.1275", 4, sep);
  const std::string y = Encode("51.507", 4, sep);
  return "\xEF\xBB\xBFvar data = [{'type': 'FeatureCollection', 'features': [{'type': 'Feature', "
         "'properties': {'name': 'O\\'Neil <&>', 'pop': 8900000}, 'geometry': {'type': 'Point', "
         "'coordinates': ['" + x + "', '" + y + "']}}]}];\n";
}

// Five steps in order: strip the assignment, take the array's first element, decode the code
// strings, turn the decoded text into numbers, and wrap the result as a FeatureCollection. Only
// the decoder object varies.
json DecodePlanOps(json decoder) {
  return json::array({{{"op", "extract_javascript_assignment"}},
                      {{"op", "select_json_path"}, {"path", "$[0]"}},
                      {{"op", "decode_geometry_coordinates"}, {"decoder", std::move(decoder)}},
                      {{"op", "coerce_coordinates_to_number"}},
                      {{"op", "as_feature_collection"}}});
}

TEST(ExecuteTest, ScriptWithCharacterCodeCoordinates) {
  struct Case {
    std::string sep;
    json decoder;
  } cases[] = {
      {"1", {{"type", "decimal_character_codes"}, {"width", 4}, {"separator", "1"}}},
      {"", {{"type", "decimal_character_codes"}}},
      {" ", {{"type", "decimal_character_codes"}, {"parameters", {{"separator", " "}}}}},
  };
  // All three decoders must give the same output: width and separator as top-level fields, nothing
  // set (Script("") then simply concatenates four-digit codes), and the separator given under
  // "parameters".
  for (const auto& c : cases) {
    auto out = Execute(Script(c.sep), OpsPlan(DecodePlanOps(c.decoder)));
    ASSERT_TRUE(out.has_value()) << c.sep << ": " << out.error().Text() << " "
                                 << out.error().details().dump();
    EXPECT_EQ(*out,
              R"({"features":[{"geometry":{"coordinates":[-0.1275,51.507],"type":"Point"},)"
              R"("properties":{"name":"O'Neil \u003c\u0026\u003e","pop":8900000},"type":"Feature"}],)"
              R"("type":"FeatureCollection"})");
  }
}

TEST(ExecuteTest, HTMLPageAndNestedAPIAnswer) {
  const std::string html =
      "<html><body><h1>Stations</h1><script>window.stations = "
      R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"id":"a"},)"
      R"("geometry":{"type":"Point","coordinates":[1.5,2]}}]};</script></body></html>)";
  // extract_json starts at the first brace inside the page, so the HTML and script text around the
  // object are dropped. One step plus the closing stage makes two records, and the closing one is
  // numbered 1, right after the last step.
  auto run = ExecuteWithStages(html, OpsPlan({{{"op", "extract_json"}}}));
  ASSERT_FALSE(run.error) << run.error->Text();
  ASSERT_EQ(run.stages.size(), 2u);
  EXPECT_EQ(run.stages[0].detail, "FeatureCollection features=1");
  EXPECT_EQ(run.stages[1].op, "serialize_geojson");
  EXPECT_EQ(run.stages[1].step, 1);
  EXPECT_EQ(run.stages[1].detail, "FeatureCollection");

  const std::string api =
      R"({"status":"ok","result data":{"items":[{"type":"Feature","properties":{"v":"7"},)"
      R"("geometry":{"type":"LineString","coordinates":[["1","2"],[" 3 ","4e1"]]}}]}})";
  // The key containing a space needs the bracketed path form. The strings " 3 " and "4e1" check
  // that coercion trims blanks and reads exponents, giving 3 and 40.
  auto out = Execute(api, OpsPlan({{{"op", "select_json_path"}, {"path", "$['result data'].items"}},
                                   {{"op", "coerce_coordinates_to_number"}},
                                   {{"op", "as_feature_collection"}}}));
  ASSERT_TRUE(out.has_value()) << out.error().details().dump();
  const json fc = json::parse(*out);
  EXPECT_EQ(fc["features"][0]["geometry"]["coordinates"], json::parse("[[1,2],[3,40]]"));
  // Properties are never coerced.
  EXPECT_EQ(fc["features"][0]["properties"]["v"], "7");
}

// Failures inside a step carry step, operation and a cause prefixed with the step index and name.
// Failures found after all steps, as in the bare number and leftover strings cases, carry only a
// cause.
TEST(ExecuteTest, FailuresNameTheStep) {
  // The byte-order mark case fails because select_json_path parses strictly. In "still encoded"
  // the coordinate is encoded twice, so one width-2 decoding still leaves a string of digit codes.
  // "deep nesting" opens 5000 arrays against a limit of 256.
  struct Case {
    std::string name;
    std::string input;
    json ops;
    json details;
  } cases[] = {
      {"not json", "station  lat  lon", {{{"op", "select_json_path"}, {"path", "$"}}},
       {{"step", 0}, {"operation", "select_json_path"},
        {"cause", "normalization op 0 select_json_path failed: source is not valid JSON"}}},
      {"blank", " \n ", {{{"op", "select_json_path"}}},
       {{"step", 0}, {"operation", "select_json_path"},
        {"cause", "normalization op 0 select_json_path failed: source is empty"}}},
      {"byte-order mark", "\xEF\xBB\xBF{\"type\":\"Point\"}", {{{"op", "select_json_path"}}},
       {{"step", 0}, {"operation", "select_json_path"},
        {"cause", "normalization op 0 select_json_path failed: source is not valid JSON"}}},
      {"numbers selected", "[1,2]", {{{"op", "select_json_path"}}},
       {{"step", 0}, {"operation", "select_json_path"},
        {"cause", "normalization op 0 select_json_path failed: result is not a GeoJSON-like object"}}},
      {"missing key at step 1", R"({"a":{}})",
       {{{"op", "extract_json"}}, {{"op", "select_json_path"}, {"path", "$.a.b"}}},
       {{"step", 1}, {"operation", "select_json_path"},
        {"cause", "normalization op 1 select_json_path failed: path key \"b\" not found"}}},
      {"bare number", "var x = 42;", {{{"op", "extract_javascript_assignment"}}},
       {{"cause", "normalized value is not GeoJSON"}}},
      {"strings left", R"({"type":"Point","coordinates":["1.5","2"]})",
       {{{"op", "extract_json"}}},
       {{"cause", "feature 0: coordinates remain strings after normalization at geometry.coordinates[0]"}}},
      {"still encoded", R"({"type":"Point","coordinates":[")" + Encode(Encode("1234567", 4, ""), 2, "") + R"(",2]})",
       {{{"op", "extract_json"}},
        {{"op", "decode_geometry_coordinates"},
         {"decoder", {{"type", "decimal_character_codes"}, {"width", 2}}}}},
       {{"step", 1}, {"operation", "decode_geometry_coordinates"},
        {"cause", "normalization op 1 decode_geometry_coordinates failed: encoded coordinate "
                  "strings remain at feature 0 geometry.coordinates[0]"}}},
      {"bad codes", R"({"type":"Point","coordinates":["00a9","2"]})",
       {{{"op", "extract_json"}},
        {{"op", "decode_geometry_coordinates"}, {"decoder", {{"type", "decimal_character_codes"}}}}},
       {{"step", 1}, {"operation", "decode_geometry_coordinates"},
        {"cause", "normalization op 1 decode_geometry_coordinates failed: invalid decimal "
                  "character-code sequence at feature 0 geometry.coordinates[0]: encoded "
                  "coordinate is not decimal character codes"}}},
      {"not a number", R"({"type":"Point","coordinates":["x","2"]})",
       {{{"op", "extract_json"}}, {{"op", "coerce_coordinates_to_number"}}},
       {{"step", 1}, {"operation", "coerce_coordinates_to_number"},
        {"cause", "normalization op 1 coerce_coordinates_to_number failed: feature 0 "
                  "geometry.coordinates[0]: coordinate \"x\" is not numeric"}}},
      {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), {{{"op", "extract_json"}}},
       {{"step", 0}, {"operation", "extract_json"},
        {"cause", "normalization op 0 extract_json failed: JSON nesting exceeds the limit of 256 "
                  "levels"}}},
  };
  for (const auto& c : cases) {
    auto run = ExecuteWithStages(c.input, OpsPlan(c.ops));
    ASSERT_TRUE(run.error) << c.name;
    EXPECT_EQ(run.error->code(), kCodeFailed) << c.name;
    EXPECT_EQ(run.error->details(), c.details) << c.name;
    // Every failing run still records the failed stage last with ok false, and leaves geojson
    // empty.
    EXPECT_FALSE(run.stages.back().ok) << c.name;
    EXPECT_TRUE(run.geojson.empty());
  }
}

// "NaN" passes coercion because the number parser accepts the nan word. The run fails only in the
// closing stage, which is the third record and has no step in its details.
TEST(ExecuteTest, NonFiniteCoordinatesFailTheClosingStage) {
  auto run = ExecuteWithStages(R"({"type":"Point","coordinates":["NaN","1"]})",
                               OpsPlan({{{"op", "extract_json"}},
                                        {{"op", "coerce_coordinates_to_number"}}}));
  ASSERT_TRUE(run.error);
  ASSERT_EQ(run.stages.size(), 3u);
  EXPECT_EQ(run.stages[2].op, "serialize_geojson");
  EXPECT_FALSE(run.stages[2].ok);
  EXPECT_FALSE(run.error->details().contains("step"));
}

TEST(ExecuteTest, PlanIsCheckedAgainBeforeRunning) {
  // The plan is built directly and never goes through UnmarshalPlan, so the executor's own check
  // is what refuses the unknown operation: it is coded unsupported and no stage runs.
  Plan p;
  p.version = 1;
  p.operations = std::vector<Op>{{.op = "run_shell"}};
  auto run = ExecuteWithStages("{}", p);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->code(), kCodeUnsupported);
  EXPECT_TRUE(run.stages.empty());
}

TEST(ExecuteFileTest, WritesNormalizedFileAndBoundsInput) {
  // The process id keeps parallel test runs from sharing one directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("aiimport-exec-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string in = (dir / "in.js").string();
  std::ofstream(in) << Script("1");
  const Plan plan = OpsPlan(DecodePlanOps(
      {{"type", "decimal_character_codes"}, {"width", 4}, {"separator", "1"}}));
  // Two directory levels that do not exist yet, so ExecuteFile must create the parents too.
  const std::string out_dir = (dir / "normalized" / "x").string();
  ::umask(022);
  // The umask is pinned just above because creation modes are filtered by it; a stricter umask
  // would strip the group bits the checks expect.
  auto path = ExecuteFile(in, out_dir, plan);
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, out_dir + "/normalized.geojson");
  struct stat st {};
  ASSERT_EQ(::stat(out_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A second run truncates and rewrites.
  ASSERT_TRUE(ExecuteFile(in, out_dir, plan).has_value());
  // The file read back comes from the second run and still holds one feature, so rewriting
  // replaced the contents instead of appending.
  std::ifstream f(*path);
  const json fc = json::parse(f);
  EXPECT_EQ(fc["features"].size(), 1u);

  // A missing input file is a coded failure, like any step failure.
  auto missing = ExecuteFile((dir / "none").string(), out_dir, plan);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), kCodeFailed);

  // Beyond the size bound nothing is read.
  const std::string big = (dir / "big.txt").string();
  // The comma expression first creates the file through a temporary stream, then extends it to one
  // byte past the bound without writing any data. 268435456 is 256 << 20, the bound in bytes.
  ASSERT_EQ(::truncate((std::ofstream(big), big.c_str()), kMaxInputBytes + 1), 0);
  auto refused = ExecuteFile(big, out_dir, plan);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), kCodeFailed);
  EXPECT_NE(refused.error().details()["cause"].get<std::string>().find("limit of 268435456 bytes"),
            std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mirelo::aiimport
