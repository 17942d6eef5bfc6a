// The providers and tool wrappers through the runtime's exec hook: the
// command lines they build, and how canned tool output reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <deque>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "sync/engine.h"
#include "sync/test_support.h"

namespace mirelo::sync {
namespace {

using nlohmann::json;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

// One call recorded by the exec hook: the working directory, the executable, the arguments and the
// extra environment.
struct Call {
  std::string dir, exe;
  std::vector<std::string> args, env;
};

// Answers runs from a queue of canned outputs and records each call.
class CannedTools {
 public:
  // Only the QFieldCloud CLI is given a path. The other tools keep their bare names, so tests can
  // expect "python3" or "dbsync_daemon.py".
  CannedTools() {
    rt_ = std::make_shared<Runtime>();
    rt_->qfield_cli = "/opt/q/qfieldcloud-cli";
    // The hook captures this, so the runtime reports into this object. The call is recorded and
    // shown to on_call before it is answered. An empty queue answers with a default ToolRun,
    // meaning exit 0 with no error.
    rt_->exec = [this](const ctx::Context&, const std::string& dir, const std::string& exe,
                       const std::vector<std::string>& args, const std::vector<std::string>& env) {
      calls.push_back({dir, exe, args, env});
      if (on_call) on_call(calls.back());
      if (answers.empty()) return ToolRun{};
      ToolRun r = answers.front();
      answers.pop_front();
      return r;
    };
  }
  // A nonzero code adds an uncoded "exit status N" error, as a failed process would. A zero code
  // is a success even when stderr has text.
  void Answer(std::string out, std::string err = "", int code = 0) {
    ToolRun r{{std::move(out), std::move(err), code}, std::nullopt};
    if (code != 0) r.error = encerr::Error("exit status " + std::to_string(code));
    answers.push_back(std::move(r));
  }
  std::shared_ptr<const Runtime> rt() const { return rt_; }

  std::vector<Call> calls;
  std::deque<ToolRun> answers;
  std::function<void(const Call&)> on_call;

 private:
  std::shared_ptr<Runtime> rt_;
};

// Matches a substring in any argument, so it finds a flag or a password that is embedded in a
// longer argument.
bool HasArg(const Call& c, std::string_view needle) {
  for (const std::string& a : c.args) {
    if (a.find(needle) != std::string::npos) return true;
  }
  return false;
}

// A single background context built once and reused by every test.
const ctx::Context& Bg() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

// Text before the JSON array is skipped, and the entry without an id or uuid is dropped, which
// leaves 2 of 3 projects. Trailing slashes collapse to one, and the password travels only in the
// environment, never in the arguments.
TEST(QFieldCloudTest, CommandLineCarriesNoPassword) {
  CannedTools tools;
  tools.Answer(R"(Projects:
[{"id": "p1", "name": "Field", "owner": {"username": "ana"}}, {"uuid": "p2", "title": "T"}, {"name": "no id"}])");
  auto provider = NewQFieldCloudProvider(tools.rt());
  Result<std::vector<Project>> got = provider->ListProjects(Bg(), {"https://qfc.example///", "ana", "secret-pw"});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].path, "ana/Field");
  EXPECT_EQ((*got)[1].name, "T");
  const Call& c = tools.calls[0];
  EXPECT_EQ(c.exe, "/opt/q/qfieldcloud-cli");
  EXPECT_EQ(c.args, (std::vector<std::string>{"--json", "-U", "https://qfc.example/", "-u", "ana", "list-projects"}));
  EXPECT_EQ(c.env, (std::vector<std::string>{"QFIELDCLOUD_URL=https://qfc.example/", "QFIELDCLOUD_USERNAME=ana",
                                             "QFIELDCLOUD_PASSWORD=secret-pw"}));
  // A blank URL is the public service.
  tools.Answer("[]");
  ASSERT_TRUE(provider->ListProjects(Bg(), {"", "ana", "pw"}));
  EXPECT_EQ(tools.calls[1].args[2], "https://app.qfield.cloud/api/v1/");
}

