// The DuckDB destination over a test engine standing in for the writer: the
// write modes, the staged zip, what is left on disk after a failure, the
// configuration rules and the connection test.
#include "destination/duckdb_delivery.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "destination/deliver.h"
#include "gdal/fake_engine.h"
#include "gdal/registry.h"
#include "gdal/runtime.h"

namespace mirelo::destination {
namespace {

namespace fs = std::filesystem;
using gdal::ToolCall;
using gdal::ToolRun;
using json = nlohmann::json;

class DuckDBDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name combines the process id and the test name, so tests and parallel runs
    // never share files. remove_all clears anything left by an earlier interrupted run.
    dir_ = fs::temp_directory_path() /
           ("duckdest-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "output");
    std::ofstream(dir_ / "output" / "roads.gpkg") << "gpkg";
    std::ofstream(dir_ / "output" / "roads.zip") << "zip";
    auto engine = std::make_unique<gdal::FakeEngine>();
    engine_ = engine.get();
    runtime_ = std::make_unique<gdal::Runtime>(gdal::RuntimeOptions{}, nullptr, std::move(engine));
    // The writer and the stage step create the files they are asked for.
    engine_->answer = [this](const ctx::Context&, const ToolCall& call) {
      ToolRun run;
      // The target is the python3 writer's third argument, after "-" and the source path, or the
      // fourth argument of ogr2ogr, after "-overwrite", "-f", "GPKG".
      const std::string& target = call.tool == "python3" ? call.args.at(2) : call.args.at(3);
      // A failing write still leaves an empty file at the target, so the tests can check that
      // delivery removes a partial database. The stderr text is what the failure is classified
      // from.
      if (fail_writes_ && call.tool == "python3") {
        std::ofstream(Host(target)) << "";
        run.result.stderr_text = fail_writes_;
        run.result.exit_code = 1;
        run.error = encerr::Error("exit status 1");
        return run;
      }
      std::ofstream(Host(target)) << "written by " << call.tool;
      return run;
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Maps a path under /workspace/ to the same relative path under dir_. For example,
  // "/workspace/output/roads.gpkg" becomes dir_/output/roads.gpkg.
  std::string Host(const std::string& workspace_path) const {
    return (dir_ / workspace_path.substr(std::string("/workspace/").size())).string();
  }

  Input In(const std::string& result) const {
    Input in;
    in.job_dir = dir_.string();
    in.output_path = (dir_ / "output" / result).string();
    in.dataset_kind = "vector";
    in.runtime = runtime_.get();
    return in;
  }

  mirelo::Result<Result> Deliver(const std::string& config, const std::string& result) {
    return DeliverDuckDB(ctx::Context::Background(), Spec{"duckdb", "", config}, Secrets{},
                         In(result));
  }

  fs::path dir_;
  gdal::FakeEngine* engine_ = nullptr;
  std::unique_ptr<gdal::Runtime> runtime_;
  // Null means writes succeed. Otherwise it holds the stderr text that each python3 run fails
  // with.
  const char* fail_writes_ = nullptr;
};

TEST_F(DuckDBDeliveryTest, CreateRefusesAnExistingDatabaseAndReplaceOverwrites) {
  auto first = Deliver(R"({"table":"Main Roads"})", "roads.gpkg");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->type, "duckdb");
  // The table "Main Roads" gives the file stem "Main_Roads", while the writer still receives the
  // table name with its space.
  EXPECT_EQ(first->filename, "Main_Roads.duckdb");
  EXPECT_EQ(first->format, "DuckDB");
  EXPECT_EQ(first->write_mode, "create");
  EXPECT_EQ(first->local_path, (dir_ / "output" / "Main_Roads.duckdb").string());
  EXPECT_EQ(first->size, static_cast<int64_t>(fs::file_size(first->local_path)));
  const ToolCall call = engine_->calls().back();
  EXPECT_EQ(call.args, (std::vector<std::string>{"-", "/workspace/output/roads.gpkg",
                                                 "/workspace/output/Main_Roads.duckdb",
                                                 "Main Roads", "/root/.duckdb/extensions"}));

  // The database is overwritten with known content so the test can show that a refused create
  // leaves the file untouched.
  std::ofstream(first->local_path) << "the first delivery";
  auto again = Deliver(R"({"table":"Main Roads","write_mode":"create"})", "roads.gpkg");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), "duckdb_failed");
  EXPECT_EQ(again.error().message(), "The DuckDB database already exists. Use Replace.");
  EXPECT_EQ(again.error().details(), json({{"table", "Main Roads"}}));
  std::ifstream kept(first->local_path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the first delivery");

  // " REPLACE " is trimmed and lower-cased to "replace", which overwrites the existing database.
  auto replaced = Deliver(R"({"table":"Main Roads","write_mode":" REPLACE "})", "roads.gpkg");
  ASSERT_TRUE(replaced.has_value()) << replaced.error().Text();
  EXPECT_EQ(replaced->write_mode, "replace");
}

TEST_F(DuckDBDeliveryTest, ZipIsStagedAndTheStageRemoved) {
  auto out = Deliver(R"({"table":"roads"})", "roads.zip");
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  const auto calls = engine_->calls();
  // A zip result takes two engine calls: ogr2ogr reads it through /vsizip into the stage
  // GeoPackage, and the writer then reads the stage.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tool, "ogr2ogr");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-overwrite", "-f", "GPKG",
                                                     "/workspace/output/.duckdb_stage.gpkg",
                                                     "/vsizip//workspace/output/roads.zip"}));
  EXPECT_EQ(calls[1].args.at(1), "/workspace/output/.duckdb_stage.gpkg");
  EXPECT_FALSE(fs::exists(dir_ / "output" / ".duckdb_stage.gpkg"));

  // A "spatial" extension-not-found message in stderr maps to its own error message. Even when the
  // write fails, the stage and the partial database are both removed.
  fail_writes_ = "IO Error: Extension \"spatial\" not found.";
  auto failed = Deliver(R"({"table":"roads","write_mode":"replace"})", "roads.zip");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "The DuckDB spatial extension could not be loaded.");
  EXPECT_FALSE(fs::exists(dir_ / "output" / ".duckdb_stage.gpkg"));
  EXPECT_FALSE(fs::exists(dir_ / "output" / "roads.duckdb"));
}

