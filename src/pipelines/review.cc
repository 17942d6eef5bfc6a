/*
 * Turns a Job record into the short review lines shown to its owner. BuildReview fills each field
 * of a Review: the source name with a hub or project suffix, the schedule summary, the destination
 * name with a target line, and the transform, conversion, output-field, Python and write-mode
 * lines. Sync Jobs return early after the source, destination and direction lines, so the later
 * fields keep whatever Review starts with. Destination details come from destination_target, read
 * as JSON through TargetObject and StringField. Blank, malformed or non-object text simply adds no
 * line rather than failing.
 */
#include "pipelines/review.h"

#include <nlohmann/json.hpp>

#include "hubclient/base_url.h"
#include "pipelines/schedule.h"
#include "source/hub.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::pipelines {

using nlohmann::json;

namespace {

std::string Trimmed(std::string_view s) { return std::string(strx::TrimUnicodeSpace(s)); }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The JSON object a raw member holds, or null when blank, "null", "{}" or
// not an object.
json TargetObject(std::string_view raw) {
  const std::string t = Trimmed(raw);
  if (t.empty() || t == "null" || t == "{}") return json();
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // maps to null like "{}" does; a webhook target of "{}" therefore adds no destination line.
  json v = json::parse(t, nullptr, /*allow_exceptions=*/false);
  return v.is_object() ? v : json();
}

std::string Capitalised(std::string s) {
  // Only an ASCII a–z first byte is raised: "append" becomes "Append", while a digit as in "5" or
  // a multi-byte first letter is left as it is.
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// a · b when both are set, else the two run together.
std::string Pair(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty()) return a + kReviewSep + b;
  return a + b;
}

// The capitalised write_mode follows the line after kReviewSep, so "public.roads" with "append"
// gives "public.roads · Append"; with no write_mode the line comes back unchanged.
std::string WithMode(std::string line, const json& target) {
  const std::string w = Capitalised(StringField(target, "write_mode"));
  if (!w.empty()) line += kReviewSep + w;
  return line;
}

std::string HubResourceSummary(std::string_view resource) {
  Result<source::HubResource> r = source::ParseHubResource(resource);
  if (!r) return {};
  const std::string v = hubclient::NormalizeVersion(r->version);
  // The normalised version "latest" reads "Latest"; any other value is prefixed, so version "3"
  // reads "v3".
  const std::string label = v == "latest" ? "Latest" : "v" + v;
  return r->dataset + kReviewSep + label;
}

std::string SQLLine(std::string_view raw) {
  std::string sql = Trimmed(raw);
  if (sql.empty()) return "SQL Transform";
  // Only the first line is kept, marked with " …": "SELECT *\nFROM t" gives "SELECT * …".
  if (size_t nl = sql.find_first_of("\r\n"); nl != std::string::npos) {
    sql = Trimmed(sql.substr(0, nl)) + " \u2026";
  }
  // Sizes are in bytes. Cutting at 77 and adding the three-byte ellipsis keeps the text within 80
  // bytes; with 76 ASCII bytes then "é", byte 77 is a continuation byte, so the cut backs off to
  // 76.
  if (sql.size() > 80) {
    // Back off to a UTF-8 boundary so the cut never splits a character.
    size_t cut = 77;
    while (cut > 0 && (static_cast<unsigned char>(sql[cut]) & 0xC0) == 0x80) --cut;
    sql = sql.substr(0, cut) + "\u2026";
  }
  return "SQL Transform: " + sql;
}

std::string NameOr(const std::optional<Ref>& ref, const std::string& id) {
  return ref && !ref->name.empty() ? ref->name : id;
}

}  // namespace

std::string StringField(const json& obj, std::string_view key) {
  // Non-objects give an empty string, so the null that TargetObject returns for a missing target
  // reads as if every key were unset.
  if (!obj.is_object()) return {};
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return Trimmed(it->get_ref<const std::string&>());
  // Numbers, booleans, arrays and objects are shown as their JSON text: write_mode 5 reads "5".
  return Trimmed(it->dump());
}

