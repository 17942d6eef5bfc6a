// Previews whose documents, summaries or row operations differ from the plan.
#include "transform/preview.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jsonx/marshal.h"

namespace mirelo::transform {
namespace {

// The capitalised "Name" exercises case-insensitive matching. The default CRS is metric, so
// distances summarise in "m".
Schema Three(std::string crs = "EPSG:3857") {
  Schema s;
  s.layer = "l";
  s.fields = {{"Name", "String"}, {"a", "Real"}, {"n", "String"}};
  s.geom_field = "geom";
  s.crs = std::move(crs);
  return s;
}

std::string Golden(const std::vector<Operation>& ops, const std::vector<Row>& rows,
                   const Schema& s = Three()) {
  return *jsonx::Marshal(PreviewToJSON(Preview(ops, rows, s)));
}

TEST(PreviewTest, GoldenDocuments) {
  // In these cases, Name → name changes only case, so nothing is added or removed and the
  // unchanged value records no change. For a → b, b is added with a null before value, but the
  // loss of a is not listed. In the convert case, d uses the converted a (2.5 → 3, then 6). Row
  // 1's 12.0 → 12 records no change in a, while row 2's 1000000 does, because only display texts
  // are compared.
  struct Case {
    std::vector<Operation> ops;
    std::vector<Row> rows;
    std::string want;
  } cases[] = {
      {{}, {},
       R"({"columns_added":null,"columns_removed":null,"operations":[],"summary":["Keep 3 of 3 fields"]})"},
      {{{.type = "rename_column", .from = "Name", .to = "name"}},
       {{{"Name", std::string("x")}}},
       R"({"columns_added":null,"columns_removed":null,"operations":[{"from":"Name","to":"name","type":"rename_column"}],"summary":["Rename Name → name"]})"},
      {{{.type = "rename_column", .from = "a", .to = "b"}},
       {{{"a", 7.5}}},
       R"({"columns_added":["b"],"columns_removed":["a"],"operations":[{"from":"a","to":"b","type":"rename_column"}],"sample_changes":[{"after":7.5,"before":null,"column":"b","row":0}],"summary":["Rename a → b"]})"},
      // A failing expression adds the column but changes no row.
      {{{.type = "compute_column", .expression = "nosuch + 1", .target_column = "total", .mode = "expression"}},
       {{{"a", 1.0}}},
       R"({"columns_added":["total"],"columns_removed":null,"operations":[{"expression":"nosuch + 1","mode":"expression","target_column":"total","type":"compute_column"}],"summary":["Compute total = nosuch + 1"]})"},
      // One change of each group on one row: the changed cell, then the added one.
      {{{.type = "convert_type", .column = "a", .target_type = "integer"},
        {.type = "compute_column", .expression = "a * 2", .target_column = " d "}},
       {{{"a", 2.5}}, {{"a", 12.0}}, {{"a", 1000000.0}}},
       R"({"columns_added":["d"],"columns_removed":null,"operations":[{"column":"a","target_type":"integer","type":"convert_type"},{"expression":"a * 2","target_column":" d ","type":"compute_column"}],"sample_changes":[{"after":3,"before":2.5,"column":"a","row":0},{"after":6,"before":null,"column":"d","row":0},{"after":24,"before":null,"column":"d","row":1},{"after":1000000,"before":1000000,"column":"a","row":2},{"after":2000000,"before":null,"column":"d","row":2}],"summary":["Convert a to integer","Compute d = a * 2"]})"},
      // A rejected row records nothing but what later steps add to it.
      {{{.type = "filter_rows", .column = "a", .op = ">", .value = "5"},
        {.type = "compute_column", .expression = "1", .target_column = "one", .mode = "expression"}},
       {{{"a", 1.0}}},
       R"({"columns_added":["one"],"columns_removed":null,"operations":[{"column":"a","operator":"\u003e","type":"filter_rows","value":"5"},{"expression":"1","mode":"expression","target_column":"one","type":"compute_column"}],"sample_changes":[{"after":1,"before":null,"column":"one","row":0}],"summary":["Filter rows: a \u003e 5","Compute one = 1"]})"},
      // Null to text, and replace_text working on the display text of null.
      {{{.type = "convert_type", .column = "n", .target_type = "text"},
        {.type = "replace_text", .column = "Name", .find = "nil", .replace = "none"}},
       {{{"n", Value()}, {"Name", Value()}}},
       R"({"columns_added":null,"columns_removed":null,"operations":[{"column":"n","target_type":"text","type":"convert_type"},{"column":"Name","find":"nil","replace":"none","type":"replace_text"}],"sample_changes":[{"after":"\u003cnone\u003e","before":null,"column":"Name","row":0},{"after":"","before":null,"column":"n","row":0}],"summary":["Convert n to text","Replace \"nil\" with \"none\" in Name"]})"},
  };
  // Each case runs against Three() with its default metric CRS.
  for (const auto& c : cases) EXPECT_EQ(Golden(c.ops, c.rows), c.want);

  // With no fields and no steps, even the summary is null.
  Schema empty;
  EXPECT_EQ(*jsonx::Marshal(PreviewToJSON(Preview({}, {}, empty))),
            R"({"columns_added":null,"columns_removed":null,"operations":[],"summary":null})");
}

