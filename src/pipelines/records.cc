/*
 * Turns Job, Run and notice records into nlohmann JSON objects and reads definitions, snapshots,
 * results, attempts and errors back. Writers leave out empty text, zero counts and absent
 * optionals, and nest raw JSON text as parsed values. The readers below treat a missing or null
 * member as "keep the default" and fail on a wrong type. Because of this, most omitted fields
 * round-trip to the same default. The file also holds the ID, duration, outcome and error-code
 * helpers that the records use.
 */
#include "pipelines/records.h"

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "jsonx/marshal.h"
#include "strx/ascii.h"

namespace mirelo::pipelines {

using nlohmann::json;

namespace {

// Member readers: absent or null leaves the target as it is; any other
// type than the expected one is an error.
Status ReadText(const json& v, std::string_view key, std::string* out) {
  // FindFold looks the key up without regard to case, so "Name" fills the same field as "name".
  const json* m = jsonx::FindFold(v, key);
  if (m == nullptr || m->is_null()) return Ok();
  // The message names the key, for example "json: name is not a string"; callers decide which
  // coded error to show.
  if (!m->is_string()) return Fail("json: " + std::string(key) + " is not a string");
  *out = m->get<std::string>();
  return Ok();
}

Status ReadBool(const json& v, std::string_view key, bool* out) {
  const json* m = jsonx::FindFold(v, key);
  if (m == nullptr || m->is_null()) return Ok();
  if (!m->is_boolean()) return Fail("json: " + std::string(key) + " is not a boolean");
  *out = m->get<bool>();
  return Ok();
}

Status ReadOptBool(const json& v, std::string_view key, std::optional<bool>* out) {
  const json* m = jsonx::FindFold(v, key);
  if (m == nullptr || m->is_null()) return Ok();
  if (!m->is_boolean()) return Fail("json: " + std::string(key) + " is not a boolean");
  *out = m->get<bool>();
  return Ok();
}

Status ReadInt(const json& v, std::string_view key, int64_t* out) {
  const json* m = jsonx::FindFold(v, key);
  if (m == nullptr || m->is_null()) return Ok();
  // An integer number is taken as is.
  if (m->is_number_integer()) {
    *out = m->get<int64_t>();
    return Ok();
  }
  // A float is accepted only when it holds a whole value: 3.0 reads as 3, while 2.5 falls through
  // to the error.
  if (m->is_number_float()) {
    const double d = m->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) {
      *out = static_cast<int64_t>(d);
      return Ok();
    }
  }
  return Fail("json: " + std::string(key) + " is not an integer");
}

// Presence is checked here first so that an absent or null member leaves the optional empty
// instead of setting it to 0; ReadInt then applies the type rules.
Status ReadOptInt(const json& v, std::string_view key, std::optional<int64_t>* out) {
  const json* m = jsonx::FindFold(v, key);
  if (m == nullptr || m->is_null()) return Ok();
  int64_t n = 0;
  MIRELO_RETURN_IF_ERROR(ReadInt(v, key, &n));
  *out = n;
  return Ok();
}

Status ReadTextList(const json& v, std::string_view key,
                    std::optional<std::vector<std::string>>* out) {
  const json* m = jsonx::FindFold(v, key);
  if (m == nullptr || m->is_null()) return Ok();
  if (!m->is_array()) return Fail("json: " + std::string(key) + " is not a list");
  std::vector<std::string> list;
  // The list is built apart from out, so the first non-string element fails the read and leaves
  // out unchanged.
  for (const json& e : *m) {
    if (!e.is_string()) return Fail("json: " + std::string(key) + " holds a non-string");
    list.push_back(e.get<std::string>());
  }
  *out = std::move(list);
  return Ok();
}

// A raw JSON member as the text of its value; absent gives empty text.
void ReadRaw(const json& v, std::string_view key, std::string* out) {
  // Unlike the other readers, a null member is not skipped here; it is marshalled like any other
  // value. A marshal failure yields empty text, which means none.
  const json* m = jsonx::FindFold(v, key);
  if (m == nullptr) return;
  *out = jsonx::Marshal(*m).value_or("");
}

Status ReadOps(const json& v, std::string_view key, std::vector<transform::Operation>* out) {
  const json* m = jsonx::FindFold(v, key);
  if (m == nullptr || m->is_null()) return Ok();
  // Parsing the operation list is left to the transform module, and its error is returned as is.
  MIRELO_ASSIGN_OR_RETURN(*out, transform::OperationsFromJSON(*m));
  return Ok();
}

// The time is read as text first, so a non-string fails as text. An empty string counts as absent,
// and any other text must parse as a time or the read fails.
Status ReadTime(const json& v, std::string_view key, std::optional<timex::TimePoint>* out) {
  std::string text;
  MIRELO_RETURN_IF_ERROR(ReadText(v, key, &text));
  if (text.empty()) return Ok();
  MIRELO_ASSIGN_OR_RETURN(timex::TimePoint t, timex::Parse(text));
  *out = t;
  return Ok();
}

// Writes a raw JSON text as its value; an empty or unparsable text is
// left out.
void PutRaw(json& j, const char* key, const std::string& raw) {
  if (raw.empty()) return;
  // Parsing with exceptions off marks bad text as discarded instead of throwing. The value is then
  // stored as nested JSON, not as a quoted string.
  json parsed = json::parse(raw, nullptr, false);
  if (!parsed.is_discarded()) j[key] = std::move(parsed);
}

void PutText(json& j, const char* key, const std::string& text) {
  // An empty string is left out, and ReadText on the way back then keeps the field's default empty
  // value.
  if (!text.empty()) j[key] = text;
}

json OutputFieldsJSON(const std::vector<std::string>& fields) {
  json a = json::array();
  for (const std::string& f : fields) a.push_back(f);
  return a;
}

}  // namespace

