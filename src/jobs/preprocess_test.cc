// The parts of pre-processing that need no engine: the script check, the
// source copy (shapefile companions, directory trees with links in them),
// the dataset description of a new source and the failure details.
#include "jobs/preprocess.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/python_step.h"

namespace mirelo::jobs {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary tree, named after the process id and the test name, with a src
// directory that holds the inputs.
class PreprocessCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("preprocess-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers from an earlier run under the same name are removed first, so the Tree comparisons
    // see only this test's files.
    fs::remove_all(root_);
    fs::create_directories(root_ / "src");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates any missing parent directories, then writes the text as the file's content.
  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  // Lists every entry relative to dir, with a trailing "/" on directories. A set makes the
  // comparison independent of iteration order.
  static std::set<std::string> Tree(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      out.insert(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
    }
    return out;
  }

  fs::path root_;
};

TEST_F(PreprocessCopyTest, ShapefileTakesItsCompanionsOnly) {
  // The companions differ in case from the main file. "roads.shp.xml" has a compound extension,
  // and "rivers.shp" belongs to another dataset.
  for (const char* name : {"Roads.SHP", "roads.dbf", "ROADS.shx", "roads.prj", "roads.shp.xml",
                           "rivers.shp"}) {
    Write(root_ / "src" / name, name);
  }
  // A directory with the same stem must not be taken as a companion.
  fs::create_directories(root_ / "src" / "roads");
  // The result is the path of the main file inside the destination, with its original spelling
  // kept.
  auto copy = CopySource((root_ / "src" / "Roads.SHP").string(), (root_ / "in").string());
  ASSERT_TRUE(copy.has_value()) << copy.error().Text();
  EXPECT_EQ(*copy, (root_ / "in" / "Roads.SHP").string());
  // Only files sharing the stem, compared without case, and having a single extension are copied.
  EXPECT_EQ(Tree(root_ / "in"),
            (std::set<std::string>{"Roads.SHP", "roads.dbf", "ROADS.shx", "roads.prj"}));
  // Copied files get mode 0640.
  EXPECT_EQ(fs::status(root_ / "in" / "roads.dbf").permissions() & fs::perms::all,
            fs::perms(0640));
}

TEST_F(PreprocessCopyTest, DirectoryIsCopiedWithoutItsLinks) {
  Write(root_ / "src" / "city.gdb" / "a.gdbtable", "aaaa");
  Write(root_ / "src" / "city.gdb" / "sub" / "b.gdbx", "bb");
  Write(root_ / "secret.txt", "outside");
  // A file link that points outside the tree must not be copied, or its target's content would end
  // up in the job.
  fs::create_symlink(root_ / "secret.txt", root_ / "src" / "city.gdb" / "leak.txt");
  // A directory link back to the root would loop forever if it were followed.
  fs::create_directory_symlink(root_, root_ / "src" / "city.gdb" / "up");
  auto copy = CopySource((root_ / "src" / "city.gdb").string(), (root_ / "in").string());
  ASSERT_TRUE(copy.has_value()) << copy.error().Text();
  EXPECT_EQ(*copy, (root_ / "in" / "city.gdb").string());
  EXPECT_EQ(Tree(root_ / "in"), (std::set<std::string>{"city.gdb/", "city.gdb/a.gdbtable",
                                                       "city.gdb/sub/", "city.gdb/sub/b.gdbx"}));
  // The size counts only the regular files copied: 4 bytes plus 2 bytes.
  EXPECT_EQ(DirSize(*copy), 6);
}

// A source that does not exist gives a false result rather than an empty copy.
TEST_F(PreprocessCopyTest, MissingSourceFails) {
  EXPECT_FALSE(CopySource((root_ / "src" / "gone.gpkg").string(), (root_ / "in").string()));
}

// With a null runtime nothing probes the new file, so only the name, path and size change, while
// format and kind are kept from the old input.
TEST_F(PreprocessCopyTest, NewSourceKeepsTheFormatWhenNothingIdentifiesIt) {
  Write(root_ / "out.weird", "12345");
  Job job;
  job.input = dataset::Info{.format = "GeoJSON", .kind = "vector", .display_name = "GeoJSON",
                            .gdal_driver = "GeoJSON", .source_path = "/old", .size = 99,
                            .filename = "old.geojson"};
  UpdateInputForOutput(nullptr, job, (root_ / "out.weird").string());
  EXPECT_EQ(job.input->filename, "out.weird");
  EXPECT_EQ(job.input->source_path, (root_ / "out.weird").string());
  // The size is that of the new five-byte file ("12345"), not the old 99.
  EXPECT_EQ(job.input->size, 5);
  EXPECT_EQ(job.input->format, "GeoJSON");
  EXPECT_EQ(job.input->kind, "vector");
}

// Each case pairs a name with a script of that many '#' bytes. A valid case yields the cleaned
// name, and an invalid one yields the refusal message.
TEST(PreprocessScriptTest, NamesAndSizes) {
  struct Case {
    std::string name;
    size_t size;
    std::string want;  // the sanitised name, or the refusal's message
  } cases[] = {
      {"   ", 10, "script.py"},
      {"Clean.PY", 10, "Clean.PY"},
      {"clean.py.txt", 10, "The pre-process script must be a .py file."},
      {"clean", 10, "The pre-process script must be a .py file."},
      {"a.py", 0, "A Python script is required."},
      {"a.py", 1048576, "a.py"},
      {"a.py", 1048577, "The Python script is too large."},
  };
  // The trace prints the name and size, so a failing row can be told apart from the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.size));
    auto got = ValidatePythonScript(c.name, std::string(c.size, '#'));
    // Both outcomes are compared as strings, so one column of expectations serves accepted and
    // refused cases.
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

// The run's details are merged into the error's details, but keys the coded error already has win.
TEST(PreprocessDetailsTest, CodedErrorKeepsItsOwnKeys) {
  const nlohmann::json run = {{"duration_ms", 12}, {"exit_code", 1}, {"stdout", "run"}};
  encerr::Error merged = WithRunDetails(
      encerr::Error::New("preprocess_failed", "The Python script failed.",
                         {{"exit_code", 3}, {"stdout", "mine"}}),
      run);
  // exit_code and stdout come from the error, and duration_ms is added from the run.
  EXPECT_EQ(merged.details(),
            nlohmann::json({{"duration_ms", 12}, {"exit_code", 3}, {"stdout", "mine"}}));
  // A coded error with no details of its own takes the run's details whole, and its code is kept.
  EXPECT_EQ(WithRunDetails(encerr::Error::New("timeout", "late"), run).details(), run);
  // An uncoded error is replaced by the generic preprocess_failed error.
  encerr::Error plain = WithRunDetails(encerr::Error("exit status 1"), run);
  EXPECT_EQ(plain.code(), "preprocess_failed");
  EXPECT_EQ(plain.message(), "The Python script failed.");
}

}  // namespace
}  // namespace mirelo::jobs
