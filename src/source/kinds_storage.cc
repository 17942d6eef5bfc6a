/*
 * Turns the s3, azureblob and gdrive source configurations into stored JSON and turns stored JSON
 * back into connector records. Each Parse function reads the known fields with ConfigReader and
 * passes them through the kind's Normalize step, then writes them back with ConfigWriter.
 * Credentials are read into Secrets or AzureCredentials and never written by any Encode function.
 * With require_secrets the connector's NormalizeConnection decides the stored fields; otherwise
 * only the checks that need no credentials run. The Import functions read stored rows without
 * checking them again, the Connection functions clear the object and apply the connector rules,
 * and ApplyGDriveResource merges a file selection and parses the result again.
 */
#include "source/kinds_storage.h"

#include <string.h>

#include "dataset/origin.h"
#include "source/config.h"
#include "strx/ascii.h"

namespace mirelo::source {
namespace {

using encerr::Error;

// Handed to ConfigReader::Read as the error message for malformed JSON, by both the parse path and
// the import path of each kind.
constexpr std::string_view kS3Message =
    "S3 source configuration is not valid JSON.";
constexpr std::string_view kAzureMessage =
    "Azure Blob source configuration is not valid JSON.";
constexpr std::string_view kGDriveMessage =
    "Google Drive source configuration is not valid JSON.";

// Removes one slash only: "//k" becomes "/k".
void DropLeadingSlash(std::string& s) {
  if (s.starts_with('/')) s.erase(0, 1);
}

// Holds no credential, so EncodeS3 has no way to write one into the stored configuration.
struct S3Config {
  std::string endpoint, region, bucket, key;
  bool path_style = false;
};

// Reads fields in this order and stops at the first Get that fails, returning its error.
Status ReadS3(const ConfigReader& in, S3Config* c) {
  MIRELO_RETURN_IF_ERROR(in.Get("endpoint", &c->endpoint));
  MIRELO_RETURN_IF_ERROR(in.Get("region", &c->region));
  MIRELO_RETURN_IF_ERROR(in.Get("bucket", &c->bucket));
  MIRELO_RETURN_IF_ERROR(in.Get("key", &c->key));
  return in.Get("path_style", &c->path_style);
}

// access_key and secret_key are absent here; they leave ParseS3 only through Parsed.secrets.
std::string EncodeS3(const S3Config& c) {
  return ConfigWriter()
      .Add("endpoint", c.endpoint)
      .Add("region", c.region)
      .Add("bucket", c.bucket, false)
      .Add("key", c.key)
      .Add("path_style", c.path_style, false)
      .Build();
}

// The key is trimmed and loses one leading slash, so " /data.csv " becomes "data.csv". Without
// require_resource the key is dropped, giving a connection-level definition.
Result<S3Config> NormalizeS3(const KindFlags& flags, S3Config c,
                             Secrets* secrets) {
  c.key = strx::Trim(c.key);
  DropLeadingSlash(c.key);
  if (!flags.require_resource) {
    c.key.clear();
  } else if (c.key.empty()) {
    return Fail(Error::New("invalid_parameter", "An object key is required."));
  }
  // Only the credentialled path runs the connector's full rules; its output replaces every field,
  // keys included.
  if (flags.require_secrets) {
    MIRELO_ASSIGN_OR_RETURN(
        objectstore::Config conn,
        objectstore::NormalizeConnection({.bucket = c.bucket,
                                          .key = c.key,
                                          .endpoint = c.endpoint,
                                          .region = c.region,
                                          .access_key = secrets->access_key,
                                          .secret_key = secrets->secret_key,
                                          .path_style = c.path_style}));
    // Rebuilt from conn so the stored fields are exactly what the connector accepted.
    c = {.endpoint = conn.endpoint,
         .region = conn.region,
         .bucket = conn.bucket,
         .key = conn.key,
         .path_style = conn.path_style};
    secrets->access_key = conn.access_key;
    secrets->secret_key = conn.secret_key;
    // conn's copies of the keys are emptied once they have been handed to secrets.
    conn.access_key.clear();
    conn.secret_key.clear();
    return c;
  }
  // Stored rows, updates and display: keep what cannot be checked without
  // credentials, but never a credential inside an endpoint URL.
  c.bucket = strx::Trim(c.bucket);
  if (c.bucket.empty())
    return Fail(Error::New("invalid_parameter", "A bucket name is required."));
  // A bucket containing '/' or '\' is refused: "b/x" fails with invalid_s3, not invalid_parameter.
  if (c.bucket.find_first_of("/\\") != std::string::npos) {
    return Fail(Error::New("invalid_s3", "The bucket name is not valid."));
  }
  c.endpoint = strx::Trim(c.endpoint);
  c.region = strx::Trim(c.region);
  // A blank region is stored as "us-east-1", so a second parse sees the same value.
  if (c.region.empty()) c.region = "us-east-1";
  // An endpoint NormalizeEndpoint refuses is not an error; it stays as trimmed.
  if (Result<std::string> endpoint =
          objectstore::NormalizeEndpoint(c.endpoint)) {
    c.endpoint = *endpoint;
  }
  if (!c.endpoint.empty()) {
    // An empty redaction result leaves the endpoint unchanged.
    std::string redacted = dataset::RedactURL(c.endpoint);
    if (!redacted.empty()) c.endpoint = std::move(redacted);
  }
  return c;
}

// Credentials travel separately in AzureCredentials and are never part of this struct.
struct AzureConfig {
  std::string account, auth_type, endpoint, container, blob;
};

Status ReadAzure(const ConfigReader& in, AzureConfig* c) {
  MIRELO_RETURN_IF_ERROR(in.Get("account", &c->account));
  MIRELO_RETURN_IF_ERROR(in.Get("auth_type", &c->auth_type));
  MIRELO_RETURN_IF_ERROR(in.Get("endpoint", &c->endpoint));
  MIRELO_RETURN_IF_ERROR(in.Get("container", &c->container));
  return in.Get("blob", &c->blob);
}

std::string EncodeAzure(const AzureConfig& c) {
  return ConfigWriter()
      .Add("account", c.account, false)
      .Add("auth_type", c.auth_type, false)
      .Add("endpoint", c.endpoint)
      .Add("container", c.container)
      .Add("blob", c.blob)
      .Build();
}

// The inline credentials of an Azure definition; secret_key is the generic
// field the console sends for either type. Wiped when dropped.
struct AzureCredentials {
  std::string sas_token, account_key, secret_key;
  AzureCredentials() = default;
  // Copying is refused, so these strings live in one instance, passed by reference, and are wiped
  // once.
  AzureCredentials(const AzureCredentials&) = delete;
  AzureCredentials& operator=(const AzureCredentials&) = delete;
  // explicit_bzero overwrites the credential bytes before the strings release them, and the call
  // is not removed as a dead store.
  ~AzureCredentials() {
    for (std::string* s : {&sas_token, &account_key, &secret_key}) {
      if (!s->empty()) explicit_bzero(s->data(), s->size());
    }
  }
};

// NormalizeBlob runs first and its error wins over every other check. The credentials are trimmed
// and auth_type is chosen before either branch runs.
Result<AzureConfig> NormalizeAzure(const KindFlags& flags, AzureConfig c,
                                   AzureCredentials& cred, Secrets* out) {
  MIRELO_ASSIGN_OR_RETURN(c.blob, blobstore::NormalizeBlob(c.blob));
  if (flags.require_resource) {
    if (c.blob.empty())
      return Fail(Error::New("invalid_parameter", "A blob name is required."));
    // Only blankness is checked here; ValidateContainer runs later, and only on the path without
    // secrets.
    if (strx::TrimSpace(c.container).empty()) {
      return Fail(
          Error::New("invalid_parameter", "A container name is required."));
    }
  } else {
    c.blob.clear();
  }
  cred.secret_key = strx::Trim(cred.secret_key);
  cred.sas_token = strx::Trim(cred.sas_token);
  cred.account_key = strx::Trim(cred.account_key);
  // " SAS " becomes "sas", so the exact comparisons below and in ImportAzureBlob match.
  c.auth_type = strx::Lower(strx::TrimSpace(c.auth_type));
  if (c.auth_type.empty()) {
    // account_key "k" with no SAS token gives "account_key"; any SAS token, or no credential at
    // all, gives "sas".
    c.auth_type = !cred.account_key.empty() && cred.sas_token.empty()
                      ? "account_key"
                      : "sas";
  }
  // The generic secret_key fills whichever credential the chosen type needs: auth_type "",
  // secret_key "s" gives "sas" with sas_token "s".
  if (c.auth_type == "sas" && cred.sas_token.empty())
    cred.sas_token = cred.secret_key;
  if (c.auth_type == "account_key" && cred.account_key.empty()) {
    cred.account_key = cred.secret_key;
  }
  // account, container, endpoint and auth_type come from conn; blob keeps the value NormalizeBlob
  // produced.
  if (flags.require_secrets) {
    MIRELO_ASSIGN_OR_RETURN(
        blobstore::Config conn,
        blobstore::NormalizeConnection({.account = c.account,
                                        .container = c.container,
                                        .blob = c.blob,
                                        .endpoint = c.endpoint,
                                        .auth_type = c.auth_type,
                                        .sas_token = cred.sas_token,
                                        .account_key = cred.account_key}));
    c.account = conn.account;
    c.container = conn.container;
    c.endpoint = conn.endpoint;
    c.auth_type = conn.auth_type;
    // One credential is kept, picked by the connector's auth_type, so the other is dropped.
    out->secret_key =
        c.auth_type == "account_key" ? conn.account_key : conn.sas_token;
    conn.sas_token.clear();
    conn.account_key.clear();
    return c;
  }
  // This path checks the account itself, lowercased and required, since the connector rules did
  // not run.
  c.account = strx::Lower(strx::TrimSpace(c.account));
  if (c.account.empty()) {
    return Fail(
        Error::New("invalid_parameter", "A storage account name is required."));
  }
  // An endpoint the rule refuses is kept as sent, for the user to correct.
  if (Result<std::string> endpoint =
          blobstore::NormalizeEndpoint(c.endpoint, c.account)) {
    c.endpoint = *endpoint;
  }
  if (!c.container.empty())
    MIRELO_RETURN_IF_ERROR(blobstore::ValidateContainer(c.container));
  // Set even without require_secrets, possibly empty, so a stored row round-trips to no secret.
  out->secret_key =
      c.auth_type == "account_key" ? cred.account_key : cred.sas_token;
  return c;
}

// All six fields are plain strings; none is a credential.
struct GDriveConfig {
  std::string connection_id, email, google_account_id, file_id, file_name,
      file_path;
};

Status ReadGDrive(const ConfigReader& in, GDriveConfig* c) {
  MIRELO_RETURN_IF_ERROR(in.Get("connection_id", &c->connection_id));
  MIRELO_RETURN_IF_ERROR(in.Get("email", &c->email));
  MIRELO_RETURN_IF_ERROR(in.Get("google_account_id", &c->google_account_id));
  MIRELO_RETURN_IF_ERROR(in.Get("file_id", &c->file_id));
  MIRELO_RETURN_IF_ERROR(in.Get("file_name", &c->file_name));
  return in.Get("file_path", &c->file_path);
}

std::string EncodeGDrive(const GDriveConfig& c) {
  return ConfigWriter()
      .Add("connection_id", c.connection_id, false)
      .Add("email", c.email)
      .Add("google_account_id", c.google_account_id)
      .Add("file_id", c.file_id)
      .Add("file_name", c.file_name)
      .Add("file_path", c.file_path)
      .Build();
}

// Shared by NormalizeGDrive and ApplyGDriveResource so both report a missing file the same way.
Error DriveFileRequired() {
  return Error::New("invalid_parameter", "A Google Drive file is required.");
}

// The connection is required whatever the flag. Name and path stay optional when a file is
// required.
Result<GDriveConfig> NormalizeGDrive(bool require_resource, GDriveConfig c) {
  for (std::string* field : {&c.connection_id, &c.email, &c.google_account_id,
                             &c.file_id, &c.file_name, &c.file_path}) {
    *field = strx::Trim(*field);
  }
  if (c.connection_id.empty()) {
    return Fail(Error::New("invalid_source", "Connect Google Drive first."));
  }
  if (!require_resource) {
    c.file_id.clear();
    c.file_name.clear();
    c.file_path.clear();
  } else if (c.file_id.empty()) {
    return Fail(DriveFileRequired());
  }
  return c;
}

// Read plus normalise from a stored spec, shared by ImportGDrive, which requires a file, and
// GDriveConnectionID, which does not.
Result<GDriveConfig> GDriveSourceConfig(const Spec& spec,
                                        bool require_resource) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(spec.configuration, kGDriveMessage));
  GDriveConfig c;
  MIRELO_RETURN_IF_ERROR(ReadGDrive(in, &c));
  return NormalizeGDrive(require_resource, std::move(c));
}

