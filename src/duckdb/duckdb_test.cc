// DuckDB options, names and failed runs under the wrong code or text.
#include "duckdb/duckdb.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirelo::duckdb {
namespace {

TEST(OptionsTest, DriversAndFlags) {
  // A padded, lower-case ADBC name yields three open options. The DuckDB name and the empty name
  // each yield two, and for DuckDB they are the two prelude statements listed here.
  EXPECT_EQ(OpenOptionsFor(" adbc ").size(), 3u);
  EXPECT_EQ(OpenOptionsFor("DuckDB"),
            (std::vector<std::string>{
                "PRELUDE_STATEMENTS=SET extension_directory='/root/.duckdb/extensions'",
                "PRELUDE_STATEMENTS=LOAD spatial"}));
  EXPECT_EQ(OpenOptionsFor("").size(), 2u);
  // A blank name gives no input-format flag. A padded name comes back after -if, trimmed, with its
  // case kept.
  EXPECT_TRUE(InputFormatFlag(" ").empty());
  EXPECT_EQ(InputFormatFlag(" ADBC "), (std::vector<std::string>{"-if", "ADBC"}));
  // Each option is appended as an -oo pair after the existing arguments. One argument plus two
  // pairs gives 1 + 2 × 2 = 5, with -oo at index 1.
  auto args = AppendOpenOptionsFor({"-json"}, "DuckDB");
  EXPECT_EQ(args.size(), 5u);
  EXPECT_EQ(args[1], "-oo");
}

TEST(NamesTest, FilesStemsAndTables) {
  // The extension check ignores case, so .DDB passes. A .duckdb name ending in .zip and a name
  // with no extension are both refused with the same message.
  EXPECT_TRUE(ValidateFilename("DATA.DDB").has_value());
  for (auto bad : {"x.duckdb.zip", "noext"}) {
    EXPECT_EQ(ValidateFilename(bad).error().message(), "A .duckdb database file is required.");
  }
  // The empty name and a bare name with no extension both fall back to layer. A name with .duckdb
  // keeps only the part before the extension.
  EXPECT_EQ(SafeStem(""), "layer");
  EXPECT_EQ(SafeStem("upload"), "layer");
  EXPECT_EQ(SafeStem("upload.duckdb"), "upload");
  EXPECT_EQ(SafeStem("roads.duckdb"), "roads");
  // Blank input, a leading dash and a 129-character name are all refused. Blank input gets the
  // required message; the other two get the invalid one.
  EXPECT_EQ(ValidateTable("   ").error().message(), "A DuckDB table is required.");
  EXPECT_EQ(ValidateTable("-x").error().message(), "DuckDB table is not valid.");
  EXPECT_EQ(ValidateTable(std::string(129, 'a')).error().message(), "DuckDB table is not valid.");
}

// Each raw tool output maps to one code and user message. An empty output falls through to the
// generic failure.
TEST(MapErrorTest, WriterRules) {
  struct Case {
    std::string out, code, want;
  } cases[] = {
      {"Table with name roads already exists!", "duckdb_failed", "The table already exists. Use Replace."},
      {"IO Error: Extension spatial not found\nunable to open x", "duckdb_failed",
       "The DuckDB spatial extension could not be loaded."},
      {"Catalog Error: Table with name x does not exist", "duckdb_failed", "The DuckDB table was not found."},
      {"database is read-only", "duckdb_unavailable", "DuckDB writes are not available in this Quarvel runtime."},
      {"", "duckdb_failed", "The DuckDB operation failed."},
  };
  for (const auto& c : cases) {
    auto e = MapError(c.out, "", nullptr, "roads");
    EXPECT_EQ(e.code(), c.code) << c.out;
    EXPECT_EQ(e.message(), c.want) << c.out;
    // The table name passed in is recorded in details for each case.
    EXPECT_EQ(e.details()["table"], "roads");
  }
  // A 3006-character line is cut, so the detail holds exactly 403 characters.
  auto long_line = MapError("error " + std::string(3000, 'x'), "", nullptr, "");
  EXPECT_EQ(long_line.details()["detail"].get<std::string>().size(), 403u);
  // The ERROR 1: prefixes are dropped and the remaining lines are joined with a single space.
  EXPECT_EQ(MapError("ERROR 1: a thing\nERROR 1: other", "", nullptr, "").details()["detail"],
            "a thing other");
}

TEST(UnavailableTest, ExactTexts) {
  EXPECT_EQ(Unavailable(true).message(), "DuckDB writes are not available in this Quarvel runtime.");
  EXPECT_EQ(Unavailable(false).message(), "DuckDB is not available in this Quarvel runtime.");
  EXPECT_EQ(Unavailable(false).code(), "duckdb_unavailable");
  EXPECT_EQ(Unavailable(false).details()["driver"], "DuckDB");
}

TEST(MapSQLErrorTest, Classification) {
  // A traceback makes the result internal_error, even though the output also contains a Parser
  // Error line.
  EXPECT_EQ(MapSQLError("Traceback (most recent call last):\n  File x\nParser Error: boom", "", nullptr)
                .code(), "internal_error");
  // A marker line supplies the message as it stands and leaves no details.
  auto internal = MapSQLError("x\nQUARVEL_INTERNAL: The SQL Transform failed.", "", nullptr);
  EXPECT_EQ(internal.message(), "The SQL Transform failed.");
  EXPECT_FALSE(internal.has_details());
  // A parser error reaches the user unchanged, under invalid_parameter.
  auto parser = MapSQLError("Parser Error: syntax error at or near \"FORM\"", "", nullptr);
  EXPECT_EQ(parser.code(), "invalid_parameter");
  EXPECT_EQ(parser.message(), "Parser Error: syntax error at or near \"FORM\"");
  // The directory part of a path is removed, leaving only the file name.
  EXPECT_EQ(SanitizeSQLError("IO Error: /workspace/work/sql/work.duckdb locked"),
            "IO Error: work.duckdb locked");
  auto bad_param = encerr::Error::New("invalid_parameter", "x");
  // An existing invalid_parameter error is returned as the same record, not rebuilt.
  EXPECT_TRUE(MapSQLError("", "", &bad_param).SameRecord(bad_param));
}

}  // namespace
}  // namespace mirelo::duckdb
