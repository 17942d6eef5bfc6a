/*
 * Turns BigQuery and Snowflake source configurations into normalised JSON with the credentials
 * split off, and rebuilds importer requests from stored definitions. Each kind takes one path:
 * ConfigReader parses the text, the Read function copies fields into a plain struct, Normalize
 * trims, validates and fills defaults under the KindFlags, and Encode writes the struct back
 * through ConfigWriter. The SourceConfig helpers rerun that path without secrets, so import and
 * connection calls recheck what was saved. The Apply functions lay a selection over the saved
 * struct and pass the re-encoded text, with the kind's parse, to ReparseSelection.
 */
#include "source/kinds_warehouse.h"

#include <nlohmann/json.hpp>
#include <string>

#include "bq/credentials.h"
#include "sf/private_key.h"
#include "sf/settings.h"
#include "source/config.h"
#include "strx/ascii.h"

namespace mirelo::source {
namespace {

using encerr::Error;

// Given to ConfigReader::Read for every BigQuery read of configuration text, the saved side of a
// merge included.
constexpr std::string_view kBigQueryMessage =
    "BigQuery source configuration is not valid JSON.";
constexpr std::string_view kSnowflakeMessage =
    "Snowflake source configuration is not valid JSON.";
// Plain BigQuery fields; the key never sits here but travels beside the struct as a separate
// string.
struct BigQueryConfig {
  std::string project, client_email, dataset, table;
};

// Stops at the first field ConfigReader refuses. Credential fields are read only by ParseBigQuery.
Status ReadBigQuery(const ConfigReader& in, BigQueryConfig* c) {
  MIRELO_RETURN_IF_ERROR(in.Get("project", &c->project));
  MIRELO_RETURN_IF_ERROR(in.Get("client_email", &c->client_email));
  MIRELO_RETURN_IF_ERROR(in.Get("dataset", &c->dataset));
  return in.Get("table", &c->table);
}

// Holds only the struct's fields, so the encoded configuration never contains the key.
std::string EncodeBigQuery(const BigQueryConfig& c) {
  return ConfigWriter()
      .Add("project", c.project, false)
      .Add("client_email", c.client_email)
      .Add("dataset", c.dataset)
      .Add("table", c.table)
      .Build();
}

// The key text from the password, else from credentials: a key object is
// taken as its JSON text, a JSON string as the text it holds.
std::string CredentialJSON(std::string_view credentials,
                           std::string_view password) {
  // A non-blank password wins even when credentials are also given.
  std::string_view pw = strx::TrimSpace(password);
  if (!pw.empty()) return std::string(pw);
  std::string_view raw = strx::TrimSpace(credentials);
  // No credentials and a JSON null both yield an empty key, which NormalizeBigQuery skips unless
  // secrets are required.
  if (raw.empty() || raw == "null") return "";
  // Only text opening with a quote is tried as a JSON string. The parse runs with exceptions off,
  // so text that fails to parse falls through and is returned as it stands.
  if (raw.starts_with('"')) {
    nlohmann::json decoded = nlohmann::json::parse(raw, nullptr, false);
    if (decoded.is_string()) return strx::Trim(decoded.get<std::string>());
  }
  // A key object, or any other text, goes on unchanged for bq::ParseCredentials to judge.
  return std::string(raw);
}

// key: the key text formed from the input; replaced by the checked text.
Result<BigQueryConfig> NormalizeBigQuery(const KindFlags& flags,
                                         BigQueryConfig c, std::string* key) {
  // Defaults from the key, used only where the configuration leaves project or client_email blank.
  std::string default_project, default_email;
  // A key given without being required is still parsed. If that parse fails, the key stays as
  // formed and no defaults are set; only a required key ends the call on failure.
  if (flags.require_secrets || !key->empty()) {
    Result<bq::Credentials> creds = bq::ParseCredentials(*key);
    if (creds) {
      default_project = creds->project_id;
      default_email = creds->client_email;
      *key = creds->key_text;
    } else if (flags.require_secrets) {
      return Fail(creds.error());
    }
  }
  c.project = strx::Trim(c.project);
  // For example, a blank project with a key holding project_id p1 becomes p1; a non-blank project
  // always beats the key's.
  if (c.project.empty()) c.project = default_project;
  // Checked after defaulting, so the validator sees the key's project when the configuration had
  // none.
  MIRELO_RETURN_IF_ERROR(bq::ValidateProject(c.project));
  c.client_email = strx::Trim(c.client_email);
  if (c.client_email.empty()) c.client_email = default_email;
  // Without require_resource, dataset and table are dropped unchecked, so a stored connection
  // keeps neither.
  if (!flags.require_resource) {
    c.dataset.clear();
    c.table.clear();
    return c;
  }
  // The validators see dataset and table as given; only afterwards are the kept values trimmed.
  MIRELO_RETURN_IF_ERROR(bq::ValidateDataset(c.dataset));
  MIRELO_RETURN_IF_ERROR(bq::ValidateTable(c.table));
  c.dataset = strx::Trim(c.dataset);
  c.table = strx::Trim(c.table);
  return c;
}

// Rechecks a stored configuration with an empty key and secrets not required, so no key defaults
// apply. The stored project and email must stand on their own.
Result<BigQueryConfig> BigQuerySourceConfig(const Spec& spec,
                                            bool require_resource) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(spec.configuration, kBigQueryMessage));
  BigQueryConfig c;
  MIRELO_RETURN_IF_ERROR(ReadBigQuery(in, &c));
  std::string no_key;
  return NormalizeBigQuery(
      {.require_secrets = false, .require_resource = require_resource},
      std::move(c), &no_key);
}

