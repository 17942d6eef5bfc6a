// The configuration of a "postgis" destination: parsing a caller's
// configuration, decoding a stored one, and the three helpers other
// packages use to reach the same database (schema listings, field sync).
//
// Stateless; safe from any thread.
#ifndef MIRELO_DESTINATION_POSTGIS_H_
#define MIRELO_DESTINATION_POSTGIS_H_

#include <string>
#include <string_view>

#include "destination/spec.h"
#include "encerr/result.h"

namespace mirelo::destination {

// The stored form, written in this key order: host, port (left out when
// 0), database, username, ssl_mode, schema, table, write_mode (each left out
// when empty). Never holds the password.
struct PostGISConfig {
  std::string host;
  int port = 0;
  std::string database;
  std::string username;
  std::string ssl_mode;
  std::string schema;
  std::string table;
  std::string write_mode;
  bool operator==(const PostGISConfig&) const = default;
};

std::string PostGISConfigJSON(const PostGISConfig& config);

// A caller's configuration (the password key included) normalised. With
// require_target the schema defaults to "public", a valid table is required
// and the write mode defaults to "create"; without it table and write mode
// are dropped and the schema stays as given. The password goes to
// Secrets exactly as sent. Refusals are "invalid_destination".
mirelo::Result<Parsed> ParsePostGIS(std::string_view configuration, bool require_target);

// A spec already parsed or stored, normalised again (a password key in it
// is ignored). "PostGIS destination is required." without a spec.
mirelo::Result<PostGISConfig> DecodePostGIS(const Spec* spec, bool require_target);

// The connection and the stored schema of a spec, never a table, a write
// mode or a password.
mirelo::Result<PostGISConfig> PostGISFromSpec(const Spec* spec);

// The PostGIS schema rule: "A PostGIS schema is required." for a blank
// name, "PostGIS schema is not valid." for any other refused one, both
// "invalid_destination".
Status ValidateSchemaName(std::string_view schema);

// The libpq connection string of the connection fields, without the "PG:"
// prefix and without any password.
std::string LibpqConnInfo(const PostGISConfig& config);

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_POSTGIS_H_
