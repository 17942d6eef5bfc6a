// Listing and importing the tables of database and warehouse sources
// (PostGIS, SQL Server, MySQL / MariaDB, Oracle Spatial, BigQuery,
// Snowflake), inline or by saved source, and
// the listings of a saved PostGIS source or destination. The handlers
// decode the flat body into a source definition, empty its secrets, call
// the service and log a failure; every rule is the service's.
#include <nlohmann/json.hpp>

#include "api/access.h"
#include "api/errors.h"
#include "api/handlers.h"
#include "api/job_support.h"
#include "api/json_body.h"
#include "importers/database.h"
#include "jobs/database_import.h"
#include "jobs/service.h"
#include "source/spec.h"
#include "source/wipe.h"
#include "strx/ascii.h"

namespace mirelo::api {
namespace {

// kRawJSON: any JSON value, copied as sent (null leaves the key out).
enum class DBFieldType { kText, kInt, kBool, kRawJSON };

// One body key of a kind: its JSON key, how DecodeDatabaseBody reads it, whether it is emptied
// after use, and whether an empty text is left out of the inline configuration. Initialisation is
// positional, so {"password", DBFieldType::kText, true, true} is a secret that is also left out
// when empty.
struct DBBodyField {
  const char* key;
  DBFieldType type = DBFieldType::kText;
  bool secret = false;
  bool omit_empty = false;  // left out of the inline configuration when empty
};

// One kind's body, selections and log attributes.
struct DatabaseKind {
  const char* kind;
  std::vector<DBBodyField> fields;               // the inline configuration, in order
  // DefinitionOf copies only the non-empty trimmed values of these keys into a discovery
  // selection. An empty list (mysql) sends an empty object.
  std::vector<const char*> discover_selection;  // sent when not empty
  std::vector<const char*> import_selection;    // always sent
  // The trimmed values of these keys are attached to the warning logged when an import fails. No
  // kind lists a secret field here.
  std::vector<const char*> log_keys;
};

// The kinds are built once, on the first call, and the vector is never freed. The references to
// its entries that the registered handlers capture therefore stay valid for the life of the
// process.
const std::vector<DatabaseKind>& DatabaseKinds() {
  // Each entry lists, in order, the kind name, the body fields, the discover selection, the import
  // selection and the log keys. A field given only its key is plain text, is not secret, and is
  // kept when empty.
  static const auto* kinds = new std::vector<DatabaseKind>{
      {"postgis",
       {{"host"}, {"port", DBFieldType::kInt}, {"database"}, {"username"},
        {"password", DBFieldType::kText, true}, {"ssl_mode"}, {"schema"}, {"table"}},
       {"schema"}, {"schema", "table"}, {"schema", "table"}},
      {"sqlserver",
       {{"host"}, {"port", DBFieldType::kInt}, {"database"}, {"username"},
        {"password", DBFieldType::kText, true}, {"encrypt_mode"},
        {"trust_server_certificate", DBFieldType::kBool}, {"schema"}, {"table"}},
       {"schema"}, {"schema", "table"}, {"schema", "table"}},
      {"mysql",
       {{"host"}, {"port", DBFieldType::kInt}, {"database"}, {"username"},
        {"password", DBFieldType::kText, true}, {"table"}},
       {}, {"table"}, {"table"}},
      {"oracle",
       {{"host"}, {"port", DBFieldType::kInt}, {"service_name"}, {"username"},
        {"password", DBFieldType::kText, true}, {"schema"}, {"table"}},
       {"schema"}, {"schema", "table"}, {"schema", "table"}},
      {"bigquery",
       {{"project"}, {"dataset"}, {"table"},
        {"credentials", DBFieldType::kRawJSON, true},
        {"password", DBFieldType::kText, true, true}},
       {"dataset"}, {"dataset", "table"}, {"dataset", "table"}},
      {"snowflake",
       {{"account"}, {"username"}, {"warehouse"}, {"database"}, {"schema"}, {"role"},
        {"auth_method"}, {"table"}, {"password", DBFieldType::kText, true, true},
        {"private_key", DBFieldType::kText, true, true},
        {"passphrase", DBFieldType::kText, true, true}},
       {"database", "schema"}, {"database", "schema", "table"},
       {"database", "schema", "table"}},
  };
  return *kinds;
}

// The decoded body: the inline configuration (values as sent) and the
// trimmed texts the selections and log lines use.
struct DBDecodedBody {
  // This is the trimmed copy. When it is not empty, DefinitionOf builds a saved reference and
  // ignores the inline configuration.
  std::string source_id;
  // Holds every kind field except a null or absent raw-JSON one. Texts stay untrimmed, a port
  // without a value becomes 0 and a flag without a value becomes false.
  nlohmann::json inline_config = nlohmann::json::object();
  // Holds the trimmed text of each text field, keyed by field name. Secrets stay here until
  // DefinitionOf empties them.
  std::map<std::string, std::string> trimmed;
};

// Empties every string inside the value, recursing through arrays and objects. Numbers, booleans
// and null are left as they are.
void WipeJSONValue(nlohmann::json& value) {
  if (value.is_string()) {
    source::WipeText(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& inner : value) WipeJSONValue(inner);
  }
}

// Empties every member whose key matches a secret field name ignoring case, so "Password" and
// "PASSWORD" are both emptied, not just the first match.
void WipeJSONSecrets(nlohmann::json& object, const DatabaseKind& kind) {
  for (const DBBodyField& f : kind.fields) {
    if (!f.secret) continue;
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (strx::EqualFold(it.key(), f.key)) WipeJSONValue(*it);
    }
  }
}

// Reads the body: a value of the wrong type (a quoted port) makes the whole
// body unreadable. Secrets are emptied in the decoded document at once.
Result<DBDecodedBody> DecodeDatabaseBody(Request& req, const DatabaseKind& kind) {
  // 1 << 20 is 1,048,576, the limit handed to the decoder. A body that fails to decode, or is not
  // an object (an array, a number), is unreadable.
  Result<nlohmann::json> decoded = req.DecodeJSON(1 << 20);
  if (!decoded || !decoded->is_object()) return Fail(UnreadableJSON());
  nlohmann::json& body = *decoded;
  DBDecodedBody out;
  bool readable = TextField(body, "source_id", &out.source_id);
  out.source_id = strx::Trim(out.source_id);
  for (const DBBodyField& f : kind.fields) {
    switch (f.type) {
      case DBFieldType::kText: {
        std::string v;
        // The read is evaluated before the && with readable, so a bad field does not stop the
        // loop. Every field is still read, and every secret still reaches the wipes below.
        readable = TextField(body, f.key, &v) && readable;
        // The trimmed copy feeds the selections and the log lines. The inline configuration keeps
        // the text as sent, so " host " reaches the service with its spaces.
        out.trimmed[f.key] = strx::Trim(v);
        // omit_empty tests the untrimmed text: a password of one space is kept, while an empty one
        // is left out.
        if (!f.omit_empty || !v.empty()) out.inline_config[f.key] = v;
        source::WipeText(v);
        break;
      }
      case DBFieldType::kRawJSON: {
        // Keys match ignoring case, and a null value is skipped, so {"credentials": null} leaves
        // the key out. If two keys differ only in case, the one iterated last wins.
        for (auto it = body.begin(); it != body.end(); ++it) {
          if (strx::EqualFold(it.key(), f.key) && !it->is_null()) {
            out.inline_config[f.key] = *it;
          }
        }
        break;
      }
      case DBFieldType::kInt: {
        std::optional<int64_t> v;
        readable = IntField(body, f.key, &v) && readable;
        // When IntField leaves v without a value, the port is written as 0.
        out.inline_config[f.key] = v.value_or(0);
        break;
      }
      case DBFieldType::kBool: {
        std::optional<bool> v;
        readable = BoolField(body, f.key, &v) && readable;
        out.inline_config[f.key] = v.value_or(false);
        break;
      }
    }
  }
  // The request document still holds the secrets as sent, so it is emptied before either return.
  WipeJSONSecrets(body, kind);
  if (!readable) {
    // The partly built configuration is dropped on failure, so its secrets are emptied first.
    WipeJSONSecrets(out.inline_config, kind);
    return Fail(UnreadableJSON());
  }
  return out;
}

// The definition: a saved reference with only the selection, or the inline
// configuration. The body's own copy of the secrets is emptied here.
source::Spec DefinitionOf(const DatabaseKind& kind, DBDecodedBody& body, bool for_import) {
  source::Spec spec;
  spec.type = kind.kind;
  // A saved reference carries only source_id and the selection; the inline configuration is not
  // sent. Example for postgis with source_id "s1", schema " gis " and an empty table: discovery
  // sends {"schema":"gis"}, while import sends {"schema":"gis","table":""}.
  if (!body.source_id.empty()) {
    spec.source_id = body.source_id;
    nlohmann::json selection = nlohmann::json::object();
    if (for_import) {
      for (const char* key : kind.import_selection) selection[key] = body.trimmed[key];
    } else {
      for (const char* key : kind.discover_selection) {
        if (!body.trimmed[key].empty()) selection[key] = body.trimmed[key];
      }
    }
    spec.configuration = selection.dump();
  } else {
    spec.configuration = body.inline_config.dump();
  }
  // Runs on both branches after the dump, so the body's copies are emptied whichever definition
  // was built. The returned spec keeps its own configuration text.
  WipeJSONSecrets(body.inline_config, kind);
  // Trimmed secret copies are emptied too. Non-secret trimmed texts stay because Import reads them
  // afterwards for its log attributes.
  for (const DBBodyField& f : kind.fields) {
    if (f.secret) source::WipeText(body.trimmed[f.key]);
  }
  return spec;
}

// Sends the spec to the service's discovery for the kind and turns the typed answer into JSON.
// postgis and sqlserver share the schema-listing shape; the other kinds have their own converters.
// Service errors return unchanged through the macros.
Result<nlohmann::json> DiscoverKind(jobs::Service& svc, const jobs::Call& call,
                                    std::string_view kind, const source::Spec& spec) {
  jobs::DatabaseImports& db = svc.databases();
  if (kind == "postgis") {
    MIRELO_ASSIGN_OR_RETURN(auto info, db.DiscoverPostGISSpec(call, &spec));
    return importers::SchemaListingToJSON(info);
  }
  if (kind == "sqlserver") {
    MIRELO_ASSIGN_OR_RETURN(auto info, db.DiscoverSQLServerSpec(call, &spec));
    return importers::SchemaListingToJSON(info);
  }
  if (kind == "mysql") {
    MIRELO_ASSIGN_OR_RETURN(auto info, db.DiscoverMySQLSpec(call, &spec));
    return importers::MySQLInfoToJSON(info);
  }
  if (kind == "oracle") {
    MIRELO_ASSIGN_OR_RETURN(auto info, db.DiscoverOracleSpec(call, &spec));
    return importers::OracleInfoToJSON(info);
  }
  if (kind == "bigquery") {
    MIRELO_ASSIGN_OR_RETURN(auto info, db.DiscoverBigQuerySpec(call, &spec));
    return importers::BigQueryInfoToJSON(info);
  }
  if (kind == "snowflake") {
    MIRELO_ASSIGN_OR_RETURN(auto info, db.DiscoverSnowflakeSpec(call, &spec));
    return importers::SnowflakeInfoToJSON(info);
  }
  // The handlers here pass only kinds from DatabaseKinds, so they reach the six branches above.
  // For any other kind, the warehouse check's error is returned if it has one; otherwise
  // unsupported_source is returned.
  MIRELO_RETURN_IF_ERROR(db.DiscoverWarehouseSpec(call, &spec));
  return Fail(encerr::Error::New("unsupported_source", "This source type is not available."));
}

// Holds only a reference to the server. Register binds its methods as named handlers, and each
// failing Status is written as the response.
class DatabaseImportHandlers {
 public:
  explicit DatabaseImportHandlers(const Server& server) : server_(server) {}

