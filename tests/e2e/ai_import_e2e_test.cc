// AI import through the built `quarvel` program: text files no format
// reader opens are uploaded or downloaded, analysed by the chat-completions
// fake (tests/fakes/llm.py, answering canned plans chosen by the sample's
// content), applied, converted and downloaded through the sandbox GDAL, and
// the result read back with the host's GDAL tools. URL imports fetch from
// a static server on the public-looking address of a private network
// namespace, so the download passes the real address guard; the model
// connection goes to loopback, which the operator names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_server.h"
#include "support/curl_session.h"
#include "support/http_client.h"
#include "support/private_network.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarvel_testing::CurlSession;
using quarvel_testing::ReadFile;
using quarvel_testing::Shell;
using Reply = quarvel_testing::HttpReply;

// Its presence decides whether the suite runs at all: SetUpTestSuite records a skip reason when it
// is absent.
constexpr char kRootfsTool[] = "/var/cache/quarvel/gdal-rootfs/usr/bin/ogr2ogr";
constexpr char kAdmin[] = "admin";
// The bootstrap admin signs in with this password and changes it to kPassword; a later re-login
// must use kPassword.
constexpr char kFirstPassword[] = "first-secret-1";
constexpr char kPassword[] = "second-secret-22";
constexpr char kBob[] = "bob";
constexpr char kBobPassword[] = "bob-secret-333";
// Given to the model fake on its command line and to the server as MIRELO_LLM_API_KEY.
constexpr char kModelKey[] = "sk-ai-import-e2e-4242";
// Paired with the public test address when the suite enters the private network; file URLs name
// this host.
constexpr char kFilesHost[] = "files.test";

// Each character of text as a zero-padded decimal code of width digits,
// sep between codes.
std::string CharCodes(const std::string& text, int width, const std::string& sep) {
  // Example: "-4" with width 3 and no separator gives codes 45 and 52, so "045052"; "10.5" with
  // width 4 and separator "1" gives "0049100481004610053".
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i > 0) out += sep;
    const std::string code = std::to_string(static_cast<int>(text[i]));
    out += std::string(width - code.size(), '0') + code;
  }
  return out;
}

// A web page's data script: a root array holding a FeatureCollection whose
// point coordinates are 4-digit character codes separated by "1".
std::string PointsScript() {
  // Three features s0, s1 and s2 with x "10.5", "11.5", "12.5" and y "-40", "-41", "-42", each
  // encoded with 4-digit codes and "1" between them; the read-back expects the decoded numbers.
  std::string features;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) features += ",";
    features += "{'type':'Feature','properties':{'name':'s" + std::to_string(i) +
                "','code':'007'},'geometry':{'type':'Point','coordinates':['" +
                CharCodes(std::to_string(10 + i) + ".5", 4, "1") + "','" +
                CharCodes("-4" + std::to_string(i), 4, "1") + "']}}";
  }
  // The "var points" prefix is the text ModelRules matches to answer with the 4-digit decoding
  // plan.
  return "var points = [{'type':'FeatureCollection','features':[" + features + "]}];\n";
}

// The same shape with 3-digit codes written together, a line and a point.
std::string TracksScript() {
  // Both coordinates of a position are encoded with 3-digit codes and no separator, e.g. "51"
  // becomes "053049".
  auto pos = [](const std::string& x, const std::string& y) {
    return "['" + CharCodes(x, 3, "") + "','" + CharCodes(y, 3, "") + "']";
  };
  return "const tracks = [{'type':'FeatureCollection','features':["
         "{'type':'Feature','properties':{'track':'north \"ridge\"'},'geometry':{'type':"
         "'LineString','coordinates':[" + pos("6.25", "45.5") + "," + pos("6.5", "45.75") + "]}},"
         "{'type':'Feature','properties':{'track':'hut'},'geometry':{'type':'Point',"
         "'coordinates':" + pos("-0.125", "51") + "}}]}];\n";
}

// An HTML page embedding the collection in a data script element.
constexpr char kWellsPage[] =
    "<!doctype html>\n<html><head><title>Wells of the valley</title></head><body>\n"
    "<h1>Wells of the valley</h1>\n<script type=\"application/json\" id=\"wells\">\n"
    R"({"type":"FeatureCollection","features":[)"
    R"({"type":"Feature","properties":{"well":"W-1","depth_m":120.5},"geometry":{"type":"Point","coordinates":[7.25,46.5]}},)"
    R"({"type":"Feature","properties":{"well":"W-2","depth_m":80},"geometry":{"type":"Point","coordinates":[7.5,46.75]}}]})"
    "\n</script>\n<p>Updated weekly.</p></body></html>\n";

