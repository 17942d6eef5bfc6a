// Resource selection: the object chosen for one use of a saved source (a
// key, a layer, a collection, a table...) laid over the saved definition
// and checked with the kind's own rules.
#ifndef MIRELO_SOURCE_RESOURCE_H_
#define MIRELO_SOURCE_RESOURCE_H_

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"
#include "source/spec.h"

namespace mirelo::source {

// The saved definition (public form, with its source_id) merged with the
// selection JSON by the kind's merge; the result keeps the trimmed
// source_id and carries no credential. "url" and "http" have nothing to
// select: they give the public form. Kinds that cannot be saved give
// "invalid_source" "This source type cannot be saved." {type}.
Result<Spec> ApplyResource(const Spec& spec, std::string_view selection);

// The step every configuration-level merge ends with: the saved
// configuration (refused with message when it is not one JSON object), the
// fields laid over it (a member matching a field's key in any case is
// replaced), parsed by the kind's parse with only requireResource, the
// trimmed source_id set and the credentials split off dropped.
Result<Spec> ReparseMerged(const Spec& saved, std::string_view kind, std::string_view message,
                           const nlohmann::json& fields);

}  // namespace mirelo::source

#endif  // MIRELO_SOURCE_RESOURCE_H_
