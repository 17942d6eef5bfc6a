#include "destination/snowflake.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "destination/database_config.h"
#include "destination/database_delivery.h"
#include "gdal/engine.h"
#include "gdal/inspection.h"
#include "gdal/runtime.h"
#include "sf/errors.h"
#include "sf/private_key.h"
#include "sf/schema.h"
#include "sf/settings.h"
#include "source/config.h"
#include "strx/ascii.h"

namespace mirelo::destination {
namespace {

using encerr::Error;
using json = nlohmann::json;

constexpr char kSnowflakeBadJSON[] = "Snowflake destination configuration is not valid JSON.";
constexpr char kSnowflakeWriteFailed[] = "The dataset could not be written to Snowflake.";
constexpr char kSnowflakeStageFile[] = ".sf_stage.geojsonseq";
constexpr char kSnowflakeLoadFile[] = ".sf_load.ndjson";
constexpr size_t kSnowflakeMaxLine = 16 << 20;

struct SnowflakeInput {
  SnowflakeDestConfig config;
  Secrets secrets;
};

Status ReadSnowflakeFields(const source::ConfigReader& r, SnowflakeInput* in) {
  SnowflakeDestConfig& c = in->config;
  for (auto [key, field] : {std::pair{"account", &c.account}, {"username", &c.username},
                            {"warehouse", &c.warehouse}, {"database", &c.database},
                            {"schema", &c.schema}, {"role", &c.role},
                            {"auth_method", &c.auth_method}, {"table", &c.table},
                            {"write_mode", &c.write_mode}, {"spatial_type", &c.spatial_type},
                            {"password", &in->secrets.password},
                            {"private_key", &in->secrets.private_key},
                            {"passphrase", &in->secrets.passphrase}}) {
    MIRELO_RETURN_IF_ERROR(r.Get(key, field));
  }
  return Ok();
}

// Checks the credentials of the method and drops those it does not use.
Status ValidateSnowflakeDestSecrets(const std::string& method, Secrets* s, bool required) {
  if (method == "private_key") {
    if (required || !strx::IsBlank(s->private_key)) {
      if (strx::IsBlank(s->private_key)) {
        return Fail(InvalidDestination("A Snowflake private key is required."));
      }
      MIRELO_RETURN_IF_ERROR(sf::ParsePrivateKey(s->private_key, s->passphrase));
    }
    Secrets drop;
    drop.password = std::move(s->password);
    drop.Clear();
    s->password.clear();
    return Ok();
  }
  if (required && strx::IsBlank(s->password)) {
    return Fail(InvalidDestination("A Snowflake password is required."));
  }
  if (!strx::IsBlank(s->password)) {
    Secrets drop;
    drop.private_key = std::move(s->private_key);
    drop.passphrase = std::move(s->passphrase);
    drop.Clear();
    s->private_key.clear();
    s->passphrase.clear();
  }
  return Ok();
}

Status NormalizeSnowflakeDest(bool require_secrets, bool require_target, SnowflakeInput* in) {
  SnowflakeDestConfig& c = in->config;
  for (std::string* f : {&c.account, &c.username, &c.warehouse, &c.database, &c.schema, &c.role,
                         &c.auth_method, &c.table, &c.write_mode, &c.spatial_type}) {
    *f = strx::Trim(*f);
  }
  c.auth_method = strx::Lower(c.auth_method);
  c.write_mode = strx::Lower(c.write_mode);
  c.spatial_type = strx::Lower(c.spatial_type);
  MIRELO_RETURN_IF_ERROR(sf::ValidateAccount(c.account));
  MIRELO_RETURN_IF_ERROR(sf::ValidateUsername(c.username));
  MIRELO_RETURN_IF_ERROR(sf::ValidateWarehouse(c.warehouse));
  MIRELO_RETURN_IF_ERROR(sf::ValidateRole(c.role));
  const std::string method = sf::NormalizeAuth(c.auth_method);
  if (method != "password" && method != "private_key") {
    return Fail(InvalidDestination("Snowflake authentication must be password or private_key.",
                                   {{"auth_method", c.auth_method}}));
  }
  c.auth_method = method;
  MIRELO_RETURN_IF_ERROR(ValidateSnowflakeDestSecrets(method, &in->secrets, require_secrets));
  if (!require_target) {
    c.database.clear();
    c.schema.clear();
    c.table.clear();
    c.write_mode.clear();
    c.spatial_type.clear();
    return Ok();
  }
  MIRELO_RETURN_IF_ERROR(sf::ValidateDatabase(c.database));
  MIRELO_RETURN_IF_ERROR(sf::ValidateSchema(c.schema));
  if (!sf::ValidateTable(c.table)) {
    return Fail(Error::New("invalid_parameter", "Snowflake table is required."));
  }
  if (c.write_mode.empty()) c.write_mode = "create";
  if (c.write_mode == "overwrite") c.write_mode = "replace";
  if (c.write_mode != "create" && c.write_mode != "replace" && c.write_mode != "append") {
    return Fail(InvalidDestination("Snowflake write mode must be create, replace, or append.",
                                   {{"write_mode", c.write_mode}}));
  }
  if (c.spatial_type.empty()) c.spatial_type = "auto";
  if (c.spatial_type != "auto" && c.spatial_type != "geography" &&
      c.spatial_type != "geometry") {
    return Fail(InvalidDestination("Snowflake spatial type must be auto, geography, or geometry.",
                                   {{"spatial_type", c.spatial_type}}));
  }
  return Ok();
}

std::string SnowflakeConfigJSON(const SnowflakeDestConfig& c) {
  nlohmann::ordered_json j;
  j["account"] = c.account;
  j["username"] = c.username;
  j["warehouse"] = c.warehouse;
  for (auto [key, value] : {std::pair{"database", &c.database}, {"schema", &c.schema},
                            {"role", &c.role}, {"auth_method", &c.auth_method},
                            {"table", &c.table}, {"write_mode", &c.write_mode},
                            {"spatial_type", &c.spatial_type}}) {
    if (!value->empty()) j[key] = *value;
  }
  return j.dump();
}

mirelo::Result<SnowflakeInput> ReadSnowflakeInput(std::string_view configuration) {
  SnowflakeInput in;
  Status read = ReadDatabaseConfig(configuration, kSnowflakeBadJSON,
                                   [&](const source::ConfigReader& r) {
                                     return ReadSnowflakeFields(r, &in);
                                   });
  if (!read) {
    in.secrets.Clear();
    return Fail(read.error());
  }
  return in;
}

sf::Config SnowflakeClientConfig(const SnowflakeDestConfig& c) {
  return {.account = c.account, .username = c.username, .warehouse = c.warehouse,
          .database = c.database, .schema = c.schema, .role = c.role,
          .auth_method = c.auth_method};
}
sf::Secrets SnowflakeClientSecrets(const Secrets& s) {
  return {.password = s.password, .private_key = s.private_key, .passphrase = s.passphrase};
}

Error SnowflakeInternalError() {
  return Error::New("internal_error", "An unexpected error occurred.");
}

// Positions hold two numbers; a third (Z) cannot be written.
bool SnowflakeHasZ(const json& coords) {
  if (!coords.is_array()) return false;
  if (!coords.empty() && coords[0].is_number()) return coords.size() > 2;
  for (const json& c : coords) {
    if (SnowflakeHasZ(c)) return true;
  }
  return false;
}

Status CheckSnowflakeGeometry(const json& g) {
  if (!g.is_object()) {
    return Fail(Error::New("snowflake_geometry", "Geometry is not valid GeoJSON."));
  }
  auto type = g.find("type");
  if (type == g.end() || !type->is_string() || strx::IsBlank(type->get<std::string>())) {
    return Fail(Error::New("snowflake_geometry", "Geometry is missing a GeoJSON type."));
  }
  const std::string t = strx::Lower(type->get<std::string>());
  if (t == "geometrycollection") {
    auto parts = g.find("geometries");
    if (parts != g.end() && parts->is_array()) {
      for (const json& part : *parts) MIRELO_RETURN_IF_ERROR(CheckSnowflakeGeometry(part));
    }
    return Ok();
  }
  if (t != "point" && t != "linestring" && t != "polygon" && t != "multipoint" &&
      t != "multilinestring" && t != "multipolygon") {
    return Fail(Error::New("snowflake_geometry",
                           "Snowflake spatial types cannot represent " +
                               type->get<std::string>() + " geometry.",
                           {{"type", type->get<std::string>()}}));
  }
  auto coords = g.find("coordinates");
  if (coords != g.end() && SnowflakeHasZ(*coords)) {
    return Fail(Error::New("snowflake_geometry",
                           "Snowflake spatial types hold two coordinates per position; this "
                           "geometry has Z values."));
  }
  return Ok();
}

struct SnowflakeStaged {
  std::string load_path;
  std::vector<sf::Field> fields;
};

// The result as one JSON row per line in the output directory. Staging
// assigns EPSG:4326 instead of letting GeoJSONSeq reproject, so the
// coordinates reach Snowflake exactly as the result holds them.
mirelo::Result<SnowflakeStaged> StageSnowflakeNDJSON(const ctx::Context& ctx, const gdal::Layer& layer,
                                            const std::string& spatial_type, const Input& input) {
  MIRELO_ASSIGN_OR_RETURN(std::string source, ContainerSource(input));
  const std::filesystem::path out_dir = std::filesystem::path(input.job_dir) / "output";
  std::error_code ec;
  if (!std::filesystem::is_directory(out_dir, ec)) {
    std::filesystem::create_directories(out_dir, ec);
    if (ec) return Fail(SnowflakeInternalError());
    ::chmod(out_dir.c_str(), 0750);
  }
  const std::string stage_host = (out_dir / kSnowflakeStageFile).string();
  auto stage_tool = gdal::WorkspacePath(input.job_dir, stage_host);
  if (!stage_tool) return Fail(SnowflakeInternalError());
  gdal::ToolRun run = input.runtime->Ogr2Ogr(
      ctx, input.job_dir, {"-f", "GeoJSONSeq", "-a_srs", "EPSG:4326", *stage_tool, source});
  struct RemoveStage {
    std::string path;
    ~RemoveStage() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } remove_stage{stage_host};
  if (!run.ok()) {
    return Fail(Error::New("snowflake_failed", "The dataset could not be prepared for Snowflake."));
  }
  std::string column = strx::Trim(layer.geom_field);
  if (column.empty() || !sf::ValidIdent(column)) column = "geom";
  std::vector<sf::LayerField> attrs;
  for (const gdal::Field& f : layer.fields) attrs.push_back({f.name, f.type});
  MIRELO_ASSIGN_OR_RETURN(sf::LoadColumns columns, sf::LoadSchema(column, spatial_type, attrs));
  const bool with_spatial = spatial_type == "GEOGRAPHY" || spatial_type == "GEOMETRY";

  SnowflakeStaged staged{.load_path = (out_dir / kSnowflakeLoadFile).string(),
                .fields = std::move(columns.fields)};
  std::ifstream in(stage_host, std::ios::binary);
  if (!in) return Fail(SnowflakeInternalError());
  std::ofstream out(staged.load_path, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(SnowflakeInternalError());
  ::chmod(staged.load_path.c_str(), 0640);
  auto fail = [&](Error e) -> mirelo::Result<SnowflakeStaged> {
    out.close();
    std::filesystem::remove(staged.load_path, ec);
    return Fail(std::move(e));
  };
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kSnowflakeMaxLine) return fail(SnowflakeInternalError());
    std::string_view trimmed = strx::TrimSpace(line);
    if (trimmed.empty()) continue;
    // GeoJSON text sequences may open each record with RS.
    if (trimmed.front() == '\x1e') trimmed.remove_prefix(1);
    auto row = FeatureToSnowflakeRow(trimmed, with_spatial ? staged.fields[0].name : "",
                                     with_spatial);
    if (!row) return fail(row.error());
    out << row->dump() << '\n';
    if (!out) return fail(SnowflakeInternalError());
  }
  if (in.bad()) return fail(SnowflakeInternalError());
  out.close();
  if (!out) return fail(SnowflakeInternalError());
  return staged;
}

}  // namespace

