// Database adapters against canned tool output: the exact argument vectors
// and environments handed to the runtime, the layer listings in JSON and
// text, the error mapping of failed runs, and the files a run leaves.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gdal/registry.h"
#include "importers/database.h"

namespace mirelo::importers {
namespace {

// Records one tool invocation; the tests compare tool, args and env verbatim with what the adapter
// should hand the runtime.
struct Call {
  std::string tool;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// Answers the queued runs in order (success with empty output once the
// queue is empty) and records every call; a run may write its output file.
struct FakeTool {
  // A scripted run: out and err become stdout and stderr, and a set error gives exit code 1 and is
  // returned as the run error. write_output makes the run create its output file.
  struct Answer {
    std::string out, err;
    std::optional<encerr::Error> error;
    bool write_output = false;
  };
  std::vector<Answer> answers;
  std::vector<Call> calls;
  std::string job_dir;

  // The lambda captures this, so the FakeTool must outlive every adapter built from it. Answers
  // are matched by call count: with two answers queued, the third call gets a default Answer,
  // which is a success with empty output, as every call does when nothing is queued.
  NetworkTool Func() {
    return [this](const ctx::Context&, const std::string& dir, const std::string& tool,
                  const std::vector<std::string>& args, const std::vector<std::string>& env) {
      calls.push_back({tool, args, env});
      Answer a;
      if (calls.size() <= answers.size()) a = answers[calls.size() - 1];
      // args[2] is taken as the ogr2ogr destination under "/workspace/". The prefix is cut and the
      // rest joined to the run directory, so "/workspace/input/layer.gpkg" lands in dir/input
      // holding the four bytes "gpkg". std::ofstream creates no directories, so the file appears
      // only when the adapter has made the input directory.
      if (a.write_output && args.size() > 2) {
        std::ofstream(dir + "/" + args[2].substr(std::string("/workspace/").size())) << "gpkg";
      }
      gdal::ToolRun run;
      run.result.stdout_text = a.out;
      run.result.stderr_text = a.err;
      run.result.exit_code = a.error ? 1 : 0;
      run.error = a.error;
      return run;
    };
  }
};

// The run error of a failed process. The codes and messages the tests expect come from the
// adapters reading stderr, since this text names no cause.
encerr::Error RunFailed() { return encerr::Error("exit status 1"); }

class DatabaseImportTest : public ::testing::Test {
 protected:
  // Each test gets its own directory named by process id and test name, so tests and concurrent
  // runs share no files. The directory is removed first to drop leftovers of an earlier
  // interrupted run.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("dbimport-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns the names of the files in dir_/input, or an empty list when that directory does not
  // exist; tests use it to show that a failed import left nothing behind.
  std::vector<std::string> GPKGFiles() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir_ / "input")) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "input")) {
      out.push_back(e.path().filename());
    }
    return out;
  }
  std::filesystem::path dir_;
  ctx::Context c_ = ctx::Context::Background();
};

// The host padded with spaces and port 0 check trimming and the default port, which the expected
// connection string shows as 5432. The password contains a space and must reach only the
// PGPASSWORD entry.
PostGISRequest PG() {
  return {.host = " db.example ", .port = 0, .database = "gis", .username = "u",
          .password = "s3cret pass", .ssl_mode = "", .schema = "", .table = ""};
}

// As the expectations below show, the unqualified roads counts as public, and schemas differing
// only in case are listed separately. pg_catalog is left out, and a geometry field of type "None"
// counts as no geometry.
constexpr char kPGListing[] = R"({"layers":[
  {"name":"roads","geometryFields":[{"name":"geom","type":"Line String"}]},
  {"name":"other.parcels","geometryFields":[{"name":"geom","type":"Multi Polygon"}]},
  {"name":"Other.notes","geometryFields":[]},
  {"name":"pg_catalog.pg_class","geometryFields":[]},
  {"name":"public.bad-name","geometryFields":[]},
  {"name":"other.blobs","geometryFields":[{"name":"g","type":"None"}]}]})";