// auth_method is the only field normalised beyond trimming; it is lower-cased and mapped by
// sf::NormalizeAuth.
struct SnowflakeConfig {
  std::string account, username, warehouse, database, schema, role, auth_method,
      table;
};

Status ReadSnowflake(const ConfigReader& in, SnowflakeConfig* c) {
  MIRELO_RETURN_IF_ERROR(in.Get("account", &c->account));
  MIRELO_RETURN_IF_ERROR(in.Get("username", &c->username));
  MIRELO_RETURN_IF_ERROR(in.Get("warehouse", &c->warehouse));
  MIRELO_RETURN_IF_ERROR(in.Get("database", &c->database));
  MIRELO_RETURN_IF_ERROR(in.Get("schema", &c->schema));
  MIRELO_RETURN_IF_ERROR(in.Get("role", &c->role));
  MIRELO_RETURN_IF_ERROR(in.Get("auth_method", &c->auth_method));
  return in.Get("table", &c->table);
}

// Writes no password, key or passphrase; those leave through Secrets.
std::string EncodeSnowflake(const SnowflakeConfig& c) {
  return ConfigWriter()
      .Add("account", c.account, false)
      .Add("username", c.username, false)
      .Add("warehouse", c.warehouse, false)
      .Add("database", c.database)
      .Add("schema", c.schema)
      .Add("role", c.role)
      .Add("auth_method", c.auth_method)
      .Add("table", c.table)
      .Build();
}

// Used by both ValidateSnowflakeSecrets and SnowflakeStoredSecrets, so a missing password reads
// the same either way.
Error SnowflakePasswordRequired() {
  return Error::New("invalid_source", "A Snowflake password is required.");
}
Error SnowflakeKeyRequired() {
  return Error::New("invalid_source", "A Snowflake private key is required.");
}

// Reduces the credentials to those of the method; a key given (or required)
// must open with its passphrase.
Status ValidateSnowflakeSecrets(const std::string& method, Secrets* s,
                                bool require_secrets) {
  // Under private_key the password is cleared even when no key was given and none is required.
  if (method == "private_key") {
    // A key present but not required is still opened, so a wrong passphrase fails even on an
    // unchecked parse.
    if (require_secrets || !strx::TrimSpace(s->private_key).empty()) {
      if (strx::TrimSpace(s->private_key).empty())
        return Fail(SnowflakeKeyRequired());
      MIRELO_RETURN_IF_ERROR(
          sf::ParsePrivateKey(strx::TrimSpace(s->private_key), s->passphrase));
    }
    s->password.clear();
    return Ok();
  }
  // Under password authentication a blank password fails only when secrets are required.
  if (require_secrets && strx::TrimSpace(s->password).empty()) {
    return Fail(SnowflakePasswordRequired());
  }
  // Only a non-blank password clears the key and passphrase.
  if (!strx::TrimSpace(s->password).empty()) {
    s->private_key.clear();
    s->passphrase.clear();
  }
  return Ok();
}

