// Source definitions parsed or merged wrongly, or leaking credentials.
#include "source/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "source/config.h"

namespace mirelo::source {
namespace {

// What the recording parse saw on its last call.
struct Seen {
  int calls = 0;
  std::string configuration;
  KindFlags flags;
};
Seen seen;

// Reads {"name", "password", "table"}: the password becomes a credential,
// the table is the selection.
Result<Parsed> RecordingParse(std::string_view configuration, const KindFlags& flags) {
  ++seen.calls;
  seen.configuration = std::string(configuration);
  seen.flags = flags;
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(configuration, "Test configuration is not valid JSON."));
  std::string name, password, table;
  MIRELO_RETURN_IF_ERROR(in.Get("name", &name));
  MIRELO_RETURN_IF_ERROR(in.Get("password", &password));
  MIRELO_RETURN_IF_ERROR(in.Get("table", &table));
  if (flags.require_secrets && password.empty()) {
    return Fail(encerr::Error::New("invalid_source", "A password is required."));
  }
  if (flags.require_resource && table.empty()) {
    return Fail(encerr::Error::New("invalid_source", "A table is required."));
  }
  Parsed out;
  out.secrets.password = password;
  ConfigWriter w;
  w.Add("name", name);
  if (flags.require_resource) w.Add("table", table);
  out.spec.configuration = w.Build();
  return out;
}

// The real table with every parse replaced by the recorder.
std::vector<KindRule> RecordingKinds() {
  std::vector<KindRule> kinds(Kinds().begin(), Kinds().end());
  for (KindRule& k : kinds) k.parse = RecordingParse;
  return kinds;
}

class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override { seen = Seen{}; }
  std::vector<KindRule> kinds_ = RecordingKinds();
};

TEST_F(ParseTest, FlagsEachKindReceives) {
  // sign-in needed, honours requireSecrets, honours requireResource.
  struct Row {
    const char* key;
    bool sign_in;
    bool secrets;
    bool resource;
  };
  const Row rows[] = {
      {"url", false, false, false},        {"http", false, true, false},
      {"ckan", false, true, true},         {"stac", false, true, true},
      {"ogcfeatures", false, true, true},  {"featureserver", false, false, true},
      {"geonode", true, true, true},       {"geoserver", true, true, true},
      {"s3", false, true, true},           {"azureblob", false, true, true},
      {"gdrive", true, false, true},       {"postgis", true, true, true},
      {"sqlserver", true, true, true},     {"mysql", true, true, true},
      {"oracle", true, true, true},        {"duckdb", false, false, true},
      {"bigquery", true, true, true},      {"snowflake", true, true, true},
      {"hub", true, true, true},           {"qfieldcloud", true, true, false},
      {"merginmaps", true, true, false},
  };
  ASSERT_EQ(std::size(rows), Kinds().size());
  const std::string config = R"({"name":"n","password":"pw","table":"t"})";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    Spec spec{.type = row.key, .source_id = "", .configuration = config};
    struct Call {
      bool secrets, resource;
    };
    for (Call call : {Call{true, true}, Call{true, false}, Call{false, false}}) {
      seen = Seen{};
      auto parsed = ParseWith(spec, true, call.secrets, call.resource, kinds_);
      ASSERT_TRUE(parsed) << parsed.error().Text();
      EXPECT_EQ(seen.flags, (KindFlags{call.secrets && row.secrets, call.resource && row.resource}));
      EXPECT_EQ(parsed->spec.type, row.key);
      EXPECT_EQ(parsed->secrets.password, "pw");
    }
    seen = Seen{};
    auto anonymous = ParseWith(spec, false, true, true, kinds_);
    if (row.sign_in) {
      ASSERT_FALSE(anonymous);
      EXPECT_EQ(anonymous.error().code(), "source_not_allowed");
      EXPECT_EQ(seen.calls, 0);
    } else {
      EXPECT_TRUE(anonymous);
    }
    EXPECT_EQ(Savable(row.key), std::string(row.key) != "duckdb");
  }
}

