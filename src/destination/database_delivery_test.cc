// The database deliveries and tests over a test engine: the exact tool
// calls each kind makes (a password on a command line, a wrong layer name
// or option, a missing write-mode flag), the write-mode check refusing
// before the load, the error rewrites on canned tool output, the one isql
// run of SQL Server, and the driver checks before anything is decoded.
#include "destination/database_delivery.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ctx/context.h"
#include "destination/deliver.h"
#include "gdal/fake_engine.h"
#include "gdal/registry.h"
#include "gdal/runtime.h"

namespace mirelo::destination {
namespace {

using Args = std::vector<std::string>;
using gdal::FakeEngine;
using gdal::ToolCall;
using gdal::ToolRun;
using json = nlohmann::json;

// The password every helper passes to Deliver and Probe. Tests search recorded arguments, error
// messages and error details for it, so it must be text that occurs nowhere else in the expected
// output.
constexpr char kPassword[] = "s3cret-pw";

// Builds a canned failed run: the stderr text is what the delivery rewrites into its message, and
// the exit code 1 plus the set error make it a tool failure rather than an empty answer.
ToolRun Failed(std::string stderr_text) {
  ToolRun r;
  r.result.stderr_text = std::move(stderr_text);
  r.result.exit_code = 1;
  r.error = encerr::Error("exit status 1");
  return r;
}

// Builds a canned successful run whose stdout is the tool's answer; the exit code and error keep
// their defaults.
ToolRun Answer(std::string stdout_text) {
  ToolRun r;
  r.result.stdout_text = std::move(stdout_text);
  return r;
}

// Recognises the read-only target check: an ogrinfo call whose second argument is -sql and that
// has a third argument, the query. For {"-ro","-sql",q,ds} it matches; the PostGIS schema creation
// {"-sql","CREATE SCHEMA ...",ds} does not, because -sql comes first there.
bool IsCheck(const ToolCall& call) {
  return call.tool == "ogrinfo" && call.args.size() > 2 &&
         call.args[1] == "-sql";
}

// Fixture owning a Runtime built over a FakeEngine. engine_ points into the engine that the
// runtime owns, so tests set canned answers and read recorded calls through it for as long as
// runtime_ lives.
class DatabaseDeliveryTest : public ::testing::Test {
 protected:
  // Calling Reset here gives each test an engine with no answer set and no calls recorded.
  DatabaseDeliveryTest() { Reset(); }

  // A fresh runtime over a fresh engine, with no calls recorded.
  void Reset() {
    auto owned = std::make_unique<FakeEngine>();
    // The raw pointer is taken before the unique_ptr is moved into the Runtime, because owned is
    // empty after the move.
    engine_ = owned.get();
    gdal::RuntimeOptions o;
    o.image = "img";
    // Replacing runtime_ destroys the previous runtime and its engine; engine_ already points at
    // the new engine by this point.
    runtime_ = std::make_unique<gdal::Runtime>(o, nullptr, std::move(owned));
  }

  // Default input: a vector dataset under /jobs/a/output. The loads must see it under
  // /workspace/output, so /jobs/a/output/roads.gpkg is expected as /workspace/output/roads.gpkg in
  // the ogr2ogr arguments.
  Input DeliveryInput(std::string output = "/jobs/a/output/roads.gpkg") const {
    Input in;
    in.job_dir = "/jobs/a";
    in.output_path = std::move(output);
    in.dataset_kind = "vector";
    in.runtime = runtime_.get();
    return in;
  }

  // Serialises the JSON into a Spec with an empty destination id. It then delivers on a background
  // context with the shared password supplied only through Secrets.
  mirelo::Result<Result> DeliverTo(const std::string& type, const json& config,
                                   const Input& input) {
    Spec spec{type, "", config.dump()};
    Secrets secrets;
    secrets.password = kPassword;
    return Deliver(ctx::Context::Background(), &spec, secrets, input);
  }
  // Same delivery over the default vector input under /jobs/a.
  mirelo::Result<Result> DeliverTo(const std::string& type,
                                   const json& config) {
    return DeliverTo(type, config, DeliveryInput());
  }

  // Runs Probe, the connection test, rather than a delivery. Its Input has only a job directory
  // and a runtime, with no output path or dataset kind, and ConnectionTests expects that directory
  // on the recorded call.
  mirelo::Result<ProbeResult> Test(const std::string& type,
                                   const json& config) {
    Spec spec{type, "", config.dump()};
    Secrets secrets;
    secrets.password = kPassword;
    Input in;
    in.job_dir = "/tmp/dest-test-x";
    in.runtime = runtime_.get();
    return Probe(ctx::Context::Background(), &spec, secrets, in);
  }