std::string OperationSummary(const transform::Operation& op) {
  const std::string& t = op.type;
  if (t == "drop_column") return "Remove column " + op.column;
  if (t == "filter_rows") {
    // The values list is used only from two entries up; one entry still shows the single value
    // field. Two values give "Filter rows: s in [a, b]".
    if (op.values.size() < 2) return "Filter rows: " + op.column + " " + op.op + " " + op.value;
    return "Filter rows: " + op.column + " " + op.op + " [" + Join(op.values, ", ") + "]";
  }
  if (t == "convert_type") return "Convert " + op.column + " to " + op.target_type;
  if (t == "replace_text") {
    if (op.replace.empty() && !op.find.empty()) return "Remove '" + op.find + "' from " + op.column;
    return "Replace '" + op.find + "' with '" + op.replace + "' in " + op.column;
  }
  if (t == "rename_column") return "Rename " + op.from + " \u2192 " + op.to;
  if (t == "compute_column") {
    std::string target = Trimmed(op.target_column);
    return "Compute " + (target.empty() ? std::string("?") : target) + " = " + op.expression;
  }
  if (t == "trim_whitespace") return "Trim whitespace in " + op.column;
  if (t.empty()) return "Unknown operation";
  return t;
}

std::vector<std::string> TransformSummaries(const std::vector<transform::Operation>& ops) {
  if (ops.empty()) return {"No transformations"};
  std::vector<std::string> out;
  out.reserve(ops.size());
  for (const transform::Operation& op : ops) out.push_back(OperationSummary(op));
  return out;
}

std::string ConversionSummary(std::string_view format, std::string_view crs) {
  std::string f = Trimmed(format), c = Trimmed(crs);
  return (f.empty() ? std::string("Keep source format") : f) + kReviewSep +
         (c.empty() ? std::string("Keep source CRS") : c);
}

std::string DestinationTargetSummary(const Job& job) {
  // No destination reference or no target object gives an empty string, and BuildReview then shows
  // the destination name alone.
  if (!job.destination) return {};
  const json t = TargetObject(job.destination_target);
  if (t.is_null()) return {};
  auto f = [&t](std::string_view k) { return StringField(t, k); };
  const std::string& type = job.destination->type;
  if (type == "s3") return WithMode(f("key"), t);
  if (type == "azureblob") {
    std::string blob = f("blob");
    return WithMode(blob.empty() ? f("key") : blob, t);
  }
  if (type == "sftp") return WithMode(f("remote_path"), t);
  if (type == "mysql" || type == "duckdb") return WithMode(f("table"), t);
  if (type == "postgis" || type == "sqlserver") {
    std::string schema = f("schema");
    if (schema.empty()) schema = type == "postgis" ? "public" : "dbo";
    return WithMode(schema + "." + f("table"), t);
  }
  if (type == "oracle" || type == "bigquery") {
    const std::string outer = f(type == "oracle" ? "schema" : "dataset");
    return WithMode(outer.empty() ? f("table") : outer + "." + f("table"), t);
  }
  if (type == "snowflake") {
    const std::string db = f("database"), schema = f("schema"), table = f("table");
    std::string line = table;
    // The database is shown only together with a schema; a database without a schema leaves the
    // table alone, and schema "s" with table "t" gives "s.t".
    if (!db.empty() && !schema.empty()) {
      line = db + "." + schema + "." + table;
    } else if (!schema.empty()) {
      line = schema + "." + table;
    }
    return WithMode(line, t);
  }
  if (type == "hub") {
    const std::string mode = f("mode");
    const std::string label =
        mode == "new_version" ? "New version" : mode == "create" ? "Create dataset" : mode;
    return Pair(f("dataset"), label);
  }
  if (type == "geonode") {
    const std::string mode = f("permission_mode");
    const std::string label =
        mode == "public_view" ? "Public view" : mode == "private" ? "Private" : mode;
    return Pair(f("title"), label);
  }
  if (type == "geoserver") return Pair(f("workspace"), f("layer"));
  if (type == "webhook") {
    const std::string format = f("format");
    if (format == "raw") return "Raw body";
    if (format == "multipart" || format.empty()) {
      const std::string field = f("field_name");
      return std::string("Multipart") + kReviewSep + (field.empty() ? "file" : field);
    }
    return format;
  }
  // Unlisted types, such as gdrive, get no target line, though DestinationWriteMode may still
  // report their write mode.
  return {};
}

