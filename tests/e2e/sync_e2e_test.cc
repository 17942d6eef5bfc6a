// Sync Jobs end to end: the built `quarvel` against a PostGIS peer, with
// the field-sync tools played by stand-ins this test writes (standard
// library Python; the GeoDiff stand-in loads GeoPackages with the host's
// ogr2ogr). Every stand-in logs its command line and environment, so the
// test also sees that no password is an argument and that no credential
// of the server reaches a tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/child_server.h"
#include "support/http_client.h"
#include "support/peers.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarvel_testing::Shell;
using Reply = quarvel_testing::HttpReply;

// The admin's first password is changed during set-up. bob is created as a member and is used to
// check that sources and jobs owned by another user return 404.
constexpr char kAdmin[] = "admin";
constexpr char kFirstPassword[] = "first-secret-1";
constexpr char kPassword[] = "second-secret-22";
constexpr char kOther[] = "bob";
constexpr char kOtherPassword[] = "bob-secret-333";
// The service passwords are also written into the tool scripts, so each script can check what it
// was given. The tests then search the logged argv for them to prove that they were never passed
// as arguments.
constexpr char kQFieldPassword[] = "qfield-pass-4711";
constexpr char kMerginPassword[] = "mergin-pass-0815";
// The server receives this key as MIRELO_SECRET_KEY. The tests only check that no tool's
// environment contains that variable.
constexpr char kSecretKey[] = "c2RpauHvCMNpT3XfiZ2uKUyzHz8bXCKur0MpAYEeHdv3ZXQ=";
// The server receives this password as MIRELO_SMTP_PASSWORD, and like the secret key it must never
// appear in a tool's environment.
constexpr char kSMTPPassword[] = "smtp-pass-server-only";

// Written as the qfieldcloud-cli executable. Each call appends its argv, environment and working
// directory to the shared log. An argv that does not start with "--json -U URL -u USER" exits 2. A
// wrong QFIELDCLOUD_PASSWORD or QFIELDCLOUD_URL prints a 401 message and still exits 0, so the
// server must detect the failure from the output. list-projects prints a text line before the
// JSON, and the JSON includes an entry without an id. list-files reports each remote file's size
// and md5. download-files copies every file into the working directory and rejects --filter.
constexpr char kQFieldStandIn[] = R"PY(#!/usr/bin/python3
import hashlib, json, os, shutil, sys
LOG, REMOTE, PASSWORD = "@LOG@", "@REMOTE@", "@PASSWORD@"
args = sys.argv[1:]
with open(LOG, "a") as f:
    f.write(json.dumps({"tool": "qfieldcloud-cli", "argv": args, "env": dict(os.environ), "cwd": os.getcwd()}) + "\n")
if args[:2] != ["--json", "-U"] or args[3] != "-u" or args.count("--json") != 1:
    print("usage: qfieldcloud-cli --json -U URL -u USER COMMAND", file=sys.stderr)
    sys.exit(2)
if os.environ.get("QFIELDCLOUD_PASSWORD") != PASSWORD or os.environ.get("QFIELDCLOUD_URL") != args[2]:
    print("Requested \"login\" and got \"401 Unauthorized\"")
    sys.exit(0)
cmd, rest = args[5], args[6:]
def files():
    out = []
    for root, _, names in os.walk(REMOTE):
        for n in sorted(names):
            p = os.path.join(root, n)
            with open(p, "rb") as fh:
                digest = hashlib.md5(fh.read()).hexdigest()
            out.append({"name": os.path.relpath(p, REMOTE), "size": os.path.getsize(p), "md5sum": digest})
    return out
if cmd == "list-projects":
    print("Projects of " + args[4] + ":")
    print(json.dumps([{"id": "proj-1", "name": "Field survey", "owner": {"username": args[4]}},
                      {"title": "no id"}]))
elif cmd == "list-files" and rest == ["proj-1"]:
    print(json.dumps({"files": files()}))
elif cmd == "download-files" and rest[:3] == ["proj-1", ".", "--force-download"]:
    if "--filter" in rest:
        print("Error: No such option: --filter", file=sys.stderr)
        sys.exit(2)
    for f in files():
        os.makedirs(os.path.dirname(f["name"]) or ".", exist_ok=True)
        shutil.copyfile(os.path.join(REMOTE, f["name"]), f["name"])
else:
    print("unknown command", file=sys.stderr)
    sys.exit(2)
)PY";

