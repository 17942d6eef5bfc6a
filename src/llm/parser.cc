/*
 * Turns a user's natural-language request into either a transform plan (Parse) or a Job draft
 * (CompileJob) through the Completer it holds. Both follow the same order: refuse when disabled,
 * trim and bound the prompt, encode a JSON request, call the model with the matching system
 * prompt, then cut the JSON object out of the answer and decode it. Model and decoding failures
 * become coded errors such as llm_failed and invalid_parameter. Parse also checks the operations
 * against the schema. CompileJob fills defaults into its request and hands back the exact text it
 * built.
 */
#include "llm/parser.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "encerr/error.h"
#include "jsonx/marshal.h"
#include "strx/utf8.h"
#include "transform/model_ops.h"

namespace mirelo::llm {

using nlohmann::json;

namespace {

constexpr std::string_view kFence = "```";

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

encerr::Error InvalidAnswer() {
  return encerr::Error::New("invalid_parameter", "The model returned invalid JSON.");
}

encerr::Error TooLong(std::string message) {
  return encerr::Error::New("invalid_parameter", std::move(message),
                            json{{"max_runes", kMaxPromptRunes}});
}

// The model's plain error text is kept under "cause" in the coded error's details.
encerr::Error ModelFailed(std::string message, const encerr::Error& cause) {
  return encerr::Error::New("llm_failed", std::move(message), json{{"cause", cause.Text()}});
}

}  // namespace

// Strips a Markdown fence, then keeps the span from the first "{" to the last "}". For example,
// "```json\n{\"a\":1}\n```" loses "```json" and the closing fence and gives {"a":1}. With
// "```JSON" only the backticks go, and the brace search drops the leftover word. Without a "{"
// before a "}", the trimmed text is returned as is, for the decoder to reject.
std::string ExtractJSONObject(std::string_view text) {
  std::string_view t = strx::TrimUnicodeSpace(text);
  if (StartsWith(t, kFence)) {
    if (StartsWith(t, "```json")) t.remove_prefix(7);
    if (StartsWith(t, kFence)) t.remove_prefix(kFence.size());
    // The closing fence is removed only when the text ends with one; otherwise the brace search
    // alone decides the span.
    if (t.size() >= kFence.size() && t.substr(t.size() - kFence.size()) == kFence) {
      t.remove_suffix(kFence.size());
    }
    t = strx::TrimUnicodeSpace(t);
  }
  size_t open = t.find('{');
  size_t close = t.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    return std::string(t);
  }
  return std::string(t.substr(open, close - open + 1));
}

std::string ParseRequestJSON(std::string_view prompt, const transform::Schema& schema) {
  std::string out = "{\"schema\":[";
  bool first = true;
  for (const transform::Field& f : schema.fields) {
    // Fields with blank names are skipped, and first tracks whether a comma is needed, so a
    // skipped field never leaves a stray one.
    if (strx::TrimUnicodeSpace(f.name).empty()) continue;
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    jsonx::AppendString(out, f.name);
    if (!f.type.empty()) {
      out += ",\"type\":";
      jsonx::AppendString(out, f.type);
    }
    out += '}';
  }
  out += ']';
  // Adds a key with its trimmed value only when that value is not blank, so a schema without
  // geometry or CRS sends neither key.
  auto optional = [&out](std::string_view key, std::string_view value) {
    std::string_view v = strx::TrimUnicodeSpace(value);
    if (v.empty()) return;
    out += ',';
    jsonx::AppendString(out, key);
    out += ':';
    jsonx::AppendString(out, v);
  };
  optional("geometry_field", schema.geom_field);
  optional("geometry_type", schema.geometry_type);
  optional("crs", schema.crs);
  out += ",\"prompt\":";
  jsonx::AppendString(out, strx::TrimUnicodeSpace(prompt));
  out += ",\"supported_operations\":[";
  // The model is always offered the full list from transform::SupportedTypes.
  std::vector<std::string> types = transform::SupportedTypes();
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ',';
    jsonx::AppendString(out, types[i]);
  }
  out += "]}";
  return out;
}

// Each member is written only when set, so a default ParseResult becomes {}.
json ParseResultToJSON(const ParseResult& r) {
  json out = json::object();
  if (!r.operations.empty()) out["operations"] = transform::OperationsToJSON(r.operations);
  if (r.keep_columns) out["keep_columns"] = *r.keep_columns;
  if (r.needs_clarification) out["needs_clarification"] = true;
  if (!r.question.empty()) out["question"] = r.question;
  return out;
}

