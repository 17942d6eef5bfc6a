// BigQuery destination definitions: the key left in the configuration,
// taken from the wrong member, or a target let through unchecked.
#include "destination/bigquery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "destination/deliver.h"

namespace mirelo::destination {
namespace {

using json = nlohmann::json;

const char kPEM[] =
    "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n";

json KeyObject() {
  return {{"type", "service_account"},
          {"project_id", "key-project"},
          {"private_key", kPEM},
          {"client_email", "loader@key-project.iam.gserviceaccount.com"}};
}

TEST(BigQueryDestinationTest, KeyFormsGiveTheSameKeyAndNeverStayInTheConfiguration) {
  const std::string key_text = KeyObject().dump();
  const json forms[] = {
      {{"credentials", KeyObject()}},
      {{"credentials", key_text}},
      {{"password", " " + key_text + " "}},
      {{"password", key_text}, {"credentials", "not a key"}},
  };
  for (const json& form : forms) {
    SCOPED_TRACE(form.dump());
    auto parsed = ParseBigQuery(form.dump(), false);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(parsed->spec.configuration,
              R"({"project":"key-project","client_email":"loader@key-project.iam.gserviceaccount.com"})");
    EXPECT_EQ(json::parse(parsed->secrets.password), KeyObject());
  }
}

TEST(BigQueryDestinationTest, Parse) {
  struct Case {
    const char* name;
    json config;
    bool require_target;
    const char* want_config;  // empty: refused with want_message
    const char* want_message;
  };
  json with_key = {{"credentials", KeyObject()}};
  auto plus = [&](json extra) {
    json out = with_key;
    out.update(extra);
    return out;
  };
  const Case cases[] = {
      {"target kept, write mode folded",
       plus({{"dataset", " out "}, {"table", "t"}, {"write_mode", "Replace "}}), true,
       R"({"project":"key-project","client_email":"loader@key-project.iam.gserviceaccount.com","dataset":"out","table":"t","write_mode":"replace"})",
       ""},
      {"empty write mode is create", plus({{"dataset", "out"}, {"table", "t"}}), true,
       R"({"project":"key-project","client_email":"loader@key-project.iam.gserviceaccount.com","dataset":"out","table":"t","write_mode":"create"})",
       ""},
      {"no target without the flag", plus({{"dataset", "out"}, {"write_mode", "x"}}), false,
       R"({"project":"key-project","client_email":"loader@key-project.iam.gserviceaccount.com"})",
       ""},
      {"own project wins", plus({{"project", "other-project"}}), false,
       R"({"project":"other-project","client_email":"loader@key-project.iam.gserviceaccount.com"})",
       ""},
      {"no key at all parses", {{"project", "my-project"}}, false,
       R"({"project":"my-project"})", ""},
      {"unknown write mode", plus({{"dataset", "out"}, {"table", "t"}, {"write_mode", "overwrite"}}),
       true, "", "BigQuery write mode must be create, replace, or append."},
      {"run target without a dataset", plus({{"table", "t"}}), true, "",
       "A BigQuery dataset is required."},
      {"malformed key refused without a target",
       {{"project", "my-project"}, {"password", "{\"type\":\"service_account\"}"}}, false, "",
       "The service-account JSON key is missing client_email."},
      {"bad project", {{"project", "No"}}, false, "", "Google Cloud project is not valid."},
      {"a number where text belongs", {{"project", 7}}, false, "",
       "BigQuery destination configuration is not valid JSON."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseBigQuery(c.config.dump(), c.require_target);
    if (*c.want_config == '\0') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_message);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->spec.configuration, c.want_config);
  }
  auto overwrite = ParseBigQuery(
      plus({{"dataset", "out"}, {"table", "t"}, {"write_mode", "Overwrite"}}).dump(), true);
  ASSERT_FALSE(overwrite);
  EXPECT_EQ(overwrite.error().details(), json({{"write_mode", "overwrite"}}));
}

TEST(BigQueryDestinationTest, DeliveryAndTestNeedTheKeyFirst) {
  Spec spec{"bigquery", "", R"({"project":"my-project","dataset":"out","table":"t"})"};
  Input input;
  input.job_dir = "/nonexistent";
  input.output_path = "/nonexistent/output/x.gpkg";
  auto probe = Probe(ctx::Context::Background(), spec, Secrets{}, input);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(), "A Google service-account JSON key is required.");
  input.dataset_kind = "raster";
  auto raster = Deliver(ctx::Context::Background(), &spec, Secrets{}, input);
  ASSERT_FALSE(raster);
  EXPECT_EQ(raster.error().message(), "BigQuery destination is for vector datasets.");
}

}  // namespace
}  // namespace mirelo::destination
