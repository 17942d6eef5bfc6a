// Tolerant readers of field-sync tool output (JSON mixed with log lines,
// file records in shifting shapes) and the two rules that pick the
// GeoPackage a Sync Job works on. Pure, or reading the file system only.
#ifndef MIRELO_SYNC_READERS_H_
#define MIRELO_SYNC_READERS_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"
#include "source/project.h"
#include "sync/records.h"

namespace mirelo::sync {

inline constexpr size_t kReaderDetailLimit = 400;

std::string StringField(const nlohmann::json& record, std::string_view key);
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);
double NumberField(const nlohmann::json& record, std::string_view key);

std::string FirstJSON(std::string_view text);
// The first "{" or "[" at which a value decodes: the value, and the text
// from there to the end.
Result<std::pair<nlohmann::json, std::string>> DecodeJSONValue(std::string_view text);
// The records inside a decoded value; nullopt when it holds none at all
// (a scalar), which differs from an empty list.
std::optional<std::vector<nlohmann::json>> ObjectsFromJSON(const nlohmann::json& value);
Result<std::vector<nlohmann::json>> JSONObjectList(std::string_view output, std::string_view message);

bool IsGeoPackage(std::string_view name);
// The trimmed gpkg_path, else the trimmed gpkg.
std::string WantedGpkg(const source::ProjectResource& res);
std::optional<GeoPackage> SelectedGpkg(const std::vector<GeoPackage>& listing,
                                       const source::ProjectResource& res);
Result<std::string> FindDownloadedGpkg(const std::string& dir, const source::ProjectResource& res);

// The part after the last "/".
std::string_view LastElement(std::string_view path);

}  // namespace mirelo::sync

#endif  // MIRELO_SYNC_READERS_H_