// An API answer nesting the collection under a key with a space, with
// numbers as strings in both coordinates and properties, behind the line
// some APIs put before JSON so that it cannot run as a script.
constexpr char kAPIAnswer[] =
    ")]}'\n"
    R"({"status":"ok","meta":{"count":"2"},"result set":{"type":"FeatureCollection","features":[)"
    R"({"type":"Feature","properties":{"id":"7","population":"1200"},"geometry":{"type":"Point","coordinates":["13.4","52.52"]}},)"
    R"({"type":"Feature","properties":{"id":"8","population":"095"},"geometry":{"type":"Point","coordinates":[" 2.35 ","48.85"]}}]}})";

// A fixed-width table: no whitelisted operation reads it, so the model
// declines.
constexpr char kStationsTable[] =
    "STATION   LAT       LON\n"
    "ALPHA     48.1375   11.5755\n"
    "BRAVO     52.5200   13.4050\n";

// The fake's answer for the station table: marked unusable, with no operations.
constexpr char kDeclined[] =
    R"({"version":1,"unusable":true,"input_kind":"text","output_kind":"geojson","operations":[]})";

// Plan text: extract the script's assigned value, take the root array's first element, decode the
// coordinate strings with the given width and separator (omitted when empty), make them numbers
// and wrap the result as a FeatureCollection; dumped to text like the other rule contents.
std::string DecodePlan(int width, const std::string& sep) {
  json decoder = {{"type", "decimal_character_codes"}, {"width", width}};
  if (!sep.empty()) decoder["separator"] = sep;
  return json{{"version", 1},
              {"description", "Script with encoded points."},
              {"input_kind", "text"},
              {"output_kind", "geojson"},
              {"operations", json::array({{{"op", "extract_javascript_assignment"}},
                                          {{"op", "select_json_path"}, {"path", "$[0]"}},
                                          {{"op", "decode_geometry_coordinates"},
                                           {"decoder", decoder}},
                                          {{"op", "coerce_coordinates_to_number"}},
                                          {{"op", "as_feature_collection"}}})}}
      .dump();
}

// The model's table, by text only the sample (or its file name) holds.
json ModelRules() {
  // Each rule pairs a substring of the sample with the plan text the fake answers; the table is
  // posted to the fake's /_rules. The "stray text" plan carries an extra "note" field, and the
  // "var broken" plan selects $[3] from a one-element array.
  return json::array(
      {{{"match", "var points"}, {"content", DecodePlan(4, "1")}},
       {{"match", "const tracks"}, {"content", DecodePlan(3, "")}},
       {{"match", "Wells of the valley"},
        {"content",
         R"({"version":1,"input_kind":"text","output_kind":"geojson","operations":[{"op":"extract_json"},{"op":"as_feature_collection"}]})"}},
       {{"match", "result set"},
        {"content",
         R"({"version":1,"description":"Nested API answer.","input_kind":"json","output_kind":"geojson","operations":[)"
         R"({"op":"extract_json"},{"op":"select_json_path","path":"$['result set']"},{"op":"coerce_coordinates_to_number"}]})"}},
       {{"match", "STATION"}, {"content", kDeclined}},
       {{"match", "stray text"},
        {"content",
         R"({"version":1,"input_kind":"text","output_kind":"geojson","note":"x","operations":[{"op":"extract_json"}]})"}},
       {{"match", "var broken"},
        {"content",
         R"({"version":1,"input_kind":"text","output_kind":"geojson","operations":[{"op":"extract_javascript_assignment"},{"op":"select_json_path","path":"$[3]"}]})"}}});
}

