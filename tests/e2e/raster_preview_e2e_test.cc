// Rendered raster previews end to end: the `quarvel` program (sandbox GDAL
// engine, raster processing on) asks a real QGIS Server (tests/peers/qgis.sh,
// Debian's qgis_mapserver on 127.0.0.1) for the map images of a GeoTIFF
// job, with the project written by Debian's PyQGIS on this host. The QGIS
// URL is the operator's own sidecar, which the trusted-peer guard lets
// reach loopback, so no private network is needed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/child_server.h"
#include "support/curl_session.h"
#include "support/http_client.h"
#include "support/peers.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarvel_testing::CurlSession;
using quarvel_testing::ReadFile;
using quarvel_testing::Shell;
using Reply = quarvel_testing::HttpReply;

// Checks rendered raster previews end to end by running three quarvel instances against one QGIS
// Server peer. plain has the QGIS URL; viewed also maps its data directory to another path and has
// no usable Docker; off has no QGIS URL. SetUpTestSuite makes a gradient GeoTIFF and a point file,
// starts the peer, then starts each instance and signs in to it. If a needed tool is missing it
// returns early and SetUp skips every test. Tests upload a file with Inspect, fetch the preview
// into a PNG, and judge it by GDAL band statistics, the job's project file and the peer's log.
constexpr char kRootfsTool[] =
    "/var/cache/quarvel/gdal-rootfs/usr/bin/gdalwarp";
constexpr char kAdmin[] = "admin";
// Each instance's bootstrap sign-in moves the admin from this password to first-secret-1-new.
constexpr char kPassword[] = "first-secret-1";
// What the console's map asks for; the raster spans 0..64000 m both ways,
// so the image shows it with empty margins all round.
constexpr char kConsoleQuery[] =
    "SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&FORMAT=image%2Fpng&TRANSPARENT="
    "true"
    "&LAYERS=preview&STYLES=&CRS=EPSG%3A3857&WIDTH=128&HEIGHT=128"
    "&BBOX=-32000%2C-32000%2C96000%2C96000&v=1";

// One running program with its own data directory.
struct Instance {
  // The instance's own directory, holding its data, server.log and cookie jars.
  fs::path dir;
  int port = 0;
  pid_t pid = -1;
  // Path of the admin's cookie jar; it stays empty when the server did not start.
  std::string jar;
};

