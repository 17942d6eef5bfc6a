/*
 * Lists a Snowflake account's databases, schemas or tables, and imports one table or view as a
 * GeoJSON FeatureCollection that can then be converted to a GeoPackage. Discover and Materialize
 * both begin in Open, which validates the request and builds a client through the injected or
 * default open function. Materialize asks the client to describe the table and derives a CRS from
 * that description. It then streams rows through a callback into SnowflakeFeatureFile: the file
 * enforces the byte cap and the callback enforces the feature cap. Client errors pass through
 * sf::WrapSource with the secrets before they reach the caller, and partial output files are
 * removed on failure.
 */
#include "importers/snowflake.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "security/filename.h"
#include "sf/errors.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

using encerr::Error;
using json = nlohmann::json;

// Local failures (file open, write, close, directory creation, blank job dir) share this error,
// which carries only a fixed code and message, with no path or errno.
Error SnowflakeInternal() { return Error::New("internal_error", "An unexpected error occurred."); }

// The feature file: a FeatureCollection written through a buffer, refusing
// to grow past the byte cap (the closing "]}" included).
class SnowflakeFeatureFile {
 public:
  // max_bytes limits the whole document, counted as the bytes handed to fwrite, header and closing
  // brackets included.
  SnowflakeFeatureFile(std::string path, int64_t max_bytes) : path_(std::move(path)), max_(max_bytes) {}
  // Closes a file left open when a step failed. After Finish, file_ is already null, so the file
  // is never closed twice.
  ~SnowflakeFeatureFile() { Close(); }

  // Must be called once, before Append or Finish. It opens the output for writing and writes the
  // collection header.
  Status Open(const std::string& crs) {
    file_ = std::fopen(path_.c_str(), "wb");
    if (file_ == nullptr) return Fail(SnowflakeInternal());
    ::chmod(path_.c_str(), 0640);
    // Full buffering with a 64 KiB buffer gathers the many short feature writes into larger
    // writes.
    std::setvbuf(file_, nullptr, _IOFBF, 65536);
    std::string head = "{\"type\":\"FeatureCollection\"";
    if (!crs.empty()) {
      std::string name = "urn:ogc:def:crs:";
      // Doubles each colon, so "EPSG:4326" becomes "urn:ogc:def:crs:EPSG::4326", the OGC URN form
      // with an empty version field.
      for (char c : crs) name += c == ':' ? std::string("::") : std::string(1, c);
      // The crs member is built through json so the name is escaped. The header counts toward the
      // byte cap like any other write.
      head += ",\"crs\":" + json({{"type", "name"}, {"properties", {{"name", name}}}}).dump();
    }
    // The features array is left open here; Append adds to it and Finish closes it.
    return Write(head + ",\"features\":[");
  }

  Status Append(const json& feature) {
    // Puts a comma before every feature except the first, so the array stays valid JSON however
    // many rows arrive.
    return Write((count_++ == 0 ? "" : ",") + feature.dump());
  }

  // The closing "]}" is under the same cap, so a table whose features fit but whose closer does
  // not still fails. file_ is cleared before fclose, and fclose's result is checked because
  // buffered data is flushed there.
  Status Finish() {
    MIRELO_RETURN_IF_ERROR(Write("]}"));
    FILE* f = std::exchange(file_, nullptr);
    if (std::fclose(f) != 0) return Fail(SnowflakeInternal());
    return Ok();
  }

  void Close() {
    // Discards an unfinished file without writing the closer. It does nothing once file_ is null.
    if (file_ != nullptr) std::fclose(std::exchange(file_, nullptr));
  }

  int64_t count() const { return count_; }

 private:
  Status Write(const std::string& text) {
    // Each write is all-or-nothing against the cap. With max_ 100 and written_ 95, a 6-byte write
    // fails (101 > 100) and nothing is written, while a 5-byte write fits exactly.
    if (written_ + static_cast<int64_t>(text.size()) > max_) {
      return Fail(Error::New("snowflake_too_large", "This table exceeds the maximum import size.",
                             {{"max_bytes", max_}}));
    }
    // A short write becomes the internal error. written_ grows only after a complete write.
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
      return Fail(SnowflakeInternal());
    }
    written_ += static_cast<int64_t>(text.size());
    return Ok();
  }

  const std::string path_;
  const int64_t max_;
  FILE* file_ = nullptr;
  // Total bytes accepted so far, compared against max_ before every write.
  int64_t written_ = 0;
  // Number of Append calls so far. It drives the comma choice, and the row callback reads it for
  // the feature cap.
  int64_t count_ = 0;
};

