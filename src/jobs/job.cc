/*
 * Converts job records to and from nlohmann JSON. JobMembers builds one ordered member list that
 * both JobToJSON and JobFileText serialise, so the stored record and the file text carry the same
 * members. JobFromJSON reads them back through jsonx::FindFold and the small Get helpers, turning
 * any type mismatch or parse failure into an error result. RequestToJSON and RequestFromJSON
 * handle the conversion request on its own, and PublicJSON and DatasetOf derive the API view and
 * the dataset view from a record.
 */
#include "jobs/job.h"

#include <nlohmann/json.hpp>

#include "jsonx/marshal.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

using json = nlohmann::json;

// Readers that throw json::type_error on a mismatch; the callers turn the
// exception into an error.
template <class T>
void Get(const json& obj, const char* key, T* out) {
  // A missing or null key leaves *out at its default, so records without a field still load.
  const json* v = jsonx::FindFold(obj, key);
  if (v != nullptr && !v->is_null()) *out = v->get<T>();
}

template <class T>
void GetOpt(const json& obj, const char* key, std::optional<T>* out) {
  const json* v = jsonx::FindFold(obj, key);
  if (v != nullptr && !v->is_null()) *out = v->get<T>();
}

std::string RawText(const json& obj, const char* key) {
  const json* v = jsonx::FindFold(obj, key);
  // Nested values are kept as text: {"configuration":{"a":1}} becomes the string {"a":1}, and a
  // missing or null value gives the empty string.
  if (v == nullptr || v->is_null()) return "";
  return v->dump();
}

