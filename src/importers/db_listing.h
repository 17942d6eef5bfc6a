// What the four database adapters share: the tool function they run
// ogrinfo, ogr2ogr and isql through, the reading of "ogrinfo -so" layer
// listings (JSON first, the text listing when JSON gives nothing usable),
// and the GeoPackage file every import writes into the job's input
// directory.
#ifndef MIRELO_IMPORTERS_DB_LISTING_H_
#define MIRELO_IMPORTERS_DB_LISTING_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.h"
#include "dataset/info.h"
#include "encerr/result.h"
#include "gdal/engine.h"

namespace mirelo::importers {

// One tool run: (context, job or scratch directory on the host, tool name
// "ogrinfo", "ogr2ogr" or "isql", arguments, NAME=value environment
// entries). A failed run carries a non-empty error with whatever output was
// captured; the runtime's coded errors ("timeout", "runtime_unavailable")
// come back as they are.
using NetworkTool = std::function<gdal::ToolRun(
    const ctx::Context&, const std::string& dir, const std::string& tool,
    const std::vector<std::string>& args, const std::vector<std::string>& env)>;

// One entry of a layer listing as the tool printed it, trimmed.
struct ListedLayer {
  std::string name;
  std::string geometry_type;    // first geometry field; empty when none
  std::string geometry_column;  // JSON listings only
};

// The layers of an "ogrinfo -json" document; none for anything else.
std::vector<ListedLayer> ListedJSONLayers(std::string_view stdout_text);
// The "N: name (Geometry Type)" lines of the text listing.
std::vector<ListedLayer> ListedTextLayers(std::string_view text);

// The usable layers of a listing: split turns a listed entry into a layer
// or nothing. The text of stdout, a line break and stderr is read only when
// the JSON listing gave no usable layer.
template <class L>
std::vector<L> ParseListing(std::string_view out, std::string_view err,
                            const std::function<std::optional<L>(const ListedLayer&)>& split) {
  std::vector<L> layers;
  for (const ListedLayer& listed : ListedJSONLayers(out)) {
    if (auto layer = split(listed)) layers.push_back(std::move(*layer));
  }
  if (!layers.empty()) return layers;
  std::string text(out);
  text += '\n';
  text += err;
  for (const ListedLayer& listed : ListedTextLayers(text)) {
    if (auto layer = split(listed)) layers.push_back(std::move(*layer));
  }
  return layers;
}

// Splits a listed name at its last "." into owner and object; a name
// without one, or whose only "." leads, gives {default_owner, name}.
std::pair<std::string, std::string> SplitQualified(std::string_view name,
                                                   std::string_view default_owner);

// "internal_error" for an empty job directory.
Status RequireJobDir(std::string_view job_dir);

// Where an import writes: the host path of "<job>/input/<table>.gpkg"
// ("layer" for a table name that sanitises to nothing) and the same path
// as the tool sees it.
struct GPKGTarget {
  std::string host_path;
  std::string tool_path;
};
mirelo::Result<GPKGTarget> PrepareGPKGTarget(const std::string& job_dir, std::string_view table);

// The GeoPackage Info of a written file; size 0 when it cannot be read.
std::shared_ptr<dataset::Info> GPKGInfo(const std::string& host_path);
bool FileExists(const std::string& path);
void RemoveFileQuietly(const std::string& path);

// A failed import's mapped error: the listing code ("postgis_failed")
// becomes the import code with message and details kept, and a message
// about a missing schema or table reads not_found_message. Other codes and
// plain errors pass unchanged.
encerr::Error ImportFailure(const encerr::Error& mapped, std::string_view listing_code,
                            std::string_view import_code, std::string_view not_found_needle,
                            std::string_view not_found_message);

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_DB_LISTING_H_
