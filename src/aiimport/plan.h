// The AI import plan: what a language model may propose for turning a text
// file into GeoJSON, and the checks every plan passes before it runs.
//
// A plan is data. It names at most 16 operations from a fixed whitelist,
// each with at most one parameter (a JSON path or a character-code
// decoder). A model answer is read strictly: any key the plan model does not
// know, at any level, refuses the whole answer. ValidatePlan runs when a
// plan is read, again before it is applied to a job and again when the
// executor starts, so a stored plan is never trusted as it stands.
#ifndef MIRELO_AIIMPORT_PLAN_H_
#define MIRELO_AIIMPORT_PLAN_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"

namespace mirelo::aiimport {

inline constexpr char kCodeInvalidPlan[] = "ai_import_invalid_plan";
inline constexpr char kCodeUnsupported[] = "ai_import_unsupported";
inline constexpr char kCodeUnidentified[] = "ai_import_unidentified";
inline constexpr char kCodeFailed[] = "ai_import_failed";

inline constexpr int kPlanVersion = 1;
inline constexpr size_t kMaxOperations = 16;
inline constexpr int kDefaultDecoderWidth = 4;
inline constexpr size_t kMaxSeparatorBytes = 4;
inline constexpr size_t kMaxDescriptionRunes = 240;

inline constexpr char kOpExtractJavaScriptAssignment[] = "extract_javascript_assignment";
inline constexpr char kOpExtractJSON[] = "extract_json";
inline constexpr char kOpSelectJSONPath[] = "select_json_path";
inline constexpr char kOpAsFeatureCollection[] = "as_feature_collection";
inline constexpr char kOpDecodeCoordinates[] = "decode_geometry_coordinates";
inline constexpr char kOpCoerceCoordinates[] = "coerce_coordinates_to_number";
inline constexpr char kDecoderCharCodes[] = "decimal_character_codes";

struct Decoder {
  std::string type;
  int width = 0;
  std::string separator;
  // Raw JSON text of the "parameters" member; empty when absent.
  std::string parameters;
};

struct Op {
  std::string op;
  std::string path;
  std::optional<Decoder> decoder;
};

struct Plan {
  int version = 0;
  std::string description;
  std::string input_kind;
  std::string output_kind;
  bool unusable = false;
  // nullopt is written as null: a plan that holds no list at all.
  std::optional<std::vector<Op>> operations;
};

// The whitelist, in the order the model is told about it.
const std::vector<std::string>& SupportedOps();

// Reads a model answer strictly and returns the validated plan.
Result<Plan> UnmarshalPlan(std::string_view text);

// The normalised copy of plan, or the refusal.
Result<Plan> ValidatePlan(const Plan& plan);

// JSON form as stored (keys in the plan model's order, empty members left
// out as described there).
nlohmann::json PlanToJSON(const Plan& plan);
// Reads a stored plan back without checking it (ValidatePlan does that).
Result<Plan> PlanFromJSON(const nlohmann::json& value);

// Printable text of at most 240 runes; line breaks and tabs become spaces.
std::string SanitizeDescription(std::string_view text);

// "ai_import_failed" with details {cause: err's text}.
encerr::Error NormalizeFailed(const encerr::Error& err);
// "ai_import_failed" for a failed step, details {step, operation, cause}.
encerr::Error NormalizeStepFailed(int step, std::string_view op, std::string_view msg);
// "normalization op %d %s failed: %s".
std::string StepErrorText(int step, std::string_view op, std::string_view msg);

}  // namespace mirelo::aiimport

#endif  // MIRELO_AIIMPORT_PLAN_H_
