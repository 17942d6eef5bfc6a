// The remote import frame: a failed import that leaves no recorded job or
// loses its error, a seed origin kept or dropped wrongly, empty datasets let
// through, scratch directories shared between callers or left behind, and
// tools routed to the wrong runtime call or handed credentials they must
// not see.
#include "jobs/remote_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gdal/fake_engine.h"
#include "gdal/inspection.h"
#include "gdal/runtime.h"
#include "importers/url.h"
#include "jobs/intake.h"
#include "jobs/test_env.h"

namespace mirelo::jobs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds a successful outcome whose dataset sits at path. An empty kind also leaves the origin url
// blank; that is the case where the frame keeps the seed origin.
importers::Outcome Found(std::string kind, std::string path) {
  importers::Result r;
  r.origin.url = kind.empty() ? "" : "https://adapter.example/t";
  r.origin.kind = std::move(kind);
  r.info = std::make_shared<dataset::Info>();
  r.info->source_path = std::move(path);
  return importers::Outcome::Success(std::move(r));
}

// The expected recording of one adapter outcome. origin_kind is what the stored job ends with,
// which is the seed's kind unless the adapter origin carried a kind of its own.
struct FrameCase {
  const char* name;
  importers::Outcome outcome;
  const char* status;
  const char* job_error;       // the code recorded on the job; "" for none
  const char* returned_error;  // the text returned; "" for none
  const char* origin_kind;
};

// Each outcome must end as a stored job with a job.json in the directory handed to the step,
// whether it failed or not.
TEST(RemoteImportFrameTest, AdapterOutcomesBecomeRecordedJobs) {
  testing::ServiceFixture env;
  const std::string in = "/input/t.gpkg";
  // The blank-path case still ends with kind postgis, because the adapter origin replaces the seed
  // before the dataset is checked. The plain failure is recorded as internal_error on the job,
  // while the caller gets the uncoded text back.
  const FrameCase cases[] = {
      {"adapter origin replaces the seed", Found("postgis", in), kStatusUploaded, "", "",
       "postgis"},
      {"origin without a kind keeps the seed", Found("", in), kStatusUploaded, "", "", "seed"},
      {"no dataset", importers::Outcome::Success(importers::Result{}), kStatusFailed,
       "invalid_source", "The source could not be imported.", "seed"},
      {"blank dataset path", Found("postgis", "  "), kStatusFailed, "invalid_source",
       "The source could not be imported.", "postgis"},
      {"coded failure", importers::Outcome::Failure(encerr::Error::New("db_failed", "No.")),
       kStatusFailed, "db_failed", "No.", "seed"},
      {"plain failure", importers::Outcome::Failure(encerr::Error("dial tcp: refused")),
       kStatusFailed, "internal_error", "dial tcp: refused", "seed"},
  };
  // The seed carries both a kind and a url, so a kept seed can be told from a partly merged one.
  dataset::Origin seed;
  seed.kind = "seed";
  seed.url = "https://seed.example/x";
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen_dir;
    JobOutcome out = env.svc->remote().CreateFromAdapter(
        Call(),
        [&](const std::string& dir) {
          // The directory is saved so the job's dir and source_path can be compared with what the
          // frame actually handed out.
          seen_dir = dir;
          importers::Outcome o = c.outcome;
          // Only a path equal to in is prefixed with the job directory. For example, "/d/j1" gives
          // "/d/j1/input/t.gpkg". The "  " path is left as it is and must still fail as
          // invalid_source.
          if (o.result && o.result->info && o.result->info->source_path == in) {
            o.result->info->source_path = dir + in;
          }
          return o;
        },
        seed);
    ASSERT_TRUE(out.job);
    Job job = Service::Snapshot(*out.job);
    EXPECT_EQ(job.status, c.status);
    EXPECT_EQ(job.dir, seen_dir);
    EXPECT_EQ(job.origin.kind, c.origin_kind);
    // The url is compared only when the seed is kept, because Found sets its own url whenever it
    // has a kind.
    if (std::string(c.origin_kind) == "seed") {
      EXPECT_EQ(job.origin.url, seed.url);
    }
    if (*c.returned_error == '\0') {
      EXPECT_FALSE(out.error);
      EXPECT_EQ(job.source_path, seen_dir + in);
      EXPECT_TRUE(job.input);
    } else {
      ASSERT_TRUE(out.error);
      // Returned as the materialisation gave it; only the job holds the
      // coded form.
      EXPECT_EQ(out.error->Text(), c.returned_error);
      // A coded error is found only where the case built one (db_failed, or invalid_source from
      // the frame). The plain failure stays uncoded in what is returned, and internal_error exists
      // only on the job.
      EXPECT_EQ(encerr::As(*out.error).has_value(), std::string(c.job_error) != "internal_error");
      ASSERT_TRUE(job.error);
      EXPECT_EQ(job.error->code(), c.job_error);
      EXPECT_FALSE(job.input);
    }
    // Recorded: in the store and on disk, failed or not.
    EXPECT_TRUE(env.svc->Get(job.id));
    EXPECT_TRUE(fs::exists(seen_dir + "/job.json"));
  }
}