// All suite state is static and shared by every test: one model fake, one static file server and
// one quarvel server, which only the last test restarts.
class AIImportE2E : public ::testing::Test {
 protected:
  // Leaves a skip reason when the rootfs is missing or the private network cannot be entered.
  // Otherwise it builds the served and uploaded file directories, starts both fakes, installs the
  // rules, starts quarvel with the model on, and signs in the admin and bob. Early returns leave
  // ports or pid unset, which SetUp then reports for every test.
  static void SetUpTestSuite() {
    if (!fs::exists(kRootfsTool)) {
      *skip_ = "no GDAL rootfs (scripts/install-deps.sh builds it)";
      return;
    }
    *skip_ = quarvel_testing::EnterPrivateNetwork(
        {{kFilesHost, quarvel_testing::kPublicTestAddress}});
    if (!skip_->empty()) return;
    // The process id keeps concurrent runs apart, and remove_all clears anything left by an
    // earlier run with the same id.
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quarvel-ai-import-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_ / "www");
    fs::create_directories(*dir_ / "files");
    std::ofstream(*dir_ / "www" / "wells.html") << kWellsPage;
    std::ofstream(*dir_ / "www" / "stations.html")
        << "<html><body><pre>\n" << kStationsTable << "</pre></body></html>\n";
    // An archive GDAL cannot open: its one member is no dataset.
    Shell("cd " + (*dir_ / "www").string() +
          " && printf 'nothing to see\\n' > readme.txt && zip -q notes.zip readme.txt"
          " && rm readme.txt");

    const std::string fakes = std::string(QUARVEL_SOURCE_DIR) + "/tests/fakes/";
    // The fake is told port 0 and prints the port it bound as its first line, which
    // StartBackground returns.
    model_port_ = StartBackground("python3 " + fakes + "llm.py 127.0.0.1 0 " + kModelKey,
                                  "model", &pids_[0]);
    // The static server's port is chosen beforehand because http.server takes an explicit port;
    // StartBackground's return is ignored here, and SetUp waits for the server instead.
    files_port_ = quarvel_testing::FreePort();
    StartBackground(std::string("python3 -u -m http.server --bind ") +
                        quarvel_testing::kPublicTestAddress + " --directory " +
                        (*dir_ / "www").string() + " " + std::to_string(files_port_),
                    "files", &pids_[1]);
    // Without a model port the rules cannot be installed and quarvel is not started; SetUp then
    // fails each test on the model assertion.
    if (model_port_ <= 0) return;
    Model("/_rules", ModelRules());