// Parses a merged configuration for a run and gives it the saved id.
}  // namespace

Result<Parsed> ParseS3(std::string_view configuration, const KindFlags& flags) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in, ConfigReader::Read(configuration, kS3Message));
  S3Config c;
  MIRELO_RETURN_IF_ERROR(ReadS3(in, &c));
  Secrets secrets;
  // Credentials come from the same JSON as the other fields but are kept out of c.
  MIRELO_RETURN_IF_ERROR(in.Get("access_key", &secrets.access_key));
  MIRELO_RETURN_IF_ERROR(in.Get("secret_key", &secrets.secret_key));
  // NormalizeS3 may rewrite secrets through the pointer, so they are copied to out only after it
  // succeeds.
  MIRELO_ASSIGN_OR_RETURN(c, NormalizeS3(flags, std::move(c), &secrets));
  Parsed out;
  out.spec.type = "s3";
  out.spec.configuration = EncodeS3(c);
  out.secrets = secrets;
  return out;
}

Result<Parsed> ParseAzureBlob(std::string_view configuration,
                              const KindFlags& flags) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in, ConfigReader::Read(configuration, kAzureMessage));
  AzureConfig c;
  MIRELO_RETURN_IF_ERROR(ReadAzure(in, &c));
  // cred is wiped when this function returns, whether on success or on error.
  AzureCredentials cred;
  MIRELO_RETURN_IF_ERROR(in.Get("sas_token", &cred.sas_token));
  MIRELO_RETURN_IF_ERROR(in.Get("account_key", &cred.account_key));
  MIRELO_RETURN_IF_ERROR(in.Get("secret_key", &cred.secret_key));
  Parsed out;
  // The chosen credential is written straight into out.secrets.
  MIRELO_ASSIGN_OR_RETURN(
      c, NormalizeAzure(flags, std::move(c), cred, &out.secrets));
  out.spec.type = "azureblob";
  out.spec.configuration = EncodeAzure(c);
  return out;
}