  // The target check answers schema and table presence; every other run
  // is answered by `other`.
  void AnswerCheck(bool schema_found, bool table_found,
                   std::function<ToolRun(const ToolCall&)> other = nullptr) {
    // The handler captures by copy, because the engine stores it and calls it during later Deliver
    // calls, after AnswerCheck's arguments are gone.
    engine_->answer = [=](const ctx::Context&, const ToolCall& call) {
      if (IsCheck(call)) {
        // Mimics ogrinfo's dump of the check query: one feature whose integer fields are 1 or 0.
        // For example, schema_found true and table_found false give "schema_found (Integer) = 1"
        // and "table_found (Integer) = 0".
        return Answer(
            "OGRFeature(sql_statement):0\n  schema_found (Integer) = " +
            std::to_string(schema_found ? 1 : 0) +
            "\n  table_found (Integer) = " +
            std::to_string(table_found ? 1 : 0) + "\n");
      }
      // With no other handler, every non-check run gets a default ToolRun, which the passing
      // deliveries take as success.
      return other ? other(call) : ToolRun{};
    };
  }

  // Looks for the password as a substring of every argument of every recorded call, naming the
  // tool and argument on a failure. Environments are not scanned, because PGPASSWORD and MYSQL_PWD
  // are expected to carry it.
  void ExpectNoPasswordInArgs() const {
    for (const ToolCall& call : engine_->calls()) {
      for (const std::string& a : call.args) {
        EXPECT_EQ(a.find(kPassword), std::string::npos)
            << call.tool << " " << a;
      }
    }
  }

