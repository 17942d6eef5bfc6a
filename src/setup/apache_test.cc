/*
 * Tests ConfigureApache and its helpers against scratch directories and a FakeHost that records
 * every command it runs. The ApacheTest fixture copies the packaged templates into the scratch
 * template directory. It makes the fake a2ensite and a2dissite add and remove symlinks, as the
 * real tools would. Each test then calls Configure() and inspects the written site files, the
 * enabled links, the recorded commands and ApacheResult. The two plain TEST cases call
 * CheckSitePath and SSLVhost directly, without the fixture.
 */
#include "setup/apache.h"

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "setup/fakehost_test.h"
#include "setup/testutil_test.h"

namespace mirelo::setup {
namespace {

using testing::FakeHost;
using testing::ReadText;
using testing::ScratchDir;
using testing::ScratchPaths;
using testing::WriteText;

namespace fs = std::filesystem;

// Reads from the source tree, so the tests run against the templates that ship rather than a copy
// kept in the test.
std::string PackagedTemplate(const std::string& name) {
  return ReadText(std::string(MIRELO_SOURCE_DIR) + "/deploy/apache/" + name);
}

// Apache's site tools acting on the scratch directories.
class ApacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = ScratchPaths(dir_.path());
    // Nothing ever writes this path, so every run sees no Certbot options file on the host.
    paths_.ssl_options_file = dir_ / "no-options.conf";
    WriteText(paths_.apache_templates_dir + "/quarvel.conf",
              PackagedTemplate("quarvel.conf"));
    WriteText(paths_.apache_templates_dir + "/quarvel-le-ssl.conf",
              PackagedTemplate("quarvel-le-ssl.conf"));
    fs::create_directories(paths_.sites_enabled_dir);
    // These are the commands the fake host reports as installed; certbot is left out, so Let's
    // Encrypt mode cannot issue a certificate unless a test adds it.
    host_.commands = {"apache2ctl", "a2ensite", "a2dissite", "a2enmod",
                      "systemctl"};
    // Mimics a2ensite and a2dissite on the scratch tree. "a2ensite quarvel" links
    // sites_enabled/quarvel.conf to sites_available/quarvel.conf. Any old link is removed first
    // because create_symlink throws when the link already exists, which would break a second
    // Configure() in the same test.
    host_.on_run = [this](const std::string& line) {
      const std::string en = "a2ensite ", dis = "a2dissite ";
      if (line.rfind(en, 0) == 0) {
        std::string site = line.substr(en.size());
        std::string link = paths_.sites_enabled_dir + "/" + site + ".conf";
        fs::remove(link);
        fs::create_symlink(paths_.sites_available_dir + "/" + site + ".conf",
                           link);
      } else if (line.rfind(dis, 0) == 0) {
        fs::remove(paths_.sites_enabled_dir + "/" + line.substr(dis.size()) +
                   ".conf");
      }
    };
    answers_.hostname = "gis.example.org";
    answers_.tls_mode = kTLSLetsEncrypt;
  }

  std::string Configure() {
    // TLSModes calls Configure() three times, so the result is cleared to keep status and notes
    // from one run out of the next.
    result_ = {};
    Status s = ConfigureApache(ctx::Context::Background(), host_, nullptr,
                               paths_, answers_, state_, result_);
    // Success maps to an empty string, so ASSERT_EQ(Configure(), "") prints the error text when a
    // run fails.
    return s ? "" : s.error().Text();
  }
  bool Enabled(const std::string& site) {
    return fs::exists(paths_.sites_enabled_dir + "/" + site + ".conf");
  }

  ScratchDir dir_;
  Paths paths_;
  FakeHost host_;
  Answers answers_;
  State state_;
  ApacheResult result_;
};