json Raw(const std::string& text) {
  if (text.empty()) return nullptr;
  // Parsing without exceptions turns malformed stored text into null, so a bad ai_import or
  // operations string is skipped rather than failing the write.
  json j = json::parse(text, nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

std::vector<gdal::Issue> IssuesFrom(const json& obj, const char* key) {
  std::vector<gdal::Issue> out;
  const json* v = jsonx::FindFold(obj, key);
  if (v == nullptr || v->is_null()) return out;
  // get_ref throws type_error when the value is not an array, and the callers' catch turns that
  // into an error.
  for (const auto& item : v->get_ref<const json::array_t&>()) out.push_back(gdal::IssueFromJSON(item));
  return out;
}

encerr::Error ErrorFrom(const json& j) {
  std::string code, message;
  Get(j, "code", &code);
  Get(j, "message", &message);
  // Details are passed on only when they form a non-empty object; any other details value is
  // dropped.
  if (const json* d = jsonx::FindFold(j, "details"); d != nullptr && d->is_object() &&
                                                     !d->empty()) {
    return encerr::Error::New(code, message, *d);
  }
  return encerr::Error::New(code, message);
}

destination::Spec SpecFrom(const json& j) {
  destination::Spec s;
  Get(j, "type", &s.type);
  Get(j, "destination_id", &s.destination_id);
  s.configuration = RawText(j, "configuration");
  return s;
}

timex::TimePoint TimeFrom(const json& obj, const char* key) {
  std::string text;
  Get(obj, key, &text);
  // A missing or empty time gives the default time point; an unparseable one throws with the key
  // name, giving a record error such as "job record: created_at: ...".
  if (text.empty()) return {};
  auto t = timex::Parse(text);
  if (!t) throw std::runtime_error(std::string(key) + ": " + t.error().Text());
  return *t;
}

json OutputToJSON(const Output& o) {
  // All three fields are written even when empty or zero.
  return json{{"filename", o.filename}, {"format", o.format}, {"size", o.size}};
}

}  // namespace

bool WorkspaceTransform::Empty() const {
  // layers are not considered, so a transform that only picks layers counts as empty; a present
  // but empty keep_columns does not count as empty.
  if (!sql.empty() || keep_columns.has_value()) return false;
  // A Python transform with a filename but an empty script counts as empty.
  if (python && !python->script.empty()) return false;
  json ops = Raw(operations);
  // Operations count only if the text parses as an array holding an object whose type is a
  // non-blank string; [{"type":" "}, {}] is empty, and unparseable text counts as no operations.
  if (ops.is_array()) {
    for (const auto& op : ops) {
      const json* t = op.is_object() ? jsonx::FindFold(op, "type") : nullptr;
      if (t != nullptr && t->is_string()) {
        if (!strx::TrimSpace(t->get_ref<const std::string&>()).empty()) return false;
      }
    }
  }
  return true;
}

std::string Job::DatasetType() const {
  return inspection ? inspection->dataset_type : std::string();
}

json RequestToJSON(const ConvertRequest& r) {
  json j = json::object();
  if (!r.output_format.empty()) j["output_format"] = r.output_format;
  if (!r.target_crs.empty()) j["target_crs"] = r.target_crs;
  if (!r.layers.empty()) j["layers"] = r.layers;
  // keep_columns is written whenever present, so an empty list survives the round trip and still
  // keeps no column.
  if (r.keep_columns) j["keep_columns"] = *r.keep_columns;
  // Operations text that does not parse, or parses to an empty array, is left out.
  if (json ops = Raw(r.operations); ops.is_array() && !ops.empty()) j["operations"] = ops;
  if (!r.sql.empty()) j["sql"] = r.sql;
  if (r.destination) j["destination"] = destination::SpecToJSON(*r.destination);
  return j;
}

Result<ConvertRequest> RequestFromJSON(const json& value) {
  ConvertRequest r;
  // A null value yields a default request, not an error.
  if (value.is_null()) return r;
  try {
    if (!value.is_object()) throw std::runtime_error("not an object");
    Get(value, "output_format", &r.output_format);
    Get(value, "target_crs", &r.target_crs);
    Get(value, "layers", &r.layers);
    GetOpt(value, "keep_columns", &r.keep_columns);
    if (const json* ops = jsonx::FindFold(value, "operations"); ops != nullptr &&
                                                               !ops->is_null()) {
      if (!ops->is_array()) throw std::runtime_error("operations must be a list");
      // The array is stored back as compact text, so RequestToJSON re-emits the same array.
      r.operations = ops->dump();
    }
    Get(value, "sql", &r.sql);
    if (const json* d = jsonx::FindFold(value, "destination"); d != nullptr && !d->is_null()) {
      auto spec = destination::SpecFromJSON(*d);
      // A destination error is returned exactly as SpecFromJSON reported it.
      if (!spec) return Fail(spec.error());
      r.destination = *spec;
    }
  } catch (const std::exception&) {
    // Any thrown type mismatch loses its detail and becomes the generic invalid_parameter error.
    return Fail(encerr::Error::New("invalid_parameter", "The conversion request is not valid."));
  }
  return r;
}

namespace {

// Top-level members in insertion order.
struct Ordered {
  std::vector<std::pair<std::string, json>> kv;
  // Each call appends, so a repeated key would appear twice; JobMembers writes each key at most
  // once.
  json& operator[](const char* key) {
    kv.emplace_back(key, json());
    return kv.back().second;
  }
};

Ordered JobMembers(const Job& job) {
  Ordered j;
  j["id"] = job.id;
  j["created_at"] = timex::Format(job.created_at);
  j["updated_at"] = timex::Format(job.updated_at);
  j["status"] = job.status;
  if (!job.operation.empty()) j["operation"] = job.operation;
  if (job.input) j["input"] = dataset::InfoToJSON(*job.input);
  if (job.inspection) j["inspection"] = gdal::ToJSON(*job.inspection);
  if (job.request) j["request"] = RequestToJSON(*job.request);
  if (job.output) j["output"] = OutputToJSON(*job.output);
  if (!job.warnings.empty()) {
    json w = json::array();
    for (const auto& i : job.warnings) w.push_back(gdal::ToJSON(i));
    j["warnings"] = w;
  }
  if (job.error) j["error"] = encerr::ToJSON(*job.error);
  if (!job.dir.empty()) j["dir"] = job.dir;
  if (!job.upload_path.empty()) j["upload_path"] = job.upload_path;
  if (!job.source_path.empty()) j["source_path"] = job.source_path;
  if (!job.output_path.empty()) j["output_path"] = job.output_path;
  json origin = dataset::OriginToJSON(job.origin);
  // origin is always written, with kind forced to "" when OriginToJSON leaves it out.
  if (!origin.contains("kind")) origin["kind"] = "";
  j["origin"] = origin;
  // ai_import is written only when its text parses; unparseable text is dropped from the file.
  if (json ai = Raw(job.ai_import); !ai.is_null()) j["ai_import"] = ai;
  // preprocess is written as an object even when every field inside it is empty.
  if (job.preprocess) {
    json p = json::object();
    if (!job.preprocess->filename.empty()) p["filename"] = job.preprocess->filename;
    if (!job.preprocess->stdout_text.empty()) p["stdout"] = job.preprocess->stdout_text;
    if (!job.preprocess->stderr_text.empty()) p["stderr"] = job.preprocess->stderr_text;
    if (job.preprocess->duration_ms != 0) p["duration_ms"] = job.preprocess->duration_ms;
    j["preprocess"] = p;
  }
  if (!job.owner_user_id.empty()) j["owner_user_id"] = job.owner_user_id;
  if (!job.anon_session_hash.empty()) j["anon_session_hash"] = job.anon_session_hash;
  if (job.destination) j["destination"] = destination::SpecToJSON(*job.destination);
  if (job.delivery) j["delivery"] = destination::ResultToJSON(*job.delivery);
  if (job.destination_error) j["destination_error"] = encerr::ToJSON(*job.destination_error);
  if (!job.preview_crs.empty()) j["preview_crs"] = job.preview_crs;
  if (job.workspace_transform) {
    const auto& t = *job.workspace_transform;
    json w = json::object();
    if (!t.layers.empty()) w["layers"] = t.layers;
    if (t.keep_columns) w["keep_columns"] = *t.keep_columns;
    if (json ops = Raw(t.operations); ops.is_array() && !ops.empty()) w["operations"] = ops;
    if (!t.sql.empty()) w["sql"] = t.sql;
    if (t.python) w["python"] = json{{"script", t.python->script}, {"filename", t.python->filename}};
    j["workspace_transform"] = w;
  }
  return j;
}

}  // namespace

json JobToJSON(const Job& job) {
  json out = json::object();
  // json keeps object keys sorted, so this view loses the insertion order that JobFileText keeps.
  for (auto& [k, v] : JobMembers(job).kv) out[k] = std::move(v);
  return out;
}

std::string JobFileText(const Job& job) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Dumping and reparsing into ordered_json keeps the top-level order; nested objects keep the
  // sorted order that json gave them.
  for (auto& [k, v] : JobMembers(job).kv) out[k] = nlohmann::ordered_json::parse(v.dump());
  return out.dump(2);
}

