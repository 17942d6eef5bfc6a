// Operations in the wrong JSON shape, or matched to the wrong fields.
#include "transform/operation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jsonx/marshal.h"
#include "transform/sql_text.h"

namespace mirelo::transform {
namespace {

using nlohmann::json;

// Unset optionals and empty texts or lists are left out, but an optional holding false or zero is
// written.
TEST(OperationJSONTest, EmptyFieldsAreLeftOutButFalseAndZeroAreWritten) {
  Operation simplify;
  simplify.type = "simplify";
  simplify.tolerance = 0;
  simplify.preserve_topology = false;
  EXPECT_EQ(*jsonx::Marshal(OperationToJSON(simplify)),
            R"({"preserve_topology":false,"tolerance":0,"type":"simplify"})");

  Operation keep;
  keep.type = "keep_columns";
  EXPECT_EQ(*jsonx::Marshal(OperationToJSON(keep)), R"({"type":"keep_columns"})");
  // An explicit empty columns array reads back like an absent key, so the step equals the default
  // one.
  auto back = OperationFromJSON(json::parse(R"({"type":"keep_columns","columns":[]})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, keep);
}

TEST(OperationJSONTest, ReadsKeysInAnyCaseAndIgnoresUnknownOnes) {
  // Keys fold case, so TYPE, Operator and MIN_X fill type, op and min_x; the unknown extra key is
  // dropped.
  auto op = OperationFromJSON(json::parse(
      R"({"TYPE":"filter_rows","Operator":"in","Values":["a","b"],"extra":1,
          "Quadrant_Segments":8,"MIN_X":1.5})"));
  ASSERT_TRUE(op) << op.error().Text();
  EXPECT_EQ(op->type, "filter_rows");
  EXPECT_EQ(op->op, "in");
  EXPECT_EQ(op->values, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(op->quadrant_segments, 8);
  EXPECT_EQ(op->min_x, 1.5);
  // Everything written reads back the same.
  auto again = OperationFromJSON(OperationToJSON(*op));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *op);
}

TEST(OperationJSONTest, WronglyTypedValuesFail) {
  // Each text breaks one type rule, from a number for type to a fraction for the integer
  // quadrant_segments and an array instead of an object.
  for (const char* text : {R"({"type":5})", R"({"type":"buffer","distance":"5"})",
                           R"({"type":"clip","columns":"a"})",
                           R"({"type":"buffer","quadrant_segments":1.5})",
                           R"({"type":"simplify","preserve_topology":"yes"})",
                           R"([1])"}) {
    EXPECT_FALSE(OperationFromJSON(json::parse(text))) << text;
  }
}

TEST(SchemaTest, GeometryPresence) {
  Schema s;
  // Absence words count padded and in any case; a geometry field name or has_geometry alone means
  // present.
  s.geometry_type = " NULL ";
  EXPECT_FALSE(s.GeometryPresent());
  for (const char* t : {"", "none", "Unknown"}) {
    s.geometry_type = t;
    EXPECT_FALSE(s.GeometryPresent()) << t;
  }
  s.geometry_type = "Point";
  EXPECT_TRUE(s.GeometryPresent());
  Schema named;
  named.geom_field = " geom ";
  EXPECT_TRUE(named.GeometryPresent());
  Schema stated;
  stated.has_geometry = true;
  EXPECT_TRUE(stated.GeometryPresent());
}

TEST(SchemaTest, FieldMatchingByASCIIFolding) {
  Schema s;
  s.fields = {{"id", "Integer"}, {"Name", "String"}, {"NAME", "String"}, {"", "String"}};
  // The first of two case variants wins; the padded query matches nothing since MatchField does
  // not trim.
  EXPECT_EQ(MatchField(s.fields, "name"), "Name");  // the first of two
  EXPECT_EQ(MatchField(s.fields, "name "), "");
  // The unnamed field is not found by an empty name; FieldNames drops it, FieldNamesOf keeps all
  // four.
  EXPECT_FALSE(s.HasField(""));
  // Folding covers ASCII letters only.
  EXPECT_EQ(MatchField({{"Éa", "String"}}, "éa"), "");  // non-ASCII must be equal
  EXPECT_EQ(s.FieldNames(), (std::vector<std::string>{"id", "Name", "NAME"}));
  EXPECT_EQ(FieldNamesOf(s.fields).size(), 4u);
}

TEST(CatalogTest, FifteenEntriesWithTheirFlags) {
  auto cat = PublicCatalog();
  ASSERT_EQ(cat.size(), 15u);
  for (const auto& op : cat) {
    // Only reproject and resample are neither previewable nor layer-scoped; python is previewable
    // but not layer-scoped.
    const bool raster_only = op.id == "reproject" || op.id == "resample";
    EXPECT_EQ(op.previewable, !raster_only) << op.id;
    EXPECT_EQ(op.layer_scoped, !raster_only && op.id != "python") << op.id;
  }
  const std::string doc = *jsonx::Marshal(CatalogToJSON(cat));
  EXPECT_NE(doc.find(R"("default":true,"name":"preserve_topology")"), std::string::npos);
  EXPECT_NE(doc.find("Arc resolution, 1\u201364."), std::string::npos);
  EXPECT_NE(doc.find(R"(python3 script.py \u003cinput\u003e \u003coutput\u003e)"),
            std::string::npos);
  // Entry 10 is buffer; quadrant_segments has no default or enum values, so those keys are absent.
  const json buffer = CatalogOpToJSON(cat[10]);
  EXPECT_EQ(buffer["parameters"][2].dump(),
            R"({"description":"Arc resolution, 1–64.","name":"quadrant_segments","required":false,"type":"integer"})");
  // Every call builds its own records.
  cat[0].name = "changed";
  EXPECT_EQ(PublicCatalog()[0].name, "Keep columns");
}

TEST(PredicatesTest, TypeSets) {
  EXPECT_EQ(SupportedTypes().size(), 11u);
  // Type names compare exactly, so Clip is unsupported; reproject is persistable but not a vector
  // type.
  EXPECT_FALSE(SupportedType("reproject"));
  EXPECT_TRUE(PersistableType("reproject"));
  EXPECT_TRUE(RasterType("clip"));
  EXPECT_FALSE(SupportedType("Clip"));
  Operation keep{.type = "keep_columns", .columns = {"a"}};
  // Other step types are skipped; an empty plan gives nullopt.
  EXPECT_EQ(KeepFieldsFromPlan({Operation{.type = "drop_column"}, keep}),
            (std::vector<std::string>{"a"}));
  EXPECT_FALSE(KeepFieldsFromPlan({}));
  EXPECT_TRUE(HasRasterOps({Operation{.type = "resample"}}));
  EXPECT_TRUE(IsExpressionMode(" Expression "));
  EXPECT_FALSE(IsExpressionMode("simple"));
  EXPECT_TRUE(SafeField("first name"));
  EXPECT_FALSE(SafeField("-x"));
  EXPECT_FALSE(SafeField("a;b"));
}

TEST(SqlTextTest, Helpers) {
  // Embedded quotes are doubled; padding and empty names are kept.
  EXPECT_EQ(QuoteIdent("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(QuoteIdent(" a "), "\" a \"");
  EXPECT_EQ(QuoteIdent(""), "\"\"");
  EXPECT_EQ(SqlStringLit("it's"), "'it''s'");
  EXPECT_EQ(SqlStringLit(""), "''");
  struct {
    const char* text;
    bool sql;
  } raw[] = {{"a = 1 or b = 2", true}, {"a\tor b", false}, {"f(x)", true},
             {"name = 'go from here'", true}, {"x -- y", true}, {"a/*", true},
             {"name = 'from'", false}, {"SELECT x", true}, {"a = 1", false}};
  for (const auto& c : raw) EXPECT_EQ(LooksLikeRawSQL(c.text), c.sql) << c.text;

  struct {
    const char* geom;
    const char* column;
    const char* expr;
  } geoms[] = {{"Geometry", "GEOMETRY", "GEOMETRY"}, {"geometry", "GEOMETRY", "GEOMETRY"},
               {"", "GEOMETRY", "GEOMETRY"}, {"the_geom", "the_geom", "\"the_geom\""},
               {" geom ", "geom", "\"geom\""}};
  for (const auto& g : geoms) {
    Schema s{.geom_field = g.geom};
    EXPECT_EQ(SQLGeometryColumn(s), g.column);
    EXPECT_EQ(SQLGeometryExpr(s), g.expr);
  }
  // Padded NUMBER folds to REAL; unknown targets fail with the name quoted.
  auto real = SqlCastType(" NUMBER ");
  ASSERT_TRUE(real);
  EXPECT_EQ(real->sql_type, "REAL");
  EXPECT_EQ(real->field_type, "Real");
  EXPECT_EQ(SqlCastType("Integer")->field_type, "Integer");
  EXPECT_EQ(SqlCastType("bool").error().Text(), "unsupported convert_type target \"bool\"");
}

}  // namespace
}  // namespace mirelo::transform
