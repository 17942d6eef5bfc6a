// The CKAN reader: address rules, action encoding, error answers and the
// resource rules as tables; the status table and the 405 retry against
// the fake portal on loopback.
#include "ckan/client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ckan/portal.h"
#include "ckan/resources.h"
#include "ckan/values.h"
#include "security/url.h"

namespace mirelo::ckan {
namespace {

// Each row gives a typed address, the root NormalizePortalURL should reduce it to, and the base
// ActionBase should build on that root. The API suffix is matched in any case, but the root keeps
// the typed case ("Data" stays "Data"), and the base always ends in a lowercase "/api/3/action". A
// segment that only starts with "api" ("apis") is kept as part of the root.
TEST(CKANURLs, PortalActionAndDumpAddresses) {
  struct Case {
    const char* in;
    const char* root;
    const char* base;
  } cases[] = {
      {"https://h.test/data/api/3/action/package_search?q=1#f", "https://h.test/data",
       "https://h.test/data/api/3/action"},
      {"https://h.test/Data/API/3/Action", "https://h.test/Data", "https://h.test/Data/api/3/action"},
      {"https://h.test/data/api/3/", "https://h.test/data", "https://h.test/data/api/3/action"},
      {"https://h.test/data/api/action", "https://h.test/data", "https://h.test/data/api/3/action"},
      {"https://h.test/data/apis", "https://h.test/data/apis",
       "https://h.test/data/apis/api/3/action"},
      {"http://h.test:8080/", "http://h.test:8080", "http://h.test:8080/api/3/action"},
  };
  // value_or("?") turns a refusal into text that matches no expected value, so a failed parse
  // shows up as a plain mismatch tagged with the input.
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizePortalURL(c.in).value_or("?"), c.root) << c.in;
    EXPECT_EQ(ActionBase(c.in).value_or("?"), c.base) << c.in;
  }
  // Blank text, a non-http scheme and user information in the address must each be refused with
  // "invalid_ckan".
  for (const char* bad : {"", "ftp://h.test/", "https://u:p@h.test/"}) {
    auto r = ActionBase(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "invalid_ckan");
  }
  // ActionURL is expected to trim spaces and slashes around the action name and to drop the base's
  // trailing slash. An action that is only spaces and a slash, as on the next line, is refused.
  EXPECT_EQ(ActionURL("https://h.test/api/3/action/", " /package_show/ ").value_or("?"),
            "https://h.test/api/3/action/package_show");
  EXPECT_FALSE(ActionURL("https://h.test/api/3/action", " / "));
  // DumpURL builds on the portal root, so the "/api/3/action" part is dropped. It percent-escapes
  // the resource id as one segment: "a/b c" becomes "a%2Fb%20c".
  EXPECT_EQ(DumpURL("https://h.test/data/api/3/action", "a/b c").value_or("?"),
            "https://h.test/data/datastore/dump/a%2Fb%20c");
  // A blank resource id is refused as not found, with no details attached.
  auto blank = DumpURL("https://h.test", " ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().code(), "ckan_not_found");
  EXPECT_FALSE(blank.error().has_details());
}

// A param with empty text and a number is written as that number, and one with neither ("q" here)
// is left out. Keys come out in key order ("id" before "q"), with spaces as "+" and "&" escaped as
// "%26".
TEST(CKANActions, QueryEncoding) {
  EXPECT_EQ(EncodeActionQuery({{"rows", {"", 20}}, {"start", {"", 0}}, {"q", {"", std::nullopt}}}),
            "rows=20&start=0");
  EXPECT_EQ(EncodeActionQuery({{"q", {"main roads", std::nullopt}}, {"id", {"a&b", std::nullopt}}}),
            "id=a%26b&q=main+roads");
}

// Each row is an error answer plus the code and message CKANAPIError should give. "__type" picks
// not-found or auth-failed. An "Access denied" name maps to the auth sentence, and other messages
// or plain error text pass through. A missing error, or one carrying a traceback, falls back to
// the generic rejection sentence.
TEST(CKANActions, ErrorAnswers) {
  struct Case {
    const char* answer;
    const char* code;
    const char* message;
  } cases[] = {
      {R"({"success":false,"error":{"__type":"Not Found Error","message":"Not found"}})",
       "ckan_not_found", "Dataset was not found."},
      {R"({"success":false,"error":{"__type":"Authorization Error","message":"x"}})",
       "ckan_auth_failed", "CKAN authentication failed."},
      {R"({"success":false,"error":{"name":"Access denied: you may not"}})", "ckan_access_denied",
       "CKAN authentication failed."},
      {R"({"success":false,"error":{"message":"Bad limit"}})", "ckan_access_denied", "Bad limit"},
      {R"({"success":false,"error":"plain text"})", "ckan_access_denied", "plain text"},
      {R"({"success":false})", "ckan_access_denied", "The CKAN portal rejected the request."},
      {R"j({"success":false,"error":{"message":"Traceback (most recent call last)"}})j",
       "ckan_access_denied", "The CKAN portal rejected the request."},
  };
  for (const Case& c : cases) {
    // The decode result is dereferenced without a check because every row is well-formed JSON.
    encerr::Error e = CKANAPIError(*DecodeKeepingNumbers(c.answer));
    EXPECT_EQ(e.code(), c.code) << c.answer;
    EXPECT_EQ(e.message(), c.message) << c.answer;
  }
}

// A blank message gives empty text. A "Validation Error" prefix, braces or a line break turn the
// message into the generic sentence. Text over 180 characters is cut to 180 and gets an ellipsis.
TEST(CKANActions, MessagesAreMadeSafe) {
  EXPECT_EQ(SanitizeCKANMessage("  "), "");
  EXPECT_EQ(SanitizeCKANMessage("Validation Error: name"), "The CKAN portal rejected the request.");
  EXPECT_EQ(SanitizeCKANMessage("field {x} missing"), "The CKAN portal rejected the request.");
  EXPECT_EQ(SanitizeCKANMessage("two\nlines"), "The CKAN portal rejected the request.");
  std::string longer(300, 'a');
  EXPECT_EQ(SanitizeCKANMessage(longer), std::string(180, 'a') + "…");
}

// The decoder keeps each number's source text: "c" reads as 1500 through AsInt64 yet AsString
// returns "1.5e3". Text after the closing brace is ignored, while a truncated object fails to
// decode.
TEST(CKANValues, NumbersKeepTheirText) {
  auto doc = *DecodeKeepingNumbers(R"({"a":12,"b":"12","c":1.5e3,"d":"Yes","e":2,"f":"2",
                                       "g":true,"h":null} trailing)");
  EXPECT_EQ(AsInt64(doc["a"]), 12);
  EXPECT_EQ(AsInt64(doc["b"]), 12);
  EXPECT_EQ(AsInt64(doc["c"]), 1500);
  EXPECT_EQ(AsString(doc["c"]), "1.5e3");
  // AsBool takes the string "Yes" and the number 2 as true, but the string "2" as false. AsString
  // writes true as "true" and null as empty.
  EXPECT_TRUE(AsBool(doc["d"]));
  EXPECT_TRUE(AsBool(doc["e"]));
  EXPECT_FALSE(AsBool(doc["f"]));
  EXPECT_EQ(AsString(doc["g"]), "true");
  EXPECT_EQ(AsString(doc["h"]), "");
  EXPECT_FALSE(DecodeKeepingNumbers("{\"a\":"));
}

