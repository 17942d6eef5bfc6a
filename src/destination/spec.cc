#include "destination/spec.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "destination/bigquery.h"
#include "destination/databases.h"
#include "destination/duckdb_delivery.h"
#include "destination/gdrive.h"
#include "destination/geonode.h"
#include "destination/geoserver.h"
#include "destination/hub.h"
#include "destination/postgis.h"
#include "destination/azureblob.h"
#include "destination/s3.h"
#include "destination/sftp_config.h"
#include "destination/snowflake.h"
#include "destination/webhook.h"
#include "encerr/error.h"
#include "jsonx/marshal.h"
#include "strx/ascii.h"

namespace mirelo::destination {
namespace {

using json = nlohmann::json;

constexpr char kNotAllowed[] =
    "Download is the only destination available without signing in.";

struct Kind {
  const char* key;
  bool sign_in;
  bool savable;
  bool vector_only;
};

// The sixteen kinds. Each one's parse and delivery plug in with its
// connector; ParseKind names those in this build.
constexpr std::array<Kind, 16> kKinds{{
    {"download", false, false, false},
    {"postgis", true, true, true},
    {"sqlserver", true, true, true},
    {"mysql", true, true, true},
    {"oracle", true, true, true},
    {"duckdb", false, false, true},
    {"bigquery", true, true, true},
    {"snowflake", true, true, true},
    {"s3", true, true, false},
    {"azureblob", true, true, false},
    {"gdrive", true, true, false},
    {"sftp", true, true, false},
    {"hub", true, true, false},
    {"geoserver", true, true, true},
    {"geonode", true, true, true},
    {"webhook", true, true, false},
}};

const Kind* FindKind(std::string_view key) {
  for (const auto& k : kKinds) {
    if (key == k.key) return &k;
  }
  return nullptr;
}

// The parse of one kind's configuration. The database kinds never require
// a password, so only the target flag reaches them; kinds whose connector
// is not part of this build answer that they are not available.
mirelo::Result<Parsed> ParseKind(const Kind& kind, const Spec& spec,
                                 bool require_secrets, bool require_target) {
  const std::string_view key = kind.key;
  if (key == "download") return Parsed{Default(), {}};
  if (key == "postgis") return ParsePostGIS(spec.configuration, require_target);
  if (key == "sqlserver") return ParseSQLServer(spec.configuration, require_target);
  if (key == "mysql") return ParseMySQL(spec.configuration, require_target);
  if (key == "oracle") return ParseOracle(spec.configuration, require_target);
  if (key == "sftp") return ParseSFTP(spec.configuration, require_secrets, require_target);
  if (key == "s3") return ParseS3(spec.configuration, require_secrets, require_target);
  if (key == "azureblob") {
    return ParseAzureBlob(spec.configuration, require_secrets, require_target);
  }
  if (key == "webhook") return ParseWebhook(spec.configuration, require_secrets, require_target);
  if (key == "bigquery") return ParseBigQuery(spec.configuration, require_target);
  if (key == "snowflake") {
    return ParseSnowflake(spec.configuration, require_secrets, require_target);
  }
  if (key == "duckdb") return ParseDuckDB(spec.configuration, require_target);
  if (key == "gdrive") return ParseGDrive(spec.configuration, require_target);
  if (key == "geoserver") {
    return ParseGeoServer(spec.configuration, require_secrets, require_target);
  }
  if (key == "geonode") return ParseGeoNode(spec.configuration, require_secrets, require_target);
  if (key == "hub") return ParseHub(spec.configuration, require_secrets, require_target);
  return Fail(Unavailable(spec.type));
}

void Wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
  s.shrink_to_fit();
}

}  // namespace

encerr::Error Unavailable(std::string_view type) {
  return encerr::Error::New("destination_unavailable",
                            "This destination type is not available yet.",
                            json{{"type", std::string(type)}});
}

json SpecToJSON(const Spec& spec) {
  json j = {{"type", spec.type}};
  if (!spec.destination_id.empty()) j["destination_id"] = spec.destination_id;
  if (!spec.configuration.empty()) {
    json cfg = json::parse(spec.configuration, nullptr, false);
    if (!cfg.is_discarded()) j["configuration"] = std::move(cfg);
  }
  return j;
}

mirelo::Result<Spec> SpecFromJSON(const json& value) {
  if (value.is_null()) return Spec{};
  if (!value.is_object()) return Fail(InvalidDestination("Destination must be a JSON object."));
  Spec s;
  for (auto [name, field] : {std::pair{"type", &s.type},
                             std::pair{"destination_id", &s.destination_id}}) {
    const json* v = jsonx::FindFold(value, name);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) {
      return Fail(InvalidDestination(std::string("Destination ") + name + " must be a string."));
    }
    *field = v->get<std::string>();
  }
  if (const json* cfg = jsonx::FindFold(value, "configuration");
      cfg != nullptr && !cfg->is_null()) {
    s.configuration = cfg->dump();
  }
  return s;
}

void Secrets::Clear() {
  Wipe(password);
  Wipe(access_key);
  Wipe(secret_key);
  Wipe(private_key);
  Wipe(passphrase);
  for (auto& [name, value] : headers) Wipe(value);
  headers.clear();
}