// The kind is trimmed and lower-cased before the compare: " SYNC " gives "sync", while "",
// "convert" or any unknown kind gives "convert".
std::string NormalizeKind(std::string_view kind) {
  return strx::Lower(strx::TrimSpace(kind)) == kKindSync ? kKindSync : kKindConvert;
}

bool ValidID(std::string_view id) { return codec::IsHexID(id); }

Result<std::string> NewID() {
  Result<std::string> id = codec::RandomHex(16);
  // A random-source failure is wrapped as an internal error.
  if (!id) return Fail(encerr::WrapInternal(id.error()));
  return id;
}

std::optional<int64_t> DurationMS(const std::optional<timex::TimePoint>& start,
                                  const std::optional<timex::TimePoint>& finish) {
  if (!start || !finish) return std::nullopt;
  // duration_cast truncates, so 1.9995 seconds gives 1999. A finish before the start gives 0, not
  // a negative count.
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(*finish - *start).count();
  return ms < 0 ? 0 : ms;
}

std::string RunOutcome(const Run& run) {
  // A blank outcome, such as "  ", falls through. A failed Run without an outcome then reports
  // "failed", and any other status reports "".
  if (run.result && !strx::IsBlank(run.result->outcome)) return run.result->outcome;
  if (run.status == kRunFailed) return kRunFailed;
  return "";
}

// The duration is worked out from the start and finish times, not copied from run.duration_ms.
RunSummary Summarize(const Run& run) {
  return RunSummary{.id = run.id,
                    .status = run.status,
                    .trigger = run.trigger,
                    .outcome = RunOutcome(run),
                    .queued_at = run.queued_at,
                    .started_at = run.started_at,
                    .finished_at = run.finished_at,
                    .duration_ms = DurationMS(run.started_at, run.finished_at)};
}

encerr::Error JobNotFound() { return encerr::Error::New("pipeline_not_found", "Job not found."); }
encerr::Error InvalidParameter(std::string message) {
  return encerr::Error::New("invalid_parameter", std::move(message));
}
encerr::Error RunNotFound() { return encerr::Error::New("run_not_found", "Run not found."); }

// kind, timezone and minute are always written. hour is written only when set, weekday only when
// not empty, and interval only when not zero. The matching defaults in ScheduleFromJSON restore
// each omitted field.
json ScheduleToJSON(const Schedule& s) {
  json j = {{"kind", s.kind}, {"timezone", s.timezone}, {"minute", s.minute}};
  if (s.hour) j["hour"] = *s.hour;
  PutText(j, "weekday", s.weekday);
  if (s.interval != 0) j["interval"] = s.interval;
  return j;
}