TEST_F(DuckDBDeliveryTest, FailedWriteLeavesNoDatabase) {
  fail_writes_ = "Something odd happened";
  auto out = Deliver(R"({"table":"roads"})", "roads.gpkg");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code(), "duckdb_failed");
  // Stderr text that is not recognised gets the generic message, which starts with this prefix.
  EXPECT_TRUE(out.error().message().starts_with("The dataset could not be written to DuckDB"))
      << out.error().Text();
  EXPECT_FALSE(fs::exists(dir_ / "output" / "roads.duckdb"));
}

// Every refusal here happens before the engine is called, which is why no calls are recorded at
// the end. A raster input is refused even without a runtime.
TEST_F(DuckDBDeliveryTest, RefusalsBeforeAnyWrite) {
  Input raster = In("roads.gpkg");
  raster.dataset_kind = "raster";
  raster.runtime = nullptr;
  EXPECT_EQ(DeliverDuckDB(ctx::Context::Background(), Spec{"duckdb", "", "{}"}, {}, raster)
                .error()
                .message(),
            "DuckDB destination is for vector datasets.");
  struct Case {
    const char* config;
    const char* message;
  } cases[] = {
      {R"({"table":""})", "DuckDB table is required."},
      {R"({"table":"-x"})", "DuckDB table is required."},
      {R"({"table":"t","write_mode":"append"})", "DuckDB write mode must be create or replace."},
      {"{not json", "DuckDB destination configuration is not valid JSON."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto out = Deliver(c.config, "roads.gpkg");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code(), "invalid_destination");
    EXPECT_EQ(out.error().message(), c.message);
  }
  EXPECT_TRUE(engine_->calls().empty());
  // Parsing without a target keeps nothing; with one, the normal form.
  EXPECT_EQ(ParseDuckDB(R"({"table":"t"})", false)->spec.configuration, "{}");
  EXPECT_EQ(ParseDuckDB(R"({"table":" t "})", true)->spec.configuration,
            R"({"table":"t","write_mode":"create"})");
}

TEST_F(DuckDBDeliveryTest, ConnectionTestNeedsTheSpatialExtension) {
  Spec spec{"duckdb", "", ""};
  auto ok = Probe(ctx::Context::Background(), &spec, {}, In("roads.gpkg"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->message, "DuckDB writes are available in this runtime.");
  // A registry reporting libduckdb without duckdb_spatial makes both the probe and the delivery
  // fail with duckdb_unavailable.
  gdal::Registry without_spatial;
  without_spatial.helpers = gdal::Helpers{{"libduckdb", true}, {"duckdb_spatial", false}};
  runtime_->SetRegistryForTest(std::make_unique<gdal::Registry>(without_spatial));
  auto refused = Probe(ctx::Context::Background(), &spec, {}, In("roads.gpkg"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "duckdb_unavailable");
  EXPECT_EQ(Deliver(R"({"table":"t"})", "roads.gpkg").error().code(), "duckdb_unavailable");
}

}  // namespace
}  // namespace mirelo::destination