  void Register(HandlerMap& h) const {
    // Maps each kind to the word used in its handler names, so postgis yields
    // handlePostGISDiscover and handlePostGISImport. at() throws if a kind in DatabaseKinds has no
    // entry here.
    static const std::map<std::string, std::string> kNames = {
        {"postgis", "PostGIS"}, {"sqlserver", "SQLServer"}, {"mysql", "MySQL"},
        {"oracle", "Oracle"}, {"bigquery", "BigQuery"}, {"snowflake", "Snowflake"}};
    for (const DatabaseKind& kind : DatabaseKinds()) {
      const std::string& name = kNames.at(kind.kind);
      // The lambda keeps this and a reference to the kind entry. DatabaseKinds' never-freed vector
      // and the shared_ptr in RegisterDatabaseImportHandlers keep both alive for as long as the
      // map.
      h["handle" + name + "Discover"] = [this, &kind](Request& req, Response& res) {
        if (Status st = Discover(kind, req, res); !st) res.WriteErr(st.error());
      };
      h["handle" + name + "Import"] = [this, &kind](Request& req, Response& res) {
        if (Status st = Import(kind, req, res); !st) res.WriteErr(st.error());
      };
    }
    h["handleDiscoverSource"] = [this](Request& req, Response& res) {
      if (Status st = DiscoverSource(req, res); !st) res.WriteErr(st.error());
    };
    h["handleDiscoverDestination"] = [this](Request& req, Response& res) {
      if (Status st = DiscoverDestination(req, res); !st) res.WriteErr(st.error());
    };
  }