Parser::Parser(std::shared_ptr<const Completer> completer) : completer_(std::move(completer)) {}

Result<ParseResult> Parser::Parse(const ctx::Context& c, const transform::Schema& schema,
                                  std::string_view prompt) const {
  if (!Enabled()) {
    return Fail(encerr::Error::New("llm_disabled", "Natural-language transform is not configured."));
  }
  std::string_view text = strx::TrimUnicodeSpace(prompt);
  if (text.empty()) {
    return Fail(encerr::Error::New("invalid_parameter", "Describe what you want to change."));
  }
  // The limit counts UTF-8 code points, not bytes.
  if (strx::RuneCount(text) > kMaxPromptRunes) {
    return Fail(TooLong("The transformation request is too long."));
  }
  const std::string request = ParseRequestJSON(text, schema);
  Result<std::string> answer = completer_->Complete(c, TransformParserPrompt(), request);
  if (!answer) {
    return Fail(ModelFailed("The transformation request could not be parsed.", answer.error()));
  }
  Result<transform::ParseResult> parsed =
      transform::UnmarshalParseResult(ExtractJSONObject(*answer));
  // The decoder's own reason is dropped; every answer that does not decode gives the same message.
  if (!parsed) return Fail(InvalidAnswer());

  ParseResult out;
  // A clarification ends Parse before any operation is checked, and a blank question gets a
  // default wording.
  if (parsed->needs_clarification) {
    out.needs_clarification = true;
    out.question = strx::TrimUnicodeSpace(parsed->question);
    if (out.question.empty()) out.question = "Please clarify the transformation request.";
    return out;
  }
  // Operations from the model are prepared, then normalized against the schema; a failure in
  // either step ends Parse with that step's error.
  MIRELO_ASSIGN_OR_RETURN(std::vector<transform::Operation> ops,
                          transform::PrepareLLMOperations(parsed->operations, schema));
  MIRELO_ASSIGN_OR_RETURN(transform::NormalizedPlan plan,
                          transform::NormalizeInteractivePlan(ops, schema));
  out.operations = std::move(plan.operations);
  out.keep_columns = std::move(plan.keep);
  return out;
}

// request is taken by value, so the defaults filled in below change only this copy.
CompileOutcome Parser::CompileJob(const ctx::Context& c, JobCompileRequest request,
                                  const PayloadCheck& check) const {
  // request_text stays empty for failures that happen before encoding.
  CompileOutcome out{.request_text = {}, .draft = JobDraft{}};
  if (!Enabled()) {
    out.draft = Fail(encerr::Error::New("llm_disabled",
                                        "Natural-language Job authoring is not configured."));
    return out;
  }
  request.prompt = std::string(strx::TrimUnicodeSpace(request.prompt));
  if (request.prompt.empty()) {
    out.draft = Fail(encerr::Error::New("invalid_parameter", "Describe what this Job should do."));
    return out;
  }
  if (strx::RuneCount(request.prompt) > kMaxPromptRunes) {
    out.draft = Fail(TooLong("The Job description is too long."));
    return out;
  }
  if (request.supported_operations.empty()) {
    request.supported_operations = transform::SupportedTypes();
  }
  if (request.schedule_kinds.empty()) request.schedule_kinds = {"hourly", "daily", "weekly"};
  if (request.output_formats_note.empty()) {
    request.output_formats_note =
        "Use GDAL short names such as GPKG or GeoJSON. Empty keeps the source format.";
  }
  // request_text is set before the check and the model call, so the caller gets the exact text
  // even when either of them then fails.
  out.request_text = EncodeJobCompileRequest(request);
  if (check) {
    // A failing check stops the call before anything reaches the model.
    if (Status ok = check(out.request_text); !ok) {
      out.draft = Fail(ok.error());
      return out;
    }
  }
  Result<std::string> answer = completer_->Complete(c, JobCompilerPrompt(), out.request_text);
  if (!answer) {
    out.draft = Fail(ModelFailed("The Job description could not be compiled.", answer.error()));
    return out;
  }
  Result<JobDraft> draft = DecodeJobDraft(ExtractJSONObject(*answer));
  if (!draft) {
    // As in Parse, a draft that does not decode gives the generic invalid-JSON error.
    out.draft = Fail(InvalidAnswer());
    return out;
  }
  out.draft = std::move(*draft);
  return out;
}

}  // namespace mirelo::llm
