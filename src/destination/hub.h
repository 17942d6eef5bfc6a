// The "hub" destination: the converted result file, unchanged, uploaded to
// the dataset hub as a new dataset or as a new version of one, optionally
// inside a hub folder, with a personal access token; and its connection
// test. No GDAL work is done: every kind of result is sent as it is.
#ifndef MIRELO_DESTINATION_HUB_H_
#define MIRELO_DESTINATION_HUB_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "destination/spec.h"

namespace mirelo::destination {

// The configuration: url always, folder when not 0, mode ("create" or
// "new_version") and dataset when not empty. A saved hub destination
// holds only url; the rest comes with each run's target.
struct HubConfig {
  std::string url;
  int64_t folder = 0;
  std::string mode;
  std::string dataset;
};

// "create", "create-dataset", "create_dataset" give "create"; "new_version",
// "newversion", "version" give "new_version" (trimmed, any case); empty
// stays empty; anything else comes back trimmed and lower-cased.
std::string NormalizeHubMode(std::string_view mode);
// folder when above 0, else folder_id when above 0, else 0.
int64_t HubFolderID(int64_t folder, int64_t folder_id);

// The token (else the password) moves into Secrets.password, trimmed.
// Without require_target the folder, mode and dataset are dropped.
mirelo::Result<Parsed> ParseHub(std::string_view configuration, bool require_secrets,
                                bool require_target);
// The normalised base URL of a hub definition (a null spec reads as an
// empty configuration).
mirelo::Result<std::string> HubConnectionConfig(const Spec* spec);
// The configuration with the target checked (no secret check).
mirelo::Result<HubConfig> HubDeliveryConfig(const Spec& spec);

mirelo::Result<Result> DeliverHub(const ctx::Context& ctx, const Spec& spec,
                                  const Secrets& secrets, const Input& input);
mirelo::Result<ProbeResult> ProbeHub(const ctx::Context& ctx, const Spec& spec,
                                     const Secrets& secrets, const Input& input);

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_HUB_H_
