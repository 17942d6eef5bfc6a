/*
 * Cleans the JSON a Job stores for its source selection and destination target, keeping only the
 * members each type uses, trimmed, lowercased where they are modes, and with defaults filled in.
 * The public entry points trim and lowercase the type and choose the sync or convert branch by
 * kind. They then hand the raw text to a per-type function built on the Members reader, whose
 * sticky failure flag lets a branch read all its fields first and test once whether the text was
 * readable. Each branch returns compact object text through Compact, or a coded error. Job
 * operations and notification channels get their own normalisation at the end.
 */
#include "pipelines/resource_checks.h"

#include <nlohmann/json.hpp>

#include "destination/geonode.h"
#include "destination/geoserver.h"
#include "destination/postgis.h"
#include "jsonx/marshal.h"
#include "source/hub.h"
#include "source/project.h"
#include "strx/ascii.h"
#include "transform/model_ops.h"

namespace mirelo::pipelines {

using nlohmann::json;

namespace {

// Carries the already lowercased type as a "type" detail beside the invalid_source code.
encerr::Error BadSource(std::string message, std::string_view type) {
  return encerr::Error::New("invalid_source", std::move(message), {{"type", std::string(type)}});
}
encerr::Error BadDestination(std::string message) {
  return encerr::Error::New("invalid_destination", std::move(message));
}
encerr::Error BadDestination(std::string message, const json& details) {
  return encerr::Error::New("invalid_destination", std::move(message), details);
}

// The decoded members of one submitted object, read the way a Go struct
// decode reads them: keys ignoring case, unknown keys ignored, null as
// absent, and a value of the wrong type spoiling the whole decode.
class Members {
 public:
  // Blank and "null" are the empty object; text that is not one JSON
  // object leaves the reader failed.
  explicit Members(std::string_view raw) {
    const std::string_view text = strx::TrimSpace(raw);
    if (text.empty() || text == "null") {
      obj_ = json::object();
      return;
    }
    // With exceptions off, malformed text gives a discarded value rather than throwing; that value
    // is not an object, so the check below fails the reader.
    obj_ = json::parse(text, nullptr, false);
    // A parsed JSON null also reads as the empty object.
    if (obj_.is_null()) obj_ = json::object();
    if (!obj_.is_object()) ok_ = false;
  }

  // Once false it stays false: Find then returns nullptr for every key, so later reads quietly
  // give their empty defaults.
  bool ok() const { return ok_; }

  // Trimmed text.
  std::string Text(std::string_view key) {
    const json* m = Find(key);
    if (m == nullptr) return "";
    // Only strings count; a number such as {"table":5} fails the whole reader instead of being
    // converted.
    if (!m->is_string()) {
      ok_ = false;
      return "";
    }
    return strx::Trim(m->get<std::string>());
  }
  std::string Lower(std::string_view key) { return strx::Lower(Text(key)); }

  std::optional<int64_t> Int(std::string_view key) {
    const json* m = Find(key);
    if (m == nullptr) return std::nullopt;
    if (m->is_number_integer()) return m->get<int64_t>();
    // A float counts only when it has no fractional part: 9.0 reads as 9, while 9.5 fails the
    // reader.
    if (m->is_number_float()) {
      const double d = m->get<double>();
      if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
    }
    ok_ = false;
    return std::nullopt;
  }

  // A list whose every element passes check; absent gives an empty list.
  json List(std::string_view key, bool (*check)(const json&)) {
    const json* m = Find(key);
    if (m == nullptr) return json::array();
    if (!m->is_array()) {
      ok_ = false;
      return json::array();
    }
    // One element of the wrong type fails both the list and the reader: bbox [1,"x",3,4] gives an
    // empty list and a failed reader.
    for (const json& e : *m) {
      if (!check(e)) {
        ok_ = false;
        return json::array();
      }
    }
    return *m;
  }