// Exit 0 with empty stdout but text on stderr is still a failure, and the details carry masked
// stderr, exit_code 0 and the executable. Exit 0 with a 403 message on stdout also fails with that
// text as detail. A nonzero exit gives sync_failed.
TEST(QFieldCloudTest, ZeroExitFailuresAndDetails) {
  CannedTools tools;
  auto provider = NewQFieldCloudProvider(tools.rt());
  tools.Answer("", "login failed for secret-pw");
  Result<std::vector<Project>> quiet = provider->ListProjects(Bg(), {"", "ana", "secret-pw"});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message(), "QFieldCloud projects could not be listed.");
  json d = quiet.error().details();
  EXPECT_EQ(d["detail"], "login failed for ***");
  EXPECT_EQ(d["stderr"], "login failed for ***");
  EXPECT_EQ(d["exit_code"], 0);
  EXPECT_EQ(d["executable"], "/opt/q/qfieldcloud-cli");
  EXPECT_FALSE(d.dump().find("secret-pw") != std::string::npos);

  tools.Answer(R"(Requested "list" and got "403 Forbidden")");
  Result<std::vector<Project>> refused = provider->ListProjects(Bg(), {"", "ana", "pw"});
  EXPECT_EQ(refused.error().details()["detail"], R"(Requested "list" and got "403 Forbidden")");

  tools.Answer("", "Traceback ...", 1);
  Result<std::vector<Project>> failed = provider->ListProjects(Bg(), {"", "ana", "pw"});
  EXPECT_EQ(failed.error().code(), "sync_failed");
  EXPECT_EQ(failed.error().details()["exit_code"], 1);
}

// The project id is trimmed before it becomes the last argument. The single listed GeoPackage,
// matched regardless of extension case, gives its md5sum as the token, while the second listing
// produces the missing-checksum error.
TEST(QFieldCloudTest, ChangeTokenIsTheChosenGeoPackagesChecksum) {
  CannedTools tools;
  auto provider = NewQFieldCloudProvider(tools.rt());
  source::ProjectResource res;
  res.project_id = " p1 ";
  tools.Answer(R"([{"name": "data/Survey.GPKG", "md5sum": "abc", "sha256": "def", "size": 10}, {"name": "a.qgs"}])");
  Result<std::string> token = provider->ChangeToken(Bg(), {}, res);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "abc");
  EXPECT_EQ(tools.calls[0].args.back(), "p1");
  tools.Answer(R"([{"name": "a.gpkg", "md5": "1"}, {"name": "b.gpkg", "md5": "2"}])");
  EXPECT_EQ(provider->ChangeToken(Bg(), {}, res).error().message(),
            "The selected GeoPackage has no remote checksum.");
  EXPECT_EQ(provider->InspectProject(Bg(), {}, {}).error().message(), "A QFieldCloud project is required.");
}

// The first run uses --filter and fails, so the download is retried once without it. The second
// failure's masked stderr becomes the detail, exactly two calls are made, and the retry runs in
// the target directory.
TEST(QFieldCloudTest, FilteredDownloadRetriedOnceWithoutFilter) {
  ScratchDir dir;
  CannedTools tools;
  auto provider = NewQFieldCloudProvider(tools.rt());
  source::ProjectResource res;
  res.project_id = "p1";
  res.gpkg = "survey.gpkg";
  tools.Answer("", "unknown option --filter", 2);
  tools.Answer("", "second failure pw-1234", 1);
  Result<DownloadResult> failed = provider->Download(Bg(), {"", "ana", "pw-1234"}, res, dir / "project");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "The QFieldCloud project could not be downloaded.");
  EXPECT_EQ(failed.error().details()["detail"], "second failure ***");
  ASSERT_EQ(tools.calls.size(), 2u);
  EXPECT_TRUE(HasArg(tools.calls[0], "--filter"));
  EXPECT_FALSE(HasArg(tools.calls[1], "--filter"));
  EXPECT_EQ(tools.calls[1].dir, dir / "project");

  // Downloaded, but not the wanted GeoPackage.
  tools.calls.clear();
  // Makes every run drop other.gpkg into its directory, so the download succeeds but the selected
  // file is missing.
  tools.on_call = [&](const Call& c) { WriteFile(c.dir + "/other.gpkg", "x"); };
  tools.Answer("done");
  Result<DownloadResult> absent = provider->Download(Bg(), {}, res, dir / "project2");
  EXPECT_EQ(absent.error().message(), "The selected GeoPackage was not found after download.");
  EXPECT_EQ(absent.error().details()["gpkg"], "survey.gpkg");
}

