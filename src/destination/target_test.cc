// Per-run targets laid over saved destinations wrongly: a blank value that
// should keep the saved one, a saved value that should have been replaced,
// a broken target accepted, keys joined twice under a prefix.
#include "destination/target.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "destination/spec.h"

namespace mirelo::destination {
namespace {

using json = nlohmann::json;

// Saved PostGIS settings shared by the cases. They carry schema "staging", which a blank target
// schema falls back to, and no table, so a run without a table in its target must be refused.
constexpr char kSavedPostGIS[] =
    R"({"host":"db","port":5432,"database":"gis","username":"u","ssl_mode":"prefer","schema":"staging"})";

// Each row lays a target over a saved database spec. It then checks either the exact configuration
// string or the refusal message under code "invalid_destination". Keys the target does not belong
// to are dropped, as "bucket" is for PostGIS and "schema" is for MySQL.
TEST(ApplyTargetTest, DatabaseKinds) {
  struct Case {
    const char* name;
    Spec saved;
    const char* target;
    // Compared as a plain string with Spec::configuration, so key order and the defaults the kind
    // parser adds (port, ssl_mode, write_mode "create", SQL Server's schema "dbo") must match
    // exactly.
    const char* want_config;  // empty: want_message
    const char* want_message = "";
  } cases[] = {
      {"blank schema keeps the saved one", {"postgis", "", kSavedPostGIS},
       R"({"schema":" ","table":"roads"})",
       R"({"host":"db","port":5432,"database":"gis","username":"u","ssl_mode":"prefer","schema":"staging","table":"roads","write_mode":"create"})"},
      {"schema replaced, write mode folded", {" PostGIS ", "", kSavedPostGIS},
       R"({"schema":" analytics ","table":" roads ","write_mode":"Replace","bucket":"x"})",
       R"({"host":"db","port":5432,"database":"gis","username":"u","ssl_mode":"prefer","schema":"analytics","table":"roads","write_mode":"replace"})"},
      {"no target leaves the table requirement", {"postgis", "", kSavedPostGIS}, "",
       "", "PostGIS table is required."},
      {"null target", {"postgis", "", kSavedPostGIS}, " null ", "", "PostGIS table is required."},
      {"malformed table", {"postgis", "", kSavedPostGIS}, R"({"table":"1bad"})", "",
       "PostGIS table is required."},
      {"unknown write mode", {"postgis", "", kSavedPostGIS},
       R"({"table":"t","write_mode":"upsert"})", "",
       "PostGIS write mode must be create, replace, or append."},
      {"list target", {"postgis", "", kSavedPostGIS}, "[1]", "",
       "Destination target configuration is not valid JSON."},
      {"string target", {"postgis", "", kSavedPostGIS}, R"("roads")", "",
       "Destination target configuration is not valid JSON."},
      {"number table", {"postgis", "", kSavedPostGIS}, R"({"table":7})", "",
       "Destination target configuration is not valid JSON."},
      {"broken saved configuration wins over a broken target", {"postgis", "", "{"}, "[1]", "",
       "PostGIS destination configuration is not valid JSON."},
      {"saved configuration that no longer passes", {"postgis", "", R"({"host":"db"})"},
       R"({"table":"t"})", "", "PostGIS database is required."},
      {"sqlserver keeps saved schema, dbo otherwise",
       {"sqlserver", "", R"({"host":"h","database":"d","username":"u"})"}, R"({"table":"t"})",
       R"({"host":"h","port":1433,"database":"d","username":"u","encrypt_mode":"required","schema":"dbo","table":"t","write_mode":"create"})"},
      {"mysql takes no schema", {"mysql", "", R"({"host":"h","database":"d","username":"u"})"},
       R"({"schema":"s","table":"t","write_mode":"append"})",
       R"({"host":"h","port":3306,"database":"d","username":"u","table":"t","write_mode":"append"})"},
      {"oracle schema from the target",
       {"oracle", "", R"({"host":"h","service_name":"s","username":"u","schema":"OLD"})"},
       R"({"schema":"NEW","table":"T"})",
       R"({"host":"h","port":1521,"service_name":"s","username":"u","schema":"NEW","table":"T","write_mode":"create"})"},
  };
  // An ASSERT failure inside this loop returns from the whole test, so the cases after a failing
  // one are not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A target that only mentions a table still gets the saved host, port and schema, because the
    // target is laid over the saved configuration rather than replacing it.
    auto got = ApplyTarget(&c.saved, c.target);
    // A non-empty want_message selects the refusal branch. The continue skips the configuration
    // check, which would read a value that is not there.
    if (*c.want_message != '\0') {
      // The streamed configuration is built only when the assertion fails, so the produced
      // configuration is printed only when a refusal was wrongly accepted.
      ASSERT_FALSE(got.has_value()) << got->configuration;
      EXPECT_EQ(got.error().code(), "invalid_destination");
      EXPECT_EQ(got.error().message(), c.want_message);
      continue;
    }
    // The streamed text is evaluated only on failure, so error() is read only when got actually
    // holds an error.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->configuration, c.want_config);
  }
}

// Kind keys are folded ("PostGIS" becomes "postgis") and destination_id is trimmed. Refusals for
// kinds that take no target echo the type exactly as given in their details.
TEST(ApplyTargetTest, KindsIdsAndRefusals) {
  Spec saved{"PostGIS", "  0123abcd  ", kSavedPostGIS};
  auto got = ApplyTarget(&saved, R"({"table":"t"})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->type, "postgis");
  EXPECT_EQ(got->destination_id, "0123abcd");

  // The missing spec is reported before the target is looked at, even an empty one.
  EXPECT_EQ(ApplyTarget(nullptr, "").error().message(), "A destination is required.");
  // "Download", an empty kind and "ftp" all get the same refusal. The details keep the caller's
  // spelling, for example "Download" rather than "download".
  for (const char* type : {"Download", "", "ftp"}) {
    SCOPED_TRACE(type);
    Spec s{type, "", ""};
    auto refused = ApplyTarget(&s, R"({"table":"t"})");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "This destination type cannot be saved.");
    EXPECT_EQ(refused.error().details(), json({{"type", type}}));
  }

  // Kinds whose connector is not built run the overlay, then meet their
  // parser's answer.
  Spec s3{"s3", "id", R"({"bucket":"b","prefix":"exports/"})"};
  // The text "null" counts as no target, so the S3 parser itself reports the missing object key.
  EXPECT_EQ(ApplyTarget(&s3, "null").error().message(), "S3 object key is required.");
  auto later = ApplyTarget(&s3, R"({"key":"roads.gpkg"})");
  ASSERT_TRUE(later.has_value()) << later.error().Text();
  // Key "roads.gpkg" under the saved prefix "exports/" becomes "exports/roads.gpkg".
  EXPECT_EQ(json::parse(later->configuration).value("key", ""), "exports/roads.gpkg");
  Spec s3_broken{"S3", "", "[1]"};
  // The saved configuration "[1]" is not an object and is decoded before the target. The refusal
  // therefore carries the type "S3" as given, whatever the target holds.
  EXPECT_EQ(ApplyTarget(&s3_broken, R"({"key":"k"})").error().details(),
            json({{"type", "S3"}}));
  Spec sftp{"sftp", "", R"({"host":"h"})"};
  // A remote path made only of spaces counts as missing.
  EXPECT_EQ(ApplyTarget(&sftp, R"({"remote_path":"  "})").error().message(),
            "SFTP remote path is required.");
  Spec blob{"azureblob", "", "{}"};
  // A blank blob and an empty key supply no path, so neither can stand in for the other.
  EXPECT_EQ(ApplyTarget(&blob, R"({"blob":" ","key":""})").error().message(),
            "Azure blob path is required.");
  Spec hub{"hub", "", "{}"};
  // A hub folder sent as the string "7" has the wrong JSON type for a known key. It is refused
  // even though its text is a number.
  EXPECT_EQ(ApplyTarget(&hub, R"({"folder":"7"})").error().message(),
            "Destination target configuration is not valid JSON.");
}

// Rows of merged configurations compared as parsed JSON, so key order does not matter. Saved
// connection keys pass through. A blank target string keeps the saved value (bigquery dataset " "
// stays "saved"). Run fields missing from the target become empty: duckdb's saved table "old"
// becomes "", and webhook format "geojson", geonode title and geoserver workspace are cleared.
// Some kinds keep the raw target text: azureblob container " other ", gdrive folder_name " b ",
// hub mode " new ".
TEST(OverlayTargetTest, RowsOfEveryKind) {
  struct Case {
    const char* kind;
    const char* saved;
    const char* target;
    const char* want;  // the merged configuration
  } cases[] = {
      {"bigquery", R"({"project":"p","dataset":"saved"})", R"({"dataset":" ","table":" t "})",
       R"({"dataset":"saved","project":"p","table":"t","write_mode":""})"},
      {"bigquery", R"({"dataset":"saved"})", R"({"dataset":" new "})",
       R"({"dataset":"new","table":"","write_mode":""})"},
      {"snowflake", R"({"database":"DB","schema":"S","spatial_type":"GEOGRAPHY"})",
       R"({"schema":"T","spatial_type":"","table":"x"})",
       R"({"database":"DB","schema":"T","spatial_type":"GEOGRAPHY","table":"x","write_mode":""})"},
      {"duckdb", R"({"table":"old"})", "", R"({"table":"","write_mode":""})"},
      {"s3", R"({"bucket":"b","prefix":"exports/"})", R"({"key":" /exports/roads.gpkg ","write_mode":"overwrite"})",
       R"({"bucket":"b","key":"exports/roads.gpkg","prefix":"exports/","write_mode":"overwrite"})"},
      {"azureblob", R"({"container":"c","prefix":"rasters"})",
       R"({"container":" ","key":"out/dem.tif"})",
       R"({"blob":"rasters/out/dem.tif","container":"c","prefix":"rasters","write_mode":""})"},
      {"azureblob", R"({"container":"c"})", R"({"container":" other ","blob":"b.tif","key":"k"})",
       R"({"blob":"b.tif","container":" other ","write_mode":""})"},
      {"sftp", R"({"host":"h","base_directory":"/upload/"})", R"({"remote_path":"out/roads.gpkg"})",
       R"({"base_directory":"/upload/","host":"h","remote_path":"/upload/out/roads.gpkg","write_mode":""})"},
      {"sftp", R"({"base_directory":"/upload/"})", R"({"remote_path":"/srv/roads.gpkg"})",
       R"({"base_directory":"/upload/","remote_path":"/srv/roads.gpkg","write_mode":""})"},
      {"gdrive", R"({"connection_id":"c","folder_id":"F","filename":"keep"})", "{}",
       R"({"connection_id":"c","filename":"keep","folder_id":"root"})"},
      {"gdrive", R"({"folder_name":"a"})",
       R"({"folder_id":" F2 ","folder_name":" b ","filename":"  "})",
       R"({"folder_id":"F2","folder_name":" b "})"},
      {"hub", R"({"url":"u","folder":3})", R"({"folder":0,"folder_id":7,"mode":" new "})",
       R"({"dataset":"","folder":7,"mode":" new ","url":"u"})"},
      {"hub", R"({"folder":3})", R"({"folder":-1,"folder_id":0})",
       R"({"dataset":"","folder":0,"mode":""})"},
      {"geonode", R"({"url":"u","title":"old"})", R"({"keywords":["a",null],"abstract":" x "})",
       R"({"abstract":" x ","category_id":"","keywords":["a",""],"permission_mode":"","resource_name":"","source_layer":"","title":"","url":"u"})"},
      {"geoserver", R"({"workspace":"w"})", R"({"layer":" L "})",
       R"({"collision_mode":"","layer":" L ","publish_as":"","source_layer":"","store":"","store_mode":"","workspace":""})"},
      {"webhook", R"({"url":"u","method":"PUT","format":"geojson"})",
       R"({"method":" ","timeout_seconds":30,"success_codes":[200,201]})",
       R"({"field_name":"","format":"","method":"PUT","success_codes":[200,201],"timeout_seconds":30,"url":"u"})"},
  };
  // Further rules the rows pin: gdrive folder_id becomes "root" when the target has none, even
  // over a saved "F". Hub folder takes folder_id when it is positive (7 over 0), otherwise 0. A
  // null geonode keyword becomes "".
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.target);
    // The saved settings are passed already decoded. OverlayTarget sees only the target as raw
    // text and returns the merged object without running any kind parser.
    auto got = OverlayTarget(c.kind, json::parse(c.saved), c.target);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, json::parse(c.want));
  }
  // Every known key keeps its JSON type, used or not.
  for (auto [kind, target] : {std::pair{"webhook", R"({"timeout_seconds":1.5})"},
                              std::pair{"webhook", R"({"success_codes":["200"]})"},
                              std::pair{"geonode", R"({"keywords":"a"})"},
                              std::pair{"azureblob", R"({"blob":"b","key":3})"}}) {
    SCOPED_TRACE(target);
    // An empty saved object is enough, because the type check is made on the target alone. Timeout
    // 1.5 is not an integer, "200" is a string code, keywords is not a list, and azureblob's key
    // is a number even though blob already supplies the path.
    EXPECT_EQ(OverlayTarget(kind, json::object(), target).error().message(),
              "Destination target configuration is not valid JSON.");
  }
}

