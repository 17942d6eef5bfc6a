// The bigquery destination: a converted vector result in WGS 84 loaded
// into a BigQuery table by one load job (create, replace or append), with
// the geometry as a GEOGRAPHY column of WKT text. The service-account key
// never stays in the configuration: it travels in Secrets.password.
//
// Stateless; each delivery and each test opens its own client through
// bq::Open and closes it, and each delivery stages under working-file
// names of its own, so deliveries of one job never share them.
#ifndef MIRELO_DESTINATION_BIGQUERY_H_
#define MIRELO_DESTINATION_BIGQUERY_H_

#include <string>
#include <string_view>

#include "ctx/context.h"
#include "destination/spec.h"
#include "encerr/result.h"

namespace mirelo::destination {

// {"project", "client_email"?, "dataset"?, "table"?, "write_mode"?}
struct BigQueryConfig {
  std::string project;
  std::string client_email;
  std::string dataset;
  std::string table;
  std::string write_mode;
};

// Parses a configuration that may carry the key (as "credentials", an
// object or a string holding one, or as "password" text, which wins);
// project and client e-mail default to the key's. Without require_target,
// dataset, table and write mode are dropped.
mirelo::Result<Parsed> ParseBigQuery(std::string_view configuration,
                                     bool require_target);
// The configuration of a parsed definition (credential keys ignored).
mirelo::Result<BigQueryConfig> DecodeBigQuery(const Spec* spec,
                                              bool require_target);
// What a saved definition keeps: the checked key, trimmed.
mirelo::Result<Secrets> BigQueryStoredSecrets(const Secrets& in);

mirelo::Result<Result> DeliverBigQuery(const ctx::Context& ctx,
                                       const Spec& spec,
                                       const Secrets& secrets,
                                       const Input& input);
mirelo::Result<ProbeResult> ProbeBigQuery(const ctx::Context& ctx,
                                          const Spec& spec,
                                          const Secrets& secrets,
                                          const Input& input);

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_BIGQUERY_H_