// Both channels are always written with all three flags, even when disabled. Only the address and
// webhook_id are dropped when empty.
json NotificationsToJSON(const Notifications& n) {
  json email = {{"enabled", n.email.enabled},
                {"on_failure", n.email.on_failure},
                {"on_success", n.email.on_success}};
  PutText(email, "address", n.email.address);
  json hook = {{"enabled", n.webhook.enabled},
               {"on_failure", n.webhook.on_failure},
               {"on_success", n.webhook.on_success}};
  PutText(hook, "webhook_id", n.webhook.webhook_id);
  return {{"email", email}, {"webhook", hook}};
}

// Only switches that are set are written; all unset gives {}, which reads back as all stages
// included.
json StagesToJSON(const PipelineStages& p) {
  json j = json::object();
  if (p.transform) j["transform"] = *p.transform;
  if (p.convert) j["convert"] = *p.convert;
  if (p.python) j["python"] = *p.python;
  return j;
}

json RefToJSON(const Ref& r) { return {{"id", r.id}, {"name", r.name}, {"type", r.type}}; }

// outcome is left out when empty; queued_at is always written; the later times and the duration
// appear only when present.
json SummaryToJSON(const RunSummary& s) {
  json j = {{"id", s.id}, {"status", s.status}, {"trigger", s.trigger}};
  PutText(j, "outcome", s.outcome);
  j["queued_at"] = timex::Format(s.queued_at);
  if (s.started_at) j["started_at"] = timex::Format(*s.started_at);
  if (s.finished_at) j["finished_at"] = timex::Format(*s.finished_at);
  if (s.duration_ms) j["duration_ms"] = *s.duration_ms;
  return j;
}

// owner_user_id is never written. The derived source, destination, last_run and review members
// appear only when they have been filled.
json JobToJSON(const Job& job) {
  json j = {{"id", job.id}, {"name", job.name}};
  PutText(j, "description", job.description);
  j["enabled"] = job.enabled;
  j["kind"] = job.kind;
  j["created_at"] = timex::Format(job.created_at);
  j["updated_at"] = timex::Format(job.updated_at);
  j["source_id"] = job.source_id;
  PutRaw(j, "source_resource", job.source_resource);
  j["transform_mode"] = job.transform_mode;
  PutText(j, "recipe_id", job.recipe_id);
  PutText(j, "recipe_name", job.recipe_name);
  j["operations"] = transform::OperationsToJSON(job.operations);
  // operations is always an array in a Job's JSON: any non-array that the transform module returns
  // is replaced by [].
  if (!j["operations"].is_array()) j["operations"] = json::array();
  // An absent field list is left out, while an empty list is written as [], so the two stay
  // distinct.
  if (job.output_fields) j["output_fields"] = OutputFieldsJSON(*job.output_fields);
  // The SQL is stored under "sql", the same key that WriteInputFromJSON and SnapshotFromJSON read.
  PutText(j, "sql", job.transform_sql);
  PutText(j, "python_script", job.python_script);
  PutText(j, "python_filename", job.python_filename);
  j["output_format"] = job.output_format;
  PutText(j, "target_crs", job.target_crs);
  j["pipeline"] = StagesToJSON(job.pipeline);
  j["destination_id"] = job.destination_id;
  PutRaw(j, "destination_target", job.destination_target);
  j["schedule"] = ScheduleToJSON(job.schedule);
  j["notifications"] = NotificationsToJSON(job.notifications);
  if (job.next_run_at) j["next_run_at"] = timex::Format(*job.next_run_at);
  if (job.source) j["source"] = RefToJSON(*job.source);
  if (job.destination) j["destination"] = RefToJSON(*job.destination);
  if (job.last_run) j["last_run"] = SummaryToJSON(*job.last_run);
  if (job.review) j["review"] = ReviewToJSON(*job.review);
  return j;
}

// The seven main lines are always written, with transform as an array; python and write_mode
// appear only when not empty.
json ReviewToJSON(const Review& r) {
  json j = {{"source", r.source},
            {"schedule", r.schedule},
            {"timezone", r.timezone},
            {"transform", r.transform},
            {"output_fields", r.output_fields},
            {"conversion", r.conversion},
            {"destination", r.destination}};
  if (!r.python.empty()) j["python"] = r.python;
  if (!r.write_mode.empty()) j["write_mode"] = r.write_mode;
  return j;
}