    StartServer(true);
    if (pid_ < 0) return;
    Admin().SignInBootstrap(kAdmin, kFirstPassword, kPassword);
    Reply in = quarvel_testing::AddSignedInMember(Admin(), Bob(), kBob, kBobPassword);
    EXPECT_EQ(in.status, 200) << in.body;
  }

  static void TearDownTestSuite() { quarvel_testing::EndSuite(pid_, pids_, dir_); }

  // Each test is skipped, or fails at once when a process did not start, before waiting for the
  // static file server.
  void SetUp() override {
    if (!skip_->empty()) GTEST_SKIP() << *skip_;
    ASSERT_GT(model_port_, 0) << "the model fake did not start";
    ASSERT_GT(pid_, 0) << "quarvel did not start; see " << ServerLog();
    WaitForFiles();
  }

  // Starts command in the background, output in dir/name.out; when a port
  // is printed first, returns it (else 0 after 30 s).
  static int StartBackground(const std::string& command, const std::string& name, int* pid) {
    // "&" backgrounds the command and "$!" writes its process id beside the output. The loop polls
    // every 50 ms, at most 600 times (30 s), for a newline; atoi then reads the leading digits of
    // the output, giving 0 when it does not start with a number.
    const std::string out = (*dir_ / (name + ".out")).string();
    Shell(command + " > " + out + " 2>" + out + ".err & echo $! > " + out + ".pid");
    *pid = std::atoi(ReadFile(out + ".pid").c_str());
    for (int i = 0; i < 600 && ReadFile(out).find('\n') == std::string::npos; ++i) {
      ::usleep(50000);
    }
    return std::atoi(ReadFile(out).c_str());
  }

  // Polls the same 30 s for wells.html to answer 200 through kFilesHost, which resolves only
  // inside the private network; on timeout it returns silently and the test fails on its own
  // requests.
  static void WaitForFiles() {
    for (int i = 0; i < 600; ++i) {
      if (Shell("curl -s -o /dev/null -w '%{http_code}' " + FileURL("wells.html")) == "200") {
        return;
      }
      ::usleep(50000);
    }
  }

  // Every start takes a fresh free port over the same data directory; only MIRELO_LLM_ENABLED and
  // the log file name depend on model_on, so the last test can read both logs.
  static void StartServer(bool model_on) {
    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin, kFirstPassword);
    env["MIRELO_LLM_ENABLED"] = model_on ? "true" : "false";
    env["MIRELO_LLM_API_KEY"] = kModelKey;
    env["MIRELO_LLM_MODEL"] = "e2e-model";
    env["MIRELO_LLM_BASE_URL"] = "http://127.0.0.1:" + std::to_string(model_port_) + "/v1/";
    env["MIRELO_LLM_TIMEOUT"] = "20s";
    log_ = model_on ? "server.log" : "server-without-model.log";
    pid_ = quarvel_testing::StartReadyServer(QUARVEL_BIN, dir_->string(), port_, env,
                                             ServerLog().string());
  }

  static fs::path ServerLog() { return *dir_ / log_; }
  static CurlSession Admin() { return CurlSession(dir_->string(), port_); }
  // Bob's session keeps its cookies in its own jar file, separate from the admin's.
  static CurlSession Bob() {
    return CurlSession(dir_->string(), port_, nullptr, (*dir_ / "bob.jar").string());
  }
  static std::string FileURL(const std::string& name) {
    return "http://" + std::string(kFilesHost) + ":" + std::to_string(files_port_) + "/" + name;
  }

  // The body is written to model.json, empty for null, and sent with curl; /_log is fetched with
  // GET and every other path with POST. A reply that is not JSON parses to a discarded value
  // instead of throwing.
  static json Model(const std::string& path, const json& body = nullptr) {
    const fs::path f = *dir_ / "model.json";
    std::ofstream(f) << (body.is_null() ? "" : body.dump());
    const std::string method = path == "/_log" ? "GET" : "POST";
    return json::parse(Shell("curl -sS -X " + method + " --data-binary @" + f.string() +
                             " 'http://127.0.0.1:" + std::to_string(model_port_) + path + "'"),
                       nullptr, false);
  }
  // The length of the fake's request log; tests compare it before and after a call to prove
  // whether the model was asked.
  static size_t ModelRequests() { return Model("/_log").size(); }

  // An upload to the inspect route: the answer.
  static Reply Upload(const std::string& name, const std::string& content) {
    // The file is written under the name given, so that name is the upload's file name, which the
    // model's rules may match.
    const fs::path f = *dir_ / "files" / name;
    std::ofstream(f, std::ios::binary) << content;
    return Admin().Upload("/api/v1/inspect", f.string());
  }
  // An upload GDAL cannot open: a failed job. Its id.
  static std::string FailedUpload(const std::string& name, const std::string& content,
                                  const std::string& code = "unsupported_format") {
    // Expects the inspect route to answer 400 with a failed job and the given error code; returns
    // the job id, or an empty string if the answer has none.
    Reply r = Upload(name, content);
    EXPECT_EQ(r.status, 400) << r.body;
    const json view = r.JSON();
    EXPECT_EQ(view["status"], "failed") << r.body;
    EXPECT_EQ(view["error"]["code"], code) << r.body;
    return view.value("id", "");
  }
  static Reply Analyze(const std::string& id) {
    return Admin().PostJSON("/api/v1/jobs/" + id + "/ai-import/analyze", json::object());
  }
  static Reply Apply(const std::string& id) {
    return Admin().PostJSON("/api/v1/jobs/" + id + "/ai-import", json::object());
  }
  static json GetJob(const std::string& id) { return Admin().Get("/api/v1/jobs/" + id).JSON(); }

  // The job converted to a GeoPackage, downloaded and read back with the
  // host's ogr2ogr as GeoJSON.
  static json ConvertedFeatures(const std::string& id) {
    // The job is converted to a GeoPackage, downloaded, written beside the other files, and read
    // back by the host's ogr2ogr as GeoJSON on standard output; output that is not a JSON object
    // yields an empty array, so the caller's size check fails and shows it.
    Reply conv = Admin().PostJSON("/api/v1/convert", {{"job_id", id}, {"output_format", "GPKG"}});
    EXPECT_EQ(conv.status, 200) << conv.body;
    Reply dl = Admin().Get("/api/v1/jobs/" + id + "/download");
    EXPECT_EQ(dl.status, 200);
    const fs::path gpkg = *dir_ / ("result-" + id + ".gpkg");
    std::ofstream(gpkg, std::ios::binary) << dl.body;
    const std::string out = Shell("ogr2ogr -f GeoJSON /vsistdout/ " + gpkg.string() + " 2>&1");
    const json fc = json::parse(out, nullptr, false);
    EXPECT_TRUE(fc.is_object()) << out;
    return fc.is_object() ? fc.value("features", json::array()) : json::array();
  }

  // skip_ is allocated at static initialisation, so SetUp can read it even when SetUpTestSuite
  // returned before creating anything; dir_ stays null until the directory is made.
  static std::string* skip_;
  static fs::path* dir_;
  static const char* log_;
  static int port_, model_port_, files_port_;
  static pid_t pid_;
  static int pids_[2];
};

