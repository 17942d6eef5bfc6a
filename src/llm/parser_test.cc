/*
 * Tests the language-model parser against an in-process completer that returns a fixed answer and
 * records the system and user messages it was given, so each case can check both what was sent and
 * how the answer was read. The cases cover cutting a JSON object out of a reply, the exact request
 * payload, checked operations, clarification answers, refusals made before any model call, and Job
 * draft compilation with its optional payload check. The fake's call count shows whether a request
 * was stopped before it reached the model.
 */
#include "llm/parser.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "encerr/error.h"

namespace mirelo::llm {
namespace {

using nlohmann::json;

// A completer answering a canned text (or failing) and keeping what it was
// sent.
class CannedCompleter : public Completer {
 public:
  // Answers every call with the same result, success or error; enabled false is used to test the
  // disabled path.
  explicit CannedCompleter(Result<std::string> answer, bool enabled = true)
      : answer_(std::move(answer)), enabled_(enabled) {}
  // Complete is const in the interface, so the counter and the recorded messages are mutable; the
  // views are copied into strings so the test can read them after the call returns.
  Result<std::string> Complete(const ctx::Context&, std::string_view system,
                               std::string_view user) const override {
    ++calls;
    last_system = system;
    last_user = user;
    return answer_;
  }
  bool Enabled() const override { return enabled_; }
  mutable int calls = 0;
  mutable std::string last_system, last_user;

 private:
  Result<std::string> answer_;
  bool enabled_;
};

// The values carry stray spaces, one field name is blank and one type is empty, so the request
// test can show that ParseRequestJSON trims the geometry values, drops the blank field and leaves
// out the empty type.
transform::Schema Roads() {
  transform::Schema s;
  s.layer = "roads";
  s.fields = {{"Name", "String"}, {"status", "String"}, {"   ", "Integer"}, {"lanes", ""}};
  s.geom_field = " geom ";
  s.geometry_type = "LineString ";
  s.crs = " EPSG:4326";
  s.has_geometry = true;
  return s;
}

// Fences come off first, then the span from the first opening brace to the last closing one is
// kept; when the closing brace comes before the opening one, as in "} nothing {", nothing is cut
// and the text is returned unchanged.
TEST(ExtractJSONObjectTest, CutsTheObjectOutOfTheAnswer) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"{\"a\":1}", "{\"a\":1}"},
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```\n{\"a\":1}\n```", "{\"a\":1}"},
      {"  Here it is: {\"a\":{\"b\":2}} hope that helps ", "{\"a\":{\"b\":2}}"},
      {"} nothing {", "} nothing {"},
      {"no braces at all", "no braces at all"},
      {"```json\nnot an object\n```", "not an object"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractJSONObject(c.in), c.want) << c.in;
}

// The prompt is trimmed, the layer name is not sent, and all 11 supported operation types are
// listed.
TEST(ParseRequestTest, SendsTheSchemaAsDocumented) {
  json got = json::parse(ParseRequestJSON("  drop lanes ", Roads()));
  EXPECT_EQ(got["schema"], json::parse(R"([{"name":"Name","type":"String"},
                                            {"name":"status","type":"String"},
                                            {"name":"lanes"}])"));
  EXPECT_EQ(got["geometry_field"], "geom");
  EXPECT_EQ(got["geometry_type"], "LineString");
  EXPECT_EQ(got["crs"], "EPSG:4326");
  EXPECT_EQ(got["prompt"], "drop lanes");
  EXPECT_EQ(got["supported_operations"].size(), 11u);
  EXPECT_FALSE(got.contains("layer"));
}

// The model spells the column STATUS and Parse returns the schema's status. The drop of lanes does
// not come back as an operation: keep_columns is set instead, holding Name but not lanes.
TEST(ParseTest, ReturnsCheckedOperationsInTheSchemasSpelling) {
  auto model = std::make_shared<CannedCompleter>(
      "```json\n{\"operations\":[{\"type\":\"filter_rows\",\"column\":\"STATUS\","
      "\"operator\":\"=\",\"value\":\"active\"},{\"type\":\"drop_column\",\"column\":\"lanes\"}],"
      "\"keep_columns\":[\"ignored\"]}\n```");
  Parser p(model);
  Result<ParseResult> got = p.Parse(ctx::Context::Background(), Roads(), "only active, no lanes");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->operations.size(), 1u);
  EXPECT_EQ(got->operations[0].column, "status");
  ASSERT_TRUE(got->keep_columns);
  EXPECT_EQ(std::count(got->keep_columns->begin(), got->keep_columns->end(), "lanes"), 0);
  EXPECT_EQ(std::count(got->keep_columns->begin(), got->keep_columns->end(), "Name"), 1);
  EXPECT_EQ(model->last_system, TransformParserPrompt());
}

