// The text test, the sampler's bounds on files of every size, the analysis
// request against the chat-completions fake, and the plan's public account.
#include "aiimport/analyze.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/test_fake_llm.h"

namespace mirelo::aiimport {
namespace {

using nlohmann::json;

// Each instance gets its own directory under the system temp dir, named by process id and a
// counter shared by all instances, and removes it with all its contents on destruction.
class TempDir {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() /
              ("aiimport-sample-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Binary mode keeps NUL and high bytes unchanged; writing an existing name overwrites it, which
  // the sampler test relies on by reusing "f".
  std::string Write(const std::string& name, const std::string& data) const {
    const std::string p = (path_ / name).string();
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }

 private:
  static inline int next_ = 0;
  std::filesystem::path path_;
};

// Each case pairs bytes with the expected answer and its name is printed on failure. High Latin-1
// bytes alone pass but fail beside control bytes, and leading whitespace before markup still
// passes.
TEST(LooksTextualTest, Signatures) {
  struct Case {
    std::string name;
    std::string data;
    bool want;
  } cases[] = {
      {"zip", std::string("PK\x03\x04rest", 8), false},
      {"gpkg", "SQLite format 3 and more", false},
      {"png", "\x89PNG\r\n\x1a\n", false},
      {"pdf", "%PDF-1.7", false},
      {"gzip", "\x1f\x8b\x08", false},
      {"tiff", std::string("II*\x00", 4), false},
      {"nul", std::string("abc\0def", 7), false},
      {"empty", "", false},
      {"latin-1", "Stra\xdf" "e M\xfcnchen 48.1 11.5\n", true},
      {"latin-1 with controls", "a\x01\x02\xe9", false},
      {"html", "  \n<html>", true},
      {"comment", "# stations", true},
      {"assignment", "var data = 1", true},
      {"plain table", "STATION   LAT     LON\nABC      48.1    11.5\n", true},
      {"mostly controls", "\x01\x02\x03\x04\x05\x06\x07\x08\x0e\x0f ok", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksTextual(c.data), c.want) << c.name;
  TempDir dir;
  // File form: an empty file and a path that cannot be opened are both false; a small JSON file is
  // true.
  EXPECT_FALSE(LooksTextualFile(dir.Write("e", "")));
  EXPECT_FALSE(LooksTextualFile("/nonexistent/file"));
  EXPECT_TRUE(LooksTextualFile(dir.Write("t", "{\"a\":1}")));
}

// Repeats numbered lines and then cuts to exactly size bytes, so the last line is usually partial;
// Lines(10000) is exactly 10,000 bytes.
std::string Lines(size_t size) {
  std::string out;
  int i = 0;
  while (out.size() < size) out += "row " + std::to_string(i++) + " value 12.5 and text\n";
  out.resize(size);
  return out;
}

// A JSON array of count identical Features, each padded with feature_bytes of 'x', separated by
// ",\n". With 5,000 bytes of padding each feature is 5,058 bytes long.
std::string FeatureArray(size_t feature_bytes, int count) {
  std::string f = R"({"type":"Feature","properties":{"pad":")" + std::string(feature_bytes, 'x') +
                  R"("},"geometry":null})";
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? ",\n" : "") + f;
  return out + "]";
}

