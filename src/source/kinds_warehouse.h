// The warehouse kinds of a source definition: bigquery (a table of a
// BigQuery dataset, reached with a Google service-account key) and
// snowflake (a table or view of a Snowflake schema, reached with a
// password or an RSA key pair).
//
// The identifier, key and passphrase rules are the clients' (bq, sf) and
// keep their code "invalid_parameter"; only this file's own checks answer
// "invalid_source".
#ifndef MIRELO_SOURCE_KINDS_WAREHOUSE_H_
#define MIRELO_SOURCE_KINDS_WAREHOUSE_H_

#include <string_view>

#include "encerr/result.h"
#include "importers/adapter.h"
#include "importers/source_requests.h"
#include "source/kinds.h"
#include "source/spec.h"

namespace mirelo::source {

// The kinds' parses, as the kind table names them. BigQuery takes its key
// from "password" (text) or "credentials" (a key object or a string
// holding one) into Secrets.password; Snowflake splits off password, or
// private_key and passphrase under key-pair authentication.
Result<Parsed> ParseBigQuery(std::string_view configuration,
                             const KindFlags& flags);
Result<Parsed> ParseSnowflake(std::string_view configuration,
                              const KindFlags& flags);

// What a saved source keeps, as the kind table names the rules: the
// checked BigQuery key, trimmed; for Snowflake the trimmed password, or the
// private key and passphrase as given once the key opens.
Result<Secrets> BigQueryStoredSecrets(const Spec& spec, const Secrets& secrets);
Result<Secrets> SnowflakeStoredSecrets(const Spec& spec,
                                       const Secrets& secrets);

// The importer request of a resolved definition: the stored configuration
// is checked again and must name the table.
Result<importers::BigQueryRequest> ImportBigQuery(const Spec& spec,
                                                  const Secrets& secrets);
Result<importers::SnowflakeRequest> ImportSnowflake(const Spec& spec,
                                                    const Secrets& secrets);
// The connection records: dataset, or database, schema and table, empty.
Result<importers::BigQueryRequest> BigQueryConnection(const Spec& spec,
                                                      const Secrets& secrets);
Result<importers::SnowflakeRequest> SnowflakeConnection(const Spec& spec,
                                                        const Secrets& secrets);

// Lay a selection over a saved definition in public form: BigQuery
// {"dataset", "table"}, Snowflake {"database", "schema", "table"}. Every
// field replaces the saved one, also when blank, and the result is checked
// as for a run; it keeps the trimmed source_id and carries no credentials.
Result<Spec> ApplyBigQueryResource(const Spec& saved,
                                   std::string_view selection);
Result<Spec> ApplySnowflakeResource(const Spec& saved,
                                    std::string_view selection);

}  // namespace mirelo::source

#endif  // MIRELO_SOURCE_KINDS_WAREHOUSE_H_
