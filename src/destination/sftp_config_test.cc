// SFTP configurations read wrongly: paths that escape or lose their
// directory mark, aliases not resolved, credentials kept or demanded
// wrongly, encrypted keys not recognised.
#include "destination/sftp_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ctx/context.h"
#include "destination/sftp.h"
#include "destination/spec.h"

namespace mirelo::destination {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr char kFingerprint[] = "SHA256:4eb/snD2grCR/zzND482aFpht7ThXBrxq8+JW1a/1WQ";

TEST(SFTPPathTest, Rules) {
  struct Case {
    const char* in;
    const char* want;  // null: refused
    const char* message = "SFTP remote path is not valid.";
  } cases[] = {
      {" /upload/roads.gpkg ", "/upload/roads.gpkg"},
      {"\\upload\\sub\\roads.gpkg", "/upload/sub/roads.gpkg"},
      {"//upload///./a.gpkg", "/upload/a.gpkg"},
      {"/upload//", "/upload/"},
      {"out/", "out/"},
      {"/", "/"},
      {".", "."},
      {"./", "./"},
      {".//", nullptr},
      {"a/./", "a/"},
      {"", nullptr, "SFTP remote path is required."},
      {"  ", nullptr, "SFTP remote path is required."},
      {"SFTP://host/a", nullptr},
      {"ftp://host/a", nullptr},
      {"/upload/../etc/passwd", nullptr},
      {"..", nullptr},
      {"/a\x01", nullptr},
      {"/a\x7f", nullptr},
      {"/a\xc2\x85", nullptr},
      {"/a\tb", "/a\tb"},
  };
  for (const Case& c : cases) {
    auto got = NormalizeSFTPPath(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.message) << c.in;
      EXPECT_EQ(got.error().code(), "invalid_destination");
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  EXPECT_TRUE(NormalizeSFTPPath("/" + std::string(1023, 'a')).has_value());
  EXPECT_FALSE(NormalizeSFTPPath("/" + std::string(1024, 'a')).has_value());
}

TEST(SFTPPathTest, ResolveAndTempName) {
  struct Case {
    const char* path;
    const char* name;
    const char* want;  // null: refused with message
    const char* message = "";
  } cases[] = {
      {"/upload/roads.gpkg", "other.gpkg", "/upload/roads.gpkg"},
      {"/upload/", "roads.gpkg", "/upload/roads.gpkg"},
      {"/", "roads.gpkg", "/roads.gpkg"},
      {"out/", "dir\\sub/my roads.gpkg", "out/my_roads.gpkg"},
      {"/upload/", "", nullptr, "SFTP remote path ending with / needs the converted filename."},
      {"/upload/", "***", nullptr, "SFTP remote path ending with / needs the converted filename."},
      {"ftp://x/", "a.gpkg", nullptr, "SFTP remote path is not valid."},
  };
  for (const Case& c : cases) {
    auto got = ResolveSFTPPath(c.path, c.name);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().message(), c.message);
    } else {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_FALSE(ResolveSFTPPath("/" + std::string(1015, 'd') + "/", "roads.gpkg").has_value());
  EXPECT_EQ(SFTPTempPath("/upload/roads.gpkg"), "/upload/.roads.gpkg.mirelo-upload");
  EXPECT_EQ(SFTPTempPath("roads.gpkg"), ".roads.gpkg.mirelo-upload");
}

json Base() {
  return json{{"host", "sftp.example.org"}, {"username", "deploy"}, {"password", "pw-1"},
              {"remote_path", "/upload/"}, {"host_key_fingerprint", kFingerprint}};
}

TEST(SFTPConfigTest, NormalisesAliasesAndDefaults) {
  json in = Base();
  in["auth_method"] = " Password ";
  in["write_mode"] = " REPLACE ";
  in["base_directory"] = "\\srv\\data\\";
  in["port"] = 0;
  auto got = ParseSFTP(in.dump(), true, true);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->spec.type, "sftp");
  EXPECT_EQ(json::parse(got->spec.configuration),
            json::parse(R"({"host":"sftp.example.org","port":22,"username":"deploy",
              "auth_method":"password","base_directory":"/srv/data/","remote_path":"/upload/",
              "write_mode":"overwrite","host_key_fingerprint":")" +
                        std::string(kFingerprint) + R"("})"));
  EXPECT_EQ(got->secrets, Secrets{.password = "pw-1"});

  auto connection = ParseSFTP(in.dump(), true, false);
  ASSERT_TRUE(connection.has_value());
  json cfg = json::parse(connection->spec.configuration);
  EXPECT_FALSE(cfg.contains("remote_path"));
  EXPECT_FALSE(cfg.contains("write_mode"));
  EXPECT_FALSE(cfg.contains("password"));

  json key = Base();
  key["auth_method"] = "SSH_KEY";
  key.erase("password");
  auto lenient = ParseSFTP(key.dump(), false, true);
  ASSERT_TRUE(lenient.has_value()) << lenient.error().Text();
  EXPECT_EQ(json::parse(lenient->spec.configuration)["auth_method"], "private_key");
}

TEST(SFTPConfigTest, Refusals) {
  struct Case {
    const char* name;
    json patch;
    std::string message;
    json details = nullptr;
  } cases[] = {
      {"host blank inside", {{"host", "a b"}}, "SFTP host is not valid."},
      {"host with slash", {{"host", "a/b"}}, "SFTP host is not valid."},
      {"host with dots", {{"host", "a..b"}}, "SFTP host is not valid."},
      {"host 254 bytes", {{"host", std::string(254, 'h')}}, "SFTP host is not valid."},
      {"no host", {{"host", " "}}, "SFTP host is required."},
      {"port", {{"port", 65536}}, "SFTP port is not valid."},
      {"user blank inside", {{"username", "a b"}}, "SFTP username is required."},
      {"user 129 bytes", {{"username", std::string(129, 'u')}}, "SFTP username is required."},
      {"auth", {{"auth_method", "Certificate"}}, "SFTP authentication must be password or private_key.",
       {{"auth_method", "certificate"}}},
      {"base", {{"base_directory", "/a/../b"}}, "SFTP base directory is not valid."},
      {"write mode", {{"write_mode", "Append"}}, "SFTP write mode must be create or overwrite.",
       {{"write_mode", "append"}}},
      {"no password", {{"password", "  "}}, "SFTP password is required."},
      {"no key", {{"auth_method", "key"}}, "SFTP private key is required."},
      {"key too long", {{"auth_method", "key"}, {"private_key", std::string(65537, 'k')}},
       "SFTP private key is not valid."},
      {"key garbage", {{"auth_method", "key"}, {"private_key", "not a key"}},
       "The SSH private key is not valid."},
      {"not json", json("[1]"), "SFTP destination configuration is not valid JSON."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    if (c.patch.is_string()) {
      text = c.patch.get<std::string>();
    } else {
      json in = Base();
      in.merge_patch(c.patch);
      text = in.dump();
    }
    auto got = ParseSFTP(text, true, true);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), "invalid_destination");
    EXPECT_EQ(got.error().message(), c.message);
    if (!c.details.is_null()) {
      EXPECT_EQ(got.error().details(), c.details);
    }
  }
  for (const char* fp : {"SHA256:short", "MD5:4eb/snD2grCR/zzND482aFpht7ThXBrxq8+JW1a/1WQ",
                         "SHA256:4eb/snD2grCR/zzND482aFpht7ThXBrxq8+JW1a/1WQ="}) {
    json in = Base();
    in["host_key_fingerprint"] = fp;
    auto got = ParseSFTP(in.dump(), true, true);
    ASSERT_FALSE(got.has_value()) << fp;
    EXPECT_EQ(got.error().code(), "invalid_destination");
    EXPECT_NE(got.error().message().find("fingerprint is not valid"), std::string::npos);
  }
  json no_fp = Base();
  no_fp.erase("host_key_fingerprint");
  auto accepted = ParseSFTP(no_fp.dump(), true, true);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_FALSE(json::parse(accepted->spec.configuration).contains("host_key_fingerprint"));
}

