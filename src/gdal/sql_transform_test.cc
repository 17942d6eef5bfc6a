// SQL Transform and the DuckDB writer around a canned runner: the
// configuration the runner gets, the limits and resources it is held to,
// how its result line is found and read, and how failures are classified.
#include "gdal/sql_transform.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gdal/fake_engine.h"
#include "gdal/runtime.h"

namespace mirelo::gdal {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Three quarters in MB: "2g" is 2048 × 0.75 = 1536, and "1.5g" is 1536 × 0.75 = 1152. A bare "512"
// is read as MB and gives 384, and "1048576k" is 1024 MB and gives 768. "100m" would give 75 but
// comes out as 128MB. "4gb", "2Gi", "abc" and "0" all give 1536MB, the same result as "2g".
TEST(SQLTransformPartsTest, MemoryAndThreads) {
  struct Case {
    const char* value;
    const char* want;
  } memory[] = {{"2g", "1536MB"},   {"3G", "2304MB"}, {"1.5g", "1152MB"}, {"512", "384MB"},
                {"100m", "128MB"},  {"4gb", "1536MB"}, {"abc", "1536MB"}, {"2Gi", "1536MB"},
                {"1048576k", "768MB"}, {"0", "1536MB"}};
  for (const auto& c : memory) EXPECT_EQ(ScaleDuckDBMemory(c.value), c.want) << c.value;
  struct CPU {
    const char* value;
    int want;
  } cpus[] = {{"4", 4}, {"0.5", 1}, {"1.9", 1}, {"0", 2}, {"-1", 2}, {"two", 2}, {"", 2}, {"16", 16}};
  for (const auto& c : cpus) EXPECT_EQ(ParseCPUCount(c.value), c.want) << c.value;
}

// The result line is found after a notice, a traceback and a broken JSON line. Its format then
// decides the destination path.
TEST(SQLTransformPartsTest, ResultLineAndDestination) {
  const std::string line = R"({"ok":true,"dest":"/workspace/work/sql/preview.parquet",)"
                           R"("format":"Parquet","layer":"","row_count":3,"columns":[{"name":"n","type":"INTEGER"}]})";
  auto meta = ParseSQLTransformMeta("NOTICE: a\nTraceback (most recent call last):\n{not json\n" +
                                    line + "\n\n");
  ASSERT_TRUE(meta.has_value()) << meta.error().Text();
  EXPECT_EQ(meta->format, "Parquet");
  EXPECT_EQ(meta->row_count, 3);
  ASSERT_EQ(meta->columns.size(), 1u);
  EXPECT_EQ(meta->columns[0].type, "INTEGER");
  // For a Parquet result the ".gpkg" extension is replaced by ".parquet". With no meta the
  // requested path is returned as it stands.
  EXPECT_EQ(SQLResultDest("/j/work/sql/result.gpkg", &*meta), "/j/work/sql/result.parquet");
  EXPECT_EQ(SQLResultDest("/j/work/sql/result.gpkg", nullptr), "/j/work/sql/result.gpkg");
  SQLTransformMeta gpkg;
  gpkg.format = "GPKG";
  // For a GPKG result an upper-case ".PARQUET" becomes ".gpkg". An upper-case ".GPKG" already
  // counts as right and is kept unchanged.
  EXPECT_EQ(SQLResultDest("/j/work/sql/result.PARQUET", &gpkg), "/j/work/sql/result.gpkg");
  EXPECT_EQ(SQLResultDest("/j/work/sql/result.GPKG", &gpkg), "/j/work/sql/result.GPKG");

  struct Bad {
    const char* output;
    const char* message;
  } bad[] = {{"", "The SQL Transform did not return a result."},
             {"just text", "The SQL Transform did not return a result."},
             {R"({"ok":"yes"})", "The SQL Transform result could not be read."},
             {R"({"ok":false})", "The SQL Transform failed."}};
  for (const auto& b : bad) {
    auto got = ParseSQLTransformMeta(b.output);
    ASSERT_FALSE(got.has_value()) << b.output;
    EXPECT_EQ(got.error().code(), "duckdb_failed");
    EXPECT_EQ(got.error().message(), b.message);
  }
}

// The runtime runs over a fake engine, so the input file's content ("x") is never read as a layer.
// The memory "2g" and cpus "16" set here decide the expected memory_limit and threads.
class SQLTransformRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and different tests in separate
    // directories.
    dir_ = (fs::temp_directory_path() /
            ("sqlrun-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/input");
    std::ofstream(dir_ + "/input/roads.gpkg") << "x";
    auto engine = std::make_unique<FakeEngine>();
    // The raw pointer is kept before ownership moves into the Runtime, so tests can set answers
    // and read the calls.
    engine_ = engine.get();
    RuntimeOptions o;
    o.memory = "2g";
    o.cpus = "16";
    rt_ = std::make_unique<Runtime>(o, nullptr, std::move(engine));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Answers the run with `out`, keeping the configuration it was given.
  void Answer(std::string out, std::string err = "", bool fail = false) {
    // The configuration is read while the fake run is in progress, so config_ holds what the
    // runner was given even though the workspace is cleaned afterwards.
    engine_->answer = [this, out, err, fail](const ctx::Context&, const ToolCall&) {
      std::ifstream f(dir_ + "/work/sql/config.json");
      std::stringstream s;
      s << f.rdbuf();
      config_ = json::parse(s.str(), nullptr, false);
      ToolRun run;
      run.result.stdout_text = out;
      run.result.stderr_text = err;
      // This mimics a runner that exits with status 1, with both an exit code and an error set.
      if (fail) {
        run.result.exit_code = 1;
        run.error = encerr::Error("exit status 1");
      }
      return run;
    };
  }

  Result<SQLTransformMeta> Run(SQLTransformSpec spec) {
    return rt_->SQLTransform(ctx::Context::Background(), dir_, dir_ + "/input/roads.gpkg",
                             dir_ + "/work/sql/preview.gpkg", spec);
  }

  std::string dir_;
  FakeEngine* engine_ = nullptr;
  std::unique_ptr<Runtime> rt_;
  json config_;
};

// A preview limit of 0 becomes 100, 2000 is capped at 500, and 7 is kept. An execute run always
// gets limit 0, whatever limit was asked for.
TEST_F(SQLTransformRunTest, ConfigurationLimitsAndResources) {
  Answer("notice before\n" R"({"ok":true,"format":"GPKG","layer":"sql_result"})" "\n");
  struct Case {
    bool preview;
    int64_t limit;
    int64_t want;
    const char* mode;
  } cases[] = {{true, 0, 100, "preview"}, {true, 2000, 500, "preview"}, {true, 7, 7, "preview"},
               {false, 50, 0, "execute"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    // The trailing ";;" is stripped, and the configuration carries "SELECT * FROM source".
    auto meta = Run({.sql = "SELECT * FROM source;;", .preview = c.preview, .limit = c.limit,
                     .source_format = "GPKG", .layer = "roads", .geom_field = "geom",
                     .source_crs = "EPSG:4326", .field_names = {"name"}});
    ASSERT_TRUE(meta.has_value()) << meta.error().Text();
    EXPECT_EQ(meta->layer, "sql_result");
    EXPECT_EQ(config_["limit"], c.want);
    EXPECT_EQ(config_["mode"], c.mode);
  }
  EXPECT_EQ(config_["sql"], "SELECT * FROM source");
  // The host paths reach the runner rewritten under /workspace.
  EXPECT_EQ(config_["source"], "/workspace/input/roads.gpkg");
  EXPECT_EQ(config_["dest"], "/workspace/work/sql/preview.gpkg");
  EXPECT_EQ(config_["database"], "/workspace/work/sql/work.duckdb");
  EXPECT_EQ(config_["temp_directory"], "/workspace/work/sql/tmp");
  EXPECT_EQ(config_["home_directory"], "/workspace/work/sql");
  EXPECT_EQ(config_["extension_directory"], "/root/.duckdb/extensions");
  // With memory "2g" and cpus "16" the runner gets 1536MB and 8 threads.
  EXPECT_EQ(config_["memory_limit"], "1536MB");
  EXPECT_EQ(config_["threads"], 8);
  EXPECT_EQ(config_["field_names"], json::array({"name"}));
  // An empty fid_column is left out rather than written as an empty string.
  EXPECT_FALSE(config_.contains("fid_column"));
  EXPECT_FALSE(config_.contains("max_temp_directory_size"));
  const ToolCall call = engine_->calls().back();
  EXPECT_EQ(call.tool, "python3");
  // The script arrives on stdin ("-") and the configuration path is its single argument. The run
  // has no network and no environment.
  EXPECT_EQ(call.args, (std::vector<std::string>{"-", "/workspace/work/sql/config.json"}));
  EXPECT_FALSE(call.opts.network);
  EXPECT_TRUE(call.env.empty());
  EXPECT_NE(call.stdin_text.find("json_serialize_sql"), std::string::npos);
  // The workspace is left without a database or scratch files.
  EXPECT_TRUE(fs::is_empty(dir_ + "/work/sql/tmp"));
}

TEST_F(SQLTransformRunTest, FailuresAreClassified) {
  // A result line with "ok": false is classified as duckdb_failed even though the run itself did
  // not fail.
  Answer(R"({"ok":false})");
  auto not_ok = Run({.sql = "SELECT 1 FROM source"});
  ASSERT_FALSE(not_ok.has_value());
  EXPECT_EQ(not_ok.error().code(), "duckdb_failed");

  // On a failed run, the runner's last stderr line becomes the message, without its newline.
  Answer("", "This relation name is reserved.\n", true);
  auto reserved = Run({.sql = "SELECT * FROM quarvel_result"});
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error().message(), "This relation name is reserved.");

  // A QUARVEL_INTERNAL line makes the failure internal_error, and the traceback before it does not
  // become the message.
  Answer("", "Traceback (most recent call last):\nKeyError: 'x'\nQUARVEL_INTERNAL: The SQL Transform failed.\n", true);
  auto internal = Run({.sql = "SELECT 1 FROM source"});
  ASSERT_FALSE(internal.has_value());
  EXPECT_EQ(internal.error().code(), "internal_error");

  // The server's own check runs first; the runner is not started.
  const size_t calls = engine_->calls().size();
  // Two statements are rejected as invalid_parameter before any engine call, so the call count
  // stays the same.
  auto two = Run({.sql = "SELECT 1; SELECT 2"});
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().code(), "invalid_parameter");
  EXPECT_EQ(engine_->calls().size(), calls);
  // A blank source path is an internal_error, not a user parameter error.
  auto blank = rt_->SQLTransform(ctx::Context::Background(), dir_, " ", dir_ + "/x.gpkg",
                                 {.sql = "SELECT 1 FROM source"});
  EXPECT_EQ(blank.error().code(), "internal_error");
}

