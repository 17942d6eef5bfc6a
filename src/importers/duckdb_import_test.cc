// The DuckDB importer over a canned tool: listings in both forms, the file
// name rules, the export call and what a failed export leaves behind.
#include "importers/duckdb_import.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "gdal/engine.h"

namespace mirelo::importers {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The JSON form is read from standard output. The expectation shows that the "main." prefix is
// dropped from the names it keeps, and that table_list and other.Roads do not appear. A geometry
// field typed "WKB" or an empty geometryFields list yields a table with no geometry. Only a listed
// geometry field supplies geometry_column.
TEST(DuckDBListingTest, JSONThenTextListings) {
  const std::string listing = R"({"layers":[
      {"name":"main.roads","geometryFields":[{"name":"geom","type":"Multi Line String"}]},
      {"name":"table_list"},
      {"name":"main.notes","geometryFields":[]},
      {"name":"main.blobs","geometryFields":[{"name":"g","type":"WKB"}]},
      {"name":"other.Roads"}]})";
  auto tables = ParseDuckDBLayers(listing, "");
  EXPECT_EQ(tables, (std::vector<DuckDBListedTable>{{"roads", true, "Multi Line String", "geom"},
                                                    {"notes", false, "", ""},
                                                    {"blobs", false, "", ""}}));
  // Standard output is not JSON here, so the text form is read from standard error. The "ERROR 1:"
  // and "Layer name:" lines yield no table. A numbered line without a parenthesised type, such as
  // "12: notes", gives a table without geometry.
  auto text = ParseDuckDBLayers("not json", "ERROR 1: x y z: w\n1: roads (Multi Polygon)\n12: notes\n"
                                            "Layer name: other\n");
  EXPECT_EQ(text, (std::vector<DuckDBListedTable>{{"roads", true, "Multi Polygon", ""},
                                                  {"notes", false, "", ""}}));
}

class DuckDBImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the directory unique to each test. Removing it first
    // clears anything left from an earlier run.
    dir_ = (fs::temp_directory_path() /
            ("duckimp-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every call is recorded in calls_. A non-empty fail_ makes the tool exit with status 1 and
  // fail_ as its standard error. With the null registry the adapter falls back to its built-in
  // ADBC driver arguments, as the first test shows.
  DuckDB Adapter() {
    return DuckDB(
        [this](const ctx::Context&, const std::string&, const std::string& tool, const Args& args,
               const Args&) {
          calls_.push_back(args);
          gdal::ToolRun run;
          if (!fail_.empty()) {
            run.result.stderr_text = fail_;
            run.result.exit_code = 1;
            run.error = encerr::Error("exit status 1");
          } else if (tool == "ogr2ogr" && write_output_) {
            // In the ogr2ogr argument list the output path is seventh from the end, before the
            // source, the table, -nln, its name, -lco and FID=ogc_fid. The tool sees the job
            // directory as /workspace, so that prefix is swapped for dir_.
            const std::string& out = args.at(args.size() - 7);
            std::ofstream(dir_ + out.substr(std::string("/workspace").size())) << "gpkg";
          }
          return run;
        },
        nullptr);
  }

  // The table selection is placed in r.duckdb next to the file name, and the body is the four
  // bytes "DUCK".
  Request Req(const std::string& filename, const std::string& table) {
    Request r;
    r.job_dir = dir_;
    r.filename = filename;
    r.body = httpc::BytesBody("DUCK");
    r.duckdb = {filename, table};
    return r;
  }

  std::string dir_;
  std::vector<Args> calls_;
  std::string fail_;
  bool write_output_ = true;
};

// The table " my table " is trimmed to "my table" for the origin, the layer name and the -nln
// argument. Its space becomes an underscore in the GeoPackage name my_table.gpkg. An upper-case
// .DDB extension is accepted, and the upload keeps its own name under input.
TEST_F(DuckDBImportTest, ExportsOneTableIntoAGeoPackage) {
  Outcome out = Adapter().Materialize(ctx::Context::Background(), Req("data.DDB", " my table "));
  ASSERT_TRUE(out.ok()) << out.error->Text();
  EXPECT_TRUE(fs::exists(dir_ + "/input/data.DDB"));
  EXPECT_EQ(out.result->info->source_path, dir_ + "/input/my_table.gpkg");
  EXPECT_EQ(out.result->info->format, "GPKG");
  EXPECT_EQ(out.result->origin.kind, "duckdb");
  EXPECT_EQ(out.result->origin.table, "my table");
  ASSERT_EQ(calls_.size(), 1u);
  // Without a registry the ADBC driver and its three options come first.
  EXPECT_EQ(calls_[0], (Args{"-if", "ADBC", "-oo", "ADBC_DRIVER=duckdb", "-oo",
                             "PRELUDE_STATEMENTS=SET extension_directory='/root/.duckdb/extensions'",
                             "-oo", "PRELUDE_STATEMENTS=LOAD spatial", "-f", "GPKG",
                             "/workspace/input/my_table.gpkg", "/workspace/input/data.DDB",
                             "my table", "-nln", "my table", "-lco", "FID=ogc_fid"}));
}

// A wrong extension is refused before anything is stored, so no input directory exists. A blank
// table name is also refused before the tool runs. A "Layer not found" message on standard error
// becomes the not-found message, and no partial .gpkg is left. A run that succeeds but writes no
// file gets the generic message.
TEST_F(DuckDBImportTest, RefusalsAndFailedExports) {
  Outcome sqlite = Adapter().Materialize(ctx::Context::Background(), Req("data.sqlite", "t"));
  EXPECT_EQ(sqlite.error->code(), "invalid_source");
  EXPECT_EQ(sqlite.error->message(), "A .duckdb database file is required.");
  EXPECT_FALSE(fs::exists(dir_ + "/input"));
  Outcome no_table = Adapter().Materialize(ctx::Context::Background(), Req("a.duckdb", " "));
  EXPECT_EQ(no_table.error->message(), "A DuckDB table is required.");
  EXPECT_TRUE(calls_.empty());

  fail_ = "ERROR 1: Couldn't fetch requested layer missing. Layer not found";
  Outcome missing = Adapter().Materialize(ctx::Context::Background(), Req("a.duckdb", "missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->code(), "duckdb_import_failed");
  EXPECT_EQ(missing.error->message(), "The DuckDB table was not found.");
  EXPECT_FALSE(fs::exists(dir_ + "/input/missing.gpkg"));

  fail_.clear();
  write_output_ = false;
  Outcome nothing = Adapter().Materialize(ctx::Context::Background(), Req("a.duckdb", "t"));
  EXPECT_EQ(nothing.error->message(), "The DuckDB table could not be imported.");
}

// The directory part of "dir/Data.duckdb" is dropped. The canned tool prints nothing, so the
// listing is empty. The listing call ends with the read-only, summary and JSON flags and then the
// stored path. An adapter with no tool answers runtime_unavailable.
TEST_F(DuckDBImportTest, DiscoverListsTheStoredFile) {
  auto listed = Adapter().Discover(ctx::Context::Background(), dir_, "dir/Data.duckdb",
                                   httpc::BytesBody("DUCK"));
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  EXPECT_EQ(listed->filename, "Data.duckdb");
  EXPECT_TRUE(listed->tables.empty());
  EXPECT_EQ(Args(calls_.at(0).end() - 4, calls_.at(0).end()),
            (Args{"-ro", "-so", "-json", "/workspace/input/Data.duckdb"}));
  EXPECT_EQ(DuckDB(nullptr, nullptr)
                .Discover(ctx::Context::Background(), dir_, "a.duckdb", httpc::BytesBody("x"))
                .error()
                .code(),
            "runtime_unavailable");
}

}  // namespace
}  // namespace mirelo::importers
