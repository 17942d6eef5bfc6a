// Wrong command lines: engine argument lists, host rewriting, workspace paths
// and log masks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gdal/engine.h"

namespace mirelo::gdal {
namespace {

using Args = std::vector<std::string>;

// Every test starts from this image-pinned value. The other RuntimeOptions fields keep their
// defaults, which the full command line below shows as "--memory 2g", "--cpus 2" and "--pids-limit
// 128".
RuntimeOptions Opts() {
  RuntimeOptions o;
  o.image = "example/gdal:3.13.3@sha256:abc";
  return o;
}

// True when seq occurs as one contiguous run inside a. So {"--env", "CPL_TMPDIR=/tmp"} checks a
// flag together with its value, and a one-element seq checks plain membership.
bool Contains(const Args& a, const Args& seq) {
  return std::search(a.begin(), a.end(), seq.begin(), seq.end()) != a.end();
}

// The same "uid:gid" text DockerUserArgs builds, read from the test process itself, so the
// expectation holds under any account.
std::string User() {
  return std::to_string(getuid()) + ":" + std::to_string(getgid());
}

// Pins the exact order of every flag. stdin adds "-i", and only PGPASSWORD is forwarded, by name
// alone so its value stays off the command line, while OTHER=x is dropped. The job directory
// becomes both the /workspace bind mount and the working directory, and the image is followed by
// the tool and its arguments.
TEST(DockerArgsTest, FullCommandLineWithJobDirectory) {
  Args got = DockerRunArgs(Opts(), "mirelo-1-2", "/data/jobs/a", "ogrinfo",
                           {"-json", "/workspace/x.gpkg"}, {.stdin = true},
                           {"PGPASSWORD=secret", "OTHER=x"});
  Args want = {"run", "--rm", "-i", "--name", "mirelo-1-2", "--network", "none",
               "--read-only", "--tmpfs", "/tmp:rw,noexec,nosuid,size=64m",
               "--security-opt", "no-new-privileges", "--cap-drop", "ALL",
               "--env", "HOME=/tmp", "--env", "CPL_TMPDIR=/workspace/work/tmp",
               "--env", "GDAL_HTTP_MAX_RETRY=0", "--env",
               "CPL_VSIL_CURL_ALLOWED_EXTENSIONS=", "--env",
               "GDAL_DISABLE_READDIR_ON_OPEN=EMPTY_DIR", "--env",
               "CPL_CURL_VERBOSE=NO", "--env", "PGPASSWORD", "--memory", "2g",
               "--cpus", "2", "--pids-limit", "128", "--user", User(),
               "--mount", "type=bind,source=/data/jobs/a,target=/workspace",
               "--workdir", "/workspace", "example/gdal:3.13.3@sha256:abc",
               "ogrinfo", "-json", "/workspace/x.gpkg"};
  EXPECT_EQ(got, want);
}

// Empty memory and cpus and a zero pids value should each drop their limit flag.
TEST(DockerArgsTest, VariantsOfNetworkLimitsAndMounts) {
  RuntimeOptions bare = Opts();
  bare.memory = "";
  bare.cpus = "";
  bare.pids = 0;

  // Without a job directory there is no mount and no workdir, and GDAL's temp dir falls back to
  // the /tmp tmpfs. No stdin was asked for, so there is no "-i".
  Args no_job =
      DockerRunArgs(Opts(), "n", "", "gdalinfo", {"--version"}, {}, {});
  EXPECT_TRUE(Contains(no_job, {"--env", "CPL_TMPDIR=/tmp"}));
  EXPECT_FALSE(Contains(no_job, {"--mount"}));
  EXPECT_FALSE(Contains(no_job, {"--workdir"}));
  EXPECT_FALSE(Contains(no_job, {"-i"}));

  Args limits = DockerRunArgs(bare, "n", "", "gdalinfo", {}, {}, {});
  for (const char* flag : {"--memory", "--cpus", "--pids-limit"}) {
    EXPECT_FALSE(Contains(limits, {flag})) << flag;
  }

  // With network on, the "--network none" isolation is lifted, and a remote database host needs no
  // gateway entry.
  Args remote =
      DockerRunArgs(Opts(), "n", "", "ogrinfo",
                    {"PG:host=db.example.com dbname=x"}, {.network = true}, {});
  EXPECT_FALSE(Contains(remote, {"--network"}));
  EXPECT_FALSE(Contains(remote, {"--add-host"}));

  // A localhost database with network on gets the host-gateway alias so the container can reach
  // the host.
  Args local =
      DockerRunArgs(Opts(), "n", "", "ogrinfo", {"PG:host=localhost dbname=x"},
                    {.network = true}, {});
  EXPECT_TRUE(Contains(local, {"--add-host", "host.docker.internal:host-gateway"}));
}

TEST(DockerArgsTest, EnvironmentOnlyPassesDatabasePasswordsByName) {
  // The list mixes forwarded names, look-alike names, a bare name without a value and a repeated
  // name. Only the PGPASSWORD= and MYSQL_PWD= entries count, in input order with duplicates kept,
  // and the bare "PGPASSWORD" is skipped.
  Args env = {"PGPASSWORD=hunter22", "PGPASSWORDX=1", "AWS_SECRET=zz", "PGPASSWORD",
              "MYSQL_PWD=maria22", "MYSQL_PWDX=1", "PGPASSWORD=second"};
  EXPECT_EQ(DockerEnvNames(env), (Args{"PGPASSWORD", "MYSQL_PWD", "PGPASSWORD"}));
  EXPECT_EQ(DockerInheritEnv(env),
            (Args{"PGPASSWORD=hunter22", "MYSQL_PWD=maria22", "PGPASSWORD=second"}));
  Args got =
      DockerRunArgs(Opts(), "n", "", "ogr2ogr", {}, {.network = true}, env);
  // Scans every argument, so a value leaking inside any flag text fails the test.
  for (const auto& a : got) {
    EXPECT_EQ(a.find("hunter22"), std::string::npos) << a;
    EXPECT_EQ(a.find("maria22"), std::string::npos) << a;
    EXPECT_EQ(a.find("AWS_SECRET"), std::string::npos) << a;
  }
}

TEST(DockerArgsTest, LocalDatabaseHostsAreRewritten) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"PG:host=localhost dbname=a", "PG:host=host.docker.internal dbname=a"},
      {"PG:host='127.0.0.1' port=5432", "PG:host='host.docker.internal' port=5432"},
      {"PG:host=[::1]", "PG:host=host.docker.internal"},
      {"pg:host=localhost", "pg:host=localhost"},  // PG: is matched exactly
      {"MSSQL:server=localhost,1433;database=a",
       "MSSQL:server=host.docker.internal,1433;database=a"},
      {"mssql:server=127.0.0.1;database=a",
       "mssql:server=host.docker.internal;database=a"},
      {"MSSQL:server={localhost,1433}", "MSSQL:server={host.docker.internal,1433}"},
      {"MYSQL:db,host=127.0.0.1,port=3306", "MYSQL:db,host=host.docker.internal,port=3306"},
      {"OCI:u/p@localhost:1521/svc", "OCI:u/p@host.docker.internal:1521/svc"},
      {"Driver={ODBC Driver 18 for SQL Server};Server=localhost,1433",
       "Driver={ODBC Driver 18 for SQL Server};Server=localhost,1433"},
      {"DRIVER={x};server=localhost,1433;uid=a",
       "DRIVER={x};server=host.docker.internal,1433;uid=a"},
      {"PG:host=LOCALHOST", "PG:host=LOCALHOST"},
      {"PG:host=127.0.0.2", "PG:host=127.0.0.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RewriteLocalDBHost({c.in}), (Args{c.out})) << c.in;
  }
  // Any argument containing a local-host needle is enough, here an OCI-style "@::1:" in the second
  // argument.
  EXPECT_TRUE(NeedsDockerHostGateway({"x", "@::1:1521"}));
  EXPECT_FALSE(NeedsDockerHostGateway({"PG:host=db"}));
}

