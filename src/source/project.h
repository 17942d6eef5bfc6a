// The project source kinds "qfieldcloud" and "merginmaps": a field-data
// service account (URL, user name, password) whose project and GeoPackage
// a field-sync Job chooses, and the normalisation of that choice.
#ifndef MIRELO_SOURCE_PROJECT_H_
#define MIRELO_SOURCE_PROJECT_H_

#include <string>
#include <string_view>

#include "encerr/result.h"
#include "source/kinds.h"
#include "source/spec.h"

namespace mirelo::source {

// Used when a definition gives no URL: QFieldCloud's API base and Mergin
// Maps' root.
inline constexpr std::string_view kQFieldCloudDefaultURL = "https://app.qfield.cloud/api/v1/";
inline constexpr std::string_view kMerginMapsDefaultURL = "https://app.merginmaps.com";

// A project connection; the password always travels in Secrets, so it is
// empty here.
struct ProjectSourceConfig {
  std::string url;
  std::string username;
  std::string password;
};

struct ProjectResource {
  std::string project_id;
  std::string project_name;
  std::string project_path;
  std::string gpkg;
  std::string gpkg_path;
  std::string direction;  // "pull" or "bidirectional"
  bool operator==(const ProjectResource&) const = default;
};

// Kind parses for the table (each honours requireSecrets).
Result<Parsed> ParseQFieldCloudKind(std::string_view configuration, const KindFlags& flags);
Result<Parsed> ParseMerginMapsKind(std::string_view configuration, const KindFlags& flags);

// The connection of a project definition, without requiring a password;
// "This source type is not a project connection." {type} for other kinds.
Result<ProjectSourceConfig> ProjectConnection(const Spec& spec);

// Trimmed; path and name stand in for each other, as do the GeoPackage and
// its path; the direction defaults to "pull". Refusals are
// "invalid_parameter".
Result<ProjectResource> NormalizeProjectResource(std::string_view project_id,
                                                 std::string_view project_name,
                                                 std::string_view project_path,
                                                 std::string_view gpkg,
                                                 std::string_view gpkg_path,
                                                 std::string_view direction);
// A selection JSON read and normalised.
Result<ProjectResource> ParseProjectResource(std::string_view selection);

// Checks the saved connection and the selection; the result is the public
// form with its source_id, since a field-sync run takes the selection from
// its Job.
Result<Spec> ApplyProjectResource(const Spec& spec, std::string_view selection);

}  // namespace mirelo::source

#endif  // MIRELO_SOURCE_PROJECT_H_
