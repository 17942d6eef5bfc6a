// Model and recipe operations accepted when malformed or normalised wrongly.
#include "transform/model_ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jsonx/marshal.h"

namespace mirelo::transform {
namespace {

using V = std::vector<std::string>;

// Renders code, message and details (or "-" when there are none) as one string, so each refusal is
// compared whole in one assertion.
std::string Failure(const encerr::Error& e) {
  return e.code() + " | " + e.message() + " | " + (e.has_details() ? e.details().dump() : "-");
}

std::string Ops(const std::vector<Operation>& ops) {
  return *jsonx::Marshal(OperationsToJSON(ops));
}

// The field names "Name" and "pop" have different letter case so that canonicalisation is visible.
// Cases pass EPSG:4326 to reach the refusal of metres under a geographic CRS.
Schema Layer(std::string crs = "EPSG:3857") {
  Schema s;
  s.layer = "l";
  s.fields = {{"Name", "String"}, {"pop", "Integer"}};
  s.geom_field = "geom";
  s.geometry_type = "Polygon";
  s.crs = std::move(crs);
  return s;
}

// Keys are matched case-insensitively ("Operations", "COLUMN"), and unknown keys such as "extra"
// and "note" are ignored. An answer with only a question gives no operations. Prose, a string
// distance, a string flag and an operations object instead of an array must all fail.
TEST(UnmarshalParseResultTest, Answers) {
  auto ops = UnmarshalParseResult(
      R"j({"Operations":[{"type":"drop_column","COLUMN":"a","extra":1}],"note":"x"})j");
  ASSERT_TRUE(ops) << ops.error().Text();
  ASSERT_EQ(ops->operations.size(), 1u);
  EXPECT_EQ(ops->operations[0].column, "a");
  EXPECT_FALSE(ops->needs_clarification);

  auto question = UnmarshalParseResult(
      R"j({"needs_clarification":true,"question":"Which column?"})j");
  ASSERT_TRUE(question);
  EXPECT_TRUE(question->operations.empty());
  EXPECT_TRUE(question->needs_clarification);
  EXPECT_EQ(question->question, "Which column?");

  EXPECT_FALSE(UnmarshalParseResult("Sure! Here are the steps."));
  EXPECT_FALSE(UnmarshalParseResult(R"j({"operations":[{"type":"buffer","distance":"5"}]})j"));
  EXPECT_FALSE(UnmarshalParseResult(R"j({"needs_clarification":"yes"})j"));
  EXPECT_FALSE(UnmarshalParseResult(R"j({"operations":{"type":"clip"}})j"));
}

// The expected output traces each rule. " drop_column " with "NAME" becomes drop_column on "Name".
// Simplify units "Metres" become "meters" and an absent preserve_topology becomes true. A blank
// clip mode becomes "bbox". The expression filter is trimmed and its mode lower-cased. The simple
// filter "POP" "==" becomes pop "=" and loses its stray expression and target_column. Compute
// names and expression are trimmed. Keep columns are canonicalised with the unknown "nosuch" kept.
// The rename's source is matched to the schema while its target "Population" is left alone.
TEST(PrepareLLMOperationsTest, NormalisedForms) {
  auto out = PrepareLLMOperations(
      {{.type = " drop_column ", .column = "NAME"},
       {.type = "simplify", .tolerance = 1, .units = "Metres"},
       {.type = "clip", .mode = " ", .min_x = 0, .min_y = 0, .max_x = 1, .max_y = 1},
       {.type = "filter_rows", .expression = " pop > 1 ", .mode = "Expression "},
       {.type = "filter_rows", .column = "POP", .op = "==", .value = "5",
        .expression = "ignored", .target_column = "gone"},
       {.type = "compute_column", .expression = " pop * 2 ", .target_column = " d "},
       {.type = "keep_columns", .columns = {" pop ", "d", "nosuch"}},
       {.type = "rename_column", .from = "pop ", .to = "Population"}},
      Layer());
  // On failure, the whole error is printed so a wrong refusal is visible.
  ASSERT_TRUE(out) << Failure(out.error());
  EXPECT_EQ(Ops(*out),
            R"j([{"column":"Name","type":"drop_column"},)j"
            R"j({"preserve_topology":true,"tolerance":1,"type":"simplify","units":"meters"},)j"
            R"j({"max_x":1,"max_y":1,"min_x":0,"min_y":0,"mode":"bbox","type":"clip"},)j"
            R"j({"expression":"pop \u003e 1","mode":"expression","type":"filter_rows"},)j"
            R"j({"column":"pop","operator":"=","type":"filter_rows","value":"5"},)j"
            R"j({"expression":"pop * 2","target_column":"d","type":"compute_column"},)j"
            R"j({"columns":["pop","d","nosuch"],"type":"keep_columns"},)j"
            R"j({"from":"pop","to":"Population","type":"rename_column"}])j");
}

// Each case gives the operation list, the layer CRS and the exact rendered error. A type must
// match exactly, so "Drop_Column" is refused. reproject is not accepted from the model even though
// recipes allow it. In the two validation cases, keep_columns is not counted, so the rename at
// input position 2 is reported as step 1.
TEST(PrepareLLMOperationsTest, Refusals) {
  struct Case {
    std::vector<Operation> ops;
    std::string schema_crs;
    std::string want;
  } cases[] = {
      {{}, "EPSG:3857", "invalid_parameter | No supported operations were produced. | -"},
      {{{.type = "Drop_Column", .column = "Name"}}, "EPSG:3857",
       "invalid_parameter | Unsupported operation \"Drop_Column\". | "
       "{\"operation\":\"Drop_Column\",\"step\":0}"},
      {{{.type = "drop_column", .column = "Name"}, {.type = "reproject", .target_crs = "EPSG:4326"}},
       "EPSG:3857",
       "invalid_parameter | Unsupported operation \"reproject\". | "
       "{\"operation\":\"reproject\",\"step\":1}"},
      {{{.type = " "}}, "EPSG:3857", "invalid_parameter | An operation is missing a type. | {\"step\":0}"},
      {{{.type = "keep_columns"}, {.type = "keep_columns"}}, "EPSG:3857",
       "invalid_parameter | Only one keep_columns operation is allowed. | {\"step\":1}"},
      {{{.type = "filter_rows", .column = "pop", .op = "like", .value = "1"}}, "EPSG:3857",
       "invalid_parameter | unsupported filter operator \"like\" | "
       "{\"operation\":\"filter_rows\",\"step\":0}"},
      {{{.type = "buffer", .distance = 5, .units = "metres"}}, "EPSG:4326",
       "invalid_parameter | Metres cannot be used with geographic CRS EPSG:4326. Distances "
       "would be treated as degrees. Use source CRS units (degrees) or reproject in Convert "
       "first. | {\"crs\":\"EPSG:4326\",\"step\":0,\"units\":\"meters\"}"},
      // Validation counts steps without the keep_columns step.
      {{{.type = "keep_columns", .columns = {"Name"}}, {.type = "trim_whitespace", .column = "Name"},
        {.type = "drop_column", .column = "nosuch"}},
       "EPSG:3857",
       "invalid_parameter | Column \"nosuch\" is not in the dataset. | {\"column\":\"nosuch\"}"},
      {{{.type = "keep_columns", .columns = {"Name"}}, {.type = "trim_whitespace", .column = "Name"},
        {.type = "rename_column", .from = "nosuch", .to = "x"}},
       "EPSG:3857",
       "invalid_parameter | Column \"nosuch\" is not in the dataset. | "
       "{\"column\":\"nosuch\",\"step\":1}"},
  };
  // Each case must fail, and the rendered error (code, message and details) must match exactly.
  for (const auto& c : cases) {
    auto out = PrepareLLMOperations(c.ops, Layer(c.schema_crs));
    ASSERT_FALSE(out) << c.want;
    EXPECT_EQ(Failure(out.error()), c.want);
  }
}

// Without a layer, no names are canonicalised, only trimmed. keep_columns disappears, and fields
// that do not belong to a type are dropped (drop_column's expression, the simple compute's mode,
// the empty replace). Values are normalised: "crs" and "" units become "source", " Float " becomes
// "Float", " epsg:3857 " becomes "EPSG:3857", and "Near" becomes "nearest". replace_text's find
// keeps its spaces.
TEST(PrepareRecipeOperationsTest, NormalisedWithoutALayer) {
  auto out = PrepareRecipeOperations(
      {{.type = " drop_column ", .column = " a ", .expression = "dropped"},
       {.type = "keep_columns", .columns = {"x"}},
       {.type = "simplify", .tolerance = 2, .units = "crs"},
       {.type = "buffer", .distance = -3, .units = "", .quadrant_segments = 4},
       {.type = "clip", .min_x = 0, .min_y = 0, .max_x = 1, .max_y = 1, .geometry = "ignored?"},
       {.type = "compute_column", .expression = " a + 1 ", .target_column = " t ", .mode = "simple"},
       {.type = "compute_column", .expression = " lower(a) ", .target_column = "u", .mode = " EXPRESSION"},
       {.type = "filter_rows", .column = " a ", .op = "IN", .values = {"x", " y", "x"}},
       {.type = "convert_type", .column = "a", .target_type = " Float "},
       {.type = "reproject", .target_crs = " epsg:3857 "},
       {.type = "resample", .method = "Near", .resolution_x = 10, .keep_square = false},
       {.type = "rename_column", .from = " a ", .to = " b "},
       {.type = "replace_text", .column = "b", .find = " x ", .replace = ""}});
  ASSERT_TRUE(out) << Failure(out.error());
  EXPECT_EQ(Ops(*out),
            R"j([{"column":"a","type":"drop_column"},)j"
            R"j({"preserve_topology":true,"tolerance":2,"type":"simplify","units":"source"},)j"
            R"j({"distance":-3,"quadrant_segments":4,"type":"buffer","units":"source"},)j"
            R"j({"geometry":"ignored?","max_x":1,"max_y":1,"min_x":0,"min_y":0,"mode":"bbox","type":"clip"},)j"
            R"j({"expression":"a + 1","target_column":"t","type":"compute_column"},)j"
            R"j({"expression":"lower(a)","mode":"expression","target_column":"u","type":"compute_column"},)j"
            R"j({"column":"a","operator":"in","type":"filter_rows","values":["x","y"]},)j"
            R"j({"column":"a","target_type":"Float","type":"convert_type"},)j"
            R"j({"target_crs":"EPSG:3857","type":"reproject"},)j"
            R"j({"keep_square":false,"method":"nearest","resolution_x":10,"type":"resample"},)j"
            R"j({"from":"a","to":"b","type":"rename_column"},)j"
            R"j({"column":"b","find":" x ","type":"replace_text"}])j");
}

TEST(PrepareRecipeOperationsTest, Refusals) {
  // Exactly 100 operations is the limit and passes.
  std::vector<Operation> hundred(100, Operation{.type = "drop_column", .column = "a"});
  EXPECT_TRUE(PrepareRecipeOperations(hundred));
  // The extra keep_columns step is skipped later, but it still counts toward the limit, which
  // makes 101.
  hundred.push_back(Operation{.type = "keep_columns"});
  struct Case {
    std::vector<Operation> ops;
    // Refusals carry the step's input position and type in the details. The size and emptiness
    // refusals carry no details, shown as "-".
    std::string want;
  } cases[] = {
      {hundred, "invalid_parameter | A recipe cannot contain more than 100 transformations. | -"},
      {{}, "invalid_parameter | A recipe needs at least one transformation. | -"},
      {{{.type = "keep_columns"}}, "invalid_parameter | A recipe needs at least one transformation. | -"},
      {{{.type = "Drop_Column", .column = "a"}},
       "invalid_parameter | Unsupported operation \"Drop_Column\". | "
       "{\"operation\":\"Drop_Column\",\"step\":0}"},
      {{{.type = "sql"}},
       "invalid_parameter | Unsupported operation \"sql\". | {\"operation\":\"sql\",\"step\":0}"},
      {{{.type = "trim_whitespace", .column = "a"}, {.type = "drop_column", .column = " "},
        {.type = "trim_whitespace", .column = "a"}},
       "invalid_parameter | drop_column requires column | {\"operation\":\"drop_column\",\"step\":1}"},
      {{{.type = "buffer", .distance = 5, .units = "m"}},
       "invalid_parameter | Metres cannot be used because the source CRS is unknown. Use source "
       "CRS units, or set a CRS in Convert first. | {\"operation\":\"buffer\",\"step\":0}"},
      {{{.type = "simplify"}},
       "invalid_parameter | Simplify requires a tolerance. | {\"operation\":\"simplify\",\"step\":0}"},
      {{{.type = "rename_column", .from = "a", .to = "-b"}},
       "invalid_parameter | column name \"-b\" is not a valid identifier | "
       "{\"operation\":\"rename_column\",\"step\":0}"},
      {{{.type = "compute_column", .expression = "a b", .target_column = "t", .mode = "expression"}},
       "invalid_parameter | invalid expression: unexpected token \"b\" | "
       "{\"operation\":\"compute_column\",\"step\":0}"},
      {{{.type = "filter_rows", .mode = "expression"}},
       "invalid_parameter | filter_rows expression is required | "
       "{\"operation\":\"filter_rows\",\"step\":0}"},
      {{{.type = "convert_type", .column = "a", .target_type = "bool"}},
       "invalid_parameter | unsupported convert_type target \"bool\" | "
       "{\"operation\":\"convert_type\",\"step\":0}"},
      {{{.type = "reproject", .target_crs = "WGS84"}},
       "invalid_parameter | The CRS must be an EPSG code such as EPSG:4326. | "
       "{\"operation\":\"reproject\",\"step\":0}"},
      {{{.type = "resample", .method = "average", .resolution_x = 1}},
       "invalid_parameter | Resample method must be nearest, bilinear, or cubic. | "
       "{\"operation\":\"resample\",\"step\":0}"},
  };
  // Each case must be refused, with code, message and details compared as one string.
  for (const auto& c : cases) {
    auto out = PrepareRecipeOperations(c.ops);
    ASSERT_FALSE(out) << c.want;
    EXPECT_EQ(Failure(out.error()), c.want);
  }
}

// Cleaning trims, drops blanks and removes case-insensitive duplicates, keeping the first
// spelling. An empty list stays an empty list, and an absent list stays absent.
TEST(PrepareRecipeOutputFieldsTest, Cleaning) {
  EXPECT_EQ(PrepareRecipeOutputFields(V{" a", "A", "", "b "}), (V{"a", "b"}));
  EXPECT_EQ(PrepareRecipeOutputFields(V{}), V{});
  EXPECT_EQ(PrepareRecipeOutputFields(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace mirelo::transform
