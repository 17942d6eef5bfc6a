// Which resources of a CKAN dataset are data files, their formats and
// suggested file names. Pure functions of the resource's fields.
#ifndef MIRELO_CKAN_RESOURCES_H_
#define MIRELO_CKAN_RESOURCES_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ckan/client.h"

namespace mirelo::ckan {

// At most the first 200 elements; those without an id are skipped.
std::vector<Resource> ParseResources(const nlohmann::json& value);
ResourceInfo ClassifyResource(const Resource& r);
// The resource's own link can be fetched as a data file.
bool LooksDownloadable(const Resource& r);
// The rows must come from the datastore dump instead.
bool UseDatastoreDump(const Resource& r);
// ".csv", ".zip", ".tif" … for a CKAN format name; empty when unknown.
std::string ExtForFormat(std::string_view format);
// The sanitised last path element of a link ("upload" without a path).
std::string FilenameFromHref(std::string_view link);
// The suggested file name from the name, the format and the link.
std::string FilenameHint(std::string_view name, std::string_view format, std::string_view link);

}  // namespace mirelo::ckan

#endif  // MIRELO_CKAN_RESOURCES_H_
