// Which assets of a STAC item are data files, and the public view of them.
#ifndef MIRELO_STAC_ASSETS_H_
#define MIRELO_STAC_ASSETS_H_

#include <string>
#include <string_view>

#include "stac/client.h"

namespace mirelo::stac {

// A thumbnail, overview, metadata or document asset, by role or type.
bool IsNonDataAsset(const Asset& asset);
// The likely_data flag.
bool LikelyDataAsset(const Asset& asset);
// The last path segment of an href, decoded; empty for none.
std::string FilenameFromHref(std::string_view href);
AssetInfo ClassifyAsset(const Asset& asset);

}  // namespace mirelo::stac

#endif  // MIRELO_STAC_ASSETS_H_
