// Compiling the drafted steps, format, CRS, schedule, write mode and
// destination target: each proposed value passes the check the system
// applies elsewhere, or is dropped with the check's own sentence.
#include <nlohmann/json.hpp>

#include "dataset/crs.h"
#include "destinations/store.h"
#include "geoserverclient/client.h"
#include "jsonx/marshal.h"
#include "pipelines/draft.h"
#include "pipelines/engine.h"
#include "pipelines/schedule.h"
#include "strx/ascii.h"
#include "strx/utf8.h"
#include "transform/interactive.h"
#include "transform/model_ops.h"

namespace mirelo::pipelines {

using nlohmann::json;

namespace {

// Reported whenever the schema has no fields, because column names then cannot be checked.
constexpr char kNoSchema[] = "Source schema was not available to validate field names.";

std::string DraftTrim(std::string_view s) { return std::string(strx::TrimUnicodeSpace(s)); }

// Blank or any keep-phrase means the output keeps the source format, so no conversion is set.
bool IsKeepFormat(std::string_view text) {
  const std::string t = strx::Lower(strx::TrimSpace(text));
  return t.empty() || t == "keep" || t == "source" || t == "keep source" ||
         t == "keep source format";
}

UnresolvedField DraftQuestion(std::string field, std::string label, std::string message) {
  return UnresolvedField{std::move(field), std::move(label), {}, std::move(message)};
}

// Allowed write modes per destination type. An empty list means the target carries no write_mode
// and no mode question is asked.
std::vector<std::string> KindWriteModes(std::string_view t) {
  if (t == "postgis" || t == "sqlserver" || t == "oracle" || t == "mysql" || t == "bigquery" ||
      t == "snowflake") {
    return {"create", "append", "replace"};
  }
  if (t == "duckdb") return {"create", "replace"};
  if (t == "s3" || t == "azureblob" || t == "sftp") return {"create", "overwrite"};
  return {};
}

// Capitalizes each mode's first letter for the message, e.g. {"create","overwrite"} → "Choose:
// Create / Overwrite". The raw modes become the answer options.
UnresolvedField WriteModeQuestion(const std::vector<std::string>& modes) {
  std::string msg = "Choose: ";
  for (size_t i = 0; i < modes.size(); ++i) {
    if (i > 0) msg += " / ";
    std::string m = modes[i];
    m[0] = static_cast<char>(m[0] - 'a' + 'A');
    msg += m;
  }
  return UnresolvedField{"write_mode", "Write mode", modes, msg};
}

}  // namespace

CompiledTransforms CompileGeneratedTransforms(const transform::Schema& schema,
                                              const llm::JobDraft& draft) {
  CompiledTransforms out;
  // The operations are the draft's own, then one drop_column per non-blank excluded name, then a
  // single keep_columns, in that order.
  std::vector<transform::Operation> ops = draft.operations;
  for (const std::string& name : draft.exclude_columns) {
    std::string n = DraftTrim(name);
    if (n.empty()) continue;
    transform::Operation drop;
    drop.type = "drop_column";
    drop.column = n;
    ops.push_back(std::move(drop));
  }
  if (draft.keep_columns && !draft.keep_columns->empty()) {
    transform::Operation keep;
    keep.type = "keep_columns";
    keep.columns = *draft.keep_columns;
    ops.push_back(std::move(keep));
  }
  if (ops.empty()) return out;

  // Each operation is prepared alone, so one invalid operation adds its error text without
  // discarding the others. The survivors are then normalized together.
  if (!schema.fields.empty()) {
    std::vector<transform::Operation> passing;
    for (const transform::Operation& op : ops) {
      Result<std::vector<transform::Operation>> one = transform::PrepareLLMOperations({op}, schema);
      if (!one) {
        out.problems.push_back(one.error().Text());
        continue;
      }
      passing.insert(passing.end(), one->begin(), one->end());
    }
    if (passing.empty()) return out;
    Result<transform::NormalizedPlan> plan = transform::NormalizeInteractivePlan(passing, schema);
    // If joint normalization fails, the individually valid operations are kept unnormalized
    // alongside the error, and output_fields stays empty.
    if (!plan) {
      out.problems.push_back(plan.error().Text());
      out.operations = std::move(passing);
      return out;
    }
    out.operations = std::move(plan->operations);
    out.output_fields = std::move(plan->keep);
    return out;
  }

  // Without a schema, keep_columns cannot be validated and is removed. The other operations go
  // through recipe preparation, and kNoSchema is always reported.
  std::erase_if(ops, [](const transform::Operation& op) { return op.type == "keep_columns"; });
  if (ops.empty()) {
    out.problems.push_back(kNoSchema);
    return out;
  }
  Result<std::vector<transform::Operation>> prepared = transform::PrepareRecipeOperations(ops);
  if (!prepared) {
    out.problems.push_back(prepared.error().Text());
    return out;
  }
  out.operations = std::move(*prepared);
  out.problems.push_back(kNoSchema);
  return out;
}

CompiledConversion CompileGeneratedConversion(const Engine* engine, std::string_view prompt,
                                              const llm::JobDraft& draft) {
  CompiledConversion out;
  // The draft's format wins, and the prompt is consulted only when the draft gives none. A null
  // engine skips the format check; a rejected format is cleared and explained.
  std::string format = DraftTrim(draft.output_format);
  if (format.empty()) format = InferOutputFormat(prompt);
  if (IsKeepFormat(format)) {
    format.clear();
  } else if (engine != nullptr) {
    if (Status ok = engine->CheckOutputFormat(format); !ok) {
      out.problems.push_back(ok.error().Text());
      format.clear();
    }
  }
  out.output_format = format;
  // CRS follows the same order: draft first, then an EPSG code from the prompt. When normalization
  // fails, target_crs keeps its default and the error text becomes a problem.
  std::string crs = DraftTrim(draft.target_crs);
  if (crs.empty()) crs = InferEPSG(prompt);
  if (Result<std::string> n = dataset::NormalizeCRS(crs)) {
    out.target_crs = *n;
  } else {
    out.problems.push_back(n.error().Text());
  }
  return out;
}

CompiledSchedule CompileGeneratedSchedule(std::string_view prompt, std::string_view default_zone,
                                          const llm::JobScheduleDraft& draft,
                                          timex::TimePoint now) {
  CompiledSchedule out;
  std::string zone = DraftTrim(draft.timezone);
  if (zone.empty()) zone = std::string(default_zone);
  // An unknown zone ends the step with a problem only: no schedule and no question.
  if (!KnownZone(zone)) {
    out.problems.push_back("Timezone is not a valid IANA identifier.");
    return out;
  }
  std::string kind = strx::Lower(strx::TrimSpace(draft.kind));
  // An "interval" kind is handed to NormalizeSchedule with an empty kind instead.
  if (kind == "interval") kind.clear();
  Schedule proposed;
  proposed.kind = kind;
  proposed.timezone = zone;
  proposed.minute = draft.minute;
  proposed.hour = draft.hour;
  proposed.weekday = draft.weekday;
  proposed.interval = draft.interval;
  // The draft's fields are tried first. If NormalizeSchedule rejects them, the schedule inferred
  // from the prompt in the same zone is tried.
  if (Result<Schedule> s = NormalizeSchedule(proposed, now)) {
    out.schedule = *s;
    return out;
  }
  if (std::optional<Schedule> inferred = InferSchedule(prompt, zone)) {
    if (Result<Schedule> s = NormalizeSchedule(*inferred, now)) {
      out.schedule = *s;
      return out;
    }
  }
  // With neither accepted, only the timezone is kept and the user is asked for the schedule.
  out.schedule.timezone = zone;
  out.questions.push_back(
      DraftQuestion("schedule", "Schedule", "Choose how often this Job should run."));
  return out;
}

WriteModeChoice CompileWriteMode(std::string_view prompt, std::string_view dest_type,
                                 const std::optional<llm::JobDestDraft>& draft) {
  // A draft mode counts only when the draft marks it specified and the prompt also names a mode;
  // then the draft's normalized mode wins. For a postgis destination, prompt "append rows" with
  // draft "overwrite" gives {"replace", true}, but prompt "load it" with draft "append" gives
  // undecided.
  std::optional<std::string> inferred = InferWriteMode(prompt, dest_type);
  if (draft) {
    const std::string mode = NormalizeWriteMode(dest_type, draft->write_mode);
    if (draft->write_mode_specified.value_or(false) && !mode.empty()) {
      if (inferred) return {mode, true};
      return {"", false};
    }
  }
  if (inferred) return {*inferred, true};
  return {"", false};
}

std::string CompileDestinationTarget(const destinations::View* dest,
                                     const std::optional<llm::JobDestDraft>& draft_part,
                                     const WriteModeChoice& mode,
                                     std::vector<UnresolvedField>& q) {
  // With no destination there is nothing to target, and no questions are added.
  if (!dest) return "{}";
  const llm::JobDestDraft d = draft_part.value_or(llm::JobDestDraft{});
  const std::string& t = dest->type;
  json target = json::object();
  // put trims the value, stores it only when non-empty, and reports whether it stored it. need
  // adds a question when put stores nothing.
  auto put = [&target](const char* key, const std::string& value) {
    std::string v = DraftTrim(value);
    if (!v.empty()) target[key] = v;
    return !v.empty();
  };
  auto need = [&](const char* key, const std::string& value, const char* field, const char* label,
                  const char* message) {
    if (!put(key, value)) q.push_back(DraftQuestion(field, label, message));
  };
  if (t == "postgis" || t == "sqlserver") {
    const bool pg = t == "postgis";
    std::string schema = DraftTrim(d.schema);
    // A blank schema defaults to "public" for PostGIS and "dbo" for SQL Server, so no schema
    // question is asked.
    target["schema"] = schema.empty() ? (pg ? "public" : "dbo") : schema;
    need("table", d.table, "table", "Table",
         pg ? "Enter the PostGIS table name." : "Enter the SQL Server table name.");
  } else if (t == "oracle") {
    put("schema", d.schema);
    need("table", d.table, "table", "Table", "Enter the Oracle table name.");
  } else if (t == "mysql") {
    need("table", d.table, "table", "Table", "Enter the MySQL table name.");
  } else if (t == "duckdb") {
    need("table", d.table, "table", "Table", "Enter the DuckDB table name.");
  } else if (t == "bigquery") {
    // A blank dataset falls back to the draft's schema.
    need("dataset", DraftTrim(d.dataset).empty() ? d.schema : d.dataset, "dataset", "Dataset",
         "Enter the BigQuery dataset.");
    need("table", d.table, "table", "Table", "Enter the BigQuery table name.");
  } else if (t == "snowflake") {
    need("database", d.dataset, "database", "Database", "Enter the Snowflake database.");
    need("schema", d.schema, "schema", "Schema", "Enter the Snowflake schema.");
    need("table", d.table, "table", "Table", "Enter the Snowflake table name.");
  } else if (t == "s3") {
    need("key", d.key, "key", "Object key", "Enter the S3 object key.");
  } else if (t == "azureblob") {
    need("blob", d.key, "blob", "Blob path", "Enter the Azure blob path.");
  } else if (t == "sftp") {
    need("remote_path", d.remote_path, "remote_path", "Remote path", "Enter the SFTP remote path.");
  } else if (t == "geoserver") {
    // These three settings are always fixed for GeoServer targets. The store falls back to the
    // layer name, so a store question is asked only when both are blank.
    target["collision_mode"] = "fail";
    target["publish_as"] = "vector";
    target["store_mode"] = "new";
    need("workspace", d.workspace, "workspace", "Workspace", "Choose a GeoServer workspace.");
    const bool has_store = put("store", DraftTrim(d.store).empty() ? d.layer : d.store);
    need("layer", d.layer, "layer", "Layer name", "Enter the GeoServer layer name.");
    if (!has_store) {
      q.push_back(DraftQuestion("store", "Store name", "Enter the GeoServer store name."));
    }
    put("source_layer", d.source_layer);
  } else if (t == "geonode") {
    std::string perm = DraftTrim(d.permission_mode);
    // The permission defaults to "private". A blank resource name is derived from the title
    // through DefaultName, and only a missing title is asked for.
    target["permission_mode"] = perm.empty() ? "private" : perm;
    const bool has_title = put("title", d.title);
    std::string resource = DraftTrim(d.resource_name);
    if (resource.empty() && has_title) {
      resource = geoserverclient::DefaultName(DraftTrim(d.title));
    }
    put("resource_name", resource);
    put("category_id", d.category_id);
    put("source_layer", d.source_layer);
    if (!has_title) {
      q.push_back(DraftQuestion("title", "Title", "Enter the GeoNode dataset title."));
    }
  } else if (t == "hub") {
    q.push_back(DraftQuestion("hub_folder", "Folder", "Choose the Hub folder."));
    q.push_back(UnresolvedField{"hub_mode", "Mode", {"create", "new_version"},
                                "Choose Create dataset or New version."});
    q.push_back(DraftQuestion("hub_dataset", "Dataset", "Choose or name the Hub dataset."));
    return "{}";
  } else {
    q.push_back(DraftQuestion("destination", "Destination",
                              "This destination type cannot be used in a Job."));
    return "{}";
  }
  // Only kinds with allowed modes take a write_mode. It is written when decided and non-empty;
  // otherwise the user is asked to choose among that kind's modes.
  if (std::vector<std::string> modes = KindWriteModes(t); !modes.empty()) {
    if (mode.decided && !mode.mode.empty()) {
      target["write_mode"] = mode.mode;
    } else {
      q.push_back(WriteModeQuestion(modes));
    }
  }
  return jsonx::Marshal(target).value_or("{}");
}

}  // namespace mirelo::pipelines
