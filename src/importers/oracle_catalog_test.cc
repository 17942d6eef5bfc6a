// Oracle discovery against canned tool output: the catalogue queries as
// written, the owner filter, which errors end the search, the rows read
// from JSON and from feature dumps, and the merged, sorted answer.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "importers/oracle_catalog.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirelo::importers {
namespace {

// One canned tool result: stdout, stderr and the error the run reports, if any.
struct CannedRun {
  std::string out, err;
  std::optional<encerr::Error> error;
};

// Fake NetworkTool that records each call's arguments and answers the n-th call with runs[n-1];
// calls beyond the canned list get an empty run with no error. The returned function captures
// this, so the CannedTool must outlive it.
struct CannedTool {
  std::vector<CannedRun> runs;
  std::vector<std::vector<std::string>> calls;
  NetworkTool Func() {
    return [this](const ctx::Context&, const std::string&, const std::string& tool,
                  const std::vector<std::string>& args, const std::vector<std::string>& env) {
      // Every discovery step must run ogrinfo with no extra environment.
      EXPECT_EQ(tool, "ogrinfo");
      EXPECT_TRUE(env.empty());
      calls.push_back(args);
      CannedRun r;
      // calls.size() is read after the push, so the first call takes runs[0].
      if (calls.size() <= runs.size()) r = runs[calls.size() - 1];
      gdal::ToolRun run;
      run.result.stdout_text = r.out;
      run.result.stderr_text = r.err;
      run.error = r.error;
      return run;
    };
  }
};

// Replaces only the first "{BLOCKED}" with the blocked-owner list, which is all one expected query
// holds.
std::string Golden(std::string text) {
  const std::string mark = "{BLOCKED}";
  size_t at = text.find(mark);
  if (at != std::string::npos) text.replace(at, mark.size(), oci::BlockedOwnerLiterals());
  return text;
}

// A blank owner yields all four queries; the raw strings hold single backslashes where the source
// writes "\\", so they check the ESCAPE clauses as Oracle receives them.
TEST(OracleCatalogQueriesTest, GoldenTexts) {
  std::vector<std::string> q = OracleCatalogQueries("SCOTT", "");
  ASSERT_EQ(q.size(), 4u);
  const std::string all_where =
      R"(WHERE o.OBJECT_TYPE IN ('TABLE','VIEW') AND NVL(o.TEMPORARY,'N') = 'N' AND o.OBJECT_NAME NOT LIKE 'BIN$%' AND o.OBJECT_NAME NOT LIKE 'MDRT\_%' ESCAPE '\' AND o.OBJECT_NAME NOT LIKE 'MDXT\_%' ESCAPE '\' AND o.OWNER NOT IN ({BLOCKED}) AND o.OWNER NOT LIKE 'APEX\_%' ESCAPE '\')";
  const std::string user_where =
      R"(WHERE OBJECT_TYPE IN ('TABLE','VIEW') AND NVL(TEMPORARY,'N') = 'N' AND OBJECT_NAME NOT LIKE 'BIN$%' AND OBJECT_NAME NOT LIKE 'MDRT\_%' ESCAPE '\' AND OBJECT_NAME NOT LIKE 'MDXT\_%' ESCAPE '\')";
  EXPECT_EQ(q[0], Golden(
      "SELECT o.OWNER AS OWNER, o.OBJECT_NAME AS OBJECT_NAME, o.OBJECT_TYPE AS OBJECT_TYPE, "
      "c.COLUMN_NAME AS GEOMETRY_COLUMN, m.SRID AS SRID\n"
      "FROM ALL_OBJECTS o\n"
      "LEFT JOIN ALL_TAB_COLUMNS c ON c.OWNER = o.OWNER AND c.TABLE_NAME = o.OBJECT_NAME AND "
      "c.DATA_TYPE = 'SDO_GEOMETRY'\n"
      "LEFT JOIN ALL_SDO_GEOM_METADATA m ON m.OWNER = o.OWNER AND m.TABLE_NAME = o.OBJECT_NAME "
      "AND (c.COLUMN_NAME IS NULL OR m.COLUMN_NAME = c.COLUMN_NAME)\n" + all_where));
  EXPECT_EQ(q[1], Golden(
      "SELECT o.OWNER AS OWNER, o.OBJECT_NAME AS OBJECT_NAME, o.OBJECT_TYPE AS OBJECT_TYPE, "
      "c.COLUMN_NAME AS GEOMETRY_COLUMN, CAST(NULL AS NUMBER) AS SRID\n"
      "FROM ALL_OBJECTS o\n"
      "LEFT JOIN ALL_TAB_COLUMNS c ON c.OWNER = o.OWNER AND c.TABLE_NAME = o.OBJECT_NAME AND "
      "c.DATA_TYPE = 'SDO_GEOMETRY'\n" + all_where));
  EXPECT_EQ(q[2],
      "SELECT USER AS OWNER, o.OBJECT_NAME AS OBJECT_NAME, o.OBJECT_TYPE AS OBJECT_TYPE, "
      "c.COLUMN_NAME AS GEOMETRY_COLUMN, m.SRID AS SRID\n"
      "FROM USER_OBJECTS o\n"
      "LEFT JOIN USER_TAB_COLUMNS c ON c.TABLE_NAME = o.OBJECT_NAME AND c.DATA_TYPE = "
      "'SDO_GEOMETRY'\n"
      "LEFT JOIN USER_SDO_GEOM_METADATA m ON m.TABLE_NAME = o.OBJECT_NAME AND (c.COLUMN_NAME IS "
      "NULL OR m.COLUMN_NAME = c.COLUMN_NAME)\n" + user_where);
  EXPECT_EQ(q[3],
      "SELECT USER AS OWNER, o.OBJECT_NAME AS OBJECT_NAME, o.OBJECT_TYPE AS OBJECT_TYPE, "
      "c.COLUMN_NAME AS GEOMETRY_COLUMN, CAST(NULL AS NUMBER) AS SRID\n"
      "FROM USER_OBJECTS o\n"
      "LEFT JOIN USER_TAB_COLUMNS c ON c.TABLE_NAME = o.OBJECT_NAME AND c.DATA_TYPE = "
      "'SDO_GEOMETRY'\n" + user_where);
}

// "GIS" is already upper case and gives one equality; " Gis " is trimmed and gets both spellings.
TEST(OracleCatalogQueriesTest, OwnerFilter) {
  EXPECT_EQ(OracleOwnerFilter("o.OWNER", ""), "");
  EXPECT_EQ(OracleOwnerFilter("o.OWNER", "GIS"), "o.OWNER = 'GIS'");
  EXPECT_EQ(OracleOwnerFilter("o.OWNER", " Gis "), "(o.OWNER = 'Gis' OR o.OWNER = 'GIS')");
  // Another owner: only the ALL_ queries; the login user in any case: all four.
  std::vector<std::string> other = OracleCatalogQueries("SCOTT", "Gis");
  ASSERT_EQ(other.size(), 2u);
  EXPECT_TRUE(other[0].ends_with(" AND (o.OWNER = 'Gis' OR o.OWNER = 'GIS')"));
  // An owner equal to the login user ignoring case keeps the USER_ queries, whose filter tests
  // USER itself.
  std::vector<std::string> own = OracleCatalogQueries("SCOTT", "scott");
  ASSERT_EQ(own.size(), 4u);
  EXPECT_TRUE(own[3].ends_with(" AND (USER = 'scott' OR USER = 'SCOTT')"));
}

// Six features merge to two objects: the second ROADS row only duplicates the first, MDRT_1A$ is
// internal, and the APEX_ and SYS owners are expected to fail the owner check.
TEST(OracleCatalogRowsTest, JSONAndTextRows) {
  auto json = ParseOracleCatalogJSON(R"({"layers":[{"name":"SELECT","features":[
    {"properties":{"OWNER":"GIS","OBJECT_NAME":"ROADS","OBJECT_TYPE":"TABLE",
                   "GEOMETRY_COLUMN":"GEOM","SRID":8307}},
    {"properties":{"OWNER":"GIS","OBJECT_NAME":"ROADS","OBJECT_TYPE":"TABLE",
                   "GEOMETRY_COLUMN":"GEOM2","SRID":null}},
    {"properties":{"OWNER":"GIS","OBJECT_NAME":"V_ROADS","OBJECT_TYPE":"view",
                   "GEOMETRY_COLUMN":null,"SRID":4326.5}},
    {"properties":{"OWNER":"GIS","OBJECT_NAME":"MDRT_1A$","OBJECT_TYPE":"TABLE"}},
    {"properties":{"OWNER":"APEX_200100","OBJECT_NAME":"T","OBJECT_TYPE":"TABLE"}},
    {"properties":{"OWNER":"SYS","OBJECT_NAME":"T","OBJECT_TYPE":"TABLE"}}]}]})");
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0].name, "GIS.ROADS");
  // 8307 prints without a fraction, and ROADS keeps GEOM although the duplicate brought GEOM2.
  EXPECT_EQ(json[0].crs, "8307");
  EXPECT_EQ(json[0].geometry_column, "GEOM");
  EXPECT_EQ(json[0].geometry_type, "Geometry");
  // "view" is upper-cased to VIEW, and 4326.5 keeps its fraction.
  EXPECT_EQ(json[1].kind, "VIEW");
  EXPECT_EQ(json[1].crs, "4326.5");

  // LAKES_GEORASTER is dropped for containing GEORASTER; the lines before the first header are
  // ignored.
  auto text = ParseOracleCatalogText(
      "INFO: Open of `OCI:...'\n"
      "Layer name: SELECT\n"
      "OGRFeature(SELECT):0\n"
      "  OWNER (String) = GIS\n"
      "  OBJECT_NAME (String) = PARCELS\n"
      "  OBJECT_TYPE (String) = TABLE\n"
      "  GEOMETRY_COLUMN (String) = (null)\n"
      "  SRID (Integer) = (null)\n"
      "OGRFeature(SELECT):1\n"
      "  OWNER (String) = GIS\n"
      "  OBJECT_NAME (String) = LAKES_GEORASTER\n"
      "OGRFeature(SELECT):2\n"
      "  OWNER (String) = GIS\n"
      "  OBJECT_NAME (String) = RIVERS\n"
      "  GEOMETRY_COLUMN (String) = SHAPE\n"
      "  SRID (Real) = 8307\n");
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text[0].table, "PARCELS");
  // Column and SRID both read "(null)" and so are empty, leaving PARCELS without a geometry type.
  EXPECT_EQ(text[0].crs, "");
  EXPECT_EQ(text[0].geometry_type, "");
  // RIVERS has no OBJECT_TYPE and defaults to TABLE; its SRID arrives as the text "8307".
  EXPECT_EQ(text[1].crs, "8307");
  EXPECT_EQ(text[1].kind, "TABLE");

  // An empty features array still counts as a catalogue; a layer without features does not, nor
  // does text that is not JSON.
  EXPECT_TRUE(JSONLooksLikeOracleCatalog(R"({"layers":[{"features":[]}]})"));
  EXPECT_FALSE(JSONLooksLikeOracleCatalog(R"({"layers":[{"name":"x"}]})"));
  EXPECT_FALSE(JSONLooksLikeOracleCatalog("OGRFeature(SELECT):0"));
}

