// Interactive plans whose keep lists, schemas or column uses come out wrong.
#include "transform/interactive.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirelo::transform {
namespace {

using V = std::vector<std::string>;

// Three attribute fields in a fixed order (a, b, c) plus a geometry column. Every expected keep
// list below comes back in this schema spelling and order, so a case-insensitive request such as
// {"A", "C"} is expected as {"a", "c"}.
Schema ABC() {
  Schema s;
  s.layer = "l";
  s.fields = {{"a", "String"}, {"b", "String"}, {"c", "Integer"}};
  s.geom_field = "geom";
  s.geometry_type = "MultiPoint";
  return s;
}

// Builds a keep_columns step from the list as given, with no trimming or case folding, so each
// case feeds raw user spelling.
Operation Keep(V cols) { return {.type = "keep_columns", .columns = std::move(cols)}; }
Operation Drop(std::string c) { return {.type = "drop_column", .column = std::move(c)}; }

// Reduces a plan to its type names, so each case checks which steps survive normalisation and not
// their fields.
std::vector<std::string> Types(const std::vector<Operation>& ops) {
  V out;
  for (const auto& op : ops) out.push_back(op.type);
  return out;
}

// In each case, types lists the steps left after selection steps are taken out, and keep is the
// resulting keep list. It is nullopt when the selection leaves every column (all three in any
// order) or names nothing real (an unknown or blank column). An engaged empty list means only
// geometry is kept, as with Keep({}) or Keep({"geom"}).
TEST(NormalizeInteractivePlanTest, KeepListsFromSelectionSteps) {
  const Operation compute{.type = "compute_column", .expression = "c * 2", .target_column = "d"};
  const Operation rename{.type = "rename_column", .from = "a", .to = "z"};
  struct Case {
    std::vector<Operation> ops;
    V types;
    std::optional<V> keep;
  } cases[] = {
      {{Drop("b")}, {}, V{"a", "c"}},
      {{Keep({"A", "C"})}, {}, V{"a", "c"}},
      {{Keep({"a", "b", "c"})}, {}, std::nullopt},
      {{Keep({"C", "B", "A"})}, {}, std::nullopt},
      {{Drop("x")}, {}, std::nullopt},
      {{Drop(" ")}, {}, std::nullopt},
      {{Keep({"a"}), compute}, {"compute_column"}, V{"a", "d"}},
      {{rename, Keep({"a", "b"})}, {"rename_column"}, V{"z", "b"}},
      {{Keep({})}, {}, V{}},
      {{Keep({"geom"})}, {}, V{}},
      // The second drop uses b, so the first stays in the plan; the second
      // is peeled, and the resulting schema already lacks b.
      {{Drop("b"), Drop("b ")}, {"drop_column"}, std::nullopt},
  };
  // Each case must normalise without error; the error text is printed if it does not, before the
  // types and keep list are compared.
  for (const auto& c : cases) {
    auto got = NormalizeInteractivePlan(c.ops, ABC());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(Types(got->operations), c.types);
    EXPECT_EQ(got->keep, c.keep);
  }
}

// A second keep_columns is refused with the index of the offending step (2 here, the third entry).
// A dropped column that a later step still reads is refused with that later step's index (1, the
// rename).
TEST(NormalizeInteractivePlanTest, Errors) {
  auto two = NormalizeInteractivePlan({Keep({"a"}), Drop("b"), Keep({"c"})}, ABC());
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "Only one keep_columns operation is allowed.");
  EXPECT_EQ(two.error().details().dump(), R"({"step":2})");

  auto used = NormalizeInteractivePlan(
      {Drop("a"), Operation{.type = "rename_column", .from = "a", .to = "z"}}, ABC());
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().message(), "Column \"a\" is required by a later transformation.");
  EXPECT_EQ(used.error().details().dump(), R"({"column":"a","step":1})");
}