 private:
  // Logs a warning with the error's code. The extra attributes are merged only when the error has
  // a code and attrs is an object, so nullptr adds nothing.
  void LogCode(std::string_view message, const encerr::Error& err, nlohmann::json attrs) const {
    nlohmann::json out = nlohmann::json::object();
    if (auto c = encerr::As(err)) {
      out["code"] = c->code();
      if (attrs.is_object()) out.update(attrs);
    }
    server_.Log("warn", message, out);
  }

  Status Discover(const DatabaseKind& kind, Request& req, Response& res) const {
    MIRELO_RETURN_IF_ERROR(RequireUser(req));
    // The body is decoded before the job service is fetched, so an unreadable body is refused even
    // when no service is available.
    MIRELO_ASSIGN_OR_RETURN(DBDecodedBody body, DecodeDatabaseBody(req, kind));
    const source::Spec spec = DefinitionOf(kind, body, false);
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    Result<nlohmann::json> info = DiscoverKind(*svc, CallOf(req), kind.kind, spec);
    if (!info) {
      // Only the error code is logged, never the definition, and the error goes back to the
      // handler to be written.
      LogCode(std::string(kind.kind) + " discover failed", info.error(), nullptr);
      return Fail(info.error());
    }
    res.WriteJSON(200, *info);
    return Ok();
  }

