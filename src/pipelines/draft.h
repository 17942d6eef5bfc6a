// Drafting a convert Job from a plain-language request: the model proposes
// a draft (llm::Parser::CompileJob) over the owner's own catalogues, and
// every part of it is then checked here against the owner's saved records,
// the inspected source, the transform engine and the schedule rules. Gaps
// are filled by keyword rules over the prompt; what still needs a choice is
// a question, what is wrong a problem sentence. Nothing is stored: saving
// the proposal is the ordinary create.
//
// Everything here is pure apart from Service::Generate (service.h), which
// reads the two stores, asks the model once and inspects the source at most
// once.
#ifndef MIRELO_PIPELINES_DRAFT_H_
#define MIRELO_PIPELINES_DRAFT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"
#include "llm/job_draft.h"
#include "pipelines/records.h"
#include "transform/operation.h"

namespace mirelo::destinations {
struct View;
}
namespace mirelo::sources {
struct View;
}

namespace mirelo::pipelines {

class Engine;

struct UnresolvedField {
  std::string field;
  std::string label;
  std::vector<std::string> options;
  std::string message;
  bool operator==(const UnresolvedField&) const = default;
};

struct ProposedSource {
  std::string type = "url";
  std::string name;
  std::string url;
  bool operator==(const ProposedSource&) const = default;
};

struct GenerateResult {
  WriteInput job;
  Review review;
  std::optional<Ref> source;
  std::optional<Ref> destination;
  std::optional<ProposedSource> proposed_source;
  std::vector<UnresolvedField> unresolved;
  std::vector<std::string> problems;
  bool can_create = false;
  std::string request_text;  // what the model was sent; never written
};
nlohmann::json GenerateResultToJSON(const GenerateResult& r);

// Blank gives "UTC"; a known zone comes back trimmed; anything else is
// "invalid_parameter" "Timezone is not a valid IANA identifier." {timezone}.
Result<std::string> NormalizeGenerateTimezone(std::string_view zone);

// Whether the request text names a credential key in double quotes.
bool SecretsInLLMPayload(std::string_view text);

// The catalogues the model is shown, project sources left out. A source
// entry carries url only for "url" and "http" sources with a text url.
void CompileCatalogs(const std::vector<sources::View>& srcs,
                     const std::vector<destinations::View>& dsts,
                     std::vector<llm::CatalogItem>& src_items,
                     std::vector<llm::CatalogItem>& dst_items);

// Source and destination resolution.
// The chosen views point into the list given, which must outlive them.
struct SourceChoice {
  const sources::View* view = nullptr;
  std::optional<ProposedSource> proposed;
  std::optional<std::string> resource;  // JSON object text
  std::vector<std::string> problems;
  std::vector<UnresolvedField> questions;
};
SourceChoice ResolveGeneratedSource(const std::vector<sources::View>& views,
                                    const llm::JobSourceDraft& draft, std::string_view prompt);
struct DestChoice {
  const destinations::View* view = nullptr;
  std::vector<std::string> problems;
  std::vector<UnresolvedField> questions;
};
DestChoice ResolveGeneratedDest(const std::vector<destinations::View>& views,
                                const llm::JobDestDraft& draft);
// The resource text and the selections the source still needs.
std::string SourceResourceFor(const sources::View& view, std::string_view resource_key,
                              std::vector<UnresolvedField>& questions);
std::string SuggestNameFromURL(std::string_view url);
bool LooksLikeCredentialedSource(std::string_view prompt, const llm::JobSourceDraft& draft);

// The drafted steps.
struct CompiledTransforms {
  std::vector<transform::Operation> operations;
  std::optional<std::vector<std::string>> output_fields;
  std::vector<std::string> problems;
};
CompiledTransforms CompileGeneratedTransforms(const transform::Schema& schema,
                                              const llm::JobDraft& draft);
struct CompiledConversion {
  std::string output_format;
  std::string target_crs;
  std::vector<std::string> problems;
};
CompiledConversion CompileGeneratedConversion(const Engine* engine, std::string_view prompt,
                                              const llm::JobDraft& draft);
struct CompiledSchedule {
  Schedule schedule;
  std::vector<std::string> problems;
  std::vector<UnresolvedField> questions;
};
CompiledSchedule CompileGeneratedSchedule(std::string_view prompt, std::string_view default_zone,
                                          const llm::JobScheduleDraft& draft,
                                          timex::TimePoint now);
struct WriteModeChoice {
  std::string mode;
  bool decided = false;
};
WriteModeChoice CompileWriteMode(std::string_view prompt, std::string_view dest_type,
                                 const std::optional<llm::JobDestDraft>& draft);
// The target JSON text (keys in alphabetical order) and its questions.
std::string CompileDestinationTarget(const destinations::View* dest,
                                     const std::optional<llm::JobDestDraft>& draft,
                                     const WriteModeChoice& mode,
                                     std::vector<UnresolvedField>& questions);

// Keyword rules over the prompt.
std::optional<Schedule> InferSchedule(std::string_view prompt, std::string_view zone);
struct Clock {
  int hour = 0;
  int minute = 0;
};
std::optional<Clock> InferClock(std::string_view lower_prompt);
std::optional<std::string> InferWriteMode(std::string_view prompt, std::string_view dest_type);
std::string NormalizeWriteMode(std::string_view dest_type, std::string_view mode);
std::string InferOutputFormat(std::string_view prompt);
// "EPSG:<digits>" of the first EPSG code written in the prompt, or empty.
std::string InferEPSG(std::string_view prompt);
// Every http or https URL of the prompt, in order (trailing punctuation kept).
std::vector<std::string> PromptURLs(std::string_view prompt);

// The review of a proposal; the output-fields line of an inspected source.
Review GeneratedReview(const GenerateResult& r, const transform::Schema& schema);
std::string ExcludeFieldsSummary(const std::vector<transform::Operation>& ops,
                                 const std::optional<std::vector<std::string>>& output_fields,
                                 const transform::Schema& schema);
bool CanCreateProposal(const GenerateResult& r, timex::TimePoint now);

// A catalogue URL as the model may see it: without user information, query
// and fragment. Text that does not parse as a URL is not shown at all.
std::string PublicCatalogURL(std::string_view url);

}  // namespace mirelo::pipelines

#endif  // MIRELO_PIPELINES_DRAFT_H_
