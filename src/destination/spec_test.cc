// Destinations parsed, shown or merged wrongly, leaking or dropping secrets.
#include "destination/spec.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ctx/context.h"
#include "destination/deliver.h"
#include "encerr/error.h"
#include "logx/logx.h"

namespace mirelo::destination {
namespace {

using json = nlohmann::json;

// Parse is called once per case. A case with want_code expects that refusal; every other case
// expects a spec of want_type and want_id with empty secrets. The cases fix the order of checks:
// an unknown kind is refused even for an anonymous caller, and an anonymous s3 whose configuration
// is "not json" gets the sign-in refusal, not a configuration error.
TEST(ParseTest, KindsSignInAndReferences) {
  struct Case {
    const char* name;
    std::optional<Spec> spec;
    bool signed_in;
    std::string want_type;  // empty with want_id: a reference
    std::string want_id;
    std::string want_code;
    std::string want_message;
  } cases[] = {
      {"absent", std::nullopt, false, "download", "", "", ""},
      {"empty", Spec{}, true, "download", "", "", ""},
      {"blank type", Spec{"   ", "", ""}, false, "download", "", "", ""},
      {"download any case", Spec{" Download ", "", ""}, false, "download", "", "", ""},
      {"reference signed in", Spec{"", " abc ", ""}, true, "", "abc", "", ""},
      {"reference anonymous", Spec{"", "abc", ""}, false, "", "", "destination_not_allowed",
       "Download is the only destination available without signing in."},
      {"download with id", Spec{"download", "abc", ""}, true, "", "", "invalid_destination",
       "Download cannot use a saved destination."},
      {"s3 anonymous", Spec{"s3", "", "not json"}, false, "", "", "destination_not_allowed",
       "Download is the only destination available without signing in."},
      {"unknown before sign-in", Spec{"FtP", "", ""}, false, "", "", "invalid_destination",
       "Unknown destination type."},
      {"hub, mixed case", Spec{" Hub ", "", "{}"}, true, "", "", "invalid_destination",
       "A Hub URL is required."},
      {"built kind, mixed case", Spec{" PostGIS ", "", "{}"}, true, "", "", "invalid_destination",
       "PostGIS host is required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A nullopt case passes a null pointer, which Parse treats the same as an empty spec: a
    // download.
    auto got = Parse(c.spec ? &*c.spec : nullptr, c.signed_in);
    if (!c.want_code.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code(), c.want_code);
      EXPECT_EQ(got.error().message(), c.want_message);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->spec.type, c.want_type);
    EXPECT_EQ(got->spec.destination_id, c.want_id);
    EXPECT_EQ(got->secrets, Secrets{});
  }
  // cases[8] is "unknown before sign-in". Parsed again signed in, it is still refused, and the
  // details carry the type as written ("FtP"), not the kind key.
  auto unknown = Parse(&*cases[8].spec, true);
  EXPECT_EQ(unknown.error().details(), json({{"type", "FtP"}}));
}

TEST(PublicTest, NeverCarriesConfigurationItCannotParse) {
  EXPECT_FALSE(Public(nullptr).has_value());
  // The azureblob configuration is dropped whole, so its secret_key never reaches the display
  // form. Only the lower-cased kind and the trimmed id remain.
  Spec azure{"AzureBlob", " id1 ", R"({"container":"b","secret_key":"hunter2"})"};
  EXPECT_EQ(*Public(&azure), (Spec{"azureblob", "id1", ""}));
  // A kind that parses shows its connection without the credential.
  Spec s3{"S3", " id1 ", R"({"bucket":"b","secret_key":"hunter2"})"};
  // S3 parses, so the display form keeps the connection with secret_key removed, adding the
  // defaults region "us-east-1" and path_style false in that key order.
  EXPECT_EQ(*Public(&s3),
            (Spec{"s3", "id1", R"({"region":"us-east-1","bucket":"b","path_style":false})"}));
  // An unknown kind keeps its lower-cased type but loses its configuration.
  Spec unknown{"FTP", "", "{}"};
  EXPECT_EQ(*Public(&unknown), (Spec{"ftp", "", ""}));
  // A reference keeps its empty type; only the id is trimmed.
  Spec ref{"", " x ", ""};
  EXPECT_EQ(*Public(&ref), (Spec{"", "x", ""}));
  Spec empty;
  EXPECT_EQ(*Public(&empty), Default());
}

TEST(SavableTest, Kinds) {
  // Savable trims and lower-cases before checking, so " S3 " counts as s3.
  EXPECT_TRUE(Savable(" S3 "));
  EXPECT_TRUE(Savable("webhook"));
  EXPECT_FALSE(Savable("duckdb"));
  EXPECT_FALSE(Savable("download"));
  EXPECT_FALSE(Savable(""));
}

TEST(SecretsTest, NormalizeMergeAndClear) {
  Spec s3{"s3", "", ""};
  // S3 needs both keys; an access key alone is refused.
  EXPECT_EQ(NormalizeStoredSecrets(&s3, Secrets{.access_key = "a"}).error().message(),
            "S3 access key and secret key are required.");
  Spec hub{"hub", "", ""};
  // Hub keeps the password trimmed and, in the next check, drops the access key it does not use.
  EXPECT_EQ(NormalizeStoredSecrets(&hub, Secrets{.password = " t ", .access_key = "x"})->password,
            "t");
  EXPECT_EQ(NormalizeStoredSecrets(&hub, Secrets{.password = " t ", .access_key = "x"})->access_key,
            "");
  Spec duck{"duckdb", "", ""};
  auto refused = NormalizeStoredSecrets(&duck, {});
  EXPECT_EQ(refused.error().message(), "This destination type cannot be saved.");
  EXPECT_EQ(NormalizeStoredSecrets(nullptr, {}).error().message(), "A destination is required.");

  // MergeSecrets is checked twice against the same stored secrets.
  Secrets stored{.password = "p", .private_key = "K", .passphrase = "old",
                 .headers = {{"X-A", "1"}}};
  // The incoming header "X-A" is blank, so the stored value "1" survives, while the new private
  // key replaces "K".
  Secrets m = MergeSecrets(stored, Secrets{.private_key = "K2", .headers = {{"X-A", "  "}}});
  EXPECT_EQ(m.private_key, "K2");
  EXPECT_EQ(m.passphrase, "");  // a new key drops the stored passphrase
  EXPECT_EQ(m.headers.at("X-A"), "1");
  // A passphrase sent alone keeps the stored private key.
  m = MergeSecrets(stored, Secrets{.passphrase = "new"});
  EXPECT_EQ(m.private_key, "K");
  EXPECT_EQ(m.passphrase, "new");

  // Clear also drops the headers, so the result equals a default Secrets.
  m.Clear();
  EXPECT_EQ(m, Secrets{});
}

TEST(DeliverTest, DownloadAndUnavailableKindsWithLogLines) {
  logx::Capture cap;
  Input in{.log = cap.logger()};
  // A null spec delivers as a download, whose result serialises to just the type.
  auto none = Deliver(ctx::Context::Background(), nullptr, {}, in);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(ResultToJSON(*none), json({{"type", "download"}}));
  Spec mixed{"PostGIS", "", ""};
  // PostGIS has no delivery connector here; the refusal details keep the type as written,
  // "PostGIS".
  auto bad = Deliver(ctx::Context::Background(), &mixed, {}, in);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), "destination_unavailable");
  EXPECT_EQ(bad.error().details(), json({{"type", "PostGIS"}}));
  auto lines = cap.Lines();
  // Four lines: the download's start and success, then the PostGIS attempt, whose last line is the
  // failure naming its code.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("destination delivery started"), std::string::npos);
  EXPECT_NE(lines[0].find("\"download\""), std::string::npos);
  EXPECT_NE(lines[1].find("destination delivery succeeded"), std::string::npos);
  EXPECT_NE(lines[3].find("destination delivery failed"), std::string::npos);
  EXPECT_NE(lines[3].find("destination_unavailable"), std::string::npos);
  // Without a logger the outcome is the same.
  EXPECT_EQ(Deliver(ctx::Context::Background(), &mixed, {}, Input{}).error().code(),
            "destination_unavailable");
}

TEST(ResultJSONTest, RoundTripKeepsLocalPathOut) {
  // local_path is set so the test can show that it is dropped by serialisation.
  Result r{.type = "duckdb", .table = "t", .filename = "x.duckdb", .size = 12,
           .local_path = "/j/output/x.duckdb"};
  json j = ResultToJSON(r);
  EXPECT_FALSE(j.contains("local_path"));
  auto back = ResultFromJSON(j);
  ASSERT_TRUE(back.has_value());
  // local_path cannot survive the JSON, so it is cleared before comparing with the decoded result.
  r.local_path.clear();
  EXPECT_EQ(*back, r);
}

}  // namespace
}  // namespace mirelo::destination