// Two answers are queued because each Discover call runs the tool once. The first call checks the
// ogrinfo flags and a quoted PG: connection string with sslmode and client encoding filled in.
TEST_F(DatabaseImportTest, PostGISDiscoverArgsEnvAndSchemas) {
  FakeTool tool;
  tool.answers = {{.out = kPGListing}, {.out = kPGListing}};
  PostGIS pg(tool.Func());
  PostGISRequest req = PG();
  auto info = pg.Discover(c_, dir_, req);
  ASSERT_TRUE(info) << info.error().Text();
  ASSERT_EQ(tool.calls.size(), 1u);
  EXPECT_EQ(tool.calls[0].tool, "ogrinfo");
  EXPECT_EQ(tool.calls[0].args,
            (std::vector<std::string>{"-ro", "-so", "-json",
                                      "PG:host='db.example' port='5432' dbname='gis' user='u' "
                                      "sslmode='prefer' client_encoding='UTF8'"}));
  EXPECT_EQ(tool.calls[0].env, std::vector<std::string>{"PGPASSWORD=s3cret pass"});
  nlohmann::json j = SchemaListingToJSON(*info);
  EXPECT_EQ(j, nlohmann::json::parse(R"({"host":"db.example","database":"gis",
                                         "schemas":["public","other","Other"]})"));

  // " OTHER " is trimmed and matched without regard to case, taking tables from both other and
  // Other, while info->schema keeps the trimmed spelling.
  req.schema = " OTHER ";
  info = pg.Discover(c_, dir_, req);
  ASSERT_TRUE(info);
  EXPECT_EQ(SchemaListingToJSON(*info)["tables"], nlohmann::json::parse(R"([
    {"schema":"other","name":"parcels","has_geometry":true,"geometry_type":"Multi Polygon"},
    {"schema":"Other","name":"notes","has_geometry":false},
    {"schema":"other","name":"blobs","has_geometry":false}])"));
  EXPECT_EQ(info->schema, "OTHER");
}

// The JSON's only layer is in pg_toast, so there is no usable layer and the stderr text listing is
// read instead. Lines of the form "N: name (type)" count; the "Layer name:" line and the line
// numbered 100000 do not. Type None means no geometry.
TEST_F(DatabaseImportTest, TextListingOnlyWhenJSONHasNoUsableLayer) {
  FakeTool tool;
  tool.answers = {{.out = R"({"layers":[{"name":"pg_toast.x"}]})",
                   .err = "INFO: Open of `PG:...' using driver `PostgreSQL' successful.\n"
                          "1: public.roads (Multi Line String)\n"
                          "2: lakes (None)\n"
                          "Layer name: ignored\n"
                          "100000: far (Point)\n"}};
  PostGIS pg(tool.Func());
  PostGISRequest req = PG();
  req.schema = "public";
  auto info = pg.Discover(c_, dir_, req);
  ASSERT_TRUE(info) << info.error().Text();
  ASSERT_EQ(info->tables.size(), 2u);
  EXPECT_EQ(info->tables[0].name, "roads");
  EXPECT_EQ(info->tables[0].geometry_type, "Multi Line String");
  EXPECT_EQ(info->tables[1].name, "lakes");
  EXPECT_FALSE(info->tables[1].has_geometry);
}

// No answers are queued, so the one run succeeds with empty output. The single recorded call shows
// that the pg_catalog refusal comes after the run, not before it.
TEST_F(DatabaseImportTest, PostGISSystemSchemaRefusedAfterTheRun) {
  FakeTool tool;
  PostGIS pg(tool.Func());
  PostGISRequest req = PG();
  req.schema = "pg_catalog";
  auto info = pg.Discover(c_, dir_, req);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().code(), "invalid_source");
  EXPECT_EQ(tool.calls.size(), 1u);
}

// The table "upload" checks output naming: the GeoPackage is named layer.gpkg while -nln keeps
// "upload". args[3] is copied from the call itself, and the size 4 is the "gpkg" the fake wrote.
TEST_F(DatabaseImportTest, PostGISMaterializeWritesNamedGeoPackage) {
  FakeTool tool;
  tool.answers = {{.write_output = true}};
  PostGIS pg(tool.Func());
  Request req;
  req.job_dir = dir_;
  req.postgis = PG();
  req.postgis.table = "upload";
  Outcome out = pg.Materialize(c_, req);
  ASSERT_TRUE(out.ok()) << out.error->Text();
  EXPECT_EQ(tool.calls[0].tool, "ogr2ogr");
  std::vector<std::string> want = {"-f", "GPKG", "/workspace/input/layer.gpkg",
                                   tool.calls[0].args[3], "public.upload", "-nln", "upload",
                                   "-lco", "FID=ogc_fid"};
  EXPECT_EQ(tool.calls[0].args, want);
  EXPECT_EQ(out.result->origin.kind, "postgis");
  EXPECT_EQ(out.result->origin.dataset, "public.upload");
  EXPECT_EQ(out.result->origin.schema, "public");
  EXPECT_EQ(out.result->info->filename, "layer.gpkg");
  EXPECT_EQ(out.result->info->size, 4);
  EXPECT_EQ(out.result->info->format, "GPKG");
}