mirelo::Result<json> FeatureToSnowflakeRow(std::string_view line,
                                           const std::string& spatial_column, bool with_spatial) {
  json feature = json::parse(line, nullptr, false);
  if (!feature.is_object()) {
    return Fail(Error::New("snowflake_failed", "The converted features could not be read."));
  }
  json row = json::object();
  if (auto props = feature.find("properties"); props != feature.end() && props->is_object()) {
    row = *props;
  }
  if (with_spatial) {
    auto geometry = feature.find("geometry");
    if (geometry == feature.end() || geometry->is_null()) {
      row[spatial_column] = nullptr;
    } else {
      MIRELO_RETURN_IF_ERROR(CheckSnowflakeGeometry(*geometry));
      row[spatial_column] = *geometry;
    }
  }
  return row;
}

mirelo::Result<Parsed> ParseSnowflake(std::string_view configuration, bool require_secrets,
                                      bool require_target) {
  MIRELO_ASSIGN_OR_RETURN(SnowflakeInput in, ReadSnowflakeInput(configuration));
  if (Status ok = NormalizeSnowflakeDest(require_secrets, require_target, &in); !ok) {
    in.secrets.Clear();
    return Fail(ok.error());
  }
  Parsed out;
  out.spec = Spec{"snowflake", "", SnowflakeConfigJSON(in.config)};
  out.secrets = std::move(in.secrets);
  return out;
}

