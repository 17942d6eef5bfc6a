/*
 * Checks the review lines built from Job records: a bare convert Job, stage switches,
 * per-operation phrases, SQL truncation at character boundaries, destination targets by type, and
 * hub and sync sources. Each test starts from Convert and sets only the fields it exercises.
 */
#include "pipelines/review.h"

#include <gtest/gtest.h>

namespace mirelo::pipelines {
namespace {

// Ids only, with no source or destination reference, so the names fall back to the ids.
Job Convert() {
  Job j;
  j.source_id = "s1";
  j.destination_id = "d1";
  j.schedule = Schedule{.kind = "daily", .timezone = "UTC", .minute = 30, .hour = 9};
  return j;
}

TEST(ReviewTest, AnEmptyConvertJob) {
  Review r = BuildReview(Convert());
  EXPECT_EQ(r.source, "s1");  // no reference: the id
  EXPECT_EQ(r.transform, std::vector<std::string>{"No transformations"});
  EXPECT_EQ(r.output_fields, "All fields");
  EXPECT_EQ(r.conversion, "Keep source format \u00b7 Keep source CRS");
  EXPECT_EQ(r.python, "");
  EXPECT_EQ(r.destination, "d1");
  EXPECT_EQ(r.timezone, "UTC");
  EXPECT_FALSE(r.schedule.empty());
}

TEST(ReviewTest, StageSwitchesOverrideTheStoredSteps) {
  Job j = Convert();
  j.operations = {{.type = "drop_column", .column = "a"}};
  j.output_fields = std::vector<std::string>{"b"};
  // Both switches off: the stored operation and field list must not show.
  j.pipeline.transform = false;
  j.pipeline.convert = false;
  Review r = BuildReview(j);
  EXPECT_EQ(r.transform, std::vector<std::string>{"No transformations"});
  EXPECT_EQ(r.output_fields, "All fields");
  EXPECT_EQ(r.conversion, "None");
}

TEST(ReviewTest, OperationLines) {
  struct Case {
    transform::Operation op;
    const char* want;
  };
  // The empty operation {} has an empty type and so reads "Unknown operation".
  const Case cases[] = {
      {{.type = "drop_column", .column = "notes"}, "Remove column notes"},
      {{.type = "filter_rows", .column = "s", .op = "=", .value = "a"}, "Filter rows: s = a"},
      {{.type = "filter_rows", .column = "s", .op = "in", .values = {"a", "b"}},
       "Filter rows: s in [a, b]"},
      {{.type = "replace_text", .column = "n", .find = "x", .replace = ""}, "Remove 'x' from n"},
      {{.type = "replace_text", .column = "n", .find = "x", .replace = "y"},
       "Replace 'x' with 'y' in n"},
      {{.type = "rename_column", .from = "a", .to = "b"}, "Rename a \u2192 b"},
      {{.type = "compute_column", .expression = "a*2", .target_column = " "}, "Compute ? = a*2"},
      {{.type = "clip"}, "clip"},
      {{}, "Unknown operation"},
  };
  for (const Case& c : cases) EXPECT_EQ(OperationSummary(c.op), c.want);
}

TEST(ReviewTest, SQLLinesAreCutOnCharacterBoundaries) {
  Job j = Convert();
  j.transform_mode = "sql";
  j.transform_sql = "SELECT *\nFROM t";
  // Only the first SQL line is kept, followed by " …".
  EXPECT_EQ(BuildReview(j).transform[0], "SQL Transform: SELECT * \u2026");
  // 76 ASCII bytes, then a two-byte letter across byte 77.
  j.transform_sql = std::string(76, 'a') + "\u00e9" + std::string(20, 'b');
  const std::string line = BuildReview(j).transform[0];
  // Byte 77 is the second byte of "é", so the cut falls back to 76 and the letter is dropped
  // whole.
  EXPECT_EQ(line, "SQL Transform: " + std::string(76, 'a') + "\u2026");
  j.transform_sql = "  ";
  // Whitespace-only SQL gives the bare label.
  EXPECT_EQ(BuildReview(j).transform[0], "SQL Transform");
}

TEST(ReviewTest, DestinationTargets) {
  struct Case {
    const char* type;
    const char* target;
    const char* want;
    const char* mode;
  };
  // Each case gives the destination type, its target JSON, the expected destination text and write
  // mode; the numeric write_mode shows as "5", and gdrive gets no target line yet still a write
  // mode.
  const Case cases[] = {
      {"postgis", R"({"table":"roads","write_mode":"append"})",
       "Warehouse\npublic.roads \u00b7 Append", "Append"},
      {"webhook", "{}", "Warehouse", ""},
      {"webhook", R"({"format":"multipart"})", "Warehouse\nMultipart \u00b7 file", ""},
      {"snowflake", R"({"schema":"s","table":"t","write_mode":5})", "Warehouse\ns.t \u00b7 5", "5"},
      {"gdrive", R"({"write_mode":"create"})", "Warehouse", "Create"},
  };
  for (const Case& c : cases) {
    Job j = Convert();
    // The Ref fields run id, name, type, so the name "Warehouse" heads each destination.
    j.destination = Ref{"d1", "Warehouse", c.type};
    j.destination_target = c.target;
    Review r = BuildReview(j);
    EXPECT_EQ(r.destination, c.want) << c.type;
    EXPECT_EQ(r.write_mode, c.mode) << c.type;
  }
}

TEST(ReviewTest, HubAndSyncSources) {
  Job hub = Convert();
  hub.source = Ref{"s1", "Hub", "hub"};
  hub.source_resource = R"({"dataset":"parcels","version":"3"})";
  EXPECT_EQ(BuildReview(hub).source, "Hub \u00b7 parcels \u00b7 v3");
  hub.source_resource = R"({"dataset":"parcels","version":"latest"})";
  EXPECT_EQ(BuildReview(hub).source, "Hub \u00b7 parcels \u00b7 Latest");

  Job sync = Convert();
  sync.kind = "sync";
  sync.source = Ref{"s1", "Field", "merginmaps"};
  // The padded project name is trimmed in the source line.
  sync.source_resource = R"({"project_name":" Survey ","direction":"bidirectional"})";
  sync.destination_target = R"({"schema":"survey"})";
  Review r = BuildReview(sync);
  EXPECT_EQ(r.transform, std::vector<std::string>{"Mergin Maps \u21c4 PostGIS"});
  EXPECT_EQ(r.source, "Field \u00b7 Survey");
  // No destination reference, so the id "d1" heads the line, with the schema below it.
  EXPECT_EQ(r.destination, "d1\nsurvey");
  // Direction matching is case-sensitive, so this falls back to the one-way arrow.
  sync.source_resource = R"({"direction":"Bidirectional"})";
  EXPECT_EQ(BuildReview(sync).transform, std::vector<std::string>{"Mergin Maps \u2192 PostGIS"});
}

}  // namespace
}  // namespace mirelo::pipelines