json SnapshotToJSON(const Snapshot& s) {
  json j = {{"source_id", s.source_id}, {"source_name", s.source_name},
            {"source_type", s.source_type}};
  PutRaw(j, "source_resource", s.source_resource);
  PutText(j, "kind", s.kind);
  PutText(j, "transform_mode", s.transform_mode);
  PutText(j, "recipe_id", s.recipe_id);
  PutText(j, "recipe_name", s.recipe_name);
  // Unlike a Job, an empty operation list is written as null here; ReadOps reads null as absent,
  // so it comes back as an empty list.
  j["operations"] = s.operations.empty() ? json(nullptr) : transform::OperationsToJSON(s.operations);
  if (s.output_fields) j["output_fields"] = OutputFieldsJSON(*s.output_fields);
  PutText(j, "sql", s.transform_sql);
  PutText(j, "python_script", s.python_script);
  PutText(j, "python_filename", s.python_filename);
  j["output_format"] = s.output_format;
  PutText(j, "target_crs", s.target_crs);
  j["pipeline"] = StagesToJSON(s.pipeline);
  j["destination_id"] = s.destination_id;
  j["destination_name"] = s.destination_name;
  j["destination_type"] = s.destination_type;
  PutRaw(j, "destination_target", s.destination_target);
  return j;
}

json ResultToJSON(const RunResult& r) {
  json j = json::object();
  PutText(j, "filename", r.filename);
  PutText(j, "format", r.format);
  // A size of 0 is left out and reads back as 0 through ReadInt's default.
  if (r.size != 0) j["size"] = r.size;
  if (r.delivery) j["delivery"] = destination::ResultToJSON(*r.delivery);
  PutText(j, "outcome", r.outcome);
  PutText(j, "provider", r.provider);
  PutText(j, "project", r.project);
  PutText(j, "gpkg", r.gpkg);
  PutText(j, "direction", r.direction);
  PutText(j, "previous_change_token", r.previous_change_token);
  PutText(j, "change_token", r.change_token);
  return j;
}

json AttemptsToJSON(const std::vector<NotificationAttempt>& attempts) {
  json a = json::array();
  for (const NotificationAttempt& n : attempts) {
    json j = {{"channel", n.channel}, {"event", n.event},
              {"attempted_at", timex::Format(n.attempted_at)}, {"status", n.status}};
    // An http_status of 0 and an empty error are left out; both read back as those same defaults.
    if (n.http_status != 0) j["http_status"] = n.http_status;
    PutText(j, "error", n.error);
    a.push_back(std::move(j));
  }
  return a;
}

// The duration is derived from the start and finish times. owner_user_id, workspace_id and the
// stored duration_ms field are not written.
json RunToJSON(const Run& run) {
  json j = {{"id", run.id},         {"job_id", run.job_id}, {"trigger", run.trigger},
            {"status", run.status}, {"queued_at", timex::Format(run.queued_at)}};
  if (run.started_at) j["started_at"] = timex::Format(*run.started_at);
  if (run.finished_at) j["finished_at"] = timex::Format(*run.finished_at);
  if (std::optional<int64_t> d = DurationMS(run.started_at, run.finished_at)) j["duration_ms"] = *d;
  j["snapshot"] = SnapshotToJSON(run.snapshot);
  if (run.result) j["result"] = ResultToJSON(*run.result);
  if (run.error) j["error"] = encerr::ToJSON(*run.error);
  // An empty attempt list is left out; AttemptsFromJSON would read an absent or null list as
  // empty.
  if (!run.notifications.empty()) j["notifications"] = AttemptsToJSON(run.notifications);
  return j;
}

Result<Schedule> ScheduleFromJSON(const json& v) {
  Schedule s;
  // Null gives a default Schedule, while any other non-object fails; missing members keep their
  // defaults.
  if (v.is_null()) return s;
  if (!v.is_object()) return Fail("json: schedule is not an object");
  MIRELO_RETURN_IF_ERROR(ReadText(v, "kind", &s.kind));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "timezone", &s.timezone));
  MIRELO_RETURN_IF_ERROR(ReadInt(v, "minute", &s.minute));
  MIRELO_RETURN_IF_ERROR(ReadOptInt(v, "hour", &s.hour));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "weekday", &s.weekday));
  MIRELO_RETURN_IF_ERROR(ReadInt(v, "interval", &s.interval));
  return s;
}