// Written as the geodiff executable, and it logs every call. "copy" with exactly nine arguments,
// and "apply", load a GeoPackage into a schema through ogr2ogr; on failure they echo ogr2ogr's
// stderr and exit 1. "diff" writes an empty file when the two GeoPackages are byte-identical, and
// otherwise copies the newer one as the diff. "as-summary" always reports a single insert. Any
// other command line exits 2.
constexpr char kGeoDiffStandIn[] = R"PY(#!/usr/bin/python3
import filecmp, json, os, shutil, subprocess, sys
LOG = "@LOG@"
a = sys.argv[1:]
with open(LOG, "a") as f:
    f.write(json.dumps({"tool": "geodiff", "argv": a, "env": dict(os.environ)}) + "\n")
def load(conn, gpkg, schema):
    r = subprocess.run(["ogr2ogr", "-f", "PostgreSQL", "PG:" + conn, gpkg, "-doo", "ACTIVE_SCHEMA=" + schema,
                        "-lco", "SCHEMA=" + schema, "-overwrite"], capture_output=True, text=True)
    if r.returncode:
        sys.stderr.write(r.stderr)
        sys.exit(1)
if a[:6] == ["copy", "--driver-1", "sqlite", "", "--driver-2", "postgres"] and len(a) == 9:
    load(a[6], a[7], a[8])
elif a[0] == "diff" and len(a) == 4:
    if filecmp.cmp(a[1], a[2], shallow=False):
        open(a[3], "wb").close()
    else:
        shutil.copyfile(a[2], a[3])
elif a[0] == "as-summary" and len(a) == 2:
    print(json.dumps({"geodiff_summary": [{"table": "points", "insert": 1, "update": 0, "delete": 0}]}))
elif a[:3] == ["apply", "--driver", "postgres"] and len(a) == 6:
    load(a[3], a[5], a[4])
else:
    print("geodiff: bad command line", file=sys.stderr)
    sys.exit(2)
)PY";

// Runs the system python3 with PYTHONPATH set to the directory holding the mergin package written
// by WriteStandIns, so "import mergin" loads kMerginModule.
constexpr char kPythonWrapper[] = "#!/bin/sh\nPYTHONPATH=@MODDIR@ exec /usr/bin/python3 \"$@\"\n";

// Serves as the mergin package. The constructor logs the url, the login and the environment, and
// raises unless the password matches. Listing returns a dict for the "created" flag and a plain
// list otherwise. project_info reads the version from the remote VERSION file, which is "v1" after
// WriteStandIns. Downloading and pulling both copy survey.gpkg into the destination and create a
// .mergin directory there.
constexpr char kMerginModule[] = R"PY(import json, os, shutil
LOG, REMOTE, PASSWORD = "@LOG@", "@REMOTE@", "@PASSWORD@"
def _log(record):
    with open(LOG, "a") as f:
        f.write(json.dumps(record) + "\n")
class MerginClient:
    def __init__(self, url, login=None, password=None):
        _log({"tool": "mergin", "url": url, "login": login, "env": dict(os.environ)})
        if password != PASSWORD:
            raise Exception("login refused")
    def paginated_projects_list(self, flag=None):
        if flag == "created":
            return {"projects": [{"name": "field", "namespace": "ana", "version": "v1"}]}
        return [{"name": "field", "namespace": "ana"}]
    def project_info(self, name):
        with open(os.path.join(REMOTE, "VERSION")) as f:
            version = f.read().strip()
        return {"id": "m-1", "name": "field", "namespace": "ana", "version": version,
                "files": [{"path": "survey.gpkg", "checksum": "c0ffee", "size": 1}, {"path": "map.qgz"}]}
    def download_project(self, name, dest):
        shutil.copyfile(os.path.join(REMOTE, "survey.gpkg"), os.path.join(dest, "survey.gpkg"))
        os.makedirs(os.path.join(dest, ".mergin"), exist_ok=True)
    def pull_project(self, dest):
        self.download_project(None, dest)
)PY";

// Written as dbsync_daemon.py and run with the config file as argv[1]. Each line is split at ": "
// after leading "- " and whitespace are stripped, so "  - modified: field2" gives modified =
// field2. mergin_project, password and conn_info are decoded as JSON. The script logs the file
// mode, the keys and whether the password matches. It exits 2 unless the first flag is
// --single-run and init_from is gpkg. If the FAIL file exists, it prints the password to stderr
// and exits 1.
constexpr char kDBSyncStandIn[] = R"PY(import json, os, sys
LOG, FAIL, PASSWORD = "@LOG@", "@FAIL@", "@PASSWORD@"
path, flags = sys.argv[1], sys.argv[2:]
lines = open(path).read().splitlines()
values = {}
for line in lines:
    key, _, value = line.strip().lstrip("- ").partition(": ")
    values[key.rstrip(":")] = value
record = {"tool": "dbsync", "argv": sys.argv[1:], "cwd": os.getcwd(), "env": dict(os.environ),
          "mode": oct(os.stat(path).st_mode & 0o777), "keys": [l.split(":")[0].strip() for l in lines],
          "modified": values.get("modified"), "base": values.get("base"),
          "project": json.loads(values.get("mergin_project", "null")),
          "password_ok": json.loads(values.get("password", "null")) == PASSWORD,
          "conn_has_password": "password=" in json.loads(values.get("conn_info", "\"\""))}