mirelo::Result<SnowflakeDestConfig> DecodeSnowflakeDest(const Spec& spec, bool require_target) {
  MIRELO_ASSIGN_OR_RETURN(SnowflakeInput in, ReadSnowflakeInput(spec.configuration));
  in.secrets.Clear();
  MIRELO_RETURN_IF_ERROR(NormalizeSnowflakeDest(false, require_target, &in));
  return in.config;
}

mirelo::Result<Result> DeliverSnowflake(const ctx::Context& ctx, const Spec& spec,
                                        const Secrets& secrets, const Input& input) {
  MIRELO_RETURN_IF_ERROR(CheckDeliverable(input, "Snowflake destination is for vector datasets."));
  MIRELO_ASSIGN_OR_RETURN(SnowflakeDestConfig c, DecodeSnowflakeDest(spec, true));
  const sf::Secrets client_secrets = SnowflakeClientSecrets(secrets);
  const std::vector<std::string> redaction = client_secrets.AllSecrets();
  auto wrapped = [&](const Error& e) { return sf::WrapDest(e, redaction); };

  auto inspection = input.runtime->Inspect(ctx, input.job_dir, input.output_path, nullptr);
  if (!inspection) return Fail(wrapped(inspection.error()));
  if (inspection->layers.empty()) {
    return Fail(InvalidDestination("No vector layer was found to write to Snowflake."));
  }
  const gdal::Layer& layer = inspection->layers.front();
  const bool has_geometry = gdal::LayerHasGeometry(layer);
  std::string crs = inspection->crs;
  for (const std::string* next :
       {&std::as_const(inspection->epsg), &layer.crs, &layer.epsg}) {
    if (strx::IsBlank(crs)) crs = *next;
  }
  MIRELO_ASSIGN_OR_RETURN(std::string spatial_type,
                          sf::ResolveSpatialType(c.spatial_type, crs, has_geometry));
  int srid = sf::EPSGCode(crs);
  for (const std::string* code : {&std::as_const(inspection->epsg), &layer.epsg}) {
    if (srid == 0) srid = sf::EPSGCode(*code);
  }

  MIRELO_ASSIGN_OR_RETURN(SnowflakeStaged staged, StageSnowflakeNDJSON(ctx, layer, spatial_type, input));
  struct RemoveLoad {
    std::string path;
    ~RemoveLoad() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } remove_load{staged.load_path};

  auto client = sf::DefaultOpen(ctx, SnowflakeClientConfig(c), client_secrets);
  if (!client) return Fail(wrapped(client.error()));
  auto exists = (*client)->TableExists(ctx, c.database, c.schema, c.table);
  if (!exists) return Fail(wrapped(exists.error()));
  if (c.write_mode == "append" && !*exists) {
    return Fail(Error::New("snowflake_failed", "The table does not exist. Use Create or Replace.",
                           {{"table", c.table}}));
  }
  if (c.write_mode == "create" && *exists) {
    return Fail(Error::New("snowflake_failed",
                           "The Snowflake table already exists. Use Replace or Append.",
                           {{"table", c.table}}));
  }
  sf::LoadRequest load{.database = c.database,
                       .schema = c.schema,
                       .table = c.table,
                       .fields = staged.fields,
                       .write_mode = c.write_mode,
                       .spatial_srid = srid,
                       .body_path = staged.load_path};
  if (Status loaded = (*client)->Load(ctx, load); !loaded) return Fail(wrapped(loaded.error()));

  Result r;
  r.type = "snowflake";
  r.host = c.account;
  r.database = c.database;
  r.schema = c.schema;
  r.table = c.table;
  r.write_mode = c.write_mode;
  return r;
}

