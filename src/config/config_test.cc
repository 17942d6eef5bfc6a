// Settings read with the wrong default, bound, precedence or start-up failure.
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

namespace mirelo::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

using Env = std::map<std::string, std::string>;

Result<Config> LoadEnv(const Env& env) {
  return Load([&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

Config MustLoad(const Env& env) {
  auto c = LoadEnv(env);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c.value_or(Config{});
}

std::int64_t Secs(Duration d) {
  return std::chrono::duration_cast<seconds>(d).count();
}

std::string Cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? buf : "";
}

TEST(LoadTest, DefaultsWithEmptyEnvironment) {
  const Config c = MustLoad({});
  EXPECT_EQ(c.deployment.kind(), "onsite");
  EXPECT_TRUE(c.IsSelfHosted());
  EXPECT_EQ(c.public_url, "");
  EXPECT_EQ(c.listen_addr, "127.0.0.1:8080");
  EXPECT_EQ(c.data_dir, Cwd() + "/data");
  EXPECT_EQ(c.max_upload_bytes, 268435456);
  EXPECT_EQ(c.max_uncompressed, 1073741824);
  EXPECT_EQ(c.max_zip_files, 256);
  EXPECT_EQ(c.job_ttl, hours(1));
  EXPECT_EQ(c.session_ttl, hours(24));
  EXPECT_TRUE(c.cookie_secure);
  EXPECT_TRUE(c.pull_image);
  EXPECT_EQ(c.gdal_image, kDefaultGDALImage);
  EXPECT_NE(c.gdal_image.find("@sha256:"), std::string::npos);
  EXPECT_EQ(c.docker_bin, "docker");
  EXPECT_EQ(c.gdal_timeout, minutes(2));
  EXPECT_EQ(c.container_memory, "2g");
  EXPECT_EQ(c.container_cpus, "2");
  EXPECT_EQ(c.container_pids, 128);
  EXPECT_EQ(c.log_level, "info");
  EXPECT_EQ(c.url_connect_timeout, seconds(10));
  EXPECT_EQ(c.url_download_timeout, minutes(2));
  EXPECT_EQ(c.url_header_timeout, seconds(30));
  EXPECT_EQ(c.url_max_redirects, 5);
  EXPECT_EQ(c.feature_server_max_features, 2000000);
  EXPECT_EQ(c.feature_server_timeout, minutes(10));
  EXPECT_EQ(c.sync_list_timeout, minutes(1));
  EXPECT_EQ(c.llm.model, "gpt-4o-mini");
  EXPECT_EQ(c.llm.base_url, "https://api.openai.com/v1");
  EXPECT_EQ(c.llm.timeout, minutes(2));
  EXPECT_FALSE(c.llm.enabled);
  EXPECT_EQ(c.smtp_port, 587);
  EXPECT_EQ(c.smtp_tls_mode, "starttls");
  EXPECT_EQ(c.smtp_from_name, "Quarvel");
  EXPECT_FALSE(c.raster_processing_enabled);
  EXPECT_EQ(c.qgis_timeout, seconds(15));
  EXPECT_EQ(c.qgis_max_width, 2048);
  EXPECT_EQ(c.qgis_concurrency, 2);
  EXPECT_EQ(c.qgis_container, "quarvel-qgis");
  EXPECT_EQ(c.gdal_engine, "docker");
  EXPECT_EQ(c.gdal_rootfs, "/var/cache/quarvel/gdal-rootfs");
  EXPECT_TRUE(c.superadmin_usernames.empty());
}

// Numbers, durations and switches: unparsable falls back, out of range
// moves to the bound.
TEST(LoadTest, ValuesFallBackAndAreBounded) {
  struct Case {
    const char* var;
    const char* value;
    std::int64_t (*get)(const Config&);
    std::int64_t want;
  };
  const Case cases[] = {
      {"MIRELO_JOB_TTL", "3600", [](const Config& c) { return Secs(c.job_ttl); }, 3600},
      {"MIRELO_JOB_TTL", "30s", [](const Config& c) { return Secs(c.job_ttl); }, 60},
      {"MIRELO_JOB_TTL", "2h", [](const Config& c) { return Secs(c.job_ttl); }, 7200},
      {"MIRELO_JOB_TTL", " 90m ", [](const Config& c) { return Secs(c.job_ttl); }, 5400},
      {"MIRELO_MAX_UPLOAD_MB", "0", [](const Config& c) { return c.max_upload_bytes; }, 1048576},
      {"MIRELO_MAX_UPLOAD_MB", "-5", [](const Config& c) { return c.max_upload_bytes; }, 1048576},
      {"MIRELO_MAX_UPLOAD_MB", "12ab", [](const Config& c) { return c.max_upload_bytes; }, 268435456},
      {"MIRELO_MAX_UPLOAD_MB", "+10", [](const Config& c) { return c.max_upload_bytes; }, 10485760},
      {"MIRELO_MAX_UNCOMPRESSED_MB", "0", [](const Config& c) { return c.max_uncompressed; }, 1048576},
      {"MIRELO_MAX_ZIP_FILES", "0", [](const Config& c) { return c.max_zip_files; }, 1},
      {"MIRELO_CONTAINER_PIDS", "10", [](const Config& c) { return c.container_pids; }, 32},
      {"MIRELO_QGIS_MAX_WIDTH", "10000", [](const Config& c) { return c.qgis_max_width; }, 4096},
      {"MIRELO_QGIS_MAX_WIDTH", "10", [](const Config& c) { return c.qgis_max_width; }, 64},
      {"MIRELO_QGIS_MAX_HEIGHT", "9999", [](const Config& c) { return c.qgis_max_height; }, 4096},
      {"MIRELO_QGIS_CONCURRENCY", "0", [](const Config& c) { return c.qgis_concurrency; }, 1},
      {"MIRELO_QGIS_CONCURRENCY", "20", [](const Config& c) { return c.qgis_concurrency; }, 8},
      {"MIRELO_URL_MAX_REDIRECTS", "0", [](const Config& c) { return c.url_max_redirects; }, 1},
      {"MIRELO_FEATURESERVER_MAX_FEATURES", "-1", [](const Config& c) { return c.feature_server_max_features; }, 1},
      {"MIRELO_URL_DOWNLOAD_MAX_BYTES", "-7", [](const Config& c) { return c.url_download_max_bytes; }, 0},
      {"MIRELO_S3_MAX_BYTES", "-7", [](const Config& c) { return c.s3_max_bytes; }, 0},
      {"MIRELO_GOOGLE_DRIVE_MAX_BYTES", "-7", [](const Config& c) { return c.google_drive_max_bytes; }, -7},
      {"MIRELO_SMTP_PORT", "-1", [](const Config& c) { return c.smtp_port; }, -1},
      {"MIRELO_SMTP_PORT", "99999999999999999999", [](const Config& c) { return c.smtp_port; }, 587},
      {"MIRELO_LLM_TIMEOUT", "1s", [](const Config& c) { return Secs(c.llm.timeout); }, 5},
      {"MIRELO_SESSION_TTL", "5m", [](const Config& c) { return Secs(c.session_ttl); }, 3600},
      {"MIRELO_SYNC_LIST_TIMEOUT", "1s", [](const Config& c) { return Secs(c.sync_list_timeout); }, 20},
      {"MIRELO_QGIS_TIMEOUT", "-3s", [](const Config& c) { return Secs(c.qgis_timeout); }, 2},
      {"MIRELO_GOOGLE_DRIVE_TIMEOUT", "1s", [](const Config& c) { return Secs(c.google_drive_timeout); }, 1},
  };
  for (const Case& c : cases) {
    const Config cfg = MustLoad({{c.var, c.value}});
    EXPECT_EQ(c.get(cfg), c.want) << c.var << "=" << c.value;
  }
}

TEST(LoadTest, SwitchesAndThePullSwitch) {
  struct Case {
    const char* value;
    bool cookie_secure;  // boolOr with default on
    bool pull;           // its own words
  };
  const Case cases[] = {
      {"on", true, false},    {"ON", true, false},   {"1", true, true},
      {"true", true, true},   {"Yes", true, true},   {"always", true, true},
      {"off", false, false},  {"0", false, false},   {"no", false, false},
      {"never", true, false}, {"maybe", true, false}, {"", true, true},
  };
  for (const Case& c : cases) {
    const Config cfg =
        MustLoad({{"MIRELO_COOKIE_SECURE", c.value}, {"MIRELO_GDAL_PULL", c.value}});
    EXPECT_EQ(cfg.cookie_secure, c.cookie_secure) << c.value;
    EXPECT_EQ(cfg.pull_image, c.pull) << c.value;
  }
  // The secure-cookie default follows the deployment kind.
  EXPECT_FALSE(MustLoad({{"MIRELO_DEPLOYMENT", "shared"},
                         {"MIRELO_PUBLIC_URL", "https://q.example"}})
                   .cookie_secure);
  EXPECT_TRUE(MustLoad({{"MIRELO_DEPLOYMENT", "dedicated"}}).cookie_secure);
  EXPECT_TRUE(MustLoad({{"MIRELO_RASTER_PROCESSING_ENABLED", "TRUE"}})
                  .raster_processing_enabled);
}

TEST(LoadTest, AlternativeNamesAndPrecedence) {
  EXPECT_EQ(MustLoad({{"GDAL_IMAGE", "a/gdal:3.9.1"},
                      {"MIRELO_GDAL_IMAGE", "b/gdal:3.9.2"}})
                .gdal_image,
            "a/gdal:3.9.1");
  EXPECT_EQ(MustLoad({{"GDAL_IMAGE", "  "}, {"MIRELO_GDAL_IMAGE", "b/gdal:3.9.2"}})
                .gdal_image,
            "b/gdal:3.9.2");
  EXPECT_EQ(MustLoad({{"MIRELO_LLM_API_KEY", "k1"}, {"OPENAI_API_KEY", "k2"}})
                .llm.api_key,
            "k1");
  EXPECT_EQ(MustLoad({{"MIRELO_LLM_API_KEY", " "}, {"OPENAI_API_KEY", "k2"}})
                .llm.api_key,
            "k2");
}

TEST(LoadTest, ListsAndTexts) {
  const Config c = MustLoad({{"MIRELO_SUPERADMIN_USERNAMES", " ann , ,bob,, carl ,"},
                             {"MIRELO_BOOTSTRAP_ADMIN_PASSWORD", "  s3cret  "},
                             {"MIRELO_DATA_DIR", "/srv//q/./x/../data/"},
                             {"MIRELO_LOG_LEVEL", " "},
                             {"MIRELO_GDAL_ENGINE", " Sandbox "}});
  EXPECT_EQ(c.superadmin_usernames,
            (std::vector<std::string>{"ann", "bob", "carl"}));
  EXPECT_EQ(c.bootstrap_admin_password, "s3cret");
  EXPECT_EQ(c.data_dir, "/srv/q/data");
  EXPECT_EQ(c.log_level, "info");
  EXPECT_EQ(c.gdal_engine, "sandbox");
  EXPECT_EQ(MustLoad({{"MIRELO_DATA_DIR", "rel/../d"}}).data_dir, Cwd() + "/d");
}

TEST(LoadTest, PublicURLIsNormalised) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://q.example.org/", "https://q.example.org"},
      {"HTTPS://Q.example.org:8443/app//?x=1#frag", "https://Q.example.org:8443/app"},
      {"http://user:pa%40ss@h.example/base/", "http://user:pa%40ss@h.example/base"},
      {"  https://h.example/a b/  ", "https://h.example/a%20b"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
  };
  for (const Case& c : cases) {
    const Config cfg = MustLoad({{"MIRELO_PUBLIC_URL", c.in}});
    EXPECT_EQ(cfg.public_url, c.want) << c.in;
  }
}

TEST(LoadTest, TheFailuresInTheirOrder) {
  struct Case {
    Env env;
    const char* error;
  };
  const std::string latest =
      "GDAL_IMAGE must be pinned to an exact version, not latest";
  const std::string kind = "MIRELO_DEPLOYMENT must be shared, dedicated, or onsite";
  const std::string url = "MIRELO_PUBLIC_URL must be an absolute http(s) URL";
  const std::string shared =
      "MIRELO_PUBLIC_URL is required when MIRELO_DEPLOYMENT=shared (canonical "
      "https origin for email links, OAuth callbacks, and redirects)";
  const Case cases[] = {
      {{{"GDAL_IMAGE", "ghcr.io/x/gdal:LATEST"}}, latest.c_str()},
      {{{"MIRELO_GDAL_IMAGE", "x:latest"}}, latest.c_str()},
      {{{"GDAL_IMAGE", "osgeo/gdal:ubuntu-full-latest-extra"}}, latest.c_str()},
      {{{"MIRELO_DEPLOYMENT", "nope"}}, kind.c_str()},
      {{{"MIRELO_DEPLOYMENT", "nope"}, {"GDAL_IMAGE", "x:latest"}}, latest.c_str()},
      {{{"MIRELO_PUBLIC_URL", "ftp://h.example"}}, url.c_str()},
      {{{"MIRELO_PUBLIC_URL", "h.example"}}, url.c_str()},
      {{{"MIRELO_PUBLIC_URL", "https://"}}, url.c_str()},
      {{{"MIRELO_PUBLIC_URL", "https:h.example"}}, url.c_str()},
      {{{"MIRELO_PUBLIC_URL", "https://h.example:80x/"}}, url.c_str()},
      {{{"MIRELO_PUBLIC_URL", "https://h.example/%zz"}}, url.c_str()},
      {{{"MIRELO_PUBLIC_URL", "https://h ex/"}}, url.c_str()},
      {{{"MIRELO_PUBLIC_URL", "nope"}, {"MIRELO_DEPLOYMENT", "nope"}}, kind.c_str()},
      {{{"MIRELO_DEPLOYMENT", "shared"}}, shared.c_str()},
      {{{"MIRELO_GDAL_ENGINE", "podman"}}, "MIRELO_GDAL_ENGINE must be docker or sandbox"},
  };
  for (const Case& c : cases) {
    auto cfg = LoadEnv(c.env);
    ASSERT_FALSE(cfg.has_value()) << c.error;
    EXPECT_EQ(cfg.error().Text(), c.error);
  }
}

TEST(LoadTest, AcceptedImagesAndKinds) {
  EXPECT_EQ(MustLoad({{"GDAL_IMAGE", "ghcr.io/x/gdal:latest-3.9"}}).gdal_image,
            "ghcr.io/x/gdal:latest-3.9");
  EXPECT_EQ(MustLoad({{"GDAL_IMAGE", "ghcr.io/x/gdal"}}).gdal_image,
            "ghcr.io/x/gdal");
  EXPECT_EQ(MustLoad({{"MIRELO_DEPLOYMENT", "  DEDICATED "}}).deployment.kind(),
            "dedicated");
  const Config shared = MustLoad({{"MIRELO_DEPLOYMENT", "Shared"},
                                  {"MIRELO_PUBLIC_URL", "https://q.example/"}});
  EXPECT_TRUE(shared.deployment.IsShared());
  EXPECT_FALSE(shared.IsSelfHosted());
}

TEST(DeploymentTest, ParseAndDefault) {
  EXPECT_FALSE(ParseDeployment("").has_value());
  EXPECT_FALSE(ParseDeployment("cloud").has_value());
  EXPECT_EQ(ParseDeployment(" ONSITE ")->kind(), "onsite");
  EXPECT_EQ(Deployment().OrDefault(), "onsite");
  EXPECT_TRUE(Deployment().IsSelfHosted());
  EXPECT_FALSE(Deployment("shared").IsSelfHosted());
}

TEST(ConfigTest, GoogleDriveHelpers) {
  Config c;
  c.google_client_id = "id";
  c.google_client_secret = "secret";
  EXPECT_FALSE(c.GoogleDriveConfigured());
  EXPECT_EQ(c.GoogleDriveCallbackURL(), "");
  c.public_url = "https://q.example//";
  EXPECT_TRUE(c.GoogleDriveConfigured());
  EXPECT_EQ(c.GoogleDriveCallbackURL(),
            "https://q.example/auth/google-drive/callback");
  c.google_client_secret = " ";
  EXPECT_FALSE(c.GoogleDriveConfigured());
}

}  // namespace
}  // namespace mirelo::config
