/*
 * Shared configuration steps for the database destination kinds. It reads a kind's JSON text
 * through source::ConfigReader, with a callback for that kind's fields, and narrows a JSON port to
 * int. It trims and checks the schema, table and write mode against the kind's TargetRules, and
 * packs the kind, configuration text and password into a Parsed value.
 */
#include "destination/database_config.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "encerr/error.h"
#include "source/config.h"
#include "strx/ascii.h"

namespace mirelo::destination {

Status ReadDatabaseConfig(std::string_view data, std::string_view bad_json,
                          const std::function<Status(const source::ConfigReader&)>& fields) {
  // The reader's own refusal is worded for sources; a destination only
  // needs to know that the text did not fit the kind's record.
  auto reader = source::ConfigReader::Read(data, std::string(bad_json));
  // A reader refusal and an error from fields end in the same error; the Status that fields
  // returns is only tested, never passed on.
  if (reader && fields(*reader)) return Ok();
  return Fail(encerr::Error::New("invalid_destination", std::string(bad_json)));
}

int PortFromJSON(int64_t port) {
  // A plain narrowing of 4294967297 would give 1, which is a valid port; returning -1 keeps the
  // value outside the port range.
  if (port < std::numeric_limits<int>::min() || port > std::numeric_limits<int>::max()) {
    return -1;
  }
  return static_cast<int>(port);
}

Status NormalizeTarget(bool require_target, const TargetRules& rules,
                       std::string_view default_schema, std::string* schema,
                       std::string* table, std::string* write_mode) {
  // schema may be null for a kind that has none; table and write_mode are always dereferenced and
  // must not be null.
  if (schema != nullptr) *schema = strx::Trim(*schema);
  *table = strx::Trim(*table);
  *write_mode = strx::Lower(strx::TrimSpace(*write_mode));
  // A schema that is set is checked even when require_target is false, so a malformed one is
  // refused either way.
  if (schema != nullptr && !schema->empty()) {
    MIRELO_RETURN_IF_ERROR(rules.validate_schema(*schema));
  }
  if (!require_target) {
    table->clear();
    write_mode->clear();
    return Ok();
  }
  // Only a blank schema takes the default, and the default goes through the same check.
  if (schema != nullptr && schema->empty()) {
    *schema = std::string(default_schema);
    MIRELO_RETURN_IF_ERROR(rules.validate_schema(*schema));
  }
  // Whatever validate_table reports is replaced by the single table_required sentence.
  if (!rules.validate_table(*table)) {
    return Fail(encerr::Error::New("invalid_destination", rules.table_required));
  }
  if (write_mode->empty()) *write_mode = "create";
  // The write mode was lower-cased and trimmed above, so " Append " passes here as "append".
  if (*write_mode != "create" && *write_mode != "replace" && *write_mode != "append") {
    return Fail(encerr::Error::New("invalid_destination", rules.write_mode_message,
                                   nlohmann::json{{"write_mode", *write_mode}}));
  }
  return Ok();
}

Parsed ParsedSpec(std::string_view kind, std::string configuration, std::string password) {
  Parsed out;
  out.spec.type = std::string(kind);
  out.spec.configuration = std::move(configuration);
  out.secrets.password = std::move(password);
  return out;
}

}  // namespace mirelo::destination
