// The CKAN, STAC, OGC Features and FeatureServer kinds: definitions read
// differently under the four flag combinations than a run, a create, a
// stored row and the display need, credentials kept or demanded wrongly,
// and requests built with the wrong fields.
#include "source/public_data.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "source/kind_test_util.h"
#include "source/parse.h"
#include "source/resource.h"

namespace mirelo::source {
namespace {

using testing::CheckKindCases;
using testing::Def;
using testing::KindCase;

// Each KindCase pairs a configuration with four expected outcomes under the flag combinations,
// each either the normalized configuration or a "code: message" refusal; refused definitions
// expect an empty last outcome.
TEST(CKANKindTest, FlagCombinations) {
  const char* full =
      R"({"url":"https://data.example.org","auth_type":"api_token","package":"roads","package_title":"Roads","resource":"r1","resource_name":"CSV"})";
  const char* stored = R"({"url":"https://data.example.org","auth_type":"api_token","package":"roads"})";
  const char* none = R"({"url":"https://data.example.org","auth_type":"none"})";
  // The text after " | " is the credential the case expects to be kept: the configuration's token
  // " tok-1 ", trimmed and taken out of the stored JSON.
  const std::string full_pw = std::string(full) + " | tok-1";
  // The first case cuts the URL back to the portal root, lowercases "API_Token" and trims every
  // field. Only the first outcome demands a resource and a dataset, while the first two demand the
  // token, so the last two still accept a token-less api_token definition. A token given without
  // auth_type falls back to "none" and is dropped. A numeric package is reported as invalid JSON
  // rather than as a separate type error, and a URL carrying user info is refused outright.
  const KindCase cases[] = {
      {R"({"url":" https://data.example.org/api/3/action/package_show?id=1 ","auth_type":"API_Token","token":" tok-1 ","package":" roads ","package_title":" Roads ","resource":" r1 ","resource_name":" CSV "})",
       full_pw.c_str(), full_pw.c_str(), full_pw.c_str(), full},
      {R"({"url":"https://data.example.org/","auth_type":"api_token","package":"roads"})",
       "invalid_source: A CKAN API token is required.",
       "invalid_source: A CKAN API token is required.", stored, stored},
      {R"({"url":"https://data.example.org","token":"tok-2","package":"p","resource":"r"})",
       R"({"url":"https://data.example.org","auth_type":"none","package":"p","resource":"r"})",
       R"({"url":"https://data.example.org","auth_type":"none","package":"p","resource":"r"})",
       R"({"url":"https://data.example.org","auth_type":"none","package":"p","resource":"r"})",
       R"({"url":"https://data.example.org","auth_type":"none","package":"p","resource":"r"})"},
      {R"({"url":"https://data.example.org","package":"p"})", "invalid_parameter: Select a resource.",
       R"({"url":"https://data.example.org","auth_type":"none","package":"p"})",
       R"({"url":"https://data.example.org","auth_type":"none","package":"p"})",
       R"({"url":"https://data.example.org","auth_type":"none","package":"p"})"},
      {R"({"url":"https://data.example.org"})", "invalid_parameter: Select a dataset.", none, none,
       none},
      {R"({"url":"https://data.example.org","auth_type":"bearer"})",
       "invalid_parameter: Authentication must be None or CKAN API token.",
       "invalid_parameter: Authentication must be None or CKAN API token.",
       "invalid_parameter: Authentication must be None or CKAN API token.", ""},
      {R"({"url":"https://key:pw@data.example.org"})",
       "invalid_source: The CKAN portal URL is not valid.",
       "invalid_source: The CKAN portal URL is not valid.",
       "invalid_source: The CKAN portal URL is not valid.", ""},
      {"", "invalid_source: The CKAN portal URL is not valid.",
       "invalid_source: The CKAN portal URL is not valid.",
       "invalid_source: The CKAN portal URL is not valid.", ""},
      {R"({"url":"https://data.example.org","package":7})",
       "invalid_source: CKAN source configuration is not valid JSON.",
       "invalid_source: CKAN source configuration is not valid JSON.",
       "invalid_source: CKAN source configuration is not valid JSON.", ""},
  };
  // Runs every case against the "ckan" kind; the count is passed because cases is a plain array.
  CheckKindCases("ckan", cases, std::size(cases));
}

TEST(STACKindTest, FlagCombinations) {
  const char* basic =
      R"({"url":"https://stac.example.org/v1?x=1","auth_type":"basic","username":"ann","collection":"c","collection_title":"T","item":"i","asset":"a","selection_mode":"item"})";
  // The credential kept for the first case is the configuration's password " pw-1 ", trimmed.
  const std::string basic_pw = std::string(basic) + " | pw-1";
  const char* no_item =
      R"({"url":"https://stac.example.org","auth_type":"bearer","collection":"c","asset":"a","selection_mode":"item"})";
  const std::string no_item_pw = std::string(no_item) + " | t-3";
  const char* api_key =
      R"({"url":"https://stac.example.org","auth_type":"api_key","api_key_name":"X-API-Key","api_key_in":"header","collection":"c","item":"i","asset":"a","selection_mode":"item"})";
  const std::string api_key_pw = std::string(api_key) + " | k-1";
  // Unlike CKAN, the STAC URL keeps its path and query, with only the scheme lowercased. Basic
  // authentication moves the password out, drops the unrelated api_key_name and the unknown
  // layer_id, and adds selection_mode "item". api_key fills in the name "X-API-Key" and the place
  // "header". A bearer definition with no item fails only the first outcome, and only the last
  // outcome omits its token. An api_key named "authorization" is refused with the header message
  // even though api_key_in is "query".
  const KindCase cases[] = {
      {R"({"url":" HTTPS://stac.example.org/v1?x=1 ","auth_type":"Basic","username":" ann ","password":" pw-1 ","api_key_name":"k","collection":" c ","collection_title":" T ","item":" i ","asset":" a ","layer_id":3})",
       basic_pw.c_str(), basic_pw.c_str(), basic_pw.c_str(), basic},
      {R"({"url":"https://stac.example.org","auth_type":"bearer","collection":"c","asset":"a"})",
       "invalid_source: A bearer token is required.",
       "invalid_source: A bearer token is required.", no_item, no_item},
      {R"({"url":"https://stac.example.org","auth_type":"bearer","token":"t-3","collection":"c","asset":"a"})",
       "invalid_parameter: Select an item.", no_item_pw.c_str(), no_item_pw.c_str(), no_item},
      {R"({"url":"https://stac.example.org","auth_type":"api_key","api_key":"k-1","collection":"c","item":"i","asset":"a"})",
       api_key_pw.c_str(), api_key_pw.c_str(), api_key_pw.c_str(), api_key},
      {R"({"url":"https://stac.example.org","auth_type":"basic","password":"pw"})",
       "invalid_source: A username is required for Basic authentication.",
       "invalid_source: A username is required for Basic authentication.",
       "invalid_source: A username is required for Basic authentication.", ""},
      {R"({"url":"https://stac.example.org","selection_mode":"search"})",
       "invalid_parameter: STAC currently requires a specific Item and Asset.",
       "invalid_parameter: STAC currently requires a specific Item and Asset.",
       "invalid_parameter: STAC currently requires a specific Item and Asset.", ""},
      {R"({"url":"https://stac.example.org","auth_type":"api_key","api_key_in":"query","api_key_name":"authorization"})",
       "invalid_parameter: Do not set Authorization in headers. Use Bearer Token authentication instead.",
       "invalid_parameter: Do not set Authorization in headers. Use Bearer Token authentication instead.",
       "invalid_parameter: Do not set Authorization in headers. Use Bearer Token authentication instead.",
       ""},
      {"", "invalid_source: The STAC API URL is not valid.",
       "invalid_source: The STAC API URL is not valid.",
       "invalid_source: The STAC API URL is not valid.", ""},
  };
  CheckKindCases("stac", cases, std::size(cases));
  // A refused scheme puts the offending scheme in the error details as a JSON object, so a caller
  // can show exactly what was rejected.
  auto scheme = ParseConnection(Def("stac", R"({"url":"ftp://stac.example.org"})"), false, false);
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().details(), nlohmann::json({{"scheme", "ftp"}}));
  // The mixed-case "Search" is refused with details that echo the value as written, not
  // lowercased.
  auto mode = ParseConnection(Def("stac", R"({"url":"https://s.org","selection_mode":"Search"})"),
                              false, false);
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().details(), nlohmann::json({{"selection_mode", "Search"}}));
}

TEST(OGCFeaturesKindTest, FlagCombinations) {
  // The expected bbox keeps its numbers in the given order, so minx 10 stays above maxx 2.
  const char* wfs =
      R"({"url":"https://ogc.example.org/","auth_type":"none","protocol":"wfs","detected_protocol":"wfs","detected_version":"2.0.0","collection":"ns:roads","collection_title":"Roads","feature_limit":5000,"bbox":[10,-5.5,2,3]})";
  const char* bare = R"({"url":"https://ogc.example.org","auth_type":"none","protocol":"auto"})";
  // Builds a case refused by the first three outcomes with an empty last one; config starts null
  // and is filled in by the loop below.
  auto refused = [](const char* message) {
    return KindCase{nullptr, message, message, message, ""};
  };
  // A string where a number is expected, whether as the limit or inside the box, counts as invalid
  // JSON. A header name with a space is refused even though auth_type is the capitalized
  // "API_KEY".
  std::vector<std::pair<const char*, const char*>> refusals = {
      {R"({"url":"https://ogc.example.org","feature_limit":-1})",
       "invalid_parameter: Feature limit must be zero or greater."},
      {R"({"url":"https://ogc.example.org","bbox":[1,2,3]})",
       "invalid_parameter: Bounding box must be minx, miny, maxx, maxy."},
      {R"({"url":"https://ogc.example.org","protocol":"wms"})",
       "invalid_parameter: Protocol must be Auto, OGC API Features, or WFS."},
      {R"({"url":"https://ogc.example.org","feature_limit":"5"})",
       "invalid_source: OGC Features source configuration is not valid JSON."},
      {R"({"url":"https://ogc.example.org","bbox":[1,"2",3,4]})",
       "invalid_source: OGC Features source configuration is not valid JSON."},
      {R"({"url":"https://ogc.example.org","auth_type":"API_KEY","api_key_name":"X Key"})",
       "invalid_parameter: A header name is not valid."},
      {"", "invalid_source: The OGC service URL is not valid."},
  };
  // The first case keeps the URL's trailing slash, trims and lowercases the protocol fields,
  // defaults auth_type to "none" and drops the unused token. In the second case a zero
  // feature_limit vanishes from every accepted form, protocol defaults to "auto", and only the
  // first outcome insists on a collection.
  std::vector<KindCase> cases = {
      {R"({"url":"https://ogc.example.org/","protocol":" WFS ","detected_protocol":" wfs ","detected_version":" 2.0.0 ","collection":" ns:roads ","collection_title":" Roads ","feature_limit":5000,"bbox":[10,-5.5,2,3],"token":"dropped"})",
       wfs, wfs, wfs, wfs},
      {R"({"url":"https://ogc.example.org","feature_limit":0})",
       "invalid_parameter: Select a collection to import.", bare, bare, bare},
  };
  // Copies each refusal into its own case so the messages are listed once instead of four times.
  for (auto [config, message] : refusals) {
    KindCase c = refused(message);
    c.config = config;
    cases.push_back(c);
  }
  CheckKindCases("ogcfeatures", cases.data(), cases.size());
}

TEST(FeatureServerKindTest, FlagCombinations) {
  // Layer URLs end in the layer number, which also appears as layer_id.
  const char* layer2 =
      R"({"url":"https://gis.example.org/arcgis/rest/services/R/FeatureServer/2","layer_id":2})";
  const char* layer5 =
      R"({"url":"https://gis.example.org/arcgis/rest/services/R/FeatureServer/5","layer_id":5})";
  const char* layer0 = R"({"url":"https://gis.example.org/a/FeatureServer/0","layer_id":0})";
  const char* service = R"({"url":"https://gis.example.org/a/FeatureServer"})";
  const char* mapserver = "invalid_featureserver: This URL is a MapServer, not a FeatureServer.";
  const char* required = "invalid_url: A FeatureServer URL is required.";
  // The first case strips the user info, the /query suffix, the query string and the fragment,
  // reading layer 2 from the path. An explicit layer_id of 5 overrides the path's 2 and rewrites
  // the URL, and the stray password is dropped. Layer 0 is appended to a bare service URL, so zero
  // counts as a chosen layer. A service with no layer fails only the first outcome, and MapServer
  // URLs and empty definitions use their own error codes.
  const KindCase cases[] = {
      {R"({"url":"https://u:p@gis.example.org/arcgis/rest/services/R/FeatureServer/2/query?where=1&token=x#f"})",
       layer2, layer2, layer2, layer2},
      {R"({"url":"https://gis.example.org/arcgis/rest/services/R/FeatureServer/2","layer_id":5,"password":"x"})",
       layer5, layer5, layer5, layer5},
      {R"({"url":"https://gis.example.org/a/FeatureServer","layer_id":0})", layer0, layer0, layer0,
       layer0},
      {service, "invalid_parameter: Select a FeatureServer layer to import.", service, service,
       service},
      {R"({"url":"https://gis.example.org/a/MapServer/0"})", mapserver, mapserver, mapserver, ""},
      {"", required, required, required, ""},
  };
  CheckKindCases("featureserver", cases, std::size(cases));
  // ImportFeatureServer accepts the service-only definition that the first outcome refuses: the
  // URL stays the service address and layer_id stays empty.
  auto target = ImportFeatureServer(Def("featureserver", service));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->url, "https://gis.example.org/a/FeatureServer");
  EXPECT_FALSE(target->layer_id);
}

TEST(PublicDataStoredSecretsTest, KeptOnlyWhenTheAuthenticationNeedsOne) {
  struct Row {
    const char* type;
    const char* config;
    const char* password;
    const char* want;  // the kept password, or the refusal
  };
  // auth_type is matched trimmed and in any case. A password that is blank after trimming is
  // refused when one is needed, and is emptied when none is needed. A missing auth_type counts as
  // none.
  const Row rows[] = {
      {"ckan", R"({"auth_type":"api_token"})", "  tok  ", "tok"},
      {"ckan", R"({"auth_type":" API_TOKEN "})", " ", "A CKAN API token is required."},
      {"ckan", R"({"auth_type":"none"})", "tok", ""},
      {"stac", R"({"auth_type":"basic"})", "", "A password is required."},
      {"stac", R"({"auth_type":"bearer"})", "", "A bearer token is required."},
      {"stac", R"({})", "tok", ""},
      {"ogcfeatures", R"({"auth_type":"api_key"})", "", "An API key is required."},
      {"ogcfeatures", R"({"auth_type":"api_key"})", "k", "k"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + row.config);
    Secrets given;
    given.password = row.password;
    // The secret_key is set only so the test can check that success always clears it.
    given.secret_key = "never-kept";
    // NormalizeStoredSecrets picks the kind's own normalizer from row.type.
    auto kept = NormalizeStoredSecrets(Def(row.type, row.config), given);
    if (kept) {
      EXPECT_EQ(kept->password, row.want);
      EXPECT_TRUE(kept->secret_key.empty());
    } else {
      // Every refusal here carries the code invalid_source, so only the message varies with the
      // row.
      EXPECT_EQ(kept.error().code(), "invalid_source");
      EXPECT_EQ(kept.error().message(), row.want);
    }
  }
}

TEST(PublicDataRequestTest, ImportNeedsSelectionAndCredentialConnectionNeither) {
  Spec stac = Def("stac",
                  R"({"url":"https://stac.example.org","auth_type":"basic","username":"ann",)"
                  R"("collection":"c","item":"i","asset":"a"})");
  // Import refuses for lack of a password even though the username is present.
  auto missing = ImportSTAC(stac, Secrets());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "A password is required.");
  // The connection accepts the same definition with no credential at all, keeps the username and
  // leaves the collection empty because the selection is not carried.
  auto conn = STACConnection(stac, Secrets());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn->username, "ann");
  EXPECT_TRUE(conn->password.empty());
  EXPECT_TRUE(conn->collection.empty());
  Secrets pw;
  pw.password = "pw-1";
  auto req = ImportSTAC(stac, pw);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->password, "pw-1");
  EXPECT_EQ(req->asset, "a");

  // The definition has no auth_type, so it counts as "none"; import still refuses because no
  // resource is chosen, even with a credential at hand.
  Spec ckan = Def("ckan", R"({"url":"https://data.example.org","package":"p"})");
  auto no_resource = ImportCKAN(ckan, pw);
  ASSERT_FALSE(no_resource);
  EXPECT_EQ(no_resource.error().message(), "Select a resource.");
  // The supplied password is not carried, because the authentication is not api_token, and the
  // package is left empty as in every connection request.
  auto ckan_conn = CKANConnection(ckan, pw);
  ASSERT_TRUE(ckan_conn);
  EXPECT_TRUE(ckan_conn->password.empty()) << "no token is sent without api_token";
  EXPECT_TRUE(ckan_conn->package.empty());

  // The explicit protocol "oapif" must win over detected_protocol "wfs" in the request, while
  // feature_limit and bbox pass through as numbers.
  Spec ogc = Def("ogcfeatures",
                 R"({"url":"https://ogc.example.org","auth_type":"bearer","protocol":"oapif",)"
                 R"("detected_protocol":"wfs","collection":"roads","feature_limit":10,"bbox":[1,2,3,4]})");
  auto ogc_missing = ImportOGCFeatures(ogc, Secrets());
  ASSERT_FALSE(ogc_missing);
  EXPECT_EQ(ogc_missing.error().message(), "A bearer token is required.");
  // The bearer token comes from Secrets::password; the same field serves all these kinds.
  auto ogc_req = ImportOGCFeatures(ogc, pw);
  ASSERT_TRUE(ogc_req);
  EXPECT_EQ(ogc_req->protocol, "oapif");
  EXPECT_EQ(ogc_req->feature_limit, 10);
  EXPECT_EQ(ogc_req->bbox, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(ogc_req->password, "pw-1");
}

TEST(PublicDataMergeTest, SelectionLaidOverTheSavedConnection) {
  // The id is given padded with spaces to Def, and every successful merge must return it trimmed.
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Row {
    const char* type;
    const char* saved;
    const char* selection;
    const char* want;  // the merged configuration, or "code: message"
  };
  // A blank selected value keeps the saved one, as with the CKAN package "  ", while " r9 "
  // replaces r0 after trimming. A mistyped selection and a mistyped saved definition report
  // different invalid-JSON messages. STAC fills in auth_type "none" and selection_mode "item". For
  // OGC, a zero limit and a three-number box in the selection count as not given, so the saved 7
  // and [0,0,1,1] remain. A null layer_id keeps the saved layer and still rewrites the URL to end
  // in it, while a given layer replaces it.
  const Row rows[] = {
      {"ckan", R"({"url":"https://data.example.org","auth_type":"none","package":"old","resource":"r0"})",
       R"({"package":"  ","resource":" r9 "})",
       R"({"url":"https://data.example.org","auth_type":"none","package":"old","resource":"r9"})"},
      {"ckan", R"({"url":"https://data.example.org","auth_type":"none"})", "",
       "invalid_parameter: Select a dataset."},
      {"ckan", R"({"url":"https://data.example.org"})", R"({"package":1})",
       "invalid_source: Source resource configuration is not valid JSON."},
      {"ckan", R"({"url":5})", R"({"package":"p","resource":"r"})",
       "invalid_source: CKAN source configuration is not valid JSON."},
      {"stac", R"({"url":"https://stac.example.org","collection":"c"})",
       R"({"item":"i","asset":"a","collection":""})",
       R"({"url":"https://stac.example.org","auth_type":"none","collection":"c","item":"i","asset":"a","selection_mode":"item"})"},
      {"stac", R"({"url":"https://stac.example.org","collection":"c","item":"i","asset":"a"})",
       R"({"selection_mode":"search"})",
       "invalid_parameter: STAC currently requires a specific Item and Asset."},
      {"ogcfeatures", R"({"url":"https://ogc.example.org","collection":"a","feature_limit":7,"bbox":[0,0,1,1]})",
       R"({"collection":"b","feature_limit":0,"bbox":[1,2,3]})",
       R"({"url":"https://ogc.example.org","auth_type":"none","protocol":"auto","collection":"b","feature_limit":7,"bbox":[0,0,1,1]})"},
      {"ogcfeatures", R"({"url":"https://ogc.example.org","collection":"a"})",
       R"({"feature_limit":20,"bbox":[1,2,3,4]})",
       R"({"url":"https://ogc.example.org","auth_type":"none","protocol":"auto","collection":"a","feature_limit":20,"bbox":[1,2,3,4]})"},
      {"featureserver", R"({"url":"https://g.org/a/FeatureServer","layer_id":3})", R"({"layer_id":null})",
       R"({"url":"https://g.org/a/FeatureServer/3","layer_id":3})"},
      {"featureserver", R"({"url":"https://g.org/a/FeatureServer/3","layer_id":3})", R"({"layer_id":1})",
       R"({"url":"https://g.org/a/FeatureServer/1","layer_id":1})"},
      {"featureserver", R"({"url":"https://g.org/a/FeatureServer"})", "{}",
       "invalid_parameter: Select a FeatureServer layer to import."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + row.selection);
    // ApplyResource dispatches on the type. The merged configuration is compared as exact text, so
    // key order and number formatting matter as much as the values.
    auto merged = ApplyResource(Def(row.type, row.saved, " " + id + " "), row.selection);
    if (merged) {
      EXPECT_EQ(merged->configuration, row.want);
      EXPECT_EQ(merged->type, row.type);
      EXPECT_EQ(merged->source_id, id);
    } else {
      // Refusals are compared in the same "code: message" form the rows use.
      EXPECT_EQ(merged.error().code() + ": " + merged.error().message(), row.want);
    }
  }
}

}  // namespace
}  // namespace mirelo::source
