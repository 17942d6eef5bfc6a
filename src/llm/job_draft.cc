/*
 * Writes the Job compile request as JSON text and reads the model's answer back into a JobDraft.
 * Encoding appends keys in a fixed order with hand-placed commas, quoting every text through
 * AppendString. Decoding walks one FieldReader over the answer in a fixed order. It opens a nested
 * reader for each of source, destination and schedule and copies any nested error into the outer
 * reader, which is checked once at the end. Any error there discards the whole draft.
 */
#include "llm/job_draft.h"

#include <nlohmann/json.hpp>

#include "jsonx/fields.h"
#include "jsonx/marshal.h"

namespace mirelo::llm {

using nlohmann::json;

namespace {

// Writes a quoted key and its colon; the caller adds the value and any separating comma.
void AppendKey(std::string& out, std::string_view key) {
  jsonx::AppendString(out, key);
  out += ':';
}

void AppendTexts(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    jsonx::AppendString(out, list[i]);
  }
  out += ']';
}

// Each item is written as id, name, type, then url only when url is non-empty; an empty list gives
// "[]".
void AppendCatalog(std::string& out, const std::vector<CatalogItem>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    AppendKey(out, "id");
    jsonx::AppendString(out, items[i].id);
    out += ',';
    AppendKey(out, "name");
    jsonx::AppendString(out, items[i].name);
    out += ',';
    AppendKey(out, "type");
    jsonx::AppendString(out, items[i].type);
    if (!items[i].url.empty()) {
      out += ',';
      AppendKey(out, "url");
      jsonx::AppendString(out, items[i].url);
    }
    out += '}';
  }
  out += ']';
}

// An absent member leaves d.source empty. The draft is filled in a local copy and stored only when
// every field read without error.
void ReadSource(jsonx::FieldReader& r, JobDraft& d) {
  const json* v = r.Member("source");
  if (v == nullptr) return;
  jsonx::FieldReader s(*v);
  JobSourceDraft src;
  s.Text("id", src.id)
      .Text("name", src.name)
      .Text("new_url", src.new_url)
      .Text("new_name", src.new_name)
      .Text("resource_key", src.resource_key)
      .Text("type", src.type);
  // On failure the nested error moves to the outer reader, which DecodeJobDraft checks at the end.
  if (!s.ok()) return r.Fail(s.error());
  d.source = std::move(src);
}

void ReadDestination(jsonx::FieldReader& r, JobDraft& d) {
  const json* v = r.Member("destination");
  if (v == nullptr) return;
  jsonx::FieldReader s(*v);
  JobDestDraft dst;
  s.Text("id", dst.id)
      .Text("name", dst.name)
      .Text("schema", dst.schema)
      .Text("dataset", dst.dataset)
      .Text("table", dst.table)
      .Text("key", dst.key)
      .Text("remote_path", dst.remote_path)
      .Text("workspace", dst.workspace)
      .Text("store", dst.store)
      .Text("layer", dst.layer)
      .Text("source_layer", dst.source_layer)
      .Text("title", dst.title)
      .Text("resource_name", dst.resource_name)
      .Text("category_id", dst.category_id)
      .Text("permission_mode", dst.permission_mode)
      .Text("write_mode", dst.write_mode)
      .Bool("write_mode_specified", dst.write_mode_specified);
  if (!s.ok()) return r.Fail(s.error());
  d.destination = std::move(dst);
}

// Unlike source and destination, the schedule is read straight into d.schedule, so a failed read
// leaves some fields set. That does no harm because DecodeJobDraft then returns the error instead
// of the draft.
void ReadSchedule(jsonx::FieldReader& r, JobDraft& d) {
  const json* v = r.Member("schedule");
  if (v == nullptr) return;
  jsonx::FieldReader s(*v);
  s.Text("kind", d.schedule.kind)
      .Text("timezone", d.schedule.timezone)
      .Int("minute", d.schedule.minute)
      .Int("hour", d.schedule.hour)
      .Text("weekday", d.schedule.weekday)
      .Int("interval", d.schedule.interval);
  if (!s.ok()) r.Fail(s.error());
}

}  // namespace

std::string EncodeJobCompileRequest(const JobCompileRequest& req) {
  // Keys go out in this order: prompt, default_timezone, sources, destinations,
  // supported_operations, schedule_kinds, output_formats_note. Every key is written even when its
  // value is empty.
  std::string out = "{";
  AppendKey(out, "prompt");
  jsonx::AppendString(out, req.prompt);
  out += ',';
  AppendKey(out, "default_timezone");
  jsonx::AppendString(out, req.default_timezone);
  out += ',';
  AppendKey(out, "sources");
  AppendCatalog(out, req.sources);
  out += ',';
  AppendKey(out, "destinations");
  AppendCatalog(out, req.destinations);
  out += ',';
  AppendKey(out, "supported_operations");
  AppendTexts(out, req.supported_operations);
  out += ',';
  AppendKey(out, "schedule_kinds");
  AppendTexts(out, req.schedule_kinds);
  out += ',';
  AppendKey(out, "output_formats_note");
  jsonx::AppendString(out, req.output_formats_note);
  out += '}';
  return out;
}

Result<JobDraft> DecodeJobDraft(std::string_view json_text) {
  // Without exceptions, an answer that cannot be parsed yields a discarded value, which is
  // reported before any field is read.
  json doc = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("model answer is not valid JSON");
  JobDraft d;
  jsonx::FieldReader r(doc);
  r.Text("name", d.name);
  ReadSource(r, d);
  ReadDestination(r, d);
  if (const json* ops = r.Member("operations")) {
    // transform::OperationsFromJSON decodes the list, and only its error text reaches the reader.
    Result<std::vector<transform::Operation>> list = transform::OperationsFromJSON(*ops);
    if (!list) {
      r.Fail(list.error().Text());
    } else {
      d.operations = std::move(*list);
    }
  }
  r.Texts("exclude_columns", d.exclude_columns)
      .Texts("keep_columns", d.keep_columns)
      .Text("output_format", d.output_format)
      .Text("target_crs", d.target_crs);
  ReadSchedule(r, d);
  r.Texts("unresolved", d.unresolved);
  // The reader is checked only here, so every read above is attempted before its error decides the
  // result.
  if (!r.ok()) return Fail(r.error());
  return d;
}

}  // namespace mirelo::llm
