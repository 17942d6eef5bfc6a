// The natural-language parser: the system's one handle on the language
// model. Parse turns a plain-language request for changing a layer into
// checked transform operations (or a question back); CompileJob turns a
// description of a recurring Job into an unchecked draft. The model only
// proposes: Parse passes its operations through the transform engine's own
// checks, and drafts are checked by the saved-Job service.
//
// A Parser is immutable and safe for concurrent callers; each call blocks
// on at most one model request.
#ifndef MIRELO_LLM_PARSER_H_
#define MIRELO_LLM_PARSER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ctx/context.h"
#include "encerr/result.h"
#include "llm/client.h"
#include "llm/job_draft.h"
#include "transform/interactive.h"
#include "transform/operation.h"

namespace mirelo::llm {

// Requests longer than this many runes are refused before the model sees
// them.
inline constexpr size_t kMaxPromptRunes = 4000;

struct ParseResult {
  std::vector<transform::Operation> operations;
  transform::KeepList keep_columns;
  bool needs_clarification = false;
  std::string question;
};
// Empty members left out.
nlohmann::json ParseResultToJSON(const ParseResult& r);

// The part of a model answer that holds the JSON object: a Markdown code
// fence is taken off, then the text from the first "{" to the last "}" is
// kept. Text without such a pair comes back as it is after unfencing.
std::string ExtractJSONObject(std::string_view text);

// The user message of Parse, as sent.
std::string ParseRequestJSON(std::string_view prompt, const transform::Schema& schema);

// Vets the exact request text before it is sent; an error stops the call.
using PayloadCheck = std::function<Status(std::string_view request_json)>;

struct CompileOutcome {
  // The JSON user message, set whenever the call reached the model (and
  // when a payload check refused it).
  std::string request_text;
  Result<JobDraft> draft;
};

class Parser {
 public:
  explicit Parser(std::shared_ptr<const Completer> completer);

  // True when the completer exists and reports itself enabled.
  bool Enabled() const { return llm::Enabled(completer_.get()); }
  const std::shared_ptr<const Completer>& completer() const { return completer_; }

  // Failures: "llm_disabled", "invalid_parameter" (blank, too long with
  // details max_runes, "The model returned invalid JSON."), "llm_failed"
  // with details cause, and the transform engine's refusals unchanged.
  Result<ParseResult> Parse(const ctx::Context& c, const transform::Schema& schema,
                            std::string_view prompt) const;

  // Failures: "llm_disabled", "invalid_parameter" (blank, too long, invalid
  // JSON), "llm_failed" with details cause, or the check's own error.
  CompileOutcome CompileJob(const ctx::Context& c, JobCompileRequest request,
                            const PayloadCheck& check = nullptr) const;

 private:
  std::shared_ptr<const Completer> completer_;
};

// The built-in system messages.
std::string_view TransformParserPrompt();
std::string_view JobCompilerPrompt();

}  // namespace mirelo::llm

#endif  // MIRELO_LLM_PARSER_H_