// The log line before the JSON is skipped. The null entry and the nameless entry are dropped, and
// an empty id and path fall back to namespace/name. The interpreter keeps its bare name, and the
// password never appears in the arguments.
TEST(MerginTest, ListingAndInspection) {
  CannedTools tools;
  auto provider = NewMerginProvider(tools.rt());
  tools.Answer(R"(warming up
[{"id": "", "name": "field", "namespace": "ana", "path": "", "version": "v3"}, null, {"name": "", "path": ""}])");
  Result<std::vector<Project>> list = provider->ListProjects(Bg(), {"", "ana", "mpw-123"});
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].path, "ana/field");
  EXPECT_EQ((*list)[0].id, "ana/field");
  const Call& c = tools.calls[0];
  EXPECT_EQ(c.exe, "python3");
  EXPECT_EQ(c.args[0], "-c");
  EXPECT_EQ(c.env[0], "MERGIN_URL=https://app.merginmaps.com/");
  EXPECT_FALSE(HasArg(c, "mpw-123"));

  // When a bracketed log line comes before the array, the listing is reported as not valid JSON.
  tools.Answer("[log] x\n[1]");
  EXPECT_EQ(provider->ListProjects(Bg(), {}).error().message(), "Mergin Maps project listing was not valid JSON.");

  source::ProjectResource res;
  res.project_name = "ana/field";
  // The version becomes the change token. Only the GeoPackage, matched regardless of case, is
  // listed, with its checksum, and the project name is the last environment entry.
  tools.Answer(R"({"id": "u1", "name": "field", "version": "v7",
                   "files": [{"path": "Survey.GPKG", "checksum": "c1", "size": 5}, {"path": "a.qgz"}]})");
  Result<ProjectInfo> info = provider->InspectProject(Bg(), {}, res);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->change_token, "v7");
  ASSERT_EQ(info->geopackages.size(), 1u);
  EXPECT_EQ(info->geopackages[0].checksum, "c1");
  EXPECT_EQ(tools.calls.back().env.back(), "MERGIN_PROJECT=ana/field");
  tools.Answer(R"({"version": ""})");
  EXPECT_EQ(provider->ChangeToken(Bg(), {}, res).error().message(), "The Mergin Maps project has no remote version.");
}

// Copy with no password passes no environment at all, while Apply with a password passes
// PGPASSWORD and masks it in the detail. A missing or 7-byte changeset counts as empty without any
// run. An 8-byte one is summarised, and one insert, or a failed summary, means not empty.
TEST(GeoDiffTest, CommandLinesAndChangesetSizes) {
  ScratchDir dir;
  CannedTools tools;
  auto geodiff = NewGeoDiff(tools.rt());
  ASSERT_TRUE(geodiff->Copy(Bg(), "/s/current.gpkg", "host='db'", "field", ""));
  EXPECT_EQ(tools.calls[0].args, (std::vector<std::string>{"copy", "--driver-1", "sqlite", "", "--driver-2",
                                                           "postgres", "host='db'", "/s/current.gpkg", "field"}));
  EXPECT_TRUE(tools.calls[0].env.empty());
  tools.Answer("", "bad login pgpw-9", 1);
  Status applied = geodiff->Apply(Bg(), "host='db'", "field", "/s/c.diff", "pgpw-9");
  EXPECT_EQ(applied.error().details()["detail"], "bad login ***");
  EXPECT_EQ(tools.calls[1].env, std::vector<std::string>{"PGPASSWORD=pgpw-9"});
  EXPECT_EQ(tools.calls[1].args, (std::vector<std::string>{"apply", "--driver", "postgres", "host='db'", "field",
                                                           "/s/c.diff"}));

  tools.calls.clear();
  EXPECT_TRUE(*geodiff->EmptyChangeset(Bg(), dir / "missing.diff"));
  WriteFile(dir / "seven.diff", "1234567");
  EXPECT_TRUE(*geodiff->EmptyChangeset(Bg(), dir / "seven.diff"));
  EXPECT_TRUE(tools.calls.empty());
  WriteFile(dir / "eight.diff", "12345678");
  tools.Answer(R"({"geodiff_summary": [{"table": "t", "insert": 1, "update": 0, "delete": 0}]})");
  EXPECT_FALSE(*geodiff->EmptyChangeset(Bg(), dir / "eight.diff"));
  EXPECT_EQ(tools.calls[0].args, (std::vector<std::string>{"as-summary", dir / "eight.diff"}));
  tools.Answer("", "crash", 1);
  EXPECT_FALSE(*geodiff->EmptyChangeset(Bg(), dir / "eight.diff"));
}