Result<Parsed> ParseGDrive(std::string_view configuration,
                           const KindFlags& flags) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in, ConfigReader::Read(configuration, kGDriveMessage));
  GDriveConfig c;
  MIRELO_RETURN_IF_ERROR(ReadGDrive(in, &c));
  MIRELO_ASSIGN_OR_RETURN(
      c, NormalizeGDrive(flags.require_resource, std::move(c)));
  Parsed out;
  out.spec.type = "gdrive";
  out.spec.configuration = EncodeGDrive(c);
  return out;
}

// No normalisation: the stored values go to the connector exactly as saved.
Result<objectstore::Config> ImportS3(const Spec& spec, const Secrets& secrets) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(spec.configuration, kS3Message));
  S3Config c;
  MIRELO_RETURN_IF_ERROR(ReadS3(in, &c));
  return objectstore::Config{.bucket = c.bucket,
                             .key = c.key,
                             .endpoint = c.endpoint,
                             .region = c.region,
                             .access_key = secrets.access_key,
                             .secret_key = secrets.secret_key,
                             .path_style = c.path_style};
}

Result<objectstore::Config> S3Connection(const Spec& spec,
                                         const Secrets& secrets) {
  MIRELO_ASSIGN_OR_RETURN(objectstore::Config c, ImportS3(spec, secrets));
  // The key is cleared so a listing or connection test checks the bucket and credentials, not one
  // object.
  c.key.clear();
  return objectstore::NormalizeConnection(std::move(c));
}

