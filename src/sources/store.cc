/*
 * Keeps each user's saved source definitions in the "sources" table, sealing their credentials
 * with the store's key. Writes validate the definition through the kind table and keep only the
 * stored secrets. BuildBody then reparses the definition without selection, encodes the
 * credentials as a small JSON object and seals it. Reads go through ReadRow, which reparses the
 * stored configuration, opens and decodes the credentials and wipes the decrypted text. ViewOf
 * turns a Source into its API form, dropping credential and selection keys and adding has_* flags.
 * The appdb helpers all receive the same kSourcesTable descriptor.
 */
#include "sources/store.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "appdb/saved_rows.h"
#include "appdb/sqlite.h"
#include "appsecret/wipe.h"
#include "codec/codec.h"
#include "source/parse.h"
#include "strx/ascii.h"

namespace mirelo::sources {
namespace {

using appsecret::Wipe;
using encerr::Error;
using nlohmann::json;

// Counted in bytes after trimming, so a 120-byte name passes and a 121-byte one fails; each byte
// of a multi-byte character counts.
constexpr size_t kMaxNameBytes = 120;

// ReadRow reads the columns by position 0 to 7 in this order, so changing the column list means
// changing ReadRow too; tie_break gives List its newest-update-first order.
constexpr appdb::SealedTable kSourcesTable = {
    .table = "sources",
    .columns = "id, owner_user_id, name, type, configuration_json, secrets_ciphertext, "
               "created_at, updated_at",
    .tie_break = "updated_at DESC",
    .key_required = "MIRELO_SECRET_KEY is required to store Source credentials.",
    .undecryptable =
        "Saved Source credentials could not be decrypted. Check MIRELO_SECRET_KEY.",
    .no_key = "MIRELO_SECRET_KEY is required because Saved Sources exist in mirelo.db. "
              "Restoring mirelo.db without this key cannot recover source credentials",
    .wrong_key = "MIRELO_SECRET_KEY does not decrypt Saved Source credentials in mirelo.db. "
                 "Mirelo will not start rather than silently lose access to stored secrets. "
                 "Restoring mirelo.db is not sufficient without the matching "
                 "MIRELO_SECRET_KEY",
};

// Uses the descriptor's own key_required text, so this message matches the one the descriptor
// carries for appdb.
Error KeyRequired() {
  return Error::New("secret_key_required", std::string(kSourcesTable.key_required));
}
// Also returned for a foreign row, a null database and an update that changed no row, so callers
// cannot tell these cases apart.
Error NotFound() { return Error::New("source_not_found", "Source not found."); }
// Shared by a stored configuration that no longer parses and by a malformed credentials object.
Error Unreadable() {
  return Error::New("invalid_parameter", "The saved source could not be read.");
}

// Whitespace-only text counts as blank, so "   " is treated like "".
bool Blank(std::string_view s) { return strx::TrimSpace(s).empty(); }

// Returns the trimmed form, which is what gets stored: "  Roads  " becomes "Roads".
Result<std::string> CheckName(std::string_view name) {
  std::string trimmed(strx::TrimSpace(name));
  if (trimmed.empty()) return Fail(Error::New("invalid_parameter", "A source name is required."));
  if (trimmed.size() > kMaxNameBytes) {
    return Fail(Error::New("invalid_parameter", "Source name is too long."));
  }
  return trimmed;
}

// The stored-credentials object: each field of Secrets under its key,
// empty ones left out.
constexpr std::array<std::pair<const char*, std::string source::Secrets::*>, 5> kSecretKeys = {{
    {"access_key", &source::Secrets::access_key},
    {"secret_key", &source::Secrets::secret_key},
    {"password", &source::Secrets::password},
    {"private_key", &source::Secrets::private_key},
    {"passphrase", &source::Secrets::passphrase},
}};

// Empty fields are left out, so Secrets with every field empty encode as "{}", and decoding that
// gives every field empty again.
std::string EncodeSecrets(const source::Secrets& secrets) {
  json out = json::object();
  for (const auto& [key, field] : kSecretKeys) {
    if (!(secrets.*field).empty()) out[key] = secrets.*field;
  }
  std::string text = out.dump();
  // The JSON value held copies of the credentials; its strings go out of
  // scope unwiped otherwise.
  for (auto& [key, value] : out.items()) Wipe(value.get_ref<std::string&>());
  return text;
}

// A missing or null key leaves its field empty, and unknown keys are ignored. A key holding a
// non-string fails the whole decode, but the loop goes on so that every string still gets wiped
// below.
Result<source::Secrets> DecodeSecrets(std::string_view text) {
  json in = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (in.is_discarded() || !in.is_object()) return Fail(Unreadable());
  source::Secrets out;
  bool ok = true;
  for (const auto& [key, field] : kSecretKeys) {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) continue;
    if (!it->is_string()) {
      ok = false;
      continue;
    }
    out.*field = it->get<std::string>();
  }
  // This runs before the ok check so that the failing path also wipes every string value,
  // including those under keys not in kSecretKeys.
  for (auto& [key, value] : in.items()) {
    if (value.is_string()) Wipe(value.get_ref<std::string&>());
  }
  if (!ok) return Fail(Unreadable());
  return out;
}

bool Present(std::string_view credential) { return !Blank(credential); }

// Erasing a key that is absent does nothing, so the lists below may name keys a kind never uses.
void Erase(json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) object.erase(key);
}

