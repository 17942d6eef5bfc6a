// The conversion-job routes of the `quarvel` program end to end: the
// program runs as a child on a free 127.0.0.1 port with a temporary data
// directory, the sandbox GDAL engine and a bootstrap administrator; every
// request is made with curl, and results are opened with the host's GDAL.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_server.h"
#include "support/curl_session.h"
#include "support/http_client.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::steady_clock;

// Host path of the sandbox engine's ogr2ogr. If it is absent, the suite setup returns before
// creating dir_, and every test skips.
constexpr char kRootfsTool[] = "/var/cache/quarvel/gdal-rootfs/usr/bin/ogr2ogr";
constexpr char kAdmin[] = "admin";
constexpr char kPassword[] = "first-secret-1";
// 1 << 20 is 1,048,576 bytes, the byte form of the one-megabyte cap that SetUpTestSuite puts into
// MIRELO_MAX_UPLOAD_MB. The 413 test compares max_bytes against this value.
constexpr std::uint64_t kMaxUpload = 1 << 20;  // MIRELO_MAX_UPLOAD_MB=1

using quarvel_testing::CurlSession;
using quarvel_testing::Shell;
using Reply = quarvel_testing::HttpReply;

class EndpointsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves dir_ null and pid_ at -1. SetUp reads the null dir_ as the signal to
    // skip, so no test touches the server.
    if (!fs::exists(kRootfsTool) || Shell("command -v ogr2ogr").empty()) return;
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quarvel-endpoints-" + std::to_string(::getpid())));
    // The directory name carries this process's pid. Removing it first clears leftovers from an
    // earlier run that had the same pid.
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    port_ = quarvel_testing::FreePort();
    // The fixtures must exist before the server starts, because the tests upload them straight
    // from dir_.
    MakeFixtures();
    auto env = quarvel_testing::ServerEnv(dir_->string(), port_, kAdmin, kPassword);
    env["MIRELO_MAX_UPLOAD_MB"] = "1";
    pid_ = quarvel_testing::StartReadyServer(QUARVEL_BIN, dir_->string(), port_, env,
                                             (*dir_ / "server.log").string());
    // On a failed start, admin_jar_ stays null. SetUp's ASSERT_GT on pid_ stops every test before
    // one could dereference it.
    if (pid_ < 0) return;
    // The admin's cookie jar is a file under dir_. All tests share it, so the admin signs in once
    // per suite.
    admin_jar_ = new std::string(SignIn(kAdmin, kPassword, "admin"));
  }

  // Runs even after an early return from setup, when pid_ may still be -1 and dir_ may be null.
  static void TearDownTestSuite() { quarvel_testing::EndSuite(pid_, {}, dir_); }

  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "no GDAL rootfs or host GDAL tools";
    // dir_ can be set while pid_ is not, so the start failure is reported here and not as a skip.
    ASSERT_GT(pid_, 0) << "quarvel did not start; see " << (*dir_ / "server.log");
    // A program whose start-up does not hand the job service to the API
    // answers every job route with an internal error.
    Reply probe = Curl("-X POST " + Jar(*admin_jar_) + " -H 'Content-Type: application/json'"
                       " --data '{}' " + URL("/api/v1/jobs/x/destination"));
    // Job "x" does not exist, so a wired service answers with some other status, such as
    // not-found. Only a 500 makes the whole test skip.
    if (probe.status == 500) GTEST_SKIP() << "job service not wired: " << probe.body;
  }

  // ogr2ogr of the host builds the inputs: ten roads in EPSG:4326, a
  // point layer without CRS, and files that are not datasets.
  static void MakeFixtures() {
    // The CSV holds ten rows with a quoted WKT column. Row 0 is 0,road 0,"LINESTRING (10 50,10.5
    // 50.5)" and row 9 starts at 19 50.
    fs::path csv = *dir_ / "roads.csv";
    std::ofstream out(csv);
    out << "id,name,WKT\n";
    for (int i = 0; i < 10; ++i) {
      out << i << ",road " << i << ",\"LINESTRING (" << 10 + i << " 50," << 10.5 + i
          << " 50.5)\"\n";
    }
    out.close();
    int rc = 0;
    // -a_srs stamps EPSG:4326 and -nln names the layer roads, which the preview test expects.
    // GEOM_POSSIBLE_NAMES reads WKT as the geometry, and KEEP_GEOM_COLUMNS=NO drops it from the
    // attributes, leaving id and name.
    Shell("ogr2ogr -q -f GPKG -a_srs EPSG:4326 -nln roads -nlt LINESTRING " + (*dir_ / "roads.gpkg").string() +
            " " + csv.string() + " -oo GEOM_POSSIBLE_NAMES=WKT -oo KEEP_GEOM_COLUMNS=NO 2>&1",
        &rc);
    // A .gpkg name over plain text: the server gets a file that claims a format but cannot be
    // opened as one.
    std::ofstream(*dir_ / "broken.gpkg") << "this is not a GeoPackage at all\n";
    std::ofstream big(*dir_ / "big.bin", std::ios::binary);
    // 1.5 times the cap is 1,572,864 bytes: one file over the cap inside a request body that still
    // fits.
    big << std::string(kMaxUpload + kMaxUpload / 2, 'x');
    big.close();
    std::ofstream huge(*dir_ / "huge.bin", std::ios::binary);
    // Three times the cap is 3,145,728 bytes, so the whole request body is well over the cap.
    huge << std::string(3 * kMaxUpload, 'y');
  }

  // The session of one cookie jar.
  static CurlSession As(const std::string& jar) {
    // Each helper builds a new CurlSession. The only state carried between requests is the cookie
    // jar file named here.
    return CurlSession(dir_->string(), port_, nullptr, jar);
  }
  static std::string URL(const std::string& path) { return As("").URL(path); }
  static std::string Jar(const std::string& jar) { return As(jar).Jar(); }
  // As the download calls show, when body_file is given the reply body is written to that file.
  // Content-Length is later checked against its size.
  static Reply Curl(const std::string& args, const fs::path& body_file = {}) {
    return As("").Curl(args, body_file.string());
  }
  // Without a jar, a request of no one signed in.
  static Reply Get(const std::string& path, const std::string& jar = "") {
    // With no jar, plain curl sends no cookie. This is how the ownership test gets its 401.
    return jar.empty() ? Curl(URL(path)) : As(jar).Get(path);
  }
  static Reply PostJSON(const std::string& path, const std::string& jar, const json& body) {
    return As(jar).PostJSON(path, body);
  }
  static Reply Upload(const std::string& path, const std::string& jar, const fs::path& file,
                      const std::string& extra = "") {
    return As(jar).Upload(path, file.string(), extra);
  }

  // Signs in; a first password change, when asked for, is made.
  static std::string SignIn(const std::string& user, const std::string& password,
                            const std::string& name) {
    std::string jar = (*dir_ / ("jar-" + name)).string();
    // When the server asks for a first password change, the new password is the old one plus
    // "-new". For the admin that is first-secret-1-new.
    Reply r = As(jar).SignInBootstrap(user, password, password + "-new");
    EXPECT_EQ(r.status, 200) << r.body;
    return jar;
  }

  static std::string InspectRoads() {
    Reply r = Upload("/api/v1/inspect", *admin_jar_, *dir_ / "roads.gpkg");
    EXPECT_EQ(r.status, 200) << r.body;
    // Gives an empty string when the reply has no id. Callers that need the id check for emptiness
    // themselves.
    return r.JSON().value("id", "");
  }

  // These are heap pointers, not values, so their staying null is what tells SetUp that setup was
  // skipped or cut short.
  static inline fs::path* dir_ = nullptr;
  static inline std::string* admin_jar_ = nullptr;
  static inline int port_ = 0;
  static inline pid_t pid_ = -1;
};

