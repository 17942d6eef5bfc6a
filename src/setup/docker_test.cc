/*
 * Tests EnsureDocker, DockerAvailableOrInstallable and EnsureGDALImage against a scripted fake
 * host. Each test then checks the exact commands run, the files written and the error text.
 * DockerHost simulates installing: running the engine package install makes the docker command
 * appear, and usermod adds the user to the group, so a full install can succeed end to end.
 */
#include "setup/docker.h"

#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "setup/fakehost_test.h"

namespace mirelo::setup {
namespace {

using testing::FakeHost;

constexpr char kNoble[] =
    "PRETTY_NAME=\"Ubuntu 24.04.1 LTS\"\nID=ubuntu\nVERSION_ID=\"24.04\"\n";

// A host without Docker on the given platform; installing makes the docker
// command appear and adds the user to the group on usermod.
struct DockerHost : FakeHost {
  // Only runuser exists at first. The OS release text and the uname reply are scripted, and writes
  // are recorded so the test can inspect the sources list.
  explicit DockerHost(const std::string& os_release,
                      const std::string& machine = "x86_64") {
    record_writes = true;
    commands = {"runuser"};
    users = {"quarvel"};
    replies["cat /etc/os-release"] = {os_release, true};
    replies["uname -m"] = {machine + "\n", true};
    on_run = [this](const std::string& line) {
      if (line.find("apt-get install -y docker-ce") != std::string::npos)
        commands.insert("docker");
      if (line == "usermod -aG docker quarvel") docker_group.insert("quarvel");
    };
  }
};

// Runs EnsureDocker for the user quarvel and returns "" on success or the error text. By default
// it runs non-interactively, so no prompt is shown.
std::string EnsureText(DockerHost& host, bool non_interactive = true) {
  DockerStep step;
  std::ostringstream out;
  step.out = &out;
  step.non_interactive = non_interactive;
  Status s = EnsureDocker(ctx::Context::Background(), host, "quarvel", step);
  return s ? "" : s.error().Text();
}

// Each unsupported platform is refused before any apt-get runs through env and before anything is
// written. The detected triple in the message shows the parsing: aarch64 passes through unchanged,
// and the single quotes around debian are stripped.
TEST(DockerTest, PlatformRefusals) {
  struct Case {
    std::string os;
    std::string machine;
    std::string detected;
  } cases[] = {
      {"ID=ubuntu\nVERSION_ID=\"22.04\"\n", "x86_64", "ubuntu 22.04 amd64"},
      {kNoble, "aarch64", "ubuntu 24.04 aarch64"},
      {"ID='debian'\nVERSION_ID='12'\n", "x86_64", "debian 12 amd64"},
  };
  for (const Case& c : cases) {
    DockerHost host(c.os, c.machine);
    EXPECT_EQ(EnsureText(host), std::string("Docker unavailable: ") +
                                    kDockerRefusal + " (detected " +
                                    c.detected + ")");
    EXPECT_TRUE(host.RanWith("env").empty());
    EXPECT_TRUE(host.written.empty());
  }
}

TEST(DockerTest, InstallSequenceAndSourceList) {
  DockerHost host(kNoble);
  ASSERT_EQ(EnsureText(host), "");
  // The platform is detected twice, once by EnsureDocker and once by InstallDockerEngine. dpkg is
  // not run because the fake host lacks it. usermod runs after the service is enabled, and
  // verification ends with the runuser check.
  std::vector<std::string> want = {
      "uname -m",
      "cat /etc/os-release",
      "uname -m",
      "cat /etc/os-release",
      "env DEBIAN_FRONTEND=noninteractive apt-get update",
      "env DEBIAN_FRONTEND=noninteractive apt-get install -y ca-certificates "
      "curl",
      "install -m 0755 -d /etc/apt/keyrings",
      "curl -fsSL --proto =https --tlsv1.2 "
      "https://download.docker.com/linux/ubuntu/gpg -o "
      "/etc/apt/keyrings/docker.asc",
      "chmod a+r /etc/apt/keyrings/docker.asc",
      "env DEBIAN_FRONTEND=noninteractive apt-get update",
      "env DEBIAN_FRONTEND=noninteractive apt-get install -y docker-ce "
      "docker-ce-cli containerd.io docker-buildx-plugin docker-compose-plugin",
      "systemctl enable --now docker",
      "usermod -aG docker quarvel",
      "docker --version",
      "docker version",
      "docker info",
      "runuser -u quarvel -- docker info",
  };
  EXPECT_EQ(host.ran, want);
  // No VERSION_CODENAME: 24.04 is noble.
  EXPECT_EQ(host.written["/etc/apt/sources.list.d/docker.list"],
            "deb [arch=amd64 signed-by=/etc/apt/keyrings/docker.asc] "
            "https://download.docker.com/linux/ubuntu noble stable\n");
}

// An installed engine is offered even on Debian, while a missing engine is offered only where
// installation is supported. Detection alone never runs apt-get.
TEST(DockerTest, SandboxOfferedWhereDockerCannotBeHad) {
  constexpr char kBookworm[] = "ID=debian\nVERSION_ID=\"12\"\n";
  struct Case {
    const char* label;
    bool docker_present;
    const char* os_release;
    const char* machine;
    bool docker_offered;
  };
  const Case cases[] = {
      {"docker installed", true, kBookworm, "x86_64", true},
      {"installable", false, kNoble, "x86_64", true},
      {"other distribution", false, kBookworm, "x86_64", false},
      {"other architecture", false, kNoble, "aarch64", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DockerHost host(c.os_release, c.machine);
    if (c.docker_present) host.commands.insert("docker");
    EXPECT_EQ(DockerAvailableOrInstallable(ctx::Context::Background(), host),
              c.docker_offered);
    EXPECT_TRUE(host.RanWith("apt-get").empty());
  }
}

// An engine that works, with the user already in the group, needs neither usermod nor systemctl.
// When the daemon check then fails, systemctl runs once, and the plain daemon error from
// verification comes back labelled "Docker unavailable".
TEST(DockerTest, PresentEngine) {
  DockerHost host(kNoble);
  host.commands.insert("docker");
  host.docker_group.insert("quarvel");
  ASSERT_EQ(EnsureText(host), "");
  EXPECT_TRUE(host.RanWith("usermod").empty());
  EXPECT_TRUE(host.RanWith("systemctl").empty());

  // A stopped daemon is started before the access checks.
  host.ran.clear();
  host.replies["docker version"] = {"Cannot connect to the Docker daemon",
                                    false};
  EXPECT_EQ(EnsureText(host),
            "Docker unavailable: daemon not reachable: exit status 1 (Cannot "
            "connect to the Docker daemon)");
  EXPECT_EQ(host.RanWith("systemctl"),
            std::vector<std::string>{"systemctl enable --now docker"});
}

// Leaving the step interactive with a prompter that answers no stops the install before any
// apt-get command.
TEST(DockerTest, DeclinedInstall) {
  DockerHost host(kNoble);
  struct No : Prompter {
    Result<std::string> Line(const std::string&, const std::string&) override {
      return std::string();
    }
    void Print(std::string_view) override {}
    Result<std::string> Secret(const std::string&) override {
      return std::string();
    }
    Result<bool> Confirm(const std::string&, bool) override { return false; }
  } no;
  DockerStep step;
  step.prompter = &no;
  Status s = EnsureDocker(ctx::Context::Background(), host, "quarvel", step);
  EXPECT_EQ(s.error().Text(),
            "Docker unavailable: Docker Engine is required to complete Quarvel "
            "setup");
  EXPECT_TRUE(host.RanWith("env").empty());
}

// Without a scripted reply, the image inspect succeeds, so only inspect and the verification run
// happen, and the first output line is returned with its newline removed.
TEST(GDALImageTest, PullAndVersionCheck) {
  Pins pins = CompiledPins();
  pins.gdal_version = "3.13.3";
  std::string image = pins.gdal_image;
  FakeHost host;
  host.replies["docker run"] = {
      "GDAL 3.13.3 \"Grenoble\", released 2026/03/02\n", true};
  Result<std::string> v =
      EnsureGDALImage(ctx::Context::Background(), host, nullptr, pins);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, "GDAL 3.13.3 \"Grenoble\", released 2026/03/02");
  EXPECT_EQ(host.ran,
            (std::vector<std::string>{"docker image inspect " + image,
                                      "docker run --rm --network none " +
                                          image + " gdalinfo --version"}));

  host.ran.clear();
  // When inspect keeps failing, one pull is attempted, and the second inspect failing ends the
  // call with the not-present error.
  host.replies["docker image inspect"] = {"No such image", false};
  host.replies["docker run"] = {"GDAL 3.10.1, released 2025/01/08\n", true};
  v = EnsureGDALImage(ctx::Context::Background(), host, nullptr, pins);
  EXPECT_EQ(v.error().Text(), "GDAL image pull failed: image " + image +
                                  " is not present after pull: exit status 1");
  EXPECT_EQ(host.RanWith("docker pull"),
            std::vector<std::string>{"docker pull " + image});

  // Once inspect succeeds again, the image reporting 3.10.1 fails against the pin of 3.13.3.
  host.replies.erase("docker image inspect");
  v = EnsureGDALImage(ctx::Context::Background(), host, nullptr, pins);
  EXPECT_EQ(v.error().Text(),
            "GDAL image pull failed: pinned GDAL 3.13.3 not found in \"GDAL "
            "3.10.1, released 2025/01/08\"");
}

}  // namespace
}  // namespace mirelo::setup