// A host path inside the job directory maps to the same place under /workspace, after ".."
// segments and trailing slashes are resolved. Anything outside the job directory, including a ".."
// climb out of it, and the empty path fail with internal_error.
TEST(DockerArgsTest, WorkspacePaths) {
  struct Case {
    const char* path;
    const char* want;  // null: internal_error
  } cases[] = {
      {"/data/jobs/a/input/x.gpkg", "/workspace/input/x.gpkg"},
      {"/data/jobs/a", "/workspace"},
      {"/data/jobs/a/", "/workspace"},
      {"/data/jobs/a/work/../input/y.shp", "/workspace/input/y.shp"},
      {"/data/jobs/b/x.gpkg", nullptr},
      {"/data/jobs/a/../b", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = WorkspacePath("/data/jobs/a", c.path);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().code(), "internal_error") << c.path;
    } else {
      ASSERT_TRUE(got.has_value()) << c.path;
      EXPECT_EQ(*got, c.want);
    }
  }
  // A blank job directory gives no temp directory; a real one gives its work/tmp subdirectory.
  EXPECT_EQ(WorkspaceTempDir("  "), "");
  EXPECT_EQ(WorkspaceTempDir("/data/jobs/a"), "/data/jobs/a/work/tmp");
}

// The stderr text is trimmed at both ends. The PGPASSWORD value is masked wherever it appears,
// while the PIN value is not. Connection-string passwords are masked in the MSSQL PWD={...} form
// (braces and inner semicolon included), the MYSQL password= form and the OCI user/password@ form.
TEST(DockerArgsTest, LogMasks) {
  std::string err = RedactLogStderr(
      "  connect failed: password hunter22 for PG; pin abc\n"
      "MSSQL:server=h;PWD={se;cret};uid=u MYSQL:db,password=pw1,host=h "
      "OCI:scott/tiger@h:1521/x  ",
      {"PGPASSWORD=hunter22", "PIN=abc"});
  EXPECT_EQ(err,
            "connect failed: password *** for PG; pin abc\n"
            "MSSQL:server=h;PWD=***;uid=u MYSQL:db,password=***,host=h "
            "OCI:scott/***@h:1521/x");
  // Only the OCI password inside an argument is masked; other arguments pass through unchanged.
  EXPECT_EQ(RedactLogArgs({"OCI:u/pw@h:1/s", "-f"}), (Args{"OCI:u/***@h:1/s", "-f"}));
}

