// Per-run targets of saved destinations. A saved destination keeps only
// connection settings; what one run writes there (table, object key,
// remote path, names) arrives as a target and is laid over those settings,
// then checked as a complete run destination of the kind, so that a bad
// target is refused before anything is delivered.
//
// Nothing here sees credentials: the caller keeps the saved destination's
// secrets and pairs them with the Spec returned. Stateless; safe from any
// thread.
#ifndef MIRELO_DESTINATION_TARGET_H_
#define MIRELO_DESTINATION_TARGET_H_

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "destination/spec.h"
#include "encerr/result.h"

namespace mirelo::destination {

// The saved spec with the target (raw JSON; blank or null is no target)
// laid over its configuration and parsed with the target required. The
// result carries the kind key, the normalised configuration and the input's
// destination_id trimmed. Refusals, all "invalid_destination": no spec ("A
// destination is required."), a kind that cannot take a target ("This
// destination type cannot be saved." {"type"}), a target that is not a JSON
// object or holds a known key of the wrong JSON type ("Destination target
// configuration is not valid JSON."), a missing S3 key, Azure blob path or
// SFTP remote path; the saved configuration is decoded first, so its own
// error wins over a broken target; the kind parser's errors pass unchanged.
mirelo::Result<Spec> ApplyTarget(const Spec* spec, std::string_view target);

// The narrow form for field-sync Jobs: PostGIS only ("Sync Jobs can only
// deliver to PostGIS." {"type"} otherwise), and only the target's schema
// (else the saved one), which must pass ValidateSchemaName. The result has
// no table and no write mode.
mirelo::Result<Spec> ApplySchemaTarget(const Spec* spec, std::string_view target);

// The configuration object of kind_key (lower case) with the target laid
// over saved (the kind's decoded connection settings), before the kind's
// parser sees it. ApplyTarget's middle step, apart for kinds whose parser is
// not part of this build.
mirelo::Result<nlohmann::json> OverlayTarget(std::string_view kind_key, const nlohmann::json& saved,
                                     std::string_view target);

// An object key under a saved prefix: one leading "/" dropped from both,
// and a key already under the prefix left as it is ("exports/" and
// "/exports/roads.gpkg" give "exports/roads.gpkg").
std::string JoinS3Prefix(std::string_view prefix, std::string_view key);

// A relative remote path under a saved base directory; an absolute path,
// or any path without a base directory, stays as it is.
std::string JoinSFTPBase(std::string_view base_directory, std::string_view path);

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_TARGET_H_