std::string* AIImportE2E::skip_ = new std::string;
fs::path* AIImportE2E::dir_ = nullptr;
const char* AIImportE2E::log_ = "server.log";
int AIImportE2E::port_ = 0;
int AIImportE2E::model_port_ = 0;
int AIImportE2E::files_port_ = 0;
// -1 means quarvel has not started or did not become ready.
pid_t AIImportE2E::pid_ = -1;
int AIImportE2E::pids_[2] = {0, 0};

// A file for the upload rescue: its name and content, the operation names the plan must list in
// order, and what GDAL reads back.
struct RescueCase {
  std::string file;
  std::string content;
  std::vector<std::string> operations;
  // What GDAL reads back: each feature's properties and coordinates.
  json features;
};

// Each case: an upload GDAL rejects, an analysis stored on the job, two applications, a conversion
// and a read-back compared feature by feature.
TEST_F(AIImportE2E, UploadsAnalysedAppliedConvertedAndReadBack) {
  const std::vector<RescueCase> cases = {
      {"points.js",
       PointsScript(),
       {"extract_javascript_assignment", "select_json_path", "decode_geometry_coordinates",
        "coerce_coordinates_to_number", "as_feature_collection"},
       json::array({{{"properties", {{"name", "s0"}, {"code", "007"}}}, {"coordinates", {10.5, -40}}},
                    {{"properties", {{"name", "s1"}, {"code", "007"}}}, {"coordinates", {11.5, -41}}},
                    {{"properties", {{"name", "s2"}, {"code", "007"}}}, {"coordinates", {12.5, -42}}}})},
      {"tracks.js",
       TracksScript(),
       {"extract_javascript_assignment", "select_json_path", "decode_geometry_coordinates",
        "coerce_coordinates_to_number", "as_feature_collection"},
       json::array({{{"properties", {{"track", "north \"ridge\""}}},
                     {"coordinates", {{6.25, 45.5}, {6.5, 45.75}}}},
                    {{"properties", {{"track", "hut"}}}, {"coordinates", {-0.125, 51}}}})},
      {"wells.html",
       kWellsPage,
       {"extract_json", "as_feature_collection"},
       json::array({{{"properties", {{"well", "W-1"}, {"depth_m", 120.5}}}, {"coordinates", {7.25, 46.5}}},
                    {{"properties", {{"well", "W-2"}, {"depth_m", 80}}}, {"coordinates", {7.5, 46.75}}}})},
      {"answer.txt",
       kAPIAnswer,
       {"extract_json", "select_json_path", "coerce_coordinates_to_number"},
       json::array({{{"properties", {{"id", "7"}, {"population", "1200"}}}, {"coordinates", {13.4, 52.52}}},
                    {{"properties", {{"id", "8"}, {"population", "095"}}}, {"coordinates", {2.35, 48.85}}}})},
  };
  for (const RescueCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string id = FailedUpload(c.file, c.content);
    ASSERT_FALSE(id.empty());

    Reply analysed = Analyze(id);
    ASSERT_EQ(analysed.status, 200) << analysed.body;
    const json view = analysed.JSON();
    EXPECT_EQ(view["status"], "uploaded");
    EXPECT_EQ(view["operation"], "ai_import");
    EXPECT_FALSE(view.contains("error")) << analysed.body;
    const json& ai = view["ai_import"];
    EXPECT_EQ(ai["used"], true);
    EXPECT_EQ(ai["status"], "planned");
    EXPECT_EQ(ai["operations"], json(c.operations));
    EXPECT_EQ(ai["summary"].back(), "Produce standard GeoJSON");
    EXPECT_FALSE(ai.value("description", "").empty());
    // The sample size equals the whole content, since each file here is small enough to be sampled
    // entire.
    EXPECT_EQ(ai["sample_bytes"], c.content.size());
    EXPECT_FALSE(ai.contains("plan")) << analysed.body;
    // The stored job shows the same ai_import block the analysis answered with.
    EXPECT_EQ(GetJob(id)["ai_import"], ai);

    // A second application starts again from the original, not from the
    // first one's GeoJSON (which no extraction step would take).
    for (int round = 0; round < 2; ++round) {
      Reply applied = Apply(id);
      ASSERT_EQ(applied.status, 200) << applied.body;
      const json done = applied.JSON();
      EXPECT_EQ(done["status"], "completed");
      EXPECT_EQ(done["format"], "GeoJSON");
      EXPECT_EQ(done["ai_import"]["status"], "applied");
      ASSERT_EQ(done["layers"].size(), 1u) << applied.body;
      EXPECT_EQ(done["layers"][0]["feature_count"], c.features.size());
    }

    const json features = ConvertedFeatures(id);
    ASSERT_EQ(features.size(), c.features.size()) << features.dump();
    for (size_t i = 0; i < features.size(); ++i) {
      // For answer.txt the coordinates come back as numbers while "population" stays the string
      // "095": coercion touches only coordinates.
      EXPECT_EQ(features[i]["properties"], c.features[i]["properties"]) << i;
      EXPECT_EQ(features[i]["geometry"]["coordinates"], c.features[i]["coordinates"]) << i;
    }
  }
}

