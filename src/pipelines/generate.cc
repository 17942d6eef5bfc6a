// Service::Generate: a convert Job proposed from a plain-language request,
// checked against the owner's own records before it is shown for review.
#include <nlohmann/json.hpp>

#include "destinations/store.h"
#include "jobs/transform_plan.h"
#include "llm/parser.h"
#include "pipelines/draft.h"
#include "pipelines/engine.h"
#include "pipelines/review.h"
#include "pipelines/schedule.h"
#include "pipelines/service.h"
#include "source/parse.h"
#include "sources/store.h"
#include "strx/ascii.h"
#include "strx/utf8.h"
#include "transform/interactive.h"

namespace mirelo::pipelines {

using nlohmann::json;

namespace {

// A limit in bytes, not characters, which is why the cut below must back off to a UTF-8 boundary.
constexpr size_t kMaxJobNameBytes = 120;

// Trims Unicode whitespace, not only ASCII, from names and prompts.
std::string GenTrim(std::string_view s) { return std::string(strx::TrimUnicodeSpace(s)); }

// The first max bytes, backed off to a UTF-8 boundary, trimmed again.
std::string CutName(std::string name) {
  // Example: a 130-byte name whose byte 120 is the second byte of a two-byte character steps back
  // to 119. The partial character is dropped, and the 119-byte prefix is trimmed again so that no
  // trailing space is left.
  if (name.size() <= kMaxJobNameBytes) return name;
  size_t cut = kMaxJobNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return GenTrim(std::string_view(name).substr(0, cut));
}

// Empty or unparseable raw text becomes JSON null instead of throwing, so a bad stored fragment
// cannot abort serializing the whole result.
json RawOrNull(const std::string& raw) {
  if (raw.empty()) return json();
  json v = json::parse(raw, nullptr, /*allow_exceptions=*/false);
  return v.is_discarded() ? json() : v;
}

// The optional members (enabled, output_fields, source_resource, destination_target) are omitted
// when unset. The two raw fragments are embedded as parsed JSON values rather than as quoted
// strings.
json WriteInputToJSON(const WriteInput& in) {
  json j = json::object();
  j["name"] = in.name;
  j["description"] = in.description;
  if (in.enabled) j["enabled"] = *in.enabled;
  j["kind"] = in.kind;
  j["source_id"] = in.source_id;
  if (!in.source_resource.empty()) j["source_resource"] = RawOrNull(in.source_resource);
  j["transform_mode"] = in.transform_mode;
  j["recipe_id"] = in.recipe_id;
  j["operations"] = transform::OperationsToJSON(in.operations);
  if (in.output_fields) j["output_fields"] = *in.output_fields;
  j["sql"] = in.transform_sql;
  j["python_script"] = in.python_script;
  j["python_filename"] = in.python_filename;
  j["output_format"] = in.output_format;
  j["target_crs"] = in.target_crs;
  j["pipeline"] = StagesToJSON(in.pipeline);
  j["destination_id"] = in.destination_id;
  if (!in.destination_target.empty()) j["destination_target"] = RawOrNull(in.destination_target);
  j["schedule"] = ScheduleToJSON(in.schedule);
  j["notifications"] = NotificationsToJSON(in.notifications);
  return j;
}

// "options" is written only when there are choices to offer, so free-text questions carry just
// field, label and message.
json QuestionToJSON(const UnresolvedField& q) {
  json j = {{"field", q.field}, {"label", q.label}};
  if (!q.options.empty()) j["options"] = q.options;
  j["message"] = q.message;
  return j;
}

// Returns the names not in kept, comparing case-insensitively. The kept entries are also trimmed,
// but the names are only lowered. Example: names {id, name, status} with kept {" ID", "status"}
// gives {name}.
std::vector<std::string> DifferenceFold(const std::vector<std::string>& names,
                                        const std::vector<std::string>& kept) {
  std::vector<std::string> keys;
  for (const std::string& k : kept) keys.push_back(strx::Lower(strx::TrimSpace(k)));
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (std::find(keys.begin(), keys.end(), strx::Lower(n)) == keys.end()) out.push_back(n);
  }
  return out;
}

// Takes the source by value and moves its elements across, so callers pass std::move of per-step
// problem and question lists.
template <class T>
void Append(std::vector<T>& to, std::vector<T> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

// "unresolved" and "problems" are left out when empty, while "can_create" is always written so
// that a client can branch on it directly.
json GenerateResultToJSON(const GenerateResult& r) {
  json j = json::object();
  j["job"] = WriteInputToJSON(r.job);
  j["review"] = ReviewToJSON(r.review);
  if (r.source) j["source"] = RefToJSON(*r.source);
  if (r.destination) j["destination"] = RefToJSON(*r.destination);
  if (r.proposed_source) {
    j["proposed_source"] = {{"type", r.proposed_source->type},
                            {"name", r.proposed_source->name},
                            {"url", r.proposed_source->url}};
  }
  if (!r.unresolved.empty()) {
    json list = json::array();
    for (const UnresolvedField& q : r.unresolved) list.push_back(QuestionToJSON(q));
    j["unresolved"] = std::move(list);
  }
  if (!r.problems.empty()) j["problems"] = r.problems;
  j["can_create"] = r.can_create;
  return j;
}

// Field names come from the schema after the operations are applied. Example: fields id, name,
// status with output {id, status} leave {name} removed, which gives "Exclude name". Up to 8
// removed names are listed; beyond that the kept list is shown instead, or "Geometry only" when
// nothing is kept.
std::string ExcludeFieldsSummary(const std::vector<transform::Operation>& ops,
                                 const std::optional<std::vector<std::string>>& output_fields,
                                 const transform::Schema& schema) {
  if (!output_fields) return "All fields";
  std::vector<std::string> names;
  for (const transform::Field& f : transform::ResultingSchema(ops, schema).fields) {
    if (!f.name.empty()) names.push_back(f.name);
  }
  std::vector<std::string> removed = DifferenceFold(names, *output_fields);
  if (removed.empty()) return "All fields";
  auto join = [](const std::vector<std::string>& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) out += (i > 0 ? ", " : "") + list[i];
    return out;
  };
  if (removed.size() <= 8) return "Exclude " + join(removed);
  return output_fields->empty() ? "Geometry only" : join(*output_fields);
}

// A Job is assembled only to reuse BuildReview. Kind and transform_mode are cleared, and the
// review is then patched with facts that exist only for a proposal.
Review GeneratedReview(const GenerateResult& r, const transform::Schema& schema) {
  Job job;
  job.kind.clear();
  job.transform_mode.clear();
  job.name = r.job.name;
  job.source_id = r.job.source_id;
  job.source = r.source;
  job.operations = r.job.operations;
  job.output_fields = r.job.output_fields;
  job.output_format = r.job.output_format;
  job.target_crs = r.job.target_crs;
  job.destination_id = r.job.destination_id;
  job.destination = r.destination;
  job.destination_target = r.job.destination_target;
  job.schedule = r.job.schedule;
  Review review = BuildReview(job);
  // A proposed source has no saved record, so its suggested name replaces whatever BuildReview
  // showed.
  if (r.proposed_source) review.source = r.proposed_source->name;
  // Without an inspected schema there is nothing to compare against, so the default field summary
  // is kept.
  if (!schema.fields.empty()) {
    review.output_fields = ExcludeFieldsSummary(r.job.operations, r.job.output_fields, schema);
  }
  // An undecided write mode shows the open question's message (such as "Choose: Create / Append /
  // Replace") instead of a blank.
  if (review.write_mode.empty()) {
    for (const UnresolvedField& q : r.unresolved) {
      if (q.field == "write_mode") {
        review.write_mode = q.message;
        break;
      }
    }
  }
  return review;
}

// A proposal can be created only with no problems and no open questions, a saved or proposed
// source, a non-blank destination id and name, and a schedule that normalizes at the given time.
bool CanCreateProposal(const GenerateResult& r, timex::TimePoint now) {
  return r.problems.empty() && r.unresolved.empty() &&
         (!r.job.source_id.empty() || r.proposed_source) &&
         !strx::IsBlank(r.job.destination_id) && !strx::IsBlank(r.job.name) &&
         NormalizeSchedule(r.job.schedule, now).has_value();
}

Result<GenerateResult> Service::Generate(const ctx::Context& ctx, std::string_view owner_raw,
                                         std::string_view prompt_raw, std::string_view zone) {
  const std::string owner = GenTrim(owner_raw);
  // The owner is checked first; next a configured parser is required, and only then are the zone
  // and the lists loaded.
  if (owner.empty()) return Fail(encerr::Error::New("unauthorized", "Sign in to continue."));
  if (!deps_.parser || !deps_.parser->Enabled()) {
    return Fail(encerr::Error::New("llm_disabled",
                                   "Natural-language Job authoring is not configured."));
  }
  const std::string prompt = GenTrim(prompt_raw);
  MIRELO_ASSIGN_OR_RETURN(const std::string default_zone, NormalizeGenerateTimezone(zone));
  MIRELO_ASSIGN_OR_RETURN(std::vector<sources::View> all_sources, deps_.sources->List(owner));
  std::vector<sources::View> srcs;
  for (sources::View& v : all_sources) {
    // Views whose type source::ProjectSource accepts are dropped here, so they are neither
    // catalogued for the model nor matched below.
    if (!source::ProjectSource(v.type)) srcs.push_back(std::move(v));
  }
  MIRELO_ASSIGN_OR_RETURN(std::vector<destinations::View> dsts, deps_.destinations->List(owner));

  llm::JobCompileRequest request;
  request.prompt = prompt;
  request.default_timezone = default_zone;
  CompileCatalogs(srcs, dsts, request.sources, request.destinations);
  // The callback sees the outgoing request text and refuses to send it when credential words
  // appear, which turns the whole compile into an error.
  llm::CompileOutcome compiled =
      deps_.parser->CompileJob(ctx, std::move(request), [](std::string_view text) -> Status {
        if (SecretsInLLMPayload(text)) {
          return Fail(encerr::Error::New(
              "internal_error", "Job compilation refused to send credentials to the model."));
        }
        return {};
      });
  // A draft failure ends Generate. The later resolution and compile steps report their issues as
  // problems or questions instead.
  if (!compiled.draft) return Fail(compiled.draft.error());
  const llm::JobDraft& draft = *compiled.draft;

  GenerateResult r;
  r.request_text = std::move(compiled.request_text);
  r.job.kind = kKindConvert;
  r.job.transform_mode = "manual";

  SourceChoice src =
      ResolveGeneratedSource(srcs, draft.source.value_or(llm::JobSourceDraft{}), prompt);
  Append(r.problems, std::move(src.problems));
  Append(r.unresolved, std::move(src.questions));
  if (src.view) r.source = Ref{src.view->id, src.view->name, src.view->type};
  r.proposed_source = src.proposed;

  DestChoice dst = ResolveGeneratedDest(dsts, draft.destination.value_or(llm::JobDestDraft{}));
  Append(r.problems, std::move(dst.problems));
  Append(r.unresolved, std::move(dst.questions));
  if (dst.view) r.destination = Ref{dst.view->id, dst.view->name, dst.view->type};

  // At most one inspection, so later steps can check names against the
  // source's real first layer.
  transform::Schema schema;
  // Inspection runs only with an engine and something to inspect: a chosen saved view, or a
  // proposal that carries a URL. Otherwise the schema stays empty, and field-name checks report
  // that they could not validate.
  if (deps_.engine != nullptr && (src.view || (src.proposed && !src.proposed->url.empty()))) {
    jobs::Call call = jobs::WithOwnerUserID(jobs::Call(ctx), owner);
    jobs::JobOutcome inspected;
    if (src.view) {
      source::Spec spec{src.view->type, src.view->id, src.resource.value_or("{}")};
      inspected = deps_.engine->InspectSaved(call, spec);
    } else {
      inspected = deps_.engine->InspectURL(call, src.proposed->url);
    }
    // A failed inspection becomes a listed problem, not an error, so the rest of the proposal is
    // still returned for review.
    if (!inspected.ok()) {
      r.problems.push_back(inspected.error->Text());
    } else if (inspected.job) {
      jobs::Job snapshot = jobs::Service::Snapshot(*inspected.job);
      if (snapshot.inspection && !snapshot.inspection->layers.empty()) {
        schema = jobs::SchemaFromLayer(snapshot.inspection->layers.front());
      }
    }
  }

  // The schema is needed here to check column names, so inspection must come first. The write mode
  // must be settled before the target is compiled, because the target embeds it.
  CompiledTransforms steps = CompileGeneratedTransforms(schema, draft);
  Append(r.problems, std::move(steps.problems));
  CompiledConversion conv = CompileGeneratedConversion(deps_.engine, prompt, draft);
  Append(r.problems, std::move(conv.problems));
  CompiledSchedule sched = CompileGeneratedSchedule(prompt, default_zone, draft.schedule, Now());
  Append(r.problems, std::move(sched.problems));
  Append(r.unresolved, std::move(sched.questions));
  const WriteModeChoice mode =
      CompileWriteMode(prompt, dst.view ? std::string_view(dst.view->type) : "", draft.destination);
  std::vector<UnresolvedField> target_questions;
  const std::string target =
      CompileDestinationTarget(dst.view, draft.destination, mode, target_questions);
  Append(r.unresolved, std::move(target_questions));

  std::string name = GenTrim(draft.name);
  if (name.empty()) {
    // The fallback name prefers the saved source, then the proposed source, then a generic word.
    // Example: source "Roads" and destination "Warehouse" give "Roads to Warehouse".
    std::string from = r.source && !r.source->name.empty() ? r.source->name
                       : r.proposed_source && !r.proposed_source->name.empty()
                           ? r.proposed_source->name
                           : "Source";
    std::string to = r.destination && !r.destination->name.empty() ? r.destination->name
                                                                     : "Destination";
    name = from + " to " + to;
  }
  r.job.name = CutName(std::move(name));
  // Ids are copied only from resolved saved records, so a proposed source leaves source_id empty.
  r.job.source_id = r.source ? r.source->id : "";
  if (src.resource) r.job.source_resource = *src.resource;
  r.job.operations = std::move(steps.operations);
  r.job.output_fields = std::move(steps.output_fields);
  r.job.output_format = conv.output_format;
  r.job.target_crs = conv.target_crs;
  r.job.destination_id = r.destination ? r.destination->id : "";
  r.job.destination_target = target;
  r.job.schedule = sched.schedule;

  // The review is built after every job field is filled, because it reads them back. can_create is
  // computed last from the finished result.
  r.review = GeneratedReview(r, schema);
  r.can_create = CanCreateProposal(r, Now());
  return r;
}

}  // namespace mirelo::pipelines