TEST(SchemaAdminTest, NamesCheckedBeforeAnyRunAndPrivilegeFailures) {
  CannedTools tools;
  auto schema = NewSchemaAdmin(tools.rt());
  // Each of these names is refused as invalid_destination: a pg_ prefix, information_schema, a
  // hyphen, the empty name, and the 64-character name below. No process is started for any of
  // them.
  for (const char* bad : {"pg_data", "information_schema", "with-hyphen", ""}) {
    EXPECT_EQ(schema->CreateSchema(Bg(), "c", bad, "").error().code(), "invalid_destination") << bad;
  }
  EXPECT_EQ(schema->CreateSchema(Bg(), "c", std::string(64, 'a'), "").error().code(), "invalid_destination");
  EXPECT_TRUE(tools.calls.empty());

  // The upper-case privilege text still matches, which turns the failure into postgis_failed. A
  // blank password adds no PGPASSWORD entry.
  tools.Answer("", "psycopg2.errors.InsufficientPrivilege: MUST BE OWNER of database", 1);
  Status denied = schema->CreateSchema(Bg(), "host='db'", "field", "");
  EXPECT_EQ(denied.error().code(), "postgis_failed");
  EXPECT_EQ(tools.calls[0].env, (std::vector<std::string>{"MIRELO_SCHEMA=field", "MIRELO_PG_CONN=host='db'"}));
  // Exit 2 with no privilege phrase keeps the generic message. With a password, PGPASSWORD is the
  // first environment entry.
  tools.Answer("", "", 2);
  Status other = schema->CreateSchema(Bg(), "c", "field", "pw12");
  EXPECT_EQ(other.error().message(), "Cannot create schema \"field\".");
  EXPECT_EQ(tools.calls[1].env[0], "PGPASSWORD=pw12");

  tools.Answer("1\n");
  EXPECT_TRUE(*schema->SchemaExists(Bg(), "c", "field", ""));
  tools.Answer("yes");
  EXPECT_FALSE(*schema->SchemaExists(Bg(), "c", "field", ""));
}

// The password holds a quote, a backslash and a newline to exercise escaping. The work directory
// is the config file's parent.
DBSyncConfig SampleConfig(const std::string& path) {
  DBSyncConfig c;
  c.work_dir = std::filesystem::path(path).parent_path().string();
  c.config_path = path;
  c.username = "ana";
  c.password = "p\"a\\ss\nword";
  c.project = "ana/field";
  c.gpkg = "survey.gpkg";
  c.conn_info = "host='db' password='x'";
  c.modified = "field";
  c.base = "field_base";
  return c;
}

