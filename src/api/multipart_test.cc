// Broken and oversized multipart uploads, and files left behind by them.
#include "api/multipart.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "api/errors.h"

namespace mirelo::api {
namespace {

namespace fs = std::filesystem;

// Each test gets a private upload directory named from the process id and the test name, so tests
// and concurrent processes never count or read one another's files.
class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mp-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing the directory before creating it keeps leftovers from an earlier run with the same
    // process id and test name out of FilesLeft.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Feeds the body `chunk` bytes at a time, so delimiters straddle reads.
  Result<MultipartForm> Parse(const std::string& body, std::size_t chunk,
                              MultipartOptions opts = {}) {
    // Any dir the caller set is replaced, so every upload lands where FilesLeft and the path
    // checks look.
    opts.dir = dir_.string();
    std::size_t pos = 0;
    // The reader copies min(n, chunk, bytes left) per call and returns 0 once the body is used up;
    // for a 10-byte body and chunk 4 the reads give 4, 4, 2, then 0. The boundary is fixed to
    // match the "--XyZ" lines the bodies use.
    return ParseMultipartStream("XyZ", opts, [&](char* dst, std::size_t n) -> Result<std::size_t> {
      std::size_t k = std::min({n, chunk, body.size() - pos});
      std::copy_n(body.data() + pos, k, dst);
      pos += k;
      return k;
    });
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::size_t FilesLeft() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  fs::path dir_;
};

// The body has a preamble before the first delimiter, a delimiter line with trailing spaces, a
// filename carrying directories and escaped quotes, an empty field, and an epilogue after the
// closing delimiter.
std::string Body(const std::string& file_content) {
  return "preamble to skip\r\n"
         "--XyZ\r\n"
         "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
         "Roads\r\n"
         "--XyZ  \r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"../../etc/roads \\\"v2\\\".geojson\"\r\n"
         "Content-Type: application/geo+json\r\n\r\n" +
         file_content +
         "\r\n--XyZ\r\n"
         "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
         "\r\n--XyZ--\r\nepilogue";
}

TEST_F(MultipartTest, StreamsFilesToDiskWhateverTheReadSizes) {
  // Content that looks like a delimiter without being one.
  std::string content = "line\r\n--XyZ-not\r\n--Xy" + std::string(200000, 'a') + "\r\n-";
  // The content holds a CRLF followed by delimiter-like text, a bare "--Xy" prefix and a trailing
  // "\r\n-", so any read size may split a real or a fake delimiter. 1 << 20 exceeds the whole
  // body, so in that pass the read size is limited only by what the parser asks for. The directory
  // is reset each pass so files are checked per parse.
  for (std::size_t chunk : {1, 7, 4096, 1 << 20}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto form = Parse(Body(content), chunk);
    ASSERT_TRUE(form) << chunk << ": " << form.error().Text();
    EXPECT_EQ(form->Value("title"), "Roads");
    EXPECT_EQ(form->Value("empty"), "");
    ASSERT_EQ(form->files.size(), 1u);
    const UploadedFile* f = form->File("file");
    ASSERT_NE(f, nullptr);
    // The sent name loses its directories and its backslash escapes.
    EXPECT_EQ(f->filename, "roads \"v2\".geojson");
    EXPECT_EQ(f->content_type, "application/geo+json");
    EXPECT_EQ(f->size, content.size());
    EXPECT_EQ(fs::path(f->path).parent_path(), dir_);
    EXPECT_EQ(Slurp(f->path), content) << chunk;
  }
}

TEST_F(MultipartTest, FileNamesLoseTheirDirectories) {
  struct Case {
    std::string sent;
    const char* want;
  } cases[] = {
      {"../../etc/roads.geojson", "roads.geojson"},
      {"a/b/", "b"},
      {"\x7f\"../", "\x7f\".."},  // found by the multipart fuzz target
      {"//", "/"},
      {"C:\\data\\x.zip", "C:\\data\\x.zip"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string quoted;
    // Each '"' or '\' gets a backslash so the name survives the quoted filename parameter; a"b is
    // sent as a\"b.
    for (char ch : c.sent) {
      if (ch == '"' || ch == '\\') quoted += '\\';
      quoted += ch;
    }
    auto form = Parse("--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                          quoted + "\"\r\n\r\ndata\r\n--XyZ--\r\n",
                      5);
    ASSERT_TRUE(form) << c.sent << ": " << form.error().Text();
    ASSERT_EQ(form->files.size(), 1u) << c.sent;
    // Backslashes are kept, so the Windows-style name comes back whole, while '/'-separated names
    // keep only a final part.
    EXPECT_EQ(form->files[0].filename, c.want) << c.sent;
  }
}

TEST_F(MultipartTest, FailsOnBrokenBodiesAndLeavesNoFiles) {
  std::string truncated = Body("data");
  truncated.resize(truncated.find("data") + 2);
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"truncated inside a file", truncated},
      {"no delimiter at all", "just text"},
      {"garbage after a delimiter", "--XyZ junk\r\n\r\n"},
  };
  // Each broken body must fail and leave the upload directory empty, so anything written before
  // the failure has to be removed.
  for (const Case& c : cases) {
    auto form = Parse(c.body, 3);
    EXPECT_FALSE(form) << c.name;
    EXPECT_EQ(FilesLeft(), 0u) << c.name;
  }
}

// The file cap is inclusive: 11 bytes fails with the too-large error and leaves no file, while
// exactly 10 bytes parses.
TEST_F(MultipartTest, CapsFilesAndFields) {
  MultipartOptions opts;
  opts.max_file_bytes = 10;
  auto big = Parse(Body(std::string(11, 'x')), 4, opts);
  ASSERT_FALSE(big);
  EXPECT_TRUE(IsTooLarge(big.error()));
  EXPECT_EQ(FilesLeft(), 0u);
  EXPECT_TRUE(Parse(Body(std::string(10, 'x')), 4, opts));

  MultipartOptions small_fields;
  small_fields.max_field_bytes = 3;
  // The 5-byte "Roads" title already exceeds a 3-byte field cap, and that failure is not the
  // too-large kind.
  auto fields = Parse(Body("x"), 4, small_fields);
  ASSERT_FALSE(fields);
  EXPECT_FALSE(IsTooLarge(fields.error()));
}

// Matching of the media type ignores case, other parameters may come first, and a quoted boundary
// may hold a space. There is no value without a boundary parameter or for a non-multipart type.
TEST(MultipartBoundaryTest, ReadsTheBoundaryParameter) {
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=abc").value_or(""), "abc");
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data; charset=x; boundary=\"a b\"").value_or(""), "a b");
  EXPECT_FALSE(MultipartBoundary("application/json"));
  EXPECT_FALSE(MultipartBoundary("multipart/form-data"));
}

}  // namespace
}  // namespace mirelo::api