// A request for login scott with a blank owner by default; the test below expects port 0 to appear
// as 1521 in the datasource.
OracleRequest Ora(std::string schema = "") {
  return {.host = "ora.example", .port = 0, .service_name = "FREEPDB1", .username = "scott",
          .password = "tiger", .schema = std::move(schema), .table = ""};
}

encerr::Error MissingView() {
  return encerr::Error("ORA-00942: table or view does not exist");
}

// Each case lists the canned runs in call order and expects the number of runs, whether the last
// was the summary, and the error code.
TEST(OracleDiscoverTest, QueryOrderAndFallback) {
  struct Case {
    std::string name;
    std::vector<CannedRun> runs;
    size_t calls;          // tool runs made
    bool summary;          // the last run is the layer summary
    std::string code;      // empty: success
  };
  const CannedRun empty_rows{.out = R"({"layers":[{"features":[]}]})"};
  const CannedRun fails{.err = "ORA-00942: table or view does not exist", .error = MissingView()};
  // The login refusal is only in stderr, behind a generic exit error.
  const CannedRun login{.err = "ORA-01017: invalid username/password; logon denied",
                  .error = encerr::Error("exit status 1")};
  const CannedRun summary{.out = R"({"layers":[{"name":"ROADS","geometryFields":[
      {"name":"GEOM","type":"Multi Line String"}]},{"name":"HR.EMP","geometryFields":[]}]})"};
  // Traces: a missing view moves on to the next query, which returns rows; an empty clean result
  // goes to the summary after one query; the refused login stops after one run; four failed
  // queries then a good summary succeed; and when the summary fails too, the catalogue error is
  // reported.
  const std::vector<Case> cases = {
      {"non-fatal then rows", {fails, {.out = R"({"features":[{"properties":{"OWNER":"SCOTT",
          "OBJECT_NAME":"ROADS","OBJECT_TYPE":"TABLE"}}]})"}}, 2, false, ""},
      {"empty result goes to the summary", {empty_rows, summary}, 2, true, ""},
      {"login refusal ends at once", {login}, 1, false, "oracle_failed"},
      {"all four fail, summary lists", {fails, fails, fails, fails, summary}, 5, true, ""},
      {"all fail, catalogue error wins", {fails, fails, fails, fails, fails}, 5, true,
       "oracle_failed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    CannedTool tool;
    tool.runs = tc.runs;
    Oracle ora(tool.Func(), nullptr);
    auto info = ora.Discover(ctx::Context::Background(), "/tmp", Ora());
    ASSERT_EQ(tool.calls.size(), tc.calls);
    // The first run is always a catalogue query whose datasource carries the ":DUAL" SQL form.
    EXPECT_EQ(tool.calls[0][2], "-sql");
    EXPECT_EQ(tool.calls[0][4], "OCI:scott/tiger@ora.example:1521/FREEPDB1:DUAL");
    // The summary run uses the plain datasource with -so.
    if (tc.summary) {
      EXPECT_EQ(tool.calls.back(), (std::vector<std::string>{
                                       "-ro", "-so", "-json",
                                       "OCI:scott/tiger@ora.example:1521/FREEPDB1"}));
    }
    if (tc.code.empty()) {
      ASSERT_TRUE(info) << info.error().Text();
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().code(), tc.code);
      // The password must not appear in the error details.
      EXPECT_EQ(info.error().details().dump().find("tiger"), std::string::npos);
    }
  }
}

