// The preview project: confinement of every path, refused locations, the
// rewritten raster location, the modes QGIS Server needs, and the PyQGIS
// runs (a fake Docker client and a fake interpreter record what they get).
#include "qgispreview/project.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "encerr/error.h"
#include "gdal/inspection.h"
#include "logx/logx.h"
#include "qgispreview/pyqgis.h"

namespace mirelo::qgispreview {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void Put(const fs::path& p, const std::string& text,
         fs::perms mode = fs::perms(0640)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

unsigned ModeOf(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("quarvel-qgis-project-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    UseDataDir(root_ / "data");
    logx::Options opt;
    opt.writer = [this](std::string_view line) { log_ += line; };
    settings_.log = std::make_shared<logx::Logger>(opt);
  }
  void TearDown() override { fs::remove_all(root_); }

  void UseDataDir(const fs::path& data) {
    data_ = data;
    job_ = data_ / "jobs" / "J1";
    raster_ = job_ / "input" / "dem.tif";
    Put(raster_, "II*\0 raster bytes");
    settings_.host_data = data_.string();
  }

  // A generator that counts its calls and writes the raster's absolute
  // path, raw and escaped, as QGIS would.
  ProjectGenerator Generator(const std::string& spelled = "") {
    return [this, spelled](const ProjectSpec& spec) -> Result<std::string> {
      ++generated_;
      std::string p = spelled.empty() ? spec.raster_path : spelled;
      return "<datasource>" + p + "</datasource><s>" + XmlEscape(p) + "</s>";
    };
  }

  Result<std::string> Write(const fs::path& raster, const ProjectGenerator& gen,
                            const gdal::Inspection* inspect = nullptr) {
    return WritePreviewProject(
        settings_, gen, ProjectSpec{job_.string(), raster.string(), inspect});
  }

  fs::path root_, data_, job_, raster_;
  ProjectSettings settings_;
  std::string log_;
  int generated_ = 0;
};

TEST_F(ProjectTest, RefusedRasters) {
  fs::create_directories(job_ / "input");
  fs::create_symlink(raster_, job_ / "input" / "link.tif");
  Put(job_ / "input" / "mosaic.VRT", "<VRTDataset/>");
  Put(job_ / "input" / "renamed.tif", "  <VRTDataset rasterXSize=\"1\">");
  Put(job_ / "input" / "wms.tif",
      "<GDAL_WMS><Service name=\"TMS\"/></GDAL_WMS>");
  Put(data_ / "jobs" / "J2" / "input" / "x.tif", "II*\0");
  gdal::Inspection vrt;
  vrt.driver = "VRT";
  struct Case {
    const char* name;
    std::string raster;
    const gdal::Inspection* inspect;
    const char* code;
  } cases[] = {
      {"another job", (job_ / ".." / "J2" / "input" / "x.tif").string(),
       nullptr, "path_traversal"},
      {"outside everything", "/etc/passwd", nullptr, "path_traversal"},
      {"vsicurl outside the job", "/vsicurl/https://example.com/x.tif", nullptr,
       "path_traversal"},
      {"vsicurl", (job_ / "vsicurl/x.tif").string(), nullptr,
       "invalid_parameter"},
      {"https any case", job_.string() + "/input/HTTPS://host/x.tif", nullptr,
       "invalid_parameter"},
      {"s3", job_.string() + "/input/s3://bucket/x.tif", nullptr,
       "invalid_parameter"},
      {"vsis3 upper", job_.string() + "/VSIS3/bucket/x.tif", nullptr,
       "invalid_parameter"},
      {"symbolic link", (job_ / "input" / "link.tif").string(), nullptr,
       "path_traversal"},
      {"missing", (job_ / "input" / "none.tif").string(), nullptr,
       "invalid_dataset"},
      {"blank", "  ", nullptr, "invalid_dataset"},
      {"vrt by name", (job_ / "input" / "mosaic.VRT").string(), nullptr,
       "invalid_parameter"},
      {"vrt by driver", raster_.string(), &vrt, "invalid_parameter"},
      {"vrt by content", (job_ / "input" / "renamed.tif").string(), nullptr,
       "invalid_parameter"},
      {"wms description", (job_ / "input" / "wms.tif").string(), nullptr,
       "invalid_parameter"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = Write(c.raster, Generator(), c.inspect);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name << ": " << r.error().Text();
  }
  EXPECT_EQ(generated_, 0) << "no project may be made for a refused raster";

  // The server's own GeoTIFF view of a VRT upload is no description.
  Put(job_ / "work" / "transform_reproject.tif", "II*\0 warped");
  EXPECT_TRUE(
      Write(job_ / "work" / "transform_reproject.tif", Generator(), &vrt));
}

TEST_F(ProjectTest, RasterIsNamedRelativeToTheProjectInEverySpelling) {
  // "&" in the data directory: QGIS writes it escaped in the XML.
  UseDataDir(root_ / "a&b'c" / "data");
  settings_.qgis_data = "/data";
  struct Case {
    const char* name;
    std::string spelled;
  } cases[] = {
      {"as given", raster_.string()},
      {"inside the container", "/data/jobs/J1/input/dem.tif"},
  };
  for (const Case& c : cases) {
    Result<std::string> p = Write(raster_, Generator(c.spelled));
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    EXPECT_EQ(*p, (job_ / "work/qgis/preview.qgs").string());
    EXPECT_EQ(Slurp(*p),
              "<datasource>../../input/dem.tif</datasource><s>../../input/"
              "dem.tif</s>")
        << c.name;
  }
  EXPECT_EQ(XmlEscape("a&b<c>\"d'&amp;"), "a&amp;b&lt;c&gt;&quot;d'&amp;amp;");
}

TEST_F(ProjectTest, ProjectAndRasterBecomeReadableForQGISServer) {
  Put(job_ / "input" / "dem.tif.aux.xml", "<PAMDataset/>", fs::perms(0600));
  fs::permissions(raster_, fs::perms(0600));
  fs::permissions(job_ / "input", fs::perms(0700));
  fs::permissions(job_, fs::perms(0700));
  fs::permissions(data_ / "jobs", fs::perms(0700));
  fs::permissions(data_, fs::perms(0750));
  ASSERT_TRUE(Write(raster_, Generator()));
  for (const fs::path& d : {data_ / "jobs", job_, job_ / "input", job_ / "work",
                            job_ / "work/qgis"}) {
    EXPECT_EQ(ModeOf(d), 0755u) << d;
  }
  EXPECT_EQ(ModeOf(raster_), 0644u);
  EXPECT_EQ(ModeOf(job_ / "work/qgis/preview.qgs"), 0644u);
  EXPECT_EQ(ModeOf(job_ / "input" / "dem.tif.aux.xml"), 0600u);
  EXPECT_EQ(ModeOf(data_), 0750u);
}

TEST_F(ProjectTest, MapPathForQGIS) {
  EXPECT_EQ(*MapPathForQGIS("/var/lib/mirelo", "/data",
                            "/var/lib/mirelo/jobs/J/input/dem.tif"),
            "/data/jobs/J/input/dem.tif");
  EXPECT_EQ(*MapPathForQGIS("", "/data", "/var/lib/mirelo/x"),
            "/var/lib/mirelo/x");
  EXPECT_EQ(*MapPathForQGIS("/var/lib/mirelo", " ", "/var/lib/mirelo/x/../y"),
            "/var/lib/mirelo/y");
  EXPECT_EQ(
      MapPathForQGIS("/var/lib/mirelo", "/data", "/var/lib/mirelo-other/x")
          .error()
          .code(),
      "path_traversal");
}

// The PyQGIS runs, with scripts standing in for the Docker client and for
// QGIS's Python. Each records its arguments (one per line, runs separated
// by "--") and its environment.
class PyQGISRunTest : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    settings_.qgis_data = "/data";
    settings_.qgis_container = "quarvel-qgis";
    settings_.docker_bin = (bin_ / "docker").string();
    settings_.qgis_python = (bin_ / "python").string();
  }

  // exec_status: the exit status of "docker exec … python3 …".
  void FakeDocker(int exec_status) {
    Script(bin_ / "docker",
           "for a in \"$@\"; do echo \"$a\"; done >> " +
               (root_ / "docker.args").string() + "\necho -- >> " +
               (root_ / "docker.args").string() + "\nenv > " +
               (root_ / "docker.env").string() +
               "\nif [ \"$3\" = cat ]; then printf "
               "'<datasource>/data/jobs/J1/input/dem.tif"
               "</datasource>'; exit 0; fi\necho 'QGIS said no' >&2\nexit " +
               std::to_string(exec_status) + "\n");
  }
  // Writes a project naming the raster as given, or fails with status.
  void FakePython(int status) {
    Script(bin_ / "python",
           "env > " + (root_ / "python.env").string() +
               "\nprintf '%s\\n' \"$@\" > " + (root_ / "python.args").string() +
               "\n[ " + std::to_string(status) + " = 0 ] || exit " +
               std::to_string(status) +
               "\nprintf '<datasource>%s</datasource>' \"$2\" > \"$3\"\n");
  }
  static void Script(const fs::path& p, const std::string& body) {
    Put(p, "#!/bin/sh\n" + body, fs::perms(0755));
  }
  Result<std::string> Run() { return Write(raster_, nullptr); }

  fs::path bin_;
};

TEST_F(PyQGISRunTest, ContainerRunGetsMappedPathsAndTheProjectIsReadBack) {
  FakeDocker(0);
  FakePython(0);
  Result<std::string> p = Run();
  ASSERT_TRUE(p) << p.error().Text() << log_;
  EXPECT_EQ(Slurp(*p), "<datasource>../../input/dem.tif</datasource>");
  EXPECT_EQ(
      Slurp(root_ / "docker.args"),
      "exec\nquarvel-qgis\npython3\n/data/jobs/J1/work/qgis/"
      "_create_preview_project.py\n"
      "/data/jobs/J1/input/dem.tif\n/tmp/quarvel-preview-J1.qgs\npreview\n--\n"
      "exec\nquarvel-qgis\ncat\n/tmp/quarvel-preview-J1.qgs\n--\n");
  EXPECT_FALSE(fs::exists(root_ / "python.args"))
      << "the host run is only a fallback";
  EXPECT_EQ(Slurp(job_ / "work/qgis/_create_preview_project.py"),
            PreviewProjectScript());
  EXPECT_EQ(ModeOf(job_ / "work/qgis/_create_preview_project.py"), 0644u);
}

TEST_F(PyQGISRunTest, FailedContainerRunFallsBackToTheHost) {
  FakeDocker(1);
  FakePython(0);
  Result<std::string> p = Run();
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(Slurp(*p), "<datasource>../../input/dem.tif</datasource>");
  EXPECT_NE(
      log_.find(
          R"("msg":"qgis preview pyqgis docker exec failed","error":"exit status 1","output":"QGIS said no")"),
      std::string::npos)
      << log_;
  // The host run is given the host's paths.
  EXPECT_EQ(Slurp(root_ / "python.args"),
            (job_ / "work/qgis/_create_preview_project.py").string() + "\n" +
                raster_.string() + "\n" +
                (job_ / "work/qgis/preview.pyqgis.qgs").string() +
                "\npreview\n");

  FakePython(3);
  log_.clear();
  Result<std::string> none = Run();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "raster_preview_unavailable");
  EXPECT_NE(log_.find(R"("msg":"qgis preview pyqgis failed")"),
            std::string::npos)
      << log_;
}