// Only the schema survives from the target. Table and write mode are ignored, even the invalid
// write mode "nope", yet a table of the wrong JSON type (5) is still refused.
TEST(ApplySchemaTargetTest, PostGISSchemaOnly) {
  // The id " id " must come back trimmed as "id".
  Spec saved{"postgis", " id ", kSavedPostGIS};
  struct Case {
    const char* target;
    const char* want_schema;  // empty: want_message
    const char* want_message = "";
  } cases[] = {
      {"", "staging"},
      {R"({"schema":" analytics ","table":"ignored","write_mode":"nope"})", "analytics"},
      {R"({"schema":"pg_x"})", "", "PostGIS schema is not valid."},
      {R"({"table":5})", "", "Destination target configuration is not valid JSON."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = ApplySchemaTarget(&saved, c.target);
    if (*c.want_message != '\0') {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_message);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->destination_id, "id");
    json cfg = json::parse(got->configuration);
    EXPECT_EQ(cfg["schema"], c.want_schema);
    EXPECT_FALSE(cfg.contains("table"));
    EXPECT_FALSE(cfg.contains("write_mode"));
  }
  // With no schema in the saved settings and none in the target, the refusal is the missing-schema
  // message rather than a failed name check.
  Spec no_schema{"postgis", "", R"({"host":"db","database":"gis","username":"u"})"};
  auto blank = ApplySchemaTarget(&no_schema, "{}");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().code(), "invalid_destination");
  EXPECT_EQ(blank.error().message(), "A PostGIS schema is required.");

  // Any kind other than PostGIS is refused, and the details keep the caller's spelling
  // "SQLServer".
  Spec mssql{"SQLServer", "", "{}"};
  auto refused = ApplySchemaTarget(&mssql, "{}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Sync Jobs can only deliver to PostGIS.");
  EXPECT_EQ(refused.error().details(), json({{"type", "SQLServer"}}));
  EXPECT_EQ(ApplySchemaTarget(nullptr, "{}").error().message(), "A destination is required.");
}

