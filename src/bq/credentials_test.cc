// Service-account keys accepted that the client would refuse (or the other
// way round), key material missing from the redaction list, identifiers
// let through.
#include "bq/credentials.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "strx/ascii.h"

namespace mirelo::bq {
namespace {

std::string Key(nlohmann::json patch) {
  nlohmann::json key = {
      {"type", "service_account"},
      {"project_id", " my-project "},
      {"private_key",
       "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0B\nAQE=\n"
       "-----END PRIVATE KEY-----\n"},
      {"client_email", " loader@my-project.iam.gserviceaccount.com "}};
  if (patch.is_object()) key.merge_patch(patch);
  return key.dump();
}

TEST(BigQueryCredentialsTest, ParseCredentials) {
  struct Case {
    const char* name;
    std::string text;
    const char* want_message;  // empty: accepted
  };
  const Case cases[] = {
      {"a valid key, type in any case with blanks",
       "  " + Key({{"type", " Service_Account "}}), ""},
      {"keys matched without regard to case",
       R"({"TYPE":"service_account","Client_Email":"a@b","PRIVATE_KEY":"k"})",
       ""},
      {"blank", "  \n", "A Google service-account JSON key is required."},
      {"too large", "\"" + std::string(65535, 'x') + "\"",
       "The service-account JSON key is too large."},
      {"an array", "[1]",
       "The service-account key must be a Google JSON key file."},
      {"text after the object", Key({}) + "x",
       "The service-account key must be a Google JSON key file."},
      {"a member of the wrong type", Key({{"project_id", 7}}),
       "The service-account key must be a Google JSON key file."},
      {"another key type", Key({{"type", "authorized_user"}}),
       "The key file must be a Google service account JSON key."},
      {"e-mail without at sign, before the private key",
       Key({{"client_email", "loader"}, {"private_key", " "}}),
       "The service-account JSON key is missing client_email."},
      {"no private key", Key({{"private_key", nullptr}}),
       "The service-account JSON key is missing private_key."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Credentials> got = ParseCredentials(c.text);
    if (*c.want_message != '\0') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), "invalid_parameter");
      EXPECT_EQ(got.error().message(), c.want_message);
      EXPECT_FALSE(got.error().has_details());
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->type, "service_account");
  }
  auto parsed = ParseCredentials(" " + Key({}) + " ");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->project_id, "my-project");
  EXPECT_EQ(parsed->client_email, "loader@my-project.iam.gserviceaccount.com");
  EXPECT_EQ(parsed->key_text, Key({}));
}

TEST(BigQueryCredentialsTest, SizeCountsCharactersNotBytes) {
  // 65,536 characters of which many take two bytes.
  std::string body(65534 - 20000, 'x');
  for (int i = 0; i < 20000; ++i) body += "\xc3\xa9";
  std::string text = "\"" + body + "\"";
  EXPECT_EQ(ParseCredentials(text).error().message(),
            "The service-account key must be a Google JSON key file.");
  EXPECT_EQ(ParseCredentials(text + " x").error().message(),
            "The service-account JSON key is too large.");
}

TEST(BigQueryCredentialsTest, SecretsCoverTheKeyBody) {
  std::vector<std::string> got = CredentialsSecrets(" " + Key({}) + " ");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], Key({}));
  EXPECT_TRUE(got[1].starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(got[2], "MIIEvQIBADANBgkqhkiG9w0B");  // "AQE=" is shorter than 8
  EXPECT_TRUE(CredentialsSecrets("  ").empty());
  EXPECT_EQ(CredentialsSecrets("not json").size(), 1u);
}

TEST(BigQueryCredentialsTest, Identifiers) {
  struct Case {
    Status (*check)(std::string_view);
    std::string value;
    const char* want_message;  // empty: accepted
    const char* detail_key = "";
  };
  const Case cases[] = {
      {ValidateProject, "abcdef", ""},
      {ValidateProject, " my-project-1 ", ""},
      {ValidateProject, "", "A Google Cloud project is required."},
      {ValidateProject, "abcde", "Google Cloud project is not valid.",
       "project"},
      {ValidateProject, "abcdef-", "Google Cloud project is not valid.",
       "project"},
      {ValidateProject, "Abcdef", "Google Cloud project is not valid.",
       "project"},
      {ValidateProject, std::string(31, 'a'),
       "Google Cloud project is not valid.", "project"},
      {ValidateDataset, " _raw_2024 ", ""},
      {ValidateDataset, " ", "A BigQuery dataset is required."},
      {ValidateDataset, "my-data", "BigQuery dataset is not valid.", "dataset"},
      {ValidateDataset, "a.b", "BigQuery dataset is not valid.", "dataset"},
      {ValidateDataset, "a b", "BigQuery dataset is not valid.", "dataset"},
      {ValidateDataset, "1a", "BigQuery dataset is not valid.", "dataset"},
      {ValidateTable, std::string(1024, 't'), ""},
      {ValidateTable, std::string(1025, 't'), "BigQuery table is not valid.",
       "table"},
      {ValidateTable, "", "A BigQuery table is required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 40));
    Status got = c.check(c.value);
    if (*c.want_message == '\0') {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "invalid_parameter");
    EXPECT_EQ(got.error().message(), c.want_message);
    if (*c.detail_key == '\0') {
      EXPECT_FALSE(got.error().has_details());
    } else {
      EXPECT_EQ(got.error().details(),
                nlohmann::json(
                    {{c.detail_key, std::string(strx::TrimSpace(c.value))}}));
    }
  }
}

}  // namespace
}  // namespace mirelo::bq