TEST_F(PyQGISRunTest, WithoutBothDataDirectoriesOnlyTheHostRuns) {
  FakeDocker(0);
  FakePython(0);
  settings_.qgis_data = "";
  ASSERT_TRUE(Run());
  EXPECT_FALSE(fs::exists(root_ / "docker.args"));
  EXPECT_TRUE(fs::exists(root_ / "python.args"));
}

TEST_F(PyQGISRunTest, TheRunsSeeNoneOfTheServersSettings) {
  FakeDocker(1);
  FakePython(0);
  ::setenv("MIRELO_SECRET_KEY", "0123456789abcdef", 1);
  ::setenv("MIRELO_SMTP_PASSWORD", "smtp-secret", 1);
  ::setenv("GDAL_CACHEMAX", "64", 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ASSERT_TRUE(Run());
  ::unsetenv("MIRELO_SECRET_KEY");
  ::unsetenv("MIRELO_SMTP_PASSWORD");
  ::unsetenv("GDAL_CACHEMAX");
  ::unsetenv("QT_QPA_PLATFORM");
  for (const char* file : {"python.env", "docker.env"}) {
    std::string env = Slurp(root_ / file);
    ASSERT_FALSE(env.empty()) << file;
    EXPECT_EQ(env.find("MIRELO_"), std::string::npos) << file << ":\n" << env;
    EXPECT_EQ(env.find("secret"), std::string::npos) << file;
  }
  std::string env = Slurp(root_ / "python.env");
  EXPECT_NE(env.find("GDAL_CACHEMAX=64\n"), std::string::npos) << env;
  EXPECT_NE(env.find("QT_QPA_PLATFORM=offscreen\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("QT_QPA_PLATFORM=xcb"), std::string::npos) << env;
  EXPECT_NE(env.find("QGIS_PREFIX_PATH=/usr\n"), std::string::npos) << env;
}

}  // namespace
}  // namespace mirelo::qgispreview