TEST(SampleFileTest, BoundsBySize) {
  TempDir dir;
  // Every sample must report bytes equal to its text length; a failed read returns an empty Sample
  // so the later expectations fail instead of crashing.
  auto sample = [&](const std::string& data) {
    auto s = SampleFile(dir.Write("f", data), SampleMeta{});
    EXPECT_TRUE(s.has_value());
    EXPECT_EQ(s->bytes, static_cast<int64_t>(s->text.size()));
    return s.value_or(Sample{});
  };
  // 10,000 bytes fits under the 16,384-byte head, so the file comes back whole and not truncated.
  const std::string small = Lines(10000);
  Sample s = sample(small);
  EXPECT_EQ(s.text, small);
  EXPECT_FALSE(s.truncated);

  // 40,000 bytes is past the head but within the 65,536 read: the sample is a prefix cut at a line
  // end, longer than 8,192 bytes and at most 16,384.
  const std::string mid = Lines(40000);
  s = sample(mid);
  EXPECT_TRUE(s.truncated);
  EXPECT_LE(s.text.size(), kSampleHeadBytes);
  EXPECT_GT(s.text.size(), kSampleHeadBytes / 2);
  EXPECT_EQ(s.text.back(), '\n');
  EXPECT_EQ(mid.substr(0, s.text.size()), s.text);

  // Fewer than 2,048 bytes follow the 65,536 read: no tail.
  s = sample(Lines(66000));
  // These are the middle bytes of the head-tail separator used below; with only 464 bytes past the
  // read there is no join.
  EXPECT_EQ(s.text.find("\xE2\x80\xA6"), std::string::npos);

  // A 1 MiB file gives a head of at most 16,384 bytes, the separator, and then a tail.
  const std::string big = Lines(1 << 20);
  s = sample(big);
  const std::string sep = "\n\xE2\x80\xA6\n";
  const size_t at = s.text.find(sep);
  ASSERT_NE(at, std::string::npos);
  EXPECT_LE(at, kSampleHeadBytes);
  // The tail equals the last 2,048 bytes of the whole file, not of the 65,536 bytes read.
  EXPECT_EQ(s.text.substr(at + sep.size()), big.substr(big.size() - kSampleTailBytes));
  EXPECT_TRUE(s.truncated);

  // A large JSON array: whole features, never a tail.
  const std::string arr = FeatureArray(5000, 200);
  // "[" plus three features and two separators is 15,179 bytes and a fourth would pass 16,384, so
  // the sample parses as an array of exactly three whole features.
  s = sample(arr);
  const json items = json::parse(s.text);
  EXPECT_EQ(items.size(), 3u);
  EXPECT_TRUE(s.truncated);

  // A first feature too large for the head: the head cut cleanly.
  s = sample(FeatureArray(20000, 60));
  EXPECT_LE(s.text.size(), kSampleHeadBytes);
  // The first feature alone is 20,058 bytes, so no whole item fits; the head is cut to the limit
  // and still starts with the array's opening bytes.
  EXPECT_EQ(arr.substr(0, 2), s.text.substr(0, 2));

  // A script assigning an array keeps the assignment before the items.
  s = sample("var stations = " + FeatureArray(3000, 60) + ";");
  ASSERT_TRUE(s.text.starts_with("var stations = ["));
  // The prefix "var stations = " is 15 bytes, so what follows it must parse on its own as an array
  // of four items.
  EXPECT_EQ(json::parse(s.text.substr(15)).size(), 4u);

  // Invalid UTF-8 is never cut inside a character.
  s = sample(std::string(kSampleHeadBytes - 1, 'a') + "\xc3\xa9" + Lines(30000));
  // 16,383 'a' bytes put a two-byte character across the head limit; with no line end before it
  // the cut falls just before that character.
  EXPECT_EQ(s.text.size(), kSampleHeadBytes - 1);
}

// One fake chat-completions server serves the whole suite and is reset before each test, clearing
// its rules and request log.
class AnalyzerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new llm::testing::FakeLLM(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->Reset(); }

  // A real client aimed at the fake's URL with its key, model "m" and a 10-second timeout; passing
  // false builds a client that reports itself disabled.
  Analyzer Make(bool enabled = true) const {
    return Analyzer(std::make_shared<llm::Client>(enabled, fake_->key(), "m", fake_->BaseURL(),
                                                  std::chrono::seconds(10)));
  }
  static llm::testing::FakeLLM* fake_;
};

llm::testing::FakeLLM* AnalyzerTest::fake_ = nullptr;