class RasterPreviewE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Requires the sandbox gdalwarp, QGIS Server, and a host Python that can import qgis.core to
    // write the project. If any is missing, dir_ stays null and SetUp skips.
    if (!fs::exists(kRootfsTool) || !fs::exists("/usr/bin/qgis_mapserver") ||
        Shell(
            "/usr/bin/python3 -c 'import qgis.core' 2>/dev/null && echo ok") !=
            "ok\n") {
      return;
    }
    dir_ =
        new fs::path(fs::temp_directory_path() /
                     ("quarvel-raster-preview-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    MakeFixtures();
    peer_ = new quarvel_testing::Peer();
    std::string why;
    // On failure the reason is reported and no instance is started.
    if (!quarvel_testing::StartPeer(*peer_, QUARVEL_SOURCE_DIR, "qgis",
                                    (*dir_ / "qgis").string(), &why)) {
      ADD_FAILURE() << why;
      return;
    }
    const std::string url = (*peer_)["PEER_URL"];
    plain_ = Start("plain", {{"MIRELO_QGIS_SERVER_URL", url}});
    // QGIS Server sees the data directory under another name.
    fs::create_directories(*dir_ / "viewed");
    // qgis-view is a symlink to viewed/data, so QGIS Server reaches the same files under a
    // different path. viewed is told that path through MIRELO_QGIS_DATA_DIR.
    fs::create_directory_symlink(*dir_ / "viewed" / "data",
                                 *dir_ / "viewed" / "qgis-view");
    // MIRELO_DOCKER points at a path that does not exist, so the Docker run fails and the test
    // expects the host fallback.
    viewed_ = Start(
        "viewed",
        {{"MIRELO_QGIS_SERVER_URL", url},
         {"MIRELO_QGIS_DATA_DIR", (*dir_ / "viewed" / "qgis-view").string()},
         {"MIRELO_DOCKER", (*dir_ / "no-docker").string()}});
    // off has no QGIS URL and is used for the unavailable refusal.
    off_ = Start("off", {});
  }

  static void TearDownTestSuite() {
    // Any pointer may still be null when setup returned early, hence the null checks before
    // stopping and deleting.
    for (Instance* i : {plain_, viewed_, off_}) {
      if (i != nullptr) quarvel_testing::StopServer(i->pid);
      delete i;
    }
    plain_ = viewed_ = off_ = nullptr;
    if (peer_ != nullptr) quarvel_testing::StopPeer(*peer_);
    delete peer_;
    peer_ = nullptr;
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (dir_ == nullptr)
      GTEST_SKIP() << "no GDAL rootfs, QGIS Server or PyQGIS here";
    ASSERT_FALSE(peer_->env.empty()) << "QGIS Server did not start";
    for (Instance* i : {plain_, viewed_, off_}) {
      ASSERT_GT(i->pid, 0) << "quarvel did not start; see "
                           << (i->dir / "server.log");
    }
  }

  // A gradient in EPSG:3857 (64 x 64 cells of 1000 m from the origin) and
  // a small vector file.
  static void MakeFixtures() {
    // An ESRI ASCII grid where every row holds c*4 for column c. Values therefore run from 0 to
    // 252 left to right and fit the Byte type given below.
    std::ofstream asc(*dir_ / "gradient.asc");
    asc << "ncols 64\nnrows 64\nxllcorner 0\nyllcorner 0\ncellsize 1000\n";
    for (int r = 0; r < 64; ++r) {
      for (int c = 0; c < 64; ++c) asc << (c * 4) << (c == 63 ? "\n" : " ");
    }
    asc.close();
    // -a_srs sets EPSG:3857 because the ASCII grid carries no CRS. With cellsize 1000 from the
    // origin, the raster covers 0..64000 m both ways.
    Shell("gdal_translate -q -ot Byte -a_srs EPSG:3857 -of GTiff " +
          (*dir_ / "gradient.asc").string() + " " +
          (*dir_ / "gradient.tif").string() + " 2>&1");
    // A single point, used only as the vector job that previews refuse.
    std::ofstream(*dir_ / "points.geojson")
        << R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"n":1},)"
           R"("geometry":{"type":"Point","coordinates":[10,50]}}]})";
  }

  static Instance* Start(const std::string& name,
                         const std::map<std::string, std::string>& extra) {
    // The Instance is returned even when its server failed to start (pid not positive), and
    // TearDownTestSuite deletes it.
    auto* in = new Instance();
    in->dir = *dir_ / name;
    fs::create_directories(in->dir);
    in->port = quarvel_testing::FreePort();
    auto env = quarvel_testing::ServerEnv(in->dir.string(), in->port, kAdmin,
                                          kPassword);
    // Every instance gets these settings; the extra entries are applied after them and so override
    // them.
    env["MIRELO_RASTER_PROCESSING_ENABLED"] = "true";
    env["MIRELO_QGIS_PYTHON"] = "/usr/bin/python3";
    env["MIRELO_SECRET_KEY"] = "an-operator-secret-that-pyqgis-must-not-see";
    for (const auto& [k, v] : extra) env[k] = v;
    in->pid = quarvel_testing::StartReadyServer(QUARVEL_BIN, in->dir.string(),
                                                in->port, env,
                                                (in->dir / "server.log").string());
    // Only a started server is signed in; otherwise jar stays empty and SetUp points at the log.
    if (in->pid > 0) in->jar = SignIn(*in, kAdmin, kPassword, "admin");
    return in;
  }

  // The session of one cookie jar on an instance.
  static CurlSession As(const Instance& in, const std::string& jar) {
    return CurlSession(dir_->string(), in.port, nullptr, jar);
  }
  // Without a jar, a request of no one signed in; with a body_file the
  // answer is left there.
  static Reply Get(const Instance& in, const std::string& path,
                   const std::string& jar = "",
                   const fs::path& body_file = {}) {
    CurlSession s = As(in, jar);
    // With no jar, the request is a bare curl of the URL, with no cookies.
    if (jar.empty()) return s.Curl(s.URL(path), body_file.string());
    return s.Get(path, body_file.string());
  }
  static Reply PostJSON(const Instance& in, const std::string& path,
                        const std::string& jar, const json& body) {
    return As(in, jar).PostJSON(path, body);
  }
  static std::string SignIn(const Instance& in, const std::string& user,
                            const std::string& password,
                            const std::string& name) {
    // One jar file per name keeps the cookies of the admin and of other users apart.
    std::string jar = (in.dir / ("jar-" + name)).string();
    // The bootstrap sign-in sets the new password to the old one with -new appended.
    Reply r = As(in, jar).SignInBootstrap(user, password, password + "-new");
    EXPECT_EQ(r.status, 200) << r.body;
    return jar;
  }
  static std::string Inspect(const Instance& in, const std::string& file) {
    Reply r = As(in, in.jar).Upload("/api/v1/inspect", (*dir_ / file).string());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON().value("id", "");
  }

  // GDAL's statistics of a PNG: per band {min, max}.
  static std::vector<std::pair<double, double>> BandRanges(
      const fs::path& png) {
    // -stats makes gdalinfo compute each band's minimum and maximum. A missing value reads as -1,
    // and output that does not parse gives an empty list.
    json info = json::parse(
        Shell("gdalinfo -json -stats " + png.string() + " 2>/dev/null"),
        nullptr, false);
    std::vector<std::pair<double, double>> out;
    if (!info.is_object()) return out;
    for (const json& b : info["bands"])
      out.emplace_back(b.value("minimum", -1.0), b.value("maximum", -1.0));
    return out;
  }

  static std::string PeerLog() { return ReadFile((*peer_)["PEER_LOG"]); }
  // A path as it stands in a form-encoded query.
  static std::string Escaped(const std::string& path) {
    // Only / is encoded, so /tmp/a.qgs becomes %2Ftmp%2Fa.qgs, which matches how the MAP path
    // appears in the peer's log.
    std::string out;
    for (char ch : path)
      out += ch == '/' ? std::string("%2F") : std::string(1, ch);
    return out;
  }

  static inline fs::path* dir_ = nullptr;
  static inline quarvel_testing::Peer* peer_ = nullptr;
  static inline Instance* plain_ = nullptr;
  static inline Instance* viewed_ = nullptr;
  static inline Instance* off_ = nullptr;
};

