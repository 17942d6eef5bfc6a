// Real failure outputs of ogrinfo against PostgreSQL/PostGIS and MariaDB,
// run through the sandbox GDAL engine with network, classified by each
// database's error table. Passwords must never reach a message or detail.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ctx/context.h"
#include "gdal/runtime.h"
#include "logx/logx.h"
#include "mysql/mysql.h"
#include "pgconn/pgconn.h"

namespace mirelo {
namespace {

// A database server started by a shell script under tests/peers; env holds the KEY=value lines the
// script writes to peer.env, and port() parses PEER_PORT from it.
struct Peer {
  std::string script;
  std::string dir;
  std::map<std::string, std::string> env;
  int port() const { return std::stoi(env.at("PEER_PORT")); }
};

// Runs cmd through the shell and returns all it wrote to standard output; an empty string if popen
// fails, and the exit status is ignored.
std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Creates a fresh temporary directory, runs "<script> start <dir>" with stderr merged into the
// captured output, then reads peer.env. Success is judged only by PEER_PORT being present, and the
// captured output becomes the failure message.
bool StartPeer(Peer& peer, const std::string& name) {
  char tmpl[] = "/tmp/quarvel-peer-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return false;
  ::chmod(tmpl, 0755);  // the servers run as their own unprivileged users
  peer.dir = std::string(tmpl) + "/" + name;
  peer.script = std::string(MIRELO_SOURCE_DIR) + "/tests/peers/" + name + ".sh";
  const std::string out = Run(peer.script + " start " + peer.dir + " 2>&1");
  std::ifstream f(peer.dir + "/peer.env");
  std::string line;
  while (std::getline(f, line)) {
    const auto eq = line.find('=');
    // Lines without '=' are skipped; the value is everything after the first '=', so values may
    // themselves contain '='.
    if (eq != std::string::npos) peer.env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (peer.env.count("PEER_PORT") == 0) {
    ADD_FAILURE() << name << " did not start: " << out;
    return false;
  }
  return true;
}

// Global test environment: SetUp starts both databases and one sandbox GDAL runtime before any
// test, and every test shares them; TearDown stops each peer whose directory was set.
class Peers : public ::testing::Environment {
 public:
  void SetUp() override {
    // ASSERT_TRUE returns from SetUp, so a peer that fails to start leaves the runtime unset.
    ASSERT_TRUE(StartPeer(pg, "postgres"));
    ASSERT_TRUE(StartPeer(maria, "mariadb"));
    gdal::RuntimeOptions opts;
    opts.engine = gdal::kEngineSandbox;
    if (const char* r = std::getenv("MIRELO_GDAL_ROOTFS")) opts.rootfs = r;
    // The runtime's log is kept at error level and written to a sink that drops every line.
    auto log = std::make_shared<logx::Logger>(logx::Options{
        .format = logx::Format::kJSON, .level = logx::Level::kError,
        .writer = [](std::string_view) {}, .now = {}});
    runtime = gdal::NewRuntime(opts, log);
    auto started = runtime->Start(ctx::Context::Background());
    ASSERT_TRUE(started.has_value()) << started.error().Text();
  }
  void TearDown() override {
    for (Peer* p : {&pg, &maria}) {
      // dir is set only once mkdtemp has succeeded, so a peer that never got a directory is not
      // stopped; the script's output is discarded.
      if (!p->dir.empty()) Run(p->script + " stop " + p->dir + " >/dev/null 2>&1");
    }
  }
  Peer pg, maria;
  std::unique_ptr<gdal::Runtime> runtime;
};

// Set in main before RUN_ALL_TESTS; the tests reach the peers and the runtime through it.
Peers* peers = nullptr;

// Each ogrinfo run gets its own 60-second deadline, counted from the moment Ctx is called.
ctx::Context Ctx() {
  return ctx::Context::Background().WithTimeout(std::chrono::seconds(60));
}

// The message and the dumped details are joined and searched for the password as a plain
// substring.
void ExpectNoSecret(const encerr::Error& e, const std::string& secret) {
  const std::string all = e.message() + e.details().dump();
  EXPECT_EQ(all.find(secret), std::string::npos) << all;
}

// Every case runs ogrinfo for real; a wrong field is injected on purpose.
TEST(PostgresFailuresTest, MapToTheirSentences) {
  const Peer& pg = peers->pg;
  const std::string password = pg.env.at("PEER_PASSWORD");
  struct Case {
    std::string name, host, database, password;
    int port;
    std::string want;
  } cases[] = {
      {"wrong password", "127.0.0.1", "gis", "not-the-password", pg.port(),
       "PostGIS rejected the username or password."},
      {"unknown database", "127.0.0.1", "nodb", password, pg.port(),
       "The PostGIS database was not found."},
      {"refused port", "127.0.0.1", "gis", password, 1,
       "Could not connect to PostGIS at 127.0.0.1 port 1."},
      {"unknown host", "nohost.invalid", "gis", password, pg.port(),
       "Could not connect to PostGIS at nohost.invalid port " + std::to_string(pg.port()) + "."},
  };
  for (const auto& c : cases) {
    // SSL is disabled for the local peer; the password is left out of the settings and passed to
    // ogrinfo through the environment instead.
    auto conn = pgconn::Normalize({c.host, c.port, c.database, pg.env.at("PEER_USER"), "disable"});
    ASSERT_TRUE(conn.has_value());
    auto run = peers->runtime->OgrInfoNetwork(Ctx(), "", pgconn::PasswordEnv(c.password),
                                              {"-ro", "-so", pgconn::Datasource(*conn)});
    ASSERT_FALSE(run.ok()) << c.name;
    pgconn::Target target{conn->host, conn->port, conn->database, conn->username,
                          conn->ssl_mode, "", ""};
    // MapError is given both raw outputs, the run's error and the password it must keep out of
    // what it returns.
    auto e = pgconn::MapError(run.result.stdout_text, run.result.stderr_text, &*run.error,
                              c.password, target);
    EXPECT_EQ(e.code(), "postgis_failed") << c.name;
    EXPECT_EQ(e.message(), c.want) << c.name << "\n" << run.result.stderr_text;
    ExpectNoSecret(e, c.password);
  }
}

TEST(PostgresFailuresTest, GoodSettingsOpenTheDatabase) {
  const Peer& pg = peers->pg;
  auto conn = *pgconn::Normalize({"127.0.0.1", pg.port(), "gis", pg.env.at("PEER_USER"), "disable"});
  auto run = peers->runtime->OgrInfoNetwork(Ctx(), "", pgconn::PasswordEnv(pg.env.at("PEER_PASSWORD")),
                                            {"-ro", "-so", pgconn::Datasource(conn)});
  EXPECT_TRUE(run.ok()) << run.result.stderr_text;
}

TEST(MariaDBFailuresTest, MapToTheirSentences) {
  const Peer& m = peers->maria;
  const std::string password = m.env.at("PEER_PASSWORD");
  struct Case {
    std::string name, host, database, password;
    int port;
    std::string want;
  } cases[] = {
      {"wrong password", "127.0.0.1", "gis", "not-the-password", m.port(),
       "Connection failed: login failed."},
      {"unknown database", "127.0.0.1", "nodb", password, m.port(),
       // The account has no rights on an unknown database, so the server
       // answers access denied, which the table reads as a login failure.
       "Connection failed: login failed."},
      {"refused port", "127.0.0.1", "gis", password, 1,
       "Could not connect to MySQL at 127.0.0.1 port 1."},
      {"unknown host", "nohost.invalid", "gis", password, m.port(),
       "Could not connect to MySQL at nohost.invalid port " + std::to_string(m.port()) + "."},
  };
  for (const auto& c : cases) {
    auto conn = mysql::Normalize({c.host, c.port, c.database, m.env.at("PEER_USER")});
    ASSERT_TRUE(conn.has_value());
    // The MySQL datasource string carries the password itself, so no password environment is
    // passed, and ExpectNoSecret checks that it is not echoed back in the mapped error.
    const std::string ds = mysql::Datasource(*conn, c.password);
    auto run = peers->runtime->OgrInfoNetwork(Ctx(), "", {}, {"-ro", "-so", ds});
    ASSERT_FALSE(run.ok()) << c.name;
    auto e = mysql::MapError(run.result.stdout_text, run.result.stderr_text, &*run.error,
                             c.password, mysql::Target{*conn, ""});
    EXPECT_EQ(e.code(), "mysql_failed") << c.name;
    EXPECT_EQ(e.message(), c.want) << c.name << "\n" << run.result.stderr_text;
    ExpectNoSecret(e, c.password);
  }
}

TEST(MariaDBFailuresTest, GoodSettingsOpenTheDatabase) {
  const Peer& m = peers->maria;
  auto conn = *mysql::Normalize({"127.0.0.1", m.port(), "gis", m.env.at("PEER_USER")});
  auto run = peers->runtime->OgrInfoNetwork(
      Ctx(), "", {}, {"-ro", "-so", mysql::Datasource(conn, m.env.at("PEER_PASSWORD"))});
  EXPECT_TRUE(run.ok()) << run.result.stderr_text;
}

}  // namespace
}  // namespace mirelo

// The environment is created with new and handed to gtest, which owns it from then on; the global
// pointer only gives the tests access to it.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  mirelo::peers = new mirelo::Peers();
  ::testing::AddGlobalTestEnvironment(mirelo::peers);
  return RUN_ALL_TESTS();
}