  Status Import(const DatabaseKind& kind, Request& req, Response& res) const {
    MIRELO_RETURN_IF_ERROR(RequireUser(req));
    MIRELO_ASSIGN_OR_RETURN(DBDecodedBody body, DecodeDatabaseBody(req, kind));
    const source::Spec spec = DefinitionOf(kind, body, true);
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    // The import runs through InspectSaved with the built spec. Its outcome carries an optional
    // error rather than a failing Result.
    jobs::JobOutcome out = svc->InspectSaved(CallOf(req), &spec);
    if (out.error) {
      nlohmann::json attrs = nlohmann::json::object();
      // Attaches only the trimmed texts named by log_keys. DefinitionOf already emptied the
      // trimmed secrets, and log_keys names none.
      for (const char* key : kind.log_keys) attrs[key] = body.trimmed[key];
      LogCode(std::string(kind.kind) + " import failed", *out.error, attrs);
    }
    // Success and failure both reach WriteOutcome, so Import returns Ok and the wrapper writes
    // nothing more.
    WriteOutcome(res, out);
    return Ok();
  }

  Status DiscoverSource(Request& req, Response& res) const {
    MIRELO_RETURN_IF_ERROR(RequireUser(req));
    // An empty or all-space schema query leaves the key out, so the configuration dumps as {}.
    const std::string schema = strx::Trim(req.Query("schema"));
    nlohmann::json config = nlohmann::json::object();
    if (!schema.empty()) config["schema"] = schema;
    source::Spec spec;
    spec.type = "postgis";
    // The id comes trimmed from the path, and no body is read. The type is fixed to postgis
    // whatever the request says.
    spec.source_id = strx::Trim(req.PathValue("id"));
    spec.configuration = config.dump();
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    auto info = svc->databases().DiscoverPostGISSpec(CallOf(req), &spec);
    if (!info) {
      LogCode("source discover failed", info.error(), nullptr);
      return Fail(info.error());
    }
    res.WriteJSON(200, importers::SchemaListingToJSON(*info));
    return Ok();
  }

  Status DiscoverDestination(Request& req, Response& res) const {
    MIRELO_RETURN_IF_ERROR(RequireUser(req));
    const std::string id = strx::Trim(req.PathValue("id"));
    const std::string schema = strx::Trim(req.Query("schema"));
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    // Unlike DiscoverSource, the destination id and schema go to the service as plain strings, an
    // empty schema included.
    auto info = svc->databases().DiscoverPostGISDestination(CallOf(req), id, schema);
    if (!info) {
      LogCode("destination discover failed", info.error(), nullptr);
      return Fail(info.error());
    }
    res.WriteJSON(200, importers::SchemaListingToJSON(*info));
    return Ok();
  }

  const Server& server_;
};

}  // namespace

// Every wrapper shares the handler set, so it lives as long as any registered handler. Entries
// already in handlers under the same names are replaced.
void RegisterDatabaseImportHandlers(const Server& server, HandlerMap& handlers) {
  auto set = std::make_shared<DatabaseImportHandlers>(server);
  HandlerMap local;
  set->Register(local);
  for (auto& [name, h] : local) {
    handlers[name] = [set, h](Request& req, Response& res) { h(req, res); };
  }
}

}  // namespace mirelo::api