TEST_F(AnalyzerTest, PlansChosenBySampleContent) {
  // Each canned reply is keyed to a word that appears in one sample only, so the sample text
  // chooses the fake's answer.
  fake_->SetRules(json::array(
      {{{"match", "STATION"},
        {"content", R"({"version":1,"unusable":true,"input_kind":"text","output_kind":"geojson","operations":[]})"}},
       {{"match", "var data"},
        {"content", "```json\n{\"version\":1,\"input_kind\":\"text\",\"output_kind\":\"geojson\","
                    "\"operations\":[{\"op\":\"extract_javascript_assignment\"},"
                    "{\"op\":\"as_feature_collection\"}]}\n```"}},
       {{"match", "stray"}, {"content", R"({"version":1,"operations":[{"op":"extract_json"}],"notes":"x"})"}},
       {{"match", "boom"}, {"status", 500}, {"error", "overloaded"}}}));
  const Analyzer a = Make();
  ASSERT_TRUE(a.Enabled());
  // The padded filename checks trimming and the empty content type checks that the field is left
  // out.
  SampleMeta meta{.filename = " data.js ", .content_type = "", .size = 42};

  auto plan = a.Analyze(ctx::Context::Background(), Sample{.text = "var data = [];", .bytes = 14}, meta);
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  EXPECT_EQ(plan->operations->size(), 2u);
  // The user message is the second chat message, and its content is itself JSON text that is
  // parsed again here.
  const json req = json::parse(fake_->Log().back()["body"].get<std::string>());
  const json user = json::parse(req["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(user["filename"], "data.js");
  EXPECT_FALSE(user.contains("content_type"));
  EXPECT_EQ(user["size"], 42);
  EXPECT_EQ(user["sample"], "var data = [];");
  EXPECT_EQ(user["sample_truncated"], false);
  // Six operations are offered to the model; sample_truncated is sent but sample_bytes is not.
  EXPECT_EQ(user["supported_operations"].size(), 6u);
  EXPECT_FALSE(user.contains("sample_bytes"));

  // An "unusable" plan maps to kCodeUnidentified, a reply the plan reader refuses maps to
  // kCodeInvalidPlan, and an HTTP 500 maps to "llm_failed".
  struct Case {
    std::string sample;
    std::string code;
  } cases[] = {
      {"STATION LAT LON", kCodeUnidentified},
      {"stray", kCodeInvalidPlan},
      {"boom", "llm_failed"},
  };
  for (const auto& c : cases) {
    auto r = a.Analyze(ctx::Context::Background(), Sample{.text = c.sample}, meta);
    ASSERT_FALSE(r.has_value()) << c.sample;
    EXPECT_EQ(r.error().code(), c.code) << c.sample;
  }
  auto failed = a.Analyze(ctx::Context::Background(), Sample{.text = "boom"}, meta);
  // The server's error text is kept in the "cause" detail, while the fake's key appears nowhere in
  // the error text.
  EXPECT_NE(failed.error().details()["cause"].get<std::string>().find("overloaded"),
            std::string::npos);
  EXPECT_EQ(failed.error().Text().find(fake_->key()), std::string::npos);
}

// A disabled client fails with "llm_disabled" before any request reaches the fake, and a null
// completer also reports disabled.
TEST_F(AnalyzerTest, DisabledNeverAsks) {
  auto r = Make(false).Analyze(ctx::Context::Background(), Sample{.text = "x"}, SampleMeta{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "llm_disabled");
  EXPECT_TRUE(fake_->Log().empty());
  EXPECT_FALSE(Analyzer(nullptr).Enabled());
}

TEST(ProvenanceTest, DefaultsAndSummaryLines) {
  auto plan = UnmarshalPlan(
      R"({"version":1,"operations":[{"op":"extract_json"},{"op":"as_feature_collection"}]})");
  ASSERT_TRUE(plan.has_value());
  Provenance p = Public(*plan);
  EXPECT_EQ(p.status, "planned");
  // With no description in the plan, this extract-and-wrap plan gets a default; the summary ends
  // with a line that no operation supplies.
  EXPECT_EQ(p.description, "Non-standard textual geospatial data.");
  EXPECT_EQ(p.summary, (std::vector<std::string>{"Extract JSON object or array",
                                                 "Build a GeoJSON FeatureCollection",
                                                 "Produce standard GeoJSON"}));

  plan = UnmarshalPlan(
      R"({"version":1,"operations":[{"op":"extract_javascript_assignment"},)"
      R"({"op":"decode_geometry_coordinates","decoder":{"type":"decimal_character_codes","separator":"1"}}]})");
  ASSERT_TRUE(plan.has_value());
  p = Public(*plan);
  EXPECT_EQ(p.description, "JavaScript-wrapped GeoJSON with encoded coordinate values.");
  // The reader fills in width 4 although the JSON gives none, and the summary line shows it with
  // the quoted separator.
  EXPECT_EQ(p.summary[1], "Decode coordinate strings (decimal character codes, width 4, separator \"1\")");
  EXPECT_EQ(p.operations, (std::vector<std::string>{"extract_javascript_assignment",
                                                    "decode_geometry_coordinates"}));

  // The stored record carries the plan; the public part does not.
  p.sample_bytes = 14;
  const json rec = RecordToJSON(Record{p, *plan});
  EXPECT_TRUE(rec.contains("plan"));
  EXPECT_FALSE(ProvenanceToJSON(p).contains("plan"));
  auto back = RecordFromJSON(rec);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->provenance.sample_bytes, 14);
  // The plan read back from the record must still pass validation.
  EXPECT_TRUE(ValidatePlan(back->plan).has_value());
  // A refused analysis stores an empty plan, operations null.
  EXPECT_TRUE(RecordToJSON(Record{})["plan"]["operations"].is_null());
}

}  // namespace
}  // namespace mirelo::aiimport
