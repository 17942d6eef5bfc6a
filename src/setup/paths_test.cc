/*
 * Checks the image pin rules case by case, the file order and defaults of LoadPins, and how
 * DefaultPaths carries environment overrides into the derived paths.
 */
#include "setup/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.h"
#include "setup/testutil_test.h"

namespace mirelo::setup {
namespace {

using testing::ScratchDir;
using testing::WriteText;

// Appended to references that the rules must accept as digest-pinned.
constexpr char kDigest[] =
    "@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(PinRulesTest, GDALAndQGISReferences) {
  const std::string ours =
      std::string("ghcr.io/quarvel/quarvel-gdal:3.13.3-1") + kDigest;
  // Each pair is an input and its expected error text, where an empty text means accepted. The
  // loop below tags each failure with its input.
  const std::pair<std::string, std::string> gdal[] = {
      {ours, ""},
      {"", "GDAL_IMAGE is missing"},
      {"ghcr.io/quarvel/quarvel-gdal:LATEST",
       "GDAL_IMAGE must be pinned to an exact version, not latest"},
      {"ghcr.io/osgeo/gdal:ubuntu-full-latest",
       "GDAL_IMAGE must be pinned to an exact version, not latest"},
      {"ghcr.io/osgeo/gdal:ubuntu-full-3.9.0",
       "Dedicated uses the Quarvel GDAL image, not the official OSGeo image"},
      {"example.org/other:1", "Dedicated uses the Quarvel GDAL image"},
      {"ghcr.io/quarvel/quarvel-gdal:3.13.3-1",
       "GDAL_IMAGE must be pinned to a digest"},
      {"ghcr.io/quarvel/quarvel-gdal:3.13.3-1@SHA256:abc",
       "GDAL_IMAGE must be pinned to a digest"},
  };
  for (const auto& [v, err] : gdal) {
    Status s = RejectUnpinnedGDAL(v);
    EXPECT_EQ(s ? "" : s.error().Text(), err) << v;
  }
  // "mirror/qgis:ltr" shows that any ltr tag without '@' is refused. "qgis/qgis-server:3.40.4"
  // shows that other tags need no digest.
  const std::pair<std::string, std::string> qgis[] = {
      {"qgis/qgis-server:ltr",
       "QGIS_IMAGE must be pinned to a digest, not qgis/qgis-server:ltr"},
      {"qgis/qgis-server:LTR",
       "QGIS_IMAGE must be pinned to a digest, not qgis/qgis-server:ltr"},
      {"mirror/qgis:ltr",
       "QGIS_IMAGE must be pinned to a digest, not qgis/qgis-server:ltr"},
      {std::string("qgis/qgis-server:ltr") + kDigest, ""},
      {"qgis/qgis-server:3.40.4", ""},
      {"qgis/qgis-server:latest",
       "QGIS_IMAGE must be pinned to an exact version, not latest"},
  };
  for (const auto& [v, err] : qgis) {
    Status s = RejectUnpinnedQGIS(v);
    EXPECT_EQ(s ? "" : s.error().Text(), err) << v;
  }
}

TEST(LoadPinsTest, CompiledDefaultsAgreeWithTheServer) {
  ScratchDir dir;
  // A missing file and a blank entry are both skipped, so the compiled defaults apply and keep
  // their own source label.
  Result<Pins> pins = LoadPins({dir / "none.env", "  "});
  ASSERT_TRUE(pins.has_value()) << pins.error().Text();
  EXPECT_EQ(pins->source, "compiled defaults");
  EXPECT_EQ(pins->gdal_image, config::kDefaultGDALImage);
  EXPECT_EQ(pins->QGISListen(), "127.0.0.1:8090");
}

TEST(LoadPinsTest, FirstExistingFileDecides) {
  ScratchDir dir;
  // File a sets only the port, padded with spaces, plus an unknown key. File b would fail
  // validation, but it is never read because a exists.
  WriteText(dir / "a/runtime.env",
            "# only the port\nQGIS_HOST_PORT= 9100 \nOTHER=x\n");
  WriteText(dir / "b/runtime.env", "GDAL_IMAGE=osgeo/gdal:latest\n");
  Result<Pins> pins = LoadPins(
      {dir / "missing.env", dir / "a/runtime.env", dir / "b/runtime.env"});
  ASSERT_TRUE(pins.has_value()) << pins.error().Text();
  EXPECT_EQ(pins->source, dir / "a/runtime.env");
  EXPECT_EQ(pins->QGISListen(), "127.0.0.1:9100");
  // Keys absent from the applied file keep their compiled values.
  EXPECT_EQ(pins->gdal_image, config::kDefaultGDALImage);

  // The first file stops the load even when a later one is fine.
  WriteText(dir / "c/runtime.env",
            "GDAL_IMAGE=ghcr.io/quarvel/quarvel-gdal:latest\n");
  // File c exists and fails validation, so the load stops there instead of falling through to a.
  pins = LoadPins({dir / "c/runtime.env", dir / "a/runtime.env"});
  ASSERT_FALSE(pins.has_value());
  EXPECT_EQ(pins.error().Text(),
            "Runtime pins: GDAL_IMAGE must be pinned to an exact version, not "
            "latest");

  // The second line has no '=', so parsing fails. The error names the file and its position in it,
  // under the Runtime pins prefix.
  WriteText(dir / "d/runtime.env", "# pins\nGDAL_IMAGE\n");
  pins = LoadPins({dir / "d/runtime.env", dir / "a/runtime.env"});
  ASSERT_FALSE(pins.has_value());
  EXPECT_EQ(pins.error().Text(), "Runtime pins: " + (dir / "d/runtime.env") +
                                     ":2: expected KEY=VALUE");
}

TEST(PathsTest, OverridesAndDerivedPaths) {
  // DefaultPaths reads the variables when it is called, so they are set just around the call and
  // removed before any later test runs.
  setenv("QUARVEL_SHARE_DIR", "/opt/share", 1);
  setenv("MIRELO_CONFIG_DIR", "/cfg", 1);
  Paths p = DefaultPaths();
  unsetenv("QUARVEL_SHARE_DIR");
  unsetenv("MIRELO_CONFIG_DIR");
  EXPECT_EQ(p.PackagedRuntimeFile(), "/opt/share/runtime.env");
  EXPECT_EQ(p.apache_templates_dir, "/usr/share/quarvel/apache");
  EXPECT_EQ(p.EnvFile(), "/cfg/mirelo.env");
  std::vector<std::string> want = {"/opt/share/runtime.env",
                                   "/usr/share/quarvel/runtime.env",
                                   "/cfg/runtime.env"};
  EXPECT_EQ(DefaultPinFiles(p), want);
  Paths d = DefaultPaths();
  // With default paths, the packaged file and the file beside the Apache templates are the same
  // path.
  EXPECT_EQ(DefaultPinFiles(d)[0], DefaultPinFiles(d)[1]);
  EXPECT_EQ(d.SyncInstallScript(), "/usr/lib/quarvel/install-sync-runtime.sh");
}

}  // namespace
}  // namespace mirelo::setup