Result<SnowflakeConfig> NormalizeSnowflake(const KindFlags& flags,
                                           SnowflakeConfig c,
                                           Secrets* secrets) {
  // Each field is trimmed before validation. auth_method is handled apart because it is also
  // lower-cased.
  for (std::string* f : {&c.account, &c.username, &c.warehouse, &c.database,
                         &c.schema, &c.role, &c.table}) {
    *f = strx::Trim(*f);
  }
  // For example, " Private_Key " becomes "private_key" before sf::NormalizeAuth maps it.
  c.auth_method = strx::Lower(strx::TrimSpace(c.auth_method));
  MIRELO_RETURN_IF_ERROR(sf::ValidateAccount(c.account));
  MIRELO_RETURN_IF_ERROR(sf::ValidateUsername(c.username));
  MIRELO_RETURN_IF_ERROR(sf::ValidateWarehouse(c.warehouse));
  MIRELO_RETURN_IF_ERROR(sf::ValidateRole(c.role));
  std::string method = sf::NormalizeAuth(c.auth_method);
  // The error reports the lower-cased input, not the value NormalizeAuth returned.
  if (method != "password" && method != "private_key") {
    return Fail(
        Error::New("invalid_source",
                   "Snowflake authentication must be password or private_key.",
                   {{"auth_method", c.auth_method}}));
  }
  c.auth_method = std::move(method);
  // Secrets are matched to the method NormalizeAuth returned, which is also what gets stored.
  MIRELO_RETURN_IF_ERROR(
      ValidateSnowflakeSecrets(c.auth_method, secrets, flags.require_secrets));
  // As with BigQuery, a non-resource check drops database, schema and table unvalidated.
  if (!flags.require_resource) {
    c.database.clear();
    c.schema.clear();
    c.table.clear();
    return c;
  }
  // These fields were trimmed above, so, unlike BigQuery, the validators see trimmed text.
  MIRELO_RETURN_IF_ERROR(sf::ValidateDatabase(c.database));
  MIRELO_RETURN_IF_ERROR(sf::ValidateSchema(c.schema));
  MIRELO_RETURN_IF_ERROR(sf::ValidateTable(c.table));
  return c;
}

// With empty secrets and require_secrets false, ValidateSnowflakeSecrets only clears fields and
// never opens a key. Stored credentials are checked by SnowflakeStoredSecrets instead.
Result<SnowflakeConfig> SnowflakeSourceConfig(const Spec& spec,
                                              bool require_resource) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(spec.configuration, kSnowflakeMessage));
  SnowflakeConfig c;
  MIRELO_RETURN_IF_ERROR(ReadSnowflake(in, &c));
  Secrets none;
  return NormalizeSnowflake(
      {.require_secrets = false, .require_resource = require_resource},
      std::move(c), &none);
}

// Joins the checked configuration with the secrets as passed in; no secret is trimmed or checked
// here.
importers::SnowflakeRequest SnowflakeRequestOf(const SnowflakeConfig& c,
                                               const Secrets& s) {
  return {.account = c.account,
          .username = c.username,
          .warehouse = c.warehouse,
          .database = c.database,
          .schema = c.schema,
          .role = c.role,
          .auth_method = c.auth_method,
          .table = c.table,
          .password = s.password,
          .private_key = s.private_key,
          .passphrase = s.passphrase};
}

}  // namespace

Result<Parsed> ParseBigQuery(std::string_view configuration,
                             const KindFlags& flags) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(configuration, kBigQueryMessage));
  BigQueryConfig c;
  MIRELO_RETURN_IF_ERROR(ReadBigQuery(in, &c));
  Secrets given;  // cleared on every way out
  // Read raw so a key object keeps its JSON text; CredentialJSON unwraps a string later.
  MIRELO_RETURN_IF_ERROR(in.GetRaw("credentials", &given.secret_key));
  MIRELO_RETURN_IF_ERROR(in.Get("password", &given.password));
  Secrets key;
  // The chosen key text rides in key.password. NormalizeBigQuery replaces it with the key text
  // bq::ParseCredentials returns when the key parses.
  key.password = CredentialJSON(given.secret_key, given.password);
  MIRELO_ASSIGN_OR_RETURN(
      c, NormalizeBigQuery(flags, std::move(c), &key.password));
  Parsed out;
  out.spec.type = "bigquery";
  out.spec.configuration = EncodeBigQuery(c);
  // Only the key leaves as a secret, in password.
  out.secrets.password = key.password;
  return out;
}

Result<Parsed> ParseSnowflake(std::string_view configuration,
                              const KindFlags& flags) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(configuration, kSnowflakeMessage));
  SnowflakeConfig c;
  MIRELO_RETURN_IF_ERROR(ReadSnowflake(in, &c));
  Secrets secrets;
  MIRELO_RETURN_IF_ERROR(in.Get("password", &secrets.password));
  MIRELO_RETURN_IF_ERROR(in.Get("private_key", &secrets.private_key));
  MIRELO_RETURN_IF_ERROR(in.Get("passphrase", &secrets.passphrase));
  // Normalisation may clear the password or the key pair, so the returned secrets hold only the
  // chosen method's credentials.
  MIRELO_ASSIGN_OR_RETURN(c, NormalizeSnowflake(flags, std::move(c), &secrets));
  Parsed out;
  out.spec.type = "snowflake";
  out.spec.configuration = EncodeSnowflake(c);
  out.secrets = secrets;
  return out;
}

// The spec is not consulted. The key must parse, but the trimmed input is kept, not the key text
// the parse returns.
Result<Secrets> BigQueryStoredSecrets(const Spec&, const Secrets& secrets) {
  if (strx::TrimSpace(secrets.password).empty()) {
    return Fail(Error::New("invalid_source",
                           "A Google service-account JSON key is required."));
  }
  MIRELO_RETURN_IF_ERROR(bq::ParseCredentials(secrets.password));
  Secrets kept;
  kept.password = strx::Trim(secrets.password);
  return kept;
}