// The feature geometry: the client delivers the primary column as a
// GeoJSON object; null, blank and missing values are no geometry.
mirelo::Result<json> SnowflakeGeometry(const json* value) {
  // A null pointer means the geometry column is absent from the row, which is treated like a JSON
  // null.
  if (value == nullptr || value->is_null()) return json(nullptr);
  // Objects are returned as delivered, without checking their GeoJSON content.
  if (value->is_object()) return *value;
  // A blank string means no geometry. Any other string, number, boolean or array fails and stops
  // the whole import.
  if (value->is_string() && strx::IsBlank(value->get<std::string>())) return json(nullptr);
  return Fail(Error::New("snowflake_geometry", "A spatial value could not be read.",
                         {{"detail", "the value is not a GeoJSON geometry"}}));
}

// With no primary geometry column there is no CRS. A GEOGRAPHY column is always EPSG:4326.
// Otherwise a positive SRID such as 3857 gives "EPSG:3857", and an SRID of 0 or less gives "",
// which leaves the header without a crs member.
std::string MaterializeCRS(const sf::TableSchema& s) {
  if (s.primary_geom.empty()) return "";
  if (s.primary_kind == "GEOGRAPHY") return "EPSG:4326";
  if (s.srid > 0) return "EPSG:" + std::to_string(s.srid);
  return "";
}

// Describes the finished output file. The format string fills format, display name and driver
// alike, and the size is 0 when the file cannot be measured.
std::shared_ptr<dataset::Info> SnowflakeFileInfo(const std::string& path, const char* format) {
  auto info = std::make_shared<dataset::Info>();
  info->format = format;
  info->display_name = format;
  info->gdal_driver = format;
  info->kind = "vector";
  info->source_path = path;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  info->size = ec ? 0 : static_cast<int64_t>(size);
  info->filename = std::filesystem::path(path).filename().string();
  return info;
}

// Gathers the three credential fields; Open hands them to the client and to error scrubbing.
sf::Secrets SnowflakeSecretsOf(const SnowflakeRequest& r) {
  return {.password = r.password, .private_key = r.private_key, .passphrase = r.passphrase};
}

}  // namespace

// Writes only non-empty lists and names, so the keys present show which Discover level answered.
// "account" and each table's has_geometry are always written.
json SnowflakeInfoToJSON(const SnowflakeInfo& info) {
  json out = json::object();
  out["account"] = info.account;
  if (!info.databases.empty()) out["databases"] = info.databases;
  if (!info.database.empty()) out["database"] = info.database;
  if (!info.schemas.empty()) out["schemas"] = info.schemas;
  if (!info.schema.empty()) out["schema"] = info.schema;
  if (!info.tables.empty()) {
    json tables = json::array();
    for (const SnowflakeTable& t : info.tables) {
      json j = {{"name", t.name}};
      if (!t.type.empty()) j["type"] = t.type;
      j["has_geometry"] = t.has_geometry;
      if (!t.geometry_type.empty()) j["geometry_type"] = t.geometry_type;
      if (!t.crs.empty()) j["crs"] = t.crs;
      if (!t.geography_fields.empty()) j["geography_fields"] = t.geography_fields;
      if (!t.geometry_fields.empty()) j["geometry_fields"] = t.geometry_fields;
      tables.push_back(std::move(j));
    }
    out["tables"] = std::move(tables);
  }
  return out;
}

Descriptor Snowflake::Descriptor() const {
  return {.kind = "snowflake", .title = "Import from Snowflake",
          .hint = "Connect to Snowflake and import one table or view", .implemented = true};
}

// A non-positive option selects the default of 256 MiB.
int64_t Snowflake::MaxBytes() const {
  return options_.max_bytes > 0 ? options_.max_bytes : kSnowflakeDefaultMaxBytes;
}
// A non-positive option selects the default of 2,000,000 features.
int64_t Snowflake::MaxFeatures() const {
  return options_.max_features > 0 ? options_.max_features : kSnowflakeDefaultMaxFeatures;
}

