// The GeoNode and GeoServer kinds: a saved connection that keeps a
// resource, an authentication type mapped wrongly, a credential trimmed
// where it must be kept as sent, and merges that keep a stale selection.
#include "source/publishing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "source/kind_test_util.h"
#include "source/resource.h"

namespace mirelo::source {
namespace {

using testing::CheckKindCases;
using testing::Def;
using testing::KindCase;

TEST(GeoNodeKindTest, FlagCombinations) {
  const char* base = "https://geonode.example.org";
  // Builds a GeoNode JSON text from the fixed URL followed by the given members.
  auto cfg = [&](std::string rest) { return std::string(R"({"url":")") + base + "\"" + rest + "}"; };
  const std::string full =
      cfg(R"(,"auth_type":"password","username":"ann","resource_id":12,"name":"roads","alternate":"geonode:roads")");
  const std::string conn = cfg(R"(,"auth_type":"password","username":"ann")");
  const std::string token = cfg(R"(,"auth_type":"token")");
  const std::string anon_full = cfg(R"(,"auth_type":"anonymous","name":"n")");
  const std::string anon = cfg(R"(,"auth_type":"anonymous")");
  // The expected credential texts keep their spaces: " pw " is kept exactly as sent, while
  // username " ann " is trimmed.
  const std::string with_pw = full + " |  pw ", conn_pw = conn + " |  pw ";
  const std::string anon_full_t = anon_full + " | t1", anon_t = anon + " | t1";
  const std::string token_t = token + " | t";
  // Each case gives an input and four expectations, which CheckKindCases compares.
  const KindCase cases[] = {
      {R"({"url":"https://geonode.example.org/api/v2/?page=2#x","username":" ann ","password":" pw ","resource_id":12,"name":" roads ","alternate":" geonode:roads "})",
       with_pw.c_str(), conn_pw.c_str(), conn_pw.c_str(), full.c_str()},
      {R"({"url":"https://geonode.example.org"})", "invalid_source: A GeoNode API token is required.",
       "invalid_source: A GeoNode API token is required.", token.c_str(), token.c_str()},
      {R"({"url":"https://geonode.example.org","auth_type":"anonymous","username":"ann","token":" t1 ","password":"pw","resource_id":0,"name":"n"})",
       anon_full_t.c_str(), anon_t.c_str(), anon_t.c_str(), anon_full.c_str()},
      {R"({"url":"https://geonode.example.org","auth_type":"PAT","token":"t","resource_id":-3})",
       "invalid_parameter: Select a GeoNode resource to import.", token_t.c_str(), token_t.c_str(),
       token.c_str()},
      {R"({"url":"https://geonode.example.org","auth_type":"Basic","token":"t"})",
       "invalid_source: GeoNode username is required.",
       "invalid_source: GeoNode username is required.",
       "invalid_source: GeoNode username is required.", ""},
      {R"({"url":"https://geonode.example.org","auth_type":"user","username":"ann"})",
       "invalid_source: GeoNode password is required.",
       "invalid_source: GeoNode password is required.", conn.c_str(), conn.c_str()},
      {R"({"url":"https://me:pw@geonode.example.org"})",
       "invalid_source: The GeoNode URL is not valid.",
       "invalid_source: The GeoNode URL is not valid.",
       "invalid_source: The GeoNode URL is not valid.", ""},
      {"", "invalid_source: A GeoNode URL is required.",
       "invalid_source: A GeoNode URL is required.", "invalid_source: A GeoNode URL is required.",
       ""},
  };
  CheckKindCases("geonode", cases, std::size(cases));
  // The connector's details survive recoding intact.
  auto scheme = ParseConnection(Def("geonode", R"({"url":"ftp://g.org"})"), true, false);
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().code(), "invalid_source");
  EXPECT_EQ(scheme.error().details(), nlohmann::json({{"scheme", "ftp"}}));
}

TEST(GeoServerKindTest, FlagCombinations) {
  const char* full =
      R"({"url":"https://maps.example.org/geoserver","username":"admin","workspace":"topp","layer":"roads"})";
  const char* conn = R"({"url":"https://maps.example.org/geoserver","username":"admin"})";
  const std::string full_pw = std::string(full) + " |  s3cret ";
  const std::string conn_pw = std::string(conn) + " |  s3cret ";
  const std::string conn_p = std::string(conn) + " | p";
  const std::string long_layer =
      R"({"url":"https://maps.example.org/geoserver","username":"admin","password":"p","workspace":"w","layer":")" +
      std::string(129, 'x') + "\"}";
  const KindCase cases[] = {
      {R"({"url":"https://maps.example.org/geoserver/rest/","username":" admin ","password":" s3cret ","layer":" topp : roads "})",
       full_pw.c_str(), conn_pw.c_str(), conn_pw.c_str(), full},
      {R"({"url":"https://maps.example.org/geoserver","username":"admin","workspace":"a/b","layer":"l"})",
       "invalid_source: GeoServer password is required.",
       "invalid_source: GeoServer password is required.", conn, conn},
      {R"({"url":"https://maps.example.org/geoserver","username":"admin","password":"p","workspace":"a/b","layer":"l"})",
       "invalid_source: A GeoServer workspace is required.", conn_p.c_str(), conn_p.c_str(), conn},
      {long_layer.c_str(), "invalid_source: Select a GeoServer layer to import.", conn_p.c_str(),
       conn_p.c_str(), conn},
      {R"({"url":"https://maps.example.org"})", "invalid_source: GeoServer username is required.",
       "invalid_source: GeoServer username is required.",
       "invalid_source: GeoServer username is required.", ""},
      {"", "invalid_source: A GeoServer URL is required.",
       "invalid_source: A GeoServer URL is required.",
       "invalid_source: A GeoServer URL is required.", ""},
  };
  CheckKindCases("geoserver", cases, std::size(cases));
  // A password of spaces is blank by TrimSpace and is refused.
  auto blank_pw = ParseConnection(
      Def("geoserver", R"({"url":"https://m.org","username":"a","password":"   "})"), true, true);
  ASSERT_FALSE(blank_pw);
  EXPECT_EQ(blank_pw.error().message(), "GeoServer password is required.");
  // Only http and https are accepted; the connector's message and scheme details pass through.
  auto scheme = ParseConnection(Def("geoserver", R"({"url":"gopher://m.org"})"), true, false);
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message(), "GeoServer URL must use http or https.");
  EXPECT_EQ(scheme.error().details(), nlohmann::json({{"scheme", "gopher"}}));
}

TEST(PublishingRequestTest, CredentialPlacedByAuthenticationAndNeverChecked) {
  Secrets pw;
  pw.password = "cred";
  Spec password = Def("geonode",
                      R"({"url":"https://g.org","auth_type":"password","username":"ann","resource_id":4})");
  // Password authentication places the credential in password and leaves token empty.
  auto req = ImportGeoNode(password, pw);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->password, "cred");
  EXPECT_TRUE(req->token.empty());
  EXPECT_EQ(req->resource_id, 4);
  Spec token = Def("geonode", R"({"url":"https://g.org","auth_type":"token","name":"roads"})");
  // An import goes ahead with empty Secrets because neither request builder checks the credential.
  req = ImportGeoNode(token, Secrets());
  ASSERT_TRUE(req) << "a missing credential is the service's to refuse";
  // A connection never requires a resource, so name stays blank even though the stored definition
  // has "roads".
  req = GeoNodeConnection(token, pw);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->token, "cred");
  EXPECT_TRUE(req->name.empty());
  // No auth type and no username resolve to token mode, so the only failure is the missing
  // resource.
  auto no_resource = ImportGeoNode(Def("geonode", R"({"url":"https://g.org"})"), pw);
  ASSERT_FALSE(no_resource);
  EXPECT_EQ(no_resource.error().message(), "Select a GeoNode resource to import.");

  Spec gs = Def("geoserver",
                R"({"url":"https://m.org/geoserver","username":"admin","workspace":"w","layer":"l"})");
  auto imp = ImportGeoServer(gs, pw);
  ASSERT_TRUE(imp);
  EXPECT_EQ(imp->layer, "l");
  EXPECT_EQ(imp->password, "cred");
  // A connection leaves workspace and layer blank even when they are stored.
  auto conn = GeoServerConnection(gs, pw);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->workspace.empty());
  EXPECT_TRUE(conn->layer.empty());
}

TEST(PublishingMergeTest, EverySelectedFieldReplacesTheSavedOne) {
  // This id must come back unchanged through every successful merge.
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Row {
    const char* type;
    const char* saved;
    const char* selection;
    const char* want;
  };
  const Row rows[] = {
      {"geonode", R"({"url":"https://g.org","auth_type":"token","name":"old"})", R"({"resource_id":5})",
       R"({"url":"https://g.org","auth_type":"token","resource_id":5})"},
      {"geonode", R"({"url":"https://g.org","auth_type":"token"})", "",
       "invalid_parameter: Select a GeoNode resource to import."},
      {"geoserver", R"({"url":"https://m.org","username":"a","workspace":"w","layer":"l"})",
       R"({"workspace":"topp"})", "invalid_source: Select a GeoServer layer to import."},
      {"geoserver", R"({"url":"https://m.org","username":"a"})", R"({"layer":"topp:roads"})",
       R"({"url":"https://m.org","username":"a","workspace":"topp","layer":"roads"})"},
      {"geoserver", R"({"url":"https://m.org","username":"a"})", "null",
       "invalid_source: A GeoServer workspace is required."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + row.selection);
    auto merged = ApplyResource(Def(row.type, row.saved, id), row.selection);
    if (merged) {
      EXPECT_EQ(merged->configuration, row.want);
      EXPECT_EQ(merged->source_id, id);
    } else {
      EXPECT_EQ(merged.error().code() + ": " + merged.error().message(), row.want);
    }
  }
}

}  // namespace
}  // namespace mirelo::source