// Counts are per-layer feature counts, and -1 means unknown. One unknown count next to zeros, as
// in {0, -1}, keeps the dataset non-empty.
TEST(RemoteImportFrameTest, EmptinessOfAnInspection) {
  struct Case {
    std::vector<int64_t> counts;
    bool empty;
  } cases[] = {
      {{}, true},       {{0}, true},        {{0, 0}, true}, {{0, -1}, false},
      {{-1, 5}, false}, {{0, 0, 3}, false}, {{-1}, false},
  };
  // A null inspection counts as empty.
  EXPECT_TRUE(InspectionEmpty(nullptr));
  for (const Case& c : cases) {
    gdal::Inspection in;
    for (int64_t n : c.counts) in.layers.push_back(gdal::Layer{.name = "l", .feature_count = n});
    EXPECT_EQ(InspectionEmpty(&in), c.empty) << ::testing::PrintToString(c.counts);
  }
  // Three bands but no layers: a raster with no layers is still empty.
  gdal::Inspection raster;
  raster.dataset_type = "raster";
  raster.band_count = 3;
  EXPECT_TRUE(InspectionEmpty(&raster));
}

TEST(RemoteImportFrameTest, JSONHintsAreLenient) {
  json target = {{"kept", true}};
  // Empty text, blanks and a padded null all succeed and must leave the target exactly as it was.
  for (const char* nothing : {"", "  ", " null\n"}) {
    EXPECT_TRUE(JSONUnmarshal(nothing, &target)) << nothing;
    EXPECT_EQ(target, json({{"kept", true}}));
  }
  // Unbalanced JSON is reported as a failure. The next call shows that a valid object replaces the
  // whole target rather than merging into it.
  EXPECT_FALSE(JSONUnmarshal("{", &target));
  EXPECT_TRUE(JSONUnmarshal(R"({"a":1})", &target));
  EXPECT_EQ(target, json({{"a", 1}}));
}

// A frame over its own store, so the test chooses the data and
// temporary directories.
class FrameFixture {
 public:
  // Builds a store, an intake and a frame over data_dir, so each test chooses where scratch
  // directories land and whether there is a runtime.
  FrameFixture(const std::string& data_dir, const std::string& tmp_dir,
               const gdal::Runtime* runtime = nullptr) {
    auto root = storage::Root::New(data_dir);
    EXPECT_TRUE(root) << (root ? "" : root.error().Text());
    store = std::make_unique<JobStore>(*root, nullptr, StoreOptions{});
    // The same runtime pointer goes to intake and to the frame; with nullptr, every tool of the
    // frame answers runtime_unavailable.
    intake = std::make_unique<Intake>(*store, runtime, nullptr, IntakeOptions{});
    frame = std::make_unique<RemoteImports>(
        *store, *intake, runtime, RemoteImportOptions{.data_dir = data_dir, .tmp_dir = tmp_dir});
  }
  std::unique_ptr<JobStore> store;
  std::unique_ptr<Intake> intake;
  std::unique_ptr<RemoteImports> frame;
};

// Keeps only the permission bits, so 0700 is compared exactly and the file-type bits are ignored.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// With a usable data directory, each call gets its own directory directly under it, and the tmp
// directory is never used.
TEST(RemoteImportScratchTest, OwnDirectoryUnderTheDataDirectory) {
  testing::ServiceFixture env;
  const std::string tmp = env.dir + "/tmp";
  fs::create_directories(tmp);
  FrameFixture f(env.dir, tmp);
  auto a = f.frame->ScratchDir();
  auto b = f.frame->ScratchDir();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(fs::path(a->path).parent_path(), fs::path(env.dir));
  EXPECT_TRUE(fs::path(a->path).filename().string().starts_with("src-discover-"));
  EXPECT_EQ(ModeOf(a->path), 0700u);
  // A file inside makes Cleanup remove a non-empty directory.
  std::ofstream(a->path + "/listing.duckdb") << "x";
  a->Cleanup();
  // A second Cleanup does nothing, because the first one swapped the action out for null.
  a->Cleanup();
  EXPECT_FALSE(fs::exists(a->path));
  EXPECT_TRUE(fs::exists(b->path));
  b->Cleanup();
}