Result<Job> JobFromJSON(const json& v) {
  Job job;
  try {
    // Keys missing from the record keep the Job defaults, including fresh mu and op_mu mutexes.
    if (!v.is_object()) throw std::runtime_error("not an object");
    Get(v, "id", &job.id);
    job.created_at = TimeFrom(v, "created_at");
    job.updated_at = TimeFrom(v, "updated_at");
    Get(v, "status", &job.status);
    Get(v, "operation", &job.operation);
    if (const json* in = jsonx::FindFold(v, "input"); in != nullptr && !in->is_null()) {
      auto info = dataset::InfoFromJSON(*in);
      // Errors from the nested readers are returned as they are; only thrown exceptions get the
      // "job record:" prefix.
      if (!info) return Fail(info.error());
      job.input = *info;
    }
    if (const json* in = jsonx::FindFold(v, "inspection"); in != nullptr && !in->is_null()) {
      auto insp = gdal::InspectionFromJSON(*in);
      if (!insp) return Fail(insp.error());
      job.inspection = std::move(*insp);
    }
    if (const json* r = jsonx::FindFold(v, "request"); r != nullptr && !r->is_null()) {
      auto req = RequestFromJSON(*r);
      if (!req) return Fail(req.error());
      job.request = std::move(*req);
    }
    if (const json* o = jsonx::FindFold(v, "output"); o != nullptr && !o->is_null()) {
      Output out;
      Get(*o, "filename", &out.filename);
      Get(*o, "format", &out.format);
      Get(*o, "size", &out.size);
      job.output = out;
    }
    job.warnings = IssuesFrom(v, "warnings");
    if (const json* e = jsonx::FindFold(v, "error"); e != nullptr && !e->is_null()) {
      job.error = ErrorFrom(*e);
    }
    Get(v, "dir", &job.dir);
    Get(v, "upload_path", &job.upload_path);
    Get(v, "source_path", &job.source_path);
    Get(v, "output_path", &job.output_path);
    if (const json* o = jsonx::FindFold(v, "origin"); o != nullptr && !o->is_null()) {
      auto origin = dataset::OriginFromJSON(*o);
      if (!origin) return Fail(origin.error());
      job.origin = *origin;
    }
    // ai_import is kept as the compact dump of the stored value.
    job.ai_import = RawText(v, "ai_import");
    if (const json* p = jsonx::FindFold(v, "preprocess"); p != nullptr && !p->is_null()) {
      PreprocessRun run;
      Get(*p, "filename", &run.filename);
      Get(*p, "stdout", &run.stdout_text);
      Get(*p, "stderr", &run.stderr_text);
      Get(*p, "duration_ms", &run.duration_ms);
      job.preprocess = run;
    }
    Get(v, "owner_user_id", &job.owner_user_id);
    Get(v, "anon_session_hash", &job.anon_session_hash);
    if (const json* d = jsonx::FindFold(v, "destination"); d != nullptr && !d->is_null()) {
      // Read field by field here, with its configuration kept as raw JSON text, unlike the
      // request's destination, which goes through destination::SpecFromJSON.
      job.destination = SpecFrom(*d);
    }
    if (const json* d = jsonx::FindFold(v, "delivery"); d != nullptr && !d->is_null()) {
      auto res = destination::ResultFromJSON(*d);
      if (!res) return Fail(res.error());
      job.delivery = *res;
    }
    if (const json* e = jsonx::FindFold(v, "destination_error"); e != nullptr && !e->is_null()) {
      job.destination_error = ErrorFrom(*e);
    }
    Get(v, "preview_crs", &job.preview_crs);
    if (const json* w = jsonx::FindFold(v, "workspace_transform"); w != nullptr && !w->is_null()) {
      WorkspaceTransform t;
      Get(*w, "layers", &t.layers);
      GetOpt(*w, "keep_columns", &t.keep_columns);
      if (const json* ops = jsonx::FindFold(*w, "operations"); ops != nullptr && !ops->is_null()) {
        t.operations = ops->dump();
      }
      Get(*w, "sql", &t.sql);
      if (const json* p = jsonx::FindFold(*w, "python"); p != nullptr && !p->is_null()) {
        PythonTransform py;
        Get(*p, "script", &py.script);
        Get(*p, "filename", &py.filename);
        t.python = py;
      }
      job.workspace_transform = t;
    }
  } catch (const std::exception& e) {
    return Fail(encerr::Error(std::string("job record: ") + e.what()));
  }
  return job;
}