// Each case pairs one step with a CRS. A bbox clip missing max_y falls back to "Clip", and the
// padded, capitalised " Geometry" still selects geometry mode. The tiny distance prints as
// 0.0000001, without an exponent.
TEST(PreviewTest, SummaryLines) {
  struct Case {
    Operation op;
    std::string crs;
    std::string line;
  } cases[] = {
      {{.type = "buffer", .distance = 10}, "EPSG:4326", "Buffer 10 degrees"},
      {{.type = "buffer", .distance = 10}, "", "Buffer 10 source CRS units"},
      {{.type = "buffer"}, "EPSG:3857", "Buffer ? m"},
      {{.type = "buffer", .distance = 1e-7}, " EPSG:2263 ", "Buffer 0.0000001 EPSG:2263 units"},
      {{.type = "simplify", .tolerance = 2.5}, "EPSG:3857", "Simplify 2.5 m · preserve topology"},
      {{.type = "simplify", .tolerance = 1500000, .preserve_topology = false}, "EPSG:3857",
       "Simplify 1500000 m"},
      {{.type = "clip", .mode = "bbox", .min_x = 0, .min_y = 0, .max_x = 1}, "EPSG:3857", "Clip"},
      {{.type = "clip", .min_x = 0, .min_y = -1, .max_x = 1, .max_y = 2}, "",
       "Clip bounding box: 0, -1 → 1, 2 · source CRS unknown"},
      {{.type = "clip", .mode = " Geometry"}, "EPSG:3857", "Clip geometry · EPSG:3857"},
      {{.type = "filter_rows", .column = "a", .op = "in", .value = "v", .values = {"x"}}, "",
       "Filter rows: a in v"},
      {{.type = "filter_rows", .column = "a", .op = "in", .values = {"x", "y"}}, "",
       "Filter rows: a in [x, y]"},
      {{.type = "filter_rows", .expression = "a > 1", .mode = "expression"}, "",
       "Filter rows: a > 1"},
      {{.type = "replace_text", .column = "c", .find = "\"q\""}, "", "Remove \"\\\"q\\\"\" from c"},
      {{.type = "keep_columns", .columns = {"a"}}, "", "Keep 1 of 3 fields"},
      {{.type = "drop_column", .column = "a"}, "", "Remove a"},
      {{.type = "trim_whitespace", .column = "a"}, "", "Trim whitespace in a"},
      {{.type = "compute_column", .target_column = " t "}, "", "Compute t"},
      {{.type = "reproject"}, "", "reproject"},
  };
  // Each step is previewed alone with no rows, so only its summary line is compared.
  for (const auto& c : cases) {
    EXPECT_EQ(Preview({c.op}, {}, Three(c.crs)).summary, std::vector<std::string>{c.line});
  }
}

TEST(PreviewTest, RowOperations) {
  Row row = {{"Name", std::string(" Ann ")}, {"code", std::string("abc")}, {"x", 2.0}};
  // Traced, "name" finds "Name" and rewrites the key as "name" with "Ann". The empty find turns
  // "abc" into "-a-b-c-", and the padded " code " then drops that cell. X is found as "x" and
  // moved to "y".
  ApplyRowOps(row, {{.type = "trim_whitespace", .column = "name"},
                    {.type = "replace_text", .column = "code", .find = "", .replace = "-"},
                    {.type = "rename_column", .from = "X", .to = " y "},
                    {.type = "drop_column", .column = " code "}});
  EXPECT_EQ(row, (Row{{"name", std::string("Ann")}, {"y", 2.0}}));

  Row keep = {{"A", 1.0}, {"b", 2.0}, {"c", 3.0}};
  // Kept keys retain their own spelling, so "A" survives as "A".
  ApplyRowOps(keep, {{.type = "keep_columns", .columns = {"a", "C"}}});
  EXPECT_EQ(keep, (Row{{"A", 1.0}, {"c", 3.0}}));

  Row filtered = {{"a", 1.0}};
  ApplyRowOps(filtered, {{.type = "filter_rows", .expression = "a > 5", .mode = "expression"}});
  EXPECT_TRUE(filtered.empty());
  Row failing = {{"a", 1.0}};
  // zz is not in the row, so the expression fails and the row is kept.
  ApplyRowOps(failing, {{.type = "filter_rows", .expression = "zz > 5", .mode = "expression"}});
  EXPECT_EQ(failing.size(), 1u);

  EXPECT_EQ(ConvertValue(-2.5, "int"), Value(int64_t{-3}));
  EXPECT_EQ(ConvertValue(std::string("12"), " Float "), Value(12.0));
  EXPECT_EQ(ConvertValue(std::string("x"), "integer"), Value(std::string("x")));
  // 1e300 is beyond the int64 range, so the string comes back unchanged.
  EXPECT_EQ(ConvertValue(std::string("1e300"), "integer"), Value(std::string("1e300")));
  EXPECT_EQ(ConvertValue(true, "string"), Value(std::string("true")));
  // An unknown target returns the value unchanged, even when it is numeric.
  EXPECT_EQ(ConvertValue(1.0, "bool"), Value(1.0));
}

TEST(PreviewTest, PaddedDropColumnIsRemovedEverywhere) {
  // The trimmed name removes a from the field list and from the row, and because vanished keys are
  // not recorded as sample changes, none appear.
  PreviewResult r = Preview({{.type = "drop_column", .column = " a "}}, {{{"a", 1.0}}}, Three());
  EXPECT_EQ(r.columns_removed, std::vector<std::string>{"a"});
  EXPECT_TRUE(r.sample_changes.empty());
}

}  // namespace
}  // namespace mirelo::transform
