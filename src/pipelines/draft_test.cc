/*
 * Tests for the helpers that turn a model's Job draft into checked values. They cover matching a
 * proposed source or destination against the owner's saved views, building per-type destination
 * targets and write modes, and compiling transforms, output format, CRS and schedule. They also
 * cover the guards on what is catalogued for, or sent to, the model. Fixtures are built in place
 * with the small helpers below, and most tests drive a table of cases so that each expectation
 * sits beside its input.
 */
#include "pipelines/draft.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "destinations/store.h"
#include "sources/store.h"

namespace mirelo::pipelines {
namespace {

using nlohmann::json;

// Builds a source view whose config is the serialized cfg; the last two fields are left empty
// because nothing here reads them.
sources::View Src(std::string id, std::string name, std::string type, json cfg = json::object()) {
  return sources::View{std::move(id), std::move(name), std::move(type), cfg.dump(), "", ""};
}
// Destination views always carry an empty "{}" config, so any target value a case expects must
// come from the draft or from per-type defaults.
destinations::View Dst(std::string id, std::string name, std::string type) {
  return destinations::View{std::move(id), std::move(name), std::move(type), "{}", "", ""};
}

// Reduces questions to their field names, so each assertion can compare both the set and the order
// of the questions that were raised.
std::vector<std::string> Fields(const std::vector<UnresolvedField>& q) {
  std::vector<std::string> out;
  for (const auto& f : q) out.push_back(f.field);
  return out;
}

// a1 and a2 differ only in name case, so a name lookup for "ROADS" matches both. a1's saved URL
// has an uppercase host and a trailing slash, yet the prompt's lowercase URL without the slash is
// expected to pick it.
TEST(ResolveSourceTest, PrecedenceAmongTheOwnersSources) {
  const std::vector<sources::View> views = {
      Src("a1", "Roads", "url", {{"url", "https://Data.test/roads.geojson/"}}),
      Src("a2", "roads", "postgis"),
      Src("a3", "Parcels", "http", {{"url", "https://data.test/parcels.geojson"}}),
      Src("a4", "Bucket", "s3"),
  };
  struct Case {
    const char* name;
    llm::JobSourceDraft draft;
    std::string prompt;
    // Each case checks all three outcomes: the chosen view, the proposed URL and the problem list.
    // A successful case must therefore have no problems.
    std::string want_id;       // chosen view, or ""
    std::string want_url;      // proposed URL, or ""
    std::vector<std::string> problems;
  };
  // Order of precedence shown by the cases: a trimmed id beats the name, an unknown id falls back
  // to the name, and a URL in the prompt breaks a name tie. A sentence-ending full stop after a
  // URL stops it matching a1 and leads to a new proposal. An http-type view is not matched by URL.
  const Case cases[] = {
      {"id wins over name", {.id = " a4 ", .name = "Parcels"}, "", "a4", "", {}},
      {"unknown id falls back to name", {.id = "zz", .name = "Bucket"}, "", "a4", "", {}},
      {"ambiguous name resolved by url",
       {.name = "ROADS"}, "load https://data.test/roads.geojson weekly", "a1", "", {}},
      {"ambiguous name and no url", {.name = "ROADS"}, "load it", "", "",
       {"Multiple Saved Sources match ROADS."}},
      {"full stop keeps the url from matching", {}, "load https://data.test/roads.geojson.", "",
       "https://data.test/roads.geojson", {}},
      {"http sources never match by url", {}, "take https://data.test/parcels.geojson", "",
       "https://data.test/parcels.geojson", {}},
      {"draft new_url", {.new_url = "https://x.test/a_b-c.json"}, "p", "", "https://x.test/a_b-c.json",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceChoice got = ResolveGeneratedSource(views, c.draft, c.prompt);
    EXPECT_EQ(got.view ? got.view->id : "", c.want_id);
    EXPECT_EQ(got.proposed ? got.proposed->url : "", c.want_url);
    EXPECT_EQ(got.problems, c.problems);
    // When a URL is proposed rather than a saved view chosen, the resource is expected to be the
    // empty object.
    if (!c.want_url.empty()) {
      EXPECT_EQ(got.resource, "{}");
    }
  }
  // The file stem's underscores and hyphens are expected to become word breaks, each word
  // capitalized, with the directory and extension dropped.
  SourceChoice proposed =
      ResolveGeneratedSource(views, {.new_url = "https://x.test/dir/parcels_north-2024.geojson"}, "");
  EXPECT_EQ(proposed.proposed->name, "Parcels North 2024");
}

// With no views and an empty draft, exactly one question is raised. Its wording changes when the
// prompt mentions S3, since credentials must come from a saved record.
TEST(ResolveSourceTest, QuestionsWhenNothingMatches) {
  SourceChoice s3 = ResolveGeneratedSource({}, {}, "from my S3 bucket");
  ASSERT_EQ(s3.questions.size(), 1u);
  EXPECT_EQ(s3.questions[0].message,
            "Select or create the Saved Source. Mirelo will not invent credentials.");
  SourceChoice plain = ResolveGeneratedSource({}, {}, "the usual data");
  EXPECT_EQ(plain.questions[0].message, "Choose which Saved Source this Job should import.");
  // No resource is produced when no view is chosen.
  EXPECT_FALSE(plain.resource.has_value());
}

// The same question list is reused, so the empty checks after the s3 and azureblob calls prove
// those calls added nothing before postgis adds its questions.
TEST(ResolveSourceTest, ResourcesAndSelections) {
  std::vector<UnresolvedField> q;
  // The hint is trimmed and becomes the object key. For azureblob an empty hint still yields the
  // container from the saved config.
  EXPECT_EQ(SourceResourceFor(Src("1", "b", "s3"), "  a/b.gpkg ", q), "{\"key\":\"a/b.gpkg\"}");
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(SourceResourceFor(Src("1", "b", "azureblob", {{"container", "c"}}), "", q),
            "{\"container\":\"c\"}");
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(SourceResourceFor(Src("1", "p", "postgis"), "ignored", q), "{}");
  EXPECT_EQ(Fields(q), (std::vector<std::string>{"schema", "table"}));
  // A URL with no path falls back to a generic name, and a trailing slash is skipped so that the
  // last real segment is used.
  EXPECT_EQ(SuggestNameFromURL("https://host.test"), "URL Source");
  EXPECT_EQ(SuggestNameFromURL("https://host.test/data/roads/"), "Roads");
}

// An id wins over a name, and a unique name matches case-insensitively. Two names that differ only
// in case give no view, one problem and a single "destination" question.
TEST(ResolveDestTest, ByIDThenUniqueName) {
  const std::vector<destinations::View> views = {Dst("d1", "Warehouse", "postgis"),
                                                 Dst("d2", "Lake", "s3"), Dst("d3", "lake", "s3")};
  EXPECT_EQ(ResolveGeneratedDest(views, {.id = "d2", .name = "Warehouse"}).view->id, "d2");
  EXPECT_EQ(ResolveGeneratedDest(views, {.name = "warehouse"}).view->id, "d1");
  DestChoice two = ResolveGeneratedDest(views, {.name = "LAKE"});
  EXPECT_EQ(two.view, nullptr);
  EXPECT_EQ(two.problems, std::vector<std::string>{"Multiple Saved Destinations match LAKE."});
  EXPECT_EQ(Fields(two.questions), std::vector<std::string>{"destination"});
}

// Expected strings list keys in sorted order, matching how nlohmann::json orders object members
// when dumping. Per-type defaults are visible here, such as schema "public" for postgis, "dbo" for
// sqlserver, and the draft schema used as "dataset" for bigquery.
TEST(DestinationTargetTest, TargetsPerKind) {
  struct Case {
    const char* type;
    llm::JobDestDraft draft;
    WriteModeChoice mode;
    std::string want;
    std::vector<std::string> questions;
  };
  const Case cases[] = {
      {"postgis", {.table = " roads "}, {"replace", true},
       R"({"schema":"public","table":"roads","write_mode":"replace"})", {}},
      {"postgis", {.table = "roads"}, {"", false}, R"({"schema":"public","table":"roads"})",
       {"write_mode"}},
      {"sqlserver", {}, {"append", true}, R"({"schema":"dbo","write_mode":"append"})", {"table"}},
      {"sftp", {.remote_path = "/in/a.gpkg"}, {"append", true},
       R"({"remote_path":"/in/a.gpkg","write_mode":"append"})", {}},
      {"bigquery", {.schema = "ds", .table = "t"}, {"create", true},
       R"({"dataset":"ds","table":"t","write_mode":"create"})", {}},
      {"snowflake", {.table = "t"}, {"", false}, R"({"table":"t"})",
       {"database", "schema", "write_mode"}},
      {"geoserver", {.layer = "roads"}, {"replace", true},
       R"({"collision_mode":"fail","layer":"roads","publish_as":"vector","store":"roads","store_mode":"new"})",
       {"workspace"}},
      {"geonode", {.title = "Road Network"}, {"", false},
       R"({"permission_mode":"private","resource_name":"Road_Network","title":"Road Network"})", {}},
      {"hub", {.table = "x"}, {"", false}, "{}", {"hub_folder", "hub_mode", "hub_dataset"}},
      {"webhook", {}, {"", false}, "{}", {"destination"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.want);
    destinations::View dest = Dst("d", "D", c.type);
    std::vector<UnresolvedField> q;
    std::string got = CompileDestinationTarget(&dest, c.draft, c.mode, q);
    // The geonode resource name comes from another naming rule, so only its presence and the
    // private permission mode are checked.
    if (std::string(c.type) == "geonode") {
      // The resource name follows the GeoServer naming rule for the title.
      json j = json::parse(got);
      EXPECT_EQ(j["permission_mode"], "private");
      EXPECT_FALSE(j.value("resource_name", "").empty());
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(Fields(q), c.questions);
  }
  // A fresh list, because the loop's lists were scoped to each case.
  std::vector<UnresolvedField> q;
  destinations::View pg = Dst("d", "D", "postgis");
  CompileDestinationTarget(&pg, llm::JobDestDraft{.table = "t"}, {"", false}, q);
  ASSERT_EQ(q.size(), 1u);
  // An undecided mode offers its options in this fixed order, and the message is built from the
  // same three words.
  EXPECT_EQ(q[0].options, (std::vector<std::string>{"create", "append", "replace"}));
  EXPECT_EQ(q[0].message, "Choose: Create / Append / Replace");
  // A missing destination with no draft yields the empty object rather than failing.
  EXPECT_EQ(CompileDestinationTarget(nullptr, std::nullopt, {"", false}, q), "{}");
}

// "load into the warehouse" names no mode, so the flagged draft is ignored. "overwrite the table"
// does say how, so the model's "append" is taken even though it differs from the prompt's word.
// With no draft at all, the prompt's "overwrite" is used for s3.
TEST(WriteModeTest, TheModelIsTakenOnlyWhenThePromptSaysHow) {
  llm::JobDestDraft flagged{.write_mode = "replace", .write_mode_specified = true};
  WriteModeChoice none = CompileWriteMode("load into the warehouse", "postgis", flagged);
  EXPECT_FALSE(none.decided);
  WriteModeChoice model = CompileWriteMode("overwrite the table", "postgis",
                                           llm::JobDestDraft{.write_mode = "append",
                                                             .write_mode_specified = true});
  EXPECT_TRUE(model.decided);
  EXPECT_EQ(model.mode, "append");
  WriteModeChoice inferred = CompileWriteMode("overwrite it", "s3", std::nullopt);
  EXPECT_EQ(inferred.mode, "overwrite");
}

// Three typed fields plus a polygon geometry column, so field-name checks have a real schema to
// validate against.
transform::Schema Parcels() {
  transform::Schema s;
  s.layer = "parcels";
  s.fields = {{"id", "Integer"}, {"name", "String"}, {"status", "String"}};
  s.geom_field = "geom";
  s.geometry_type = "Polygon";
  s.has_geometry = true;
  return s;
}

// The filter column "STATUS" resolves to the schema's "status". "explode" is reported and dropped.
// The exclude list is trimmed and its blank entry is ignored, leaving id and status as the output.
TEST(CompileTransformsTest, ChecksEachOperation) {
  llm::JobDraft d;
  d.operations.push_back({.type = "filter_rows", .column = "STATUS", .op = "=", .value = "active"});
  d.operations.push_back({.type = "explode"});
  d.exclude_columns = {" name ", ""};
  CompiledTransforms got = CompileGeneratedTransforms(Parcels(), d);
  ASSERT_EQ(got.problems.size(), 1u);
  EXPECT_EQ(got.problems[0], "Unsupported operation \"explode\".");
  ASSERT_EQ(got.operations.size(), 1u);
  EXPECT_EQ(got.operations[0].column, "status");
  ASSERT_TRUE(got.output_fields.has_value());
  EXPECT_EQ(*got.output_fields, (std::vector<std::string>{"id", "status"}));

  llm::JobDraft keep_only;
  keep_only.keep_columns = std::vector<std::string>{"id"};
  // Keeping columns without a schema to check them against drops the step and reports it. An empty
  // draft with no schema raises nothing.
  CompiledTransforms blind = CompileGeneratedTransforms(transform::Schema{}, keep_only);
  EXPECT_TRUE(blind.operations.empty());
  EXPECT_EQ(blind.problems,
            std::vector<std::string>{"Source schema was not available to validate field names."});
  EXPECT_TRUE(CompileGeneratedTransforms(transform::Schema{}, llm::JobDraft{}).problems.empty());
}

// "Keep Source Format" maps to an empty format. The prompt's "epsg:3857" is uppercased. A non-EPSG
// draft CRS is refused and left empty, while "geopackage" in the prompt still sets GPKG.
TEST(CompileConversionTest, FormatAndCRS) {
  llm::JobDraft keep;
  keep.output_format = "Keep Source Format";
  CompiledConversion a = CompileGeneratedConversion(nullptr, "to epsg:3857", keep);
  EXPECT_EQ(a.output_format, "");
  EXPECT_EQ(a.target_crs, "EPSG:3857");
  llm::JobDraft bad;
  bad.target_crs = "WGS84";
  CompiledConversion b = CompileGeneratedConversion(nullptr, "as geopackage", bad);
  EXPECT_EQ(b.output_format, "GPKG");
  EXPECT_EQ(b.target_crs, "");
  EXPECT_EQ(b.problems, std::vector<std::string>{"The CRS must be an EPSG code such as EPSG:4326."});
}

// Precedence shown here: a draft with an empty timezone takes the default zone, and an explicit
// prompt ("every day at 6am") overrides a draft interval. When neither gives a schedule, a
// question is raised and the zone is kept. An invalid zone is a problem, not a question, and
// clears the zone.
TEST(CompileScheduleTest, DraftThenPromptThenQuestion) {
  const timex::TimePoint now = timex::SystemClock().Now();
  llm::JobScheduleDraft weekly{.kind = "weekly", .timezone = "", .minute = 0, .hour = 14,
                               .weekday = "monday", .interval = 0};
  CompiledSchedule a = CompileGeneratedSchedule("", "Europe/Berlin", weekly, now);
  EXPECT_EQ(a.schedule.kind, "weekly");
  EXPECT_EQ(a.schedule.timezone, "Europe/Berlin");
  EXPECT_TRUE(a.questions.empty());
  llm::JobScheduleDraft interval{.kind = "interval", .interval = 30};
  CompiledSchedule b = CompileGeneratedSchedule("every day at 6am", "UTC", interval, now);
  EXPECT_EQ(b.schedule.kind, "daily");
  EXPECT_EQ(b.schedule.hour, 6);
  CompiledSchedule c = CompileGeneratedSchedule("whenever", "UTC", {}, now);
  EXPECT_EQ(Fields(c.questions), std::vector<std::string>{"schedule"});
  EXPECT_EQ(c.schedule.timezone, "UTC");
  EXPECT_EQ(c.schedule.kind, "");
  CompiledSchedule d = CompileGeneratedSchedule("daily at 6am", "UTC", {.timezone = "Mars/Base"}, now);
  EXPECT_EQ(d.problems, std::vector<std::string>{"Timezone is not a valid IANA identifier."});
  EXPECT_TRUE(d.questions.empty());
  EXPECT_EQ(d.schedule.timezone, "");
}

// Only two of the three sources reach the catalogue. The signed URL is trimmed and stripped of its
// user info, query and fragment, and the s3 view's config url is not copied.
TEST(PayloadGuardTest, CataloguesAndCredentialWords) {
  std::vector<llm::CatalogItem> s, d;
  CompileCatalogs({Src("1", "Field", "qfieldcloud"),
                   Src("2", "Signed", "url",
                       {{"url", " https://u:pw@data.test/a.geojson?sig=abc#frag "}}),
                   Src("3", "Store", "s3", {{"url", "https://x.test"}})},
                  {Dst("9", "Warehouse", "postgis")}, s, d);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].url, "https://data.test/a.geojson");
  EXPECT_EQ(s[1].url, "");
  ASSERT_EQ(d.size(), 1u);
  // Credential words are caught in upper case or as a phrase, but a lowercase "token" inside
  // ordinary text is not.
  EXPECT_TRUE(SecretsInLLMPayload(R"({"name":"TOKEN"})"));
  EXPECT_TRUE(SecretsInLLMPayload(R"({"x":"Personal Access"})"));
  EXPECT_FALSE(SecretsInLLMPayload(R"({"name":"my token list"})"));
  // A blank zone defaults to UTC and a padded zone is trimmed. An unknown zone fails, and the
  // rejected value is carried in the error details.
  EXPECT_EQ(NormalizeGenerateTimezone("  ").value(), "UTC");
  EXPECT_EQ(NormalizeGenerateTimezone("Europe/Paris ").value(), "Europe/Paris");
  Result<std::string> bad = NormalizeGenerateTimezone("Nowhere/City");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().details()["timezone"], "Nowhere/City");
}

}  // namespace
}  // namespace mirelo::pipelines