// An unknown operation type does not make a clarification answer fail, because the operations are
// emptied. The question is trimmed, a blank one becomes the default wording, and the JSON form
// carries only the flag and the question.
TEST(ParseTest, AClarificationDropsTheOperations) {
  for (const char* question : {"", "  Which column?  "}) {
    json answer = {{"needs_clarification", true},
                   {"question", question},
                   {"operations", json::array({{{"type", "no_such_type"}}})}};
    Parser p(std::make_shared<CannedCompleter>(answer.dump()));
    Result<ParseResult> got = p.Parse(ctx::Context::Background(), Roads(), "fix it");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->operations.empty());
    EXPECT_EQ(got->question, *question ? "Which column?" : "Please clarify the transformation request.");
    EXPECT_EQ(ParseResultToJSON(*got).dump(),
              json({{"needs_clarification", true}, {"question", got->question}}).dump());
  }
}

TEST(ParseTest, RefusalsAndFailures) {
  struct Case {
    const char* name;
    Result<std::string> answer;
    std::string prompt;
    std::string code, message;
    bool sent;
  };
  // over_limit is one rune past kMaxPromptRunes.
  std::string at_limit, over_limit;
  for (int i = 0; i < 4000; ++i) at_limit += "é";
  over_limit = at_limit + "é";
  const Case cases[] = {
      {"blank", "{}", " \t", "invalid_parameter", "Describe what you want to change.", false},
      {"4001 runes", "{}", over_limit, "invalid_parameter",
       "The transformation request is too long.", false},
      {"model failed", Fail(encerr::Error("llm api: HTTP 502: bad")), "drop lanes", "llm_failed",
       "The transformation request could not be parsed.", true},
      {"not json", "sure thing", "drop lanes", "invalid_parameter",
       "The model returned invalid JSON.", true},
      {"braces reversed", "} {", "drop lanes", "invalid_parameter",
       "The model returned invalid JSON.", true},
      {"empty operations", "{\"operations\":[]}", "drop lanes", "invalid_parameter",
       "No supported operations were produced.", true},
      // 4,000 accented letters are 8,000 bytes and still accepted.
      {"4000 runes", "{\"operations\":[]}", at_limit, "invalid_parameter",
       "No supported operations were produced.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<CannedCompleter>(c.answer);
    Result<ParseResult> got = Parser(model).Parse(ctx::Context::Background(), Roads(), c.prompt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.code);
    EXPECT_EQ(got.error().message(), c.message);
    // Blank and overlong prompts are refused before the model is called; every other case makes
    // exactly one request, even when its answer is then rejected.
    EXPECT_EQ(model->calls, c.sent ? 1 : 0);
  }
  // The completer's error text is not the message but is kept in details cause; the length refusal
  // reports the limit in details max_runes.
  auto failed = std::make_shared<CannedCompleter>(Fail(encerr::Error("llm api: HTTP 502: bad")));
  Result<ParseResult> got = Parser(failed).Parse(ctx::Context::Background(), Roads(), "x");
  EXPECT_EQ(got.error().details()["cause"], "llm api: HTTP 502: bad");
  auto long_one = std::make_shared<CannedCompleter>("{}");
  got = Parser(long_one).Parse(ctx::Context::Background(), Roads(), over_limit);
  EXPECT_EQ(got.error().details()["max_runes"], 4000);
}

// A null completer and one that reports itself disabled are both not enabled, and both Parse and
// CompileJob fail before any request.
TEST(ParseTest, DisabledOrAbsentModel) {
  for (auto model : {std::shared_ptr<CannedCompleter>(),
                     std::make_shared<CannedCompleter>("{}", false)}) {
    Parser p(model);
    EXPECT_FALSE(p.Enabled());
    Result<ParseResult> got = p.Parse(ctx::Context::Background(), Roads(), "drop lanes");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "llm_disabled");
    EXPECT_EQ(CompileOutcome(p.CompileJob(ctx::Context::Background(), {.prompt = "x"}))
                  .draft.error()
                  .message(),
              "Natural-language Job authoring is not configured.");
  }
}