// With certbot missing, the HTTP site is written without any Rewrite lines and no SSL site is
// created. The status is pending with three notes, the second naming the certbot command to run.
// All modules go to one a2enmod call, and Apache is reloaded rather than restarted.
TEST_F(ApacheTest, LetsEncryptWithoutCertbotLeavesAnHTTPSite) {
  ASSERT_EQ(Configure(), "");
  std::string http = ReadText(paths_.HTTPSite());
  EXPECT_NE(http.find("ServerName gis.example.org"), std::string::npos);
  EXPECT_EQ(http.find("Rewrite"), std::string::npos) << http;
  EXPECT_FALSE(fs::exists(paths_.SSLSite()));
  EXPECT_TRUE(Enabled("quarvel"));
  EXPECT_FALSE(Enabled("quarvel-le-ssl"));
  EXPECT_EQ(result_.tls_status, "pending");
  ASSERT_EQ(result_.tls_notes.size(), 3u);
  EXPECT_EQ(result_.tls_notes[1],
            "Remaining TLS action: sudo certbot --apache -d gis.example.org");
  EXPECT_EQ(
      host_.RanWith("a2enmod"),
      std::vector<std::string>{"a2enmod rewrite proxy proxy_http headers ssl"});
  EXPECT_EQ(host_.RanWith("systemctl"),
            std::vector<std::string>{"systemctl reload apache2"});
}

// Three runs share one fixture, so each later run starts from the files the earlier ones left.
TEST_F(ApacheTest, TLSModes) {
  WriteText(dir_ / "tls/cert.pem", "cert");
  WriteText(dir_ / "tls/key.pem", "key");
  answers_.tls_mode = kTLSExisting;
  answers_.tls_cert = dir_ / "tls/cert.pem";
  answers_.tls_key = dir_ / "tls/key.pem";
  ASSERT_EQ(Configure(), "");
  EXPECT_EQ(result_.tls_status, "active");
  EXPECT_TRUE(result_.tls_notes.empty());
  std::string ssl = ReadText(paths_.SSLSite());
  EXPECT_NE(ssl.find("SSLCertificateFile " + answers_.tls_cert + "\n"),
            std::string::npos);
  EXPECT_NE(ssl.find("SSLCertificateKeyFile " + answers_.tls_key + "\n"),
            std::string::npos);
  // No Certbot options on this host: the include becomes SSLEngine.
  EXPECT_NE(ssl.find("    SSLEngine on\n"), std::string::npos);
  EXPECT_EQ(ssl.find("options-ssl-apache"), std::string::npos);
  EXPECT_NE(ReadText(paths_.HTTPSite()).find("RewriteRule"), std::string::npos);
  EXPECT_TRUE(Enabled("quarvel-le-ssl"));

  // Unchanged without certificates: the HTTP site only.
  fs::remove(paths_.SSLSiteEnabled());
  // The state reports an SSL site file, yet with tls_mode unchanged and no certificate given, the
  // test expects the SSL site to stay disabled.
  state_.ssl_site_available = true;
  answers_.tls_mode = kTLSUnchanged;
  ASSERT_EQ(Configure(), "");
  EXPECT_EQ(result_.tls_status, "pending");
  EXPECT_EQ(result_.tls_notes.size(), 3u);
  EXPECT_FALSE(Enabled("quarvel-le-ssl"));

  // Certbot failing adds its note before the remaining actions.
  answers_.tls_mode = kTLSLetsEncrypt;
  answers_.tls_email = "ops@example.org";
  host_.commands.insert("certbot");
  // The failing certbot reply grows the notes from three to four, with the failure note first.
  host_.replies["certbot"] = {"rate limited", false};
  ASSERT_EQ(Configure(), "");
  EXPECT_EQ(result_.tls_status, "pending");
  ASSERT_EQ(result_.tls_notes.size(), 4u);
  EXPECT_EQ(result_.tls_notes[0],
            "TLS provisioning failed: certbot could not issue a certificate.");
  EXPECT_EQ(host_.RanWith("certbot"),
            std::vector<std::string>{
                "certbot --apache -d gis.example.org --non-interactive "
                "--agree-tos -m ops@example.org --redirect"});
}

