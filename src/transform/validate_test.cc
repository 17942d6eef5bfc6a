// Plan validation missing what earlier steps leave or the geometry made.
#include "transform/validate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirelo::transform {
namespace {

// This layer has three attribute fields and a MultiLineString geometry named geom that is not
// among the fields, so geometry names fail field lookups.
Schema Parcels() {
  Schema s;
  s.layer = "parcels";
  s.fields = {{"id", "Integer"}, {"name", "String"}, {"total", "Real"}};
  s.geom_field = "geom";
  s.geometry_type = "MultiLineString";
  s.crs = "EPSG:3857";
  return s;
}

// A result becomes one comparable string: "ok", "plain: " plus the text for an uncoded error, or
// the message, " | ", and the compact details JSON, with "-" when there are none. nlohmann objects
// dump with sorted keys, so "column" and "operation" always come before "step".
std::string Check(const std::vector<Operation>& ops, const Schema& s = Parcels()) {
  Status st = Validate(ops, s);
  if (st) return "ok";
  auto coded = encerr::As(st.error());
  if (!coded) return "plain: " + st.error().Text();
  return coded->message() + " | " + (coded->has_details() ? coded->details().dump() : "-");
}

Operation Drop(std::string c) { return {.type = "drop_column", .column = std::move(c)}; }
Operation Rename(std::string f, std::string t) {
  return {.type = "rename_column", .from = std::move(f), .to = std::move(t)};
}
// The capitalised "Expression" mode here and the lowercase "expression" in filter cases both reach
// the constrained expression path. The tests expect IsExpressionMode to accept either spelling.
Operation ComputeExpr(std::string target, std::string expr) {
  return {.type = "compute_column", .expression = std::move(expr),
          .target_column = std::move(target), .mode = "Expression"};
}

// Each case checks the first failure only, together with the step it is reported at, so later
// operations in a case are never reached after a failure.
TEST(ValidateTest, StepsSeeTheColumnsEarlierStepsLeave) {
  struct Case {
    std::vector<Operation> ops;
    std::string want;
  } cases[] = {
      {{}, "ok"},
      {{Operation{.type = "Clip"}},
       "Unsupported operation \"Clip\". | {\"operation\":\"Clip\",\"step\":0}"},
      {{Drop("id"), Operation{.type = " clip"}},
       "Unsupported operation \" clip\". | {\"operation\":\" clip\",\"step\":1}"},
      {{Operation{}}, "An operation is missing a type. | {\"step\":0}"},
      {{Drop("name"), Rename("name", "label")},
       "Column \"name\" is required by a later transformation. | "
       "{\"column\":\"name\",\"step\":1}"},
      {{Rename("nosuch", "x")},
       "Column \"nosuch\" is not in the dataset. | {\"column\":\"nosuch\",\"step\":0}"},
      {{Drop(" ")}, "drop_column requires column | -"},
      {{Drop("nosuch")}, "Column \"nosuch\" is not in the dataset. | {\"column\":\"nosuch\"}"},
      {{Drop("GEOM")}, "Geometry cannot be removed by field selection. | {\"column\":\"GEOM\"}"},
      {{Operation{.type = "keep_columns", .columns = {"NAME", "geom", ""}},
        Operation{.type = "convert_type", .column = "id", .target_type = "int"}},
       "Column \"id\" is required by a later transformation. | {\"column\":\"id\",\"step\":1}"},
      {{Operation{.type = "keep_columns", .columns = {"zz"}}},
       "Column \"zz\" is not in the dataset. | {\"column\":\"zz\"}"},
      {{Rename("name", "NAME"), Operation{.type = "trim_whitespace", .column = "NAME"}}, "ok"},
      {{Rename("name", "id")},
       "Cannot rename to \"id\" because that column already exists. | "
       "{\"column\":\"id\",\"step\":0}"},
      {{Rename("name", "a;b")},
       "Column name \"a;b\" is not a valid identifier. | {\"column\":\"a;b\",\"step\":0}"},
      {{Rename("name", "")}, "rename_column requires from and to | {\"step\":0}"},
      {{Rename("name", "Geom")},
       "Geometry cannot be renamed by attribute transformations. | "
       "{\"column\":\"name\",\"step\":0}"},
      {{Operation{.type = "replace_text", .column = " "}},
       "replace_text requires column | {\"step\":0}"},
      {{Operation{.type = "convert_type", .column = "geom", .target_type = "int"}},
       "Geometry cannot be modified by attribute transformations. | "
       "{\"column\":\"geom\",\"step\":0}"},
      {{Operation{.type = "convert_type", .column = "id", .target_type = "bool"}},
       "unsupported convert_type target \"bool\" | "
       "{\"operation\":\"convert_type\",\"step\":0}"},
      {{Rename("name", "label"), Operation{.type = "convert_type", .column = "name",
                                           .target_type = "text"}},
       "Column \"name\" is required by a later transformation. | "
       "{\"column\":\"name\",\"step\":1}"},
      {{ComputeExpr(" total ", "id + 1")},
       "target_column \"total\" already exists; compute_column creates a new column | "
       "{\"column\":\"total\",\"step\":0}"},
      {{Drop("total"), ComputeExpr(" total ", "id + 1"), ComputeExpr("t2", "total * 2")}, "ok"},
      {{ComputeExpr("", "1")},
       "compute_column requires target_column | {\"operation\":\"compute_column\",\"step\":0}"},
      {{ComputeExpr("-t", "1")},
       "column name \"-t\" is not a valid identifier | {\"column\":\"-t\",\"step\":0}"},
      {{ComputeExpr("t", "nosuch + 1")},
       "Column \"nosuch\" is not in the dataset. | {\"column\":\"nosuch\",\"step\":0}"},
      {{Drop("id"), ComputeExpr("t", "id + 1")},
       "Column \"id\" is required by a later transformation. | {\"column\":\"id\",\"step\":1}"},
      {{ComputeExpr("t", "foo(id)")},
       "invalid expression: unknown function \"foo\" | "
       "{\"operation\":\"compute_column\",\"step\":0}"},
      {{Operation{.type = "compute_column", .expression = "id * 1.2.3", .target_column = "t"}},
       "invalid number \"1.2.3\" | {\"operation\":\"compute_column\",\"step\":0}"},
      {{Operation{.type = "compute_column", .expression = "ID + zz", .target_column = "t"}},
       "Column \"zz\" is not in the dataset. | {\"column\":\"zz\",\"step\":0}"},
      {{Operation{.type = "compute_column", .expression = "id", .target_column = "Name"}},
       "target_column \"Name\" already exists; compute_column creates a new column | "
       "{\"operation\":\"compute_column\",\"step\":0}"},
      {{Operation{.type = "filter_rows", .mode = "expression"}},
       "filter_rows expression is required | {\"operation\":\"filter_rows\",\"step\":0}"},
      {{Operation{.type = "filter_rows", .expression = "geom IS NULL", .mode = "expression"}},
       "Column \"geom\" is not in the dataset. | {\"column\":\"geom\",\"step\":0}"},
      {{Operation{.type = "filter_rows", .column = "GEOM", .op = "=", .value = "1"}},
       "Geometry cannot be used as a filter_rows column. | {\"column\":\"GEOM\",\"step\":0}"},
      {{Operation{.type = "filter_rows", .column = "name", .op = "like", .value = "1"}},
       "unsupported filter operator \"like\" | {\"operation\":\"filter_rows\",\"step\":0}"},
      {{Operation{.type = "filter_rows", .expression = "zz = 1"}},
       "Column \"zz\" is not in the dataset. | {\"column\":\"zz\",\"step\":0}"},
      {{Operation{.type = "reproject", .target_crs = "EPSG:4326"}},
       "reproject is available for raster datasets. | {\"operation\":\"reproject\",\"step\":0}"},
      {{Operation{.type = "resample"}},
       "resample is available for raster datasets. | {\"operation\":\"resample\",\"step\":0}"},
      {{Drop("id"), Operation{.type = "buffer"}},
       "Buffer requires a distance. | {\"operation\":\"buffer\",\"step\":1}"},
  };
  // Streaming the expected string names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(Check(c.ops), c.want) << c.want;
}

TEST(ValidateTest, GeometryChecksUseTheTypeAfterEachBuffer) {
  Schema lines = Parcels();
  Operation shrink{.type = "buffer", .distance = -1};
  // Only a prefix is compared, so the rest of the negative-buffer message can change without
  // breaking this test.
  EXPECT_EQ(Check({shrink}, lines).substr(0, 30), "A negative buffer is only supp");
  // The positive buffer changes the working geometry type, which then permits the negative buffer.
  EXPECT_EQ(Check({Operation{.type = "buffer", .distance = 2}, shrink}, lines), "ok");
  Schema points = Parcels();
  points.geometry_type = "Point";
  EXPECT_EQ(Check({Operation{.type = "buffer", .distance = 2}, shrink}, points), "ok");
}

// The schema has geometry but no geom_field, so the reserved name comes from SQLGeometryColumn and
// collides with an attribute called Geometry.
TEST(ValidateTest, UnnamedGeometryReservesTheWordGeometry) {
  Schema s;
  s.layer = "l";
  s.fields = {{"Geometry", "String"}, {"a", "String"}};
  s.has_geometry = true;
  EXPECT_EQ(Check({Rename("Geometry", "g2")}, s),
            "Geometry cannot be renamed by attribute transformations. | "
            "{\"column\":\"Geometry\",\"step\":0}");
  // Dropping passes because the drop branch compares only against the trimmed geom_field, which is
  // empty here, and not against ReservedGeomName.
  EXPECT_EQ(Check({Drop("Geometry")}, s), "ok");
  // The lowercase reference matches the Geometry field and passes the column check. The
  // reserved-name check then rejects it and reports the reference as written.
  EXPECT_EQ(Check({Operation{.type = "filter_rows", .expression = "geometry IS NULL",
                             .mode = "expression"}},
                  s),
            "Geometry cannot be used as a filter_rows column. | "
            "{\"column\":\"geometry\",\"step\":0}");
}

TEST(ValidateTest, HelpersAndStepTagging) {
  // The phrase is found after the "invalid expression: " prefix, and the surrounding quotes are
  // stripped.
  auto col = MissingColumn(encerr::Error("invalid expression: expression references unknown column \"a b\""));
  EXPECT_EQ(col, "a b");
  EXPECT_FALSE(MissingColumn(encerr::Error("expression references unknown column \"\"")));
  encerr::Error coded = InvalidTransform("x", nlohmann::json{{"step", 7}});
  EXPECT_EQ(WithStep(coded, 1).details()["step"], 7);
  encerr::Error bare = InvalidTransform("x");
  // Wrapping does not hide the coded error. The step is added to the inner error, whose message
  // stays "x".
  encerr::Error tagged = WithStep(encerr::Error::Wrap("ctx", bare), 3);
  EXPECT_EQ(tagged.details()["step"], 3);
  EXPECT_EQ(tagged.message(), "x");
  EXPECT_EQ(WithStep(encerr::Error("plain"), 2).Text(), "plain");
}

}  // namespace
}  // namespace mirelo::transform
