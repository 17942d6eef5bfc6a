/*
 * Keeps each owner's saved destinations in one database table, with the configuration stored as
 * JSON text and all credentials stored as one sealed JSON document. Create and Update parse the
 * caller's Spec, reduce its secrets with NormalizeStoredSecrets and pass the record to
 * MarshalBody, which parses it again and seals the secrets before the row is written. Update reads
 * the old row first, so stored secrets can be merged with the submitted ones. Reads go through
 * ScanRow, which opens the sealed column with the store's key, and ViewOf, which removes secrets
 * and per-run fields for display. Each Secrets copy is wiped when it leaves scope.
 */
#include "destinations/store.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "appdb/saved_rows.h"
#include "appdb/sqlite.h"
#include "appsecret/wipe.h"
#include "codec/codec.h"
#include "encerr/error.h"
#include "jsonx/marshal.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::destinations {
namespace {

using appsecret::Wipe;
using destination::Parsed;
using destination::Secrets;
using destination::Spec;
using encerr::Error;
using nlohmann::json;

// Counted in bytes after trimming, so 60 two-byte UTF-8 characters already reach the limit.
constexpr size_t kMaxName = 120;

// The column order is the index order ScanRow reads, from 0 (id) to 7 (updated_at). The messages
// are what the shared sealed-row helpers report when a key is missing or does not match.
constexpr appdb::SealedTable kDestinationsTable = {
    .table = "destinations",
    .columns = "id, owner_user_id, name, type, configuration_json, secrets_ciphertext, "
               "created_at, updated_at",
    .tie_break = "id",
    .key_required = "MIRELO_SECRET_KEY is required to store Destination credentials.",
    .undecryptable =
        "Saved Destination credentials could not be decrypted. Check MIRELO_SECRET_KEY.",
    .no_key = "MIRELO_SECRET_KEY is required because Saved Destinations exist in mirelo.db. "
              "Restoring mirelo.db without this key cannot recover destination credentials",
    .wrong_key = "MIRELO_SECRET_KEY does not decrypt Saved Destination credentials in "
                 "mirelo.db. Mirelo will not start rather than silently lose access to "
                 "stored secrets. Restoring mirelo.db is not sufficient without the "
                 "matching MIRELO_SECRET_KEY",
};
constexpr char kNotSavable[] =
    "Download cannot be saved. Choose PostGIS, SQL Server, MySQL / MariaDB, Oracle Spatial, "
    "Google BigQuery, Snowflake, S3, Azure Blob Storage, Google Drive, SFTP, Hub, GeoServer, "
    "GeoNode, or Webhook.";

Error NotFound() { return Error::New("destination_not_found", "Destination not found."); }
Error KeyRequired() {
  return Error::New("secret_key_required", std::string(kDestinationsTable.key_required));
}
// One message covers any stored row whose configuration no longer parses or whose secrets document
// is malformed, without saying which part failed.
Error Unreadable() {
  return Error::New("invalid_parameter", "The saved destination could not be read.");
}

bool Blank(std::string_view s) { return strx::TrimSpace(s).empty(); }

using WipeOnExit = appsecret::ClearOnExit<Secrets>;

// Trims Unicode spaces, not just ASCII ones, before the empty and length checks, so a name made
// only of spaces is refused as missing.
Result<std::string> NormalizeName(std::string_view name) {
  std::string out(strx::TrimUnicodeSpace(name));
  if (out.empty()) return Fail(Error::New("invalid_parameter", "A destination name is required."));
  if (out.size() > kMaxName) {
    return Fail(Error::New("invalid_parameter", "Destination name is too long."));
  }
  return out;
}

// The stored-secrets document: each key left out when empty.
std::string SecretsDocument(const Secrets& s) {
  // Keys are written only for non-empty values, so a Secrets with nothing set seals as {}. Once
  // the text is built, the string copies held in the JSON are wiped.
  json doc = json::object();
  for (auto [key, value] : {std::pair{"password", &s.password},
                            std::pair{"access_key", &s.access_key},
                            std::pair{"secret_key", &s.secret_key},
                            std::pair{"private_key", &s.private_key},
                            std::pair{"passphrase", &s.passphrase}}) {
    if (!value->empty()) doc[key] = *value;
  }
  if (!s.headers.empty()) doc["headers"] = s.headers;
  std::string text = doc.dump();
  for (auto& [key, value] : doc.items()) {
    if (value.is_string()) Wipe(value.get_ref<std::string&>());
  }
  return text;
}

// Key names match regardless of case, and null counts as absent. Any other non-string value, or a
// non-string header value, rejects the whole document, which ScanRow reports as Unreadable.
std::optional<Secrets> ReadSecretsDocument(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Secrets s;
  for (auto [key, field] : {std::pair{"password", &s.password},
                            std::pair{"access_key", &s.access_key},
                            std::pair{"secret_key", &s.secret_key},
                            std::pair{"private_key", &s.private_key},
                            std::pair{"passphrase", &s.passphrase}}) {
    const json* v = jsonx::FindFold(doc, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *field = v->get<std::string>();
  }
  if (const json* h = jsonx::FindFold(doc, "headers"); h != nullptr && !h->is_null()) {
    if (!h->is_object()) return std::nullopt;
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (!it.value().is_string()) return std::nullopt;
      s.headers[it.key()] = it.value().get<std::string>();
    }
  }
  for (auto& [key, value] : doc.items()) {
    if (value.is_string()) Wipe(value.get_ref<std::string&>());
  }
  return s;
}

// Reads one row of the eight columns.
Result<Destination> ScanRow(const appdb::Row& row, const appsecret::Key& key) {
  // The configuration is parsed again as a stored spec. Any secrets that parse yields are cleared,
  // because credentials come only from the sealed column.
  Destination d;
  d.id = row.Text(0);
  d.owner_id = row.Text(1);
  d.name = row.Text(2);
  d.type = row.Text(3);
  const Spec stored{d.type, "", row.Text(4)};
  auto parsed = destination::ParseWith(&stored, true, false, false);
  if (!parsed) return Fail(Unreadable());
  parsed->secrets.Clear();
  d.spec = std::move(parsed->spec);
  // A decryption failure returns the helper's own error. The plaintext is wiped right after it is
  // parsed, whether or not parsing succeeded.
  MIRELO_ASSIGN_OR_RETURN(std::string plain,
                          appdb::OpenSecrets(key, kDestinationsTable, row.Text(5)));
  std::optional<Secrets> secrets = ReadSecretsDocument(plain);
  Wipe(plain);
  if (!secrets) return Fail(Unreadable());
  d.secrets = std::move(*secrets);
  // Timestamps that do not parse become the zero time instead of failing the row.
  d.created_at = timex::ParseOrZero(row.Text(6));
  d.updated_at = timex::ParseOrZero(row.Text(7));
  return d;
}

// Whitespace-only values count as not set for the has_* flags.
bool HasValue(const std::string& s) { return !Blank(s); }

bool HasHeaderValue(const Secrets& s) {
  return std::any_of(s.headers.begin(), s.headers.end(),
                     [](const auto& h) { return HasValue(h.second); });
}

// Missing or non-string keys read as empty.
std::string ConfigText(const json& cfg, const char* key) {
  auto it = cfg.find(key);
  if (it == cfg.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// An unparsable configuration is shown as an empty object rather than failing the response.
json ViewToJSON(const View& view) {
  json cfg = json::parse(view.configuration, nullptr, false);
  if (cfg.is_discarded() || !cfg.is_object()) cfg = json::object();
  return json{{"id", view.id},
              {"name", view.name},
              {"type", view.type},
              {"configuration", std::move(cfg)},
              {"created_at", view.created_at},
              {"updated_at", view.updated_at}};
}

// Builds the display form. Secret-named keys are removed for every type, then each known type adds
// its has_* flags and drops its per-run target fields; an unknown type gets only the first step.
// Example: a webhook with auth_type bearer and a token gets has_token true and loses format and
// success_codes.
View ViewOf(const Destination& d) {
  json cfg = json::parse(d.spec.configuration, nullptr, false);
  if (cfg.is_discarded() || !cfg.is_object()) cfg = json::object();
  for (const char* key :
       {"password", "secret_key", "access_key", "private_key", "passphrase", "token"}) {
    cfg.erase(key);
  }
  const Secrets& s = d.secrets;
  auto drop = [&](std::initializer_list<const char*> keys) {
    for (const char* key : keys) cfg.erase(key);
  };
  const std::string& type = d.type;
  if (type == "postgis") {
    cfg["has_password"] = HasValue(s.password);
  } else if (type == "sqlserver" || type == "mysql" || type == "oracle") {
    cfg["has_password"] = HasValue(s.password);
    drop({"table", "write_mode"});
  } else if (type == "s3") {
    cfg["has_access_key"] = HasValue(s.access_key);
    cfg["has_secret_key"] = HasValue(s.secret_key);
  } else if (type == "azureblob") {
    cfg["has_secret_key"] = HasValue(s.secret_key);
    drop({"sas_token", "account_key", "blob", "key", "write_mode"});
  } else if (type == "sftp" || type == "snowflake") {
    cfg["has_password"] = HasValue(s.password);
    cfg["has_private_key"] = HasValue(s.private_key);
    cfg["has_passphrase"] = HasValue(s.passphrase);
    if (type == "snowflake") drop({"database", "schema", "table", "write_mode", "spatial_type"});
  } else if (type == "bigquery") {
    // BigQuery credentials, like Hub and GeoNode tokens, are held in the password slot of Secrets.
    cfg["has_credentials"] = HasValue(s.password);
    drop({"credentials", "password", "dataset", "table", "write_mode"});
  } else if (type == "hub") {
    cfg["has_token"] = HasValue(s.password);
    drop({"folder", "folder_id", "dataset", "mode"});
  } else if (type == "geoserver") {
    cfg["has_password"] = HasValue(s.password);
    drop({"workspace", "store", "layer", "collision_mode", "source_layer", "publish_as",
          "store_mode"});
  } else if (type == "geonode") {
    const bool by_password =
        strx::EqualFold(strx::TrimSpace(ConfigText(cfg, "auth_type")), "password");
    // GeoNode's auth_type decides whether its single stored secret is flagged as a password or as
    // a token.
    cfg[by_password ? "has_password" : "has_token"] = HasValue(s.password);
    drop({"title", "resource_name", "category_id", "keywords", "permission_mode",
          "source_layer", "abstract"});
  } else if (type == "webhook") {
    const std::string auth = destination::KindKey(ConfigText(cfg, "auth_type"));
    if (auth == "basic") cfg["has_password"] = HasValue(s.password);
    if (auth == "bearer") cfg["has_token"] = HasValue(s.password);
    // has_headers appears only when some header value is set; it is never written as false.
    if (HasHeaderValue(s)) cfg["has_headers"] = true;
    drop({"format", "field_name", "timeout_seconds", "success_codes"});
  } else if (type == "gdrive") {
    // connected is set only when a connection_id is present, never as false.
    if (HasValue(ConfigText(cfg, "connection_id"))) cfg["connected"] = true;
    drop({"refresh_token", "access_token", "token", "folder_id", "filename"});
  }
  return View{d.id, d.name, d.type, cfg.dump(), timex::FormatOrZero(d.created_at),
              timex::FormatOrZero(d.updated_at)};
}

// db and clock are held by reference and must outlive the Store; the key is owned by it.
Store::Store(appdb::Conn& db, appsecret::Key key, const timex::Clock& clock)
    : db_(db), key_(std::move(key)), clock_(clock) {}

// Checks the store's key against the table's sealed rows.
Status Store::CheckEncryptionKey() {
  return appdb::CheckSealedRows(db_, key_, kDestinationsTable);
}

// Without a key nothing can be sealed, so that check comes first. The spec is parsed again so that
// its normalised text is stored, and a blank configuration is stored as {}. The secrets document
// is sealed with the key.
Result<Store::Body> Store::MarshalBody(const Destination& d) const {
  if (!key_.present()) return Fail(KeyRequired());
  MIRELO_ASSIGN_OR_RETURN(Parsed parsed, destination::ParseWith(&d.spec, true, false, false));
  parsed.secrets.Clear();
  if (parsed.spec.type.empty()) {
    return Fail(Error::New("invalid_destination", "Destination configuration is required."));
  }
  Body body;
  body.configuration = strx::Trim(parsed.spec.configuration);
  if (body.configuration.empty()) body.configuration = "{}";
  std::string plain = SecretsDocument(d.secrets);
  MIRELO_ASSIGN_OR_RETURN(body.ciphertext, appdb::SealSecrets(key_, kDestinationsTable, plain));
  return body;
}

// One unreadable row fails the whole list. Each row's secrets are cleared once its view is built.
Result<std::vector<View>> Store::List(std::string_view owner) {
  std::vector<View> out;
  MIRELO_ASSIGN_OR_RETURN(appdb::Rows rows,
                          appdb::ListOwnedRows(db_, kDestinationsTable, owner));
  for (const appdb::Row& row : rows) {
    MIRELO_ASSIGN_OR_RETURN(Destination d, ScanRow(row, key_));
    out.push_back(ViewOf(d));
    d.secrets.Clear();
  }
  return out;
}

// Looks up the id only among the owner's rows, so another owner's id reads as not found.
Result<Destination> Store::Get(std::string_view id, std::string_view owner) {
  MIRELO_ASSIGN_OR_RETURN(std::optional<appdb::Row> row,
                          appdb::FindOwnedRow(db_, kDestinationsTable, id, owner));
  if (!row) return Fail(NotFound());
  return ScanRow(*row, key_);
}

// An empty kind skips the type check. The returned spec is the Public form of the stored one, or
// an empty configuration when none is produced. The secrets are copied into the result before d's
// own copy is wiped on return.
Result<Parsed> Store::Resolve(std::string_view id, std::string_view owner,
                              std::string_view kind) {
  MIRELO_ASSIGN_OR_RETURN(Destination d, Get(id, owner));
  WipeOnExit wipe(d.secrets);
  const std::string expected = destination::KindKey(kind);
  if (!expected.empty() && expected != d.type) {
    return Fail(Error::New("invalid_destination",
                           "That saved destination is not this destination type.",
                           json{{"type", d.type}}));
  }
  Parsed out;
  std::optional<Spec> shown = destination::Public(&d.spec);
  out.spec = shown ? std::move(*shown) : Spec{d.type, "", ""};
  out.spec.destination_id = d.id;
  out.secrets = d.secrets;
  return out;
}

// Owner, key and name are checked before parsing, so a missing key is reported even for a valid
// spec.
Result<View> Store::Create(std::string_view owner, std::string_view name, const Spec& spec) {
  if (Blank(owner)) return Fail(Error::New("unauthorized", "Sign in to continue."));
  if (!key_.present()) return Fail(KeyRequired());
  MIRELO_ASSIGN_OR_RETURN(std::string clean_name, NormalizeName(name));
  MIRELO_ASSIGN_OR_RETURN(Parsed parsed, destination::ParseWith(&spec, true, true, false));
  WipeOnExit wipe_parsed(parsed.secrets);
  // Only savable types are stored, and the message lists them.
  if (parsed.spec.type.empty() || !destination::Savable(parsed.spec.type)) {
    return Fail(Error::New("invalid_destination", kNotSavable));
  }
  MIRELO_ASSIGN_OR_RETURN(Secrets stored,
                          destination::NormalizeStoredSecrets(&parsed.spec, parsed.secrets));
  WipeOnExit wipe_stored(stored);
  // A failure of the random source is reported as an internal error, not with the source's own
  // message.
  auto id = codec::RandomHex(16);
  if (!id) return Fail(encerr::WrapInternal());
  const timex::TimePoint now = clock_.Now();

  Destination d;
  d.id = std::move(*id);
  d.owner_id = std::string(owner);
  d.name = std::move(clean_name);
  d.type = parsed.spec.type;
  d.spec = parsed.spec;
  d.secrets = stored;
  WipeOnExit wipe_record(d.secrets);
  // created_at and updated_at share a single clock reading.
  d.created_at = now;
  d.updated_at = now;
  MIRELO_ASSIGN_OR_RETURN(Body body, MarshalBody(d));
  // Writes the normalised configuration and sealed secrets that MarshalBody built. The returned
  // view comes from the in-memory record, not from a new read.
  MIRELO_RETURN_IF_ERROR(appdb::InsertRow(db_, kDestinationsTable, d.id, d.owner_id, d.name,
                                          d.type, body.configuration, body.ciphertext, now, now));
  return ViewOf(d);
}

// The name is validated before the row is read. Stored secrets are merged with the submitted ones
// by MergeSecrets, then reduced by NormalizeStoredSecrets to what the new configuration uses.
Result<View> Store::Update(std::string_view id, std::string_view owner, std::string_view name,
                           const Spec& spec) {
  if (!key_.present()) return Fail(KeyRequired());
  MIRELO_ASSIGN_OR_RETURN(std::string clean_name, NormalizeName(name));
  MIRELO_ASSIGN_OR_RETURN(Destination d, Get(id, owner));
  WipeOnExit wipe_record(d.secrets);
  MIRELO_ASSIGN_OR_RETURN(Parsed parsed, destination::ParseWith(&spec, true, false, false));
  WipeOnExit wipe_parsed(parsed.secrets);
  if (parsed.spec.type.empty() || parsed.spec.type != d.type) {
    return Fail(Error::New("invalid_destination", "A saved destination type cannot be changed."));
  }
  Secrets merged = destination::MergeSecrets(d.secrets, parsed.secrets);
  WipeOnExit wipe_merged(merged);
  MIRELO_ASSIGN_OR_RETURN(Secrets stored,
                          destination::NormalizeStoredSecrets(&parsed.spec, merged));
  // The old credentials are wiped before the normalised set replaces them. created_at keeps its
  // stored value.
  d.secrets.Clear();
  d.secrets = std::move(stored);
  d.name = std::move(clean_name);
  d.spec = parsed.spec;
  const timex::TimePoint now = clock_.Now();
  d.updated_at = now;
  MIRELO_ASSIGN_OR_RETURN(Body body, MarshalBody(d));
  MIRELO_ASSIGN_OR_RETURN(bool changed,
                          appdb::UpdateOwnedRow(db_, kDestinationsTable, d.id, owner, d.name,
                                                body.configuration, body.ciphertext, now));
  // When the update reports that no row changed, the result is not found.
  if (!changed) return Fail(NotFound());
  return ViewOf(d);
}

Status Store::Delete(std::string_view id, std::string_view owner) {
  // Reading the row first turns a missing or foreign id into not found before anything is deleted.
  // The decrypted secrets it holds are cleared at once.
  MIRELO_ASSIGN_OR_RETURN(Destination d, Get(id, owner));
  d.secrets.Clear();
  return appdb::DeleteOwnedRow(db_, kDestinationsTable, d.id, owner);
}

}  // namespace mirelo::destinations