TEST_F(ParseTest, SharedSteps) {
  struct Case {
    const char* name;
    Spec spec;
    bool signed_in;
    std::string code;  // empty: success
    std::string message;
  };
  const Case cases[] = {
      {"blank", {" ", "  ", ""}, true, "invalid_source", "A source is required."},
      {"reference anonymous", {"", "abc", ""}, false, "source_not_allowed",
       "Saved sources are only available when signed in."},
      {"id beside a public kind", {"url", "abc", ""}, false, "source_not_allowed",
       "Saved sources are only available when signed in."},
      {"upload", {"Upload", "", ""}, true, "invalid_source",
       "File Upload cannot be saved. Uploads remain interactive."},
      {"upload anonymous", {"upload", "", ""}, false, "invalid_source",
       "File Upload cannot be saved. Uploads remain interactive."},
      {"unknown", {" FTP ", "", ""}, true, "invalid_source", "Unknown source type."},
      {"sign-in kind anonymous", {"postgis", "", "{}"}, false, "source_not_allowed",
       "Saved sources are only available when signed in."},
      {"public kind anonymous", {"s3", "", R"({"password":"x","table":"t"})"}, false, "", ""},
      {"kind failure passes", {"s3", "", R"({"table":"t"})"}, true, "invalid_source",
       "A password is required."},
      {"trailing text", {"s3", "", R"({"password":"x"} {})"}, true, "invalid_source",
       "Test configuration is not valid JSON."},
      {"wrong json type", {"s3", "", R"({"password":5})"}, true, "invalid_source",
       "Test configuration is not valid JSON."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseWith(c.spec, c.signed_in, true, true, kinds_);
    if (c.code.empty()) {
      EXPECT_TRUE(parsed) << parsed.error().Text();
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code(), c.code);
    EXPECT_EQ(parsed.error().message(), c.message);
  }
  auto unknown = ParseWith({" FTP ", "", ""}, true, true, true, kinds_);
  EXPECT_EQ(unknown.error().details()["type"], " FTP ");
}

TEST_F(ParseTest, ResultCarriesCanonicalKeyAndNoCredentials) {
  Spec spec{.type = "  PostGIS ", .source_id = "", .configuration =
                R"({"NAME":"db","password":"hunter22","table":"roads","extra":1})"};
  // A type with a source_id beside it drops the id.
  spec.source_id = "0123456789abcdef0123456789abcdef";
  auto parsed = ParseWith(spec, true, false, false, kinds_);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->spec.type, "postgis");
  EXPECT_EQ(parsed->spec.source_id, "");
  EXPECT_EQ(parsed->spec.configuration, R"({"name":"db"})");
  EXPECT_EQ(parsed->secrets.password, "hunter22");

  auto ref = ParseWith({"", " 0123 ", ""}, true, true, true, kinds_);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->spec, (Spec{"", "0123", ""}));
  EXPECT_TRUE(ref->secrets.empty());
}

TEST_F(ParseTest, BlankOrNullConfigurationIsEmpty) {
  for (const char* config : {"", "  ", "null", " null "}) {
    auto parsed = ParseWith({"url", "", config}, false, false, false, kinds_);
    ASSERT_TRUE(parsed) << config;
    EXPECT_EQ(parsed->spec.configuration, "{}");
  }
}

TEST_F(ParseTest, KindsWithoutParseAreUnavailable) {
  std::vector<KindRule> kinds(Kinds().begin(), Kinds().end());
  for (KindRule& k : kinds) k.parse = nullptr;
  auto parsed = ParseWith({"s3", "", "{}"}, true, true, true, kinds);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().code(), "unsupported_source");
  EXPECT_EQ(parsed.error().details()["type"], "s3");
}

TEST_F(ParseTest, PublicKeepsValidSelectionElseConnection) {
  struct Case {
    const char* name;
    Spec spec;
    std::optional<Spec> want;
  };
  const Case cases[] = {
      {"with table", {"PostGIS", "", R"({"name":"db","table":"roads","password":"pw"})"},
       Spec{"postgis", "", R"({"name":"db","table":"roads"})"}},
      {"without table", {"postgis", " id1 ", R"({"name":"db"})"},
       Spec{"postgis", "id1", R"({"name":"db"})"}},
      {"unparsable", {"postgis", "", "[1]"}, Spec{"postgis", "", ""}},
      {"unknown type", {" FTP ", " id2 ", "{}"}, Spec{"ftp", "id2", ""}},
      {"upload", {"upload", "", "{}"}, Spec{"upload", "", ""}},
      {"reference", {"", " id3 ", ""}, Spec{"", "id3", ""}},
      {"nothing", {" ", " ", ""}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Public(c.spec, kinds_), c.want);
  }
  // Kinds without a selection are read once, without credentials required.
  seen = Seen{};
  Public({"http", "", R"({"name":"api"})"}, kinds_);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.flags, (KindFlags{false, false}));
  seen = Seen{};
  Public({"featureserver", "", R"({"name":"fs"})"}, kinds_);
  EXPECT_EQ(seen.calls, 1);
  seen = Seen{};
  Public({"duckdb", "", R"({"name":"d"})"}, kinds_);
  EXPECT_EQ(seen.calls, 2);
}