  FakeEngine* engine_;
  std::unique_ptr<gdal::Runtime> runtime_;
};

// The schema and table are in mixed case, so the tests can see the schema matched exactly and the
// table matched without regard to case in the check query.
const json kPostGIS = {{"host", "db1"},        {"database", "gis"},
                       {"username", "loader"}, {"ssl_mode", "disable"},
                       {"schema", "Roads_s"},  {"table", "Roads"}};
// The datasource each PostGIS run must receive: no password in it, port 5432 filled in as the
// default, and client_encoding added.
constexpr char kPG[] =
    "PG:host='db1' port='5432' dbname='gis' user='loader' sslmode='disable' "
    "client_encoding='UTF8'";

TEST_F(DatabaseDeliveryTest, PostGISCallsPerWriteMode) {
  // mode_args are the flags expected right after "-f PostgreSQL". creates_schema expects a CREATE
  // SCHEMA run between the check and the load.
  struct Case {
    const char* mode;
    bool schema_found, table_found;
    Args mode_args;
    bool creates_schema;
  } cases[] = {
      {"create", true, false, {}, false},
      {"create", false, false, {}, true},
      {"append", true, true, {"-update", "-append"}, false},
      {"replace", true, false, {"-overwrite"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.creates_schema ? " new schema" : ""));
    // Reset per case, so the call count and call order start from empty.
    Reset();
    AnswerCheck(c.schema_found, c.table_found);
    json config = kPostGIS;
    config["write_mode"] = c.mode;
    auto got = DeliverTo("postgis", config);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // The delivered result names type, host, database, schema, table and write mode; the port, SSL
    // mode and password are not part of it.
    EXPECT_EQ(ResultToJSON(*got), json({{"type", "postgis"},
                                        {"host", "db1"},
                                        {"database", "gis"},
                                        {"schema", "Roads_s"},
                                        {"table", "Roads"},
                                        {"write_mode", c.mode}}));
    auto calls = engine_->calls();
    // Two calls (check, load) or three (check, schema creation, load). Only create mode with a
    // missing schema makes three.
    ASSERT_EQ(calls.size(), c.creates_schema ? 3u : 2u);
    EXPECT_TRUE(IsCheck(calls[0]));
    EXPECT_EQ(calls[0].args.front(), "-ro");
    // The schema is compared exactly, while the table goes through lower() on both sides, so
    // "Roads" would also match an existing "roads".
    EXPECT_NE(calls[0].args[2].find("nspname = 'Roads_s'"), std::string::npos);
    EXPECT_NE(calls[0].args[2].find("lower(c.relname) = lower('Roads')"),
              std::string::npos);
    if (c.creates_schema) {
      // Read-write, and only because the schema is missing.
      EXPECT_EQ(calls[1].args,
                (Args{"-sql", "CREATE SCHEMA IF NOT EXISTS \"Roads_s\"", kPG}));
    }
    // The expected load is "-f PostgreSQL", then the mode flags, then fixed layer options, with
    // schema and table joined unquoted into "Roads_s.Roads". Example: append gives -f PostgreSQL
    // -update -append -nlt PROMOTE_TO_MULTI ...
    Args want{"-f", "PostgreSQL"};
    want.insert(want.end(), c.mode_args.begin(), c.mode_args.end());
    want.insert(want.end(),
                {"-nlt", "PROMOTE_TO_MULTI", "-nln", "Roads_s.Roads", "-lco",
                 "GEOMETRY_NAME=geom", "-lco", "FID=ogc_fid", kPG,
                 "/workspace/output/roads.gpkg"});
    const ToolCall& load = calls.back();
    EXPECT_EQ(load.tool, "ogr2ogr");
    EXPECT_EQ(load.args, want);
    // The load needs network access and runs against the job directory, not the workspace path
    // used in its arguments.
    EXPECT_TRUE(load.opts.network);
    EXPECT_EQ(load.job_dir, "/jobs/a");
    // Every run, including the check, gets the password only as PGPASSWORD.
    for (const ToolCall& call : calls)
      EXPECT_EQ(call.env, (Args{std::string("PGPASSWORD=") + kPassword}));
    ExpectNoPasswordInArgs();
  }
}

TEST_F(DatabaseDeliveryTest, PostGISWriteModeRefusalsLoadNothing) {
  struct Case {
    const char* mode;
    bool schema_found, table_found;
    const char* message;
  } cases[] = {
      {"create", true, true,
       "The table already exists. Use Replace or Append."},
      {"append", true, false,
       "The table does not exist. Use Create or Replace."},
      {"append", false, false,
       "The PostGIS schema \"Roads_s\" was not found. Replace and Append "
       "require an existing "
       "schema."},
      {"replace", false, false,
       "The PostGIS schema \"Roads_s\" was not found. Replace and Append "
       "require an existing "
       "schema."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Reset();
    AnswerCheck(c.schema_found, c.table_found);
    json config = kPostGIS;
    config["write_mode"] = c.mode;
    auto got = DeliverTo("postgis", config);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), "postgis_failed");
    EXPECT_EQ(got.error().message(), c.message);
    // A refusal leaves exactly one recorded call, the check, so no schema is created and no load
    // starts.
    EXPECT_EQ(engine_->calls().size(), 1u) << "only the check may run";
  }
}

TEST_F(DatabaseDeliveryTest, PostGISZipAndSchemaCreationFailures) {
  // A zipped Shapefile, any letter case, is read through /vsizip/.
  AnswerCheck(true, false);
  // The extension is uppercase to show that the zip test ignores letter case.
  ASSERT_TRUE(DeliverTo("postgis", kPostGIS,
                        DeliveryInput("/jobs/a/output/roads.ZIP")));
  // The /vsizip/ prefix is put before the absolute workspace path, which gives the double slash.
  EXPECT_EQ(engine_->calls().back().args.back(),
            "/vsizip//workspace/output/roads.ZIP");

  struct Case {
    const char* stderr_text;
    const char* message;
  } cases[] = {
      {"ERROR 1: permission denied for database gis",
       "Cannot create schema \"Roads_s\". The PostGIS user does not have "
       "CREATE permission on "
       "this database."},
      {"ERROR 1: something odd happened",
       "Cannot create schema \"Roads_s\": something odd happened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_text);
    // The check reports no schema, so create mode runs CREATE SCHEMA through ogrinfo. The check
    // itself is answered before this handler, so only the creation fails. The engine is not reset
    // here, and only its answer is replaced.
    AnswerCheck(false, false, [&](const ToolCall& call) {
      return call.tool == "ogrinfo" ? Failed(c.stderr_text) : ToolRun{};
    });
    auto got = DeliverTo("postgis", kPostGIS);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), "postgis_failed");
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// One successful load per kind. SQL Server fills in schema dbo and carries the password in the
// datasource. Oracle uses the username as owner and user/password@host:port/service. MySQL has no
// schema in the layer name and passes the password through MYSQL_PWD.
TEST_F(DatabaseDeliveryTest, OtherKindsLoadArguments) {
  struct Case {
    const char* type;
    json config;
    Args want;
    Args env;
  } cases[] = {
      {"sqlserver",
       {{"host", "sql1"},
        {"database", "gis"},
        {"username", "sa"},
        {"table", "roads"},
        {"write_mode", "append"}},
       {"-f", "MSSQLSpatial", "-update", "-append", "-nlt", "PROMOTE_TO_MULTI",
        "-nln", "dbo.roads", "-lco", "GEOM_TYPE=geometry", "-lco",
        "GEOM_NAME=geom", "-lco", "FID=ogc_fid",
        std::string("MSSQL:driver={ODBC Driver 18 for SQL "
                    "Server};server=sql1,1433;database=gis;"
                    "uid=sa;pwd=") +
            kPassword + ";Encrypt=yes;TrustServerCertificate=no",
        "/workspace/output/roads.gpkg"},
       {}},
      {"oracle",
       {{"host", "ora1"},
        {"service_name", "XEPDB1"},
        {"username", "GIS"},
        {"table", "ROADS"},
        {"write_mode", "replace"}},
       {"-f", "OCI", "-overwrite", "-nlt", "PROMOTE_TO_MULTI", "-nln",
        "GIS.ROADS", "-lco", "GEOMETRY_NAME=GEOM",
        std::string("OCI:GIS/") + kPassword + "@ora1:1521/XEPDB1",
        "/workspace/output/roads.gpkg"},
       {}},
      // The MySQL password travels as MYSQL_PWD, never in the datasource.
      {"mysql",
       {{"host", "my1"},
        {"database", "gis"},
        {"username", "loader"},
        {"table", "Roads"},
        {"write_mode", "replace"}},
       {"-f", "MySQL", "-overwrite", "-nlt", "PROMOTE_TO_MULTI", "-nln",
        "Roads", "-lco", "GEOMETRY_NAME=geom", "-lco", "FID=ogc_fid", "-lco",
        "ENGINE=InnoDB", "MYSQL:gis,host=my1,port=3306,user=loader",
        "/workspace/output/roads.gpkg"},
       {std::string("MYSQL_PWD=") + kPassword}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Reset();
    // Reset per case; each delivery's recorded calls are read from index 0.
    auto got = DeliverTo(c.type, c.config);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->type, c.type);
    // Only Oracle leaves database empty in the result, since it is configured by service name
    // instead.
    EXPECT_TRUE(got->database.empty() == (std::string(c.type) == "oracle"));
    // SQL Server makes one call even in append mode, so it runs no check. Oracle and MySQL in
    // replace mode also run none.
    ASSERT_EQ(engine_->calls().size(), 1u) << "no check before a replace";
    EXPECT_EQ(engine_->calls()[0].args, c.want);
    EXPECT_EQ(engine_->calls()[0].env, c.env);
  }
}

TEST_F(DatabaseDeliveryTest, MySQLWriteModeCheck) {
  struct Case {
    const char* mode;
    int found;
    // Here found is the raw integer the check answers, 1 or 0, not a flag.
    const char* message;  // "" : the load runs
  } cases[] = {
      {"create", 1, "The table already exists. Use Replace or Append."},
      {"create", 0, ""},
      {"append", 0, "The table does not exist. Use Create or Replace."},
      {"append", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.found));
    Reset();
    // The canned answer puts a field-list line naming table_found before the feature. The value
    // must therefore come from the feature line, not from "(21.0)".
    engine_->answer = [&](const ctx::Context&, const ToolCall& call) {
      if (IsCheck(call)) {
        return Answer(
            "table_found: Integer (21.0)\nOGRFeature(sql_statement):0\n"
            "  table_found (Integer) = " +
            std::to_string(c.found) + "\n");
      }
      return ToolRun{};
    };
    auto got = DeliverTo("mysql", {{"host", "my1"},
                                   {"database", "gis"},
                                   {"username", "u"},
                                   {"table", "Roads"},
                                   {"write_mode", c.mode}});
    auto calls = engine_->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(IsCheck(calls[0]));
    // MySQL matches the table name without regard to case, through LOWER on both sides.
    EXPECT_NE(calls[0].args[2].find("LOWER(table_name) = LOWER('Roads')"),
              std::string::npos);
    // An empty message means the load ran after the check, which makes two calls; a refusal stops
    // after the check alone.
    if (*c.message == '\0') {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(calls.size(), 2u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code(), "mysql_failed");
      EXPECT_EQ(got.error().message(), c.message);
      EXPECT_EQ(calls.size(), 1u);
    }
    // The check also gets the password only through MYSQL_PWD.
    for (const ToolCall& call : calls) {
      EXPECT_EQ(call.env, (Args{std::string("MYSQL_PWD=") + kPassword}));
    }
    ExpectNoPasswordInArgs();
  }
}

// Canned tool output through each kind's rewrites.
TEST_F(DatabaseDeliveryTest, RewriteTables) {
  // The same stderr can map to different messages by write mode. For SQL Server, "Invalid object
  // name" reads as a missing table under append but as a missing schema or table under create.
  struct Case {
    const char* type;
    const char* mode;
    const char* stderr_text;
    const char* code;
    const char* message;
  } cases[] = {
      {"sqlserver", "append", "Invalid object name 'dbo.roads'.",
       "sqlserver_failed", "The table does not exist. Use Create or Replace."},
      {"sqlserver", "create", "Invalid object name 'dbo.roads'.",
       "sqlserver_failed", "The SQL Server schema or table was not found."},
      {"sqlserver", "create", "ERROR 1: weird thing", "sqlserver_failed",
       // The connector's excerpt, with the password masked.
       "The dataset could not be written to SQL Server: weird thing (pw ***)"},
      {"sqlserver", "create", "docker: invalid add-host", "sqlserver_failed",
       "Could not start the SQL Server delivery container."},
      {"sqlserver", "create", "INSERT permission was denied on the object",
       "sqlserver_failed",
       "SQL Server denied permission to write to this table."},
      {"sqlserver", "create", "Login failed for user 'sa'.", "sqlserver_failed",
       "Connection failed: login failed."},
      {"oracle", "append", "ORA-00942: table or view does not exist",
       "oracle_failed", "The table does not exist. Use Create or Replace."},
      {"oracle", "create", "ORA-01031: insufficient privileges",
       "oracle_failed", "Oracle denied permission to write to this table."},
      {"oracle", "create",
       "ORA-00955: name is already used by an existing object", "oracle_failed",
       "The table already exists. Use Replace or Append."},
      {"oracle", "create", "ORA-01017: invalid username/password; logon denied",
       "oracle_failed", "Connection failed: login failed."},
      {"mysql", "replace", "Table 'gis.roads' doesn't exist", "mysql_failed",
       "The MySQL table was not found."},
      {"mysql", "replace", "docker: host-gateway unknown", "mysql_failed",
       "Could not start the MySQL delivery container."},
  };
  // Per-kind base configurations without a write mode; each case adds its own.
  const json configs = {
      {"sqlserver",
       {{"host", "sql1"},
        {"database", "gis"},
        {"username", "sa"},
        {"table", "roads"}}},
      {"oracle",
       {{"host", "ora1"},
        {"service_name", "XE"},
        {"username", "GIS"},
        {"table", "R"}}},
      {"mysql",
       {{"host", "my1"},
        {"database", "gis"},
        {"username", "u"},
        {"table", "roads"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.mode + ": " + c.stderr_text);
    // The check answers that the table exists, and every other run fails with the case's stderr
    // plus the password. This shows a rewrite is chosen by text and that the password is masked or
    // dropped.
    engine_->answer = [&](const ctx::Context&, const ToolCall& call) {
      if (IsCheck(call)) return Answer("  table_found (Integer) = 1\n");
      return Failed(std::string(c.stderr_text) + " (pw " + kPassword + ")");
    };
    json config = configs[c.type];
    config["write_mode"] = c.mode;
    auto got = DeliverTo(c.type, config);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), c.code);
    EXPECT_EQ(got.error().message(), c.message);
    // Error details carry the configured host, so a failure can be traced to its server without
    // the secret.
    EXPECT_EQ(got.error().details()["host"], config["host"]);
    // The password is searched in both the message and the serialised details.
    EXPECT_EQ(
        (got.error().message() + got.error().details().dump()).find(kPassword),
        std::string::npos);
  }
}

// When GDAL's stderr reports that it cannot initialise the connection, in any letter case,
// delivery runs isql once to learn whether ODBC itself can log in. When the stderr already reports
// a failed login, isql is skipped and the login message is used directly.
TEST_F(DatabaseDeliveryTest, SQLServerAsksODBCOnceForASwallowedConnect) {
  const json config = {{"host", "sql1"},
                       {"database", "gis"},
                       {"username", "sa"},
                       {"table", "roads"}};
  struct Case {
    const char* gdal_stderr;
    ToolRun isql;
    size_t isql_runs;
    const char* message;
  } cases[] = {
      {"ERROR 1: Unable to Initialize connection", Answer("Connected!\nSQL>"),
       1,
       "ODBC Driver 18 connected, but GDAL could not open the SQL Server "
       "connection."},
      {"ERROR 1: unable to initialize connection",
       Failed("[28000][Microsoft][ODBC Driver 18 for SQL Server]Login failed "
              "for user 'sa'."),
       1, "Connection failed: login failed."},
      {"ERROR 1: unable to initialize connection", Answer(""), 1,
       "SQL Server did not accept the connection."},
      {"Login failed for user 'sa'. unable to initialize connection",
       Answer("x"), 0, "Connection failed: login failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gdal_stderr);
    Reset();
    engine_->answer = [&](const ctx::Context&, const ToolCall& call) {
      // isql gets the case's canned run, and every other tool fails with the case's GDAL stderr.
      return call.tool == "isql" ? c.isql : Failed(c.gdal_stderr);
    };
    auto got = DeliverTo("sqlserver", config);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
    size_t isql = 0;
    for (const ToolCall& call : engine_->calls()) {
      if (call.tool != "isql") continue;
      ++isql;
      // isql gets -v -b -k and the bare ODBC connection string, without the MSSQL: prefix and with
      // the password inside it. For that reason this test does not call ExpectNoPasswordInArgs.
      EXPECT_EQ(
          call.args,
          (Args{
              "-v", "-b", "-k",
              std::string("driver={ODBC Driver 18 for SQL Server};server=sql1,"
                          "1433;database=gis;uid=sa;pwd=") +
                  kPassword + ";Encrypt=yes;TrustServerCertificate=no"}));
      // Feeding "quit" lets isql exit right after it connects.
      EXPECT_EQ(call.stdin_text, "quit\n");
      EXPECT_TRUE(call.opts.network);
    }
    EXPECT_EQ(isql, c.isql_runs);
  }
}

TEST_F(DatabaseDeliveryTest, DriverCheckedBeforeTheConfiguration) {
  // A registry without the database drivers: the image cannot write them.
  runtime_->SetRegistryForTest(std::make_unique<gdal::Registry>());
  struct Case {
    const char* type;
    const char* code;
    const char* writing;
    const char* reading;
  } cases[] = {
      {"sqlserver", "sqlserver_unavailable",
       "SQL Server writes are not available in this Quarvel runtime.",
       "SQL Server is not available in this Quarvel runtime."},
      {"mysql", "mysql_unavailable",
       "MySQL / MariaDB writes are not available in this Quarvel runtime.",
       "MySQL / MariaDB is not available in this Quarvel runtime."},
      {"oracle", "oracle_unavailable",
       "Oracle Spatial writes are not available in this Quarvel runtime.",
       "Oracle Spatial is not available in this Quarvel runtime."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // An empty configuration would be refused for its host.
    auto delivered = DeliverTo(c.type, json::object());
    ASSERT_FALSE(delivered.has_value());
    EXPECT_EQ(delivered.error().code(), c.code);
    // The delivery message speaks of writes, while the probe message only says the database is not
    // available.
    EXPECT_EQ(delivered.error().message(), c.writing);
    auto tested = Test(c.type, json::object());
    ASSERT_FALSE(tested.has_value());
    EXPECT_EQ(tested.error().code(), c.code);
    EXPECT_EQ(tested.error().message(), c.reading);
  }
  // No driver refusal runs any tool.
  EXPECT_TRUE(engine_->calls().empty());
}

// A probe makes one read-only ogrinfo -ro -so call against the kind's datasource and reports where
// it connected. Each case resets the engine, so the call is at index 0.
TEST_F(DatabaseDeliveryTest, ConnectionTests) {
  struct Case {
    const char* type;
    json config;
    const char* message;
    Args args;
  } cases[] = {
      {"postgis",
       {{"host", "db1"},
        {"database", "gis"},
        {"username", "loader"},
        {"ssl_mode", "disable"}},
       "Connected to gis on db1 port 5432.",
       {"-ro", "-so", kPG}},
      {"sqlserver",
       {{"host", "sql1"},
        {"database", "gis."},
        {"username", "sa"},
        {"encrypt_mode", "disabled"}},
       "Connected to gis.",
       {"-ro", "-so",
        std::string("MSSQL:driver={ODBC Driver 18 for SQL "
                    "Server};server=sql1,1433;database=gis.;"
                    "uid=sa;pwd=") +
            kPassword + ";Encrypt=no;TrustServerCertificate=no"}},
      {"mysql",
       {{"host", "my1"}, {"database", "gis"}, {"username", "u"}},
       "Connected to gis.",
       {"-ro", "-so", "MYSQL:gis,host=my1,port=3306,user=u"}},
      {"oracle",
       {{"host", "ora1"}, {"service_name", "XEPDB1"}, {"username", "GIS"}},
       "Connected to XEPDB1 on ora1.",
       {"-ro", "-so",
        std::string("OCI:GIS/") + kPassword + "@ora1:1521/XEPDB1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Reset();
    auto got = Test(c.type, c.config);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->type, c.type);
    EXPECT_EQ(got->message, c.message);
    ASSERT_EQ(engine_->calls().size(), 1u);
    EXPECT_EQ(engine_->calls()[0].tool, "ogrinfo");
    EXPECT_EQ(engine_->calls()[0].args, c.args);
    EXPECT_EQ(engine_->calls()[0].job_dir, "/tmp/dest-test-x");
  }

  // A failed test keeps the loading wording of the generic failure.
  engine_->answer = [](const ctx::Context&, const ToolCall&) {
    return Failed("ERROR 1: odd failure");
  };
  auto failed = Test("postgis",
                     {{"host", "db1"}, {"database", "gis"}, {"username", "u"}});
  ASSERT_FALSE(failed.has_value());
  // A failed probe uses the load wording, with the "ERROR 1: " prefix removed.
  EXPECT_EQ(failed.error().message(),
            "The dataset could not be written to PostGIS: odd failure");
}

TEST_F(DatabaseDeliveryTest, StepsBeforeTheLoad) {
  // The runtime is also removed here, yet the vector-only refusal is reported, so the dataset kind
  // is checked before the runtime.
  Input raster = DeliveryInput();
  raster.dataset_kind = "raster";
  raster.runtime = nullptr;
  auto got = DeliverTo("postgis", kPostGIS, raster);
  EXPECT_EQ(got.error().message(),
            "PostGIS destination is for vector datasets.");
  // A blank output path gives job_not_ready even with an empty configuration, so the output path
  // is checked before the configuration.
  Input empty = DeliveryInput(" ");
  EXPECT_EQ(DeliverTo("oracle", json::object(), empty).error().code(),
            "job_not_ready");
  Input no_runtime = DeliveryInput();
  no_runtime.runtime = nullptr;
  // A missing runtime is reported before the empty configuration is.
  EXPECT_EQ(DeliverTo("mysql", json::object(), no_runtime).error().code(),
            "runtime_unavailable");
  // An output outside the job directory cannot be mapped into the workspace and yields
  // internal_error.
  Input outside = DeliveryInput("/elsewhere/roads.gpkg");
  EXPECT_EQ(
      DeliverTo(
          "sqlserver",
          {{"host", "h"}, {"database", "d"}, {"username", "u"}, {"table", "t"}},
          outside)
          .error()
          .code(),
      "internal_error");
  // None of these refusals starts a tool.
  EXPECT_TRUE(engine_->calls().empty());
}

// SQLAnswerValue reads values from the feature section. "table_found: Integer (0.0)" is not read
// as table_found, and "schema_found_x (Integer) = 7" is not read as schema_found. An Integer64
// field is read, and "(null)" gives no value.
TEST(SQLAnswerValueTest, ReadsTheFeatureNotTheFieldList) {
  const std::string out =
      "Layer name: sql_statement\ntable_found: Integer (0.0)\nschema_found_x "
      "(Integer) = 7\n"
      "OGRFeature(sql_statement):0\n  schema_found (Integer) = 1\n  "
      "table_found (Integer64) = 0\n";
  EXPECT_EQ(SQLAnswerValue(out, "schema_found"), 1);
  EXPECT_EQ(SQLAnswerValue(out, "table_found"), 0);
  EXPECT_EQ(SQLAnswerValue(out, "missing"), std::nullopt);
  EXPECT_EQ(SQLAnswerValue("  n (Integer) = (null)\n", "n"), std::nullopt);
}

}  // namespace
}  // namespace mirelo::destination