TEST_F(RasterPreviewE2E, RendersTheRasterThroughQGISServer) {
  const std::string id = Inspect(*plain_, "gradient.tif");
  ASSERT_FALSE(id.empty());
  fs::path png = *dir_ / "plain.png";
  // A client-chosen MAP=/etc/passwd is appended; the log check below shows it never reaches the
  // peer.
  Reply r = Get(*plain_,
                "/api/v1/jobs/" + id + "/raster-preview?" + kConsoleQuery +
                    "&MAP=%2Fetc%2Fpasswd",
                plain_->jar, png);
  ASSERT_EQ(r.status, 200) << ReadFile(png) << "\n"
                           << ReadFile(plain_->dir / "server.log");
  EXPECT_EQ(r.Header("Content-Type"), "image/png");
  EXPECT_EQ(r.Header("Cache-Control"), "private, max-age=30");
  // RGBA: a gradient over the raster, nothing beside it.
  std::vector<std::pair<double, double>> bands = BandRanges(png);
  ASSERT_EQ(bands.size(), 4u) << Shell("gdalinfo " + png.string());
  // A first band whose minimum and maximum lie more than 100 apart shows that the gradient
  // survived rendering.
  EXPECT_LT(bands[0].first + 100, bands[0].second) << "no gradient";
  // The query box spans 128000 m over 128 pixels, 1000 m each. The 64000 m raster therefore fills
  // the middle 64 by 64 pixels, with 32-pixel transparent margins, so alpha runs from 0 to 255.
  EXPECT_EQ(bands[3], std::make_pair(0.0, 255.0))
      << "not opaque over, transparent beside";

  const fs::path job = plain_->dir / "data" / "jobs" / id;
  // The project lives in the job's work/qgis directory and names the input by a path relative to
  // itself.
  std::string project = ReadFile(job / "work" / "qgis" / "preview.qgs");
  EXPECT_NE(project.find("<datasource>../../input/gradient.tif</datasource>"),
            std::string::npos)
      << project;
  std::string log = PeerLog();
  // The peer saw only the server's own project path, never the client's MAP value.
  EXPECT_EQ(log.find("passwd"), std::string::npos);
  EXPECT_NE(
      log.find("MAP=" + Escaped((job / "work/qgis/preview.qgs").string())),
      std::string::npos)
      << log;

  // After a reproject the image comes from the transform view.
  Reply op = PostJSON(
      *plain_, "/api/v1/jobs/" + id + "/raster-transform-preview", plain_->jar,
      {{"operations",
        json::array({{{"type", "reproject"}, {"target_crs", "EPSG:4326"}}})}});
  ASSERT_EQ(op.status, 200) << op.body;
  // The reproject writes transform_reproject.tif in the job's work directory, and the next
  // preview's project points at it via ../.
  ASSERT_TRUE(fs::exists(job / "work" / "transform_reproject.tif"));
  Reply again =
      Get(*plain_, "/api/v1/jobs/" + id + "/raster-preview?" + kConsoleQuery,
          plain_->jar, png);
  ASSERT_EQ(again.status, 200) << ReadFile(png);
  project = ReadFile(job / "work" / "qgis" / "preview.qgs");
  EXPECT_NE(project.find("<datasource>../transform_reproject.tif</datasource>"),
            std::string::npos)
      << project;
  bands = BandRanges(png);
  ASSERT_EQ(bands.size(), 4u);
  EXPECT_LT(bands[0].first + 100, bands[0].second);
}

