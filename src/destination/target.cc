/*
 * Lays a per-run target (table, object key, folder, webhook options and so on) over a saved
 * destination's configuration and re-parses the result as a run destination. ApplyTarget looks up
 * the kind's overlay and decodes the saved configuration with SavedConfig. OverlayTarget then
 * reads the target text into a typed record (UnmarshalTarget, ReadKey), copies each key by its
 * Place rule, and runs the kind's Step. ParseMerged parses the merged object requiring a target
 * but no secrets, and keeps the saved id. ApplySchemaTarget is a PostGIS-only variant that swaps
 * the schema and clears table and write mode. JoinS3Prefix and JoinSFTPBase combine saved prefixes
 * or base directories with target paths.
 */
#include "destination/target.h"

#include <limits>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "destination/databases.h"
#include "destination/postgis.h"
#include "encerr/error.h"
#include "jsonx/marshal.h"
#include "strx/ascii.h"

namespace mirelo::destination {
namespace {

using json = nlohmann::json;

// The one refusal for a target that is not a JSON object or holds a key of the wrong JSON type.
constexpr char kBadTarget[] = "Destination target configuration is not valid JSON.";

encerr::Error Invalid(const char* message) {
  return encerr::Error::New("invalid_destination", message);
}

// The JSON shape a target key must have; ReadKey gives each one a zero value when it is absent.
enum class Type { kString, kInt, kStringList, kIntList };

// How a target value reaches the configuration. "Replace" puts the value
// there even when blank, so the kind's default or requirement applies;
// "IfSet" keeps the saved value when the target's is blank. Text is trimmed
// unless the kind takes it as given. kRead only reads the key (its type is
// still checked); a kind's own step places it.
enum class Place { kReplace, kReplaceIfSet, kAsGiven, kAsGivenIfSet, kRead };

struct Key {
  std::string_view name;
  Type type;
  Place place;
};

// The placements that are more than a copy.
enum class Step { kNone, kS3Key, kAzureBlob, kSFTPPath, kHubFolder, kGDriveFolder };

// The target keys one kind accepts and its extra step. A kind missing from the table is refused as
// not savable.
struct Overlay {
  std::string_view kind;
  std::vector<Key> keys;
  Step step;
};

// The vector is never deleted, so no destructor runs on it at exit.
std::vector<Overlay>* NewOverlays() {
  using enum Type;
  using enum Place;
  // These kinds keep the saved schema when the target's is blank, but always take the target's
  // table and write_mode, so a blank table reaches the parser's requirement.
  const std::vector<Key> table_keys = {{"schema", kString, kReplaceIfSet},
                                       {"table", kString, kReplace},
                                       {"write_mode", kString, kReplace}};
  return new std::vector<Overlay>{
      {"postgis", table_keys, Step::kNone},
      {"sqlserver", table_keys, Step::kNone},
      {"oracle", table_keys, Step::kNone},
      {"mysql", {{"table", kString, kReplace}, {"write_mode", kString, kReplace}}, Step::kNone},
      {"duckdb", {{"table", kString, kReplace}, {"write_mode", kString, kReplace}}, Step::kNone},
      {"bigquery",
       {{"dataset", kString, kReplaceIfSet},
        {"table", kString, kReplace},
        {"write_mode", kString, kReplace}},
       Step::kNone},
      {"snowflake",
       {{"database", kString, kReplaceIfSet},
        {"schema", kString, kReplaceIfSet},
        {"spatial_type", kString, kReplaceIfSet},
        {"table", kString, kReplace},
        {"write_mode", kString, kReplace}},
       Step::kNone},
      {"s3", {{"key", kString, kRead}, {"write_mode", kString, kReplace}}, Step::kS3Key},
      {"azureblob",
       {{"container", kString, kAsGivenIfSet},
        {"blob", kString, kRead},
        {"key", kString, kRead},
        {"write_mode", kString, kReplace}},
       Step::kAzureBlob},
      {"sftp",
       {{"remote_path", kString, kRead}, {"write_mode", kString, kReplace}},
       Step::kSFTPPath},
      {"gdrive",
       {{"folder_id", kString, kRead},
        {"folder_name", kString, kAsGivenIfSet},
        {"folder_path", kString, kAsGivenIfSet},
        {"filename", kString, kAsGivenIfSet}},
       Step::kGDriveFolder},
      {"geonode",
       {{"title", kString, kAsGiven},
        {"resource_name", kString, kAsGiven},
        {"category_id", kString, kAsGiven},
        {"keywords", kStringList, kAsGiven},
        {"permission_mode", kString, kAsGiven},
        {"source_layer", kString, kAsGiven},
        {"abstract", kString, kAsGiven}},
       Step::kNone},
      {"geoserver",
       {{"workspace", kString, kAsGiven},
        {"store", kString, kAsGiven},
        {"layer", kString, kAsGiven},
        {"collision_mode", kString, kAsGiven},
        {"source_layer", kString, kAsGiven},
        {"publish_as", kString, kAsGiven},
        {"store_mode", kString, kAsGiven}},
       Step::kNone},
      {"hub",
       {{"folder", kInt, kRead},
        {"folder_id", kInt, kRead},
        {"mode", kString, kAsGiven},
        {"dataset", kString, kAsGiven}},
       Step::kHubFolder},
      {"webhook",
       {{"method", kString, kAsGivenIfSet},
        {"format", kString, kAsGiven},
        {"field_name", kString, kAsGiven},
        {"timeout_seconds", kInt, kAsGiven},
        {"success_codes", kIntList, kAsGiven}},
       Step::kNone},
  };
}

// The overlay of every kind that takes a target.
const std::vector<Overlay>& Overlays() {
  // Built on first use; C++ makes this initialisation happen once even when threads race.
  static const std::vector<Overlay>* overlays = NewOverlays();
  return *overlays;
}

// The match is exact, so callers pass a kind key that is already trimmed and lower-cased.
const Overlay* FindOverlay(std::string_view kind) {
  for (const Overlay& o : Overlays()) {
    if (o.kind == kind) return &o;
  }
  return nullptr;
}

// Only integers that fit int64 pass. A float such as 3.0 fails, and so does 9223372036854775808,
// which parses as unsigned above the int64 maximum.
bool IsInt(const json& v) {
  return v.is_number_integer() &&
         (!v.is_number_unsigned() ||
          v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

// One known key read as its record field would decode it: null or absent
// is the zero value, any other JSON type is a refusal.
mirelo::Result<json> ReadKey(const json* v, Type type) {
  // An absent key and an explicit null decode alike.
  const bool absent = v == nullptr || v->is_null();
  switch (type) {
    case Type::kString:
      if (absent) return json("");
      if (!v->is_string()) break;
      return *v;
    case Type::kInt:
      if (absent) return json(0);
      if (!IsInt(*v)) break;
      return json(v->get<int64_t>());
    case Type::kStringList:
    case Type::kIntList: {
      if (absent) return json::array();
      if (!v->is_array()) break;
      json out = json::array();
      for (const json& item : *v) {
        if (item.is_null()) {
          // A null list item becomes the zero value, so [200,null] for kIntList reads as [200,0].
          out.push_back(type == Type::kIntList ? json(0) : json(""));
        } else if (type == Type::kIntList ? IsInt(item) : item.is_string()) {
          out.push_back(item);
        } else {
          // One wrongly typed item refuses the whole target.
          return Fail(Invalid(kBadTarget));
        }
      }
      return out;
    }
  }
  // Reached through the breaks above when a key has the wrong JSON type.
  return Fail(Invalid(kBadTarget));
}

// The target record of a kind: every key of keys present, absent ones at
// their zero value. Blank text and null are no target.
mirelo::Result<json> UnmarshalTarget(std::string_view target, std::span<const Key> keys) {
  const std::string_view text = strx::TrimSpace(target);
  json value = json::object();
  // Blank text or "null" leaves an empty object, so every key takes its zero value.
  if (!text.empty() && text != "null") {
    // Parsed without exceptions; a discarded value means a syntax error, and arrays or scalars are
    // refused too.
    value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return Fail(Invalid(kBadTarget));
  }
  json record = json::object();
  for (const Key& k : keys) {
    // Keys outside the overlay are ignored, and every overlay key lands in the record, so later
    // at() calls on it find them.
    MIRELO_ASSIGN_OR_RETURN(record[std::string(k.name)],
                            ReadKey(jsonx::FindFold(value, k.name), k.type));
  }
  return record;
}

std::string Text(const json& record, std::string_view name) {
  return record.at(std::string(name)).get<std::string>();
}

// A saved text setting, empty when absent or not text.
std::string Saved(const json& saved, std::string_view name) {
  const json* v = jsonx::FindFold(saved, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// All keys are placed first, then the step runs. A step reads saved settings such as prefix or
// base_directory back from config, which are not target keys and so stay as saved.
Status PlaceTarget(const Overlay& overlay, const json& record, json& config) {
  for (const Key& k : overlay.keys) {
    const std::string name(k.name);
    const json& v = record.at(name);
    switch (k.place) {
      case Place::kReplace:
        // kReplace trims text but keeps blanks, so an empty table overwrites the saved one.
        config[name] = v.is_string() ? json(strx::Trim(v.get<std::string>())) : v;
        break;
      case Place::kReplaceIfSet:
        // Whitespace-only counts as unset: schema "  " keeps the saved schema, while " gis "
        // becomes "gis".
        if (!strx::TrimSpace(v.get<std::string>()).empty()) {
          config[name] = strx::Trim(v.get<std::string>());
        }
        break;
      case Place::kAsGiven:
        config[name] = v;
        break;
      case Place::kAsGivenIfSet:
        // The value goes in untrimmed, so folder_name " A " stays " A ".
        if (!strx::TrimSpace(v.get<std::string>()).empty()) config[name] = v;
        break;
      case Place::kRead:
        break;
    }
  }
  switch (overlay.step) {
    case Step::kNone:
      break;
    case Step::kS3Key: {
      const std::string key = strx::Trim(Text(record, "key"));
      if (key.empty()) return Fail(Invalid("S3 object key is required."));
      // With prefix "exports" and key "a.csv" the key becomes "exports/a.csv".
      config["key"] = JoinS3Prefix(Saved(config, "prefix"), key);
      break;
    }
    case Step::kAzureBlob: {
      std::string blob = strx::Trim(Text(record, "blob"));
      // A blank blob falls back to the key field.
      if (blob.empty()) blob = strx::Trim(Text(record, "key"));
      if (blob.empty()) return Fail(Invalid("Azure blob path is required."));
      config["blob"] = JoinS3Prefix(Saved(config, "prefix"), blob);
      break;
    }
    case Step::kSFTPPath: {
      const std::string path = strx::Trim(Text(record, "remote_path"));
      if (path.empty()) return Fail(Invalid("SFTP remote path is required."));
      // Base "/srv/" and path "out/a.gpkg" give "/srv/out/a.gpkg"; an absolute path is kept as
      // given.
      config["remote_path"] = JoinSFTPBase(Saved(config, "base_directory"), path);
      break;
    }
    case Step::kHubFolder: {
      const int64_t folder = record.at("folder").get<int64_t>();
      const int64_t folder_id = record.at("folder_id").get<int64_t>();
      // A positive folder wins, then a positive folder_id, else 0: folder 0 and folder_id 7 give
      // 7, and negatives give 0.
      config["folder"] = folder > 0 ? folder : folder_id > 0 ? folder_id : 0;
      break;
    }
    case Step::kGDriveFolder: {
      const std::string id = strx::Trim(Text(record, "folder_id"));
      // A blank folder id selects "root".
      config["folder_id"] = id.empty() ? "root" : id;
      break;
    }
  }
  return Ok();
}

// The saved configuration decoded by the kind's lenient decoder, as an
// object. Kinds whose decoder is not part of this build take the stored
// object as it is and meet their parser's answer at the end.
mirelo::Result<json> SavedConfig(std::string_view kind, const Spec& spec) {
  std::string text;
  if (kind == "postgis") {
    MIRELO_ASSIGN_OR_RETURN(PostGISConfig c, DecodePostGIS(&spec, false));
    text = PostGISConfigJSON(c);
  } else if (kind == "sqlserver") {
    MIRELO_ASSIGN_OR_RETURN(SQLServerConfig c, DecodeSQLServer(&spec, false));
    text = SQLServerConfigJSON(c);
  } else if (kind == "mysql") {
    MIRELO_ASSIGN_OR_RETURN(MySQLConfig c, DecodeMySQL(&spec, false));
    text = MySQLConfigJSON(c);
  } else if (kind == "oracle") {
    MIRELO_ASSIGN_OR_RETURN(OracleConfig c, DecodeOracle(&spec, false));
    text = OracleConfigJSON(c);
  } else {
    text = std::string(strx::TrimSpace(spec.configuration));
    // No stored configuration starts the overlay from an empty object.
    if (text.empty() || text == "null") return json::object();
  }
  json value = json::parse(text, nullptr, false);
  // A configuration that is not an object is answered with Unavailable under the type as written.
  if (value.is_discarded() || !value.is_object()) return Fail(Unavailable(spec.type));
  return value;
}

// The merged configuration parsed as a run destination of the kind.
mirelo::Result<Spec> ParseMerged(const Spec& saved, const json& merged) {
  Spec candidate{saved.type, "", ""};
  try {
    // dump can throw, for instance on invalid UTF-8 in a string; that becomes an internal error.
    candidate.configuration = merged.dump();
  } catch (const json::exception&) {
    return Fail(encerr::WrapInternal());
  }
  // The target is required, so a blank table or path is refused here; secrets are not required.
  MIRELO_ASSIGN_OR_RETURN(Parsed parsed,
                          ParseWith(&candidate, /*signed_in=*/true,
                                    /*require_secrets=*/false, /*require_target=*/true));
  // The merged configuration held no credential; nothing of it is kept.
  parsed.secrets.Clear();
  // The parsed spec has no id of its own; the saved one is restored, trimmed.
  parsed.spec.destination_id = strx::Trim(saved.destination_id);
  return parsed.spec;
}

}  // namespace

mirelo::Result<json> OverlayTarget(std::string_view kind_key, const json& saved,
                           std::string_view target) {
  const Overlay* overlay = FindOverlay(kind_key);
  if (overlay == nullptr) {
    return Fail(encerr::Error::New("invalid_destination",
                                   "This destination type cannot be saved.",
                                   json{{"type", std::string(kind_key)}}));
  }
  MIRELO_ASSIGN_OR_RETURN(json record, UnmarshalTarget(target, overlay->keys));
  // A saved value that is not an object counts as an empty configuration.
  json config = saved.is_object() ? saved : json::object();
  MIRELO_RETURN_IF_ERROR(PlaceTarget(*overlay, record, config));
  return config;
}

mirelo::Result<Spec> ApplyTarget(const Spec* spec, std::string_view target) {
  if (spec == nullptr) return Fail(Invalid("A destination is required."));
  const std::string kind = KindKey(spec->type);
  if (FindOverlay(kind) == nullptr) {
    return Fail(encerr::Error::New("invalid_destination",
                                   "This destination type cannot be saved.",
                                   json{{"type", spec->type}}));
  }
  MIRELO_ASSIGN_OR_RETURN(json saved, SavedConfig(kind, *spec));
  MIRELO_ASSIGN_OR_RETURN(json merged, OverlayTarget(kind, saved, target));
  return ParseMerged(*spec, merged);
}

// Only PostGIS is accepted; the result holds the connection and a schema, with no table.
mirelo::Result<Spec> ApplySchemaTarget(const Spec* spec, std::string_view target) {
  if (spec == nullptr) return Fail(Invalid("A destination is required."));
  if (KindKey(spec->type) != "postgis") {
    return Fail(encerr::Error::New("invalid_destination",
                                   "Sync Jobs can only deliver to PostGIS.",
                                   json{{"type", spec->type}}));
  }
  MIRELO_ASSIGN_OR_RETURN(PostGISConfig config, DecodePostGIS(spec, false));
  // Never null, since postgis is in the table; only the schema is used from this record.
  MIRELO_ASSIGN_OR_RETURN(json record, UnmarshalTarget(target, FindOverlay("postgis")->keys));
  std::string schema = strx::Trim(Text(record, "schema"));
  // A blank target schema keeps the saved one, which must then pass ValidateSchemaName.
  if (schema.empty()) schema = strx::Trim(config.schema);
  MIRELO_RETURN_IF_ERROR(ValidateSchemaName(schema));
  config.schema = schema;
  // Table and write mode are cleared, so the parsed spec carries no table target.
  config.table.clear();
  config.write_mode.clear();
  MIRELO_ASSIGN_OR_RETURN(Parsed parsed, ParsePostGIS(PostGISConfigJSON(config), false));
  parsed.secrets.Clear();
  parsed.spec.destination_id = strx::Trim(spec->destination_id);
  return parsed.spec;
}

// Prefix "/data/" with key "x.csv" gives "data/x.csv". A key that is already "data" or starts with
// "data/" is returned as is, so the prefix is never doubled. An empty key gives "data/".
std::string JoinS3Prefix(std::string_view prefix, std::string_view key) {
  prefix = strx::TrimSpace(prefix);
  key = strx::TrimSpace(key);
  if (prefix.starts_with('/')) prefix.remove_prefix(1);
  if (key.starts_with('/')) key.remove_prefix(1);
  if (prefix.empty()) return std::string(key);
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  const std::string under = std::string(prefix) + "/";
  if (key.empty()) return under;
  if (key == prefix || key.starts_with(under)) return std::string(key);
  return under + std::string(key);
}

std::string JoinSFTPBase(std::string_view base_directory, std::string_view path) {
  base_directory = strx::TrimSpace(base_directory);
  path = strx::TrimSpace(path);
  // A blank base, a blank path or an absolute path returns the trimmed path alone.
  if (base_directory.empty() || path.empty() || path.starts_with('/')) {
    return std::string(path);
  }
  if (base_directory.ends_with('/')) base_directory.remove_suffix(1);
  return std::string(base_directory) + "/" + std::string(path);
}

}  // namespace mirelo::destination
