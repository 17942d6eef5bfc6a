// Model answers the plan reader must refuse, and the normalised form of the
// ones it accepts.
#include "aiimport/plan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirelo::aiimport {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// update overwrites or adds top-level keys, so the extra {"version",2} replaces the default 1. The
// result is compact JSON text, as the reader expects.
std::string Answer(json ops, json extra = json::object()) {
  json plan = {{"version", 1}, {"input_kind", "text"}, {"output_kind", "geojson"},
               {"operations", std::move(ops)}};
  plan.update(extra);
  return plan.dump();
}

json DecodeOp(json decoder) {
  return {{"op", "decode_geometry_coordinates"}, {"decoder", std::move(decoder)}};
}

// Each case must be refused with its code, and either with exactly the listed details or with
// none.
TEST(UnmarshalPlanTest, RefusesWithCodeAndDetails) {
  json seventeen = json::array();
  // Seventeen operations are one more than kMaxOperations allows.
  for (int i = 0; i < 17; ++i) seventeen.push_back({{"op", "extract_json"}});
  struct Case {
    std::string name;
    std::string text;
    std::string code;
    // A null here means the case is checked against has_details() being false, not against a null
    // details object.
    json details;  // null: no details expected
  } cases[] = {
      {"empty", "  ", kCodeInvalidPlan, nullptr},
      {"not json", "{oops", kCodeInvalidPlan, nullptr},
      {"capital key", R"({"Version":1,"operations":[{"op":"extract_json"}]})", kCodeInvalidPlan,
       {{"field", "Version"}}},
      {"unknown key even when unusable", R"({"unusable":true,"extra":1})", kCodeInvalidPlan,
       {{"field", "extra"}}},
      {"wrong type even when unusable", R"({"unusable":true,"version":"1"})", kCodeInvalidPlan,
       nullptr},
      {"op not an object", R"({"operations":[5]})", kCodeInvalidPlan, nullptr},
      {"bad raw op even when unusable",
       R"({"unusable":true,"operations":[{"op":"extract_json","path":""}]})", kCodeInvalidPlan,
       {{"operation", "extract_json"}, {"field", "path"}, {"step", 0}}},
      {"unusable beats version", R"({"unusable":true,"version":2,"operations":[]})",
       kCodeUnidentified, nullptr},
      {"no operations", Answer(json::array()), kCodeUnidentified, nullptr},
      {"version 2", Answer({{{"op", "extract_json"}}}, {{"version", 2}}), kCodeInvalidPlan,
       {{"version", 2}}},
      {"xml input", Answer({{{"op", "extract_json"}}}, {{"input_kind", "xml"}}), kCodeInvalidPlan,
       {{"input_kind", "xml"}}},
      {"gpkg output", Answer({{{"op", "extract_json"}}}, {{"output_kind", "gpkg"}}),
       kCodeUnsupported, {{"output_kind", "gpkg"}}},
      {"17 operations", Answer(seventeen), kCodeInvalidPlan, {{"operations", 17}}},
      {"unknown operation", Answer({{{"op", "extract_json"}}, {{"op", "run_sql"}}}),
       kCodeUnsupported, {{"operation", "run_sql"}, {"step", 1}}},
      {"operation case-sensitive", Answer({{{"op", "Extract_JSON"}}}), kCodeUnsupported,
       {{"operation", "Extract_JSON"}, {"step", 0}}},
      {"blank op", Answer({{{"op", " "}}}), kCodeInvalidPlan, {{"step", 0}}},
      {"empty path on extract_json", Answer({{{"op", "extract_json"}, {"path", ""}}}),
       kCodeInvalidPlan, {{"operation", "extract_json"}, {"field", "path"}, {"step", 0}}},
      {"unknown decoder key",
       Answer({DecodeOp({{"type", "decimal_character_codes"}, {"field", "x"}})}), kCodeInvalidPlan,
       {{"operation", "decode_geometry_coordinates"}, {"field", "decoder.field"}, {"step", 0}}},
      {"unknown parameter key",
       Answer({DecodeOp({{"type", "decimal_character_codes"}, {"parameters", {{"field", 1}}}})}),
       kCodeInvalidPlan, {{"field", "decoder.parameters.field"}, {"step", 0}}},
      {"parameters not an object",
       Answer({DecodeOp({{"type", "decimal_character_codes"}, {"parameters", 3}})}),
       kCodeInvalidPlan, {{"field", "decoder.parameters"}, {"step", 0}}},
      {"missing decoder", Answer({{{"op", "decode_geometry_coordinates"}}}), kCodeInvalidPlan,
       {{"operation", "decode_geometry_coordinates"}, {"step", 0}}},
      {"other decoder type", Answer({DecodeOp({{"type", "base64"}})}), kCodeUnsupported,
       {{"decoder", "base64"}, {"step", 0}}},
      {"bad path", Answer({{{"op", "select_json_path"}, {"path", "$..features"}}}),
       kCodeInvalidPlan, {{"operation", "select_json_path"}, {"path", "$..features"}, {"step", 0}}},
  };
  // ASSERT_FALSE ends the whole test at the first accepted case, so later cases are not run after
  // such a failure.
  for (const auto& c : cases) {
    auto plan = UnmarshalPlan(c.text);
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(plan.error().code(), c.code) << c.name;
    if (c.details.is_null()) {
      // The dump is printed so a failure shows which unexpected details were attached.
      EXPECT_FALSE(plan.error().has_details()) << c.name << " " << plan.error().details().dump();
    } else {
      EXPECT_EQ(plan.error().details(), c.details) << c.name;
    }
  }
}