// The presence flags of "basic", "bearer" and "api_key" authentication,
// which all keep their one credential in the password field.
void AddAuthFlag(json& object, const source::Secrets& secrets) {
  // auth_type is trimmed and lower-cased before the comparison, so " Bearer " sets has_token. A
  // missing or non-string auth_type, or any other value, adds no flag.
  auto it = object.find("auth_type");
  if (it == object.end() || !it->is_string()) return;
  std::string auth = strx::Lower(strx::TrimSpace(it->get<std::string>()));
  bool has = Present(secrets.password);
  if (auth == "basic") object["has_password"] = has;
  if (auth == "bearer") object["has_token"] = has;
  if (auth == "api_key") object["has_api_key"] = has;
}

}  // namespace

// The stored configuration text is parsed again so that it nests as an object; text that is
// unreadable or not an object becomes {} instead of an error.
json ViewToJSON(const View& view) {
  json config = json::parse(view.configuration, nullptr, /*allow_exceptions=*/false);
  if (config.is_discarded() || !config.is_object()) config = json::object();
  return json{{"id", view.id},
              {"name", view.name},
              {"type", view.type},
              {"configuration", std::move(config)},
              {"created_at", view.created_at},
              {"updated_at", view.updated_at}};
}

// Generic credential keys are removed for every kind first, then each kind adds presence flags
// computed from secrets (never from the configuration) and removes its own extra keys. An unknown
// kind gets only the generic removal.
View ViewOf(const Source& src) {
  json config = json::parse(src.spec.configuration, nullptr, /*allow_exceptions=*/false);
  if (config.is_discarded() || !config.is_object()) config = json::object();
  Erase(config, {"secret_key", "access_key", "key", "password", "token", "private_key",
                 "passphrase"});
  const source::Secrets& s = src.secrets;
  const std::string& kind = src.type;
  if (kind == "s3") {
    config["has_access_key"] = Present(s.access_key);
    config["has_secret_key"] = Present(s.secret_key);
  } else if (kind == "azureblob") {
    config["has_secret_key"] = Present(s.secret_key);
    Erase(config, {"sas_token", "account_key", "blob", "key"});
  } else if (kind == "hub") {
    config["has_token"] = Present(s.password);
    Erase(config, {"folder", "folder_id", "dataset", "version"});
  } else if (kind == "http" || kind == "stac" || kind == "ogcfeatures") {
    AddAuthFlag(config, s);
    Erase(config, {"token", "api_key"});
    if (kind == "stac") Erase(config, {"password", "item", "asset"});
    if (kind == "ogcfeatures") Erase(config, {"password"});
  } else if (kind == "ckan") {
    config["has_token"] = Present(s.password);
  } else if (kind == "postgis" || kind == "sqlserver" || kind == "mysql" || kind == "oracle" ||
             kind == "geoserver") {
    config["has_password"] = Present(s.password);
    Erase(config, {"schema", "table", "workspace", "layer"});
  } else if (kind == "geonode") {
    // Both flags come from the same password field, so they are always equal.
    config["has_password"] = Present(s.password);
    config["has_token"] = Present(s.password);
    Erase(config, {"resource_id", "name", "alternate"});
  } else if (kind == "bigquery") {
    config["has_credentials"] = Present(s.password);
    Erase(config, {"credentials", "password", "dataset", "table"});
  } else if (kind == "snowflake") {
    config["has_password"] = Present(s.password);
    config["has_private_key"] = Present(s.private_key);
    config["has_passphrase"] = Present(s.passphrase);
    Erase(config, {"database", "schema", "table"});
  } else if (kind == "gdrive") {
    // connected is only ever added as true. Without a non-blank string connection_id the key is
    // simply absent, not false.
    auto it = config.find("connection_id");
    bool connected = it != config.end() && it->is_string() && !Blank(it->get<std::string>());
    Erase(config, {"refresh_token", "access_token", "token", "file_id"});
    if (connected) config["connected"] = true;
  } else if (kind == "qfieldcloud" || kind == "merginmaps") {
    config["has_password"] = Present(s.password);
  }
  return View{.id = src.id,
              .name = src.name,
              .type = src.type,
              .configuration = config.dump(),
              .created_at = timex::FormatOrZero(src.created_at),
              .updated_at = timex::FormatOrZero(src.updated_at)};
}