// An owner spelt "Sys" is refused with invalid_source before the tool runs at all.
TEST(OracleDiscoverTest, OwnerCheckedBeforeAnyRunAndTablesMerged) {
  CannedTool none;
  auto refused = Oracle(none.Func(), nullptr).Discover(ctx::Context::Background(), "/tmp",
                                                       Ora("Sys"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "invalid_source");
  EXPECT_TRUE(none.calls.empty());

  CannedTool tool;
  tool.runs = {{.out = R"({"features":[
    {"properties":{"OWNER":"GIS","OBJECT_NAME":"ZETA","OBJECT_TYPE":"TABLE"}},
    {"properties":{"OWNER":"GIS","OBJECT_NAME":"Alpha","OBJECT_TYPE":"TABLE"}},
    {"properties":{"OWNER":"GIS","OBJECT_NAME":"ALPHA","OBJECT_TYPE":"TABLE",
                   "GEOMETRY_COLUMN":"GEOM","SRID":8307}},
    {"properties":{"OWNER":"GIS","OBJECT_NAME":"V1","OBJECT_TYPE":"VIEW"}}]})"}};
  // Rows differing only in case merge into the first, which gains the
  // later row's column and SRID.
  Oracle ora(tool.Func(), nullptr);
  // Owner "gis" differs from scott, so only the ALL_ pair would run, and the first query succeeds.
  auto info = ora.Discover(ctx::Context::Background(), "/tmp", Ora("gis"));
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(tool.calls.size(), 1u);
  // Expected: the owner in upper case, Alpha holding ALPHA's column and SRID, and tables in sorted
  // name order.
  EXPECT_EQ(OracleInfoToJSON(*info), nlohmann::json::parse(R"({
    "host":"ora.example","service_name":"FREEPDB1","schemas":["GIS"],"schema":"GIS",
    "tables":[
      {"schema":"GIS","name":"Alpha","kind":"TABLE","has_geometry":true,
       "geometry_type":"Geometry","geometry_column":"GEOM","crs":"8307"},
      {"schema":"GIS","name":"V1","kind":"VIEW","has_geometry":false},
      {"schema":"GIS","name":"ZETA","kind":"TABLE","has_geometry":false}]})"));
}

// The catalogue is clean but empty, so the summary is read; unqualified ROADS goes to login scott
// and HR.EMP to HR.
TEST(OracleDiscoverTest, SummaryObjectsBelongToTheLoginUser) {
  CannedTool tool;
  tool.runs = {{.out = R"({"layers":[{"features":[]}]})"},
               {.out = R"({"layers":[{"name":"ROADS","geometryFields":[
      {"name":"GEOM","type":"Multi Line String"}]},{"name":"HR.EMP","geometryFields":[]}]})"}};
  Oracle ora(tool.Func(), nullptr);
  auto info = ora.Discover(ctx::Context::Background(), "/tmp", Ora());
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->schemas, (std::vector<std::string>{"HR", "scott"}));
}

}  // namespace
}  // namespace mirelo::importers
