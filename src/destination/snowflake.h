// The Snowflake destination: a vector result loaded into one table of a
// warehouse through the in-process client. The connection level (account,
// user, warehouse, role, authentication) is what a saved destination and a
// connection test hold; the target level (database, schema, table, write
// mode, spatial type) belongs to one run.
//
// Delivery converts the result to GeoJSON text sequences with ogr2ogr,
// writes one JSON row per feature (attributes plus the spatial column's
// GeoJSON), checks the write mode against the table before anything is
// written, and hands the rows to sf::Client::Load. Every failure is coded
// and free of the destination's secrets.
#ifndef MIRELO_DESTINATION_SNOWFLAKE_H_
#define MIRELO_DESTINATION_SNOWFLAKE_H_

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ctx/context.h"
#include "destination/spec.h"
#include "encerr/result.h"
#include "sf/client.h"

namespace mirelo::destination {

struct SnowflakeDestConfig {
  std::string account;
  std::string username;
  std::string warehouse;
  std::string database;  // target
  std::string schema;    // target
  std::string role;
  std::string auth_method;  // "password" or "private_key"
  std::string table;         // target
  std::string write_mode;    // target: create, replace, append
  std::string spatial_type;  // target: auto, geography, geometry
};

mirelo::Result<Parsed> ParseSnowflake(std::string_view configuration, bool require_secrets,
                                      bool require_target);
// The normalised configuration of a parsed spec, without secrets.
mirelo::Result<SnowflakeDestConfig> DecodeSnowflakeDest(const Spec& spec, bool require_target);

mirelo::Result<Result> DeliverSnowflake(const ctx::Context& ctx, const Spec& spec,
                                        const Secrets& secrets, const Input& input);
mirelo::Result<ProbeResult> ProbeSnowflake(const ctx::Context& ctx, const Spec& spec,
                                           const Secrets& secrets, const Input& input);
// The credentials a saved destination keeps: key and passphrase for
// key-pair sign-in (the key must read), else the trimmed token.
mirelo::Result<Secrets> SnowflakeStoredSecrets(const Spec& spec, const Secrets& in);

// One GeoJSONSeq line as a load row: the properties, then the geometry
// (GeoJSON, 2D) under the spatial column when with_spatial.
mirelo::Result<nlohmann::json> FeatureToSnowflakeRow(std::string_view line,
                                                     const std::string& spatial_column,
                                                     bool with_spatial);

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_SNOWFLAKE_H_