mirelo::Result<ProbeResult> ProbeSnowflake(const ctx::Context& ctx, const Spec& spec,
                                           const Secrets& secrets, const Input&) {
  MIRELO_ASSIGN_OR_RETURN(SnowflakeDestConfig c, DecodeSnowflakeDest(spec, false));
  const sf::Secrets client_secrets = SnowflakeClientSecrets(secrets);
  auto client = sf::DefaultOpen(ctx, SnowflakeClientConfig(c), client_secrets);
  if (!client) return Fail(sf::WrapProbe(client.error(), client_secrets.AllSecrets()));
  if (Status ping = (*client)->Ping(ctx); !ping) {
    return Fail(sf::WrapProbe(ping.error(), client_secrets.AllSecrets()));
  }
  return ProbeResult{.type = "snowflake",
                     .message = "Connected to Snowflake account " + c.account + "."};
}

mirelo::Result<Secrets> SnowflakeStoredSecrets(const Spec& spec, const Secrets& in) {
  MIRELO_ASSIGN_OR_RETURN(SnowflakeDestConfig c, DecodeSnowflakeDest(spec, false));
  Secrets out;
  if (c.auth_method == "private_key") {
    if (strx::IsBlank(in.private_key)) {
      return Fail(InvalidDestination("A Snowflake private key is required."));
    }
    MIRELO_RETURN_IF_ERROR(sf::ParsePrivateKey(in.private_key, in.passphrase));
    out.private_key = in.private_key;
    out.passphrase = in.passphrase;
    return out;
  }
  if (strx::IsBlank(in.password)) return Fail(InvalidDestination("A Snowflake password is required."));
  out.password = strx::Trim(in.password);
  return out;
}

}  // namespace mirelo::destination