// Refusals that leave the job as it was answer with the refusal itself;
// the job keeps its own import error.
TEST_F(AIImportE2E, RefusalsAnswerAsThemselves) {
  // Counted once before every refusal below, so each later count shows how many of them reached
  // the model.
  const size_t before = ModelRequests();
  // The length is given explicitly because the literal holds NUL bytes, which would otherwise end
  // the string early.
  const std::string png = FailedUpload(
      "tiles.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "unreadable_dataset");
  Reply r = Analyze(png);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.JSON()["error"]["code"], "ai_import_unidentified");
  EXPECT_EQ(r.JSON()["error"]["details"], json({{"reason", "binary"}}));
  // A binary sample is refused before any request reaches the model, and the job keeps its own
  // error without an ai_import block.
  EXPECT_EQ(ModelRequests(), before) << "a binary file reached the model";
  EXPECT_EQ(GetJob(png)["error"]["code"], "unreadable_dataset");
  EXPECT_FALSE(GetJob(png).contains("ai_import"));

  const std::string table = FailedUpload("stations.txt", kStationsTable);
  r = Analyze(table);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.JSON()["error"]["code"], "ai_import_unidentified");
  EXPECT_EQ(r.JSON()["error"]["message"], "AI couldn't determine a reliable way to import this source.");
  EXPECT_EQ(r.JSON()["ai_import"]["status"], "failed");
  // The table did reach the model, once; the decline comes from the plan the fake answered with.
  EXPECT_EQ(ModelRequests(), before + 1);
  r = Apply(table);
  // A job whose analysis failed has no plan to apply, so Apply answers 409 and leaves the job
  // unchanged.
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.JSON()["error"]["code"], "job_not_ready");
  json stored = GetJob(table);
  EXPECT_EQ(stored["status"], "failed");
  EXPECT_EQ(stored["error"]["code"], "unsupported_format");
  EXPECT_EQ(stored["ai_import"]["status"], "failed");

  const std::string stray = FailedUpload("stray.txt", "stray text {\"a\":1}\n");
  r = Analyze(stray);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.JSON()["error"]["code"], "ai_import_invalid_plan");
  // The plan's extra "note" field is rejected, and the details name that field.
  EXPECT_EQ(r.JSON()["error"]["details"], json({{"field", "note"}}));
  r = Apply(stray);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.JSON()["error"]["code"], "job_not_ready");
  EXPECT_EQ(GetJob(stray)["error"]["code"], "unsupported_format");
}

