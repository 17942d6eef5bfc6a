// Selections and targets that a Job would store in a form its run cannot
// use, or that let a kind into a Job where it does not belong.
#include "pipelines/resource_checks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mirelo::pipelines {
namespace {

using nlohmann::json;

// One table row: the inputs, then either the stored JSON, or, when code is set, the refusal's code
// and message.
struct Case {
  const char* type;
  const char* kind;
  const char* in;
  const char* want;  // the stored JSON, or the refusal's message
  const char* code = nullptr;  // set for refusals
};

// Compares parsed JSON, so member order and spacing in want do not matter; a refusal must match
// both code and message exactly.
void Check(const Case& c, Result<std::string> got) {
  // The label names the failing row in every assertion message.
  const std::string label = std::string(c.type) + "/" + c.kind + " " + c.in;
  if (c.code == nullptr) {
    // The error text is streamed only when the assertion fails, that is when got holds an error,
    // so error() is valid there.
    ASSERT_TRUE(got) << label << ": " << got.error().Text();
    EXPECT_EQ(json::parse(*got), json::parse(c.want)) << label;
  } else {
    // *got is streamed only when got unexpectedly holds a value.
    ASSERT_FALSE(got) << label << " stored " << *got;
    EXPECT_EQ(got.error().code(), c.code) << label;
    EXPECT_EQ(got.error().message(), c.want) << label;
  }
}

TEST(SanitizeSourceResourceTest, Table) {
  // The rows cover: blank and "null" reading as {}; keys matched ignoring case, with values
  // trimmed and unknown keys ignored; wrong types and non-object text refused as unreadable;
  // per-type defaults; kind and type mismatches. For postgis, {"TABLE":"  roads  ","extra":1}
  // stores schema "public" and table "roads".
  const Case cases[] = {
      {"postgis", "convert", "", "Select a PostGIS table to import.", "invalid_parameter"},
      {"postgis", "convert", "null", "Select a PostGIS table to import.", "invalid_parameter"},
      {"postgis", "convert", R"({"TABLE":"  roads  ","extra":1})", R"({"schema":"public","table":"roads"})"},
      {"sqlserver", "convert", R"({"table":"roads"})", R"({"schema":"dbo","table":"roads"})"},
      {"oracle", "convert", R"({"table":"roads"})", R"({"table":"roads"})"},
      {"postgis", "convert", R"({"table":5})", "Source resource configuration is not valid JSON.",
       "invalid_source"},
      {"postgis", "convert", "[1]", "Source resource configuration is not valid JSON.", "invalid_source"},
      {"url", "convert", "", "{}"},
      {"http", "convert", R"({"anything":true})", "{}"},
      {"stac", "convert", R"({"collection":"c","item":"i","asset":"a"})",
       R"({"collection":"c","item":"i","asset":"a","selection_mode":"item"})"},
      {"stac", "convert", R"({"collection":"c","item":"i","asset":"a","selection_mode":"ALL"})",
       R"({"collection":"c","item":"i","asset":"a","selection_mode":"all"})"},
      {"stac", "convert", R"({"collection":"c"})", "Select an item.", "invalid_parameter"},
      {"ogcfeatures", "convert", R"({"collection":"c","bbox":[1,2,3],"feature_limit":0})",
       R"({"collection":"c"})"},
      {"ogcfeatures", "convert", R"({"collection":"c","bbox":[1,2,3,4],"feature_limit":9})",
       R"({"collection":"c","bbox":[1,2,3,4],"feature_limit":9})"},
      {"featureserver", "convert", R"({"layer_id":0})", R"({"layer_id":0})"},
      {"featureserver", "convert", "", "{}"},
      {"s3", "convert", "{}", "An object key is required.", "invalid_parameter"},
      {"azureblob", "convert", R"({"key":"a/b.gpkg"})", R"({"blob":"a/b.gpkg"})"},
      {"ckan", "convert", "{}", "This source type cannot be used in a Job.", "invalid_source"},
      {"gdrive", "convert", "{}", "This source type cannot be used in a Job.", "invalid_source"},
      {"duckdb", "convert", "{}", "This source type cannot be used in a Job.", "invalid_source"},
      {"qfieldcloud", "convert", "{}", "QFieldCloud and Mergin Maps cannot be used as Convert Job Sources.",
       "invalid_source"},
      {"postgis", "sync", "{}", "Sync Jobs require a QFieldCloud or Mergin Maps Source.", "invalid_source"},
      {"qfieldcloud", "sync", R"({"project_path":"p","gpkg":"g.gpkg","direction":"BIDIRECTIONAL"})",
       "QFieldCloud sync is one-way into PostGIS.", "invalid_parameter"},
      {"merginmaps", "sync", R"({"project_path":"p","gpkg":"g.gpkg","direction":"BIDIRECTIONAL"})",
       R"({"project_name":"p","project_path":"p","gpkg":"g.gpkg","gpkg_path":"g.gpkg","direction":"bidirectional"})"},
      {"merginmaps", "sync", "not json", "A remote project is required.", "invalid_parameter"},
      // A field of the wrong type is read as empty; the others still count.
      {"merginmaps", "sync", R"({"project_id":7,"project_path":"p","gpkg":"g.gpkg"})",
       R"({"project_name":"p","project_path":"p","gpkg":"g.gpkg","gpkg_path":"g.gpkg","direction":"pull"})"},
  };
  // Each row passes its type and kind to SanitizeSourceResource and checks the outcome.
  for (const Case& c : cases) Check(c, SanitizeSourceResource(c.type, c.kind, c.in));
}

TEST(SanitizeDestinationTargetTest, Table) {
  // The rows cover: write modes lowercased, with replace turned into overwrite only for object
  // stores; blank members dropped; Hub mode aliases; the webhook method filter; GeoNode
  // permissions collapsed; sync limited to postgis with only the schema kept. The s3 write mode "
  // RePlace " is trimmed to "RePlace", lowered to "replace" and stored as "overwrite".
  const Case cases[] = {
      {"s3", "convert", R"({"key":"k","write_mode":"  RePlace "})", R"({"key":"k","write_mode":"overwrite"})"},
      {"sftp", "convert", R"({"remote_path":"/x","write_mode":" Replace"})",
       R"({"remote_path":"/x","write_mode":"replace"})"},
      {"postgis", "convert", R"({"schema":" ","table":"roads","write_mode":"APPEND"})",
       R"({"table":"roads","write_mode":"append"})"},
      {"postgis", "convert", "", "{}"},
      {"postgis", "convert", R"({"table":[1]})", "Destination target configuration is not valid JSON.",
       "invalid_destination"},
      {"hub", "convert", R"({"mode":"CREATE-DATASET"})", "A dataset name is required.", "invalid_destination"},
      {"hub", "convert", R"({"mode":"newversion"})", "Choose a Hub dataset.", "invalid_destination"},
      {"hub", "convert", R"({"mode":"later","dataset":"d"})", "Hub mode must be Create dataset or New version.",
       "invalid_destination"},
      {"hub", "convert", R"({"mode":"version","dataset":"d","folder_id":4})",
       R"({"folder":4,"mode":"new_version","dataset":"d"})"},
      {"webhook", "convert", R"({"method":"patch"})", R"({"format":"multipart","field_name":"file"})"},
      {"webhook", "convert", R"({"format":"RAW","field_name":"x","method":"put"})",
       R"({"format":"raw","method":"PUT"})"},
      {"webhook", "convert", R"({"format":"form"})", "Request format must be Multipart file or Raw body.",
       "invalid_destination"},
      {"geonode", "convert", R"({"title":"Roads","permission_mode":"public"})",
       R"({"title":"Roads","resource_name":"roads","permission_mode":"private"})"},
      {"geonode", "convert", R"({"title":"Roads","permission_mode":"PUBLIC_VIEW"})",
       R"({"title":"Roads","resource_name":"roads","permission_mode":"public_view"})"},
      {"download", "convert", "not even json", "Download cannot be used as a scheduled Job destination.",
       "invalid_destination"},
      {"gdrive", "convert", "{}", "This destination type cannot be used in a Job.", "invalid_destination"},
      {"s3", "sync", "{}", "Sync Jobs can only deliver to PostGIS.", "invalid_destination"},
      {"postgis", "sync", R"({"schema":"  field ","table":"t"})", R"({"schema":"field"})"},
      {"postgis", "sync", "{}", "A PostGIS schema is required.", "invalid_destination"},
      {"postgis", "sync", R"({"schema":"pg_x"})", "PostGIS schema is not valid.", "invalid_destination"},
  };
  // Each row passes its type and kind to SanitizeDestinationTarget.
  for (const Case& c : cases) Check(c, SanitizeDestinationTarget(c.type, c.kind, c.in));
}

TEST(PrepareJobOperationsTest, OnlyKeepColumnsAndBlanksGiveNone) {
  transform::Operation keep{.type = "keep_columns"};
  keep.columns = {"a"};
  transform::Operation blank{.type = "  "};
  // A keep_columns entry with columns, plus a blank entry, still gives no operations.
  Result<std::vector<transform::Operation>> none = PrepareJobOperations({keep, blank});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // One real operation sends the whole list, blanks included, to the
  // recipe preparation, which refuses the blank entry.
  transform::Operation rename{.type = "rename_column", .column = "", .columns = {}, .from = "a", .to = "b"};
  // Adding the rename sends all three entries, blank included, to the recipe preparation.
  Result<std::vector<transform::Operation>> refused = PrepareJobOperations({keep, blank, rename});
  ASSERT_FALSE(refused);
  // The expected message is the recipe preparation's refusal for the blank entry.
  EXPECT_EQ(refused.error().message(), "An operation is missing a type.");
}

TEST(NormalizeNotificationsTest, Channels) {
  Notifications in;
  // Both channels are disabled but hold data; the result must equal a default Notifications.
  in.email = {.enabled = false, .on_failure = true, .on_success = true, .address = "x@y"};
  in.webhook = {.enabled = false, .on_failure = true, .on_success = false, .webhook_id = "gone"};
  Result<Notifications> off = NormalizeNotifications(in);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, Notifications{});

  // Neither event chosen, so on_failure must come back true; the address must come back trimmed.
  in.email = {.enabled = true, .on_failure = false, .on_success = false, .address = "  ops@example.org "};
  in.webhook = {};
  Result<Notifications> on = NormalizeNotifications(in);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->email.address, "ops@example.org");
  EXPECT_TRUE(on->email.on_failure);

  // Each row sets only the e-mail channel, so its message is the e-mail refusal.
  const std::pair<EmailNotification, const char*> bad[] = {
      {{.enabled = true, .address = " "}, "A notification email address is required."},
      {{.enabled = true, .address = "no-at-sign"}, "The notification email address is not valid."},
      {{.enabled = true, .address = std::string(250, 'a') + "@b.cd"}, "The notification email address is not valid."},
  };
  for (const auto& [email, message] : bad) {
    Notifications n;
    n.email = email;
    Result<Notifications> got = NormalizeNotifications(n);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), message);
  }
  Notifications hook;
  hook.webhook.enabled = true;
  // An enabled webhook with an empty id is refused.
  Result<Notifications> no_id = NormalizeNotifications(hook);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "Choose a notification webhook.");
}

}  // namespace
}  // namespace mirelo::pipelines