// Accepted cases check the width and separator left after normalisation. Refused cases check the
// invalid-plan code and that details name the step.
TEST(UnmarshalPlanTest, DecoderWidthsAndSeparators) {
  struct Case {
    json decoder;
    bool ok;
    int width;
    std::string separator;
  } cases[] = {
      {{{"type", "Decimal_Character_Codes"}}, true, 4, ""},
      {{{"type", "decimal_character_codes"}, {"width", 1}}, false, 0, ""},
      {{{"type", "decimal_character_codes"}, {"width", 2}}, true, 2, ""},
      {{{"type", "decimal_character_codes"}, {"width", 6}}, true, 6, ""},
      {{{"type", "decimal_character_codes"}, {"width", 7}}, false, 0, ""},
      {{{"type", "decimal_character_codes"}, {"separator", "1"}}, true, 4, "1"},
      {{{"type", "decimal_character_codes"}, {"separator", "::"}}, true, 4, "::"},
      {{{"type", "decimal_character_codes"}, {"separator", " "}}, true, 4, " "},
      {{{"type", "decimal_character_codes"}, {"separator", "{"}}, false, 0, ""},
      {{{"type", "decimal_character_codes"}, {"separator", "\xc3\xa9"}}, false, 0, ""},
      {{{"type", "decimal_character_codes"}, {"separator", "12345"}}, false, 0, ""},
      {{{"type", "decimal_character_codes"}, {"parameters", {{"width", 3}, {"separator", "|"}}}},
       true, 3, "|"},
      {{{"type", "decimal_character_codes"}, {"width", 5}, {"separator", ","},
        {"parameters", {{"width", 3}, {"separator", "|"}}}},
       true, 5, ","},
  };
  for (const auto& c : cases) {
    // Each decoder is wrapped in a one-operation plan, so every refusal is at step 0.
    auto plan = UnmarshalPlan(Answer({DecodeOp(c.decoder)}));
    ASSERT_EQ(plan.has_value(), c.ok) << c.decoder.dump();
    if (!c.ok) {
      EXPECT_EQ(plan.error().code(), kCodeInvalidPlan);
      EXPECT_TRUE(plan.error().details().contains("step"));
      continue;
    }
    // The decoder exists here because ValidateOp copies it for decode_geometry_coordinates.
    const Decoder& d = *(*plan->operations)[0].decoder;
    EXPECT_EQ(d.type, "decimal_character_codes");
    EXPECT_EQ(d.width, c.width) << c.decoder.dump();
    EXPECT_EQ(d.separator, c.separator) << c.decoder.dump();
    // NormalizeDecoder folds the parameters into width and separator and keeps no parameters text.
    EXPECT_TRUE(d.parameters.empty());
  }
}