std::vector<std::string> Secrets::Values() const {
  std::vector<std::string> out;
  for (const std::string* v :
       {&password, &access_key, &secret_key, &private_key, &passphrase}) {
    if (!v->empty()) out.push_back(*v);
  }
  for (const auto& [name, value] : headers) {
    if (!value.empty()) out.push_back(value);
  }
  return out;
}

json ResultToJSON(const Result& r) {
  json j = {{"type", r.type}};
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto num = [&](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  text("host", r.host);
  text("database", r.database);
  text("schema", r.schema);
  text("table", r.table);
  text("write_mode", r.write_mode);
  text("bucket", r.bucket);
  text("key", r.key);
  text("path", r.path);
  text("dataset", r.dataset);
  text("version", r.version);
  num("folder", r.folder);
  text("mode", r.mode);
  text("workspace", r.workspace);
  text("store", r.store);
  text("layer", r.layer);
  text("wms_url", r.wms_url);
  text("wfs_url", r.wfs_url);
  text("title", r.title);
  text("resource_name", r.resource_name);
  num("resource_id", r.resource_id);
  text("resource_url", r.resource_url);
  text("upload_id", r.upload_id);
  num("status_code", r.status_code);
  if (r.duration_ms) j["duration_ms"] = *r.duration_ms;
  text("filename", r.filename);
  text("format", r.format);
  num("size", r.size);
  return j;
}

mirelo::Result<Result> ResultFromJSON(const json& value) {
  if (!value.is_object()) return Fail(encerr::Error("delivery result is not an object"));
  Result r;
  try {
    auto text = [&](const char* key, std::string* out) {
      if (auto it = value.find(key); it != value.end() && !it->is_null()) {
        *out = it->get<std::string>();
      }
    };
    auto num = [&](const char* key, int64_t* out) {
      if (auto it = value.find(key); it != value.end() && !it->is_null()) {
        *out = it->get<int64_t>();
      }
    };
    text("type", &r.type);
    text("host", &r.host);
    text("database", &r.database);
    text("schema", &r.schema);
    text("table", &r.table);
    text("write_mode", &r.write_mode);
    text("bucket", &r.bucket);
    text("key", &r.key);
    text("path", &r.path);
    text("dataset", &r.dataset);
    text("version", &r.version);
    num("folder", &r.folder);
    text("mode", &r.mode);
    text("workspace", &r.workspace);
    text("store", &r.store);
    text("layer", &r.layer);
    text("wms_url", &r.wms_url);
    text("wfs_url", &r.wfs_url);
    text("title", &r.title);
    text("resource_name", &r.resource_name);
    num("resource_id", &r.resource_id);
    text("resource_url", &r.resource_url);
    text("upload_id", &r.upload_id);
    num("status_code", &r.status_code);
    if (auto it = value.find("duration_ms"); it != value.end() && !it->is_null()) {
      r.duration_ms = it->get<int64_t>();
    }
    text("filename", &r.filename);
    text("format", &r.format);
    num("size", &r.size);
  } catch (const json::exception& e) {
    return Fail(encerr::Error(std::string("delivery result: ") + e.what()));
  }
  return r;
}

json ProbeResultToJSON(const ProbeResult& p) {
  return json{{"type", p.type}, {"message", p.message}};
}

Spec Default() { return Spec{"download", "", ""}; }

std::string KindKey(std::string_view type) {
  return strx::Lower(strx::TrimSpace(type));
}

bool KnownKind(std::string_view kind_key) { return FindKind(kind_key) != nullptr; }

bool VectorOnlyKind(std::string_view kind_key) {
  const Kind* k = FindKind(kind_key);
  return k != nullptr && k->vector_only;
}

mirelo::Result<Parsed> ParseWith(const Spec* spec, bool signed_in,
                                 bool require_secrets, bool require_target) {
  if (spec == nullptr || (strx::IsBlank(spec->type) && strx::IsBlank(spec->destination_id))) {
    return Parsed{Default(), {}};
  }
  const std::string key = KindKey(spec->type);
  const std::string id = strx::Trim(spec->destination_id);
  if (key.empty()) {
    if (!signed_in) return Fail(encerr::Error::New("destination_not_allowed", kNotAllowed));
    return Parsed{Spec{"", id, ""}, {}};
  }
  if (key == "download") {
    if (!id.empty()) return Fail(InvalidDestination("Download cannot use a saved destination."));
    return Parsed{Default(), {}};
  }
  const Kind* kind = FindKind(key);
  if (kind == nullptr) {
    return Fail(encerr::Error::New("invalid_destination", "Unknown destination type.",
                                   json{{"type", spec->type}}));
  }
  if (kind->sign_in && !signed_in) {
    return Fail(encerr::Error::New("destination_not_allowed", kNotAllowed));
  }
  return ParseKind(*kind, *spec, require_secrets, require_target);
}

mirelo::Result<Parsed> Parse(const Spec* spec, bool signed_in) {
  return ParseWith(spec, signed_in, true, true);
}

mirelo::Result<Parsed> ParseConnection(const Spec* spec, bool signed_in,
                                       bool require_secrets) {
  return ParseWith(spec, signed_in, require_secrets, false);
}

std::optional<Spec> Public(const Spec* spec) {
  if (spec == nullptr) return std::nullopt;
  const std::string key = KindKey(spec->type);
  const std::string id = strx::Trim(spec->destination_id);
  Spec out;
  if (key.empty()) {
    if (!id.empty()) return Spec{"", id, ""};
    return Default();
  }
  const Kind* kind = FindKind(key);
  if (key == "download") {
    out = Default();
  } else if (kind == nullptr) {
    out = Spec{key, "", ""};
  } else {
    auto strict = ParseKind(*kind, *spec, false, true);
    if (strict) {
      out = strict->spec;
      strict->secrets.Clear();
    } else if (auto loose = ParseKind(*kind, *spec, false, false)) {
      out = loose->spec;
      loose->secrets.Clear();
    } else {
      out = Spec{key, "", ""};
    }
  }
  out.destination_id = id;
  return out;
}

bool Savable(std::string_view type) {
  const Kind* k = FindKind(KindKey(type));
  return k != nullptr && k->savable;
}

mirelo::Result<Secrets> NormalizeStoredSecrets(const Spec* spec, const Secrets& in) {
  if (spec == nullptr) return Fail(InvalidDestination("A destination is required."));
  const std::string& kind = spec->type;
  Secrets out;
  if (kind == "s3") {
    if (strx::IsBlank(in.access_key) || strx::IsBlank(in.secret_key)) {
      return Fail(InvalidDestination("S3 access key and secret key are required."));
    }
    out.access_key = in.access_key;
    out.secret_key = in.secret_key;
    out.headers = in.headers;
    return out;
  }
  if (kind == "azureblob") {
    if (strx::IsBlank(in.secret_key)) {
      return Fail(InvalidDestination("An Azure SAS token or storage account key is required."));
    }
    out.secret_key = strx::Trim(in.secret_key);
    return out;
  }
  if (kind == "hub") {
    if (strx::IsBlank(in.password)) return Fail(InvalidDestination("A personal access token is required."));
    out.password = strx::Trim(in.password);
    return out;
  }
  if (kind == "geoserver") {
    if (strx::IsBlank(in.password)) return Fail(InvalidDestination("GeoServer password is required."));
    out.password = in.password;
    return out;
  }
  if (kind == "postgis" || kind == "sqlserver" || kind == "mysql" || kind == "oracle") {
    out.password = in.password;
    out.headers = in.headers;
    return out;
  }
  if (kind == "gdrive") return out;
  if (kind == "sftp") {
    MIRELO_ASSIGN_OR_RETURN(SFTPConfig c, DecodeSFTP(spec, false));
    if (c.auth_method == "private_key") {
      if (strx::IsBlank(in.private_key)) return Fail(InvalidDestination("SFTP private key is required."));
      MIRELO_RETURN_IF_ERROR(ParseSFTPSigner(in.private_key, in.passphrase));
      out.private_key = in.private_key;
      out.passphrase = in.passphrase;
    } else {
      if (strx::IsBlank(in.password)) return Fail(InvalidDestination("SFTP password is required."));
      out.password = in.password;
    }
    return out;
  }
  if (kind == "webhook") return WebhookStoredSecrets(*spec, in);
  if (kind == "snowflake") return SnowflakeStoredSecrets(*spec, in);
  if (kind == "geonode" && !strx::IsBlank(in.password)) {
    out.password = strx::Trim(in.password);
    return out;
  }
  if (kind == "bigquery") return BigQueryStoredSecrets(in);
  // The missing secret is named by the stored authentication.
  if (kind == "geonode") {
    MIRELO_ASSIGN_OR_RETURN(GeoNodeConfig c, GeoNodeConnection(*spec));
    return Fail(InvalidDestination(c.auth_type == "password" ? "GeoNode password is required."
                                                             : "A GeoNode API token is required."));
  }
  return Fail(encerr::Error::New("invalid_destination",
                                 "This destination type cannot be saved.",
                                 json{{"type", spec->type}}));
}

Secrets MergeSecrets(const Secrets& stored, const Secrets& incoming) {
  Secrets out = stored;
  if (!incoming.password.empty()) out.password = incoming.password;
  if (!incoming.access_key.empty()) out.access_key = incoming.access_key;
  if (!incoming.secret_key.empty()) out.secret_key = incoming.secret_key;
  if (!incoming.private_key.empty()) {
    out.private_key = incoming.private_key;
    out.passphrase = incoming.passphrase;
  } else if (!incoming.passphrase.empty()) {
    out.passphrase = incoming.passphrase;
  }
  for (const auto& [name, value] : incoming.headers) {
    if (!strx::IsBlank(value)) out.headers[name] = value;
  }
  return out;
}

encerr::Error InvalidDestination(std::string message) {
  return encerr::Error::New("invalid_destination", std::move(message));
}

encerr::Error InvalidDestination(std::string message, const nlohmann::json& details) {
  return encerr::Error::New("invalid_destination", std::move(message), details);
}

}  // namespace mirelo::destination