Result<blobstore::Config> ImportAzureBlob(const Spec& spec,
                                          const Secrets& secrets) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(spec.configuration, kAzureMessage));
  AzureConfig c;
  MIRELO_RETURN_IF_ERROR(ReadAzure(in, &c));
  blobstore::Config out{.account = c.account,
                        .container = c.container,
                        .blob = c.blob,
                        .endpoint = c.endpoint,
                        .auth_type = c.auth_type,
                        .sas_token = "",
                        .account_key = ""};
  // Exact, case-sensitive match; parse stores auth_type lowercased.
  if (c.auth_type == "account_key") {
    out.account_key = secrets.secret_key;
  } else {
    out.sas_token = secrets.secret_key;
  }
  return out;
}

Result<blobstore::Config> AzureBlobConnection(const Spec& spec,
                                              const Secrets& secrets) {
  MIRELO_ASSIGN_OR_RETURN(blobstore::Config c, ImportAzureBlob(spec, secrets));
  c.blob.clear();
  return blobstore::NormalizeConnection(std::move(c));
}

Result<importers::GDriveRequest> ImportGDrive(const Spec& spec) {
  MIRELO_ASSIGN_OR_RETURN(GDriveConfig c, GDriveSourceConfig(spec, true));
  // file_path is not passed on; access_token stays empty for the caller to fill.
  return importers::GDriveRequest{.connection_id = c.connection_id,
                                  .file_id = c.file_id,
                                  .file_name = c.file_name,
                                  .email = c.email,
                                  .access_token = ""};
}