// Account, username and warehouse are always validated. Role, database, schema and table are
// validated only when non-blank, so Discover can open a client with a partial request.
mirelo::Result<std::unique_ptr<sf::Client>> Snowflake::Open(const ctx::Context& c,
                                                            const SnowflakeRequest& req) const {
  MIRELO_RETURN_IF_ERROR(sf::ValidateAccount(req.account));
  MIRELO_RETURN_IF_ERROR(sf::ValidateUsername(req.username));
  MIRELO_RETURN_IF_ERROR(sf::ValidateWarehouse(req.warehouse));
  if (!strx::IsBlank(req.role)) MIRELO_RETURN_IF_ERROR(sf::ValidateRole(req.role));
  if (!strx::IsBlank(req.database)) MIRELO_RETURN_IF_ERROR(sf::ValidateDatabase(req.database));
  if (!strx::IsBlank(req.schema)) MIRELO_RETURN_IF_ERROR(sf::ValidateSchema(req.schema));
  if (!strx::IsBlank(req.table)) MIRELO_RETURN_IF_ERROR(sf::ValidateTable(req.table));
  sf::Secrets secrets = SnowflakeSecretsOf(req);
  sf::Config config{.account = req.account, .username = req.username,
                    .warehouse = req.warehouse, .database = req.database,
                    .schema = req.schema, .role = req.role, .auth_method = req.auth_method};
  // The const reference keeps the temporary wrapping sf::DefaultOpen alive for the call below.
  const sf::OpenFunc& open = options_.open ? options_.open : sf::OpenFunc(sf::DefaultOpen);
  auto client = open(c, config, secrets);
  // An open failure is scrubbed of every secret in the request before it is returned.
  if (!client) return Fail(sf::WrapSource(client.error(), secrets.AllSecrets()));
  return client;
}

mirelo::Result<SnowflakeInfo> Snowflake::Discover(const ctx::Context& c,
                                                  const SnowflakeRequest& req) const {
  // Each call opens its own client; no connection outlives the call.
  MIRELO_ASSIGN_OR_RETURN(auto client, Open(c, req));
  SnowflakeInfo info;
  info.account = req.account;
  const std::string database = strx::Trim(req.database);
  const std::string schema = strx::Trim(req.schema);
  auto wrapped = [&](const Error& e) { return sf::WrapSource(e, client->secrets()); };
  // The level follows the trimmed names. With no database, the account's databases are listed;
  // with a database but no schema, its schemas; with both, its tables. A schema given without a
  // database still lists databases.
  if (database.empty()) {
    auto names = client->Databases(c);
    if (!names) return Fail(wrapped(names.error()));
    info.databases = std::move(*names);
    return info;
  }
  // Validated again after trimming, since Open checked the untrimmed value.
  MIRELO_RETURN_IF_ERROR(sf::ValidateDatabase(database));
  info.database = database;
  if (schema.empty()) {
    auto names = client->Schemas(c, database);
    if (!names) return Fail(wrapped(names.error()));
    info.schemas = std::move(*names);
    return info;
  }
  MIRELO_RETURN_IF_ERROR(sf::ValidateSchema(schema));
  info.schema = schema;
  auto tables = client->Tables(c, database, schema);
  if (!tables) return Fail(wrapped(tables.error()));
  // Fields are moved out of the client's list, which is not used afterwards.
  for (sf::TableInfo& t : *tables) {
    info.tables.push_back({.name = std::move(t.name),
                           .type = std::move(t.type),
                           .has_geometry = t.has_geometry,
                           .geometry_type = std::move(t.geometry_type),
                           .crs = std::move(t.crs),
                           .geography_fields = std::move(t.geography_fields),
                           .geometry_fields = std::move(t.geometry_fields)});
  }
  return info;
}