TEST_F(AIImportE2E, FailingPlanFailsTheJobAndANewPlanStartsFromTheOriginal) {
  // The plan for this script selects $[3], but the root array holds one element, so step 1
  // (counted from 0, after the extraction) fails.
  const std::string script = "var broken = [{'type':'FeatureCollection','features':[]}];\n";
  const std::string id = FailedUpload("broken.js", script);
  ASSERT_EQ(Analyze(id).status, 200);
  Reply r = Apply(id);
  ASSERT_EQ(r.status, 422) << r.body;
  const json failed = r.JSON();
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"]["code"], "ai_import_failed");
  EXPECT_EQ(failed["error"]["details"]["step"], 1);
  EXPECT_EQ(failed["error"]["details"]["operation"], "select_json_path");
  EXPECT_EQ(failed["error"]["details"]["cause"],
            "normalization op 1 select_json_path failed: path index 3 out of range");
  EXPECT_EQ(failed["ai_import"]["status"], "failed");
  EXPECT_EQ(GetJob(id)["error"]["code"], "ai_import_failed");

  // The model now reads the same file right; the job recovers from its own
  // original file.
  json rules = ModelRules();
  // Put at the front so this rule, not the later "var broken" rule, answers the next analysis.
  rules.insert(rules.begin(),
               json{{"match", "var broken"},
                    {"content",
                     R"({"version":1,"input_kind":"text","output_kind":"geojson","operations":[{"op":"extract_javascript_assignment"},{"op":"select_json_path","path":"$[0]"}]})"}});
  Model("/_rules", rules);
  r = Analyze(id);
  // The default table is restored right after the analysis, before any assertion can stop the
  // test, so later tests see it unchanged.
  Model("/_rules", ModelRules());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["status"], "uploaded");
  r = Apply(id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["status"], "completed");
  // The selected collection has an empty features array, so the job completes with zero features.
  EXPECT_EQ(r.JSON()["layers"][0]["feature_count"], 0);
}

TEST_F(AIImportE2E, AnotherUsersJobIsNotFound) {
  const std::string id = FailedUpload("mine.js", PointsScript());
  ASSERT_EQ(Analyze(id).status, 200);
  // Bob gets the same 404 as for a job that does not exist, on both routes and on the URL analysis
  // by job id.
  for (const std::string path : {"/ai-import/analyze", "/ai-import"}) {
    Reply r = Bob().PostJSON("/api/v1/jobs/" + id + path, json::object());
    EXPECT_EQ(r.status, 404) << path << " " << r.body;
    EXPECT_EQ(r.JSON()["error"]["code"], "job_not_found") << path;
  }
  Reply r = Bob().PostJSON("/api/v1/import/url/ai", {{"job_id", id}});
  EXPECT_EQ(r.status, 404) << r.body;
  // The admin's plan is still stored as planned, so none of Bob's calls changed the job.
  EXPECT_EQ(GetJob(id)["ai_import"]["status"], "planned");
}

TEST_F(AIImportE2E, URLImportsOfferAIImportOnlyForText) {
  Reply page = Admin().PostJSON("/api/v1/import/url", {{"url", FileURL("wells.html")}});
  ASSERT_EQ(page.status, 400) << page.body;
  const json offered = page.JSON();
  const std::string id = offered.value("id", "");
  ASSERT_FALSE(id.empty()) << page.body;
  // A text page GDAL cannot open is refused with an offer that names its own job id, and the job
  // stores the same error.
  EXPECT_EQ(offered["error"]["details"]["ai_import_eligible"], true) << page.body;
  EXPECT_EQ(offered["error"]["details"]["job_id"], id);
  EXPECT_EQ(offered["error"]["message"],
            "The dataset could not be opened as a standard format. This source may contain "
            "non-standard or encoded data.");
  EXPECT_EQ(GetJob(id)["error"], offered["error"]);

  Reply zip = Admin().PostJSON("/api/v1/import/url", {{"url", FileURL("notes.zip")}});
  EXPECT_GE(zip.status, 400) << zip.body;
  // The archive's error may lack details, so the check passes when details are absent or carry no
  // offer.
  EXPECT_FALSE(zip.JSON()["error"].contains("details") &&
               zip.JSON()["error"]["details"].contains("ai_import_eligible"))
      << zip.body;
  EXPECT_NE(zip.JSON()["error"]["message"], offered["error"]["message"]) << zip.body;
  // Its readable member does not make the archive text.
  Reply unpacked = Analyze(zip.JSON().value("id", ""));
  EXPECT_EQ(unpacked.status, 400) << unpacked.body;
  EXPECT_EQ(unpacked.JSON()["error"]["details"], json({{"reason", "binary"}})) << unpacked.body;

  // Analysis of the offered job, named by id.
  Reply again = Admin().PostJSON("/api/v1/import/url/ai", {{"job_id", id}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.JSON()["id"], id);
  EXPECT_EQ(again.JSON()["ai_import"]["status"], "planned");
  EXPECT_EQ(again.JSON()["ai_import"]["content_type"], "text/html");
  EXPECT_FALSE(again.JSON().contains("error"));
  Reply applied = Apply(id);
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.JSON()["layers"][0]["feature_count"], 2);

  // A URL alone is downloaded into a new job and analysed at once.
  Reply fresh = Admin().PostJSON("/api/v1/import/url/ai", {{"url", FileURL("wells.html")}});
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_NE(fresh.JSON()["id"], id);
  EXPECT_EQ(fresh.JSON()["ai_import"]["status"], "planned");
}

