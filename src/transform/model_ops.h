// Operations proposed by a language model and operations saved in recipes:
// both are normalised into the shape the console builds before anything
// else reads them.
#ifndef MIRELO_TRANSFORM_MODEL_OPS_H_
#define MIRELO_TRANSFORM_MODEL_OPS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"
#include "transform/operation.h"

namespace mirelo::transform {

// The model's answer: proposed operations, or a question back.
struct ParseResult {
  std::vector<Operation> operations;
  bool needs_clarification = false;
  std::string question;
};

// Plain JSON decoding: keys matched without regard to letter case, unknown
// keys ignored, a wrongly typed value fails.
Result<ParseResult> UnmarshalParseResult(std::string_view json_text);

// Normalises and validates proposed operations against the layer; step
// details count positions in the model's list (validation errors count
// without the keep_columns step).
Result<std::vector<Operation>> PrepareLLMOperations(const std::vector<Operation>& ops,
                                                    const Schema& schema);

inline constexpr size_t kMaxRecipeOperations = 100;

// Checks and normalises a recipe's operations without a layer. keep_columns
// entries are dropped; every result carries only its type's fields.
Result<std::vector<Operation>> PrepareRecipeOperations(const std::vector<Operation>& ops);
// Trimmed, blanks dropped, one entry per lower-cased name; absent stays absent.
std::optional<std::vector<std::string>> PrepareRecipeOutputFields(
    const std::optional<std::vector<std::string>>& fields);

}  // namespace mirelo::transform

#endif  // MIRELO_TRANSFORM_MODEL_OPS_H_