// Once the data directory cannot be used, the fallback must still give each call a private 0700
// directory inside one shared root under tmp.
TEST(RemoteImportScratchTest, FallbackGivesEachCallItsOwnRemovedDirectory) {
  testing::ServiceFixture env;
  // A data directory path that is a regular file: nothing can be made under
  // it, whatever the mode bits (root ignores them).
  fs::create_directories(env.dir + "/data");
  // The fixture is built while data is still a directory; only afterwards is it replaced by a
  // regular file.
  FrameFixture f(env.dir + "/data", env.dir + "/tmp");
  fs::remove_all(env.dir + "/data");
  std::ofstream(env.dir + "/data") << "not a directory";

  auto a = f.frame->ScratchDir();
  auto b = f.frame->ScratchDir();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b);
  const fs::path shared = env.dir + "/tmp/mirelo-src-discover";
  EXPECT_EQ(fs::path(a->path).parent_path(), shared);
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(ModeOf(a->path), 0700u);
  std::ofstream(a->path + "/upload.duckdb") << "one user's database";
  a->Cleanup();
  EXPECT_FALSE(fs::exists(a->path));
  // Cleanup removes only the caller's own directory, so the shared root is still there for b.
  EXPECT_TRUE(fs::is_directory(shared));
  EXPECT_TRUE(fs::exists(b->path));
  b->Cleanup();
  // After both cleanups the shared root is empty, so nothing of either caller is left behind.
  EXPECT_TRUE(fs::is_empty(shared));

  // Neither place usable: an internal error, and nothing to clean.
  std::ofstream(env.dir + "/tmpfile") << "x";
  // Here the data directory is env.dir/tmp and the temporary directory is a regular file. Turning
  // env.dir/tmp into a file as well leaves neither place usable.
  FrameFixture none(env.dir + "/tmp", env.dir + "/tmpfile");
  fs::remove_all(env.dir + "/tmp");
  std::ofstream(env.dir + "/tmp") << "x";
  auto failed = none.frame->ScratchDir();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "internal_error");
}

TEST(RemoteImportToolsTest, ToolsRouteByNameThroughTheRuntime) {
  testing::ServiceFixture env;
  // The raw pointer is taken before the engine is moved into the runtime, so the test can still
  // read the calls it recorded.
  auto owned = std::make_unique<gdal::FakeEngine>();
  gdal::FakeEngine* engine = owned.get();
  gdal::RuntimeOptions o;
  o.image = "img";
  gdal::Runtime rt(o, nullptr, std::move(owned));
  FrameFixture f(env.dir, env.dir, &rt);
  const ctx::Context& c = ctx::Context::Background();
  // An environment entry that must reach networked ogrinfo and ogr2ogr but never isql or the local
  // tool.
  const std::vector<std::string> pg_env = {"PGPASSWORD=pw-secret"};

  NetworkTool net = f.frame->NetworkToolFunc();
  NetworkTool local = f.frame->LocalToolFunc();
  struct Case {
    NetworkTool* fn;
    const char* name;
    const char* ran;
    bool network;
    bool gets_env;
  } cases[] = {
      {&net, "ogrinfo", "ogrinfo", true, true},     {&net, "ogr2ogr", "ogr2ogr", true, true},
      {&net, "anything", "ogr2ogr", true, true},    {&net, "isql", "isql", true, false},
      {&local, "ogrinfo", "ogrinfo", false, false}, {&local, "ogr2ogr", "ogr2ogr", false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.fn == &net ? "network " : "local ") + k.name);
    // Counting the calls before and after each run proves that each tool function makes exactly
    // one runtime call.
    const size_t before = engine->calls().size();
    gdal::ToolRun run = (*k.fn)(c, env.dir, k.name, {"-so", "x"}, pg_env);
    EXPECT_TRUE(run.ok());
    ASSERT_EQ(engine->calls().size(), before + 1);
    const gdal::ToolCall call = engine->calls().back();
    EXPECT_EQ(call.tool, k.ran);
    EXPECT_EQ(call.opts.network, k.network);
    // The environment is passed either whole or not at all; the empty check rules out a partial
    // copy.
    EXPECT_EQ(call.env == pg_env, k.gets_env);
    if (!k.gets_env) {
      EXPECT_TRUE(call.env.empty());
    }
  }

  // The conversion hides the runtime's text behind the kind's sentence.
  engine->answer = [](const ctx::Context&, const gdal::ToolCall&) {
    gdal::ToolRun r;
    r.result.exit_code = 1;
    r.result.stderr_text = "ERROR 1: /workspace/secret-table.csv: failed";
    r.error = encerr::Error("exit status 1");
    return r;
  };
  auto convert = f.frame->GPKGConvertFunc("bigquery_import_failed",
                                          "The BigQuery table could not be imported.");
  Status st = convert(c, env.dir, "/workspace/input/a.csv", "/workspace/input/a.gpkg", "EPSG:4326");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "bigquery_import_failed");
  EXPECT_EQ(st.error().message(), "The BigQuery table could not be imported.");
  // This runtime failure comes back coded, so the details carry a cause. The stderr path must
  // still not appear anywhere in the text.
  EXPECT_TRUE(st.error().details().contains("cause")) << st.error().details();
  EXPECT_EQ(st.error().Text().find("secret-table"), std::string::npos);

  // Without a runtime every tool answers "runtime_unavailable".
  FrameFixture bare(env.dir, env.dir);
  gdal::ToolRun down = bare.frame->NetworkToolFunc()(c, env.dir, "ogrinfo", {}, {});
  ASSERT_TRUE(down.error);
  EXPECT_EQ(down.error->code(), "runtime_unavailable");
  Status no_rt = bare.frame->GPKGConvertFunc("k", "m")(c, env.dir, "a", "b", "");
  ASSERT_FALSE(no_rt);
  EXPECT_EQ(no_rt.error().code(), "runtime_unavailable");
}

