// The project kinds: default service addresses, trailing slashes, a
// password left in the stored configuration, and project selections
// normalised wrongly.
#include "source/project.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "source/kind_test_util.h"
#include "source/resource.h"

namespace mirelo::source {
namespace {

using testing::CheckKindCases;
using testing::Def;
using testing::KindCase;

// Each KindCase gives an input and four expected outcomes, one per flag combination CheckKindCases
// runs. An outcome is either the stored configuration, with " | " and the secret appended when one
// is kept, or "code: message".
TEST(ProjectKindTest, QFieldCloudFlagCombinations) {
  const char* def = R"({"url":"https://app.qfield.cloud/api/v1/","username":"ann"})";
  const std::string def_pw = std::string(def) + " | pw";
  const char* own = R"({"url":"https://qfc.example.org/api/v1/","username":"ann"})";
  // In the second row this appears only in the first two outcomes, because NormalizeConnection
  // refuses a missing password only when secrets are required.
  const char* missing = "invalid_source: A password is required.";
  const char* bad_url = "invalid_url: The source URL is not valid.";
  const char* no_user = "invalid_source: A username is required.";
  // Rows: with no URL the default is used and " ann " and " pw " are trimmed; a path ending in
  // "///" keeps one slash; an ftp address is refused; a blank username is refused under every
  // combination.
  const KindCase cases[] = {
      {R"({"username":" ann ","password":" pw "})", def_pw.c_str(), def_pw.c_str(),
       def_pw.c_str(), def},
      {R"({"url":"https://qfc.example.org/api/v1///","username":"ann"})", missing, missing, own,
       own},
      {R"({"url":"ftp://qfc.example.org","username":"ann","password":"pw"})", bad_url, bad_url,
       bad_url, ""},
      {R"({"username":"  ","password":"pw"})", no_user, no_user, no_user, ""},
  };
  CheckKindCases("qfieldcloud", cases, std::size(cases));
}

// A single trailing slash on a merginmaps address is dropped and none is added back. With no URL
// the default is stored, and the password refusal again appears only in the first two outcomes.
TEST(ProjectKindTest, MerginMapsFlagCombinations) {
  const char* own = R"({"url":"https://mm.example.org","username":"u"})";
  const std::string own_pw = std::string(own) + " | p";
  const char* def = R"({"url":"https://app.merginmaps.com","username":"u"})";
  const KindCase cases[] = {
      {R"({"url":"https://mm.example.org/","username":"u","password":"p"})", own_pw.c_str(),
       own_pw.c_str(), own_pw.c_str(), own},
      {R"({"username":"u"})", "invalid_source: A password is required.",
       "invalid_source: A password is required.", def, def},
  };
  CheckKindCases("merginmaps", cases, std::size(cases));
}

// The type is lowered and trimmed before matching, and the connection never carries the password
// even when the configuration has one.
TEST(ProjectConnectionTest, OnlyProjectKinds) {
  auto conn = ProjectConnection(Def(" QFieldCloud ", R"({"username":"ann","password":"pw"})"));
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->url, "https://app.qfield.cloud/api/v1/");
  EXPECT_EQ(conn->username, "ann");
  EXPECT_TRUE(conn->password.empty());
  auto other = ProjectConnection(Def("postgis", "{}"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "This source type is not a project connection.");
  EXPECT_EQ(other.error().details(), nlohmann::json({{"type", "postgis"}}));
}

TEST(ProjectResourceTest, Normalisation) {
  struct Row {
    const char* selection;
    const char* want;  // "id|name|path|gpkg|gpkg_path|direction" or the refusal
  };
  // The rows trace the pairing rules: a name fills the path, a gpkg_path fills the gpkg, and an id
  // alone needs neither name nor path. The direction is lowered and trimmed, with "pull" as the
  // default.
  const Row rows[] = {
      {R"({"project_name":" Survey ","gpkg_path":"data/s.gpkg"})",
       "|Survey|Survey|data/s.gpkg|data/s.gpkg|pull"},
      {R"({"project_id":"42","gpkg":"s.gpkg","direction":" Bidirectional "})",
       "42|||s.gpkg|s.gpkg|bidirectional"},
      {R"({"project_path":"team/p","gpkg":"a.gpkg","direction":"PULL"})",
       "|team/p|team/p|a.gpkg|a.gpkg|pull"},
      {R"({"gpkg":"a.gpkg"})", "A remote project is required."},
      {R"({"project_id":"1"})", "A GeoPackage is required."},
      {R"({"project_id":"1","gpkg":"a","direction":" push "})",
       "Sync direction must be one-way or two-way."},
  };
  // A success is compared as six fields joined by '|'; a refusal must carry invalid_parameter and
  // the expected message.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.selection);
    auto r = ParseProjectResource(row.selection);
    if (r) {
      EXPECT_EQ(r->project_id + "|" + r->project_name + "|" + r->project_path + "|" + r->gpkg +
                    "|" + r->gpkg_path + "|" + r->direction,
                row.want);
    } else {
      EXPECT_EQ(r.error().code(), "invalid_parameter");
      EXPECT_EQ(r.error().message(), row.want);
    }
  }
  // Called directly so the details can be checked; they hold the direction as given, spaces
  // included.
  auto dir = NormalizeProjectResource("1", "", "", "a", "", " push ");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().details(), nlohmann::json({{"direction", " push "}}));
}

TEST(ProjectMergeTest, SelectionCheckedButNotMerged) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  Spec saved = Def("qfieldcloud", R"({"url":"https://qfc.example.org","username":"ann"})", id);
  // The selection passes its checks, but the result keeps the saved configuration, with the
  // qfieldcloud trailing slash, and the saved source_id rather than the chosen project.
  auto ok = ApplyResource(saved, R"({"project_id":"7","gpkg":"a.gpkg"})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->configuration, R"({"url":"https://qfc.example.org/","username":"ann"})");
  EXPECT_EQ(ok->source_id, id);
  auto no_gpkg = ApplyResource(saved, R"({"project_id":"7"})");
  ASSERT_FALSE(no_gpkg);
  EXPECT_EQ(no_gpkg.error().message(), "A GeoPackage is required.");
  // The saved merginmaps definition has no username, so the connection check refuses it even
  // though the selection is valid.
  auto bad_saved = ApplyResource(Def("merginmaps", R"({"url":"https://m.org"})", id),
                                 R"({"project_id":"7","gpkg":"a.gpkg"})");
  ASSERT_FALSE(bad_saved);
  EXPECT_EQ(bad_saved.error().message(), "A username is required.");
}

}  // namespace
}  // namespace mirelo::source