// The stderr carries a login failure along with the password. The adapter answers
// postgis_import_failed with a fixed message and keeps the trimmed host in details without the
// password. It also deletes the file the fake wrote despite the failed run.
TEST_F(DatabaseImportTest, FailedImportLeavesNoFileAndRenamesTheCode) {
  FakeTool tool;
  tool.answers = {{.err = "FATAL: password authentication failed for user \"u\" s3cret pass",
                   .error = RunFailed(), .write_output = true}};
  PostGIS pg(tool.Func());
  Request req;
  req.job_dir = dir_;
  req.postgis = PG();
  req.postgis.table = "roads";
  Outcome out = pg.Materialize(c_, req);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->code(), "postgis_import_failed");
  EXPECT_EQ(out.error->message(), "PostGIS rejected the username or password.");
  EXPECT_EQ(out.error->details()["host"], "db.example");
  EXPECT_EQ(nlohmann::json(out.error->details()).dump().find("s3cret"), std::string::npos);
  EXPECT_TRUE(GPKGFiles().empty());

  // A run that succeeds but writes nothing.
  FakeTool silent;
  PostGIS quiet(silent.Func());
  out = quiet.Materialize(c_, req);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "The PostGIS table could not be imported.");
}

// Checks the order of refusals. A null tool gives runtime_unavailable, and a tool error carrying
// its own code passes through unchanged. An unusable table name gives invalid_source, and an empty
// job_dir gives internal_error. The empty call list shows that the last two never reach the tool.
TEST_F(DatabaseImportTest, RuntimeErrorsAndRefusalsComeFirst) {
  Request req;
  req.job_dir = dir_;
  req.postgis = PG();
  req.postgis.table = "roads";
  EXPECT_EQ(PostGIS(nullptr).Materialize(c_, req).error->code(), "runtime_unavailable");

  FakeTool timeout;
  timeout.answers = {{.error = encerr::Error::New("timeout", "The spatial operation timed out.")}};
  EXPECT_EQ(PostGIS(timeout.Func()).Materialize(c_, req).error->code(), "timeout");

  FakeTool none;
  req.postgis.table = "bad table";
  EXPECT_EQ(PostGIS(none.Func()).Materialize(c_, req).error->code(), "invalid_source");
  req.job_dir = "";
  EXPECT_EQ(PostGIS(none.Func()).Materialize(c_, req).error->code(), "internal_error");
  EXPECT_TRUE(none.calls.empty());
}

// The password holds a comma and an equals sign, the separators of the MYSQL: connection string,
// so any leak into the arguments would show.
MySQLRequest My() {
  return {.host = "127.0.0.1", .port = 0, .database = "gis", .username = "u",
          .password = "pw,with=odd", .table = ""};
}