// A keep list that names every schema column, in any order, adds no step. An empty list still adds
// one keep_columns step with no columns. With no keep list, the untyped step and the existing
// keep_columns step are removed, leaving only the drop.
TEST(CombineTest, KeepListBecomesOneTrailingStep) {
  auto combined = Combine(V{"a", "c"}, {}, ABC());
  ASSERT_EQ(combined.size(), 1u);
  EXPECT_EQ(combined[0].columns, (V{"a", "c"}));
  EXPECT_TRUE(Combine(V{"c", "b", "a"}, {}, ABC()).empty());
  auto none = Combine(V{}, {}, ABC());
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].columns.empty());
  auto dropped = Combine(std::nullopt, {Operation{}, Keep({"a"}), Drop("b")}, ABC());
  EXPECT_EQ(Types(dropped), V{"drop_column"});
  // The keep list is matched against the schema after the steps.
  auto renamed = Combine(V{"Z", "zz", " ", "z"},
                         {Operation{.type = "rename_column", .from = "a", .to = "z"}}, ABC());
  // After renaming a to z, the keep list matches against the renamed schema. "Z" folds to "z", the
  // blank entry is removed, the later duplicate "z" is dropped, and the unknown "zz" is kept as
  // written: {"z", "zz"}.
  ASSERT_EQ(renamed.size(), 2u);
  EXPECT_EQ(renamed[1].columns, (V{"z", "zz"}));
}

// Buffer turns MultiPoint into MultiPolygon. Computing into " A " reuses the existing field a.
// Computing n adds a Real field, and converting c to float makes it Real. b is dropped despite its
// padded name, and the keep_columns step leaves the field list alone, so the result is exactly
// three fields: a, c and n.
TEST(ResultingSchemaTest, FieldsAndGeometryAfterThePlan) {
  Schema after = ResultingSchema(
      {Operation{.type = "buffer", .distance = 1},
       Operation{.type = "compute_column", .expression = "1", .target_column = " A "},
       Operation{.type = "compute_column", .expression = "1", .target_column = "n"},
       Operation{.type = "convert_type", .column = "c", .target_type = "float"},
       Operation{.type = "convert_type", .column = "b", .target_type = "bool"},
       Operation{.type = "keep_columns", .columns = {"zz"}},
       Drop(" b ")},
      ABC());
  EXPECT_EQ(after.geometry_type, "MultiPolygon");
  ASSERT_EQ(after.fields.size(), 3u);
  EXPECT_EQ(after.fields[1], (Field{"c", "Real"}));
  EXPECT_EQ(after.fields[2], (Field{"n", "Real"}));
  EXPECT_TRUE(after.has_geometry);

  // With no geometry column and type "none", buffer must not invent a polygon geometry type.
  Schema flat = ABC();
  flat.geom_field.clear();
  flat.geometry_type = "none";
  EXPECT_EQ(ResultingSchema({Operation{.type = "buffer", .distance = 1}}, flat).geometry_type,
            "none");
}

// Each operation is checked for the column name "a ", so the trailing space and letter case must
// both be ignored. A filter expression that does not parse ("a b") counts as no use. Renaming onto
// a is not a use of a, but computing into a is.
TEST(OperationReferencesColumnTest, WhatCountsAsAUse) {
  struct Case {
    Operation op;
    bool uses_a;
  } cases[] = {
      {{.type = "replace_text", .column = " A "}, true},
      {{.type = "filter_rows", .column = "a", .op = "=", .value = "1"}, true},
      {{.type = "filter_rows", .expression = "b = 1 OR A = 2", .mode = "expression"}, true},
      {{.type = "filter_rows", .expression = "a b", .mode = "expression"}, false},
      {{.type = "keep_columns", .columns = {"A"}}, true},
      {{.type = "rename_column", .from = "b", .to = "a"}, false},
      {{.type = "compute_column", .expression = "A * 2", .target_column = "x"}, true},
      {{.type = "compute_column", .expression = "lower(a)", .target_column = "x",
        .mode = "expression"}, true},
      {{.type = "compute_column", .expression = "1", .target_column = "a"}, true},
      {{.type = "buffer", .distance = 1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OperationReferencesColumn("a ", c.op), c.uses_a) << c.op.type;
  }
}

}  // namespace
}  // namespace mirelo::transform
