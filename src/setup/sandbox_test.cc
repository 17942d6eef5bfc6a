#include "setup/sandbox.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "setup/fakehost_test.h"
#include "setup/testutil_test.h"

namespace mirelo::setup {
namespace {

using testing::FakeHost;
using testing::ScratchDir;
using testing::WriteText;

// The real trial: gdalinfo in bubblewrap as an unprivileged user, over the
// root filesystem the server's sandbox engine uses.
TEST(SandboxTrialTest, RunsGDALAsTheServiceUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "runuser needs root";
  if (!std::filesystem::exists(std::string(kDefaultGDALRootfs) +
                               "/usr/bin/gdalinfo")) {
    GTEST_SKIP() << "no GDAL root filesystem (scripts/gdal-rootfs.sh)";
  }
  SystemHost host;
  Result<std::string> v = SandboxTrial(ctx::Context::Background(), host,
                                       "nobody", kDefaultGDALRootfs);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->rfind("GDAL 3.", 0), 0u) << *v;

  // A root filesystem without GDAL: the sandbox cannot run the tool.
  ScratchDir empty;
  ::chmod(empty.path().c_str(), 0755);
  v = SandboxTrial(ctx::Context::Background(), host, "nobody", empty.path());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text().rfind(
                "GDAL sandbox unavailable: gdalinfo --version as nobody: ", 0),
            0u)
      << v.error().Text();
  EXPECT_NE(
      v.error().Text().find("kernel.apparmor_restrict_unprivileged_userns"),
      std::string::npos);
}

TEST(SandboxEngineTest, InstallsWhatIsMissing) {
  ScratchDir dir;
  Paths paths;
  paths.user = "quarvel";
  paths.lib_dir = dir / "lib";
  std::string rootfs = dir / "cache/gdal-rootfs";
  FakeHost host;
  host.on_run = [&](const std::string& line) {
    if (line.find("apt-get install -y bubblewrap") != std::string::npos)
      host.commands.insert("bwrap");
    if (line.find("gdal-rootfs.sh") != std::string::npos)
      WriteText(rootfs + "/usr/bin/gdalinfo", "");
  };
  host.replies["runuser -u quarvel -- env -i"] = {"GDAL 3.10.3, released\n",
                                                  true};

  // Without the packaged script nothing can build the root filesystem.
  Result<std::string> v = EnsureSandboxEngine(ctx::Context::Background(), host,
                                              nullptr, paths, rootfs);
  EXPECT_EQ(v.error().Text(),
            "GDAL sandbox unavailable: no GDAL root "
            "filesystem at " +
                rootfs + " and " + paths.lib_dir +
                "/gdal-rootfs.sh is missing");

  // bubblewrap was installed by that first attempt and is not asked for
  // again.
  WriteText(paths.lib_dir + "/gdal-rootfs.sh", "#!/bin/bash\n");
  std::ostringstream out;
  v = EnsureSandboxEngine(ctx::Context::Background(), host, &out, paths,
                          rootfs);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, "GDAL 3.10.3, released");
  ASSERT_EQ(host.ran.size(), 3u);
  EXPECT_EQ(host.ran[0],
            "env DEBIAN_FRONTEND=noninteractive apt-get install -y bubblewrap");
  EXPECT_EQ(host.ran[1], "env QUARVEL_CACHE_DIR=" + dir.path() +
                             "/cache bash " + paths.lib_dir +
                             "/gdal-rootfs.sh");
  // The trial is the server's own sandbox command line.
  EXPECT_NE(host.ran[2].find(" bwrap --ro-bind " + rootfs + " / "),
            std::string::npos)
      << host.ran[2];
  EXPECT_NE(host.ran[2].find("--unshare-all"), std::string::npos);
  EXPECT_NE(host.ran[2].find("-- gdalinfo --version"), std::string::npos);
}

}  // namespace
}  // namespace mirelo::setup