// The sandbox mirrors the container limits. The rootfs is the read-only root, /tmp is a tmpfs of
// 67108864 bytes (64 << 20, the container's size=64m), the job directory is bound at /workspace,
// and "--unshare-all" leaves no network. The tool follows "--".
TEST(SandboxArgsTest, MirrorsTheContainer) {
  RuntimeOptions o = Opts();
  o.engine = kEngineSandbox;
  o.rootfs = "/srv/rootfs";
  Args local = SandboxArgs(o, "/data/jobs/a", "ogrinfo", {"-so", "x"}, {});
  Args want = {"--ro-bind", "/srv/rootfs", "/", "--proc", "/proc", "--dev", "/dev",
               "--size", "67108864", "--tmpfs", "/tmp", "--bind", "/data/jobs/a",
               "/workspace", "--chdir", "/workspace", "--unshare-all",
               "--die-with-parent", "--new-session", "--cap-drop", "ALL", "--",
               "ogrinfo", "-so", "x"};
  EXPECT_EQ(local, want);

  // Network mode shares the host network and binds the host's resolver and hosts files read-only.
  // Without a job directory nothing is bound.
  Args net =
      SandboxArgs(o, "", "ogrinfo", {"PG:host=localhost"}, {.network = true});
  EXPECT_TRUE(Contains(net, {"--share-net", "--ro-bind", "/etc/resolv.conf",
                             "/etc/resolv.conf", "--ro-bind", "/etc/hosts",
                             "/etc/hosts"}));
  EXPECT_FALSE(Contains(net, {"--bind"}));
  // No localhost rewrite: inside the sandbox localhost is the host.
  EXPECT_EQ(net.back(), "PG:host=localhost");

  // SandboxEnv keeps the database password, adds the workspace temp dir and drops other host
  // variables such as HOME.
  Args env = SandboxEnv("/data/jobs/a", {"PGPASSWORD=pw12", "HOME=/root"});
  EXPECT_NE(std::find(env.begin(), env.end(), "PGPASSWORD=pw12"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "CPL_TMPDIR=/workspace/work/tmp"),
            env.end());
  EXPECT_EQ(std::find(env.begin(), env.end(), "HOME=/root"), env.end());
  // The secret travels only through the environment: no argument carries it and no "--setenv" flag
  // is emitted.
  for (const auto& a : SandboxArgs(o, "/j", "ogr2ogr", {}, {.network = true})) {
    EXPECT_EQ(a.find("pw12"), std::string::npos);
    EXPECT_NE(a, "--setenv");
  }
}

// The suffixes k, m and g (and "MB") scale by powers of 1024, so "2g" is 2 << 30 = 2147483648
// bytes, and a bare number counts as bytes. Empty text, a missing number, a sign, a fraction and
// zero all give no value.
TEST(SandboxArgsTest, MemoryTexts) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"2g", uint64_t{2} << 30}, {"512m", uint64_t{512} << 20},
      {"512MB", uint64_t{512} << 20}, {"1024", uint64_t{1024}},
      {"64k", uint64_t{64} << 10}, {"", std::nullopt}, {"g", std::nullopt},
      {"-1g", std::nullopt}, {"1.5g", std::nullopt}, {"0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMemoryBytes(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace mirelo::gdal