 private:
  const json* Find(std::string_view key) const {
    if (!ok_) return nullptr;
    // Keys match ignoring case, so {"TABLE":"roads"} is read for the key "table".
    const json* m = jsonx::FindFold(obj_, key);
    return m == nullptr || m->is_null() ? nullptr : m;
  }
  // The submitted object, or the empty object for blank or "null" input.
  json obj_;
  bool ok_ = true;
};

bool IsNumber(const json& v) { return v.is_number(); }
// Same whole-number rule as Members::Int, so 200.0 passes and 200.5 does not.
bool IsInteger(const json& v) {
  return v.is_number_integer() ||
         (v.is_number_float() &&
          v.get<double>() == static_cast<double>(static_cast<int64_t>(v.get<double>())));
}
bool IsString(const json& v) { return v.is_string(); }

// Falls back to "{}" when marshalling fails.
std::string Compact(const json& j) { return jsonx::Marshal(j).value_or("{}"); }

void PutIfSet(json& j, const char* key, const std::string& v) {
  // Leaves blank values out, so stored JSON never holds empty strings from these calls.
  if (!v.empty()) j[key] = v;
}

bool IsProjectType(std::string_view type) { return type == "qfieldcloud" || type == "merginmaps"; }

Result<std::string> SyncResource(const std::string& type, std::string_view raw) {
  if (!IsProjectType(type)) {
    return Fail(BadSource("Sync Jobs require a QFieldCloud or Mergin Maps Source.", type));
  }
  // A decoding failure is not refused here: what could be read goes to the
  // normalisation, which refuses what is missing.
  Members in(raw);
  // Each field is read through its own fresh reader, so a wrong-typed member fails only that probe
  // and reads as empty: {"project_id":7,...} gives "" for project_id while project_path and gpkg
  // still count.
  std::string fields[6];
  const char* keys[6] = {"project_id", "project_name", "project_path", "gpkg", "gpkg_path", "direction"};
  // When the text is not one object, all six fields stay empty and the normalisation refuses them.
  if (in.ok()) {
    for (int i = 0; i < 6; ++i) {
      Members probe(raw);
      fields[i] = probe.Text(keys[i]);
    }
  }
  MIRELO_ASSIGN_OR_RETURN(source::ProjectResource p,
                          source::NormalizeProjectResource(fields[0], fields[1], fields[2],
                                                           fields[3], fields[4], fields[5]));
  // Direction is compared after normalisation, so "BIDIRECTIONAL" is caught too; only merginmaps
  // may keep it.
  if (type == "qfieldcloud" && p.direction == "bidirectional") {
    return Fail(InvalidParameter("QFieldCloud sync is one-way into PostGIS."));
  }
  json out = json::object();
  PutIfSet(out, "project_id", p.project_id);
  PutIfSet(out, "project_name", p.project_name);
  PutIfSet(out, "project_path", p.project_path);
  PutIfSet(out, "gpkg", p.gpkg);
  PutIfSet(out, "gpkg_path", p.gpkg_path);
  PutIfSet(out, "direction", p.direction);
  return Compact(out);
}

// Requires every listed member; the first blank one refuses with message.
Result<json> Required(Members& in, std::initializer_list<const char*> keys,
                      const std::string& message) {
  json out = json::object();
  // Every key is read before ok() is tested, so a failed reader is seen once, after all reads.
  for (const char* k : keys) out[k] = in.Text(k);
  // On a failed reader this returns success with a partial object; the caller's final ok() test
  // turns it into the unreadable error, so wrong types are reported as unreadable rather than as
  // missing.
  if (!in.ok()) return out;
  for (const char* k : keys) {
    if (out[k].get<std::string>().empty()) return Fail(InvalidParameter(message));
  }
  return out;
}

Result<std::string> ConvertResource(const std::string& type, std::string_view raw) {
  if (IsProjectType(type)) {
    return Fail(BadSource("QFieldCloud and Mergin Maps cannot be used as Convert Job Sources.", type));
  }
  Members in(raw);
  const auto unreadable = [] {
    return encerr::Error::New("invalid_source", "Source resource configuration is not valid JSON.");
  };
  json out = json::object();
  // url and http keep nothing, whatever was submitted, even text that is not JSON.
  if (type == "url" || type == "http") {
    return std::string("{}");
  } else if (type == "s3") {
    MIRELO_ASSIGN_OR_RETURN(out, Required(in, {"key"}, "An object key is required."));
  } else if (type == "azureblob") {
    std::string container = in.Text("container"), blob = in.Text("blob"), key = in.Text("key");
    if (!in.ok()) return Fail(unreadable());
    // key is accepted as a fallback name for the blob.
    if (blob.empty()) blob = key;
    if (blob.empty()) return Fail(InvalidParameter("A blob name is required."));
    out["blob"] = blob;
    PutIfSet(out, "container", container);
  } else if (type == "hub") {
    if (!in.ok()) return Fail(unreadable());
    MIRELO_ASSIGN_OR_RETURN(source::HubResource hub,
                            source::ParseHubResource(strx::TrimSpace(raw).empty() ? "{}" : raw));
    out = {{"folder", hub.folder}, {"dataset", hub.dataset}, {"version", hub.version}};
  } else if (type == "stac") {
    std::string collection = in.Text("collection"), item = in.Text("item"),
                asset = in.Text("asset"), mode = in.Lower("selection_mode");
    if (!in.ok()) return Fail(unreadable());
    if (collection.empty()) return Fail(InvalidParameter("Select a collection."));
    if (item.empty()) return Fail(InvalidParameter("Select an item."));
    if (asset.empty()) return Fail(InvalidParameter("Select an asset."));
    // selection_mode was lowercased on read and defaults to "item", so "ALL" is stored as "all".
    out = {{"collection", collection}, {"item", item}, {"asset", asset},
           {"selection_mode", mode.empty() ? "item" : mode}};
  } else if (type == "ogcfeatures") {
    std::string collection = in.Text("collection");
    std::optional<int64_t> limit = in.Int("feature_limit");
    json bbox = in.List("bbox", IsNumber);
    if (!in.ok()) return Fail(unreadable());
    if (collection.empty()) return Fail(InvalidParameter("Select a collection to import."));
    out["collection"] = collection;
    // Only a positive limit is kept; 0 or a negative value is dropped without error.
    if (limit && *limit > 0) out["feature_limit"] = *limit;
    // bbox is kept only with exactly four numbers; [1,2,3] is dropped without error.
    if (bbox.size() == 4) out["bbox"] = bbox;
  } else if (type == "featureserver") {
    std::optional<int64_t> layer = in.Int("layer_id");
    if (!in.ok()) return Fail(unreadable());
    // Any whole number is kept, 0 included; an absent layer_id leaves the object empty.
    if (layer) out["layer_id"] = *layer;
  } else if (type == "geoserver") {
    MIRELO_ASSIGN_OR_RETURN(out, Required(in, {"workspace", "layer"}, "Select a GeoServer layer to import."));
  } else if (type == "geonode") {
    std::optional<int64_t> id = in.Int("resource_id");
    std::string name = in.Text("name"), alternate = in.Text("alternate");
    if (!in.ok()) return Fail(unreadable());
    // Any one of a positive id, a name or an alternate is enough.
    if ((!id || *id < 1) && name.empty() && alternate.empty()) {
      return Fail(InvalidParameter("Select a GeoNode resource to import."));
    }
    if (id && *id >= 1) out["resource_id"] = *id;
    PutIfSet(out, "name", name);
    PutIfSet(out, "alternate", alternate);
  } else if (type == "postgis" || type == "sqlserver") {
    std::string schema = in.Text("schema"), table = in.Text("table");
    if (!in.ok()) return Fail(unreadable());
    if (table.empty()) {
      return Fail(InvalidParameter(type == "postgis" ? "Select a PostGIS table to import."
                                          : "Select a SQL Server table to import."));
    }
    // A blank schema becomes "public" for postgis and "dbo" for sqlserver.
    if (schema.empty()) schema = type == "postgis" ? "public" : "dbo";
    out = {{"schema", schema}, {"table", table}};
  } else if (type == "mysql") {
    MIRELO_ASSIGN_OR_RETURN(out, Required(in, {"table"}, "Select a MySQL table to import."));
  } else if (type == "oracle") {
    std::string schema = in.Text("schema"), table = in.Text("table");
    if (!in.ok()) return Fail(unreadable());
    if (table.empty()) return Fail(InvalidParameter("Select an Oracle table to import."));
    out["table"] = table;
    PutIfSet(out, "schema", schema);
  } else if (type == "bigquery") {
    MIRELO_ASSIGN_OR_RETURN(out, Required(in, {"dataset", "table"}, "Select a BigQuery table to import."));
  } else if (type == "snowflake") {
    MIRELO_ASSIGN_OR_RETURN(
        out, Required(in, {"database", "schema", "table"}, "Select a Snowflake table to import."));
  } else {
    return Fail(BadSource("This source type cannot be used in a Job.", type));
  }
  // Catches the Required branches, which return success even when a member had the wrong type.
  if (!in.ok()) return Fail(unreadable());
  return Compact(out);
}

// "replace" becomes "overwrite" for the object stores.
std::string ObjectWriteMode(std::string mode) { return mode == "replace" ? "overwrite" : mode; }

Result<json> HubTarget(Members& in) {
  std::optional<int64_t> folder = in.Int("folder");
  std::optional<int64_t> folder_id = in.Int("folder_id");
  std::string mode = in.Lower("mode"), dataset = in.Text("dataset");
  // Returns a null value as success; ConvertTarget's final ok() test reports it as unreadable.
  if (!in.ok()) return json();
  json out = json::object();
  // folder wins when it is at least 1, else folder_id, else 0: {"folder_id":4} stores folder 4.
  out["folder"] = folder && *folder >= 1 ? *folder : folder_id.value_or(0);
  if (mode.empty()) return Fail(BadDestination("Choose Create dataset or New version."));
  // Aliases are matched after lowercasing, so "CREATE-DATASET" becomes "create".
  if (mode == "create" || mode == "create-dataset" || mode == "create_dataset") {
    mode = "create";
  } else if (mode == "version" || mode == "newversion" || mode == "new_version") {
    mode = "new_version";
  } else {
    return Fail(BadDestination("Hub mode must be Create dataset or New version.", {{"mode", mode}}));
  }
  if (dataset.empty()) {
    // The message depends on the mode just normalised.
    return Fail(BadDestination(mode == "create" ? "A dataset name is required." : "Choose a Hub dataset."));
  }
  out["mode"] = mode;
  out["dataset"] = dataset;
  return out;
}

Result<json> GeoServerTarget(Members& in) {
  destination::GeoServerConfig c;
  c.workspace = in.Text("workspace");
  c.store = in.Text("store");
  c.layer = in.Text("layer");
  c.source_layer = in.Text("source_layer");
  c.collision_mode = in.Lower("collision_mode");
  c.publish_as = in.Lower("publish_as");
  c.store_mode = in.Lower("store_mode");
  if (!in.ok()) return json();
  // The submitted values reach validation only.
  MIRELO_RETURN_IF_ERROR(destination::ValidateGeoServerTarget(c));
  // The three modes are always stored as "fail", "vector" and "new", whatever was submitted.
  json out = {{"workspace", c.workspace}, {"store", c.store}, {"layer", c.layer},
              {"collision_mode", "fail"}, {"publish_as", "vector"}, {"store_mode", "new"}};
  PutIfSet(out, "source_layer", c.source_layer);
  return out;
}

// Keeps ASCII letters, lowercased, and digits; each run of other bytes becomes one '_', never at
// the start. "Main Roads (v2)" gives "main_roads_v2".
std::string DefaultGeoNodeName(std::string_view title) {
  std::string out;
  for (unsigned char c : title) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

Result<json> GeoNodeTarget(Members& in) {
  std::string title = in.Text("title"), name = in.Text("resource_name"),
              category = in.Text("category_id"), permission = in.Lower("permission_mode"),
              source_layer = in.Text("source_layer"), abstract = in.Text("abstract");
  json keywords = in.List("keywords", IsString);
  if (!in.ok()) return json();
  // Title is at most 255 bytes after trimming.
  if (title.empty() || title.size() > 255) return Fail(BadDestination("Enter a GeoNode title."));
  // A title with no letters or digits gives an empty default name, which is refused next.
  if (name.empty()) name = DefaultGeoNodeName(title);
  if (name.empty()) return Fail(BadDestination("Enter a GeoNode resource name."));
  // "view" and "public" pass this check, but only "public_view" is stored as such; everything else
  // is stored as "private".
  if (permission != "" && permission != "private" && permission != "view" && permission != "public" &&
      permission != "public_view") {
    return Fail(BadDestination("GeoNode permission must be Private or Public view."));
  }
  json out = {{"title", title}, {"resource_name", name},
              {"permission_mode", permission == "public_view" ? "public_view" : "private"}};
  PutIfSet(out, "category_id", category);
  PutIfSet(out, "source_layer", source_layer);
  PutIfSet(out, "abstract", abstract);
  if (!keywords.empty()) out["keywords"] = keywords;
  destination::GeoNodeConfig c;
  c.title = title;
  c.resource_name = name;
  // Validation sees the stored permission, not the submitted one.
  c.permission_mode = out["permission_mode"].get<std::string>();
  c.source_layer = source_layer;
  MIRELO_RETURN_IF_ERROR(destination::ValidateGeoNodeTarget(c));
  return out;
}

Result<json> WebhookTarget(Members& in) {
  std::string format = in.Lower("format"), field = in.Text("field_name"), method = strx::Trim(in.Text("method"));
  std::optional<int64_t> timeout = in.Int("timeout_seconds");
  json codes = in.List("success_codes", IsInteger);
  if (!in.ok()) return json();
  // A blank format defaults to multipart.
  if (format.empty()) format = "multipart";
  if (format != "multipart" && format != "raw") {
    return Fail(BadDestination("Request format must be Multipart file or Raw body.", {{"format", format}}));
  }
  json out = {{"format", format}};
  // field_name is stored only for multipart, defaulting to "file"; raw drops it.
  if (format == "multipart") out["field_name"] = field.empty() ? "file" : field;
  if (timeout && *timeout > 0) out["timeout_seconds"] = *timeout;
  if (!codes.empty()) out["success_codes"] = codes;
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Other methods, such as "patch", are dropped without error.
  if (method == "POST" || method == "PUT") out["method"] = method;
  return out;
}

Result<std::string> ConvertTarget(const std::string& type, std::string_view raw) {
  // Refused before the text is read, so even non-JSON text gets this message.
  if (type == "download") {
    return Fail(BadDestination("Download cannot be used as a scheduled Job destination."));
  }
  Members in(raw);
  const auto unreadable = [] { return BadDestination("Destination target configuration is not valid JSON."); };
  // Tested up front as well as at the end, so unreadable text fails before any branch runs.
  if (!in.ok()) return Fail(unreadable());
  json out = json::object();
  // The object-store and database branches require nothing: they copy non-blank members only, so
  // blank input stores {}.
  if (type == "s3") {
    PutIfSet(out, "key", in.Text("key"));
    PutIfSet(out, "write_mode", ObjectWriteMode(in.Lower("write_mode")));
  } else if (type == "azureblob") {
    std::string container = in.Text("container"), blob = in.Text("blob"), key = in.Text("key");
    PutIfSet(out, "container", container);
    PutIfSet(out, "blob", blob.empty() ? key : blob);
    PutIfSet(out, "write_mode", ObjectWriteMode(in.Lower("write_mode")));
  } else if (type == "sftp") {
    PutIfSet(out, "remote_path", in.Text("remote_path"));
    PutIfSet(out, "write_mode", in.Lower("write_mode"));
  } else if (type == "postgis" || type == "oracle" || type == "sqlserver") {
    PutIfSet(out, "schema", in.Text("schema"));
    PutIfSet(out, "table", in.Text("table"));
    PutIfSet(out, "write_mode", in.Lower("write_mode"));
  } else if (type == "mysql" || type == "duckdb") {
    PutIfSet(out, "table", in.Text("table"));
    PutIfSet(out, "write_mode", in.Lower("write_mode"));
  } else if (type == "bigquery") {
    PutIfSet(out, "dataset", in.Text("dataset"));
    PutIfSet(out, "table", in.Text("table"));
    PutIfSet(out, "write_mode", in.Lower("write_mode"));
  } else if (type == "snowflake") {
    PutIfSet(out, "database", in.Text("database"));
    PutIfSet(out, "schema", in.Text("schema"));
    PutIfSet(out, "table", in.Text("table"));
    PutIfSet(out, "write_mode", in.Lower("write_mode"));
    PutIfSet(out, "spatial_type", in.Lower("spatial_type"));
  } else if (type == "hub") {
    MIRELO_ASSIGN_OR_RETURN(out, HubTarget(in));
  } else if (type == "geoserver") {
    MIRELO_ASSIGN_OR_RETURN(out, GeoServerTarget(in));
  } else if (type == "geonode") {
    MIRELO_ASSIGN_OR_RETURN(out, GeoNodeTarget(in));
  } else if (type == "webhook") {
    MIRELO_ASSIGN_OR_RETURN(out, WebhookTarget(in));
  } else {
    return Fail(BadDestination("This destination type cannot be used in a Job.", {{"type", type}}));
  }
  // Catches a wrong-typed member read in any branch, and the null success the helpers return on a
  // failed reader.
  if (!in.ok()) return Fail(unreadable());
  return Compact(out);
}

}  // namespace

Result<std::string> SanitizeSourceResource(std::string_view source_type, std::string_view kind,
                                           std::string_view resource) {
  const std::string type = strx::Lower(strx::TrimSpace(source_type));
  // Any kind that does not normalise to sync is treated as convert.
  if (NormalizeKind(kind) == kKindSync) return SyncResource(type, resource);
  return ConvertResource(type, resource);
}

Result<std::string> SanitizeDestinationTarget(std::string_view destination_type,
                                              std::string_view kind, std::string_view target) {
  const std::string type = strx::Lower(strx::TrimSpace(destination_type));
  if (NormalizeKind(kind) != kKindSync) return ConvertTarget(type, target);
  // Sync targets allow only postgis.
  if (type != "postgis") {
    return Fail(BadDestination("Sync Jobs can only deliver to PostGIS.", {{"type", type}}));
  }
  Members in(target);
  // Only schema is read; table and every other member are dropped.
  std::string schema = in.Text("schema");
  if (!in.ok()) return Fail(BadDestination("Destination target configuration is not valid JSON."));
  // The validator refuses a blank schema too, so {} is refused here.
  MIRELO_RETURN_IF_ERROR(destination::ValidateSchemaName(schema));
  return Compact(json{{"schema", schema}});
}

Result<std::vector<transform::Operation>> PrepareJobOperations(
    const std::vector<transform::Operation>& ops) {
  // Stays true for an empty list, which therefore also gives an empty result.
  bool only_keep = true;
  for (const transform::Operation& op : ops) {
    const std::string_view type = strx::TrimSpace(op.type);
    // Blank types count like keep_columns.
    if (!type.empty() && type != "keep_columns") only_keep = false;
  }
  if (only_keep) return std::vector<transform::Operation>{};
  // The whole list goes on, blanks included, once any other type is present.
  return transform::PrepareRecipeOperations(ops);
}

Result<Notifications> NormalizeNotifications(const Notifications& in) {
  // Starts from a default value, so a disabled channel comes back cleared whatever fields it held.
  Notifications out;
  if (in.email.enabled) {
    out.email = in.email;
    out.email.address = strx::Trim(in.email.address);
    if (out.email.address.empty()) return Fail(InvalidParameter("A notification email address is required."));
    // At most 254 bytes after trimming, and it must hold an '@'.
    if (out.email.address.size() > 254 || out.email.address.find('@') == std::string::npos) {
      return Fail(InvalidParameter("The notification email address is not valid."));
    }
    // Forces failure alerts when neither event is chosen; otherwise the submitted flags are kept.
    out.email.on_failure = in.email.on_failure || !in.email.on_success;
  }
  if (in.webhook.enabled) {
    out.webhook = in.webhook;
    out.webhook.webhook_id = strx::Trim(in.webhook.webhook_id);
    // Any e-mail error is returned before the webhook is checked.
    if (out.webhook.webhook_id.empty()) return Fail(InvalidParameter("Choose a notification webhook."));
    out.webhook.on_failure = in.webhook.on_failure || !in.webhook.on_success;
  }
  return out;
}

}  // namespace mirelo::pipelines