Store::Store(appdb::Conn* db, appsecret::Key key, StoreOptions opts)
    : db_(db), key_(std::move(key)), opts_(opts) {}

// Always parses as signed in and never requires a resource; require_secrets is true only when
// Create calls this.
Result<source::Parsed> Store::ParseConnection(const source::Spec& spec,
                                              bool require_secrets) const {
  return source::ParseWith(spec, /*signed_in=*/true, require_secrets,
                           /*require_resource=*/false, opts_.kinds);
}

Result<Store::Body> Store::BuildBody(const source::Spec& spec,
                                     const source::Secrets& secrets) const {
  // Checked before parsing, so a missing key is reported even when the definition is also invalid.
  if (!key_.present()) return Fail(KeyRequired());
  // Parsed once more without the selection, so that an object key, a
  // table or the like sent with the definition is never stored.
  MIRELO_ASSIGN_OR_RETURN(source::Parsed reparsed, ParseConnection(spec, false));
  Body body;
  // Empty or whitespace-only configuration is stored as "{}", so the column always holds JSON
  // object text.
  body.configuration = std::string(strx::TrimSpace(reparsed.spec.configuration));
  if (body.configuration.empty()) body.configuration = "{}";
  std::string plain = EncodeSecrets(secrets);
  MIRELO_ASSIGN_OR_RETURN(body.ciphertext, appdb::SealSecrets(key_, kSourcesTable, plain));
  return body;
}