Result<std::string> GDriveConnectionID(const Spec& spec) {
  // require_resource false: a definition without a file still yields its connection_id, but one
  // without a connection fails.
  MIRELO_ASSIGN_OR_RETURN(GDriveConfig c, GDriveSourceConfig(spec, false));
  return c.connection_id;
}

// saved is read without normalising, and the selection is read through ReadResource. Example:
// saved file_name "a.csv" with selection {"file_id":"f2","file_name":" "} keeps "a.csv".
Result<Spec> ApplyGDriveResource(const Spec& saved,
                                 std::string_view selection) {
  MIRELO_ASSIGN_OR_RETURN(ConfigReader in,
                          ConfigReader::Read(saved.configuration, kGDriveMessage));
  GDriveConfig c;
  MIRELO_RETURN_IF_ERROR(ReadGDrive(in, &c));
  MIRELO_ASSIGN_OR_RETURN(ConfigReader sel,
                          ConfigReader::ReadResource(selection));
  std::string file_id, file_name, file_path;
  MIRELO_RETURN_IF_ERROR(sel.Get("file_id", &file_id));
  MIRELO_RETURN_IF_ERROR(sel.Get("file_name", &file_name));
  MIRELO_RETURN_IF_ERROR(sel.Get("file_path", &file_path));
  if (strx::TrimSpace(file_id).empty()) return Fail(DriveFileRequired());
  // Stored untrimmed here; ReparseSelection is handed ParseGDrive, whose normalisation trims it.
  c.file_id = std::move(file_id);
  if (!strx::TrimSpace(file_name).empty()) c.file_name = std::move(file_name);
  if (!strx::TrimSpace(file_path).empty()) c.file_path = std::move(file_path);
  return ReparseSelection(ParseGDrive, EncodeGDrive(c), saved);
}

}  // namespace mirelo::source