TEST(NormalizeStoredSecretsTest, KeepsWhatTheKindUses) {
  Secrets all;
  all.access_key = " AK ";
  all.secret_key = " SK ";
  all.password = " pw ";
  all.private_key = "PK";
  all.passphrase = "PP";
  struct Case {
    const char* type;
    Secrets given;
    std::string code;  // empty: success
    std::string message;
    Secrets want;
  };
  Secrets only_secret;
  only_secret.secret_key = "SK";
  Secrets s3_want;
  s3_want.access_key = "AK";
  s3_want.secret_key = "SK";
  Secrets pw_want;
  pw_want.password = "pw";
  Secrets blank_pw;
  blank_pw.password = "   ";
  const Case cases[] = {
      {"s3", all, "", "", s3_want},
      {"s3", only_secret, "invalid_source", "S3 access key and secret key are required.", {}},
      {"azureblob", all, "", "", only_secret},
      {"azureblob", pw_want, "invalid_source",
       "An Azure SAS token or storage account key is required.", {}},
      {"hub", blank_pw, "invalid_source", "A personal access token is required.", {}},
      {"postgis", all, "", "", pw_want},
      {"merginmaps", blank_pw, "invalid_source", "A password is required.", {}},
      {"geonode", Secrets{}, "invalid_source", "A GeoNode password or API token is required.", {}},
      {"bigquery", blank_pw, "invalid_source", "A Google service-account JSON key is required.",
       {}},
      {"url", all, "", "", Secrets{}},
      {"featureserver", all, "", "", Secrets{}},
      {"duckdb", all, "invalid_source", "This source type cannot be saved.", {}},
      {"PostGIS", all, "invalid_source", "This source type cannot be saved.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto got = NormalizeStoredSecrets({c.type, "", "{}"}, c.given);
    if (c.code.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.code);
    EXPECT_EQ(got.error().message(), c.message);
  }
  auto duck = NormalizeStoredSecrets({"duckdb", "", ""}, all);
  EXPECT_EQ(duck.error().details()["type"], "duckdb");
}

TEST(MergeSecretsTest, IncomingOverStored) {
  Secrets stored;
  stored.access_key = "ak";
  stored.password = "old";
  stored.private_key = "key1";
  stored.passphrase = "phrase1";

  Secrets new_key;
  new_key.private_key = "key2";
  Secrets merged = MergeSecrets(stored, new_key);
  EXPECT_EQ(merged.private_key, "key2");
  EXPECT_EQ(merged.passphrase, "");
  EXPECT_EQ(merged.password, "old");
  EXPECT_EQ(merged.access_key, "ak");

  Secrets phrase_only;
  phrase_only.passphrase = "phrase2";
  merged = MergeSecrets(stored, phrase_only);
  EXPECT_EQ(merged.private_key, "key1");
  EXPECT_EQ(merged.passphrase, "phrase2");

  Secrets blank;
  blank.password = " ";
  merged = MergeSecrets(stored, blank);
  EXPECT_EQ(merged.password, " ");
  EXPECT_FALSE(NormalizeStoredSecrets({"postgis", "", ""}, merged));
}

TEST(SanitizeErrorTest, MasksEveryCredentialField) {
  Secrets s;
  s.access_key = "AKIAEXAMPLE";
  s.password = "pw";  // too short to mask
  auto err = encerr::Error::New("s3_failed", "key AKIAEXAMPLE pw rejected");
  auto out = SanitizeError(encerr::Error::Wrap("listing", err), "The source could not be reached.", s);
  EXPECT_EQ(out.message(), "key *** pw rejected");
}

TEST(SecretsTest, ClearEmptiesAll) {
  Secrets s;
  s.access_key = "a";
  s.secret_key = "b";
  s.password = "c";
  s.private_key = "d";
  s.passphrase = "e";
  s.Clear();
  EXPECT_TRUE(s.empty());
}

TEST(SpecJSONTest, RoundTrip) {
  auto spec = SpecFromJSON(nlohmann::json::parse(
      R"({"TYPE":"s3","Source_ID":"","configuration":{"bucket":"b"}})"));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->type, "s3");
  EXPECT_EQ(spec->configuration, R"({"bucket":"b"})");
  EXPECT_EQ(SpecToJSON(*spec).dump(), R"({"configuration":{"bucket":"b"},"type":"s3"})");
  EXPECT_FALSE(SpecFromJSON(nlohmann::json::parse(R"({"type":3})")));
}

TEST(ProbeResultTest, OmitsEmpty) {
  EXPECT_EQ(ProbeResultToJSON({"url", "ok", 0, "", 0, ""}).dump(),
            R"({"message":"ok","type":"url"})");
  EXPECT_EQ(ProbeResultToJSON({"url", "ok", 200, "text/csv", 5, "a.csv"}).dump(),
            R"({"content_type":"text/csv","filename":"a.csv","message":"ok","size":5,"status_code":200,"type":"url"})");
}

}  // namespace
}  // namespace mirelo::source