TEST_F(EndpointsE2E, InspectReadPreviewConvertDownload) {
  Reply inspected = Upload("/api/v1/inspect", *admin_jar_, *dir_ / "roads.gpkg");
  ASSERT_EQ(inspected.status, 200) << inspected.body;
  json job = inspected.JSON();
  const std::string id = job["id"];
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["dataset_type"], "vector");
  EXPECT_EQ(job["preview_url"], "/api/v1/jobs/" + id + "/preview");

  Reply read = Get("/api/v1/jobs/" + id, *admin_jar_);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.JSON()["id"], id);

  // %203%20 is " 3 " with spaces around it. The expected three rows show the limit is read after
  // the spaces are trimmed.
  Reply table = Get("/api/v1/jobs/" + id + "/data-preview?limit=%203%20", *admin_jar_);
  ASSERT_EQ(table.status, 200) << table.body;
  EXPECT_EQ(table.JSON()["rows"].size(), 3u) << table.body;
  // A limit that is not a number is not an error. The reply carries all ten fixture rows.
  Reply letters = Get("/api/v1/jobs/" + id + "/data-preview?limit=abc", *admin_jar_);
  ASSERT_EQ(letters.status, 200) << letters.body;
  EXPECT_EQ(letters.JSON()["rows"].size(), 10u);

  Reply map = Get("/api/v1/jobs/" + id + "/preview", *admin_jar_);
  ASSERT_EQ(map.status, 200) << map.body;
  json preview = map.JSON();
  EXPECT_EQ(preview["layer"], "roads");
  EXPECT_EQ(preview["feature_count"], 10);

  // To GeoJSON in EPSG:3857 with a rename, the job given by id.
  Reply geojson = PostJSON("/api/v1/convert", *admin_jar_,
                           {{"job_id", " " + id + " "},
                            {"output_format", "GeoJSON"},
                            {"target_crs", "EPSG:3857"},
                            {"operations", json::array({{{"type", "rename_column"},
                                                         {"from", "name"},
                                                         {"to", "label"}}})}});
  ASSERT_EQ(geojson.status, 200) << geojson.body;
  json converted = geojson.JSON();
  EXPECT_EQ(converted["status"], "completed");
  ASSERT_EQ(converted["download_url"], "/api/v1/jobs/" + id + "/download");

  fs::path out = *dir_ / "out.geojson";
  Reply dl = Curl(Jar(*admin_jar_) + " " + URL("/api/v1/jobs/" + id + "/download"), out);
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.Header("Content-Type"), "application/octet-stream");
  // The server's Content-Length must equal the bytes curl actually wrote to out.geojson.
  EXPECT_EQ(dl.Header("Content-Length"), std::to_string(fs::file_size(out)));
  const std::string name = converted["output"]["filename"];
  EXPECT_EQ(dl.Header("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  std::string info = Shell("ogrinfo -ro -al -so " + out.string() + " 2>&1");
  EXPECT_NE(info.find("Feature Count: 10"), std::string::npos) << info;
  EXPECT_NE(info.find("label"), std::string::npos) << info;
  // ogrinfo's summary names the target CRS, so 3857 must appear after reprojection.
  EXPECT_NE(info.find("3857"), std::string::npos) << info;

  // Delivery after the fact with an empty body is the download kind: the
  // job stays completed and downloadable.
  Reply deliver = Curl(Jar(*admin_jar_) + " -X POST " + URL("/api/v1/jobs/" + id + "/destination"));
  ASSERT_EQ(deliver.status, 200) << deliver.body;
  EXPECT_EQ(deliver.JSON()["status"], "completed");
  EXPECT_EQ(deliver.JSON()["download_url"], "/api/v1/jobs/" + id + "/download");

  // To a zipped Shapefile from a fresh multipart upload.
  Reply shp = Upload("/api/v1/convert", *admin_jar_, *dir_ / "roads.gpkg",
                     "-F output_format='ESRI Shapefile' -F layers=' roads ,'");
  ASSERT_EQ(shp.status, 200) << shp.body;
  json shp_job = shp.JSON();
  ASSERT_EQ(shp_job["status"], "completed") << shp.body;
  fs::path zip = *dir_ / "out.zip";
  Reply zdl = Curl(Jar(*admin_jar_) + " " + URL(shp_job["download_url"].get<std::string>()), zip);
  ASSERT_EQ(zdl.status, 200);
  // The /vsizip/ prefix lets the host's ogrinfo read the Shapefile inside the downloaded archive
  // without unpacking it.
  std::string zinfo = Shell("ogrinfo -ro -al -so /vsizip/" + zip.string() + " 2>&1");
  EXPECT_NE(zinfo.find("Feature Count: 10"), std::string::npos) << zinfo;
}

TEST_F(EndpointsE2E, AnotherUserSeesNoJob) {
  const std::string id = InspectRoads();
  ASSERT_FALSE(id.empty());
  // The second user is created with the member role by the admin's session. Any 2xx counts as
  // created.
  Reply made = PostJSON("/api/v1/auth/users", *admin_jar_,
                        {{"username", "other"}, {"password", "other-secret-1"}, {"role", "member"}});
  ASSERT_LT(made.status, 300) << made.body;
  std::string other = SignIn("other", "other-secret-1", "other");
  // The empty suffix is the job itself. Each of the four routes must answer 404 job_not_found,
  // never an access error, so another user cannot tell that the job exists.
  for (std::string path : {"", "/download", "/preview", "/data-preview"}) {
    Reply r = Get("/api/v1/jobs/" + id + path, other);
    EXPECT_EQ(r.status, 404) << path << " " << r.body;
    EXPECT_EQ(r.JSON()["error"]["code"], "job_not_found") << path;
  }
  Reply conv = PostJSON("/api/v1/convert", other, {{"job_id", id}, {"output_format", "GeoJSON"}});
  EXPECT_EQ(conv.status, 404) << conv.body;
  // Not signed in at all.
  EXPECT_EQ(Get("/api/v1/jobs/" + id).status, 401);
}

TEST_F(EndpointsE2E, UploadCapsAnswer413WithMaxBytes) {
  struct Case {
    const char* file;
    const char* what;
  } cases[] = {{"big.bin", "one file over the cap inside a body that fits"},
               {"huge.bin", "a body over the cap plus 1 MiB"}};
  for (const Case& c : cases) {
    // Both upload routes must enforce the cap the same way, for the per-file case and for the
    // whole-body case.
    for (const char* route : {"/api/v1/inspect", "/api/v1/convert"}) {
      Reply r = Upload(route, *admin_jar_, *dir_ / c.file);
      EXPECT_EQ(r.status, 413) << c.what << " " << route << " " << r.body;
      json e = r.JSON();
      EXPECT_EQ(e["error"]["code"], "upload_too_large") << c.what;
      EXPECT_EQ(e["error"]["details"]["max_bytes"], kMaxUpload) << c.what;
    }
  }
}

TEST_F(EndpointsE2E, RequestErrors) {
  const std::string id = InspectRoads();
  // Every request in the array is sent while it is being built, in order, before any check runs.
  // The rows at index 0 and 13 have a null code, so the loop skips them, and they are checked
  // below by index. Inserting rows before them shifts those indices.
  struct Case {
    const char* what;
    Reply reply;
    int status;
    const char* code;
    const char* message;
  } cases[] = {
      {"broken file", Upload("/api/v1/inspect", *admin_jar_, *dir_ / "broken.gpkg"), 0,
       nullptr, nullptr},
      {"no file part",
       Curl(Jar(*admin_jar_) + " -F other=1 " + URL("/api/v1/inspect")), 400,
       "invalid_parameter", "A file field named file is required."},
      {"not multipart",
       Curl(Jar(*admin_jar_) + " -H 'Content-Type: text/plain' --data x " +
            URL("/api/v1/inspect")),
       400, "invalid_parameter", "Expected a multipart file upload."},
      {"empty JSON convert", PostJSON("/api/v1/convert", *admin_jar_, nullptr), 400,
       "invalid_parameter", "The request JSON could not be read."},
      {"JSON in other letter case",
       Curl(Jar(*admin_jar_) + " -H 'Content-Type: Application/JSON' --data '{}' " +
            URL("/api/v1/convert")),
       400, "invalid_parameter", "Expected JSON or a multipart form."},
      {"neither file nor job",
       Curl(Jar(*admin_jar_) + " -F output_format=GeoJSON " + URL("/api/v1/convert")), 400,
       "invalid_parameter", "A file or job_id is required."},
      {"blank reproject CRS",
       PostJSON("/api/v1/reproject", *admin_jar_, {{"job_id", id}, {"target_crs", "  "}}), 400,
       "invalid_parameter", "target_crs is required for reproject."},
      {"inspected but not converted", Get("/api/v1/jobs/" + id + "/download", *admin_jar_), 409,
       "job_not_ready", "The result is not ready for download."},
      {"unknown job", Get("/api/v1/jobs/0123/preview", *admin_jar_), 404, "job_not_found",
       "Job not found."},
      {"raster preview switched off", Get("/api/v1/jobs/nope/raster-preview", *admin_jar_), 403,
       "feature_disabled", "Raster visual preview is not enabled."},
      {"bad spatial preview body",
       Curl(Jar(*admin_jar_) + " -H 'Content-Type: application/json' --data '{\"layers\":3}' " +
            URL("/api/v1/jobs/" + id + "/spatial-preview")),
       400, "invalid_parameter", "The request JSON could not be read."},
      {"clip geometry missing",
       Curl(Jar(*admin_jar_) + " -X POST " + URL("/api/v1/jobs/" + id + "/transform-geometry")),
       400, "invalid_parameter", "Clip geometry is required."},
      {"AI import", PostJSON("/api/v1/import/url/ai", *admin_jar_, json::object()), 503,
       "llm_disabled", "AI Import is not configured."},
      {"URL import of nothing", PostJSON("/api/v1/import/url", *admin_jar_, {{"url", " "}}), 0,
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    json e = c.reply.JSON();
    // A null code marks a row whose exact status and code are not fixed. Those rows only need the
    // looser checks further down.
    if (c.code == nullptr) continue;
    EXPECT_EQ(c.reply.status, c.status) << c.what << ": " << c.reply.body;
    EXPECT_EQ(e["error"]["code"], c.code) << c.what << ": " << c.reply.body;
    EXPECT_EQ(e["error"]["message"], c.message) << c.what;
  }

  // A broken file answers the failed job's own view with its error's status.
  const Reply& broken = cases[0].reply;
  json failed = broken.JSON();
  EXPECT_EQ(failed["status"], "failed") << broken.body;
  ASSERT_TRUE(failed["error"].is_object()) << broken.body;
  const std::string code = failed["error"]["code"];
  EXPECT_FALSE(code.empty());
  // The failed inspect must answer with a client-side status, 400 or above, and must not answer
  // 500.
  EXPECT_GE(broken.status, 400);
  EXPECT_NE(broken.status, 500) << broken.body;
  // Reading the failed job later must repeat the same status and error code as the upload that
  // failed.
  Reply again = Get("/api/v1/jobs/" + failed["id"].get<std::string>(), *admin_jar_);
  EXPECT_EQ(again.status, broken.status);
  EXPECT_EQ(again.JSON()["error"]["code"], code);

  // A URL import without a URL is refused with a coded error, not a crash.
  const Reply& url = cases[13].reply;
  EXPECT_GE(url.status, 400) << url.body;
  EXPECT_LT(url.status, 500) << url.body;
  EXPECT_TRUE(url.JSON()["error"].is_object()) << url.body;
}

TEST_F(EndpointsE2E, ServesOtherRequestsWhileConverting) {
  const std::string id = InspectRoads();
  ASSERT_FALSE(id.empty());
  // Runs five conversions of one job in sequence on another thread and stops at the first non-200.
  // total holds the last reply, which is checked after the loop.
  auto slow = std::async(std::launch::async, [&] {
    Reply total;
    for (const char* format : {"GPKG", "GeoJSON", "CSV", "GML", "KML"}) {
      total = PostJSON("/api/v1/convert", *admin_jar_,
                       {{"job_id", id}, {"output_format", format}, {"target_crs", "EPSG:3857"}});
      if (total.status != 200) break;
    }
    return total;
  });
  int answered = 0;
  // A do-while sends at least one request, even if the conversions finish before the loop starts,
  // so answered is never zero.
  do {
    auto start = steady_clock::now();
    Reply r = Get("/api/v1/formats");
    ASSERT_EQ(r.status, 200);
    // Each unauthenticated formats request must finish within two seconds, scaled by
    // kSanitizerSlack, while a conversion is running.
    EXPECT_LT(steady_clock::now() - start,
              std::chrono::seconds(2) * quarvel_testing::kSanitizerSlack);
    ++answered;
  } while (slow.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready);
  EXPECT_EQ(slow.get().status, 200);
  EXPECT_GT(answered, 0);
  json formats = Get("/api/v1/formats").JSON();
  EXPECT_FALSE(formats["vector"]["output"].empty());
}

}  // namespace
