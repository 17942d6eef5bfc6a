// The hub kind: selections resolved to the wrong folder or version, a saved
// connection that keeps a dataset, and imports that start without one.
#include "source/hub.h"

#include <gtest/gtest.h>

#include "source/kind_test_util.h"
#include "source/resource.h"

namespace mirelo::source {
namespace {

using testing::CheckKindCases;
using testing::Def;
using testing::KindCase;

TEST(HubKindTest, FlagCombinations) {
  const char* conn = R"({"url":"https://hub.example.org"})";
  const char* selected =
      R"({"url":"https://hub.example.org","token":"","password":"","folder":12,"folder_id":0,"dataset":"roads","version":"7"})";
  const std::string selected_tok = std::string(selected) + " | tok";
  const std::string conn_tok = std::string(conn) + " | tok";
  const std::string conn_p = std::string(conn) + " | p";
  const char* scheme = "invalid_hub: Hub URL must use http or https.";
  const char* json = "invalid_source: Hub source configuration is not valid JSON.";
  const KindCase cases[] = {
      {R"({"url":"https://hub.example.org/api/v1/","token":" tok ","password":"pw","folder":0,"folder_id":12,"dataset":" roads ","version":"v007"})",
       selected_tok.c_str(), conn_tok.c_str(), conn_tok.c_str(), selected},
      {conn, "invalid_source: A personal access token is required.",
       "invalid_source: A personal access token is required.", conn, conn},
      {R"({"url":"https://hub.example.org","password":" p ","dataset":"d","version":"beta"})",
       "invalid_parameter: Hub version must be Latest or a version number.", conn_p.c_str(),
       conn_p.c_str(), conn},
      {R"({"url":"ftp://hub.example.org","token":"t"})", scheme, scheme, scheme, ""},
      {R"({"url":"https://hub.example.org","folder":"3"})", json, json, json, ""},
  };
  CheckKindCases("hub", cases, std::size(cases));
}

TEST(ParseHubResourceTest, FolderAndVersionRules) {
  struct Row {
    const char* selection;
    int64_t folder;
    const char* version;  // or the refusal
  };
  const Row rows[] = {
      {R"({"dataset":"d","folder":0,"folder_id":12})", 12, "latest"},
      {R"({"dataset":"d","folder":5,"folder_id":12})", 5, "latest"},
      {R"({"dataset":"d","folder":-3})", 0, "latest"},
      {R"({"dataset":"d","version":"LATEST"})", 0, "latest"},
      {R"({"dataset":"d","version":" v3 "})", 0, "3"},
      {R"({"dataset":"d","version":"007"})", 0, "7"},
      {R"({"dataset":"d","version":"0"})", 0, "Hub version must be Latest or a version number."},
      {R"({"dataset":"d","version":"-1"})", 0, "Hub version must be Latest or a version number."},
      {R"({"dataset":"d","version":"beta"})", 0, "Hub version must be Latest or a version number."},
      {R"({"dataset":"  ","version":"1"})", 0, "A Hub dataset is required."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.selection);
    auto r = ParseHubResource(row.selection);
    if (r) {
      EXPECT_EQ(r->folder, row.folder);
      EXPECT_EQ(r->version, row.version);
      EXPECT_EQ(r->dataset, "d");
    } else {
      EXPECT_EQ(r.error().code(), "invalid_parameter");
      EXPECT_EQ(r.error().message(), row.version);
    }
  }
  auto bad = ParseHubResource(R"({"dataset":"d"} trailing)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Source resource configuration is not valid JSON.");
}

TEST(HubImportTest, NeedsAnAppliedSelection) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  Spec saved = Def("hub", R"({"url":"https://hub.example.org/api/v1"})", id);
  auto conn = HubConnection(saved);
  ASSERT_TRUE(conn);
  EXPECT_EQ(*conn, "https://hub.example.org");
  auto bare = HubImport(saved);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "A Hub dataset is required.");

  auto applied = ApplyResource(saved, R"({"folder_id":4,"dataset":" roads ","version":"v2"})");
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->source_id, id);
  auto target = HubImport(*applied);
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_EQ(target->base_url, "https://hub.example.org");
  EXPECT_EQ(target->resource, (HubResource{4, "roads", "2"}));

  auto no_dataset = ApplyResource(saved, "{}");
  ASSERT_FALSE(no_dataset);
  EXPECT_EQ(no_dataset.error().message(), "A Hub dataset is required.");
  auto bad_url = ApplyResource(Def("hub", R"({"url":"hub.example.org"})"), R"({"dataset":"d"})");
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().code(), "invalid_hub");
}

}  // namespace
}  // namespace mirelo::source
