// The hub source kind: a dataset hub reached with a personal access token,
// its per-run selection of folder, dataset and version, and what the
// conversion-job service needs to reach it.
#ifndef MIRELO_SOURCE_HUB_H_
#define MIRELO_SOURCE_HUB_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "encerr/result.h"
#include "source/kinds.h"
#include "source/spec.h"

namespace mirelo::source {

// A hub selection: folder 0 is the root; version is "latest" or a positive
// decimal number.
struct HubResource {
  int64_t folder = 0;
  std::string dataset;
  std::string version;
  bool operator==(const HubResource&) const = default;
};

// The kind parse. The token (else the password) becomes the credential;
// with requireResource the selection is checked and kept in the form the
// merge writes, so an inline definition can be imported as it is.
Result<Parsed> ParseHubKind(std::string_view configuration, const KindFlags& flags);

// Reads {folder, folder_id, dataset, version}: the folder is folder when
// above 0, else folder_id when above 0, else 0; "invalid_parameter" "A Hub
// dataset is required." or "Hub version must be Latest or a version
// number.".
Result<HubResource> ParseHubResource(std::string_view selection);

// The normalised base URL of a hub definition.
Result<std::string> HubConnection(const Spec& spec);

struct HubTarget {
  std::string base_url;
  HubResource resource;
};
// Base URL and selection of a definition whose selection was applied.
Result<HubTarget> HubImport(const Spec& spec);

// The saved hub definition with the checked selection written into its
// configuration; not parsed again.
Result<Spec> ApplyHubResource(const Spec& spec, std::string_view selection);

}  // namespace mirelo::source

#endif  // MIRELO_SOURCE_HUB_H_