// Any failure to parse the stored configuration is reported as Unreadable rather than as the
// parser's own error.
Result<Source> Store::ReadRow(const appdb::Row& row) const {
  Source src;
  src.id = row.Text(0);
  src.owner_id = row.Text(1);
  src.name = row.Text(2);
  src.type = row.Text(3);
  source::Spec stored{.type = src.type, .source_id = "", .configuration = row.Text(4)};
  Result<source::Parsed> parsed = ParseConnection(stored, false);
  if (!parsed) return Fail(Unreadable());
  src.spec = std::move(parsed->spec);
  MIRELO_ASSIGN_OR_RETURN(std::string plain, appdb::OpenSecrets(key_, kSourcesTable, row.Text(5)));
  // Clears the decrypted plaintext on every return path, including when DecodeSecrets fails.
  appsecret::ClearOnExit<std::string> wipe(plain);
  MIRELO_ASSIGN_OR_RETURN(src.secrets, DecodeSecrets(plain));
  // An unparsable stamp becomes the zero time instead of failing the row.
  src.created_at = timex::ParseOrZero(row.Text(6));
  src.updated_at = timex::ParseOrZero(row.Text(7));
  return src;
}

// A null database yields an empty list rather than an error; one unreadable row fails the whole
// call through ReadRow.
Result<std::vector<View>> Store::List(std::string_view owner) {
  std::vector<View> out;
  if (db_ == nullptr) return out;
  MIRELO_ASSIGN_OR_RETURN(appdb::Rows rows, appdb::ListOwnedRows(*db_, kSourcesTable, owner));
  for (const appdb::Row& row : rows) {
    MIRELO_ASSIGN_OR_RETURN(Source src, ReadRow(row));
    out.push_back(ViewOf(src));
  }
  return out;
}

Result<Source> Store::Get(std::string_view id, std::string_view owner) {
  // With no database every id is reported as not found, which later methods rely on before using
  // *db_.
  if (db_ == nullptr) return Fail(NotFound());
  MIRELO_ASSIGN_OR_RETURN(std::optional<appdb::Row> row,
                          appdb::FindOwnedRow(*db_, kSourcesTable, id, owner));
  if (!row) return Fail(NotFound());
  return ReadRow(*row);
}

Result<source::Parsed> Store::Resolve(std::string_view id, std::string_view owner,
                                      std::string_view expected_type) {
  MIRELO_ASSIGN_OR_RETURN(Source src, Get(id, owner));
  // Only the expected type is trimmed and lower-cased, so "S3" matches a stored "s3"; an empty
  // expected type skips the check.
  std::string expected = strx::Lower(strx::TrimSpace(expected_type));
  if (!expected.empty() && expected != src.type) {
    return Fail(Error::New("invalid_source", "That saved source is not this source type.",
                           {{"type", src.type}}));
  }
  source::Parsed out;
  std::optional<source::Spec> shown = source::Public(src.spec, opts_.kinds);
  // When the public form is not available, the spec carries only the type and an empty
  // configuration.
  out.spec = shown ? std::move(*shown)
                   : source::Spec{.type = src.type, .source_id = "", .configuration = ""};
  out.spec.source_id = src.id;
  out.secrets = std::move(src.secrets);
  return out;
}