// A previous HTTP site and an enabled 000-default exist before the run. When configtest fails, the
// old HTTP site content comes back, no SSL site is left, and 000-default is re-enabled through
// a2ensite. The result stays unconfigured.
TEST_F(ApacheTest, FailedConfigTestRestoresTheSites) {
  WriteText(paths_.HTTPSite(), "old http site\n");
  WriteText(paths_.sites_available_dir + "/000-default.conf", "default\n");
  fs::create_symlink(paths_.sites_available_dir + "/000-default.conf",
                     paths_.sites_enabled_dir + "/000-default.conf");
  host_.replies["apache2ctl configtest"] = {"Syntax error on line 3", false};
  EXPECT_EQ(Configure(),
            "Apache configuration invalid: apache2ctl configtest: exit status "
            "1 (Syntax error on line 3)");
  EXPECT_EQ(ReadText(paths_.HTTPSite()), "old http site\n");
  EXPECT_FALSE(fs::exists(paths_.SSLSite()));
  EXPECT_EQ(host_.RanWith("a2ensite 000-default"),
            std::vector<std::string>{"a2ensite 000-default"});
  EXPECT_TRUE(Enabled("000-default"));
  EXPECT_FALSE(result_.configured);
}

TEST_F(ApacheTest, ProxyCheckComparesExactly) {
  std::string tmpl = PackagedTemplate("quarvel.conf");
  // Eighteen characters, "ProxyPass" plus eight spaces and the slash, are replaced by a version
  // with two spaces. The proxy check must reject this spacing change, and no HTTP site may be
  // written.
  std::string::size_type at = tmpl.find("ProxyPass        /");
  tmpl.replace(at, 18, "ProxyPass  /");
  WriteText(paths_.apache_templates_dir + "/quarvel.conf", tmpl);
  EXPECT_EQ(Configure(),
            "Apache configuration invalid: Quarvel HTTP vhost missing "
            "ProxyPass to 127.0.0.1:8080");
  EXPECT_FALSE(fs::exists(paths_.HTTPSite()));
}

TEST_F(ApacheTest, ControlProgramChoice) {
  // apachectl stands in when apache2ctl is absent. With neither one present, the run fails as an
  // invalid configuration if the site tools exist, and as "not installed" if nothing exists.
  host_.commands = {"apachectl", "a2ensite", "a2enmod", "systemctl"};
  ASSERT_EQ(Configure(), "");
  EXPECT_EQ(host_.RanWith("apachectl"),
            std::vector<std::string>{"apachectl configtest"});
  host_.commands = {"a2ensite", "a2enmod", "systemctl"};
  EXPECT_EQ(Configure(), "Apache configuration invalid: apachectl not found");
  host_.commands = {};
  EXPECT_EQ(Configure(), "Apache is not installed: install apache2");
}

// Only the first, absolute path passes. The others cover a relative path, an empty path, a space,
// a line feed carrying a second directive, quotes and a tab.
TEST(CheckSitePathTest, Table) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/etc/ssl/certs/site.pem", true},
      {"certs/site.pem", false},
      {"", false},
      {"/etc/ssl/my cert.pem", false},
      {"/etc/ssl/a.pem\nSSLEngine off", false},
      {"/etc/ssl/\"a\".pem", false},
      {"/etc/ssl/a\tb.pem", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckSitePath(c.path, "TLS certificate").has_value(), c.ok)
        << c.path;
  }
}

// Only the Include line ending in a line feed becomes "SSLEngine on", keeping its leading tab. The
// final Include, with no line feed after it, is left as it stands.
TEST(SSLVhostTest, IncludeAtTheEndWithoutLineFeedStays) {
  std::string t =
      "x\n\tInclude /etc/letsencrypt/options-ssl-apache.conf\n"
      "Include /etc/letsencrypt/options-ssl-apache.conf";
  EXPECT_EQ(
      SSLVhost(t, "h.example", "/c", "/k", ""),
      "x\n\tSSLEngine on\nInclude /etc/letsencrypt/options-ssl-apache.conf");
}

}  // namespace
}  // namespace mirelo::setup
