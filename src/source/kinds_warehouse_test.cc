// Warehouse source definitions: a key taken from the wrong field, a
// credential of the other authentication kept, a client rule re-coded, a
// selection merged wrongly.
#include "source/kinds_warehouse.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>
#include <string>

#include "source/kind_cases_testutil.h"
#include "source/parse.h"

namespace mirelo::source {
namespace {

using testing::Creds;
using testing::kCreate;
using testing::kPublic;
using testing::kRun;
using testing::kStored;
using testing::RunCases;

// A service-account key as the client reads it (compact, keys sorted).
const std::string& BigQueryKey() {
  static const std::string key =
      nlohmann::json{
          {"type", "service_account"},
          {"project_id", "key-project"},
          {"client_email", "loader@key-project.iam.gserviceaccount.com"},
          {"private_key",
           "-----BEGIN PRIVATE KEY-----\nABC\n-----END PRIVATE KEY-----\n"}}
          .dump();
  return key;
}

// An RSA key in PEM, enciphered under "pw" when asked.
std::string RSAPem(bool enciphered) {
  static EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  if (enciphered) {
    PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), "pw", 2, nullptr,
                                  nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string WithKey(std::string_view head, std::string_view key_field,
                    const std::string& value, std::string_view tail = "}") {
  return std::string(head) + ",\"" + std::string(key_field) + "\":" + value +
         std::string(tail);
}

TEST(WarehouseKindsTest, BigQueryOverFlags) {
  const std::string& key = BigQueryKey();
  const std::string as_object =
      WithKey(R"({"dataset":" d ","table":" t ")", "credentials", key);
  const std::string as_string =
      WithKey(R"({"dataset":"d","table":"t")", "credentials",
              nlohmann::json(key).dump());
  const std::string as_password =
      WithKey(R"({"dataset":"d","table":"t","credentials":{"x":1})", "password",
              nlohmann::json(" " + key + " ").dump());
  const char* with_defaults =
      R"({"project":"key-project","client_email":"loader@key-project.iam.gserviceaccount.com",)"
      R"("dataset":"d","table":"t"})";
  const char* connection =
      R"({"project":"key-project","client_email":"loader@key-project.iam.gserviceaccount.com"})";
  RunCases({
      {"key as an object; defaults from the key",
       ParseBigQuery,
       kRun,
       as_object.c_str(),
       with_defaults,
       {.password = key.c_str()}},
      {"key as a JSON string",
       ParseBigQuery,
       kRun,
       as_string.c_str(),
       with_defaults,
       {.password = key.c_str()}},
      {"key as password text wins over credentials",
       ParseBigQuery,
       kRun,
       as_password.c_str(),
       with_defaults,
       {.password = key.c_str()}},
      {"create drops dataset and table",
       ParseBigQuery,
       kCreate,
       as_object.c_str(),
       connection,
       {.password = key.c_str()}},
      {"given project and e-mail win",
       ParseBigQuery,
       kCreate,
       WithKey(R"({"project":" other-project ","client_email":"me@x")",
               "credentials", key)
           .c_str(),
       R"({"project":"other-project","client_email":"me@x"})",
       {.password = key.c_str()}},
      {"malformed key refused when required",
       ParseBigQuery,
       kCreate,
       R"({"project":"p-12345","password":"{not json"})",
       "",
       {},
       "invalid_parameter",
       "The service-account key must be a Google JSON key file."},
      {"malformed key kept unread when not required",
       ParseBigQuery,
       kStored,
       R"({"project":"p-12345","password":" {not json "})",
       R"({"project":"p-12345"})",
       {.password = "{not json"}},
      {"no key and no project",
       ParseBigQuery,
       kStored,
       "{}",
       "",
       {},
       "invalid_parameter",
       "A Google Cloud project is required."},
      {"no key when required",
       ParseBigQuery,
       kCreate,
       R"({"project":"p-12345"})",
       "",
       {},
       "invalid_parameter",
       "A Google service-account JSON key is required."},
      {"invalid project keeps the client code",
       ParseBigQuery,
       kStored,
       R"({"project":"Bad_Project"})",
       "",
       {},
       "invalid_parameter",
       "Google Cloud project is not valid.",
       R"({"project":"Bad_Project"})"},
      {"public without table",
       ParseBigQuery,
       kPublic,
       R"({"project":"p-12345","dataset":"d"})",
       "",
       {},
       "invalid_parameter",
       "A BigQuery table is required."},
      {"malformed",
       ParseBigQuery,
       kStored,
       R"({"project":1})",
       "",
       {},
       "invalid_source",
       "BigQuery source configuration is not valid JSON."},
  });
}

TEST(WarehouseKindsTest, SnowflakeOverFlags) {
  const std::string key = RSAPem(false);
  const std::string locked = RSAPem(true);
  const std::string key_json = nlohmann::json(key).dump();
  const std::string locked_json = nlohmann::json(locked).dump();
  const std::string base =
      R"({"account":" xy123.eu ","username":" loader ","warehouse":" WH ")";
  const char* connection_pw =
      R"({"account":"xy123.eu","username":"loader","warehouse":"WH","auth_method":"password"})";
  const char* connection_key =
      R"({"account":"xy123.eu","username":"loader","warehouse":"WH","auth_method":"private_key"})";
  RunCases({
      {"run with password; untrimmed in Secrets",
       ParseSnowflake,
       kRun,
       (base +
        R"(,"database":"DB","schema":"PUBLIC","table":"roads","role":" R_1 ",)"
        R"("password":" pw "})")
           .c_str(),
       R"({"account":"xy123.eu","username":"loader","warehouse":"WH","database":"DB",)"
       R"("schema":"PUBLIC","role":"R_1","auth_method":"password","table":"roads"})",
       {.password = " pw "}},
      {"create drops database, schema and table",
       ParseSnowflake,
       kCreate,
       (base + R"(,"database":"DB","schema":"S","table":"T","password":"pw"})")
           .c_str(),
       connection_pw,
       {.password = "pw"}},
      {"password authentication drops a key sent along",
       ParseSnowflake,
       kCreate,
       (base +
        R"(,"auth_method":"USERPASS","password":"pw","private_key":"junk",)"
        R"("passphrase":"x"})")
           .c_str(),
       connection_pw,
       {.password = "pw"}},
      {"blank password not required keeps the key sent along",
       ParseSnowflake,
       kStored,
       (base + R"(,"private_key":"junk","passphrase":"x"})").c_str(),
       connection_pw,
       {.private_key = "junk", .passphrase = "x"}},
      {"key-pair in capitals keeps key and passphrase, drops the password",
       ParseSnowflake,
       kCreate,
       WithKey(
           base +
               R"(,"auth_method":" KeyPair ","password":"pw","passphrase":"pw")",
           "private_key", locked_json)
           .c_str(),
       connection_key,
       {.private_key = locked.c_str(), .passphrase = "pw"}},
      {"plain key",
       ParseSnowflake,
       kCreate,
       WithKey(base + R"(,"auth_method":"jwt")", "private_key", key_json)
           .c_str(),
       connection_key,
       {.private_key = key.c_str()}},
      {"enciphered key without passphrase refused even when not required",
       ParseSnowflake,
       kStored,
       WithKey(base + R"(,"auth_method":"private_key")", "private_key",
               locked_json)
           .c_str(),
       "",
       {},
       "invalid_parameter",
       "This encrypted private key requires a passphrase."},
      {"key-pair without key when required",
       ParseSnowflake,
       kCreate,
       (base + R"(,"auth_method":"private_key","password":"pw"})").c_str(),
       "",
       {},
       "invalid_source",
       "A Snowflake private key is required."},
      {"key-pair without key when not required",
       ParseSnowflake,
       kStored,
       (base + R"(,"auth_method":"private_key","password":"pw"})").c_str(),
       connection_key,
       {}},
      {"password required",
       ParseSnowflake,
       kCreate,
       (base + "}").c_str(),
       "",
       {},
       "invalid_source",
       "A Snowflake password is required."},
      {"unknown method",
       ParseSnowflake,
       kStored,
       (base + R"(,"auth_method":" OAuth "})").c_str(),
       "",
       {},
       "invalid_source",
       "Snowflake authentication must be password or private_key.",
       R"({"auth_method":"oauth"})"},
      {"role with a dot",
       ParseSnowflake,
       kStored,
       (base + R"(,"role":" a.b "})").c_str(),
       "",
       {},
       "invalid_parameter",
       "Snowflake role is not valid.",
       R"({"role":"a.b"})"},
      {"warehouse required",
       ParseSnowflake,
       kStored,
       R"({"account":"a","username":"u"})",
       "",
       {},
       "invalid_parameter",
       "A Snowflake warehouse is required."},
      {"public without schema",
       ParseSnowflake,
       kPublic,
       (base + R"(,"database":"DB","table":"T"})").c_str(),
       "",
       {},
       "invalid_parameter",
       "A Snowflake schema is required."},
      {"malformed",
       ParseSnowflake,
       kStored,
       "{} {}",
       "",
       {},
       "invalid_source",
       "Snowflake source configuration is not valid JSON."},
  });
}

TEST(WarehouseKindsTest, StoredCredentials) {
  const std::string key = RSAPem(false);
  const Spec bq{"bigquery", "", R"({"project":"p-12345"})"};
  const Spec pw{
      "snowflake", "",
      R"({"account":"a1","username":"u","warehouse":"W","auth_method":"password"})"};
  const Spec kp{
      "snowflake", "",
      R"({"account":"a1","username":"u","warehouse":"W","auth_method":"private_key"})"};
  struct Row {
    const char* name;
    const Spec* spec;
    Secrets in;
    const char* want_message;  // empty: kept
    Creds want = {};
  };
  auto secrets = [](std::string password, std::string private_key,
                    std::string passphrase) {
    Secrets s;
    s.access_key = "dropped";
    s.password = std::move(password);
    s.private_key = std::move(private_key);
    s.passphrase = std::move(passphrase);
    return s;
  };
  const std::string padded_key = " " + BigQueryKey() + "\n";
  const Row rows[] = {
      {"bigquery key trimmed",
       &bq,
       secrets(padded_key, "", ""),
       "",
       {.password = BigQueryKey().c_str()}},
      {"bigquery blank", &bq, secrets("  ", "", ""),
       "A Google service-account JSON key is required."},
      {"bigquery malformed", &bq, secrets("[]", "", ""),
       "The service-account key must be a Google JSON key file."},
      {"snowflake password trimmed, key dropped",
       &pw,
       secrets(" pw ", "k", "p"),
       "",
       {.password = "pw"}},
      {"snowflake password missing", &pw, secrets(" ", key, ""),
       "A Snowflake password is required."},
      {"snowflake key and passphrase as given",
       &kp,
       secrets("pw", " " + key, " x "),
       "",
       {.private_key = nullptr, .passphrase = " x "}},
      {"snowflake key missing", &kp, secrets("pw", "  ", ""),
       "A Snowflake private key is required."},
      {"snowflake key that is not PEM", &kp, secrets("", "junk", ""),
       "The private key is not valid PEM."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<Secrets> got = NormalizeStoredSecrets(*row.spec, row.in);
    if (*row.want_message != '\0') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), row.want_message);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->access_key, "");
    EXPECT_EQ(got->password, row.want.password);
    EXPECT_EQ(got->private_key, row.want.private_key == nullptr
                                    ? row.in.private_key
                                    : row.want.private_key);
    EXPECT_EQ(got->passphrase, row.want.passphrase);
  }
  EXPECT_EQ(
      NormalizeStoredSecrets({"snowflake", "", "{"}, secrets("pw", "", ""))
          .error()
          .message(),
      "Snowflake source configuration is not valid JSON.");
}

TEST(WarehouseKindsTest, Builders) {
  Secrets secrets;
  secrets.password = "key-or-password";
  secrets.private_key = "pk";
  secrets.passphrase = "pp";
  const Spec bq{"bigquery", "",
                R"({"project":"p-12345","dataset":"d","table":"t"})"};
  auto request = ImportBigQuery(bq, secrets);
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->project, "p-12345");
  EXPECT_EQ(request->dataset, "d");
  EXPECT_EQ(request->table, "t");
  EXPECT_EQ(request->credentials, "key-or-password");
  auto conn = BigQueryConnection(bq, secrets);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->dataset, "");
  EXPECT_EQ(conn->table, "");
  EXPECT_EQ(
      ImportBigQuery({"bigquery", "", R"({"project":"p-12345","dataset":"d"})"},
                     secrets)
          .error()
          .message(),
      "A BigQuery table is required.");