Result<Notifications> NotificationsFromJSON(const json& v) {
  Notifications n;
  if (v.is_null()) return n;
  if (!v.is_object()) return Fail("json: notifications is not an object");
  // A missing or null channel keeps its default, which is disabled with both flags false.
  if (const json* e = jsonx::FindFold(v, "email"); e != nullptr && !e->is_null()) {
    if (!e->is_object()) return Fail("json: email is not an object");
    MIRELO_RETURN_IF_ERROR(ReadBool(*e, "enabled", &n.email.enabled));
    MIRELO_RETURN_IF_ERROR(ReadBool(*e, "on_failure", &n.email.on_failure));
    MIRELO_RETURN_IF_ERROR(ReadBool(*e, "on_success", &n.email.on_success));
    MIRELO_RETURN_IF_ERROR(ReadText(*e, "address", &n.email.address));
  }
  if (const json* w = jsonx::FindFold(v, "webhook"); w != nullptr && !w->is_null()) {
    if (!w->is_object()) return Fail("json: webhook is not an object");
    MIRELO_RETURN_IF_ERROR(ReadBool(*w, "enabled", &n.webhook.enabled));
    MIRELO_RETURN_IF_ERROR(ReadBool(*w, "on_failure", &n.webhook.on_failure));
    MIRELO_RETURN_IF_ERROR(ReadBool(*w, "on_success", &n.webhook.on_success));
    MIRELO_RETURN_IF_ERROR(ReadText(*w, "webhook_id", &n.webhook.webhook_id));
  }
  return n;
}

Result<PipelineStages> StagesFromJSON(const json& v) {
  PipelineStages p;
  if (v.is_null()) return p;
  if (!v.is_object()) return Fail("json: pipeline is not an object");
  // Optional reads keep an absent switch unset, so that stage stays included.
  MIRELO_RETURN_IF_ERROR(ReadOptBool(v, "transform", &p.transform));
  MIRELO_RETURN_IF_ERROR(ReadOptBool(v, "convert", &p.convert));
  MIRELO_RETURN_IF_ERROR(ReadOptBool(v, "python", &p.python));
  return p;
}

Result<Snapshot> SnapshotFromJSON(const json& v) {
  Snapshot s;
  if (v.is_null()) return s;
  if (!v.is_object()) return Fail("json: snapshot is not an object");
  MIRELO_RETURN_IF_ERROR(ReadText(v, "source_id", &s.source_id));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "source_name", &s.source_name));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "source_type", &s.source_type));
  ReadRaw(v, "source_resource", &s.source_resource);
  MIRELO_RETURN_IF_ERROR(ReadText(v, "kind", &s.kind));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "transform_mode", &s.transform_mode));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "recipe_id", &s.recipe_id));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "recipe_name", &s.recipe_name));
  MIRELO_RETURN_IF_ERROR(ReadOps(v, "operations", &s.operations));
  MIRELO_RETURN_IF_ERROR(ReadTextList(v, "output_fields", &s.output_fields));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "sql", &s.transform_sql));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "python_script", &s.python_script));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "python_filename", &s.python_filename));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "output_format", &s.output_format));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "target_crs", &s.target_crs));
  // A present pipeline member is handed to StagesFromJSON even when null, which returns the
  // default stages for null.
  if (const json* p = jsonx::FindFold(v, "pipeline"); p != nullptr) {
    MIRELO_ASSIGN_OR_RETURN(s.pipeline, StagesFromJSON(*p));
  }
  MIRELO_RETURN_IF_ERROR(ReadText(v, "destination_id", &s.destination_id));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "destination_name", &s.destination_name));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "destination_type", &s.destination_type));
  // The raw readers never fail; only typed members can end the read early.
  ReadRaw(v, "destination_target", &s.destination_target);
  return s;
}

Result<RunResult> ResultFromJSON(const json& v) {
  RunResult r;
  // Unlike the other object readers, null is not read as empty here and fails like any non-object.
  if (!v.is_object()) return Fail("json: result is not an object");
  MIRELO_RETURN_IF_ERROR(ReadText(v, "filename", &r.filename));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "format", &r.format));
  MIRELO_RETURN_IF_ERROR(ReadInt(v, "size", &r.size));
  if (const json* d = jsonx::FindFold(v, "delivery"); d != nullptr && !d->is_null()) {
    MIRELO_ASSIGN_OR_RETURN(destination::Result delivered, destination::ResultFromJSON(*d));
    r.delivery = std::move(delivered);
  }
  MIRELO_RETURN_IF_ERROR(ReadText(v, "outcome", &r.outcome));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "provider", &r.provider));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "project", &r.project));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "gpkg", &r.gpkg));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "direction", &r.direction));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "previous_change_token", &r.previous_change_token));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "change_token", &r.change_token));
  return r;
}

