// Saved Jobs run end to end by the built `quarvel` program against a real
// PostgreSQL/PostGIS peer with the sandbox GDAL engine: a Job copies a
// table from a saved source into a saved destination, fails on a missing
// table and succeeds on retry, keeps other users out, refuses a second
// run while one is running, and a run cut off by SIGKILL is failed by the
// next start, whose schedule is computed from the restart.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/child_server.h"
#include "support/http_client.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarvel_testing::Shell;
using Reply = quarvel_testing::HttpReply;

// Runs the built server against a PostgreSQL/PostGIS peer that a helper script starts, using the
// sandboxed GDAL engine, to check Saved Jobs from creation to delivery. The suite setup starts the
// peer and seeds a roads table and a slow view over it. It then starts the server and signs in the
// admin, and creates a second user, one saved source and one saved destination that every Job
// created through JobBody refers to. Tests call the run and retry routes, which answer only when
// the Run ends, and check the copied rows through Psql. The final test kills the server in the
// middle of a run and restarts it, so it must stay last.
constexpr char kRootfsTool[] = "/var/cache/quarvel/gdal-rootfs/usr/bin/ogr2ogr";
constexpr char kAdmin[] = "admin";
constexpr char kFirstPassword[] = "first-secret-1";
constexpr char kPassword[] = "second-secret-22";
constexpr char kOther[] = "bob";
constexpr char kOtherPassword[] = "bob-secret-333";

class SavedJobsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Missing psql or ogr2ogr leaves dir_ null, and SetUp then skips every test.
    if (Shell("command -v psql").empty() || !fs::exists(kRootfsTool)) return;
    dir_ = new fs::path(fs::temp_directory_path() / ("quarvel-saved-jobs-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    ::chmod(dir_->c_str(), 0755);  // the database server runs as its own user
    // A failed peer start leaves peer_ empty, and SetUp fails each test on that.
    if (!StartPeer()) return;
    // Two roads, and a view over them that reads slowly, so a run stays
    // "running" long enough to be watched.
    Psql("CREATE TABLE public.roads (id serial PRIMARY KEY, name text, geom geometry(LineString,4326));"
         "INSERT INTO public.roads (name, geom) VALUES "
         "('a', ST_GeomFromText('LINESTRING(10 50,10.5 50.5)',4326)),"
         "('b', ST_GeomFromText('LINESTRING(11 51,11.5 51.5)',4326));"
         "CREATE VIEW public.slow_roads AS SELECT id, name, geom, pg_sleep(2) IS NULL AS slow FROM public.roads;");
    Start();
    if (pid_ <= 0) return;
    admin_ = new std::string(SignIn(kAdmin, kFirstPassword));
    Call("POST", "/api/v1/auth/change-password", *admin_,
         json{{"current_password", kFirstPassword}, {"password", kPassword}}.dump());
    // Kept so that the restart test can sign in again after the password change.
    admin_password_ = kPassword;
    Reply made = Call("POST", "/api/v1/auth/users", *admin_,
                      json{{"username", kOther}, {"password", kOtherPassword},
                           {"display_name", "Bob"}, {"role", "member"}}.dump());
    EXPECT_EQ(made.status, 201) << made.body;
    other_ = new std::string(SignIn(kOther, kOtherPassword));
    source_ = new std::string(Created(Call("POST", "/api/v1/sources", *admin_,
                                           json{{"name", "Roads DB"}, {"type", "postgis"},
                                                {"configuration", Connection()}}.dump())));
    // The source connection has no schema; the destination adds public as the place to write.
    json dest_cfg = Connection();
    dest_cfg["schema"] = "public";
    destination_ = new std::string(Created(Call("POST", "/api/v1/destinations", *admin_,
                                                json{{"name", "Warehouse"}, {"type", "postgis"},
                                                     {"configuration", dest_cfg}}.dump())));
  }

  static void TearDownTestSuite() {
    quarvel_testing::StopServer(pid_);
    // The peer is stopped only if StartPeer got as far as choosing its directory.
    if (!peer_dir_.empty()) Shell(PeerScript() + " stop " + peer_dir_ + " >/dev/null 2>&1");
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "no psql or GDAL rootfs (scripts/install-deps.sh)";
    ASSERT_FALSE(peer_.empty()) << "the PostGIS peer did not start";
    ASSERT_GT(pid_, 0) << "quarvel did not start; see " << LogPath();
    ASSERT_NE(source_, nullptr);
  }

  static std::string PeerScript() { return std::string(QUARVEL_SOURCE_DIR) + "/tests/peers/postgres.sh"; }

  static bool StartPeer() {
    peer_dir_ = (*dir_ / "pg").string();
    // The script's output is kept only to report a failed start; the real result is read from
    // peer.env.
    const std::string out = Shell(PeerScript() + " start " + peer_dir_ + " 2>&1");
    std::ifstream f(peer_dir_ + "/peer.env");
    std::string line;
    while (std::getline(f, line)) {
      const auto eq = line.find('=');
      // Each KEY=VALUE line is split at its first '='. Lines without '=' are skipped, and a
      // repeated key keeps its last value.
      if (eq != std::string::npos) peer_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // The port is the one value every connection needs, so its absence counts as a failed start.
    if (peer_.count("PEER_PORT") == 0) {
      ADD_FAILURE() << "postgres did not start: " << out;
      peer_.clear();
      return false;
    }
    return true;
  }

  // As the role the server connects with, so it owns what the tests make.
  static std::string Psql(const std::string& sql) {
    const fs::path f = *dir_ / "q.sql";
    // The SQL goes through a file because it contains quotes. psql connects as the postgres
    // superuser and then switches to the server's role.
    std::ofstream(f) << "SET ROLE " << peer_["PEER_USER"] << ";\n" << sql;
    // -t -A print bare unaligned rows, so a count comes back as "2\n". ON_ERROR_STOP ends at the
    // first error, and 2>&1 puts any error text into the returned string.
    return Shell("PGPASSWORD='" + peer_["PEER_SUPERPASSWORD"] + "' psql -X -q -t -A -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " +
                 peer_["PEER_PORT"] + " -U postgres -d gis -f " + f.string() + " 2>&1");
  }

  static json Connection() {
    // Used for both the saved source and the saved destination, so both reach the same peer
    // database.
    return {{"host", "127.0.0.1"},          {"port", std::stoi(peer_["PEER_PORT"])},
            {"database", "gis"},            {"username", peer_["PEER_USER"]},
            {"password", peer_["PEER_PASSWORD"]}, {"ssl_mode", "disable"}};
  }

  // The log is named after the number of starts: the first start writes server-1.log and the
  // restart writes server-2.log, so each log holds only one process.
  static std::string LogPath() { return (*dir_ / ("server-" + std::to_string(starts_) + ".log")).string(); }

  static void Start() {
    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin, kFirstPassword);
    // Incremented before LogPath is used, so the new process gets a new log file.
    ++starts_;
    pid_ = quarvel_testing::SpawnServer(QUARVEL_BIN, dir_->string(), quarvel_testing::EnvLines(env), LogPath());
    quarvel_testing::WaitUntilReady(
        pid_, [] { return quarvel_testing::HttpConn(port_).ok(); }, std::chrono::seconds(90));
  }

  static std::string SignIn(const std::string& user, const std::string& password) {
    quarvel_testing::HttpConn c(port_);
    Reply r = c.Do("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
                   json{{"username", user}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.Header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  static Reply Call(const std::string& method, const std::string& path, const std::string& cookie,
                    const std::string& body = "", int timeout_ms = 180000) {
    // The default 180000 ms gives a synchronous run up to three minutes.
    quarvel_testing::HttpConn c(port_, timeout_ms);
    std::string headers = "Cookie: " + cookie + "\r\nOrigin: http://127.0.0.1\r\n";
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return c.Do(method, path, headers, body);
  }

  static std::string Created(const Reply& r) {
    EXPECT_EQ(r.status, 201) << r.body;
    return r.JSON().value("id", "");
  }

  // Every Job reads from the shared source and writes into the shared destination, replacing the
  // target table, with GPKG as the output format and a daily 03:15 schedule in Europe/Berlin time.
  static json JobBody(const std::string& name, const std::string& table, const std::string& target) {
    return {{"name", name},
            {"source_id", *source_},
            {"source_resource", {{"schema", "public"}, {"table", table}}},
            {"output_format", "GPKG"},
            {"destination_id", *destination_},
            {"destination_target", {{"table", target}, {"write_mode", "replace"}}},
            {"schedule", {{"kind", "daily"}, {"timezone", "Europe/Berlin"}, {"hour", 3}, {"minute", 15}}}};
  }

  static std::string CreateJob(const json& body) {
    return Created(Call("POST", "/api/v1/jobs", *admin_, body.dump()));
  }

  static json Runs(const std::string& job) {
    return Call("GET", "/api/v1/jobs/" + job + "/runs", *admin_).JSON()["runs"];
  }

  // Waits until a Run of the Job is "running".
  static bool WaitRunning(const std::string& job) {
    // Polls the run list every 100 ms for up to 60 s; returns false if no Run reaches "running" in
    // that time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      for (const json& r : Runs(job)) {
        if (r["status"] == "running") return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static inline fs::path* dir_ = nullptr;
  static inline std::string peer_dir_;
  static inline std::map<std::string, std::string> peer_;
  static inline int port_ = 0;
  static inline int starts_ = 0;
  static inline pid_t pid_ = -1;
  static inline std::string* admin_ = nullptr;
  static inline std::string admin_password_;
  static inline std::string* other_ = nullptr;
  static inline std::string* source_ = nullptr;
  static inline std::string* destination_ = nullptr;
};

TEST_F(SavedJobsE2E, RunCopiesTheTableAndRetryRecoversAFailure) {
  Reply created = Call("POST", "/api/v1/jobs", *admin_, JobBody("Copy roads", "roads", "roads_copy").dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const json job = created.JSON();
  EXPECT_TRUE(job.contains("next_run_at"));
  EXPECT_EQ(job["source"]["name"], "Roads DB");
  EXPECT_EQ(job["source"]["type"], "postgis");
  const std::string id = job["id"];

  Reply ran = Call("POST", "/api/v1/jobs/" + id + "/run", *admin_);
  ASSERT_EQ(ran.status, 200) << ran.body;
  const json run = ran.JSON();
  // The run route returns the finished Run in its reply, so the status is already final.
  ASSERT_EQ(run["status"], "succeeded") << ran.body;
  EXPECT_EQ(run["trigger"], "manual");
  EXPECT_FALSE(run["result"].value("filename", "").empty());
  EXPECT_GT(run["result"].value("size", 0), 0);
  EXPECT_EQ(run["result"]["delivery"]["type"], "postgis") << ran.body;
  // The copy holds the same two rows as public.roads.
  EXPECT_EQ(Psql("SELECT count(*) FROM public.roads_copy"), "2\n");

  // A missing table fails the Run with its coded error; a 200 all the same.
  const std::string late = CreateJob(JobBody("Copy later", "late_roads", "late_copy"));
  // late_roads does not exist yet. The pipelines prefix reaches the same Job as the jobs prefix.
  Reply failed = Call("POST", "/api/v1/pipelines/" + late + "/run", *admin_);
  ASSERT_EQ(failed.status, 200) << failed.body;
  ASSERT_EQ(failed.JSON()["status"], "failed") << failed.body;
  EXPECT_FALSE(failed.JSON()["error"].value("code", "").empty());
  EXPECT_NE(failed.JSON()["error"]["code"], "internal_error") << failed.body;
  const std::string failed_id = failed.JSON()["id"];

  // Once the table exists, the retry succeeds as a new Run with its own id and the "retry"
  // trigger.
  Psql("CREATE TABLE public.late_roads AS SELECT * FROM public.roads;");
  Reply retried = Call("POST", "/api/v1/jobs/" + late + "/runs/" + failed_id + "/retry", *admin_);
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(retried.JSON()["status"], "succeeded") << retried.body;
  EXPECT_EQ(retried.JSON()["trigger"], "retry");
  EXPECT_NE(retried.JSON()["id"], failed_id);
  EXPECT_EQ(Psql("SELECT count(*) FROM public.late_copy"), "2\n");
  Reply again = Call("POST", "/api/v1/jobs/" + late + "/runs/" + retried.JSON()["id"].get<std::string>() + "/retry", *admin_);
  // Only a failed Run can be retried, so retrying the successful one is refused.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.JSON()["error"]["code"], "run_not_failed");

  // Runs newest first; the limit rule; one Run; the Job's last run.
  const json runs = Runs(late);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["trigger"], "retry");
  EXPECT_EQ(Call("GET", "/api/v1/jobs/" + late + "/runs?limit=1", *admin_).JSON()["runs"].size(), 1u);
  // A non-numeric limit is ignored and returns both Runs.
  EXPECT_EQ(Call("GET", "/api/v1/jobs/" + late + "/runs?limit=abc", *admin_).JSON()["runs"].size(), 2u);
  Reply one = Call("GET", "/api/v1/pipelines/" + late + "/runs/" + failed_id, *admin_);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.JSON()["status"], "failed");
  EXPECT_EQ(one.JSON()["snapshot"]["source_name"], "Roads DB");
  // The snapshot stores null operations, while the Job view reports an empty array.
  EXPECT_EQ(one.JSON()["snapshot"]["operations"], nullptr);
  Reply read = Call("GET", "/api/v1/jobs/" + late, *admin_);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.JSON()["last_run"]["id"], runs[0]["id"]);
  EXPECT_EQ(read.JSON()["operations"], json::array());
  Reply listed = Call("GET", "/api/v1/pipelines", *admin_);
  EXPECT_GE(listed.JSON()["jobs"].size(), 2u);

  // A Run of another Job is not found under this one.
  Reply crossed = Call("GET", "/api/v1/jobs/" + id + "/runs/" + failed_id, *admin_);
  EXPECT_EQ(crossed.status, 404);
  EXPECT_EQ(crossed.JSON()["error"]["code"], "run_not_found");
}

// A Job's Python step runs in the engine before the conversion; a failing
// script fails the Run with the step's own code.
TEST_F(SavedJobsE2E, PythonStepRunsBeforeTheConversion) {
  json body = JobBody("Copy with a script", "roads", "scripted_copy");
  // The script copies its first argument to its second, so the conversion gets unchanged data and
  // still writes two rows.
  body["python_script"] = "import shutil, sys\nshutil.copyfile(sys.argv[1], sys.argv[2])\n";
  body["python_filename"] = "copy.py";
  const std::string id = CreateJob(body);
  Reply ran = Call("POST", "/api/v1/jobs/" + id + "/run", *admin_);
  ASSERT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(ran.JSON()["status"], "succeeded") << ran.body;
  EXPECT_EQ(Psql("SELECT count(*) FROM public.scripted_copy"), "2\n");

  body = JobBody("Failing script", "roads", "never_copied");
  // A non-zero exit fails the Run with preprocess_failed.
  body["python_script"] = "import sys\nsys.exit(3)\n";
  const std::string failing = CreateJob(body);
  Reply failed = Call("POST", "/api/v1/jobs/" + failing + "/run", *admin_);
  ASSERT_EQ(failed.status, 200) << failed.body;
  EXPECT_EQ(failed.JSON()["status"], "failed") << failed.body;
  EXPECT_EQ(failed.JSON()["error"]["code"], "preprocess_failed") << failed.body;
}

TEST_F(SavedJobsE2E, OtherUsersAndBadBodiesAreRefused) {
  const std::string id = CreateJob(JobBody("Private", "roads", "private_copy"));
  const std::string run = Call("POST", "/api/v1/jobs/" + id + "/run", *admin_).JSON().value("id", "");
  const std::string body = JobBody("Stolen", "roads", "x").dump();
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/v1/pipelines/" + id},
      {"PUT", "/api/v1/pipelines/" + id},
      {"PUT", "/api/v1/jobs/" + id},
      {"POST", "/api/v1/pipelines/" + id + "/enable"},
      {"POST", "/api/v1/jobs/" + id + "/disable"},
      {"POST", "/api/v1/jobs/" + id + "/run"},
      {"GET", "/api/v1/pipelines/" + id + "/runs"},
      {"GET", "/api/v1/jobs/" + id + "/runs/" + run},
      {"POST", "/api/v1/jobs/" + id + "/runs/" + run + "/retry"},
      {"DELETE", "/api/v1/pipelines/" + id},
      {"DELETE", "/api/v1/jobs/" + id},
  };
  for (const auto& [method, path] : routes) {
    // The PUT routes get a full, valid body, so their 404 cannot come from a bad body.
    Reply r = Call(method, path, *other_, method == "PUT" ? body : "");
    EXPECT_EQ(r.status, 404) << method << " " << path << " " << r.body;
    // Both prefixes answer the same code for a Job the caller does not own.
    EXPECT_EQ(r.JSON()["error"]["code"], "pipeline_not_found") << method << " " << path;
  }
  // The shared path falls through to conversion jobs.
  Reply shared = Call("GET", "/api/v1/jobs/" + id, *other_);
  EXPECT_EQ(shared.status, 404);
  EXPECT_EQ(shared.JSON()["error"]["code"], "job_not_found");
  // Reset on another user's id is refused too.
  EXPECT_EQ(Call("POST", "/api/v1/jobs/" + id + "/sync/reset", *other_).status, 404);
  EXPECT_EQ(Call("GET", "/api/v1/pipelines", *other_).JSON(), json({{"jobs", json::array()}}));

  // The saved source a Job uses cannot be deleted.
  Reply del = Call("DELETE", "/api/v1/sources/" + *source_, *admin_);
  EXPECT_EQ(del.status, 409) << del.body;
  EXPECT_EQ(del.JSON()["error"]["code"], "source_in_use");
  ASSERT_TRUE(del.JSON()["error"]["details"]["jobs"].is_array());
  EXPECT_NE(del.JSON()["error"]["details"]["jobs"].dump().find("Private"), std::string::npos);
  EXPECT_EQ(Call("DELETE", "/api/v1/destinations/" + *destination_, *admin_).JSON()["error"]["code"],
            "destination_in_use");

  json big = JobBody("Big", "roads", "big");
  // 2 << 20 is 2,097,152, so the description makes the body larger than 2 MiB.
  big["description"] = std::string((2 << 20) + 10, 'd');
  // An empty body, an oversized body and a truncated body all get the same 400 message.
  for (const std::string& sent : {std::string(), big.dump(), std::string("{\"name\":")}) {
    Reply r = Call("POST", "/api/v1/jobs", *admin_, sent);
    EXPECT_EQ(r.status, 400) << sent.size();
    EXPECT_EQ(r.JSON()["error"]["message"], "The request JSON could not be read.");
  }
  Reply draft = Call("POST", "/api/v1/pipelines/generate", *admin_);
  // In this environment, generating a draft answers 503 with llm_disabled.
  EXPECT_EQ(draft.status, 503);
  EXPECT_EQ(draft.JSON()["error"]["code"], "llm_disabled");
}

TEST_F(SavedJobsE2E, SecondRunNowWhileOneRunsIsRefused) {
  const std::string id = CreateJob(JobBody("Slow", "slow_roads", "slow_copy"));
  Reply first;
  // The run call blocks until the Run ends, so it goes on its own thread while the main thread
  // polls.
  std::thread runner([&] { first = Call("POST", "/api/v1/jobs/" + id + "/run", *admin_); });
  ASSERT_TRUE(WaitRunning(id));
  Reply second = Call("POST", "/api/v1/jobs/" + id + "/run", *admin_);
  // Joined before first is read, since the thread writes it.
  runner.join();
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(second.JSON()["error"]["code"], "job_already_running");
  EXPECT_EQ(first.status, 200) << first.body;
  // The refused start stored no Run of its own.
  EXPECT_EQ(Runs(id).size(), 1u) << "the refused start stored a Run";
}

// Last: it restarts the server.
TEST_F(SavedJobsE2E, RunCutOffBySigkillFailsAtTheNextStart) {
  const std::string id = CreateJob(JobBody("Cut off", "slow_roads", "cut_copy"));
  std::thread runner([&] { (void)Call("POST", "/api/v1/jobs/" + id + "/run", *admin_); });
  ASSERT_TRUE(WaitRunning(id));
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Cleared so that TearDownTestSuite doesn't signal the dead process.
  pid_ = -1;
  // The runner's call returns once the killed server's connection closes.
  runner.join();
  // A start missed while the server was down is not made up.
  Shell("/usr/bin/python3 -c \"import sqlite3; c = sqlite3.connect('" + (*dir_ / "data" / "mirelo.db").string() +
        "'); c.execute(\\\"UPDATE pipelines SET next_run_at = '2020-01-01T00:00:00Z' WHERE id = '" + id +
        "'\\\"); c.commit()\"");
  // Taken before Start, so any next run time computed during startup comes after it.
  const auto restart = std::chrono::system_clock::now();
  Start();
  ASSERT_GT(pid_, 0) << "quarvel did not start again; see " << LogPath();
  *admin_ = SignIn(kAdmin, admin_password_);
  const json runs = Runs(id);
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["status"], "failed");
  EXPECT_EQ(runs[0]["error"]["code"], "run_interrupted");
  EXPECT_EQ(runs[0]["error"]["message"], "Mirelo restarted before this run finished.");
  // LogPath now names the second start's log.
  std::ifstream log(LogPath());
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  const auto at = text.find("\"interrupted job runs marked failed\"");
  ASSERT_NE(at, std::string::npos) << text;
  // The count is searched only after the message, so it belongs to that entry.
  EXPECT_NE(text.find("\"count\":1", at), std::string::npos) << text;
  Reply job = Call("GET", "/api/v1/pipelines/" + id, *admin_);
  ASSERT_EQ(job.status, 200);
  const std::string next = job.JSON().value("next_run_at", "");
  ASSERT_FALSE(next.empty());
  const std::time_t t = std::chrono::system_clock::to_time_t(restart);
  char restarted[32];
  // Formats the restart in UTC as 19 characters, YYYY-MM-DDTHH:MM:SS. Strings of that fixed form
  // sort in time order, so the string comparison below compares the times.
  std::strftime(restarted, sizeof restarted, "%Y-%m-%dT%H:%M:%S", std::gmtime(&t));
  EXPECT_GT(next.substr(0, 19), std::string(restarted)) << "the next run time was not recomputed from the restart";
}

}  // namespace