Result<Secrets> SnowflakeStoredSecrets(const Spec& spec,
                                       const Secrets& secrets) {
  // The stored configuration decides which credential is needed, whatever else the caller passes.
  MIRELO_ASSIGN_OR_RETURN(SnowflakeConfig c,
                          SnowflakeSourceConfig(spec, false));
  Secrets kept;
  if (c.auth_method == "private_key") {
    if (strx::TrimSpace(secrets.private_key).empty())
      return Fail(SnowflakeKeyRequired());
    // The key is opened and kept untrimmed, unlike the password, which is trimmed.
    MIRELO_RETURN_IF_ERROR(
        sf::ParsePrivateKey(secrets.private_key, secrets.passphrase));
    kept.private_key = secrets.private_key;
    kept.passphrase = secrets.passphrase;
    return kept;
  }
  if (strx::TrimSpace(secrets.password).empty())
    return Fail(SnowflakePasswordRequired());
  kept.password = strx::Trim(secrets.password);
  return kept;
}

Result<importers::BigQueryRequest> ImportBigQuery(const Spec& spec,
                                                  const Secrets& secrets) {
  // require_resource true, so dataset and table must be present and valid; the credentials pass
  // through unchecked.
  MIRELO_ASSIGN_OR_RETURN(BigQueryConfig c, BigQuerySourceConfig(spec, true));
  return importers::BigQueryRequest{.project = c.project,
                                    .dataset = c.dataset,
                                    .table = c.table,
                                    .credentials = secrets.password};
}

Result<importers::BigQueryRequest> BigQueryConnection(const Spec& spec,
                                                      const Secrets& secrets) {
  // The recheck already clears dataset and table; the request sets them empty again.
  MIRELO_ASSIGN_OR_RETURN(BigQueryConfig c, BigQuerySourceConfig(spec, false));
  return importers::BigQueryRequest{.project = c.project,
                                    .dataset = "",
                                    .table = "",
                                    .credentials = secrets.password};
}

Result<importers::SnowflakeRequest> ImportSnowflake(const Spec& spec,
                                                    const Secrets& secrets) {
  // Each import revalidates the stored configuration, names included.
  MIRELO_ASSIGN_OR_RETURN(SnowflakeConfig c, SnowflakeSourceConfig(spec, true));
  return SnowflakeRequestOf(c, secrets);
}

Result<importers::SnowflakeRequest> SnowflakeConnection(
    const Spec& spec, const Secrets& secrets) {
  MIRELO_ASSIGN_OR_RETURN(SnowflakeConfig c,
                          SnowflakeSourceConfig(spec, false));
  return SnowflakeRequestOf(c, secrets);
}

Result<Spec> ApplyBigQueryResource(const Spec& saved,
                                   std::string_view selection) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(saved.configuration, kBigQueryMessage));
  BigQueryConfig c;
  // The saved project and client_email are kept; the selection supplies only dataset and table.
  MIRELO_RETURN_IF_ERROR(ReadBigQuery(in, &c));
  // A malformed selection is reported with the resource message, not the BigQuery one.
  MIRELO_ASSIGN_OR_RETURN(ConfigReader sel,
                          ConfigReader::ReadResource(selection));
  std::string dataset, table;
  MIRELO_RETURN_IF_ERROR(sel.Get("dataset", &dataset));
  MIRELO_RETURN_IF_ERROR(sel.Get("table", &table));
  c.dataset = std::move(dataset);
  c.table = std::move(table);
  // The merged text carries no credentials, so ParseBigQuery sees none when ReparseSelection runs
  // it.
  return ReparseSelection(ParseBigQuery, EncodeBigQuery(c), saved);
}

Result<Spec> ApplySnowflakeResource(const Spec& saved,
                                    std::string_view selection) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(saved.configuration, kSnowflakeMessage));
  SnowflakeConfig c;
  // The saved account, username, warehouse, role and auth_method survive the merge.
  MIRELO_RETURN_IF_ERROR(ReadSnowflake(in, &c));
  MIRELO_ASSIGN_OR_RETURN(ConfigReader sel,
                          ConfigReader::ReadResource(selection));
  std::string database, schema, table;
  MIRELO_RETURN_IF_ERROR(sel.Get("database", &database));
  MIRELO_RETURN_IF_ERROR(sel.Get("schema", &schema));
  MIRELO_RETURN_IF_ERROR(sel.Get("table", &table));
  c.database = std::move(database);
  c.schema = std::move(schema);
  c.table = std::move(table);
  // Snowflake's parse receives no secrets here, so the merged result holds none.
  return ReparseSelection(ParseSnowflake, EncodeSnowflake(c), saved);
}

}  // namespace mirelo::source