std::string DestinationWriteMode(const Job& job) {
  // Unlike the summary, this needs no destination reference or known type: any target object with
  // a write_mode gives a value.
  const json t = TargetObject(job.destination_target);
  if (t.is_null()) return {};
  return Capitalised(StringField(t, "write_mode"));
}

Review BuildReview(const Job& job) {
  Review r;
  r.source = NameOr(job.source, job.source_id);
  if (job.source && job.source->type == "hub") {
    if (std::string hub = HubResourceSummary(job.source_resource); !hub.empty()) {
      r.source += kReviewSep + hub;
    }
  }
  r.schedule = Summary(job.schedule);
  r.timezone = job.schedule.timezone;
  std::string destination = NameOr(job.destination, job.destination_id);

  // Sync Jobs describe the project and the sync direction instead of transform stages, and return
  // before the conversion, output-field, Python and write-mode lines are set.
  if (NormalizeKind(job.kind) == kKindSync) {
    json res = json::parse(Trimmed(job.source_resource), nullptr, /*allow_exceptions=*/false);
    // A resource that is not a JSON object is replaced by an empty one, so every lookup below
    // yields an empty string.
    if (!res.is_object()) res = json::object();
    auto text = [&res](const char* k) {
      auto it = res.find(k);
      return it != res.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // A trimmed project_name is preferred, so " Survey " gives "Survey"; otherwise project_path is
    // appended as stored if it is not blank.
    if (std::string name = Trimmed(text("project_name")); !name.empty()) {
      r.source += kReviewSep + name;
    } else if (std::string path = text("project_path"); !Trimmed(path).empty()) {
      r.source += kReviewSep + path;
    }
    const json target = TargetObject(job.destination_target);
    if (std::string schema = StringField(target, "schema"); !schema.empty()) {
      destination += "\n" + schema;
    }
    r.destination = destination;
    const std::string type = job.source ? job.source->type : "";
    // Only the exact text "bidirectional" gives the two-way arrow, so "Bidirectional" does not.
    // Any other source type, or no source reference at all, is described as QFieldCloud.
    if (type == "merginmaps") {
      r.transform = {text("direction") == "bidirectional" ? "Mergin Maps \u21c4 PostGIS"
                                                          : "Mergin Maps \u2192 PostGIS"};
    } else {
      r.transform = {"QFieldCloud \u2192 PostGIS"};
    }
    return r;
  }

  if (std::string target = DestinationTargetSummary(job); !target.empty()) {
    destination += "\n" + target;
  }
  r.destination = destination;
  const bool transform_on = job.pipeline.IncludesTransform();
  if (!transform_on) {
    r.transform = {"No transformations"};
  } else if (job.transform_mode == "sql") {
    r.transform = {SQLLine(job.transform_sql)};
  } else {
    r.transform = TransformSummaries(job.operations);
  }
  r.conversion = job.pipeline.IncludesConvert()
                     ? ConversionSummary(job.output_format, job.target_crs)
                     : "None";
  // Unset means all fields, an empty list means only the geometry, and otherwise the names are
  // joined, e.g. "a, b".
  if (!transform_on || !job.output_fields) {
    r.output_fields = "All fields";
  } else if (job.output_fields->empty()) {
    r.output_fields = "Geometry only";
  } else {
    r.output_fields = Join(*job.output_fields, ", ");
  }
  if (!Trimmed(job.python_script).empty()) {
    // The Python line appears only for a non-blank script; a blank filename shows as "script.py".
    std::string file = Trimmed(job.python_filename);
    r.python = std::string("Custom Python") + kReviewSep + (file.empty() ? "script.py" : file);
  }
  r.write_mode = DestinationWriteMode(job);
  return r;
}

}  // namespace mirelo::pipelines
