// Resource selection dispatch: selections read for kinds that have none,
// kinds that cannot be saved, and the storage kinds' own selection checks.
#include "source/resource.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "source/kind_test_util.h"

namespace mirelo::source {
namespace {

using testing::Def;

// A 32-character id used as each definition's source_id; the URL case prefixes a space to it and
// expects it back unpadded, so the id comes out trimmed.
const char* const kID = "0123456789abcdef0123456789abcdef";

TEST(ApplyResourceTest, URLAndHTTPIgnoreTheSelection) {
  // The empty selection, a selection with a key and text that is not JSON at all must all give the
  // same result, because neither kind reads a selection.
  for (const char* selection : {"", R"({"key":"x"})", "not json {"}) {
    SCOPED_TRACE(selection);
    // Both the type and the url are padded and the type is upper-case; the result must show the
    // lower-case kind key and a trimmed address.
    auto url = ApplyResource(Def(" URL ", R"({"url":" https://e.org/a.zip "})", std::string(" ") + kID),
                             selection);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->type, "url");
    EXPECT_EQ(url->configuration, R"({"url":"https://e.org/a.zip"})");
    EXPECT_EQ(url->source_id, kID);
    // The bearer token is inline in the configuration, but it must not appear in the written
    // configuration checked below.
    auto http = ApplyResource(
        Def("http", R"({"url":"https://e.org/api","auth_type":"bearer","token":"t"})", kID),
        selection);
    ASSERT_TRUE(http);
    // The method defaults to GET, and the keys are written in the kind's fixed order.
    EXPECT_EQ(http->configuration,
              R"({"method":"GET","url":"https://e.org/api","auth_type":"bearer"})");
  }
}

TEST(ApplyResourceTest, Refusals) {
  struct Row {
    const char* type;
    const char* saved;
    const char* selection;
    const char* code;
    const char* message;
  };
  // Types that cannot be saved, a blank type and an unknown type all get the same invalid_source
  // refusal, whatever the selection. In a storage selection, a blank key is an invalid_parameter,
  // while a non-string key is reported as unreadable JSON. The azure row has a blank key next to a
  // blob of one space, and it is refused for the blob.
  const Row rows[] = {
      {"duckdb", "{}", R"({"table":"t"})", "invalid_source", "This source type cannot be saved."},
      {"upload", "{}", "", "invalid_source", "This source type cannot be saved."},
      {"", "{}", "", "invalid_source", "This source type cannot be saved."},
      {"nope", "{}", "", "invalid_source", "This source type cannot be saved."},
      {"s3", R"({"bucket":"b"})", R"({"key":"   "})", "invalid_parameter",
       "An object key is required."},
      {"s3", R"({"bucket":"b"})", R"({"key":1})", "invalid_source",
       "Source resource configuration is not valid JSON."},
      {"azureblob", R"({"account":"a"})", R"({"container":"c","blob":" ","key":""})",
       "invalid_parameter", "A blob name is required."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + row.selection);
    auto r = ApplyResource(Def(row.type, row.saved, kID), row.selection);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), row.code);
    EXPECT_EQ(r.error().message(), row.message);
  }
  // The refusal details name the type exactly as sent, with its padding and case kept.
  auto duck = ApplyResource(Def(" DuckDB ", "{}"), "");
  ASSERT_FALSE(duck);
  EXPECT_EQ(duck.error().details(), nlohmann::json({{"type", " DuckDB "}}));
}

}  // namespace
}  // namespace mirelo::source