Outcome Snowflake::Materialize(const ctx::Context& c, const Request& req) const {
  const SnowflakeRequest& r = req.snowflake;
  // Unlike Open, Materialize requires all four names, so a blank database, schema or table fails
  // here.
  for (Status st : {sf::ValidateAccount(r.account), sf::ValidateDatabase(r.database),
                    sf::ValidateSchema(r.schema), sf::ValidateTable(r.table)}) {
    if (!st) return Outcome::Failure(st.error());
  }
  // The job directory is checked before any connection is made.
  if (strx::IsBlank(req.job_dir)) return Outcome::Failure(SnowflakeInternal());
  auto client = Open(c, r);
  if (!client) return Outcome::Failure(client.error());
  const std::vector<std::string>& secrets = (*client)->secrets();
  const std::string database = strx::Trim(r.database);
  const std::string schema = strx::Trim(r.schema);
  const std::string table = strx::Trim(r.table);

  // The description supplies the primary geometry column, its kind and its SRID, which drive the
  // CRS and the geometry of every feature.
  auto described = (*client)->Schema(c, database, schema, table);
  if (!described) return Outcome::Failure(sf::WrapSource(described.error(), secrets));

  const std::filesystem::path input = std::filesystem::path(req.job_dir) / "input";
  std::error_code ec;
  // A new directory is set to 0750, while an existing one keeps its mode. A false result with no
  // error code is accepted.
  if (!std::filesystem::is_directory(input, ec)) {
    if (!std::filesystem::create_directories(input, ec) && ec) {
      return Outcome::Failure(SnowflakeInternal());
    }
    ::chmod(input.c_str(), 0750);
  }
  std::string stem = security::SanitizeFilename(table);
  // For example, a table named "upload", or one whose name sanitizes to nothing, is written as
  // "layer.geojson".
  if (stem.empty() || stem == "upload") stem = "layer";
  const std::string geojson_path = (input / (stem + ".geojson")).string();
  const std::string gpkg_path = (input / (stem + ".gpkg")).string();
  const std::string crs = MaterializeCRS(*described);

  // The lambda scope makes out's destructor close the file before the partial file is removed or
  // handed to conversion.
  Status written = [&]() -> Status {
    SnowflakeFeatureFile out(geojson_path, MaxBytes());
    MIRELO_RETURN_IF_ERROR(out.Open(crs));
    const int64_t cap = MaxFeatures();
    MIRELO_RETURN_IF_ERROR((*client)->Read(
        c, database, schema, table, *described, [&](const json& row) -> Status {
          // Checked before each row: with a cap of 2, the third row fails, so at most cap features
          // are written. The error ends Read.
          if (out.count() >= cap) {
            return Fail(Error::New(
                "snowflake_too_large",
                "This table exceeds the maximum number of features that can be imported.",
                {{"max_features", cap}}));
          }
          json properties = json::object();
          for (auto it = row.begin(); it != row.end(); ++it) {
            // Every column except the primary geometry becomes a property, including any other
            // spatial columns, as delivered.
            if (!described->primary_geom.empty() && it.key() == described->primary_geom) continue;
            properties[it.key()] = it.value();
          }
          // Without a primary geometry column, every feature gets a null geometry.
          json geometry = nullptr;
          if (!described->primary_geom.empty()) {
            auto found = row.find(described->primary_geom);
            MIRELO_ASSIGN_OR_RETURN(geometry,
                                    SnowflakeGeometry(found == row.end() ? nullptr : &*found));
          }
          return out.Append(
              {{"geometry", geometry}, {"properties", properties}, {"type", "Feature"}});
        }));
    return out.Finish();
  }();
  if (!written) {
    // The partial GeoJSON is removed. Cap errors are also passed through the secret scrubbing.
    std::filesystem::remove(geojson_path, ec);
    return Outcome::Failure(sf::WrapSource(written.error(), secrets));
  }

  Result result;
  result.origin.kind = "snowflake";
  result.origin.dataset = database;
  result.origin.schema = schema;
  result.origin.table = table;
  result.origin.layer_name = table;
  // With no converter, the GeoJSON file itself is the result.
  if (!options_.convert) {
    result.info = SnowflakeFileInfo(geojson_path, "GeoJSON");
    return Outcome::Success(std::move(result));
  }
  // The converter receives the same CRS string as the GeoJSON header. The GeoJSON is removed
  // whether conversion succeeds or fails.
  Status converted = options_.convert(c, req.job_dir, geojson_path, gpkg_path, crs);
  std::filesystem::remove(geojson_path, ec);
  if (!converted) {
    std::filesystem::remove(gpkg_path, ec);
    // Coded errors from the converter reach the caller as they are; any other failure becomes the
    // generic import failure.
    if (encerr::As(converted.error())) return Outcome::Failure(converted.error());
    return Outcome::Failure(Error::New("snowflake_import_failed",
                                       "The Snowflake table could not be imported."));
  }
  result.info = SnowflakeFileInfo(gpkg_path, "GPKG");
  return Outcome::Success(std::move(result));
}

}  // namespace mirelo::importers