// A declined analysis of an offered download answers with the refusal, not
// with the stored offer that would invite the same analysis again.
TEST_F(AIImportE2E, DeclinedURLAnalysisDoesNotRepeatTheOffer) {
  Reply page = Admin().PostJSON("/api/v1/import/url", {{"url", FileURL("stations.html")}});
  const std::string id = page.JSON().value("id", "");
  ASSERT_FALSE(id.empty()) << page.body;
  ASSERT_EQ(page.JSON()["error"]["details"]["ai_import_eligible"], true) << page.body;

  Reply r = Admin().PostJSON("/api/v1/import/url/ai", {{"job_id", id}});
  EXPECT_EQ(r.status, 400) << r.body;
  // The answer's error holds only the code and the message, with no details, so no new offer is
  // made; the stored job keeps the offer from the URL import.
  EXPECT_EQ(r.JSON()["error"], json({{"code", "ai_import_unidentified"},
                                     {"message",
                                      "AI couldn't determine a reliable way to import this source."}}))
      << r.body;
  EXPECT_EQ(r.JSON()["ai_import"]["status"], "failed");
  EXPECT_EQ(GetJob(id)["error"], page.JSON()["error"]);

  // Downloaded and declined in one call: the new job is left as the URL
  // import leaves it, offer included.
  r = Admin().PostJSON("/api/v1/import/url/ai", {{"url", FileURL("stations.html")}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.JSON()["error"]["code"], "ai_import_unidentified") << r.body;
  const std::string fresh = r.JSON().value("id", "");
  ASSERT_FALSE(fresh.empty()) << r.body;
  const json stored = GetJob(fresh);
  EXPECT_EQ(stored["error"]["code"], page.JSON()["error"]["code"]);
  // The stored offer names the new job's own id, as a plain URL import would have left it.
  EXPECT_EQ(stored["error"]["details"]["job_id"], fresh);
}

// Last: the server starts again over the same data directory with the
// model switched off.
TEST_F(AIImportE2E, WithTheModelOffStoredPlansStillApply) {
  const std::string id = FailedUpload("later.js", PointsScript());
  ASSERT_EQ(Analyze(id).status, 200);

  quarvel_testing::StopServer(pid_);
  StartServer(false);
  ASSERT_GT(pid_, 0) << "quarvel did not start again; see " << ServerLog();
  // If the restarted server does not accept the saved session, the admin signs in again with the
  // password changed during the suite setup.
  if (Admin().Get("/api/v1/auth/me").status != 200) {
    Admin().PostJSON("/api/v1/auth/login", {{"username", kAdmin}, {"password", kPassword}});
  }
  const size_t before = ModelRequests();
  Reply r = Analyze(id);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.JSON()["error"]["code"], "llm_disabled");
  r = Admin().PostJSON("/api/v1/import/url/ai", {{"url", FileURL("wells.html")}});
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.JSON()["error"]["code"], "llm_disabled");
  // Without a model no download failure is rewritten into an offer.
  r = Admin().PostJSON("/api/v1/import/url", {{"url", FileURL("wells.html")}});
  // details may be absent, so a missing object counts as no offer.
  EXPECT_FALSE(r.JSON()["error"].value("details", json::object()).contains("ai_import_eligible"))
      << r.body;

  // The plan stored before the restart still applies without the model: the request count stays
  // the same and all three points come back.
  r = Apply(id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["status"], "completed");
  EXPECT_EQ(r.JSON()["layers"][0]["feature_count"], 3);
  EXPECT_EQ(ModelRequests(), before);

  // Samples and file content never reach the log.
  for (const char* name : {"server.log", "server-without-model.log"}) {
    const std::string log = ReadFile(*dir_ / name);
    EXPECT_NE(log.find("AI source normalization completed"), std::string::npos) << name;
    for (const std::string& content :
         {std::string("Wells of the valley"), std::string("ALPHA"), std::string("stray text"),
          CharCodes("10.5", 4, "1"), std::string("population")}) {
      EXPECT_EQ(log.find(content), std::string::npos) << name << ": " << content;
    }
  }
}

}  // namespace