// The answer has prose before the object, upper-case keys such as NAME and Table, and an unknown
// extra member. The draft still reads name and table, ignores extra, and keeps a null hour as
// absent rather than 0. Empty catalogues are sent as empty arrays, and request_text equals the
// exact user message the completer received.
TEST(CompileJobTest, FillsTheDefaultsAndReturnsTheSentText) {
  auto model = std::make_shared<CannedCompleter>(
      "Sure:\n{\"NAME\":\"Weekly\",\"schedule\":{\"kind\":\"weekly\",\"hour\":null,"
      "\"minute\":5},\"destination\":{\"Table\":\"roads\",\"write_mode_specified\":true},"
      "\"extra\":{\"x\":[1]}}");
  Parser p(model);
  JobCompileRequest req;
  req.prompt = "  every monday  ";
  req.default_timezone = "Europe/Berlin";
  CompileOutcome got = p.CompileJob(ctx::Context::Background(), req);
  ASSERT_TRUE(got.draft) << got.draft.error().Text();
  EXPECT_EQ(got.request_text, model->last_user);
  EXPECT_EQ(model->last_system, JobCompilerPrompt());
  json sent = json::parse(got.request_text);
  EXPECT_EQ(sent["prompt"], "every monday");
  EXPECT_EQ(sent["sources"], json::array());
  EXPECT_EQ(sent["destinations"], json::array());
  EXPECT_EQ(sent["supported_operations"].size(), 11u);
  EXPECT_EQ(sent["schedule_kinds"], json({"hourly", "daily", "weekly"}));
  EXPECT_EQ(sent["output_formats_note"],
            "Use GDAL short names such as GPKG or GeoJSON. Empty keeps the source format.");
  EXPECT_EQ(got.draft->name, "Weekly");
  EXPECT_FALSE(got.draft->schedule.hour.has_value());  // null is not 0
  EXPECT_EQ(got.draft->schedule.minute, 5);
  ASSERT_TRUE(got.draft->destination);
  EXPECT_EQ(got.draft->destination->table, "roads");
  EXPECT_EQ(got.draft->destination->write_mode_specified, true);
  EXPECT_FALSE(got.draft->source);
}

// A source gets a url member only when its url is non-empty, so the S3 entry has no url key.
TEST(CompileJobTest, CatalogueURLsOnlyWhenPresent) {
  JobCompileRequest req;
  req.prompt = "p";
  req.sources = {{"1", "Parcels", "url", "https://x.test/p.geojson"}, {"2", "Bucket", "s3", ""}};
  json sent = json::parse(EncodeJobCompileRequest(req));
  EXPECT_EQ(sent["sources"][0]["url"], "https://x.test/p.geojson");
  EXPECT_FALSE(sent["sources"][1].contains("url"));
}

// Draft members are typed strictly: a quoted hour, a fractional minute or a numeric name each
// reject the whole answer as invalid JSON. request_text is empty only when the prompt is refused
// before sending; a model failure still returns the text that was sent.
TEST(CompileJobTest, Failures) {
  struct Case {
    const char* name;
    Result<std::string> answer;
    std::string prompt;
    std::string message;
    bool text_returned;
  };
  std::string over_limit(4001, 'a');
  const Case cases[] = {
      {"blank", "{}", "  ", "Describe what this Job should do.", false},
      {"too long", "{}", over_limit, "The Job description is too long.", false},
      {"quoted hour", "{\"schedule\":{\"hour\":\"14\"}}", "p", "The model returned invalid JSON.",
       true},
      {"float minute", "{\"schedule\":{\"minute\":1.5}}", "p", "The model returned invalid JSON.",
       true},
      {"name not text", "{\"name\":3}", "p", "The model returned invalid JSON.", true},
      {"model failed", Fail(encerr::Error("llm api: empty response")), "p",
       "The Job description could not be compiled.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<CannedCompleter>(c.answer);
    CompileOutcome got = Parser(model).CompileJob(ctx::Context::Background(), {.prompt = c.prompt});
    ASSERT_FALSE(got.draft);
    EXPECT_EQ(got.draft.error().message(), c.message);
    EXPECT_EQ(!got.request_text.empty(), c.text_returned);
  }
}

// The check receives the serialized request, so it can match the trimmed prompt inside it. Its
// error comes back unchanged as the draft error, and the completer is never called.
TEST(CompileJobTest, APayloadCheckStopsTheRequest) {
  auto model = std::make_shared<CannedCompleter>("{}");
  CompileOutcome got = Parser(model).CompileJob(
      ctx::Context::Background(), {.prompt = "p"}, [](std::string_view text) -> Status {
        if (text.find("\"prompt\":\"p\"") != std::string_view::npos) {
          return Fail(encerr::Error::New("internal_error", "refused"));
        }
        return {};
      });
  ASSERT_FALSE(got.draft);
  EXPECT_EQ(got.draft.error().message(), "refused");
  EXPECT_EQ(model->calls, 0);
}

}  // namespace
}  // namespace mirelo::llm