// ExtForFormat ignores case, spaces and a leading dot. A format it does not list, such as XLSX,
// gets no extension.
TEST(CKANResources, FormatsFileNamesAndDownloads) {
  EXPECT_EQ(ExtForFormat("Esri Shapefile"), ".zip");
  EXPECT_EQ(ExtForFormat(".GeoJSON"), ".geojson");
  EXPECT_EQ(ExtForFormat("GeoTIFF"), ".tif");
  EXPECT_EQ(ExtForFormat("COG"), ".tif");
  EXPECT_EQ(ExtForFormat("GeoPackage"), ".gpkg");
  EXPECT_EQ(ExtForFormat("XLSX"), "");

  // A name that has an extension wins even when it disagrees with the format. With no name, the
  // link's last element is used if it has an extension. A link with no path gives "upload" plus
  // the format's extension. A bare name is sanitized and gets the format's extension ("My Roads
  // (2020)" becomes "My_Roads_2020.csv"). Nothing at all gives "".
  struct Hint {
    const char *name, *format, *link, *want;
  } hints[] = {
      {"roads", "Esri Shapefile", "https://h.test/x", "roads.zip"},
      {"roads.csv", "GeoJSON", "https://h.test/x", "roads.csv"},
      {"", "CSV", "https://h.test/download/roads.zip", "roads.zip"},
      {"", "GeoJSON", "https://h.test", "upload.geojson"},
      {"My Roads (2020)", "CSV", "", "My_Roads_2020.csv"},
      {"", "", "", ""},
  };
  for (const Hint& h : hints) EXPECT_EQ(FilenameHint(h.name, h.format, h.link), h.want) << h.name;

  // Builds a Resource with no name and derives its filename from format and link, the way
  // ParseResources would.
  auto res = [](const char* type, const char* format, const char* media, const char* url,
                bool ds) {
    Resource r;
    r.id = "r";
    r.resource_type = type;
    r.format = format;
    r.media_type = media;
    r.url = url;
    r.datastore_active = ds;
    r.filename = FilenameHint("", format, url);
    return r;
  };
  // Each row expects likely_data, LooksDownloadable and UseDatastoreDump. An XML media type counts
  // as data only with a data format (GML). A datastore resource whose link is an extensionless
  // "/resource/" page uses the dump, while one linking a .csv downloads directly. A WMS link is
  // neither data nor downloadable unless it names a data file. An ftp CSV is likely data but not
  // downloadable.
  struct Case {
    const char* name;
    Resource r;
    bool likely, downloadable, dump;
  } cases[] = {
      {"documentation csv", res("documentation", "CSV", "", "https://h.test/a.csv", false), false,
       false, false},
      {"pdf", res("", "PDF", "", "https://h.test/a", false), false, false, false},
      {"html page", res("", "", "text/html; charset=utf-8", "https://h.test/a", false), false,
       false, false},
      {"gml as xml", res("", "GML", "application/xml", "https://h.test/a", false), true, true,
       false},
      {"xml", res("", "XML", "application/xml", "https://h.test/a", false), false, false, false},
      {"datastore page", res("", "", "", "https://h.test/dataset/x/resource/abc", true), true,
       false, true},
      {"datastore file", res("", "", "", "https://h.test/dataset/x/roads.csv", true), true, true,
       false},
      {"wms", res("", "WMS", "", "https://h.test/wms", false), false, false, false},
      {"wms with a data file", res("", "WMS", "", "https://h.test/roads.csv", false), true, true,
       false},
      {"api", res("api", "", "", "https://h.test/api", false), false, false, false},
      {"ftp", res("", "CSV", "", "ftp://h.test/roads.csv", false), true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyResource(c.r).likely_data, c.likely);
    EXPECT_EQ(LooksDownloadable(c.r), c.downloadable);
    EXPECT_EQ(UseDatastoreDump(c.r), c.dump);
  }

  // With no format, DisplayFormat skips the octet-stream media type and takes the lowered filename
  // extension, so "Roads.GPKG" shows as "gpkg".
  Resource gpkg;
  gpkg.media_type = "application/octet-stream";
  gpkg.filename = "Roads.GPKG";
  EXPECT_EQ(ClassifyResource(gpkg).format, "gpkg");

  // Only the first 200 elements are read, and the spaces-only id at index 3 is expected to be
  // dropped, leaving 199. A JSON object instead of an array gives no resources.
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 250; ++i) many.push_back({{"id", "r" + std::to_string(i)}});
  many[3] = {{"id", "  "}};
  EXPECT_EQ(ParseResources(many).size(), 199u);
  EXPECT_TRUE(ParseResources(nlohmann::json::object()).empty());
}