TEST_F(DatabaseImportTest, MySQLPasswordOnlyInTheEnvironment) {
  FakeTool tool;
  // gis.roads, qualified by the database name, is listed as roads with its geometry column. ROADS
  // does not appear in the result, and plain comes through without geometry.
  tool.answers = {{.out = R"({"layers":[
     {"name":"gis.roads","geometryFields":[{"name":"shape","type":"Line String"}]},
     {"name":"ROADS","geometryFields":[{"name":"g","type":"Point"}]},
     {"name":"plain","geometryFields":[]}]})"},
                  {.write_output = true}};
  MySQL my(tool.Func(), nullptr);
  auto info = my.Discover(c_, dir_, My());
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(MySQLInfoToJSON(*info), nlohmann::json::parse(R"({"host":"127.0.0.1","database":"gis",
    "tables":[{"name":"roads","has_geometry":true,"geometry_type":"Line String",
               "geometry_column":"shape"},{"name":"plain","has_geometry":false}]})"));
  Request req;
  req.job_dir = dir_;
  req.mysql = My();
  req.mysql.table = "roads";
  Outcome out = my.Materialize(c_, req);
  ASSERT_TRUE(out.ok()) << out.error->Text();
  // The default port shows as 3306, the output file and -nln are named after the table, and the
  // source layer is the bare table name.
  EXPECT_EQ(tool.calls[1].args,
            (std::vector<std::string>{"-f", "GPKG", "/workspace/input/roads.gpkg",
                                      "MYSQL:gis,host=127.0.0.1,port=3306,user=u", "roads",
                                      "-nln", "roads", "-lco", "FID=ogc_fid"}));
  // Both the discovery run and the import run get the password only through MYSQL_PWD, never in an
  // argument.
  for (const Call& call : tool.calls) {
    EXPECT_EQ(call.env, std::vector<std::string>{"MYSQL_PWD=pw,with=odd"});
    for (const std::string& a : call.args) EXPECT_EQ(a.find("pw,with"), std::string::npos);
  }
  EXPECT_EQ(out.result->origin.dataset, "roads");
  EXPECT_EQ(out.result->origin.schema, "");

  // An empty password gives no entry at all.
  FakeTool bare;
  MySQLRequest nopw = My();
  nopw.password = "";
  ASSERT_TRUE(MySQL(bare.Func(), nullptr).Discover(c_, dir_, nopw));
  EXPECT_TRUE(bare.calls[0].env.empty());
}

// Failures are classified from stderr. "Access denied" during discovery becomes mysql_failed with
// the login message, and a missing table during import becomes mysql_import_failed.
TEST_F(DatabaseImportTest, MySQLLoginAndMissingTable) {
  FakeTool tool;
  tool.answers = {{.err = "ERROR 1045: Access denied for user 'u'", .error = RunFailed()},
                  {.err = "ERROR 1: Couldn't fetch available layers. Table 'gis.nope' "
                          "doesn't exist",
                   .error = RunFailed()}};
  MySQL my(tool.Func(), nullptr);
  auto info = my.Discover(c_, dir_, My());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().code(), "mysql_failed");
  EXPECT_EQ(info.error().message(), "Connection failed: login failed.");
  Request req;
  req.job_dir = dir_;
  req.mysql = My();
  req.mysql.table = "nope";
  Outcome out = my.Materialize(c_, req);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->code(), "mysql_import_failed");
}

// Builds a registry offering the MSSQLSpatial, MySQL, OCI and GPKG drivers, with the
// odbc_driver_18 and oracle_instant_client helpers switched by the two flags.
gdal::Registry RegistryWith(bool odbc, bool oracle) {
  auto entry = [](std::string name) {
    gdal::DumpDriver d;
    d.short_name = d.long_name = std::move(name);
    d.vector = d.open = d.create = true;
    return d;
  };
  return gdal::BuildRegistry({entry("MSSQLSpatial"), entry("MySQL"), entry("OCI"),
                              entry("GPKG")},
                             gdal::Helpers{{"odbc_driver_18", odbc},
                                           {"oracle_instant_client", oracle}},
                             0);
}

SQLServerRequest MS() {
  return {.host = "sql.example", .port = 0, .database = "gis", .username = "sa",
          .password = "Pa55word!", .encrypt_mode = "", .trust_server_certificate = true,
          .schema = "", .table = ""};
}

// Without the ODBC helper, both Discover and Materialize answer sqlserver_unavailable, and no tool
// call is recorded.
TEST_F(DatabaseImportTest, SQLServerUnavailableBeforeAnyRun) {
  FakeTool tool;
  gdal::Registry no_odbc = RegistryWith(false, false);
  SQLServer ms(tool.Func(), &no_odbc);
  auto info = ms.Discover(c_, dir_, MS());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().code(), "sqlserver_unavailable");
  Request req;
  req.job_dir = dir_;
  req.sqlserver = MS();
  req.sqlserver.table = "roads";
  EXPECT_EQ(ms.Materialize(c_, req).error->code(), "sqlserver_unavailable");
  EXPECT_TRUE(tool.calls.empty());
}

