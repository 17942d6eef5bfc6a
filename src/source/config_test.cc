// Source configuration read with the wrong type or written in the wrong shape.
#include "source/config.h"

#include <gtest/gtest.h>

namespace mirelo::source {
namespace {

constexpr char kMessage[] = "S3 source configuration is not valid JSON.";

TEST(ConfigReaderTest, TypedReads) {
  auto in = ConfigReader::Read(
      R"({"Bucket":"b","bucket":"exact","port":5432,"big":18446744073709551615,
          "ratio":1.5,"flag":true,"layers":["a",null],"nested":{"x":[1]},"none":null})",
      kMessage);
  ASSERT_TRUE(in);
  std::string bucket, none = "kept", nested;
  int64_t port = 0;
  double ratio = 0;
  bool flag = false;
  std::vector<std::string> layers;
  std::optional<int64_t> missing;
  EXPECT_TRUE(in->Get("bucket", &bucket));
  EXPECT_EQ(bucket, "exact");  // an exact match wins over a folded one
  EXPECT_TRUE(in->Get("PORT", &port));  // keys match without regard to case
  EXPECT_EQ(port, 5432);
  EXPECT_TRUE(in->Get("ratio", &ratio));
  EXPECT_TRUE(in->Get("flag", &flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(in->Get("layers", &layers));
  EXPECT_EQ(layers, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(in->Get("none", &none));
  EXPECT_EQ(none, "kept");
  EXPECT_TRUE(in->Get("absent", &missing));
  EXPECT_FALSE(missing);
  EXPECT_TRUE(in->GetRaw("nested", &nested));
  EXPECT_EQ(nested, R"({"x":[1]})");
}

TEST(ConfigReaderTest, WrongTypesAndTextsRefused) {
  auto in = ConfigReader::Read(
      R"({"port":"5432","ratio":1.5,"big":18446744073709551615,"flag":1,"layers":[1]})",
      kMessage);
  ASSERT_TRUE(in);
  int64_t n = 0;
  std::string s;
  bool b = false;
  std::vector<std::string> list;
  std::vector<Status> failures = {in->Get("port", &n), in->Get("ratio", &n),
                                  in->Get("big", &n),  in->Get("flag", &b),
                                  in->Get("layers", &list), in->Get("ratio", &s)};
  for (const Status& st : failures) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), "invalid_source");
    EXPECT_EQ(st.error().message(), kMessage);
  }
  for (const char* text : {"[1]", "\"x\"", "{} {}", "{", "3"}) {
    auto bad = ConfigReader::Read(text, kMessage);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().message(), kMessage);
  }
  auto resource = ConfigReader::ReadResource("[]");
  EXPECT_EQ(resource.error().message(), "Source resource configuration is not valid JSON.");
}

TEST(ConfigWriterTest, FieldOrderAndOmittedEmpties) {
  ConfigWriter w;
  w.Add("bucket", "b<&>").Add("key", "").Add("region", "", false).Add("port", 0)
      .Add("limit", std::optional<int64_t>(0)).Add("path_style", false).Add("tags",
      std::vector<std::string>{"x"}).AddRaw("bbox", "[1,2]").AddRaw("none", "");
  EXPECT_EQ(w.Build(),
            R"({"bucket":"b\u003c\u0026\u003e","region":"","limit":0,"tags":["x"],"bbox":[1,2]})");
  EXPECT_EQ(ConfigWriter().Build(), "{}");
}

}  // namespace
}  // namespace mirelo::source
