/*
 * Drives VerifyQGIS and EnsureQGIS against a FakeHost, whose replies are keyed on the start of
 * each command line. A table pairs port bindings and mounts with the expected error. Then the dial
 * fallback is checked, and both start paths are traced by the commands the host records.
 */
#include "setup/qgis.h"

#include <string>

#include "gtest/gtest.h"
#include "setup/fakehost_test.h"
#include "setup/testutil_test.h"

namespace mirelo::setup {
namespace {

using testing::FakeHost;
using testing::ScratchDir;
using testing::WriteText;

TEST(QGISTest, BindingsAndMounts) {
  Pins pins = CompiledPins();
  pins.qgis_host_port = " 9000 ";
  // The two inspect commands differ only in their format template, so these prefixes tell them
  // apart.
  const std::string ports = "docker inspect -f {{range $p";
  const std::string mounts = "docker inspect -f {{range .Mounts";
  struct Case {
    std::string bindings;
    std::string mounts;
    std::string want;
  } cases[] = {
      {"80/tcp=127.0.0.1:9000;", "/data rw=false;", ""},
      {"80/tcp=0.0.0.0:9000;", "/data rw=false;",
       "QGIS unavailable: QGIS is not bound only to loopback "
       "(80/tcp=0.0.0.0:9000;)"},
      {"80/tcp=127.0.0.1:9000;81/tcp=0.0.0.0:9001;", "/data rw=false;",
       "QGIS unavailable: QGIS published on 0.0.0.0; must be 127.0.0.1 only"},
      {"", "/data rw=false;",
       "QGIS unavailable: QGIS is not bound only to loopback ()"},
      {"80/tcp=127.0.0.1:9000;", "/data rw=true;",
       "QGIS unavailable: QGIS data mount must be read-only"},
      {"80/tcp=127.0.0.1:9000;", "/tmp rw=true;",
       "QGIS unavailable: QGIS data mount /data not found"},
  };
  for (const Case& c : cases) {
    FakeHost host;
    host.replies[ports] = {c.bindings, true};
    host.replies[mounts] = {c.mounts, true};
    // This case passes even though the probe URL answers 500.
    host.http_status["http://127.0.0.1:9000/ows/"] = 500;
    Status s = VerifyQGIS(ctx::Context::Background(), host, {}, pins);
    EXPECT_EQ(s ? "" : s.error().Text(), c.want) << c.bindings << c.mounts;
  }

  // No HTTP answer: a connection within 3 seconds still passes.
  FakeHost host;
  host.replies[ports] = {"80/tcp=127.0.0.1:9000;", true};
  host.replies[mounts] = {"/data rw=false;", true};
  // With no dialable address, the fake refuses the connection, and that error text is checked
  // next.
  host.dialable = {"127.0.0.1:9000"};
  EXPECT_TRUE(VerifyQGIS(ctx::Context::Background(), host, {}, pins));
  host.dialable.clear();
  EXPECT_EQ(
      VerifyQGIS(ctx::Context::Background(), host, {}, pins).error().Text(),
      "QGIS unavailable: availability check: connection refused");
}

TEST(QGISTest, StartPaths) {
  Pins pins = CompiledPins();
  ScratchDir dir;
  Paths paths;
  paths.qgis_sidecar_script = dir / "qgis-sidecar.sh";

  // Without starting, only the image is pulled.
  FakeHost host;
  // A failing image inspect forces the pull. Without start, those two commands are the only ones
  // run.
  host.replies["docker image inspect"] = {"", false};
  ASSERT_TRUE(EnsureQGIS(ctx::Context::Background(), host, false, nullptr,
                         paths, pins));
  EXPECT_EQ(host.ran,
            (std::vector<std::string>{"docker image inspect " + pins.qgis_image,
                                      "docker pull " + pins.qgis_image}));

  // The unit fails, the script starts the container, verification decides.
  WriteText(paths.qgis_sidecar_script, "#!/bin/sh\n");
  FakeHost h2;
  // Enabling fails, so the script starts the container. The bad binding then shows that
  // verification ran after the script.
  h2.replies["systemctl enable"] = {"no unit", false};
  h2.replies["docker inspect -f {{range $p"] = {"80/tcp=0.0.0.0:8090;", true};
  Status s =
      EnsureQGIS(ctx::Context::Background(), h2, true, nullptr, paths, pins);
  EXPECT_EQ(s.error().Text(),
            "QGIS unavailable: QGIS is not bound only to loopback "
            "(80/tcp=0.0.0.0:8090;)");
  EXPECT_EQ(h2.RanWith(paths.qgis_sidecar_script),
            std::vector<std::string>{paths.qgis_sidecar_script + " start"});
}

}  // namespace
}  // namespace mirelo::setup
