// The kinds of saved sources a workspace may be created from and of saved
// destinations a workspace may deliver to.
#ifndef MIRELO_API_WORKSPACE_KINDS_H_
#define MIRELO_API_WORKSPACE_KINDS_H_

#include <array>
#include <string_view>

namespace mirelo::api {

inline constexpr std::array<std::string_view, 16> kWorkspaceSourceKinds = {
    "url",       "http",      "s3",       "azureblob", "featureserver", "postgis",
    "sqlserver", "mysql",     "oracle",   "bigquery",  "snowflake",     "geoserver",
    "geonode",   "ogcfeatures", "stac",   "hub"};

// Every savable destination kind but gdrive.
inline constexpr std::array<std::string_view, 13> kWorkspaceDestinationKinds = {
    "postgis", "sqlserver", "mysql",     "oracle",  "bigquery", "snowflake", "s3",
    "azureblob", "sftp",    "hub",       "geoserver", "geonode", "webhook"};

// A saved kind as stored or sent (trimmed and lower-cased first).
bool WorkspaceSourceKind(std::string_view type);
bool WorkspaceDestinationKind(std::string_view type);

}  // namespace mirelo::api

#endif  // MIRELO_API_WORKSPACE_KINDS_H_