json PublicJSON(const Job& job) {
  // dir, the paths, owner_user_id, anon_session_hash and workspace_transform are never written to
  // this view.
  json j = json::object();
  j["id"] = job.id;
  j["created_at"] = timex::Format(job.created_at);
  j["status"] = job.status;
  if (!job.operation.empty()) j["operation"] = job.operation;
  const gdal::Inspection* in = job.inspection ? &*job.inspection : nullptr;
  if (in != nullptr && !in->dataset_type.empty()) j["dataset_type"] = in->dataset_type;
  std::string filename, format;
  int64_t size = 0;
  if (job.input) {
    filename = job.input->filename;
    size = job.input->size;
    format = job.input->format;
  }
  // Filename, size and format from the input are overwritten by the inspection when one exists,
  // even with empty values: input a.zip with inspection a.shp shows a.shp.
  if (in != nullptr) {
    filename = in->filename;
    size = in->size;
    format = in->format;
  }
  if (!filename.empty()) j["filename"] = filename;
  if (size != 0) j["size"] = size;
  if (!format.empty()) j["format"] = format;
  if (in != nullptr) {
    json ij = gdal::ToJSON(*in);
    // Only these inspection keys are copied to the top level, skipping nulls and empty strings;
    // other inspection members are not shown.
    for (const char* key : {"driver", "layers", "width", "height", "band_count", "bands", "crs",
                            "epsg", "extent", "pixel_size", "geotransform", "tiled",
                            "block_size", "compression", "layout", "cog", "overview_count",
                            "wgs84_extent"}) {
      auto it = ij.find(key);
      if (it == ij.end() || it->is_null()) continue;
      if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
      j[key] = *it;
    }
  }
  // The inspection's warnings win when it has any; otherwise the job-level warnings are shown.
  const std::vector<gdal::Issue>& warnings =
      (in != nullptr && !in->warnings.empty()) ? in->warnings : job.warnings;
  if (!warnings.empty()) {
    json w = json::array();
    for (const auto& i : warnings) w.push_back(gdal::ToJSON(i));
    j["warnings"] = w;
  }
  if (job.request) {
    ConvertRequest r = *job.request;
    // The request's destination passes through destination::Public before it is output.
    if (r.destination) r.destination = destination::Public(&*r.destination);
    json rj = RequestToJSON(r);
    if (!rj.empty()) j["request"] = rj;
  }
  if (job.output) j["output"] = OutputToJSON(*job.output);
  // One error is shown: the job error if set, otherwise the destination error, which is also
  // written under its own key below.
  if (job.error) {
    j["error"] = encerr::ToJSON(*job.error);
  } else if (job.destination_error) {
    j["error"] = encerr::ToJSON(*job.destination_error);
  }
  // download_url appears only for a completed job that has an output.
  if (job.status == kStatusCompleted && job.output) {
    j["download_url"] = "/api/v1/jobs/" + job.id + "/download";
  }
  // origin is always present; an origin without a kind is shown as an empty kind only.
  if (!job.origin.kind.empty()) {
    j["origin"] = dataset::OriginToJSON(job.origin.Public());
  } else {
    j["origin"] = json{{"kind", ""}};
  }
  // ai_import is shown only when it parses to an object, and its plan member is removed.
  if (json ai = Raw(job.ai_import); ai.is_object()) {
    ai.erase("plan");
    j["ai_import"] = ai;
  }
  // preview_url appears for every inspected job, whatever its status.
  if (in != nullptr) j["preview_url"] = "/api/v1/jobs/" + job.id + "/preview";
  if (job.preprocess) {
    json p = json::object();
    if (!job.preprocess->filename.empty()) p["filename"] = job.preprocess->filename;
    if (!job.preprocess->stdout_text.empty()) p["stdout"] = job.preprocess->stdout_text;
    if (!job.preprocess->stderr_text.empty()) p["stderr"] = job.preprocess->stderr_text;
    if (job.preprocess->duration_ms != 0) p["duration_ms"] = job.preprocess->duration_ms;
    j["preprocess"] = p;
  }
  if (job.destination) {
    // The destination is shown only when destination::Public returns a value.
    if (auto pub = destination::Public(&*job.destination)) {
      j["destination"] = destination::SpecToJSON(*pub);
    }
  }
  if (job.delivery) j["delivery"] = destination::ResultToJSON(*job.delivery);
  if (job.destination_error) j["destination_error"] = encerr::ToJSON(*job.destination_error);
  if (!job.preview_crs.empty()) j["preview_crs"] = job.preview_crs;
  return j;
}

dataset::Dataset DatasetOf(const Job& job) {
  dataset::Dataset d;
  d.job_id = job.id;
  d.origin = job.origin;
  // The inspection's dataset type is used even when empty; the input's kind is used only when
  // there is no inspection.
  if (job.inspection) {
    d.kind = job.inspection->dataset_type;
  } else if (job.input) {
    d.kind = job.input->kind;
  }
  d.path = job.source_path;
  return d;
}

}  // namespace mirelo::jobs