  const Spec sf{
      "snowflake", "",
      R"({"account":"a1","username":"u","warehouse":"W","database":"D",)"
      R"("schema":"S","role":"R","auth_method":"password","table":"T"})"};
  auto sreq = ImportSnowflake(sf, secrets);
  ASSERT_TRUE(sreq) << sreq.error().message();
  EXPECT_EQ(*sreq, (importers::SnowflakeRequest{.account = "a1",
                                                .username = "u",
                                                .warehouse = "W",
                                                .database = "D",
                                                .schema = "S",
                                                .role = "R",
                                                .auth_method = "password",
                                                .table = "T",
                                                .password = "key-or-password",
                                                .private_key = "pk",
                                                .passphrase = "pp"}));
  auto sconn = SnowflakeConnection(sf, secrets);
  ASSERT_TRUE(sconn);
  EXPECT_EQ(sconn->database, "");
  EXPECT_EQ(sconn->schema, "");
  EXPECT_EQ(sconn->table, "");
  EXPECT_EQ(sconn->role, "R");
}

TEST(WarehouseKindsTest, SelectionMerges) {
  const Spec bq{
      "bigquery", " abc ",
      R"({"project":"p-12345","client_email":"e@x","dataset":"old","table":"old"})"};
  const Spec sf{
      "snowflake", "abc",
      R"({"account":"a1","username":"u","warehouse":"W","auth_method":"password"})"};
  struct Row {
    const char* name;
    Result<Spec> (*apply)(const Spec&, std::string_view);
    const Spec* saved;
    const char* selection;
    const char* want_config;  // empty: refused
    const char* want_code = "";
    const char* want_message = "";
  };
  const Row rows[] = {
      {"bigquery dataset and table", ApplyBigQueryResource, &bq,
       R"({"dataset":" sales ","table":" roads "})",
       R"({"project":"p-12345","client_email":"e@x","dataset":"sales","table":"roads"})"},
      {"bigquery dataset alone replaces the table too", ApplyBigQueryResource,
       &bq, R"({"dataset":"sales"})", "", "invalid_parameter",
       "A BigQuery table is required."},
      {"bigquery malformed selection", ApplyBigQueryResource, &bq, "[1] 2", "",
       "invalid_source", "Source resource configuration is not valid JSON."},
      {"snowflake full selection", ApplySnowflakeResource, &sf,
       R"({"database":"DB","schema":"S","table":"T"})",
       R"({"account":"a1","username":"u","warehouse":"W","database":"DB","schema":"S",)"
       R"("auth_method":"password","table":"T"})"},
      {"snowflake without schema", ApplySnowflakeResource, &sf,
       R"({"database":"DB","table":"T"})", "", "invalid_parameter",
       "A Snowflake schema is required."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<Spec> got = row.apply(*row.saved, row.selection);
    if (*row.want_config == '\0') {
      ASSERT_FALSE(got) << got->configuration;
      EXPECT_EQ(got.error().code(), row.want_code);
      EXPECT_EQ(got.error().message(), row.want_message);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->type, row.saved->type);
    EXPECT_EQ(got->configuration, row.want_config);
    EXPECT_EQ(got->source_id, "abc");
  }
}

}  // namespace
}  // namespace mirelo::source