with open(LOG, "a") as f:
    f.write(json.dumps(record) + "\n")
if flags[:1] != ["--single-run"] or values.get("init_from") != "gpkg":
    sys.exit(2)
if os.path.exists(FAIL):
    print("db-sync failed for " + PASSWORD, file=sys.stderr)
    sys.exit(1)
)PY";

// Replaces every occurrence of each key, taking the keys in the map's sorted order.
std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    // The search resumes after the inserted value, so a value that contains its key is not
    // expanded again. For example, "@LOG@ @LOG@" with "/t/l" replaces at 0, then searches from 4.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// Creates any missing parent directories. The default mode is 0644, and the tool scripts pass 0755
// so that their #! line can be executed.
void WriteText(const fs::path& path, const std::string& text, int mode = 0644) {
  fs::create_directories(path.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, before chmod runs.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

class SyncE2E : public ::testing::Test {
 protected:
  // Leaves dir_ null and returns when psql, ogr2ogr or psycopg2 is missing, which makes SetUp skip
  // every test. After that the steps run in order: the PostGIS peer starts, the tool scripts are
  // written, a two-point remote is built, the server starts, and the users, the QFieldCloud source
  // and the PostGIS destination that all tests share are created.
  static void SetUpTestSuite() {
    // psycopg2 is checked by importing it with the same /usr/bin/python3 that the scripts' #!
    // lines and the mergin wrapper use.
    if (Shell("command -v psql").empty() || Shell("command -v ogr2ogr").empty() ||
        Shell("/usr/bin/python3 -c 'import psycopg2; print(1)' 2>/dev/null") != "1\n") {
      return;
    }
    // The directory is named after this process's pid, and anything left there by an earlier run
    // is removed.
    dir_ = new fs::path(fs::temp_directory_path() / ("quarvel-sync-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    ::chmod(dir_->c_str(), 0755);
    std::string why;
    // StartPeer writes its reason into why, and that reason is reported before set-up stops.
    if (!quarvel_testing::StartPeer(peer_, QUARVEL_SOURCE_DIR, "postgres", (*dir_ / "pg").string(), &why)) {
      ADD_FAILURE() << why;
      return;
    }
    WriteStandIns();
    // The remote starts with two points, which is the row count OneWayJobLifecycle expects after
    // its first run.
    MakeRemote(2);
    Start({});
    // A failed spawn ends set-up here, and SetUp then reports the failure with the log path.
    if (pid_ <= 0) return;
    admin_ = SignIn(kAdmin, kFirstPassword);
    Call("POST", "/api/v1/auth/change-password", admin_,
         json{{"current_password", kFirstPassword}, {"password", kPassword}}.dump());
    admin_ = SignIn(kAdmin, kPassword);
    EXPECT_EQ(Call("POST", "/api/v1/auth/users", admin_,
                   json{{"username", kOther}, {"password", kOtherPassword}, {"display_name", "Bob"},
                        {"role", "member"}}.dump()).status, 201);
    other_ = SignIn(kOther, kOtherPassword);
    // The configured URL has no trailing slash. QFieldCloudProjectsAndInspection expects the
    // tool's -U argument to be this URL with "/" appended.
    qfield_ = Created(Call("POST", "/api/v1/sources", admin_,
                           json{{"name", "Field cloud"}, {"type", "qfieldcloud"},
                                {"configuration", {{"url", "http://127.0.0.1:9/api/v1"}, {"username", "ana"},
                                                   {"password", kQFieldPassword}}}}.dump()));
    // The shared destination writes into schema public, while each sync job names its own target
    // schema.
    json dest = Connection();
    dest["schema"] = "public";
    destination_ = Created(Call("POST", "/api/v1/destinations", admin_,
                                json{{"name", "Field DB"}, {"type", "postgis"}, {"configuration", dest}}.dump()));
  }

  // Stops the server before the peer, then removes the directory and frees dir_.
  static void TearDownTestSuite() {
    quarvel_testing::StopServer(pid_);
    quarvel_testing::StopPeer(peer_);
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  // These three checks tell apart a missing dependency (skip), a peer that did not start, and a
  // server that did not start.
  void SetUp() override {
    // dir_ is null only when the dependency check in SetUpTestSuite returned early.
    if (dir_ == nullptr) GTEST_SKIP() << "no psql, ogr2ogr or python3-psycopg2 (scripts/install-deps.sh)";
    ASSERT_FALSE(peer_.env.empty()) << "the PostGIS peer did not start";
    ASSERT_GT(pid_, 0) << "quarvel did not start; see " << LogPath();
  }

  static fs::path Tools() { return *dir_ / "tools"; }
  static fs::path Remote() { return *dir_ / "remote"; }
  static fs::path ToolLog() { return *dir_ / "tools.log"; }

  // The log path and the dbsync failure marker go into every script. `with` adds them to a copy of
  // each tool's own values; insert keeps an existing key, so a tool's own value would win.
  static void WriteStandIns() {
    const std::map<std::string, std::string> common{{"@LOG@", ToolLog().string()},
                                                    {"@FAIL@", (*dir_ / "dbsync.fail").string()}};
    auto with = [&](std::map<std::string, std::string> more) {
      more.insert(common.begin(), common.end());
      return more;
    };
    // QFieldCloud serves Remote() and the Mergin module serves mremote, so the two services read
    // separate copies of the same GeoPackage.
    WriteText(Tools() / "qfieldcloud-cli",
              Fill(kQFieldStandIn, with({{"@REMOTE@", Remote().string()}, {"@PASSWORD@", kQFieldPassword}})), 0755);
    WriteText(Tools() / "geodiff", Fill(kGeoDiffStandIn, common), 0755);
    WriteText(Tools() / "python3-mergin", Fill(kPythonWrapper, {{"@MODDIR@", (Tools() / "py").string()}}), 0755);
    WriteText(Tools() / "py/mergin/__init__.py",
              Fill(kMerginModule, with({{"@REMOTE@", (*dir_ / "mremote").string()}, {"@PASSWORD@", kMerginPassword}})));
    WriteText(Tools() / "dbsync_daemon.py", Fill(kDBSyncStandIn, with({{"@PASSWORD@", kMerginPassword}})));
    // strip() in project_info drops the newline, so the first Mergin run reports change token
    // "v1".
    WriteText(*dir_ / "mremote/VERSION", "v1\n");
  }

  // The remote project: a GeoPackage of n points, a QGIS project and a photo.
  static void MakeRemote(int n) {
    // Builds n points named p0, p1 and so on at coordinates [10 + i, 50]. For n = 3 the third
    // point is p2 at [12, 50].
    json features = json::array();
    for (int i = 0; i < n; ++i) {
      features.push_back({{"type", "Feature"},
                          {"properties", {{"name", "p" + std::to_string(i)}}},
                          {"geometry", {{"type", "Point"}, {"coordinates", {10 + i, 50}}}}});
    }
    WriteText(*dir_ / "points.geojson", json{{"type", "FeatureCollection"}, {"features", features}}.dump());
    fs::create_directories(Remote());
    // The old GeoPackage is removed first, so that ogr2ogr creates the file afresh from the new
    // points.
    fs::remove(Remote() / "survey.gpkg");
    Shell("ogr2ogr -f GPKG " + (Remote() / "survey.gpkg").string() + " " + (*dir_ / "points.geojson").string() +
          " -nln points 2>&1");
    WriteText(Remote() / "map.qgs", "<qgis/>");
    WriteText(Remote() / "DCIM/photo.jpg", "jpeg bytes");
    fs::create_directories(*dir_ / "mremote");
    // The same GeoPackage is copied to the Mergin remote, so both services serve identical data.
    fs::copy_file(Remote() / "survey.gpkg", *dir_ / "mremote/survey.gpkg", fs::copy_options::overwrite_existing);
  }

  // starts_ numbers the log files, so a restarted server writes to a new log and the earlier one
  // is kept.
  static std::string LogPath() { return (*dir_ / ("server-" + std::to_string(starts_) + ".log")).string(); }

  // Points the server at the four tool scripts. It also sets the secret key and the SMTP password,
  // so the tests can check that neither reaches a tool.
  static void Start(const std::map<std::string, std::string>& extra) {
    port_ = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin, kFirstPassword);
    env["MIRELO_SECRET_KEY"] = kSecretKey;
    env["MIRELO_SMTP_PASSWORD"] = kSMTPPassword;
    env["MIRELO_QFIELDCLOUD_CLI"] = (Tools() / "qfieldcloud-cli").string();
    env["MIRELO_GEODIFF_BIN"] = (Tools() / "geodiff").string();
    env["MIRELO_MERGIN_PYTHON"] = (Tools() / "python3-mergin").string();
    env["MIRELO_MERGIN_DBSYNC"] = (Tools() / "dbsync_daemon.py").string();
    // Values in extra replace the defaults, which is how ZzSwitchedOff turns QFieldCloud sync off.
    for (const auto& [k, v] : extra) env[k] = v;
    // starts_ is incremented before the spawn, so LogPath() names this start's log.
    ++starts_;
    pid_ = quarvel_testing::SpawnServer(QUARVEL_BIN, dir_->string(), quarvel_testing::EnvLines(env), LogPath());
    // The readiness result is ignored here. SetUp checks pid_, and a server that never became
    // ready shows up through failing calls.
    quarvel_testing::WaitUntilReady(
        pid_, [] { return quarvel_testing::HttpConn(port_).ok(); }, std::chrono::seconds(90));
  }

  static json Connection() {
    return {{"host", "127.0.0.1"},          {"port", std::stoi(peer_.port())},
            {"database", "gis"},            {"username", peer_["PEER_USER"]},
            {"password", peer_.password()}, {"ssl_mode", "disable"}};
  }

  // Runs as the postgres superuser. -t -A prints bare values, each followed by a newline, so a
  // count of 2 reads "2\n". stderr is merged into the output, so an error text fails the
  // comparison visibly. The SQL sits inside double quotes and must not contain any.
  static std::string Psql(const std::string& sql) {
    return Shell("PGPASSWORD='" + peer_["PEER_SUPERPASSWORD"] + "' psql -X -q -t -A -h 127.0.0.1 -p " + peer_.port() +
                 " -U postgres -d gis -c \"" + sql + "\" 2>&1");
  }

  // Returns the cookie's "name=value" part in the same way as the other suite, and an empty string
  // when the login fails.
  static std::string SignIn(const std::string& user, const std::string& password) {
    quarvel_testing::HttpConn c(port_);
    Reply r = c.Do("POST", "/api/v1/auth/login", "Content-Type: application/json\r\n",
                   json{{"username", user}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.Header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  // Sends a Content-Type only with a body, so the bodyless POSTs go without one.
  static Reply Call(const std::string& method, const std::string& path, const std::string& cookie,
                    const std::string& body = "") {
    quarvel_testing::HttpConn c(port_, 180000);
    std::string headers = "Cookie: " + cookie + "\r\nOrigin: http://127.0.0.1\r\n";
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return c.Do(method, path, headers, body);
  }

  // Expects 201 and returns the new id, or an empty string when the reply has no "id".
  static std::string Created(const Reply& r) {
    EXPECT_EQ(r.status, 201) << r.body;
    return r.JSON().value("id", "");
  }

  // Builds a sync job body that targets the shared destination_. The job is created with enabled
  // false, and the tests run it through /run.
  static json SyncJob(const std::string& name, const std::string& source, const json& resource,
                      const std::string& schema) {
    return {{"name", name},
            {"kind", "sync"},
            {"enabled", false},
            {"source_id", source},
            {"source_resource", resource},
            {"destination_id", destination_},
            {"destination_target", {{"schema", schema}}},
            {"schedule", {{"kind", "interval"}, {"timezone", "UTC"}, {"interval", 60}}}};
  }

  // A run that fails still answers 200; the outcome is in the returned body's "status".
  static json RunJob(const std::string& job) {
    Reply r = Call("POST", "/api/v1/jobs/" + job + "/run", admin_);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON();
  }

  // Reads the whole shared log on every call. Lines that do not parse are discarded, because parse
  // is called without exceptions. The log grows across tests, so callers compare counts or take
  // the last entry.
  static std::vector<json> ToolCalls(const std::string& tool) {
    std::vector<json> out;
    std::ifstream in(ToolLog());
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("tool", "") == tool) out.push_back(j);
    }
    return out;
  }

  static inline fs::path* dir_ = nullptr;
  static inline quarvel_testing::Peer peer_;
  static inline int port_ = 0;
  static inline int starts_ = 0;
  static inline pid_t pid_ = -1;
  static inline std::string admin_, other_, qfield_, destination_;
};

TEST_F(SyncE2E, QFieldCloudProjectsAndInspection) {
  // The reply must drop the entry without an id, ignore the text line printed before the JSON, and
  // build namespace and path from the owner's username.
  Reply list = Call("POST", "/api/v1/sources/" + qfield_ + "/projects", admin_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.JSON()["projects"],
            json::parse(R"([{"id": "proj-1", "name": "Field survey", "namespace": "ana",
                             "path": "ana/Field survey"}])"));
  Reply info = Call("POST", "/api/v1/sources/" + qfield_ + "/inspect-project", admin_,
                    json{{"project_id", "proj-1"}}.dump());
  ASSERT_EQ(info.status, 200) << info.body;
  ASSERT_EQ(info.JSON()["geopackages"].size(), 1u);
  EXPECT_EQ(info.JSON()["geopackages"][0]["path"], "survey.gpkg");
  // Only the change token's length, 32 characters, is checked.
  EXPECT_EQ(info.JSON()["change_token"].get<std::string>().size(), 32u);
  // The last qfieldcloud-cli call is list-files, and its -U argument carries the URL with a
  // trailing slash added.
  const json call = ToolCalls("qfieldcloud-cli").back();
  EXPECT_EQ(call["argv"], json::parse(R"(["--json", "-U", "http://127.0.0.1:9/api/v1/", "-u", "ana",
                                          "list-files", "proj-1"])"));
  // Another user sees no such source.
  EXPECT_EQ(Call("POST", "/api/v1/sources/" + qfield_ + "/projects", other_).status, 404);
}

TEST_F(SyncE2E, NonProjectSourcesAndRefusedServiceAddresses) {
  // A plain PostGIS source offers no projects. Both project routes answer 400, and the details
  // name the source's type.
  json pg = Connection();
  const std::string pg_source = Created(Call("POST", "/api/v1/sources", admin_,
                                             json{{"name", "Plain DB"}, {"type", "postgis"}, {"configuration", pg}}.dump()));
  Reply projects = Call("POST", "/api/v1/sources/" + pg_source + "/projects", admin_);
  EXPECT_EQ(projects.status, 400);
  EXPECT_EQ(projects.JSON()["error"]["code"], "invalid_source");
  EXPECT_EQ(projects.JSON()["error"]["details"]["type"], "postgis");
  EXPECT_EQ(Call("POST", "/api/v1/sources/" + pg_source + "/inspect-project", admin_).status, 400);
  // A sync job whose source is PostGIS is refused with feature_disabled.
  Reply job = Call("POST", "/api/v1/jobs", admin_, SyncJob("db sync", pg_source, json::object(), "x").dump());
  EXPECT_EQ(job.status, 403) << job.body;
  EXPECT_EQ(job.JSON()["error"]["code"], "feature_disabled");

  // The source is stored even though its URL is a link-local address; the refusal comes only when
  // the address is used.
  const std::string metadata = Created(Call("POST", "/api/v1/sources", admin_,
                                            json{{"name", "Metadata"}, {"type", "qfieldcloud"},
                                                 {"configuration", {{"url", "http://169.254.169.254/api/"},
                                                                    {"username", "ana"},
                                                                    {"password", kQFieldPassword}}}}.dump()));
  // An unchanged call count shows that the address was refused before qfieldcloud-cli was run.
  const size_t before = ToolCalls("qfieldcloud-cli").size();
  Reply refused = Call("POST", "/api/v1/sources/" + metadata + "/projects", admin_);
  EXPECT_EQ(refused.JSON()["error"]["code"], "url_not_allowed") << refused.body;
  EXPECT_EQ(ToolCalls("qfieldcloud-cli").size(), before);
}

TEST_F(SyncE2E, OneWayJobLifecycle) {
  // The first run loads the two-point remote into schema field. The second run finds nothing new
  // and reports "unchanged".
  const std::string job = Created(Call("POST", "/api/v1/jobs", admin_,
                                       SyncJob("survey", qfield_, {{"project_id", "proj-1"}, {"gpkg", "survey.gpkg"}},
                                               "field").dump()));
  json first = RunJob(job);
  ASSERT_EQ(first["status"], "succeeded") << first.dump();
  EXPECT_EQ(first["result"]["outcome"], "initialized");
  EXPECT_EQ(Psql("SELECT count(*) FROM field.points"), "2\n");
  json second = RunJob(job);
  EXPECT_EQ(second["result"]["outcome"], "unchanged") << second.dump();

  // The remote now holds three points, so the next run syncs. Its previous token must equal the
  // first run's token, because the "unchanged" run in between kept that token.
  MakeRemote(3);
  json third = RunJob(job);
  ASSERT_EQ(third["status"], "succeeded") << third.dump();
  EXPECT_EQ(third["result"]["outcome"], "synced");
  EXPECT_EQ(third["result"]["previous_change_token"], first["result"]["change_token"]);
  EXPECT_EQ(Psql("SELECT count(*) FROM field.points"), "3\n");

  // The files of the state directory.
  Reply files = Call("GET", "/api/v1/jobs/" + job + "/sync/files", admin_);
  // Each listed file maps its id to its name, and the test looks for the ids "current" and
  // "previous".
  ASSERT_EQ(files.status, 200) << files.body;
  std::map<std::string, std::string> names;
  const json listed = files.JSON()["files"];
  for (const json& f : listed) names[f["id"].get<std::string>()] = f["name"].get<std::string>();
  EXPECT_EQ(names["current"], "survey.gpkg");
  EXPECT_EQ(names["previous"], "survey.previous.gpkg");
  // The four files are the current and previous GeoPackages plus map.qgs and photo.jpg.
  EXPECT_EQ(names.size(), 4u) << files.body;  // and map.qgs, photo.jpg
  Reply current = Call("GET", "/api/v1/jobs/" + job + "/sync/files/current/download", admin_);
  ASSERT_EQ(current.status, 200);
  EXPECT_EQ(current.Header("Content-Type"), "application/geopackage+sqlite3");
  EXPECT_EQ(current.Header("Content-Disposition"), "attachment; filename=\"survey.gpkg\"");
  EXPECT_EQ(current.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(current.body, quarvel_testing::ReadFile(Remote() / "survey.gpkg"));
  // A file id containing an encoded "../" must not reach files outside the listed ones.
  EXPECT_EQ(Call("GET", "/api/v1/jobs/" + job + "/sync/files/..%2Fstate.json/download", admin_).status, 404);
  // bob gets 404 on both the file list and the reset, as if the job did not exist.
  EXPECT_EQ(Call("GET", "/api/v1/jobs/" + job + "/sync/files", other_).status, 404);
  EXPECT_EQ(Call("POST", "/api/v1/jobs/" + job + "/sync/reset", other_).status, 404);

  // Reset: the next run copies in full into the schema as it stands.
  EXPECT_EQ(Call("POST", "/api/v1/jobs/" + job + "/sync/reset", admin_).status, 200);
  // After the reset, the next run starts over as a full copy.
  EXPECT_EQ(RunJob(job)["result"]["outcome"], "initialized");

  // Reinitialise: the schema must be confirmed exactly.
  Reply mismatch = Call("POST", "/api/v1/jobs/" + job + "/sync/reinitialize", admin_,
                        json{{"confirm_schema", "Field"}}.dump());
  // "Field" does not match "field" exactly, so the request is refused. The details give the
  // expected name, and the table still holds three rows.
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(mismatch.JSON()["error"]["details"], (json{{"schema", "field"}}));
  EXPECT_EQ(Psql("SELECT count(*) FROM field.points"), "3\n");
  // With the exact name, the schema is dropped and the state directory is emptied.
  Reply done = Call("POST", "/api/v1/jobs/" + job + "/sync/reinitialize", admin_,
                    json{{"confirm_schema", "field"}}.dump());
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.JSON(), json::parse(R"({"ok": true, "schema": "field"})"));
  EXPECT_EQ(Psql("SELECT count(*) FROM information_schema.schemata WHERE schema_name = 'field'"), "0\n");
  EXPECT_EQ(Call("GET", "/api/v1/jobs/" + job + "/sync/files", admin_).JSON()["files"], json::array());

  // What the tools were given.
  for (const char* tool : {"qfieldcloud-cli", "geodiff"}) {
    // Checks every call logged so far across the suite, including calls made by earlier tests.
    for (const json& call : ToolCalls(tool)) {
      const std::string argv = call["argv"].dump();
      EXPECT_EQ(argv.find(kQFieldPassword), std::string::npos) << argv;
      EXPECT_EQ(argv.find(peer_.password()), std::string::npos) << argv;
      // The server was started with these variables, and none of them may appear in a tool's
      // environment.
      for (const char* withheld : {"MIRELO_SECRET_KEY", "MIRELO_SMTP_PASSWORD", "MIRELO_BOOTSTRAP_ADMIN_PASSWORD"}) {
        EXPECT_FALSE(call["env"].contains(withheld)) << tool;
      }
    }
  }
  // The database password reaches the geodiff copy only through PGPASSWORD. The loop keeps only
  // the last copy call's result.
  bool copied_with_password = false;
  for (const json& call : ToolCalls("geodiff")) {
    if (call["argv"][0] == "copy") copied_with_password = call["env"].value("PGPASSWORD", "") == peer_.password();
  }
  EXPECT_TRUE(copied_with_password);
}

TEST_F(SyncE2E, FailuresCarryMaskedDetails) {
  // The database password is wrong: GeoDiff's load fails, and its words
  // come back with the password masked.
  json bad = Connection();
  // With this password, the geodiff load fails inside ogr2ogr, and ogr2ogr's error text reaches
  // stderr.
  bad["password"] = "wrong-db-pass-99";
  bad["schema"] = "public";
  const std::string dest = Created(Call("POST", "/api/v1/destinations", admin_,
                                        json{{"name", "Bad DB"}, {"type", "postgis"}, {"configuration", bad}}.dump()));
  json body = SyncJob("bad db", qfield_, {{"project_id", "proj-1"}, {"gpkg", "survey.gpkg"}}, "field_bad");
  body["destination_id"] = dest;
  const std::string job = Created(Call("POST", "/api/v1/jobs", admin_, body.dump()));
  json run = RunJob(job);
  ASSERT_EQ(run["status"], "failed") << run.dump();
  EXPECT_EQ(run["error"]["code"], "sync_failed");
  // The run's JSON must not contain the wrong password anywhere.
  EXPECT_EQ(run.dump().find("wrong-db-pass-99"), std::string::npos);
}

TEST_F(SyncE2E, MerginTwoWayRuns) {
  // The Mergin module accepts this password and lists one project.
  const std::string source = Created(Call("POST", "/api/v1/sources", admin_,
                                          json{{"name", "Mergin"}, {"type", "merginmaps"},
                                               {"configuration", {{"url", "http://127.0.0.1:9"}, {"username", "ana"},
                                                                  {"password", kMerginPassword}}}}.dump()));
  Reply list = Call("POST", "/api/v1/sources/" + source + "/projects", admin_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.JSON()["projects"].size(), 1u);
  const std::string job = Created(Call("POST", "/api/v1/jobs", admin_,
                                       SyncJob("two way", source,
                                               {{"project_path", "ana/field"}, {"gpkg", "survey.gpkg"},
                                                {"direction", "bidirectional"}},
                                               "field2").dump()));
  // The first run reports VERSION's "v1" as its change token, and schema field2 must exist
  // afterwards.
  json first = RunJob(job);
  ASSERT_EQ(first["status"], "succeeded") << first.dump();
  EXPECT_EQ(first["result"]["outcome"], "initialized");
  EXPECT_EQ(first["result"]["change_token"], "v1");
  EXPECT_EQ(Psql("SELECT count(*) FROM information_schema.schemata WHERE schema_name = 'field2'"), "1\n");
  json second = RunJob(job);
  EXPECT_EQ(second["result"]["outcome"], "synced") << second.dump();

  // Exactly two db-sync calls are expected, so no earlier test may have run it.
  std::vector<json> runs = ToolCalls("dbsync");
  ASSERT_EQ(runs.size(), 2u);
  // The first call's argv is the config path plus --single-run. The second call adds --skip-init
  // as a third argument.
  const std::string config = runs[0]["argv"][0];
  EXPECT_EQ(runs[0]["argv"].size(), 2u);
  EXPECT_EQ(runs[1]["argv"][2], "--skip-init");
  // The config holds the password, is written with mode 0600, and names field2 as the modified
  // schema and field2_base as the base.
  EXPECT_EQ(runs[0]["mode"], "0o600");
  EXPECT_EQ(runs[0]["modified"], "field2");
  EXPECT_EQ(runs[0]["base"], "field2_base");
  EXPECT_EQ(runs[0]["project"], "ana/field");
  EXPECT_TRUE(runs[0]["password_ok"]);
  EXPECT_TRUE(runs[0]["conn_has_password"]);
  // The password reaches the Mergin tool through MERGIN_PASSWORD and the config file, and never
  // through argv.
  EXPECT_EQ(runs[0]["env"]["MERGIN_PASSWORD"], kMerginPassword);
  EXPECT_FALSE(runs[0]["env"].contains("MIRELO_SECRET_KEY"));
  // The config file must be gone once the run ends.
  EXPECT_EQ(runs[0]["argv"].dump().find(kMerginPassword), std::string::npos);
  EXPECT_FALSE(fs::exists(config));

  // While the marker file exists, the db-sync script prints the password and fails. The marker is
  // removed straight after the run so that later runs are not affected.
  WriteText(*dir_ / "dbsync.fail", "");
  json failed = RunJob(job);
  fs::remove(*dir_ / "dbsync.fail");
  ASSERT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"]["message"], "Mergin Maps two-way sync failed.");
  // The password printed by the tool comes back masked as "***", and the config is removed even
  // after a failure.
  EXPECT_EQ(failed["error"]["details"]["detail"], "db-sync failed for ***");
  EXPECT_FALSE(fs::exists(config));
}

// Last: restarts the server with QFieldCloud sync switched off.
TEST_F(SyncE2E, ZzSwitchedOff) {
  // The job is created while sync is still on. Then the server is restarted with QFieldCloud sync
  // switched off.
  const std::string job = Created(Call("POST", "/api/v1/jobs", admin_,
                                       SyncJob("later off", qfield_, {{"project_id", "proj-1"}, {"gpkg", "survey.gpkg"}}, "field_off").dump()));
  quarvel_testing::StopServer(pid_);
  Start({{"MIRELO_QFIELD_SYNC_ENABLED", "false"}});
  ASSERT_GT(pid_, 0);
  // admin_ is refreshed with a new sign-in against the restarted server.
  admin_ = SignIn(kAdmin, kPassword);
  Reply projects = Call("POST", "/api/v1/sources/" + qfield_ + "/projects", admin_);
  // Listing projects now answers 403, and running the job created earlier fails with
  // feature_disabled.
  EXPECT_EQ(projects.status, 403);
  EXPECT_EQ(projects.JSON()["error"]["message"], "This Sync Source is not enabled.");
  json run = RunJob(job);
  EXPECT_EQ(run["status"], "failed");
  EXPECT_EQ(run["error"]["code"], "feature_disabled");
}

}  // namespace