// Inspection through the sandbox engine over the real GDAL root
// filesystem: a dataset without features is refused and recorded failed.
TEST(RemoteImportInspectTest, EmptyDatasetsFailAfterInspection) {
  gdal::RuntimeOptions o;
  o.engine = gdal::kEngineSandbox;
  // MIRELO_GDAL_ROOTFS overrides the root filesystem when it is set and non-empty; otherwise the
  // default is used.
  const char* rootfs = std::getenv("MIRELO_GDAL_ROOTFS");
  o.rootfs = rootfs != nullptr && *rootfs != '\0' ? rootfs : gdal::kDefaultRootfs;
  o.timeout = std::chrono::seconds(60);
  gdal::Runtime rt(o, nullptr);
  // The sandbox runtime has to start before the service uses it.
  ASSERT_TRUE(rt.Start(ctx::Context::Background()));
  testing::ServiceFixture env(&rt);
  const std::string point =
      R"({"type":"Feature","properties":{"n":1},"geometry":{"type":"Point","coordinates":[10,50]}})";
  struct Case {
    const char* features;
    const char* status;
    const char* code;
  } cases[] = {{"", kStatusFailed, "empty_layer"}, {point.c_str(), kStatusCompleted, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    JobOutcome created = env.svc->remote().CreateFromAdapter(
        Call(),
        [&](const std::string& dir) {
          const std::string path = dir + "/input/layer.geojson";
          // The GeoJSON is written inside the job's own input directory, which is the path the
          // frame then inspects.
          std::ofstream(path) << R"({"type":"FeatureCollection","features":[)" << c.features
                              << "]}";
          importers::Result r;
          r.origin.kind = "postgis";
          r.info = std::make_shared<dataset::Info>();
          r.info->format = "GeoJSON";
          r.info->kind = "vector";
          r.info->gdal_driver = "GeoJSON";
          r.info->source_path = path;
          r.info->filename = "layer.geojson";
          return importers::Outcome::Success(std::move(r));
        },
        dataset::Origin{});
    ASSERT_TRUE(created.ok()) << created.error->Text();
    JobOutcome out = env.svc->remote().FinishInspect(Call(), created.job);
    Job job = Service::Snapshot(*out.job);
    EXPECT_EQ(job.status, c.status);
    // The operation is recorded as inspect whether the inspection completed or failed.
    EXPECT_EQ(job.operation, kOpInspect);
    if (*c.code == '\0') {
      EXPECT_FALSE(out.error) << out.error->Text();
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->code(), c.code);
      EXPECT_EQ(out.error->message(), "The selected dataset has no features.");
      ASSERT_TRUE(job.error);
      EXPECT_EQ(job.error->code(), c.code);
    }
  }
  // A null job is refused with a message and is not inspected.
  JobOutcome none = env.svc->remote().FinishInspect(Call(), nullptr);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->message(), "A source is required.");
}

TEST(RemoteImportAdaptersTest, RegisteredAdapterOfTheExpectedTypeElseTheDefault) {
  testing::ServiceFixture env;
  RemoteImports& frame = env.svc->remote();
  auto fallback = std::make_shared<const importers::URL>();
  auto make_default = [&] { return fallback; };
  importers::URLOptions o;
  // The distinct max_bytes makes the registered adapter differ from the fallback, although they
  // share a type.
  o.max_bytes = 1234;
  auto registered = std::make_shared<const importers::URL>(o);
  env.svc->RegisterImporter(registered);
  // A registered adapter of the asked type is returned as it is, and make_default is not used.
  EXPECT_EQ(frame.AdapterOf<importers::URL>("url", make_default), registered);
  // "postgis" holds a stand-in of another type; "nothing" holds nothing.
  EXPECT_EQ(frame.AdapterOf<importers::URL>("postgis", make_default), fallback);
  EXPECT_EQ(frame.AdapterOf<importers::URL>("nothing", make_default), fallback);
}

}  // namespace
}  // namespace mirelo::jobs
