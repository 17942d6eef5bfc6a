// Webhook configurations read wrongly: aliases, refusals, time-out and
// success-code rules, header secrets lost or leaked into the configuration,
// and the content type of what is sent. Deliveries themselves are checked
// against a real receiver through the server (tests/e2e).
#include "destination/webhook.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ctx/context.h"
#include "destination/sftp.h"
#include "destination/spec.h"
#include "destination/target.h"
#include "strx/ascii.h"

namespace mirelo::destination {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Parses expected and produced configurations so that comparisons ignore key order and spacing; a
// malformed literal throws, which fails the test.
json Cfg(const std::string& text) { return json::parse(text); }

// One full configuration shows the parse rules. Values are trimmed and the method is upper-cased.
// "Token" reads as bearer. The username is dropped because it only serves Basic. "file" reads as
// multipart with field name "file". A 2-second time-out is raised to 5, and repeated success codes
// collapse in first-seen order.
TEST(WebhookConfigTest, NormalisesAndSplitsSecrets) {
  auto got = ParseWebhook(R"({"url":" https://hooks.example.org/in ","method":" put ",
      "auth_type":"Token","token":"  tok-123  ","username":"dropped",
      "header_names":[" X-Api-Key "],"headers":{"x-api-key":"k-1"},
      "format":"file","timeout_seconds":2,"success_codes":[202,202,201]})",
                          true, true);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(Cfg(got->spec.configuration),
            Cfg(R"({"url":"https://hooks.example.org/in","method":"PUT","auth_type":"bearer",
              "header_names":["X-Api-Key"],"format":"multipart","field_name":"file",
              "timeout_seconds":5,"success_codes":[202,201]})"));
  // The bearer token travels trimmed in the password slot of Secrets. The header value is keyed by
  // the spelling in header_names, not by the lower-case key given in headers.
  EXPECT_EQ(got->secrets.password, "tok-123");
  EXPECT_EQ(got->secrets.headers, (std::map<std::string, std::string>{{"X-Api-Key", "k-1"}}));

  // At connection level the target fields go.
  auto conn = ParseWebhook(R"({"url":"http://10.0.0.5:8080/h","format":"raw",
      "field_name":"f","timeout_seconds":30,"success_codes":[200]})",
                           true, false);
  // With require_target false, the per-run fields (format, field name, time-out and success codes)
  // are dropped. Method and auth_type still get their defaults, POST and none.
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_EQ(Cfg(conn->spec.configuration),
            Cfg(R"({"url":"http://10.0.0.5:8080/h","method":"POST","auth_type":"none"})"));

  // Each row gives the target fields going in and the fields expected out, besides url, method and
  // auth_type. A field name is dropped for raw, XML is lower-cased, a field name alone implies
  // multipart, 9999 seconds is clamped to 600 and a negative time-out is left out.
  struct Target {
    json in;
    json want;
  } targets[] = {
      {{{"format", "raw"}, {"field_name", "x"}}, {{"format", "raw"}}},
      {{{"format", "XML"}}, {{"format", "xml"}}},
      {{{"field_name", " upload "}}, {{"format", "multipart"}, {"field_name", "upload"}}},
      {{{"timeout_seconds", 9999}}, {{"format", "multipart"}, {"field_name", "file"},
                                     {"timeout_seconds", 600}}},
      {{{"timeout_seconds", -3}}, {{"format", "multipart"}, {"field_name", "file"}}},
  };
  for (const Target& t : targets) {
    json in = t.in;
    in["url"] = "https://h.example/x";
    // require_secrets is false here, so none of these cases needs credentials.
    auto parsed = ParseWebhook(in.dump(), false, true);
    ASSERT_TRUE(parsed.has_value()) << t.in << ": " << parsed.error().Text();
    json want = t.want;
    want["url"] = "https://h.example/x";
    want["method"] = "POST";
    want["auth_type"] = "none";
    EXPECT_EQ(Cfg(parsed->spec.configuration), want) << t.in;
  }
}

// Every case is parsed with secrets and target required and must fail with invalid_destination and
// the exact message. The 129-character username shows that an over-long name gets the same message
// as a missing one.
TEST(WebhookConfigTest, Refusals) {
  struct Case {
    const char* name;
    json in;
    std::string message;
    // Left null when a case's details are not checked.
    json details = nullptr;
  } cases[] = {
      {"query", {{"url", "https://h.example/x?key=1"}},
       "Do not put API keys in the URL. Use authentication or headers."},
      {"user info", {{"url", "https://user@h.example/x"}},
       "Do not put credentials in the URL. Use authentication or headers."},
      {"ftp", {{"url", "ftp://h.example/x"}}, "Only http and https URLs are allowed.",
       {{"scheme", "ftp"}}},
      {"no url", json::object(), "A URL is required."},
      {"method", {{"url", "https://h.example"}, {"method", "patch"}},
       "Webhook method must be POST or PUT.", {{"method", "PATCH"}}},
      {"basic no user", {{"url", "https://h.example"}, {"auth_type", "basic"}, {"password", "p"}},
       "A username is required for Basic authentication."},
      {"basic long user",
       {{"url", "https://h.example"}, {"auth_type", "user"}, {"username", std::string(129, 'u')},
        {"password", "p"}},
       "A username is required for Basic authentication."},
      {"basic no password", {{"url", "https://h.example"}, {"auth_type", "basic"}, {"username", "u"}},
       "A password is required for Basic authentication."},
      {"bearer no token", {{"url", "https://h.example"}, {"auth_type", "bearer"}, {"token", " "}},
       "A bearer token is required."},
      {"reserved header",
       {{"url", "https://h.example"}, {"header_names", {"Authorization"}},
        {"headers", {{"Authorization", "x"}}}},
       "That header cannot be set.", {{"header", "Authorization"}}},
      {"case twins",
       {{"url", "https://h.example"}, {"header_names", {"X-Key", "x-key"}},
        {"headers", {{"X-Key", "1"}, {"x-key", "2"}}}},
       "Header names must be unique.", {{"header", "x-key"}}},
      {"blank value", {{"url", "https://h.example"}, {"header_names", {"X-A"}}},
       "A header value is required.", {{"header", "X-A"}}},
      {"field name", {{"url", "https://h.example"}, {"field_name", "bad name"}},
       "Multipart field name is not valid."},
      {"success code", {{"url", "https://h.example"}, {"success_codes", {199}}},
       "Success codes must be HTTP status codes.", {{"status", 199}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseWebhook(c.in.dump(), true, true);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), "invalid_destination");
    EXPECT_EQ(got.error().message(), c.message);
    if (!c.details.is_null()) {
      EXPECT_EQ(got.error().details(), c.details);
    }
  }
  // 21 custom headers exceed the limit of 20. Erasing index 20 of header_names leaves 20 names and
  // the parse passes, even though headers still holds the 21st value.
  json many = {{"url", "https://h.example"}};
  for (int i = 0; i < 21; ++i) {
    many["header_names"].push_back("X-H" + std::to_string(i));
    many["headers"]["X-H" + std::to_string(i)] = "v";
  }
  EXPECT_EQ(ParseWebhook(many.dump(), true, true).error().message(), "Too many custom headers.");
  many["header_names"].erase(20);
  EXPECT_TRUE(ParseWebhook(many.dump(), true, true).has_value());
  // A blank header value is accepted when a saved destination is read back.
  EXPECT_TRUE(ParseWebhook(R"({"url":"https://h.example","header_names":["X-A"]})", false, false)
                  .has_value());
  // An unknown auth type is kept for the outbound client to refuse.
  auto digest = ParseWebhook(R"({"url":"https://h.example","auth_type":"Digest"})", true, true);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(Cfg(digest->spec.configuration)["auth_type"], "digest");
  // Input that is not JSON gets its own message rather than a field-level refusal.
  EXPECT_EQ(ParseWebhook("not json", true, true).error().message(),
            "Webhook destination configuration is not valid JSON.");
}

// NormalizeStoredSecrets keeps only what the saved configuration uses. For bearer, that is the
// trimmed token and the configured headers renamed to their header_names spelling; the access key
// is dropped. A missing token or header value is refused, and a webhook with no auth and no
// headers keeps nothing.
TEST(WebhookConfigTest, StoredSecretsAndTarget) {
  Spec bearer{"webhook", "",
              R"({"url":"https://h.example","auth_type":"bearer","header_names":["X-Api-Key"]})"};
  auto kept = NormalizeStoredSecrets(
      &bearer, Secrets{.password = " t-1 ", .access_key = "x", .headers = {{"x-api-key", "v"}}});
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_EQ(*kept, (Secrets{.password = "t-1", .headers = {{"X-Api-Key", "v"}}}));
  EXPECT_EQ(NormalizeStoredSecrets(&bearer, Secrets{.headers = {{"X-Api-Key", "v"}}})
                .error()
                .message(),
            "A bearer token is required.");
  EXPECT_EQ(NormalizeStoredSecrets(&bearer, Secrets{.password = "t"}).error().details(),
            json({{"header", "X-Api-Key"}}));
  Spec open{"webhook", "", R"({"url":"https://h.example"})"};
  EXPECT_EQ(*NormalizeStoredSecrets(&open, Secrets{.password = "stray"}), Secrets{});

  // ApplyTarget lays run-time target fields over a saved destination. The id is trimmed, the
  // method upper-cased, and the saved url and defaults kept.
  Spec saved{"webhook", " id-1 ", R"({"url":"https://h.example","method":"POST"})"};
  auto run = ApplyTarget(&saved, R"({"method":"put","format":"raw","success_codes":[201]})");
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ(run->destination_id, "id-1");
  EXPECT_EQ(Cfg(run->configuration),
            Cfg(R"({"url":"https://h.example","method":"PUT","auth_type":"none",
              "format":"raw","success_codes":[201]})"));
}

// The extension decides first and matches regardless of case, as with A.TIF. The format, trimmed
// and case-folded, is used when the extension is unknown or absent. "shp" is known to neither, so
// it gets the octet-stream default.
TEST(WebhookMIMETest, ExtensionThenFormat) {
  struct Case {
    const char* format;
    const char* name;
    const char* want;
  } cases[] = {
      {"", "roads.gpkg", "application/geopackage+sqlite3"},
      {"GeoJSON", "report.xyz", "application/geo+json"},
      {" csv ", "noext", "text/csv"},
      {"GeoPackage", "x", "application/geopackage+sqlite3"},
      {"", "A.TIF", "image/tiff"},
      {"", "a.kml", "application/vnd.google-earth.kml+xml"},
      {"", "a.fgb", "application/flatgeobuf"},
      {"shp", "a.shp", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(WebhookMIME(c.format, c.name), c.want) << c.name;
  // After trimming and case-folding, "off" reads as none, "password" as basic, "binary" as raw and
  // "form" as multipart.
  EXPECT_EQ(NormalizeWebhookAuth(" OFF "), "none");
  EXPECT_EQ(NormalizeWebhookAuth("password"), "basic");
  EXPECT_EQ(NormalizeWebhookFormat("Binary"), "raw");
  EXPECT_EQ(NormalizeWebhookFormat("form"), "multipart");
}

// A delivery straight to the recording receiver of tests/peers, for what
// the server's own results cannot show: a file name with quotes, a custom
// header named like the run-id header.
class WebhookReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test process gets its own receiver directory, named by its process id, so parallel runs
    // do not share port or request files.
    dir_ = fs::temp_directory_path() / ("quarvel-hook-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    pid_ = ::fork();
    // The child replaces itself with the receiver. If exec fails, it leaves through _exit(127), so
    // it never runs the test binary's own code or exit handlers.
    if (pid_ == 0) {
      const std::string script = std::string(MIRELO_SOURCE_DIR) + "/tests/peers/webhook_receiver.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), dir_.c_str(), nullptr);
      ::_exit(127);
    }
    // Polls up to 100 times at 0.1 s, about 10 seconds in all, for the port file. If the file
    // never appears, port_ stays 0 and the test stops at its first assertion.
    for (int i = 0; i < 100 && !fs::exists(dir_ / "port"); ++i) ::usleep(100000);
    std::ifstream(dir_ / "port") >> port_;
    // The file to be delivered; its bytes are searched for in the recorded body.
    std::ofstream(dir_ / "roads.gpkg") << "GPKG-BYTES";
  }
  void TearDown() override {
    // Stops and reaps the receiver only when fork succeeded, then removes the directory with its
    // recordings.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  // Returns the last recorded request. With no lines, parsing the empty string yields a discarded
  // value instead of throwing.
  json Last() {
    std::ifstream in(dir_ / "requests.jsonl");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return json::parse(last, nullptr, false);
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The user's header named like the run-ID header must be replaced by the trimmed run id. The
// quoted file name must be escaped inside the multipart headers.
TEST_F(WebhookReceiverTest, QuotedFileNameAndRunIDOverCustomHeader) {
  ASSERT_GT(port_, 0) << "receiver did not start";
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/in";
  auto parsed = ParseWebhook(json{{"url", url},
                                  {"header_names", {"X-Quarvel-Run-ID"}},
                                  {"headers", {{"X-Quarvel-Run-ID", "from-user"}}}}
                                 .dump(),
                             true, true);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  Input input;
  input.output_path = (dir_ / "roads.gpkg").string();
  input.filename = "my \"roads\".gpkg";
  input.run_id = " run-7 ";
  auto got = DeliverWebhook(ctx::Context::Background(), parsed->spec, parsed->secrets, input);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->path, "my \"roads\".gpkg");
  EXPECT_EQ(got->write_mode, "POST");
  EXPECT_EQ(got->host, "127.0.0.1:" + std::to_string(port_));
  json seen = Last();
  std::string body;
  {
    // The receiver records the body in base64. Each alphabet character adds 6 bits, and a byte is
    // emitted whenever 8 are buffered: after two characters, 12 bits give one byte with 4 left
    // over. Characters outside the alphabet, such as padding, are skipped.
    auto raw = seen["body"].get<std::string>();
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int bits = 0;
    unsigned v = 0;
    for (char c : raw) {
      size_t d = kAlphabet.find(c);
      if (d == std::string::npos) continue;
      v = v << 6 | static_cast<unsigned>(d);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        body += static_cast<char>((v >> bits) & 0xFF);
      }
    }
  }
  // Quotes in the file name arrive backslash-escaped, the field name defaults to "file", and the
  // content type comes from the .gpkg extension.
  EXPECT_NE(body.find("Content-Disposition: form-data; name=\"file\"; "
                      "filename=\"my \\\"roads\\\".gpkg\"\r\n"
                      "Content-Type: application/geopackage+sqlite3\r\n\r\nGPKG-BYTES"),
            std::string::npos)
      << body;
  std::vector<std::string> run_ids;
  // Names are compared case-insensitively, so a copy of the user's header in any spelling would
  // also be counted. Exactly one trimmed value must remain.
  for (const auto& h : seen["headers"]) {
    if (strx::EqualFold(h[0].get<std::string>(), "X-Quarvel-Run-ID")) run_ids.push_back(h[1]);
  }
  EXPECT_EQ(run_ids, std::vector<std::string>{"run-7"});
}

// In "shared" deployments strangers sign up: neither kind may reach
// loopback or private addresses there, and nothing is sent.
TEST(SharedDeploymentTest, StrictGuardKeepsBothKindsOffLocalAddresses) {
  // With strict_guard set, probes to loopback and private addresses fail with url_not_allowed for
  // webhook and SFTP alike.
  Input input;
  input.strict_guard = true;
  const ctx::Context c = ctx::Context::Background();
  for (const char* url : {"http://127.0.0.1:9/hook", "http://10.1.2.3/hook"}) {
    Spec hook{"webhook", "", json{{"url", url}}.dump()};
    auto got = ProbeWebhook(c, hook, Secrets{}, input);
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_EQ(got.error().code(), "url_not_allowed") << got.error().Text();
  }
  Spec sftp{"sftp", "",
            json{{"host", "127.0.0.1"}, {"port", 9}, {"username", "u"},
                 {"host_key_fingerprint", "SHA256:4eb/snD2grCR/zzND482aFpht7ThXBrxq8+JW1a/1WQ"}}
                .dump()};
  auto got = ProbeSFTP(c, sftp, Secrets{.password = "pw"}, input);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), "url_not_allowed") << got.error().Text();
  // The same host outside "shared" is simply unreachable on a closed port.
  input.strict_guard = false;
  // Only strict_guard differs from the probe above. The changed error code therefore shows that
  // the guard, not the network, refused the earlier attempt.
  EXPECT_EQ(ProbeSFTP(c, sftp, Secrets{.password = "pw"}, input).error().code(),
            "sftp_unreachable");
}

}  // namespace
}  // namespace mirelo::destination