TEST_F(RasterPreviewE2E, QGISServerSeesTheDataDirectoryUnderItsOwnName) {
  const std::string id = Inspect(*viewed_, "gradient.tif");
  ASSERT_FALSE(id.empty());
  fs::path png = *dir_ / "viewed.png";
  Reply r =
      Get(*viewed_, "/api/v1/jobs/" + id + "/raster-preview?" + kConsoleQuery,
          viewed_->jar, png);
  ASSERT_EQ(r.status, 200) << ReadFile(png) << "\n"
                           << ReadFile(viewed_->dir / "server.log");
  std::vector<std::pair<double, double>> bands = BandRanges(png);
  ASSERT_EQ(bands.size(), 4u);
  EXPECT_EQ(bands[3], std::make_pair(0.0, 255.0));
  // The peer is handed the project path under qgis-view, while the file itself is written under
  // the real data directory. Through the symlink both name the same file.
  const std::string mapped = (*dir_ / "viewed" / "qgis-view" / "jobs" / id /
                              "work" / "qgis" / "preview.qgs")
                                 .string();
  EXPECT_NE(PeerLog().find("MAP=" + Escaped(mapped)), std::string::npos)
      << PeerLog();
  std::string project =
      ReadFile(viewed_->dir / "data" / "jobs" / id / "work/qgis/preview.qgs");
  EXPECT_NE(project.find("<datasource>../../input/gradient.tif</datasource>"),
            std::string::npos);
  // No Docker client here: the container run failed, was logged, and the
  // host run made the project.
  EXPECT_NE(ReadFile(viewed_->dir / "server.log")
                .find("qgis preview pyqgis docker exec failed"),
            std::string::npos);
}

TEST_F(RasterPreviewE2E, Refusals) {
  const std::string raster = Inspect(*plain_, "gradient.tif");
  const std::string vector = Inspect(*plain_, "points.geojson");
  // A raster on the off instance, which has no QGIS URL.
  const std::string unconfigured = Inspect(*off_, "gradient.tif");
  ASSERT_FALSE(raster.empty());
  ASSERT_FALSE(vector.empty());
  // Creates a member user whose own sign-in is then used to ask for the admin's raster job.
  PostJSON(*plain_, "/api/v1/auth/users", plain_->jar,
           {{"username", "other"},
            {"password", "other-secret-1"},
            {"role", "member"}});
  std::string other = SignIn(*plain_, "other", "other-secret-1", "other");
  const std::string q = std::string("?") + kConsoleQuery;
  // Each case sends its request while the array is being built; the loop then checks status, code
  // and message together.
  struct Case {
    const char* what;
    Reply reply;
    int status;
    const char* code;
    const char* message;
  } cases[] = {
      {"no QGIS URL",
       Get(*off_, "/api/v1/jobs/" + unconfigured + "/raster-preview" + q,
           off_->jar),
       503, "raster_preview_unavailable",
       "Raster visual preview is currently unavailable."},
      {"vector job",
       Get(*plain_, "/api/v1/jobs/" + vector + "/raster-preview" + q,
           plain_->jar),
       400, "invalid_parameter",
       "Raster visual preview is available for raster datasets."},
      {"another user",
       Get(*plain_, "/api/v1/jobs/" + raster + "/raster-preview" + q, other),
       404, "job_not_found", "Job not found."},
      {"unknown key",
       Get(*plain_,
           "/api/v1/jobs/" + raster + "/raster-preview" + q + "&EXCEPTIONS=x",
           plain_->jar),
       400, "invalid_parameter", "The preview request is not valid."},
      {"too wide",
       Get(*plain_,
           "/api/v1/jobs/" + raster +
               "/raster-preview?BBOX=0,0,1,1&HEIGHT=10&WIDTH=5000",
           plain_->jar),
       400, "invalid_parameter", "The preview image is too large."},
  };
  for (const Case& c : cases) {
    json e = c.reply.JSON();
    EXPECT_EQ(c.reply.status, c.status) << c.what << ": " << c.reply.body;
    EXPECT_EQ(e["error"]["code"], c.code) << c.what;
    EXPECT_EQ(e["error"]["message"], c.message) << c.what;
  }
  // cases[4] is the too-wide case, so reordering the array changes what this checks. Its WIDTH of
  // 5000 exceeds the 2048-pixel limit given in details.
  EXPECT_EQ(cases[4].reply.JSON()["error"]["details"],
            (json{{"max_width", 2048}, {"max_height", 2048}}));
}

}  // namespace