// S3 prefixes match on whole path segments. "exports" is not treated as already holding
// "exportsX/a", so that key is joined as "exports/exportsX/a". Spaces around the prefix are
// trimmed, an empty key yields the bare prefix, and a prefix of "/" adds nothing.
TEST(TargetJoinTest, S3PrefixAndSFTPBase) {
  struct {
    const char* prefix;
    const char* key;
    const char* want;
  } s3[] = {
      {"exports/", "roads.gpkg", "exports/roads.gpkg"},
      {"exports/", "/exports/roads.gpkg", "exports/roads.gpkg"},
      {"exports/", "exports", "exports"},
      {"exports", "exportsX/a", "exports/exportsX/a"},
      {"", "/roads.gpkg", "roads.gpkg"},
      {" /exports/ ", "", "exports/"},
      {"/", "a", "a"},
  };
  // Each failure prints its prefix and key, because these rows carry no trace name.
  for (const auto& c : s3) {
    EXPECT_EQ(JoinS3Prefix(c.prefix, c.key), c.want) << c.prefix << " + " << c.key;
  }
  // SFTP joins trim both parts and put one "/" between them. Base "/" with "a" gives "/a", and an
  // empty path stays empty rather than becoming the base directory.
  struct {
    const char* base;
    const char* path;
    const char* want;
  } sftp[] = {
      {"/upload/", "out/roads.gpkg", "/upload/out/roads.gpkg"},
      {"/upload/", "/srv/roads.gpkg", "/srv/roads.gpkg"},
      {"", "out/roads.gpkg", "out/roads.gpkg"},
      {" /upload ", " a ", "/upload/a"},
      {"/", "a", "/a"},
      {"/upload", "", ""},
  };
  for (const auto& c : sftp) {
    EXPECT_EQ(JoinSFTPBase(c.base, c.path), c.want) << c.base << " + " << c.path;
  }
}

}  // namespace
}  // namespace mirelo::destination