// The fake portal (tests/fakes/ckan.py) on loopback, for the status table
// and the action round trip.
class FakePortal {
 public:
  // Starts the fake portal script as a child process with its stdout on a pipe, and takes the
  // first line the script prints as the port. If python3 cannot be started, the child exits with
  // 127, the read meets end of file and the port stays 0.
  FakePortal() {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    std::string script = std::string(MIRELO_SOURCE_DIR) + "/tests/fakes/ckan.py";
    pid_ = ::fork();
    // In the child, stdout is pointed at the pipe's write end before exec, so the port the script
    // prints reaches the parent.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("python3", "python3", script.c_str(), "127.0.0.1", "0", "0", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has already closed its copy of the write end, so the byte-by-byte read ends at
    // end of file if the child dies. Stopping at the first newline leaves later output unread.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  // SIGTERM stops the script, and waitpid reaps the child so no zombie is left.
  ~FakePortal() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The first caller starts the one shared portal. It is allocated on the heap so that the
// environment's TearDown ends it, not static destruction.
FakePortal& Portal() {
  static FakePortal* p = new FakePortal();
  return *p;
}

class PortalEnvironment : public ::testing::Environment {
 public:
  // Gtest takes ownership of the environment; the pointer exists only so that registration runs
  // during static initialization, before any test.
  void TearDown() override { delete &Portal(); }
};
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PortalEnvironment);

Client LoopbackClient(const std::string& url) {
  Client c;
  c.url = url;
  c.guard = [](const ctx::Context&, const std::string&) -> Result<std::vector<security::IP>> {
    return std::vector<security::IP>{security::IP::V4(127, 0, 0, 1)};
  };
  return c;
}

// Each row sends its body text as the "body" parameter to the "/raw/<status>" path and expects
// Action to fail with the code and sentence shown. A 200 with success false still fails as not
// found. A 404 is not-found with JSON but invalid_ckan with HTML. Both 408 and 504 are timeouts. A
// 409 with success true but an error message passes the message through.
TEST(CKANStatus, AnswersBecomeTheirSentences) {
  struct Case {
    int status;
    const char* body;
    const char* code;
    const char* message;
  } cases[] = {
      {200, R"({"success":true})", "invalid_ckan", "The CKAN response is missing a result."},
      {200, R"({"result":1})", "invalid_ckan", "This URL does not appear to be a CKAN Action API."},
      {200, R"({"success":"true","result":1})", "invalid_ckan", "The CKAN response is not valid."},
      {200, "[1]", "invalid_ckan", "The CKAN response is not a JSON object."},
      {200, "{broken", "invalid_ckan", "The CKAN JSON could not be parsed."},
      {200, "plain", "invalid_ckan", "The server did not return JSON."},
      {200, "", "invalid_ckan", "The server did not return JSON."},
      {200, R"({"success":false,"error":{"message":"Not found"}})", "ckan_not_found",
       "Dataset was not found."},
      {401, "", "ckan_auth_failed", "CKAN authentication failed."},
      {403, R"({"success":false,"error":{"__type":"Authorization Error"}})", "ckan_auth_failed",
       "CKAN authentication failed."},
      {403, "", "ckan_access_denied", "The CKAN portal rejected the request."},
      {404, R"({"success":true})", "ckan_not_found", "The requested CKAN resource was not found."},
      {404, "<html>x</html>", "invalid_ckan", "This URL does not appear to be a CKAN Action API."},
      {408, "", "ckan_timeout", "The CKAN portal timed out."},
      {504, "", "ckan_timeout", "The CKAN portal timed out."},
      {502, "", "ckan_unreachable", "The CKAN Action API is unavailable."},
      {418, "", "ckan_access_denied", "The CKAN portal rejected the request."},
      {422, R"({"other":1})", "invalid_ckan", "This URL does not appear to be a CKAN Action API."},
      {409, R"({"success":true,"error":{"message":"Conflict here"}})", "ckan_access_denied",
       "Conflict here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Client direct = LoopbackClient(Portal().URL("/raw/" + std::to_string(c.status)));
    auto got = direct.Action(ctx::Context::Background(), "x", {{"body", {c.body, std::nullopt}}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.code);
    EXPECT_EQ(got.error().message(), c.message);
  }
  // A success answer whose result is null is expected to succeed with a null value, unlike a
  // missing result, which the first row refuses.
  Client ok = LoopbackClient(Portal().URL("/raw/200"));
  auto null_result = ok.Action(ctx::Context::Background(), "x",
                               {{"body", {R"({"success":true,"result":null})", std::nullopt}}});
  ASSERT_TRUE(null_result) << null_result.error().Text();
  EXPECT_TRUE(null_result->is_null());
}

TEST(CKANPortal, SearchRetriesOnceAsPostAndReadsDatasets) {
  Client client = LoopbackClient(Portal().URL("/api/3/action/package_search"));
  client.auth = {"api_token", " tok-12345 "};
  // The options are query, start and rows: the padded query, a start of -3 and 500 rows must come
  // back as start 0 and 50 rows.
  auto page = client.SearchDatasets(ctx::Context::Background(), {" main roads ", -3, 500});
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->count, 1);
  EXPECT_EQ(page->start, 0);
  EXPECT_EQ(page->rows, 50);
  ASSERT_EQ(page->results.size(), 1u);
  EXPECT_EQ(page->results[0].resource_count, 5);

  // This client is given only the bare root "/" as its address, not an action address.
  Client again = LoopbackClient(Portal().URL("/"));
  auto dataset = again.GetDataset(ctx::Context::Background(), "roads");
  ASSERT_TRUE(dataset) << dataset.error().Text();
  EXPECT_EQ(dataset->organization, "Test Org");
  EXPECT_EQ(dataset->resources.size(), 5u);
  EXPECT_EQ(dataset->resources[0].size, 1500);

  // A missing dataset gets the dataset sentence with the requested id under "package".
  Client missing = LoopbackClient(Portal().URL("/"));
  auto gone = missing.GetDataset(ctx::Context::Background(), "nope");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "The selected dataset is no longer available.");
  EXPECT_EQ(gone.error().details()["package"], "nope");
  // Resource ids are compared exactly, so "CSV-RES" is not found. The dataset that was searched is
  // still copied into found.
  Dataset found;
  Client res = LoopbackClient(Portal().URL("/"));
  auto wrong_case = res.ResolveResource(ctx::Context::Background(), "roads", "CSV-RES", &found);
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(wrong_case.error().details()["resource"], "CSV-RES");
  EXPECT_EQ(found.id, "roads-id");
}

}  // namespace
}  // namespace mirelo::ckan
