// Transformation parsing and Job drafting through the built program,
// against the chat-completions fake (tests/fakes/llm.py). The fake listens
// on loopback, which the model connection may reach (the operator names
// it); the data a draft points at is served on a public-looking address of
// a private network namespace, so the source fetch passes the strict guard
// for real, and a loopback data URL is refused by it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_server.h"
#include "support/http_client.h"
#include "support/private_network.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarvel_testing::HttpConn;
using quarvel_testing::HttpReply;

constexpr char kAdmin[] = "admin";
constexpr char kFirstPassword[] = "first-secret-1";
constexpr char kPassword[] = "second-secret-22";
constexpr char kBob[] = "bob";
constexpr char kBobPassword[] = "bob-secret-333";
// The same key is passed to the fake on its command line and to the program, so the program's
// requests carry the key the fake was started with.
constexpr char kModelKey[] = "sk-e2e-model-key-31337";
// Destination password; tests check that it never appears in anything the fake logged.
constexpr char kDbPassword[] = "warehouse-pw-5150";

// Helper for fork/exec children: the model fake and the static file server.
struct Child {
  pid_t pid = -1;
  // Starts args; when port_line, reads the port the child prints first.
  int Start(const std::vector<std::string>& args, bool port_line) {
    // Returns 0 if the pipe cannot be made or no port line is read. With port_line, the child's
    // stdout is the pipe and its first line is parsed as the port; otherwise stdout goes to
    // /dev/null.
    int out[2];
    if (::pipe(out) != 0) return 0;
    pid = ::fork();
    if (pid == 0) {
      if (port_line) {
        ::dup2(out[1], 1);
      } else {
        ::close(1);
        ::open("/dev/null", O_WRONLY);
      }
      ::close(out[0]);
      // The c_str pointers stay valid in the child until execvp replaces the process image;
      // _exit(127) marks a failed exec.
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    int port = 0;
    if (port_line) {
      std::string line;
      char c;
      while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
      port = std::atoi(line.c_str());
    }
    ::close(out[0]);
    return port;
  }
  // pid is reset to -1, so a second Stop does nothing.
  void Stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

// One running program plus the session cookies of its three accounts.
struct Server {
  pid_t pid = -1;
  int port = 0;
  std::string admin, bob, carol;
};

class LLME2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    *skip_ = quarvel_testing::EnterPrivateNetwork(
        {{"data.test", quarvel_testing::kPublicTestAddress}});
    if (!skip_->empty()) return;
    dir_ = new fs::path(fs::temp_directory_path() / ("quarvel-llm-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_ / "www");
    const std::string parcels =
        R"({"type":"FeatureCollection","features":[)"
        R"({"type":"Feature","properties":{"id":1,"name":"North","status":"active","notes":"x"},)"
        R"("geometry":{"type":"Point","coordinates":[10,50]}},)"
        R"({"type":"Feature","properties":{"id":2,"name":"South","status":"retired","notes":"y"},)"
        R"("geometry":{"type":"Point","coordinates":[11,51]}}]})";
    // The same collection is written three times: two copies are served over HTTP under different
    // names, and the third, outside www, is uploaded with curl.
    std::ofstream(*dir_ / "www" / "parcels.geojson") << parcels;
    std::ofstream(*dir_ / "www" / "new_parcels.geojson") << parcels;
    std::ofstream(*dir_ / "parcels.geojson") << parcels;

    const std::string fakes = std::string(QUARVEL_SOURCE_DIR) + "/tests/fakes/";
    // Port 0 lets the fake pick its own port, which it prints as its first line. The last argument
    // is the model key it is started with.
    fake_port_ = fake_.Start({"python3", fakes + "llm.py", "127.0.0.1", "0", kModelKey}, true);
    ASSERT_GT(fake_port_, 0) << "the model fake did not start";
    www_port_ = quarvel_testing::FreePort();
    // The file server binds the public-looking address, so draft sources on data.test reach it
    // through the name mapping; its port is not read back.
    www_.Start({"python3", "-m", "http.server", "--bind", quarvel_testing::kPublicTestAddress,
                "--directory", (*dir_ / "www").string(), std::to_string(www_port_)},
               false);

    // Both programs point at the same fake; only "on" has the model enabled. "off" proves that
    // refusals happen without any request reaching the fake.
    on_ = Start("on", true);
    off_ = Start("off", false);
  }

  static Server Start(const std::string& name, bool llm) {
    Server s;
    s.port = quarvel_testing::FreePort();
    // Each program gets its own home, and so its own database and users.
    const std::string home = (*dir_ / name).string();
    fs::create_directories(home);
    auto env = quarvel_testing::ServerEnv(home, s.port, kAdmin, kFirstPassword);
    // A fixed 64-character secret key.
    env["MIRELO_SECRET_KEY"] = std::string(64, 'a');
    env["MIRELO_LLM_ENABLED"] = llm ? "true" : "false";
    env["MIRELO_LLM_API_KEY"] = kModelKey;
    env["MIRELO_LLM_MODEL"] = "e2e-model";
    env["MIRELO_LLM_BASE_URL"] = "http://127.0.0.1:" + std::to_string(fake_port_) + "/v1/";
    env["MIRELO_LLM_TIMEOUT"] = "20s";
    const std::string log = home + "/server.log";
    s.pid = quarvel_testing::SpawnServer(QUARVEL_BIN, home, quarvel_testing::EnvLines(env), log);
    const int port = s.port;
    // On a start failure, the Server is returned with its pid but no cookies; SetUp only checks
    // the pid.
    if (!quarvel_testing::WaitUntilReady(
            s.pid, [port] { return HttpConn(port).ok(); }, std::chrono::seconds(60))) {
      ADD_FAILURE() << "quarvel did not start serving; see " << log;
      return s;
    }
    HttpConn c(s.port);
    std::string first = SignIn(c, kAdmin, kFirstPassword);
    HttpReply changed = c.Do("POST", "/api/v1/auth/change-password", Headers(first),
                             json{{"current_password", kFirstPassword}, {"password", kPassword}}.dump());
    EXPECT_EQ(changed.status, 200) << changed.body;
    s.admin = SignIn(c, kAdmin, kPassword);
    HttpReply bob = c.Do("POST", "/api/v1/auth/users", Headers(s.admin),
                         json{{"username", kBob}, {"password", kBobPassword},
                              {"display_name", "Bob"}, {"role", "member"}}.dump());
    // Any 2xx status counts as success for account creation.
    EXPECT_EQ(bob.status / 100, 2) << bob.body;
    s.bob = SignIn(c, kBob, kBobPassword);
    HttpReply carol = c.Do("POST", "/api/v1/auth/users", Headers(s.admin),
                           json{{"username", "carol"}, {"password", kBobPassword},
                                {"display_name", "Carol"}, {"role", "member"}}.dump());
    EXPECT_EQ(carol.status / 100, 2) << carol.body;
    // Carol shares Bob's password; her account exists for the credential-guard test.
    s.carol = SignIn(c, "carol", kBobPassword);
    return s;
  }

  static void TearDownTestSuite() {
    quarvel_testing::StopServer(on_.pid);
    quarvel_testing::StopServer(off_.pid);
    fake_.Stop();
    www_.Stop();
    if (dir_ != nullptr) fs::remove_all(*dir_);
  }

  void SetUp() override {
    // Reads skip_ even when SetUpTestSuite returned before dir_ or the servers were set up.
    if (!skip_->empty()) GTEST_SKIP() << *skip_;
    ASSERT_GT(on_.pid, 0);
    ASSERT_GT(off_.pid, 0);
  }

  static std::string SignIn(HttpConn& c, const char* user, const char* password) {
    HttpReply r = c.Do("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
                       json{{"username", user}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.Header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }
  static std::string Headers(const std::string& cookie) {
    return "Cookie: " + cookie + "\r\nContent-Type: application/json\r\n";
  }
  static HttpReply Call(const Server& s, const std::string& cookie, const std::string& method,
                        const std::string& path, const std::string& body = "") {
    // A new connection for every call.
    HttpConn c(s.port);
    return c.Do(method, path, Headers(cookie), body);
  }
  static HttpReply Post(const std::string& path, const json& body, const std::string& cookie = "") {
    // Always targets the model-enabled server; an empty cookie means the admin's.
    return Call(on_, cookie.empty() ? on_.admin : cookie, "POST", path, body.dump());
  }

  // The fake's answer rules and log.
  static void Rules(const json& rules) {
    // curl -f turns an HTTP error status into a non-zero exit code, so a rejected rule set fails
    // the assertion.
    const fs::path file = *dir_ / "rules.json";
    std::ofstream(file) << rules.dump();
    int rc = 0;
    quarvel_testing::Shell("curl -sf -X POST --data-binary @" + file.string() +
                               " http://127.0.0.1:" + std::to_string(fake_port_) + "/_rules",
                           &rc);
    ASSERT_EQ(rc, 0);
  }
  static json Log() {
    // The log is a JSON array with one entry per request the fake received, which makes its size a
    // request counter.
    return json::parse(quarvel_testing::Shell("curl -sf http://127.0.0.1:" +
                                              std::to_string(fake_port_) + "/_log"));
  }
  static json LastUserMessage() {
    json log = Log();
    // The request body is stored as a string and parsed once; the second message's content is
    // itself JSON text and is parsed again to reach the fields the program sent.
    return json::parse(json::parse(log.back()["body"].get<std::string>())["messages"][1]["content"]
                           .get<std::string>());
  }

  static std::string UploadedJob(const Server& s, const std::string& cookie) {
    std::string out = quarvel_testing::Shell(
        "curl -s -H 'Cookie: " + cookie + "' -H 'Origin: http://127.0.0.1:" +
        std::to_string(s.port) + "' -F 'file=@" + (*dir_ / "parcels.geojson").string() +
        "' http://127.0.0.1:" + std::to_string(s.port) + "/api/v1/inspect");
    json j = json::parse(out, nullptr, false);
    // The inspect reply may wrap the record in "job"; both shapes are accepted, and an empty id is
    // returned when none is found.
    if (j.is_object() && j.contains("job")) j = j["job"];
    EXPECT_TRUE(j.is_object() && j.contains("id")) << out;
    return j.is_object() ? j.value("id", "") : "";
  }

  static std::string DataURL(const std::string& file) {
    return "http://data.test:" + std::to_string(www_port_) + "/" + file;
  }

  // Allocated at static initialisation, so SetUp can read it even when SetUpTestSuite returned
  // early; empty means the tests may run.
  static inline std::string* skip_ = new std::string;
  static inline fs::path* dir_ = nullptr;
  static inline Child fake_, www_;
  static inline int fake_port_ = 0, www_port_ = 0;
  static inline Server on_, off_;
};

TEST_F(LLME2ETest, SystemReportShowsTheModelOnlyWhenEnabled) {
  json on = Call(on_, on_.admin, "GET", "/api/v1/system").JSON();
  EXPECT_EQ(on["llm"], json({{"enabled", true}, {"model", "e2e-model"}}));
  json off = Call(off_, off_.admin, "GET", "/api/v1/system").JSON();
  EXPECT_EQ(off["llm"], json({{"enabled", false}}));
}

TEST_F(LLME2ETest, TransformParseOnAnUploadedLayer) {
  const std::string id = UploadedJob(on_, on_.admin);
  ASSERT_FALSE(id.empty());
  // Each prompt below contains exactly one rule's match text, so each action draws one known
  // answer, including one reply with a 500 status.
  Rules(json::array({
      {{"match", "only active"},
       {"content", "```json\n" +
                       json{{"operations",
                             {{{"type", "filter_rows"}, {"column", "STATUS"}, {"operator", "="},
                               {"value", "active"}},
                              {{"type", "drop_column"}, {"column", "Notes"}}}}}
                           .dump() +
                       "\n```"}},
      {{"match", "explode"}, {"content", R"({"operations":[{"type":"explode"}]})"}},
      {{"match", "gibberish"}, {"content", "I am sorry, I cannot do that."}},
      {{"match", "which one"},
       {"content", R"({"needs_clarification":true,"operations":[{"type":"drop_column","column":"id"}]})"}},
      {{"match", "break"}, {"status", 500}, {"error", "The server had an error"}},
  }));
  const std::string path = "/api/v1/jobs/" + id + "/transform-parse";
  const size_t before = Log().size();

  HttpReply ok = Post(path, {{"prompt", "keep only active parcels, no notes"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  json got = ok.JSON();
  // The model names STATUS and Notes; the program maps these to the layer's real columns. The drop
  // turns into keep_columns instead of an operation: id, name, status, notes minus notes leaves
  // id, name, status, and only the filter stays.
  ASSERT_EQ(got["operations"].size(), 1u) << ok.body;
  EXPECT_EQ(got["operations"][0]["column"], "status");
  EXPECT_EQ(got["keep_columns"], json({"id", "name", "status"})) << ok.body;
  // The request to the model carries the user's prompt and the layer's geometry type.
  json sent = LastUserMessage();
  EXPECT_EQ(sent["prompt"], "keep only active parcels, no notes");
  EXPECT_EQ(sent["geometry_type"], "Point") << sent.dump();

  HttpReply unsupported = Post(path, {{"prompt", "explode everything"}});
  // An unsupported operation is refused with the operation name and its step in the details.
  EXPECT_EQ(unsupported.status, 400) << unsupported.body;
  json details = unsupported.JSON()["error"]["details"];
  EXPECT_EQ(details["operation"], "explode") << unsupported.body;
  EXPECT_TRUE(details.contains("step")) << unsupported.body;

  HttpReply invalid = Post(path, {{"prompt", "gibberish"}});
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.JSON()["error"]["message"], "The model returned invalid JSON.");

  HttpReply question = Post(path, {{"prompt", "drop which one?"}});
  ASSERT_EQ(question.status, 200) << question.body;
  // A clarification answer drops the model's operations and returns a fixed question instead.
  EXPECT_EQ(question.JSON(), json({{"needs_clarification", true},
                                   {"question", "Please clarify the transformation request."}}));

  HttpReply failed = Post(path, {{"prompt", "break it"}});
  // The fake's 500 becomes a 502 whose cause carries the fake's error text.
  EXPECT_EQ(failed.status, 502) << failed.body;
  EXPECT_EQ(failed.JSON()["error"]["code"], "llm_failed");
  EXPECT_EQ(failed.JSON()["error"]["details"]["cause"], "llm api: The server had an error");

  EXPECT_EQ(Log().size(), before + 5);  // one request per action

  HttpReply foreign = Post(path, {{"prompt", "keep only active"}}, on_.bob);
  // Bob does not own the job, so the request ends in 404 before the model is asked, as the
  // unchanged log size shows.
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  EXPECT_EQ(Log().size(), before + 5);

  const std::string off_id = UploadedJob(off_, off_.admin);
  HttpReply off = Call(off_, off_.admin, "POST", "/api/v1/jobs/" + off_id + "/transform-parse",
                       json{{"prompt", "keep only active"}}.dump());
  // The disabled program refuses both endpoints with 503 and makes no model request.
  EXPECT_EQ(off.status, 503) << off.body;
  EXPECT_EQ(off.JSON()["error"]["code"], "llm_disabled");
  HttpReply off_draft = Call(off_, off_.admin, "POST", "/api/v1/pipelines/generate",
                             json{{"prompt", "every day"}}.dump());
  EXPECT_EQ(off_draft.status, 503) << off_draft.body;
  EXPECT_EQ(Log().size(), before + 5);
}

class DraftE2ETest : public LLME2ETest {
 protected:
  static std::string Destination(const std::string& cookie, const std::string& name) {
    // The host never resolves; the password is here only so the tests can check that it never
    // reaches the model.
    json cfg = {{"host", "db.invalid"}, {"database", "gis"}, {"username", "loader"},
                {"password", kDbPassword}};
    HttpReply r = Post("/api/v1/destinations",
                       {{"name", name}, {"type", "postgis"}, {"configuration", cfg}}, cookie);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.JSON().value("id", "");
  }
};

TEST_F(DraftE2ETest, AWeeklyPromptWithANewURL) {
  const std::string warehouse = Destination(on_.admin, "Warehouse");
  const std::string url = DataURL("new_parcels.geojson");
  // The draft names the destination in lower case and leaves the name empty. It carries no format
  // or CRS, so GPKG and EPSG:3857 can only come from the prompt text, and the request's timezone
  // fills the schedule.
  json draft = {{"name", ""},
                {"source", {{"new_url", url}}},
                {"destination", {{"name", "warehouse"}, {"table", "parcels"}, {"schema", "public"},
                                 {"write_mode", "replace"}, {"write_mode_specified", true}}},
                {"schedule", {{"kind", "weekly"}, {"weekday", "monday"}, {"hour", 14}, {"minute", 0}}},
                {"unresolved", {"nothing"}}};
  Rules(json::array({{{"match", "Every Monday"}, {"content", draft.dump()}}}));
  const size_t before = Log().size();
  HttpReply r = Post("/api/v1/pipelines/generate",
                     {{"prompt", "Every Monday at 2pm take " + url +
                                     " , convert to GeoPackage in EPSG:3857 and replace the "
                                     "parcels table in Warehouse"},
                      {"timezone", "Europe/Berlin"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Log().size(), before + 1);
  json got = r.JSON();
  // Nothing has been created yet, so the source is only proposed, named from the file name
  // new_parcels, and source_id stays empty.
  EXPECT_EQ(got["proposed_source"], json({{"type", "url"}, {"name", "New Parcels"}, {"url", url}}));
  json job = got["job"];
  EXPECT_EQ(job["source_id"], "");
  EXPECT_EQ(job["destination_id"], warehouse);
  EXPECT_EQ(job["destination_target"],
            json({{"schema", "public"}, {"table", "parcels"}, {"write_mode", "replace"}}));
  EXPECT_EQ(job["output_format"], "GPKG");
  EXPECT_EQ(job["target_crs"], "EPSG:3857");
  EXPECT_EQ(job["schedule"]["kind"], "weekly");
  EXPECT_EQ(job["schedule"]["timezone"], "Europe/Berlin");
  EXPECT_EQ(job["schedule"]["hour"], 14);
  // The empty name is filled from the source and destination: "New Parcels to Warehouse".
  EXPECT_EQ(job["name"], "New Parcels to Warehouse");
  EXPECT_EQ(got["review"]["source"], "New Parcels");
  EXPECT_EQ(got["review"]["destination"], "Warehouse\npublic.parcels \u00b7 Replace");
  EXPECT_EQ(got["review"]["conversion"], "GPKG \u00b7 EPSG:3857");
  EXPECT_EQ(got["review"]["write_mode"], "Replace");
  EXPECT_FALSE(got.contains("problems")) << r.body;
  EXPECT_FALSE(got.contains("unresolved")) << r.body;
  EXPECT_EQ(got["can_create"], true) << r.body;

  // The console must create the proposed source first.
  HttpReply saved = Post("/api/v1/pipelines", job);
  EXPECT_EQ(saved.status, 404) << saved.body;
  EXPECT_EQ(saved.JSON()["error"]["code"], "source_not_found");
  // The destination password is absent from everything the fake logged.
  EXPECT_EQ(Log().dump().find(kDbPassword), std::string::npos);
}

TEST_F(DraftE2ETest, ASavedURLSourceIsMatchedAndSavedUnchanged) {
  // The query carries a signature; the catalogue sent to the model must show the URL without it.
  const std::string signed_url = DataURL("parcels.geojson") + "?sig=s3cr3t-signature";
  HttpReply src = Post("/api/v1/sources", {{"name", "Parcels"}, {"type", "url"},
                                           {"configuration", {{"url", signed_url}}}}, on_.bob);
  ASSERT_EQ(src.status, 201) << src.body;
  const std::string source_id = src.JSON().value("id", "");
  const std::string dest_id = Destination(on_.bob, "Lake House");
  // The draft matches the source by its lower-case name and gives no write mode. The result is
  // "append", which only the prompt's "append new rows" can supply, and with no timezone given the
  // schedule falls back to UTC.
  json draft = {{"name", "Parcels daily"},
                {"source", {{"name", "parcels"}}},
                {"destination", {{"id", dest_id}, {"table", "parcels"}}},
                {"operations", {{{"type", "filter_rows"}, {"column", "status"}, {"operator", "="},
                                 {"value", "active"}}}}};
  Rules(json::array({{{"match", "Every day"}, {"content", draft.dump()}}}));
  HttpReply r = Post("/api/v1/pipelines/generate",
                     {{"prompt", "Every day at 6am load Parcels into Lake House, append new rows"}},
                     on_.bob);
  ASSERT_EQ(r.status, 200) << r.body;
  json got = r.JSON();
  EXPECT_EQ(got["source"], json({{"id", source_id}, {"name", "Parcels"}, {"type", "url"}}));
  EXPECT_EQ(got["job"]["schedule"]["timezone"], "UTC");
  EXPECT_EQ(got["job"]["destination_target"]["write_mode"], "append");
  EXPECT_EQ(got["review"]["transform"], json({"Filter rows: status = active"}));
  EXPECT_EQ(got["can_create"], true) << r.body;
  // The catalogue shows the saved URL without its signed query.
  json sent = LastUserMessage();
  ASSERT_EQ(sent["sources"].size(), 1u);
  EXPECT_EQ(sent["sources"][0]["url"], DataURL("parcels.geojson"));
  EXPECT_EQ(Log().dump().find("s3cr3t"), std::string::npos);

  HttpReply saved = Post("/api/v1/pipelines", got["job"], on_.bob);
  EXPECT_EQ(saved.status, 201) << saved.body;
  // The draft's job is saved unchanged under Bob's session.
  EXPECT_EQ(saved.JSON()["review"]["source"], "Parcels") << saved.body;
}

TEST_F(DraftE2ETest, ProblemsComeInOrderAndALoopbackURLIsNotFetched) {
  Destination(on_.admin, "Archive");
  // The loopback URL is listed as a problem and not fetched.
  json draft = {{"source", {{"new_url", "http://127.0.0.1:9/x.geojson"}}},
                {"destination", {{"name", "Archive"}, {"table", "t"}}},
                {"operations", {{{"type", "explode"}}}},
                {"target_crs", "WGS84"},
                {"schedule", {{"kind", "daily"}, {"hour", 3}, {"timezone", "Mars/Base"}}}};
  Rules(json::array({{{"match", "nightly"}, {"content", draft.dump()}}}));
  HttpReply r = Post("/api/v1/pipelines/generate", {{"prompt", "nightly copy into Archive"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json problems = r.JSON()["problems"];
  // Problems come in the order source, operations, CRS, timezone. The write mode is neither in the
  // draft nor in the prompt, so it is left unresolved and blocks creation.
  ASSERT_EQ(problems.size(), 4u) << r.body;
  EXPECT_NE(problems[0].get<std::string>().find("private or local"), std::string::npos) << r.body;
  EXPECT_NE(problems[1].get<std::string>().find("explode"), std::string::npos) << r.body;
  EXPECT_EQ(problems[2], "The CRS must be an EPSG code such as EPSG:4326.");
  EXPECT_EQ(problems[3], "Timezone is not a valid IANA identifier.");
  json unresolved = r.JSON()["unresolved"];
  ASSERT_EQ(unresolved.size(), 1u) << r.body;
  EXPECT_EQ(unresolved[0]["field"], "write_mode");
  EXPECT_EQ(r.JSON()["review"]["write_mode"], "Choose: Create / Append / Replace");
  EXPECT_EQ(r.JSON()["can_create"], false);
}

TEST_F(DraftE2ETest, RefusalsBeforeTheModelIsAsked) {
  // An empty match text makes this rule answer anything; the unchanged log at the end shows that
  // no request got through.
  Rules(json::array({{{"match", ""}, {"content", "{}"}}}));
  const size_t before = Log().size();
  HttpReply zone = Post("/api/v1/pipelines/generate",
                        {{"prompt", "every day"}, {"timezone", "Nowhere/City"}});
  EXPECT_EQ(zone.status, 400);
  EXPECT_EQ(zone.JSON()["error"]["details"]["timezone"], "Nowhere/City");
  HttpReply blank = Post("/api/v1/pipelines/generate", {{"prompt", "   "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.JSON()["error"]["message"], "Describe what this Job should do.");
  HttpConn c(on_.port);
  // A request with no body at all.
  HttpReply empty = c.Do("POST", "/api/v1/pipelines/generate", Headers(on_.admin), "");
  EXPECT_EQ(empty.status, 400) << empty.body;

  // A saved record named like a credential key would put that key in
  // quotes into the request: nothing is sent.
  const std::string token_owner = on_.carol;
  // Carol's only saved record is a destination named "Token". Its name would be quoted into the
  // catalogue, so the program refuses with 500 before contacting the model.
  Destination(token_owner, "Token");
  HttpReply guarded = Post("/api/v1/pipelines/generate", {{"prompt", "every day"}}, token_owner);
  EXPECT_EQ(guarded.status, 500) << guarded.body;
  EXPECT_EQ(guarded.JSON()["error"]["message"],
            "Job compilation refused to send credentials to the model.");
  EXPECT_EQ(Log().size(), before);
}

}  // namespace
