/*
 * This file handles the Azure Blob Storage destination. ParseAzureBlob reads the JSON form with
 * its credentials and normalizes it. It splits the result into a Spec holding only non-secret
 * settings and a Secrets holding the one credential the auth type uses. DecodeAzureBlob later
 * re-reads that Spec without credentials. DeliverAzureBlob and ProbeAzureBlob rebuild a blobstore
 * connection from the Spec and the secret, call the client, and map failures through
 * MapDestAzureError. Locally held credential strings are zeroed and cleared once no longer needed,
 * on failing paths too.
 */
#include "destination/azureblob.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "blobstore/client.h"
#include "destination/database_config.h"
#include "destination/file_delivery.h"
#include "destination/s3.h"
#include "destination/sanitize.h"
#include "httpc/body.h"
#include "security/filename.h"
#include "source/config.h"
#include "strx/ascii.h"

namespace mirelo::destination {
namespace {

using json = nlohmann::json;

constexpr char kAzureBadJSON[] = "Azure Blob destination configuration is not valid JSON.";
constexpr char kAzureUploadFailed[] = "The file could not be uploaded to Azure Blob Storage.";
constexpr char kAzureUnreached[] = "Could not reach Azure Blob Storage.";
constexpr char kAzureNoCredential[] = "An Azure SAS token or storage account key is required.";

// Holds the form's settings plus the three credential fields as read; NormalizeAzure trims the
// credentials in place and settles which one the auth type uses.
struct AzureInput {
  AzureBlobConfig config;
  std::string sas_token;
  std::string account_key;
  std::string secret_key;
};

// Reads the fields in order and stops at the first one that fails.
Status ReadAzureFields(const source::ConfigReader& r, AzureBlobConfig* c) {
  MIRELO_RETURN_IF_ERROR(r.Get("account", &c->account));
  MIRELO_RETURN_IF_ERROR(r.Get("auth_type", &c->auth_type));
  MIRELO_RETURN_IF_ERROR(r.Get("endpoint", &c->endpoint));
  MIRELO_RETURN_IF_ERROR(r.Get("container", &c->container));
  MIRELO_RETURN_IF_ERROR(r.Get("prefix", &c->prefix));
  MIRELO_RETURN_IF_ERROR(r.Get("blob", &c->blob));
  return r.Get("write_mode", &c->write_mode);
}

// A refusal of the connector's rules, as this kind reports it.
encerr::Error AzureConfigError(const encerr::Error& err) {
  // A coded error keeps its message and any details under the destination code; an error with no
  // coded link gets a fixed message instead.
  if (auto coded = encerr::As(err)) {
    if (coded->has_details()) {
      return encerr::Error::New("invalid_destination", coded->message(), coded->details());
    }
    return InvalidDestination(coded->message());
  }
  return InvalidDestination("Azure Blob destination configuration is not valid.");
}

mirelo::Result<std::string> AzureBlobRule(std::string_view blob) {
  auto normalized = blobstore::NormalizeBlob(blob);
  if (!normalized) return Fail(AzureConfigError(normalized.error()));
  return *normalized;
}

mirelo::Result<AzureBlobConfig> NormalizeAzure(bool require_secrets, bool require_target,
                                               AzureInput& in) {
  AzureBlobConfig c = in.config;
  // The prefix is normalized in every mode. The blob and container matter only when a target is
  // required, and the blob is cleared otherwise.
  MIRELO_ASSIGN_OR_RETURN(c.prefix, AzureBlobRule(c.prefix));
  if (require_target) {
    MIRELO_ASSIGN_OR_RETURN(c.blob, AzureBlobRule(c.blob));
    if (c.blob.empty()) return Fail(InvalidDestination("Azure blob path is required."));
    if (strx::TrimSpace(c.container).empty()) {
      return Fail(InvalidDestination("Azure container is required."));
    }
  } else {
    c.blob.clear();
  }
  c.auth_type = strx::Lower(strx::TrimSpace(c.auth_type));
  in.sas_token = strx::Trim(in.sas_token);
  in.account_key = strx::Trim(in.account_key);
  in.secret_key = strx::Trim(in.secret_key);
  if (c.auth_type.empty()) {
    // Example: with only an account key given the type becomes "account_key"; with a SAS token
    // (with or without a key), only secret_key, or nothing, it becomes "sas".
    c.auth_type = !in.account_key.empty() && in.sas_token.empty() ? "account_key" : "sas";
  }
  // own binds to the credential field the auth type uses, so secret_key fills that field only when
  // it is empty and never overrides an explicit token or key.
  std::string& own = c.auth_type == "account_key" ? in.account_key : in.sas_token;
  if (own.empty()) own = in.secret_key;
  if (require_secrets) {
    // With secrets required, the whole connection, credentials included, goes through the
    // blobstore rules. The normalized account, auth type, endpoint, container and credentials are
    // copied back, but the blob is not.
    blobstore::Config conn{.account = c.account,
                           .container = c.container,
                           .blob = c.blob,
                           .endpoint = c.endpoint,
                           .auth_type = c.auth_type,
                           .sas_token = in.sas_token,
                           .account_key = in.account_key};
    auto normalized = blobstore::NormalizeConnection(std::move(conn));
    if (!normalized) return Fail(AzureConfigError(normalized.error()));
    c.account = normalized->account;
    c.auth_type = normalized->auth_type;
    c.endpoint = normalized->endpoint;
    c.container = normalized->container;
    in.sas_token = normalized->sas_token;
    in.account_key = normalized->account_key;
  } else {
    // Without secrets only the account is required. The endpoint is replaced only when
    // NormalizeEndpoint yields a value, and an empty container is allowed and not validated.
    c.account = strx::Lower(strx::TrimSpace(c.account));
    if (c.account.empty()) return Fail(InvalidDestination("A storage account name is required."));
    if (auto endpoint = blobstore::NormalizeEndpoint(c.endpoint, c.account)) c.endpoint = *endpoint;
    if (!strx::TrimSpace(c.container).empty()) {
      if (Status valid = blobstore::ValidateContainer(c.container); !valid) {
        return Fail(AzureConfigError(valid.error()));
      }
    }
  }
  if (require_target) {
    c.write_mode = strx::Lower(strx::TrimSpace(c.write_mode));
    // Write mode is lowered and settled only for a target; otherwise it is cleared so the stored
    // config carries none.
    MIRELO_RETURN_IF_ERROR(SettleFileWriteMode(&c.write_mode, "Azure"));
  } else {
    c.write_mode.clear();
  }
  return c;
}

encerr::Error AzureNotReady() {
  return encerr::Error::New("job_not_ready", "The converted result is not ready for delivery.");
}

blobstore::Client AzureClientOf(const Input& input) {
  // Uses the input's client when it carries one, else a default-constructed Client.
  return input.azureblob ? *input.azureblob : blobstore::Client{};
}

blobstore::Config AzureConnection(const AzureBlobConfig& c, std::string blob,
                                  const Secrets& secrets) {
  blobstore::Config conn{.account = c.account,
                         .container = c.container,
                         .blob = std::move(blob),
                         .endpoint = c.endpoint,
                         .auth_type = c.auth_type,
                         .sas_token = "",
                         .account_key = ""};
  // The single secret goes into the field named by the auth type; any value other than
  // "account_key" is treated as a SAS token.
  if (c.auth_type == "account_key") {
    conn.account_key = secrets.secret_key;
  } else {
    conn.sas_token = secrets.secret_key;
  }
  return conn;
}

void WipeAzureSecret(std::string& s) {
  // The characters are overwritten before clear, so the credential is zeroed in the buffer rather
  // than only cut off by the length.
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

}  // namespace

std::string AzureBlobConfigJSON(const AzureBlobConfig& c) {
  return source::ConfigWriter()
      .Add("account", c.account, false)
      .Add("auth_type", c.auth_type, false)
      .Add("endpoint", c.endpoint)
      .Add("container", c.container)
      .Add("prefix", c.prefix)
      .Add("blob", c.blob)
      .Add("write_mode", c.write_mode)
      .Build();
}

mirelo::Result<Parsed> ParseAzureBlob(std::string_view configuration, bool require_secrets,
                                      bool require_target) {
  AzureInput in;
  // Every exit after reading, failing or not, runs wipe over all three credential fields.
  auto wipe = [&] {
    WipeAzureSecret(in.sas_token);
    WipeAzureSecret(in.account_key);
    WipeAzureSecret(in.secret_key);
  };
  auto read = ReadDatabaseConfig(configuration, kAzureBadJSON,
                                 [&](const source::ConfigReader& r) -> Status {
                                   MIRELO_RETURN_IF_ERROR(ReadAzureFields(r, &in.config));
                                   MIRELO_RETURN_IF_ERROR(r.Get("sas_token", &in.sas_token));
                                   MIRELO_RETURN_IF_ERROR(r.Get("account_key", &in.account_key));
                                   return r.Get("secret_key", &in.secret_key);
                                 });
  if (!read) {
    wipe();
    return Fail(read.error());
  }
  auto config = NormalizeAzure(require_secrets, require_target, in);
  if (!config) {
    wipe();
    return Fail(config.error());
  }
  Parsed out;
  out.spec = Spec{"azureblob", "", AzureBlobConfigJSON(*config)};
  // The secret is copied out before wipe zeroes the fields it came from.
  out.secrets.secret_key = config->auth_type == "account_key" ? in.account_key : in.sas_token;
  wipe();
  return out;
}

mirelo::Result<AzureBlobConfig> DecodeAzureBlob(const Spec* spec, bool require_target) {
  if (spec == nullptr) return Fail(InvalidDestination("Azure Blob destination is required."));
  AzureInput in;
  MIRELO_RETURN_IF_ERROR(ReadDatabaseConfig(
      spec->configuration, kAzureBadJSON,
      [&](const source::ConfigReader& r) { return ReadAzureFields(r, &in.config); }));
  // The Spec holds no credentials, so normalization runs without secrets, and the settings are
  // checked again on every decode.
  return NormalizeAzure(false, require_target, in);
}

mirelo::Result<std::string> ResolveAzureBlobName(std::string_view blob,
                                                 std::string_view filename) {
  MIRELO_ASSIGN_OR_RETURN(std::string b, AzureBlobRule(blob));
  if (b.empty()) return Fail(InvalidDestination("Azure blob path is required."));
  // A path not ending in "/" is the full blob name. A path ending in "/" is a folder that the
  // converted file's name is appended to.
  if (!b.ends_with('/')) return b;
  std::string name(filename);
  // Example: for blob "exports/" and filename "C:\\out\\roads.gpkg", backslashes become "/", the
  // part after the last "/" is "roads.gpkg", and the result is "exports/roads.gpkg" if sanitizing
  // leaves that name as is.
  for (char& ch : name) {
    if (ch == '\\') ch = '/';
  }
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  name = security::SanitizeFilename(name);
  if (name.empty() || name == "upload") {
    return Fail(InvalidDestination("Azure blob path ending with / needs the converted filename."));
  }
  std::string out = b + name;
  if (out.size() > 1024) return Fail(InvalidDestination("The blob name is not valid."));
  return out;
}

encerr::Error MapDestAzureError(const encerr::Error& err, const Secrets& secrets,
                                std::string_view account, std::string_view container,
                                std::string_view blob, std::string_view fallback) {
  std::optional<encerr::Error> coded = encerr::As(err);
  // An error with no coded link is first run through the blobstore mapping. If that is uncoded
  // too, code stays empty and falls to the upload-failed branch.
  if (!coded) coded = encerr::As(blobstore::MapError(err));
  std::string code = coded ? coded->code() : "";
  std::string message = coded ? coded->message() : "";
  const std::string lower = strx::Lower(message);
  if (code == "timeout" || code == "job_not_ready" || code == "url_not_allowed" ||
      code == "azure_blob_exists" || code == "invalid_azure_blob" ||
      code == "invalid_destination" || code == "runtime_unavailable" ||
      code == "azure_blob_list_forbidden") {
    // kept as they are
  } else if (code == "azure_blob_not_found") {
    // The store's message decides which one was missing, matched case-insensitively on
    // "container".
    message = lower.find("container") != std::string::npos ? "The Azure container was not found."
                                                           : "The Azure blob was not found.";
  } else if (code == "azure_blob_unreachable") {
    message = "Could not connect to Azure Blob Storage.";
  } else if (code == "azure_blob_access_denied") {
    message = lower.find("authentication failed") != std::string::npos
                  ? "Azure authentication failed. Check the SAS token or storage account key."
                  : "Azure denied permission to write this blob.";
  } else {
    code = "azure_blob_upload_failed";
    message = kAzureUploadFailed;
  }
  // The details name the target, and SanitizeError then receives the fallback and the secrets.
  encerr::Error out =
      encerr::Error::New(code, message,
                         json{{"account", std::string(account)},
                              {"container", std::string(container)},
                              {"blob", std::string(blob)}});
  return SanitizeError(out, fallback, secrets);
}

mirelo::Result<Result> DeliverAzureBlob(const ctx::Context& ctx, const Spec& spec,
                                        const Secrets& secrets, const Input& input) {
  // An empty output path means there is no converted result yet; this is checked before the config
  // is decoded.
  if (strx::TrimSpace(input.output_path).empty()) return Fail(AzureNotReady());
  MIRELO_ASSIGN_OR_RETURN(AzureBlobConfig config, DecodeAzureBlob(&spec, true));
  std::string name = DeliveredName(input);
  MIRELO_ASSIGN_OR_RETURN(std::string blob, ResolveAzureBlobName(config.blob, name));
  if (strx::TrimSpace(secrets.secret_key).empty()) {
    return Fail(InvalidDestination(kAzureNoCredential));
  }
  MIRELO_ASSIGN_OR_RETURN(OutputBody out_body, OpenOutputBody(input.output_path, AzureNotReady()));
  blobstore::Config conn = AzureConnection(config, blob, secrets);
  Status up = AzureClientOf(input).Upload(ctx, out_body.body, out_body.size,
                                          ContentTypeForName(name), conn,
                                          config.write_mode == "overwrite");
  // The connection's copies of the credential are zeroed whether or not the upload succeeded;
  // secrets belongs to the caller and is left untouched.
  WipeAzureSecret(conn.sas_token);
  WipeAzureSecret(conn.account_key);
  if (!up) {
    return Fail(MapDestAzureError(up.error(), secrets, config.account, config.container, blob,
                                  kAzureUploadFailed));
  }
  Result out;
  out.type = "azureblob";
  // Account, container and blob name fill the result's generic host, bucket and key fields.
  out.host = config.account;
  out.bucket = config.container;
  out.key = blob;
  out.write_mode = config.write_mode;
  return out;
}

mirelo::Result<ProbeResult> ProbeAzureBlob(const ctx::Context& ctx, const Spec& spec,
                                           const Secrets& secrets, const Input& input) {
  MIRELO_ASSIGN_OR_RETURN(AzureBlobConfig config, DecodeAzureBlob(&spec, false));
  if (strx::TrimSpace(secrets.secret_key).empty()) {
    return Fail(InvalidDestination(kAzureNoCredential));
  }
  // The blob is empty because the config was decoded without a target, so the probe covers only
  // the account and container.
  blobstore::Config conn = AzureConnection(config, "", secrets);
  auto reached = AzureClientOf(input).Probe(ctx, conn);
  WipeAzureSecret(conn.sas_token);
  WipeAzureSecret(conn.account_key);
  if (!reached) {
    encerr::Error err = MapDestAzureError(reached.error(), secrets, config.account,
                                          config.container, "", kAzureUnreached);
    // A catch-all mapping would say the upload failed, which does not fit a probe, so the message
    // is reworded as unreachable.
    if (err.code() == "azure_blob_upload_failed") err.set_message(kAzureUnreached);
    return Fail(SanitizeError(err, kAzureUnreached, secrets));
  }
  std::string message = reached->message;
  if (strx::TrimSpace(message).empty()) {
    // A blank client message is replaced by one naming the account.
    message = "Connected to storage account " + config.account + ".";
  }
  return ProbeResult{"azureblob", message};
}

}  // namespace mirelo::destination