// Keys made by OpenSSH's own tool, in both the OpenSSH and the PEM format.
class SFTPKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quarvel-sftp-keys-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Make(const std::string& name, const std::string& args) {
    const fs::path p = dir_ / name;
    const std::string cmd = "ssh-keygen -q " + args + " -C test -f '" + p.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return "";
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

TEST_F(SFTPKeyTest, EncryptedKeysNeedTheirPassphrase) {
  const std::string plain = Make("plain", "-t ed25519 -N ''");
  const std::string openssh = Make("openssh", "-t ed25519 -N 'right-pass'");
  const std::string pem = Make("pem", "-t rsa -b 2048 -m PEM -N 'right-pass'");
  if (plain.empty() || openssh.empty() || pem.empty()) GTEST_SKIP() << "ssh-keygen unavailable";
  EXPECT_FALSE(SSHKeyEncrypted(plain));
  EXPECT_TRUE(SSHKeyEncrypted(openssh));
  EXPECT_TRUE(SSHKeyEncrypted(pem));

  EXPECT_TRUE(ParseSFTPSigner(plain, "").has_value());
  std::string crlf;
  for (char c : plain) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(ParseSFTPSigner(crlf, "").has_value());
  for (const std::string* key : {&openssh, &pem}) {
    EXPECT_EQ(ParseSFTPSigner(*key, " ").error().message(),
              "This SSH private key requires a passphrase.");
    EXPECT_EQ(ParseSFTPSigner(*key, "wrong-pass").error().message(),
              "The SSH private key or passphrase is not valid.");
    EXPECT_TRUE(ParseSFTPSigner(*key, "right-pass").has_value());
  }
  // The stored-secrets check reads the key by the same rules.
  Spec spec{"sftp", "",
            json{{"host", "h"}, {"username", "u"}, {"auth_method", "private_key"}}.dump()};
  EXPECT_EQ(NormalizeStoredSecrets(&spec, Secrets{.private_key = openssh}).error().message(),
            "This SSH private key requires a passphrase.");
  auto kept = NormalizeStoredSecrets(
      &spec, Secrets{.password = "stray", .private_key = openssh, .passphrase = "right-pass"});
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_EQ(*kept, (Secrets{.private_key = openssh, .passphrase = "right-pass"}));
  Spec by_password{"sftp", "", json{{"host", "h"}, {"username", "u"}}.dump()};
  EXPECT_EQ(NormalizeStoredSecrets(&by_password, Secrets{}).error().message(),
            "SFTP password is required.");
}

TEST(SFTPMapTest, TableRows) {
  struct Case {
    encerr::Error err;
    const char* code;
  } cases[] = {
      {encerr::Error::WithCause("x", encerr::Error::Tagged("deadline_exceeded", "d")), "timeout"},
      {encerr::Error("open /x: Permission denied"), "sftp_permission_denied"},
      {encerr::Error("stat: No such file"), "sftp_not_found"},
      {encerr::Error("ssh: unable to authenticate, no supported methods remain"), "sftp_auth_failed"},
      {encerr::Error("dial tcp 127.0.0.1:1: connect: connection refused"), "sftp_unreachable"},
      {encerr::Error("write: broken pipe"), "sftp_upload_failed"},
      {encerr::Error("something else"), "sftp_upload_failed"},
      {encerr::Error::New("sftp_file_exists", "kept"), "sftp_file_exists"},
  };
  for (const Case& c : cases) {
    encerr::Error got = MapSFTPError(c.err, "h", "/p");
    EXPECT_EQ(got.code(), c.code) << c.err.Text();
  }
  EXPECT_EQ(MapSFTPError(encerr::Error("x"), "h", "/p").details(),
            json({{"host", "h"}, {"path", "/p"}}));
}

// A server that accepts the connection and never speaks: the session ends
// at the caller's deadline (the watcher shuts the socket), as a time-out.
TEST(SFTPSessionTest, SilentServerEndsAtTheDeadline) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  Spec spec{"sftp", "",
            json{{"host", "127.0.0.1"}, {"port", ntohs(a.sin_port)}, {"username", "u"},
                 {"host_key_fingerprint", kFingerprint}}
                .dump()};
  const auto start = std::chrono::steady_clock::now();
  auto got = ProbeSFTP(ctx::Context::Background().WithTimeout(std::chrono::seconds(1)), spec,
                       Secrets{.password = "pw"}, Input{});
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(listener);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), "timeout") << got.error().Text();
  EXPECT_EQ(got.error().message(), "The SFTP request timed out.");
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace mirelo::destination