Result<View> Store::Create(std::string_view owner, std::string_view name,
                           const source::Spec& spec) {
  // All validation, kind checks and sealing happen before the null-database check, so a store
  // without a database reports input errors first and an internal error only for valid input.
  if (Blank(owner)) return Fail(Error::New("unauthorized", "Sign in to continue."));
  if (!key_.present()) return Fail(KeyRequired());
  MIRELO_ASSIGN_OR_RETURN(std::string trimmed_name, CheckName(name));
  MIRELO_ASSIGN_OR_RETURN(source::Parsed parsed, ParseConnection(spec, true));
  const source::KindRule* kind = source::FindKind(parsed.spec.type, opts_.kinds);
  // Also refused when the parsed type is missing from the kind table.
  if (kind == nullptr || !kind->savable) {
    return Fail(Error::New(
        "invalid_source",
        "File Upload cannot be saved. Choose URL, HTTP/API, FeatureServer, S3, Azure Blob "
        "Storage, Google Drive, Hub, PostGIS, SQL Server, MySQL / MariaDB, Oracle Spatial, "
        "Google BigQuery, Snowflake, GeoServer, GeoNode, OGC Features, STAC, CKAN, "
        "QFieldCloud, or Mergin Maps."));
  }
  MIRELO_ASSIGN_OR_RETURN(source::Secrets kept,
                          source::NormalizeStoredSecrets(parsed.spec, parsed.secrets,
                                                         opts_.kinds));
  Source src;
  Result<std::string> id = codec::RandomHex(16);
  if (!id) return Fail(encerr::WrapInternal(id.error()));
  src.id = std::move(*id);
  src.owner_id = std::string(owner);
  src.name = std::move(trimmed_name);
  src.type = parsed.spec.type;
  // Both stamps take one reading of the clock, so a new source has created_at equal to updated_at.
  src.created_at = src.updated_at = opts_.clock->Now();
  MIRELO_ASSIGN_OR_RETURN(Body body, BuildBody(parsed.spec, kept));
  if (db_ == nullptr) return Fail(encerr::WrapInternal());
  MIRELO_RETURN_IF_ERROR(appdb::InsertRow(*db_, kSourcesTable, src.id, owner, src.name, src.type,
                                          body.configuration, body.ciphertext, src.created_at,
                                          src.updated_at));
  // The returned view is built from the configuration actually written, not from the request's
  // spec.
  src.spec = source::Spec{.type = src.type, .source_id = "", .configuration = body.configuration};
  src.secrets = std::move(kept);
  return ViewOf(src);
}

// Credentials are optional here; MergeSecrets combines the stored ones with those sent before
// normalising, so omitted credentials survive.
Result<View> Store::Update(std::string_view id, std::string_view owner, std::string_view name,
                           const source::Spec& spec) {
  if (!key_.present()) return Fail(KeyRequired());
  MIRELO_ASSIGN_OR_RETURN(std::string trimmed_name, CheckName(name));
  // Get runs first, so a missing, foreign or unreadable row, or a null database, fails before
  // anything is written; that also makes the later *db_ use non-null.
  MIRELO_ASSIGN_OR_RETURN(Source src, Get(id, owner));
  MIRELO_ASSIGN_OR_RETURN(source::Parsed parsed, ParseConnection(spec, false));
  if (parsed.spec.type != src.type) {
    return Fail(Error::New("invalid_source", "A saved source type cannot be changed."));
  }
  source::Secrets merged = source::MergeSecrets(src.secrets, parsed.secrets);
  MIRELO_ASSIGN_OR_RETURN(source::Secrets kept,
                          source::NormalizeStoredSecrets(parsed.spec, merged, opts_.kinds));
  src.name = std::move(trimmed_name);
  src.updated_at = opts_.clock->Now();
  MIRELO_ASSIGN_OR_RETURN(Body body, BuildBody(parsed.spec, kept));
  MIRELO_ASSIGN_OR_RETURN(bool changed,
                          appdb::UpdateOwnedRow(*db_, kSourcesTable, id, owner, src.name,
                                                body.configuration, body.ciphertext,
                                                src.updated_at));
  // A row that Get found but the update did not touch, such as one deleted in between, is reported
  // as not found.
  if (!changed) return Fail(NotFound());
  src.spec = source::Spec{.type = src.type, .source_id = "", .configuration = body.configuration};
  src.secrets = std::move(kept);
  return ViewOf(src);
}

Status Store::Delete(std::string_view id, std::string_view owner) {
  // Get runs first so a missing or foreign row, or a null database, is reported as
  // source_not_found before *db_ is used.
  MIRELO_RETURN_IF_ERROR(Get(id, owner));
  return appdb::DeleteOwnedRow(*db_, kSourcesTable, id, owner);
}

Status Store::CheckEncryptionKey() {
  // Without a database there are no stored rows to check, so start-up passes.
  if (db_ == nullptr) return Ok();
  return appdb::CheckSealedRows(*db_, key_, kSourcesTable);
}

}  // namespace mirelo::sources