TEST(UnmarshalPlanTest, NormalisesAcceptedPlan) {
  json ops = json::array();
  // Sixteen operations sit exactly at the limit. The spaces around each name test trimming.
  for (int i = 0; i < 16; ++i) ops.push_back({{"op", " select_json_path "}});
  // The same answer, wrapped in a code fence, must fail to parse as a whole.
  auto plan = UnmarshalPlan("```json\n" +
                            Answer(ops, {{"input_kind", " JSON "}, {"output_kind", ""},
                                         {"description", "Line one\nline\x01 two"}}) +
                            "\n```");
  // Fences are the analyser's job; the reader takes only the object.
  EXPECT_FALSE(plan.has_value());
  // The unfenced answer has input_kind " JSON " and an empty output_kind, which become "json" and
  // "geojson".
  plan = UnmarshalPlan(Answer(ops, {{"input_kind", " JSON "}, {"output_kind", ""},
                                    {"description", "Line one\nline\x01 two"}}));
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  EXPECT_EQ(plan->input_kind, "json");
  EXPECT_EQ(plan->output_kind, "geojson");
  // The newline becomes a space and the \x01 control byte is dropped, giving "Line one line two".
  EXPECT_EQ(plan->description, "Line one line two");
  ASSERT_EQ(plan->operations->size(), 16u);
  EXPECT_EQ((*plan->operations)[0].op, "select_json_path");
  // An empty path on select_json_path becomes "$".
  EXPECT_EQ((*plan->operations)[0].path, "$");
}

// These plans never pass through UnmarshalPlan, so only ValidatePlan's own checks apply.
TEST(ValidatePlanTest, ChecksPlansNotFromTheModel) {
  Plan p;
  p.version = 1;
  // ValidateOp refuses a non-empty path on an operation that takes none.
  p.operations = std::vector<Op>{{.op = "extract_json", .path = "$.a"}};
  auto r = ValidatePlan(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().details(),
            (json{{"operation", "extract_json"}, {"field", "path"}, {"step", 0}}));
  // The argument is left as it was.
  EXPECT_EQ((*p.operations)[0].path, "$.a");

  // Even an empty Decoder counts as present, and as_feature_collection takes none.
  p.operations = std::vector<Op>{{.op = "as_feature_collection", .decoder = Decoder{}}};
  r = ValidatePlan(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().details()["field"], "decoder");

  // A stored plan survives the round trip through its JSON form.
  p.operations = std::vector<Op>{{.op = "decode_geometry_coordinates",
                                  .decoder = Decoder{.type = "decimal_character_codes",
                                                     .width = 4,
                                                     .separator = " "}}};
  // PlanToJSON keeps the " " separator because it is non-empty. ValidatePlan then accepts it,
  // since a space (32) is printable ASCII.
  auto back = PlanFromJSON(PlanToJSON(p));
  ASSERT_TRUE(back.has_value());
  auto checked = ValidatePlan(*back);
  ASSERT_TRUE(checked.has_value()) << checked.error().Text();
  EXPECT_EQ((*checked->operations)[0].decoder->separator, " ");
}

TEST(SanitizeDescriptionTest, CutsAndCleans) {
  // Only the first 240 runes are kept.
  EXPECT_EQ(SanitizeDescription(std::string(300, 'a')), std::string(240, 'a'));
  // The tab and the \r and \n each become spaces, giving two spaces before c. NUL is dropped, and
  // the outer spaces are trimmed.
  EXPECT_EQ(SanitizeDescription("  a\tb\r\nc\0d "s), "a b  cd");
  // The zero-width space is dropped as not printable. The multi-byte é is kept whole.
  EXPECT_EQ(SanitizeDescription("caf\xc3\xa9 \xe2\x80\x8b!"), "caf\xc3\xa9 !");
}

TEST(NormalizeStepFailedTest, DetailsNameTheZeroBasedStep) {
  // The step is passed through unchanged, so details name it zero-based.
  const encerr::Error e = NormalizeStepFailed(2, "select_json_path", "path not found");
  EXPECT_EQ(e.code(), kCodeFailed);
  EXPECT_EQ(e.details(), (json{{"step", 2},
                               {"operation", "select_json_path"},
                               {"cause", "normalization op 2 select_json_path failed: path not found"}}));
}

}  // namespace
}  // namespace mirelo::aiimport