Result<std::vector<NotificationAttempt>> AttemptsFromJSON(const json& v) {
  std::vector<NotificationAttempt> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail("json: notifications is not a list");
  // The first bad element fails the whole list, and no attempts are returned.
  for (const json& e : v) {
    if (!e.is_object()) return Fail("json: attempt is not an object");
    NotificationAttempt a;
    MIRELO_RETURN_IF_ERROR(ReadText(e, "channel", &a.channel));
    MIRELO_RETURN_IF_ERROR(ReadText(e, "event", &a.event));
    std::optional<timex::TimePoint> at;
    MIRELO_RETURN_IF_ERROR(ReadTime(e, "attempted_at", &at));
    // A missing or empty attempted_at leaves the default, value-initialized time point.
    if (at) a.attempted_at = *at;
    MIRELO_RETURN_IF_ERROR(ReadText(e, "status", &a.status));
    MIRELO_RETURN_IF_ERROR(ReadInt(e, "http_status", &a.http_status));
    MIRELO_RETURN_IF_ERROR(ReadText(e, "error", &a.error));
    out.push_back(std::move(a));
  }
  return out;
}

Result<encerr::Error> ErrorFromJSON(const json& v) {
  if (!v.is_object()) return Fail("json: error is not an object");
  std::string code, message;
  // A missing code or message becomes empty text, not an error.
  MIRELO_RETURN_IF_ERROR(ReadText(v, "code", &code));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "message", &message));
  const json* details = jsonx::FindFold(v, "details");
  // details are kept only when they are a non-empty object; an empty object or any other type is
  // dropped.
  if (details != nullptr && details->is_object() && !details->empty()) {
    return encerr::Error::New(code, message, *details);
  }
  return encerr::Error::New(code, message);
}

Result<WriteInput> WriteInputFromJSON(const json& v) {
  WriteInput in;
  if (!v.is_object()) return Fail("json: a Job definition must be an object");
  MIRELO_RETURN_IF_ERROR(ReadText(v, "name", &in.name));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "description", &in.description));
  // enabled is optional, so a definition that leaves it out can be told apart from one that sets
  // false.
  MIRELO_RETURN_IF_ERROR(ReadOptBool(v, "enabled", &in.enabled));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "kind", &in.kind));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "source_id", &in.source_id));
  ReadRaw(v, "source_resource", &in.source_resource);
  MIRELO_RETURN_IF_ERROR(ReadText(v, "transform_mode", &in.transform_mode));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "recipe_id", &in.recipe_id));
  MIRELO_RETURN_IF_ERROR(ReadOps(v, "operations", &in.operations));
  MIRELO_RETURN_IF_ERROR(ReadTextList(v, "output_fields", &in.output_fields));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "sql", &in.transform_sql));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "python_script", &in.python_script));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "python_filename", &in.python_filename));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "output_format", &in.output_format));
  MIRELO_RETURN_IF_ERROR(ReadText(v, "target_crs", &in.target_crs));
  if (const json* p = jsonx::FindFold(v, "pipeline"); p != nullptr) {
    MIRELO_ASSIGN_OR_RETURN(in.pipeline, StagesFromJSON(*p));
  }
  MIRELO_RETURN_IF_ERROR(ReadText(v, "destination_id", &in.destination_id));
  ReadRaw(v, "destination_target", &in.destination_target);
  // Schedule and notifications are parsed only when present; otherwise WriteInput keeps its
  // default values.
  if (const json* s = jsonx::FindFold(v, "schedule"); s != nullptr) {
    MIRELO_ASSIGN_OR_RETURN(in.schedule, ScheduleFromJSON(*s));
  }
  if (const json* n = jsonx::FindFold(v, "notifications"); n != nullptr) {
    MIRELO_ASSIGN_OR_RETURN(in.notifications, NotificationsFromJSON(*n));
  }
  return in;
}

}  // namespace mirelo::pipelines
