// The steps the four database kinds (postgis, sqlserver, mysql, oracle)
// share while reading and normalising their configuration. Internal to the
// destination package.
#ifndef MIRELO_DESTINATION_DATABASE_CONFIG_H_
#define MIRELO_DESTINATION_DATABASE_CONFIG_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "destination/spec.h"
#include "encerr/result.h"

namespace mirelo::source {
class ConfigReader;
}

namespace mirelo::destination {

// Reads a kind's configuration text: blank is an empty configuration,
// unknown keys are ignored and keys match without regard to case. fields
// reads the known keys; text that is not one JSON object, or a known key of
// the wrong JSON type, is "invalid_destination" with bad_json.
Status ReadDatabaseConfig(std::string_view data, std::string_view bad_json,
                          const std::function<Status(const source::ConfigReader&)>& fields);

// A JSON port number as the connectors take it: a value beyond int stays
// out of range instead of wrapping into a valid port.
int PortFromJSON(int64_t port);

// How one kind checks its target fields.
struct TargetRules {
  // Null for a kind without a schema (mysql).
  Status (*validate_schema)(std::string_view schema);
  Status (*validate_table)(std::string_view table);
  // The one sentence for every refused table, malformed ones included.
  const char* table_required;
  const char* write_mode_message;
};

// Trims schema and table and lower-cases the write mode; checks a schema
// that is set; then without a target clears table and write mode, and with
// one defaults the schema to default_schema (checked again), checks the
// table and defaults the write mode to "create" among create, replace and
// append. Refusals carry the connector's code (invalid_parameter) or
// invalid_destination for the write mode; callers re-code with WrapDest.
Status NormalizeTarget(bool require_target, const TargetRules& rules,
                       std::string_view default_schema, std::string* schema,
                       std::string* table, std::string* write_mode);

// The parsed Spec of a kind: its key and configuration text.
Parsed ParsedSpec(std::string_view kind, std::string configuration,
                  std::string password);

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_DATABASE_CONFIG_H_
