// The S3 client against botocore's signer, a small S3 stand-in for the
// answers s3rver never gives (412, missing lengths), and the error table.
#include "objectstore/client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "objectstore/sigv4.h"
#include "objectstore/test_fake_s3.h"
#include "security/address.h"

namespace mirelo::objectstore {
namespace {

using nlohmann::json;
using testing::FakeS3;

// Runs a command with the given standard input and returns its output.
std::string RunWithInput(const std::string& cmd, const std::string& input) {
  // The input file is named after the process id, so two test processes running at once write
  // different files; the command reads it through shell redirection.
  std::string in_path = std::filesystem::temp_directory_path() /
                        ("quarvel-sigv4-" + std::to_string(::getpid()));
  std::ofstream(in_path) << input;
  // popen runs the command through the shell, so cmd and the path are joined as shell text; if
  // popen fails, out stays empty and the caller's JSON check then fails.
  FILE* p = ::popen((cmd + " < " + in_path).c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) ::pclose(p);
  // pclose waits for the command to finish, so the input file is removed only after it has been
  // read.
  std::filesystem::remove(in_path);
  return out;
}

// One signing input; name only labels a failed expectation.
struct SignCase {
  std::string name;
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload;
  std::string region;
};

// Each case is signed by SignV4 and by the Python script using botocore, and the Authorization
// values must be equal. Any difference in the canonical request, header set, escaping or key
// derivation shows up as a mismatch.
TEST(SigV4Test, MatchesBotocoreByteForByte) {
  // The cases cover path-style and virtual-host addressing, a bucket-only path, extra signed
  // headers with a payload, and a key and query carrying characters that AwsEscape must encode.
  const std::vector<SignCase> cases = {
      {"get path-style", "GET", "http://minio.test:9000/qb/data/roads.geojson",
       {}, "", "us-east-1"},
      {"head virtual-host", "HEAD",
       "https://qb.s3.eu-west-1.amazonaws.com/a/b.gpkg", {}, "", "eu-west-1"},
      {"head bucket", "HEAD", "https://s3.amazonaws.com/qb", {}, "",
       "us-east-1"},
      {"put with payload and conditional", "PUT",
       "https://qb.s3.amazonaws.com/out/result.geojson",
       {{"Content-Type", "application/geo+json"}, {"If-None-Match", "*"}},
       "{\"type\":\"FeatureCollection\",\"features\":[]}", "us-east-1"},
      {"key and query needing escapes", "GET",
       "http://peer.test:4568/qb/" + AwsEscape("dir/a b+c(1)&ü.csv", true) +
           "?prefix=" + AwsEscape("x y/z", false) + "&list-type=2&delimiter=" +
           AwsEscape("/", false),
       {}, "", "us-east-1"},
  };
  // Both signers get the same fixed signing time, so the result depends only on the case inputs.
  const std::string date = "20261216T071500Z";
  json input = json::array();
  std::vector<std::string> ours;
  for (const SignCase& c : cases) {
    httpc::Headers headers;
    json hj = json::object();
    for (const auto& [k, v] : c.headers) {
      headers.Set(k, v);
      hj[k] = v;
    }
    // SignV4 takes the hex SHA-256 of the payload rather than the payload itself.
    std::string hash = codec::HexEncode(codec::SHA256(c.payload));
    // SignV4 writes its headers, Authorization among them, into headers in place; a false return
    // stops the test before any comparison.
    ASSERT_TRUE(SignV4(c.method, c.url, headers, hash,
                       {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                        c.region},
                       date));
    // A missing Authorization header is recorded as empty text, which cannot match botocore's
    // value.
    ours.push_back(headers.Get("Authorization").value_or(""));
    // The script gets one object per case in case order, so its results are matched to ours by
    // index.
    input.push_back({{"method", c.method},
                     {"url", c.url},
                     {"headers", hj},
                     {"payload", c.payload},
                     {"access_key", "AKIDEXAMPLE"},
                     {"secret_key", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                     {"region", c.region},
                     {"amz_date", date}});
  }
  std::string script = std::string(MIRELO_SOURCE_DIR) +
                       "/src/objectstore/testdata/sigv4_botocore.py";
  std::string out = RunWithInput("/usr/bin/python3 " + script, input.dump());
  // Parsing does not throw here; bad output gives a discarded value rather than an array, and the
  // next assertion prints the raw output.
  json theirs = json::parse(out, nullptr, false);
  ASSERT_TRUE(theirs.is_array()) << "botocore signer failed: " << out;
  // The size check keeps the indexed loop within theirs.
  ASSERT_EQ(theirs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ours[i], theirs[i].get<std::string>()) << cases[i].name;
  }
}


// A file made by mkstemp, open for the object's lifetime; the destructor closes the descriptor and
// deletes the file.
class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/quarvel-s3-XXXXXX";
    // mkstemp fills in the X's in name in place, so path_ must be read after the call.
    fd_ = ::mkstemp(name);
    path_ = name;
  }
  ~TempFile() {
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  int fd() const { return fd_; }
  // Re-reads the whole file by path in binary, so the result does not depend on the descriptor's
  // offset.
  std::string Content() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_;
  std::string path_;
};

// One FakeS3 serves every test in the suite, created once before the first test and deleted after
// the last. Objects and log entries therefore accumulate across tests, and the log checks look
// only at the newest entries or at counts taken before and after.
class FakeS3Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeS3(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  static FakeS3* fake_;
  ctx::Context bg_ = ctx::Context::Background();
};
FakeS3* FakeS3Test::fake_ = nullptr;

// The log below shows a conditional PUT was sent, so the HEAD found no object and the refusal came
// from the PUT's own answer.
TEST_F(FakeS3Test, CreateOnlyUploadRefusedByConditionalWrite) {
  ASSERT_GT(fake_->port(), 0);
  Client client = fake_->client();
  Status st = client.Upload(bg_, httpc::BytesBody("abc"), 3, "text/plain",
                            fake_->config("racy", "out/a.txt"), false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "s3_object_exists");
  EXPECT_EQ(st.error().details(),
            json({{"bucket", "racy"}, {"key", "out/a.txt"}}));
  // The same answer with overwrite goes through the table: the code still
  // reads as an existing object, without details.
  st = client.Upload(bg_, httpc::BytesBody("abc"), 3, "",
                     fake_->config("racy", "out/b.txt"), true);
  ASSERT_TRUE(st) << st.error().Text();  // no If-None-Match: accepted
  json log = fake_->Log();
  // At least three entries: the create-only HEAD and conditional PUT, then the single PUT of the
  // overwrite upload.
  ASSERT_GE(log.size(), 3u);
  // The overwrite upload logs exactly one request, so the entry before it is the first upload's
  // PUT.
  const json& conditional = log[log.size() - 2];
  EXPECT_EQ(conditional["method"], "PUT");
  EXPECT_EQ(conditional["headers"].value("If-None-Match", ""), "*");
  // The payload hash header is the hex SHA-256 of "abc", so the body was hashed and not sent
  // unsigned.
  EXPECT_EQ(conditional["headers"].value("X-Amz-Content-SHA256", ""),
            codec::HexEncode(codec::SHA256("abc")));
  EXPECT_FALSE(log.back()["headers"].contains("If-None-Match"));
}

// With the key already present, the create-only upload stops at its HEAD: the log grows by one
// entry and no PUT carries "two".
TEST_F(FakeS3Test, CreateOnlyUploadSendsNoBodyOntoAnExistingKey) {
  Client client = fake_->client();
  Config cfg = fake_->config("qb", "exists.txt");
  // The first upload uses overwrite, so it creates the key whether or not an earlier run in the
  // shared server left it there.
  ASSERT_TRUE(client.Upload(bg_, httpc::BytesBody("one"), 3, "", cfg, true));
  size_t before = fake_->Log().size();
  Status st = client.Upload(bg_, httpc::BytesBody("two"), 3, "", cfg, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "s3_object_exists");
  json log = fake_->Log();
  ASSERT_EQ(log.size(), before + 1);  // the HEAD alone
  EXPECT_EQ(log.back()["method"], "HEAD");
}

TEST_F(FakeS3Test, DownloadCap) {
  Client client = fake_->client();
  // The cap applies to downloads only: the 101-byte uploads below succeed with max_bytes at 100.
  client.max_bytes = 100;
  std::string hundred(100, 'x');
  ASSERT_TRUE(client.Upload(bg_, httpc::BytesBody(hundred), 100, "text/csv",
                            fake_->config("qb", "100.csv"), true));
  ASSERT_TRUE(client.Upload(bg_, httpc::BytesBody(hundred + "y"), 101, "",
                            fake_->config("qb", "101.csv"), true));
  ASSERT_TRUE(client.Upload(bg_, httpc::BytesBody(hundred + "y"), 101, "",
                            fake_->config("nolength", "101.csv"), true));
  {
    TempFile f;
    Result<std::string> type =
        client.Download(bg_, f.fd(), fake_->config("qb", "100.csv"));
    ASSERT_TRUE(type) << type.error().Text();
    EXPECT_EQ(*type, "text/csv");
    EXPECT_EQ(f.Content(), hundred);
  }
  {
    TempFile f;
    Result<std::string> r =
        client.Download(bg_, f.fd(), fake_->config("qb", "101.csv"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "download_too_large");
    // The details carry the cap, not the object's size.
    EXPECT_EQ(r.error().details(), json({{"max_bytes", 100}}));
    // Here the file stays empty, so the refusal came before any body byte was written.
    EXPECT_EQ(f.Content(), "");
  }
  {
    TempFile f;
    Result<std::string> r =
        client.Download(bg_, f.fd(), fake_->config("nolength", "101.csv"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "download_too_large");
    // Without a length the overrun is found during the copy, so up to the cap may already be
    // written.
    EXPECT_LE(f.Content().size(), 100u);
  }
}

// A missing key is a plain false from ObjectExists, but Download of the same key is an error whose
// sentence names the object.
TEST_F(FakeS3Test, ExistsAndMissing) {
  Client client = fake_->client();
  Result<bool> missing =
      client.ObjectExists(bg_, fake_->config("qb", "nothing-here"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  TempFile f;
  Result<std::string> r =
      client.Download(bg_, f.fd(), fake_->config("qb", "nothing-here"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The S3 object was not found.");
}

TEST(S3GuardTest, LoopbackEndpointRefusedBeforeAnyRequest) {
  // No injected engine and allow_private false, so the strict guard refuses the loopback host
  // before HeadBucket sends anything; Preflight refuses the ftp scheme as not http(s).
  Client client;  // the real guard
  Config cfg{.bucket = "qb", .key = "k", .endpoint = "http://127.0.0.1:9",
             .region = "us-east-1", .access_key = "AK", .secret_key = "SK",
             .path_style = true};
  Status st = client.HeadBucket(ctx::Context::Background(), cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "url_not_allowed");
  st = client.Preflight(ctx::Context::Background(), "ftp://x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "invalid_s3");
}

TEST(S3MapErrorTest, Table) {
  const std::string denied =
      "S3 access was denied. Check the access key, secret key, and object "
      "permissions.";
  const std::string auth =
      "S3 authentication failed. Check the access key and secret key.";
  struct Case {
    encerr::Error err;
    std::string code;
    std::string message;
  };
  // The service code, not the status, picks a row. A 412 counts as an existing object only with
  // PreconditionFailed, and a 500 with RequestTimeout is a timeout. A 401 with an unknown code
  // reads as denied, and credential codes read as failed authentication. Dial errors are found by
  // tag or by text. A deadline tag means timeout, anything unknown falls to the generic sentence,
  // and an already coded error passes through with its own message even when wrapped.
  const std::vector<Case> cases = {
      {ServiceError(500, "RequestTimeout"), "timeout",
       "The S3 request timed out."},
      {ServiceError(404, "NoSuchKey"), "s3_not_found",
       "The S3 object was not found."},
      {ServiceError(404, "NoSuchBucket"), "s3_not_found",
       "The S3 bucket was not found."},
      {ServiceError(403, "AccessDenied"), "s3_access_denied", denied},
      {ServiceError(403, "InvalidAccessKeyId"), "s3_access_denied", auth},
      {ServiceError(403, "SignatureDoesNotMatch"), "s3_access_denied", auth},
      {ServiceError(401, "Weird"), "s3_access_denied", denied},
      {ServiceError(412, "PreconditionFailed"), "s3_object_exists",
       "An object already exists at this key. Choose overwrite to replace "
       "it."},
      {ServiceError(412, ""), "s3_unreachable",
       "The S3 endpoint could not be reached."},
      {encerr::Error("dial tcp 10.0.0.1:443: refused"), "s3_unreachable",
       "Could not connect to the S3 endpoint."},
      {encerr::Error::Tagged("dial", "connect failed"), "s3_unreachable",
       "Could not connect to the S3 endpoint."},
      {encerr::Error("something odd"), "s3_unreachable",
       "The S3 endpoint could not be reached."},
      {encerr::Error::Tagged(std::string(ctx::kDeadlineExceeded), "late"),
       "timeout", "The S3 request timed out."},
      {encerr::Error::Wrap("ctx", encerr::Error::New("url_not_allowed", "no")),
       "url_not_allowed", "no"},
  };
  for (const Case& c : cases) {
    encerr::Error got = MapError(c.err);
    EXPECT_EQ(got.code(), c.code) << c.err.Text();
    EXPECT_EQ(got.message(), c.message) << c.err.Text();
  }
  EXPECT_EQ(AWSCode(ServiceError(404, "NoSuchKey")), "NoSuchKey");
  // HTTPStatus looks through a wrapping layer to the service error inside.
  EXPECT_EQ(HTTPStatus(encerr::Error::Wrap("x", ServiceError(412, ""))), 412);
  EXPECT_EQ(AWSCode(encerr::Error("plain")), "");
}

}  // namespace
}  // namespace mirelo::objectstore