// Without a schema, only schema names come back: the unqualified roads counts as dbo, and sales
// comes from sales.stores. sys and db_owner are left out, the connection string starts with
// MSSQL:, and no environment entry is set.
TEST_F(DatabaseImportTest, SQLServerListingDefaultsToDbo) {
  FakeTool tool;
  tool.answers = {{.out = R"({"layers":[
      {"name":"roads","geometryFields":[{"name":"shape","type":"Geometry"}]},
      {"name":"sales.stores","geometryFields":[{"name":"g","type":"None"}]},
      {"name":"sys.objects","geometryFields":[]},
      {"name":"db_owner.t","geometryFields":[]}]})"}};
  tool.answers.push_back(tool.answers[0]);
  gdal::Registry yes = RegistryWith(true, true);
  SQLServer ms(tool.Func(), &yes);
  SQLServerRequest req = MS();
  auto info = ms.Discover(c_, dir_, req);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->schemas, (std::vector<std::string>{"dbo", "sales"}));
  EXPECT_TRUE(info->tables.empty());
  EXPECT_EQ(tool.calls[0].args[3].rfind("MSSQL:", 0), 0u);
  EXPECT_TRUE(tool.calls[0].env.empty());

  req.schema = "dbo";
  info = ms.Discover(c_, dir_, req);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->tables.size(), 1u);
  EXPECT_EQ(info->tables[0].geometry_column, "shape");
  EXPECT_EQ(info->tables[0].geometry_type, "Geometry");
}

// When the first run fails with only the generic initialization message, one isql probe follows,
// using the same connection string minus its MSSQL: prefix. A probe that connects gives the
// driver-connected message, and a refused probe gives the login message. A login failure already
// in the first stderr skips the probe.
TEST_F(DatabaseImportTest, SQLServerProbesOnceWhenTheDriverHidesTheCause) {
  struct Case {
    std::string name;
    std::string first_err;
    FakeTool::Answer probe;
    size_t calls;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"probe connects", "ERROR 1: Unable to initialize connection to the server",
       {.out = "Connected!\nSQL> "}, 2,
       "ODBC Driver 18 connected, but GDAL could not open the SQL Server connection."},
      {"probe refused", "ERROR 1: Unable to initialize connection to the server",
       {.err = "[ISQL]ERROR: Could not SQLConnect: Login failed for user 'sa'.",
        .error = RunFailed()},
       2, "Connection failed: login failed."},
      {"login in first run", "Login failed for user 'sa'. Unable to initialize connection",
       {}, 1, "Connection failed: login failed."},
  };
  gdal::Registry yes = RegistryWith(true, true);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeTool tool;
    tool.answers = {{.err = tc.first_err, .error = RunFailed()}, tc.probe};
    SQLServer ms(tool.Func(), &yes);
    auto info = ms.Discover(c_, dir_, MS());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().code(), "sqlserver_failed");
    EXPECT_EQ(info.error().message(), tc.message);
    ASSERT_EQ(tool.calls.size(), tc.calls);
    if (tc.calls == 2) {
      EXPECT_EQ(tool.calls[1].tool, "isql");
      ASSERT_EQ(tool.calls[1].args.size(), 4u);
      EXPECT_EQ(std::vector<std::string>(tool.calls[1].args.begin(),
                                         tool.calls[1].args.begin() + 3),
                (std::vector<std::string>{"-v", "-b", "-k"}));
      EXPECT_EQ("MSSQL:" + tool.calls[1].args[3], tool.calls[0].args[3]);
      EXPECT_TRUE(tool.calls[1].env.empty());
    }
    EXPECT_EQ(info.error().details().dump().find("Pa55word"), std::string::npos);
  }
}

// An unqualified table is read as dbo.roads (args[4]) and written under the layer name roads
// (args[6], the -nln value).
TEST_F(DatabaseImportTest, SQLServerMaterializeImportsFromDbo) {
  FakeTool tool;
  tool.answers = {{.write_output = true}};
  gdal::Registry yes = RegistryWith(true, true);
  SQLServer ms(tool.Func(), &yes);
  Request req;
  req.job_dir = dir_;
  req.sqlserver = MS();
  req.sqlserver.table = "roads";
  Outcome out = ms.Materialize(c_, req);
  ASSERT_TRUE(out.ok()) << out.error->Text();
  EXPECT_EQ(tool.calls[0].args[4], "dbo.roads");
  EXPECT_EQ(tool.calls[0].args[6], "roads");
  EXPECT_EQ(out.result->origin.dataset, "dbo.roads");
  EXPECT_EQ(out.result->origin.kind, "sqlserver");
}

}  // namespace
}  // namespace mirelo::importers
