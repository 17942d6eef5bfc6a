// The checks a saved Job's own JSON passes before it is stored: the
// selection inside its saved source (source_resource), the target inside
// its saved destination (destination_target), its manual operations and
// its notification channels.
//
// Each check returns a new, normalised value holding only what the kind
// uses, or a coded error. They are pure functions: no store, no network.
#ifndef MIRELO_PIPELINES_RESOURCE_CHECKS_H_
#define MIRELO_PIPELINES_RESOURCE_CHECKS_H_

#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"
#include "pipelines/records.h"
#include "transform/operation.h"

namespace mirelo::pipelines {

// The cleaned selection JSON (compact object text) for a source of the
// given type in a Job of the given kind ("convert" or "sync"). Blank text
// and "null" count as {}.
Result<std::string> SanitizeSourceResource(std::string_view source_type, std::string_view kind,
                                           std::string_view resource);

// The cleaned target JSON for a destination of the given type.
Result<std::string> SanitizeDestinationTarget(std::string_view destination_type,
                                              std::string_view kind, std::string_view target);

// An empty list when every operation's type is blank or "keep_columns";
// otherwise the recipe preparation of the whole list.
Result<std::vector<transform::Operation>> PrepareJobOperations(
    const std::vector<transform::Operation>& ops);

// Channels off are cleared; channels on need an address or a webhook id,
// and get on_failure when neither event is chosen. E-mail is checked first.
Result<Notifications> NormalizeNotifications(const Notifications& in);

}  // namespace mirelo::pipelines

#endif  // MIRELO_PIPELINES_RESOURCE_CHECKS_H_