TEST_F(SQLTransformRunTest, WriterArgumentsAndErrors) {
  engine_->answer = [](const ctx::Context&, const ToolCall&) {
    ToolRun run;
    // DuckDB's "already exists" catalog error is rewritten into a duckdb_failed error that points
    // to Replace.
    run.result.stderr_text = "Catalog Error: Table with name \"roads\" already exists!";
    run.result.exit_code = 1;
    run.error = encerr::Error("exit status 1");
    return run;
  };
  ToolRun run = rt_->WriteDuckDB(ctx::Context::Background(), dir_, "/workspace/output/a.gpkg",
                                 "/workspace/output/roads.duckdb", "roads");
  ASSERT_TRUE(run.error.has_value());
  EXPECT_EQ(run.error->code(), "duckdb_failed");
  EXPECT_EQ(run.error->message(), "The table already exists. Use Replace.");
  const ToolCall call = engine_->calls().back();
  // The writer's script comes on stdin and its arguments are the source, the database, the table
  // name and the extension directory, in that order.
  EXPECT_EQ(call.args, (std::vector<std::string>{"-", "/workspace/output/a.gpkg",
                                                 "/workspace/output/roads.duckdb", "roads",
                                                 "/root/.duckdb/extensions"}));
  EXPECT_NE(call.stdin_text.find("ST_Read"), std::string::npos);
  engine_->answer = [](const ctx::Context&, const ToolCall&) {
    ToolRun run;
    // A timeout from the engine keeps its own code instead of being remapped.
    run.error = encerr::Error::New("timeout", "The tool took too long.");
    return run;
  };
  run = rt_->WriteDuckDB(ctx::Context::Background(), dir_, "/workspace/a", "/workspace/b", "t");
  EXPECT_EQ(run.error->code(), "timeout");
}

}  // namespace
}  // namespace mirelo::gdal