// The blank URL becomes the default address without a trailing slash, the blank GeoDiff becomes
// "geodiff", and the password is written escaped.
TEST(DBSyncTest, GoldenConfiguration) {
  EXPECT_EQ(DBSyncYAML(SampleConfig("/s/work/config.yaml")),
            "geodiff_exe: \"geodiff\"\n"
            "mergin:\n"
            "  url: \"https://app.merginmaps.com\"\n"
            "  username: \"ana\"\n"
            "  password: \"p\\\"a\\\\ss\\nword\"\n"
            "init_from: gpkg\n"
            "connections:\n"
            "  - driver: postgres\n"
            "    conn_info: \"host='db' password='x'\"\n"
            "    modified: field\n"
            "    base: field_base\n"
            "    mergin_project: \"ana/field\"\n"
            "    sync_file: \"survey.gpkg\"\n"
            "daemon:\n"
            "  sleep_time: 3600\n");
}

// on_call records the config file's mode while the tool runs, which proves the file exists at 0600
// during the run and is removed afterwards. The third case sets both flags, so --force-init wins,
// and its exit 1 makes the run fail.
TEST(DBSyncTest, FlagsAndConfigurationFileLifetime) {
  ScratchDir dir;
  CannedTools tools;
  tools.rt();
  auto dbsync = NewDBSync(tools.rt());
  const std::string path = dir / "work/config.yaml";
  int mode = 0;
  tools.on_call = [&](const Call&) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  };
  struct Case {
    bool skip, force;
    std::vector<std::string> tail;
    int code;
  } cases[] = {{false, false, {}, 0}, {true, false, {"--skip-init"}, 0}, {true, true, {"--force-init"}, 1}};
  for (const Case& c : cases) {
    DBSyncConfig cfg = SampleConfig(path);
    cfg.skip_init = c.skip;
    cfg.force_init = c.force;
    // The failure text contains the password, so the check below shows it is masked in the detail.
    tools.Answer("", "sync failed for " + cfg.password, c.code);
    Status st = dbsync->SingleRun(Bg(), cfg);
    EXPECT_EQ(bool(st), c.code == 0);
    std::vector<std::string> want{"dbsync_daemon.py", path, "--single-run"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(tools.calls.back().args, want);
    EXPECT_EQ(tools.calls.back().dir, dir / "work");
    EXPECT_EQ(mode, 0600);
    EXPECT_FALSE(std::filesystem::exists(path));
    if (!st) {
      EXPECT_EQ(st.error().message(), "Mergin Maps two-way sync failed.");
      EXPECT_EQ(st.error().details()["detail"].get<std::string>().find("word"), std::string::npos);
    }
  }
  // A blank config path is refused before anything is written or run.
  DBSyncConfig blank = SampleConfig(" ");
  EXPECT_EQ(dbsync->SingleRun(Bg(), blank).error().message(), "db-sync configuration path is missing.");
}

TEST(ServiceURLCheckTest, RefusedURLRunsNoTool) {
  CannedTools tools;
  // const is cast away so the refusing hook is set on the same runtime that every provider shares.
  auto rt = std::const_pointer_cast<Runtime>(tools.rt());
  rt->check_url = [](const ctx::Context&, std::string_view) -> Status {
    return Fail(encerr::Error::New("url_not_allowed", "The service URL is not allowed."));
  };
  EXPECT_EQ(NewQFieldCloudProvider(rt)->ListProjects(Bg(), {"http://169.254.169.254/", "a", "b"}).error().code(),
            "url_not_allowed");
  EXPECT_EQ(NewMerginProvider(rt)->ListProjects(Bg(), {"http://169.254.169.254/", "a", "b"}).error().code(),
            "url_not_allowed");
  ScratchDir dir;
  DBSyncConfig cfg = SampleConfig(dir / "config.yaml");
  cfg.url = "http://169.254.169.254/";
  // The refused URL still leaves no config file behind, and no tool was called by any provider.
  EXPECT_EQ(NewDBSync(rt)->SingleRun(Bg(), cfg).error().code(), "url_not_allowed");
  EXPECT_FALSE(std::filesystem::exists(dir / "config.yaml"));
  EXPECT_TRUE(tools.calls.empty());
}

}  // namespace
}  // namespace mirelo::sync
