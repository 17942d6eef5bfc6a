// The "url" and "http" kinds: addresses and requests normalised wrongly,
// credentials kept where they must not be, or refusals with the wrong code.
#include "source/url_http.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "source/kind_test_util.h"
#include "source/parse.h"

namespace mirelo::source {
namespace {

using testing::CheckKindCases;
using testing::Def;
using testing::KindCase;

// The message is streamed on a code mismatch so that the failure shows which refusal actually came
// back.
void ExpectError(const encerr::Error& e, std::string_view code, std::string_view message) {
  EXPECT_EQ(e.code(), code) << e.message();
  EXPECT_EQ(e.message(), message);
}

// want is the normalised address, or empty when a refusal with the given code and message is
// expected.
TEST(URLKindTest, NormalisesAndRefusesServiceAddresses) {
  struct Row {
    const char* url;
    const char* want;  // empty: refused
    const char* code;
    const char* message;
  };
  // The scheme is lower-cased but the host keeps its case; user info is allowed for this kind;
  // "featureserver" in a file name is not a service. Service paths match in any case, and a
  // SERVICE=WFS query is enough to mark a WFS.
  const Row rows[] = {
      {"  HTTPS://Example.com/data/roads.zip?x=1#frag ",
       "https://Example.com/data/roads.zip?x=1#frag", "", ""},
      {"https://u:p@example.com/a.csv", "https://u:p@example.com/a.csv", "", ""},
      {"https://example.com/files/featureserver.zip", "https://example.com/files/featureserver.zip",
       "", ""},
      {"https://example.com/arcgis/rest/services/R/FeatureServer/0", "", "unsupported_source",
       "This URL is an ArcGIS FeatureServer, not a downloadable file. Save it as a FeatureServer "
       "source."},
      {"https://example.com/arcgis/rest/services/R/mapserver", "", "unsupported_source",
       "This URL is an ArcGIS MapServer, not a downloadable file."},
      {"https://example.com/geo/wfs", "", "unsupported_source",
       "This URL is a WFS or OGC API Features service, not a downloadable file. Use the OGC "
       "Features source."},
      {"https://example.com/ows?SERVICE=WFS&request=GetCapabilities", "", "unsupported_source",
       "This URL is a WFS or OGC API Features service, not a downloadable file. Use the OGC "
       "Features source."},
      {"", "", "invalid_url", "A dataset URL is required."},
      {"ftp://example.com/a.zip", "", "invalid_url", "Only http and https URLs can be imported."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    // Built with nlohmann so each test address is escaped correctly into the configuration text.
    nlohmann::json config = {{"url", row.url}};
    auto parsed = Parse(Def("url", config.dump()), false);
    if (*row.want != '\0') {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->spec.configuration, nlohmann::json({{"url", row.want}}).dump());
      EXPECT_TRUE(parsed->secrets.empty());
      // Importing the written configuration must give the same address again, so parsing and
      // importing agree.
      auto imported = ImportURL(parsed->spec);
      ASSERT_TRUE(imported);
      EXPECT_EQ(*imported, row.want);
    } else {
      ASSERT_FALSE(parsed);
      ExpectError(parsed.error(), row.code, row.message);
    }
  }
}

TEST(URLKindTest, ConfigurationReadingIsLenient) {
  // Both the type and the configuration key are upper-case, and an unknown key is present; the
  // written configuration keeps only the lower-case url.
  auto upper = Parse(Def("URL", R"({"URL":"https://example.com/a.zip","other":1})"), false);
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->spec.type, "url");
  EXPECT_EQ(upper->spec.configuration, R"({"url":"https://example.com/a.zip"})");
  // Trailing text, a non-string url and a non-object all count as unreadable JSON.
  for (const char* bad : {R"({"url":"https://e.com/a"} x)", R"({"url":5})", "[1]"}) {
    auto parsed = Parse(Def("url", bad), false);
    ASSERT_FALSE(parsed) << bad;
    ExpectError(parsed.error(), "invalid_source", "URL source configuration is not valid JSON.");
  }
  // " null " is readable but holds no url, so it is refused as a missing address rather than as
  // bad JSON.
  auto blank = Parse(Def("url", " null "), false);
  ASSERT_FALSE(blank);
  ExpectError(blank.error(), "invalid_url", "A dataset URL is required.");
}

TEST(URLKindTest, SavedSourceKeepsNoCredentialAndPublicIsTheConfiguration) {
  Spec spec = Def("url", R"({"url":"https://example.com/a.zip"})");
  Secrets given;
  given.password = "secret-pass";
  // A "url" source keeps no stored credential even when one is given.
  auto kept = NormalizeStoredSecrets(spec, given);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  // The padded id must come back trimmed from Public.
  spec.source_id = " 0123456789abcdef0123456789abcdef ";
  auto pub = Public(spec);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->configuration, R"({"url":"https://example.com/a.zip"})");
  EXPECT_EQ(pub->source_id, "0123456789abcdef0123456789abcdef");
}

TEST(URLKindTest, FlagCombinations) {
  const char* file = R"({"url":"https://example.com/a.zip"})";
  const char* refused = "invalid_url: Only http and https URLs can be imported.";
  // The first row carries an inline password and an unknown key, yet every expected output is the
  // bare address. The second row expects the refusal in its first three columns and an empty
  // string in the last.
  const KindCase cases[] = {
      {R"({"url":" https://example.com/a.zip ","password":"pw","layer_id":2})", file, file, file,
       file},
      {R"({"url":"ftp://example.com/a.zip"})", refused, refused, refused, ""},
  };
  CheckKindCases("url", cases, std::size(cases));
}

TEST(HTTPKindTest, FlagCombinations) {
  const char* bearer = R"({"method":"GET","url":"https://e.com/api","auth_type":"bearer"})";
  // The bearer configuration followed by " | tok", the trimmed token.
  const std::string bearer_tok = std::string(bearer) + " | tok";
  const char* missing = "invalid_source: A bearer token is required.";
  const char* user = "invalid_source: A username is required for Basic authentication.";
  // Without a token the first two columns expect the refusal and the last two the configuration. A
  // basic row without a username is refused in every column except the last.
  const KindCase cases[] = {
      {R"({"url":"https://e.com/api","auth_type":"bearer","token":" tok "})", bearer_tok.c_str(),
       bearer_tok.c_str(), bearer_tok.c_str(), bearer},
      {R"({"url":"https://e.com/api","auth_type":"bearer"})", missing, missing, bearer, bearer},
      {R"({"url":"https://e.com/api","auth_type":"basic","password":"pw"})", user, user, user, ""},
  };
  CheckKindCases("http", cases, std::size(cases));
}

// A full POST configuration with every part, as a client might send it.
const char* const kPostForm = R"({
  "method": " post ", "url": " HTTPS://api.example.com/v1/export?fmt=geojson ",
  "auth_type": "API_KEY", "api_key_in": "Query", "api_key_name": " key ",
  "token": "  tok-123  ", "password": "pw-ignored",
  "query": [{"key": " page ", "value": " 1 "}, {"key": "  ", "value": "dropped"}],
  "headers": [{"key": "Accept", "value": "application/json"}],
  "body_type": "FORM", "form": [{"key": "a", "value": "b"}], "json_body": "{\"x\":1}",
  "username": "nobody"
})";

TEST(HTTPKindTest, NormalisesAFullRequestAndSplitsTheCredential) {
  auto parsed = Parse(Def("http", kPostForm), false);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The blank query key is dropped but the value " 1 " is kept. The username and json_body are
  // dropped, and the API-key name and place are trimmed and lower-cased.
  EXPECT_EQ(parsed->spec.configuration,
            R"({"method":"POST","url":"https://api.example.com/v1/export?fmt=geojson",)"
            R"("auth_type":"api_key","api_key_name":"key","api_key_in":"query",)"
            R"("query":[{"key":"page","value":" 1 "}],)"
            R"("headers":[{"key":"Accept","value":"application/json"}],)"
            R"("body_type":"form","form":[{"key":"a","value":"b"}]})");
  // The token beats the password and is trimmed; it is the only credential, held in the password
  // slot.
  EXPECT_EQ(parsed->secrets.password, "tok-123");
  EXPECT_TRUE(parsed->secrets.access_key.empty());

  // The request rebuilt from the written configuration and the split secrets must carry the same
  // credential and lists.
  auto req = ImportHTTP(parsed->spec, parsed->secrets);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->password, "tok-123");
  EXPECT_EQ(req->api_key_in, "query");
  ASSERT_EQ(req->form.size(), 1u);
  EXPECT_EQ(req->query[0].value, " 1 ");
}

TEST(HTTPKindTest, MethodAuthAndBodyRules) {
  struct Row {
    const char* config;
    const char* want;  // the written configuration, or empty when refused
    const char* code;
    const char* message;
  };
  // Rows in order: POST defaults to a JSON body; a GET drops the body fields, even an unknown body
  // type; a blank JSON body is omitted, and a padded one is trimmed. With "none", the token,
  // username and key name are dropped. A query key equal to the default API-key name does not
  // clash with a header-placed key. The refusals that follow cover each rule.
  const Row rows[] = {
      {R"({"url":"https://e.com/a","method":" post "})",
       R"({"method":"POST","url":"https://e.com/a","auth_type":"none","body_type":"json"})", "",
       ""},
      {R"({"url":"https://e.com/a","json_body":"{}","form":[{"key":"a","value":"b"}],"body_type":"xml"})",
       R"({"method":"GET","url":"https://e.com/a","auth_type":"none"})", "", ""},
      {R"({"url":"https://e.com/a","method":"POST","json_body":"   "})",
       R"({"method":"POST","url":"https://e.com/a","auth_type":"none","body_type":"json"})", "",
       ""},
      {R"({"url":"https://e.com/a","method":"POST","json_body":" {\"a\":1} "})",
       R"({"method":"POST","url":"https://e.com/a","auth_type":"none","body_type":"json","json_body":"{\"a\":1}"})",
       "", ""},
      {R"({"url":"https://e.com/a","auth_type":"none","token":"t","username":"u","api_key_name":"k"})",
       R"({"method":"GET","url":"https://e.com/a","auth_type":"none"})", "", ""},
      {R"({"url":"https://e.com/a","auth_type":"api_key","query":[{"key":"x-api-key","value":"1"}]})",
       R"({"method":"GET","url":"https://e.com/a","auth_type":"api_key","api_key_name":"X-API-Key","api_key_in":"header","query":[{"key":"x-api-key","value":"1"}]})",
       "", ""},
      {R"({"url":"https://e.com/a","method":"PUT"})", "", "invalid_parameter",
       "HTTP/API supports GET and POST."},
      {R"({"url":"https://e.com/a","auth_type":"oauth"})", "", "invalid_parameter",
       "Authentication must be None, Bearer Token, API Key, or Basic Authentication."},
      {R"({"url":"https://e.com/a","method":"POST","body_type":"xml"})", "", "invalid_parameter",
       "Body type must be JSON or Form."},
      {R"({"url":"https://e.com/a","method":"POST","json_body":"{\"a\":"})", "",
       "invalid_parameter", "The JSON request body is not valid."},
      {R"({"url":"https://u:p@e.com/a"})", "", "invalid_url",
       "Do not put credentials in the URL. Use authentication or headers."},
      {R"({"url":"ftp://e.com/a"})", "", "invalid_url", "Only http and https URLs are allowed."},
      {R"({})", "", "invalid_url", "A URL is required."},
      {R"({"url":"https://e.com/a","auth_type":"basic"})", "", "invalid_source",
       "A username is required for Basic authentication."},
      {R"({"url":"https://e.com/a","auth_type":"api_key","api_key_in":"cookie"})", "",
       "invalid_parameter", "API key must be sent in a header or query parameter."},
      {R"({"url":"https://e.com/a","auth_type":"api_key","api_key_in":"query","api_key_name":"authorization"})",
       "", "invalid_parameter",
       "Do not set Authorization in headers. Use Bearer Token authentication instead."},
      {R"({"url":"https://e.com/a","auth_type":"api_key","api_key_in":"query","query":[{"key":"x-api-key","value":"1"}]})",
       "", "invalid_parameter",
       "That query parameter is already set. Do not duplicate the API key parameter."},
      {R"({"url":"https://e.com/a","auth_type":"api_key","headers":[{"key":"X-Api-Key","value":"1"}]})",
       "", "invalid_parameter", "That header is already set. Do not duplicate the API key header."},
      {R"({"url":"https://e.com/a","auth_type":"api_key","api_key_name":"Host"})", "",
       "invalid_parameter", "That header cannot be set."},
      {R"({"url":"https://e.com/a","query":"x"})", "", "invalid_source",
       "HTTP/API source configuration is not valid JSON."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config);
    // Every expected success here must come back with empty secrets, since no row sends a
    // credential that is kept.
    auto parsed = ParseConnection(Def("http", row.config), false, false);
    if (*row.want != '\0') {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->spec.configuration, row.want);
      EXPECT_TRUE(parsed->secrets.empty());
    } else {
      ASSERT_FALSE(parsed);
      ExpectError(parsed.error(), row.code, row.message);
    }
  }
}

TEST(HTTPKindTest, RefusalDetailsNameTheValueAsSent) {
  auto method = ParseConnection(Def("http", R"({"url":"https://e.com","method":" put "})"), false,
                                false);
  ASSERT_FALSE(method);
  // The details show the method exactly as sent, padding and case included.
  EXPECT_EQ(method.error().details(), nlohmann::json({{"method", " put "}}));
  auto dup = ParseConnection(
      Def("http", R"({"url":"https://e.com","headers":[{"key":" Accept ","value":"1"},{"key":"accept","value":"2"}]})"),
      false, false);
  ASSERT_FALSE(dup);
  ExpectError(dup.error(), "invalid_parameter", "Header names must be unique.");
  // The second, trimmed key is reported, in the case it was sent in.
  EXPECT_EQ(dup.error().details(), nlohmann::json({{"key", "accept"}}));
}

TEST(HTTPKindTest, PairListLimits) {
  std::vector<HTTPPair> list;
  // Exactly 32 pairs are accepted.
  for (int i = 0; i < 32; ++i) list.push_back({"k" + std::to_string(i), "v"});
  EXPECT_TRUE(NormalizeHTTPPairs(list, "Query parameter"));
  // A blank 33rd pair still counts toward the cap, because the size check runs before blanks are
  // dropped.
  list.push_back({"", ""});
  auto over = NormalizeHTTPPairs(list, "Query parameter");
  ASSERT_FALSE(over);
  ExpectError(over.error(), "invalid_parameter", "Too many query parameters.");
  // 33 default-constructed pairs, all blank, are refused by count alone.
  auto form = NormalizeHTTPPairs(std::vector<HTTPPair>(33), "Form field");
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().message(), "Too many form fields.");
}

TEST(HTTPKindTest, HeaderNames) {
  struct Row {
    const char* name;
    const char* message;  // empty: accepted
  };
  // The DEL byte (127) lies inside the accepted range. A space, a colon, a non-ASCII byte or an
  // empty name is refused, and refused names match in any case.
  const Row rows[] = {
      {"X-Custom", ""},
      {" X-Trimmed ", ""},
      {"Weird\x7f", ""},
      {"Content-Length", "That header cannot be set."},
      {"COOKIE", "That header cannot be set."},
      {"proxy-authorization", "That header cannot be set."},
      {"X Space", "A header name is not valid."},
      {"X:Colon", "A header name is not valid."},
      {"Caf\xc3\xa9", "A header name is not valid."},
      {"", "A header name is not valid."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Status st = ValidateStoredHeaderName(row.name);
    if (*row.message == '\0') {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      ExpectError(st.error(), "invalid_parameter", row.message);
    }
  }
  // The length limit is inclusive at 128 bytes.
  EXPECT_TRUE(ValidateStoredHeaderName(std::string(128, 'a')));
  EXPECT_FALSE(ValidateStoredHeaderName(std::string(129, 'a')));
  // Authorization in any case gets its own message before the name rules run.
  auto auth = NormalizeHTTPHeaders({{"authorization", "Bearer x"}});
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().message(),
            "Do not set Authorization in headers. Use Authentication instead.");
}

TEST(HTTPKindTest, CredentialRequirementByFlagsAndType) {
  struct Row {
    const char* auth;
    const char* missing;
  };
  const Row rows[] = {
      {R"("auth_type":"bearer")", "A bearer token is required."},
      {R"("auth_type":"api_key")", "An API key is required."},
      {R"("auth_type":"basic","username":"u")", "A password is required."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.auth);
    std::string config = std::string(R"({"url":"https://e.com/a",)") + row.auth + "}";
    // A run and a create require the credential; a stored row does not.
    auto run = Parse(Def("http", config), false);
    ASSERT_FALSE(run);
    ExpectError(run.error(), "invalid_source", row.missing);
    auto create = ParseConnection(Def("http", config), true, true);
    ASSERT_FALSE(create);
    EXPECT_EQ(create.error().message(), row.missing);
    auto stored = ParseConnection(Def("http", config), true, false);
    ASSERT_TRUE(stored) << stored.error().message();
    // The stored row without its credential cannot be saved or imported.
    auto kept = NormalizeStoredSecrets(stored->spec, Secrets());
    ASSERT_FALSE(kept);
    ExpectError(kept.error(), "invalid_source", row.missing);
    // Import takes the same refusal through NormalizeHTTPSecrets when the stored password is
    // blank.
    auto req = ImportHTTP(stored->spec, Secrets());
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().message(), row.missing);
    Secrets given;
    given.password = "  the-token  ";
    given.access_key = "dropped";
    // The stored password is trimmed, and any other field is dropped.
    kept = NormalizeStoredSecrets(stored->spec, given);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->password, "the-token");
    EXPECT_TRUE(kept->access_key.empty());
    // The credential never reaches the display form.
    auto pub = Public(Def("http", config + ""));
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->configuration.find("token"), std::string::npos);
  }
}

TEST(HTTPKindTest, TokenWinsAndNoneKeepsNothing) {
  // Given both a token and a password, the token wins and appears nowhere in the written
  // configuration.
  auto both = Parse(
      Def("http", R"({"url":"https://e.com","auth_type":"bearer","token":"tok1","password":"pw1"})"),
      false);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->secrets.password, "tok1");
  EXPECT_EQ(both->spec.configuration.find("tok1"), std::string::npos);

  Spec none = Def("http", R"({"url":"https://e.com","auth_type":"none"})");
  Secrets stored;
  stored.password = "old-token";
  // For a source with no authentication, a stored password is dropped on save and left off the
  // request on import.
  auto kept = NormalizeStoredSecrets(none, stored);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  auto req = ImportHTTP(none, stored);
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->password.empty());
  // The auth type is matched trimmed and in any case; text that cannot be read counts as needing
  // no secret.
  EXPECT_TRUE(HTTPAuthRequiresSecret(R"({"auth_type":" Bearer "})"));
  EXPECT_FALSE(HTTPAuthRequiresSecret("not json"));
}

}  // namespace
}  // namespace mirelo::source
