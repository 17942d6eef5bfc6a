// The storage kinds of a source definition: s3 (an object in S3-compatible
// storage), azureblob (a blob in Azure Blob Storage) and gdrive (a file in
// the user's Google Drive).
//
// The connection rules are the connectors' (objectstore, blobstore) and
// keep their codes ("invalid_parameter", "invalid_s3",
// "invalid_azure_blob"). Credentials: s3 splits access_key and secret_key
// off into Secrets; azureblob keeps its one credential (SAS token or
// account key) as Secrets.secret_key; gdrive has none, its access token
// comes from the stored Drive connection at use time.
#ifndef MIRELO_SOURCE_KINDS_STORAGE_H_
#define MIRELO_SOURCE_KINDS_STORAGE_H_

#include <string>
#include <string_view>

#include "blobstore/settings.h"
#include "encerr/result.h"
#include "importers/adapter.h"
#include "objectstore/settings.h"
#include "source/kinds.h"
#include "source/spec.h"

namespace mirelo::source {

// The kinds' parses, as the kind table names them. ParseGDrive honours
// require_resource only.
Result<Parsed> ParseS3(std::string_view configuration, const KindFlags& flags);
Result<Parsed> ParseAzureBlob(std::string_view configuration,
                              const KindFlags& flags);
Result<Parsed> ParseGDrive(std::string_view configuration,
                           const KindFlags& flags);

// The importer request of a resolved definition, from the stored
// configuration as it was normalised when parsed (nothing checked again)
// and the credentials.
Result<objectstore::Config> ImportS3(const Spec& spec, const Secrets& secrets);
// The secret key becomes the account key when the stored auth_type is
// exactly "account_key", else the SAS token.
Result<blobstore::Config> ImportAzureBlob(const Spec& spec,
                                          const Secrets& secrets);
// Checked again: needs a connection and a file. access_token stays empty.
Result<importers::GDriveRequest> ImportGDrive(const Spec& spec);

// Connection records for listings and connection tests: the object left
// empty, then the connector's connection rules (so both S3 keys, or the
// Azure credential, must be present).
Result<objectstore::Config> S3Connection(const Spec& spec,
                                         const Secrets& secrets);
Result<blobstore::Config> AzureBlobConnection(const Spec& spec,
                                              const Secrets& secrets);
// The connection_id of a Drive definition.
Result<std::string> GDriveConnectionID(const Spec& spec);

// Lays a Drive selection over a saved definition in public form and checks
// the result as for a run; the result keeps the trimmed source_id. (The S3
// and Azure Blob merges are resource selection's own.)
// {"file_id", "file_name", "file_path"}: the file is required; a blank
// name or path keeps the saved one.
Result<Spec> ApplyGDriveResource(const Spec& saved, std::string_view selection);

}  // namespace mirelo::source

#endif  // MIRELO_SOURCE_KINDS_STORAGE_H_
