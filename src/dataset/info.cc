/*
 * Converts Info to and from the stored JSON object. Writing emits every field under a fixed key.
 * Reading looks each key up with jsonx::FindFold and fills the fields one by one, stopping at the
 * first value of the wrong type.
 */
#include "dataset/info.h"

#include <nlohmann/json.hpp>

#include "jsonx/marshal.h"

namespace mirelo::dataset {

nlohmann::json InfoToJSON(const Info& info) {
  return nlohmann::json{{"Format", info.format},
                        {"Kind", info.kind},
                        {"DisplayName", info.display_name},
                        {"GDALDriver", info.gdal_driver},
                        {"SourcePath", info.source_path},
                        {"Size", info.size},
                        {"Filename", info.filename}};
}

namespace {

Status ReadText(const nlohmann::json& obj, std::string_view key,
                std::string& out) {
  const nlohmann::json* v = jsonx::FindFold(obj, key);
  // A missing key and an explicit null both leave the field as it is, which is empty in a fresh
  // Info.
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) {
    return Fail("dataset info: " + std::string(key) + " is not a string");
  }
  out = v->get<std::string>();
  return Ok();
}

}  // namespace

Result<Info> InfoFromJSON(const nlohmann::json& value) {
  if (!value.is_object()) return Fail("dataset info: not an object");
  Info info;
  MIRELO_RETURN_IF_ERROR(ReadText(value, "Format", info.format));
  MIRELO_RETURN_IF_ERROR(ReadText(value, "Kind", info.kind));
  MIRELO_RETURN_IF_ERROR(ReadText(value, "DisplayName", info.display_name));
  MIRELO_RETURN_IF_ERROR(ReadText(value, "GDALDriver", info.gdal_driver));
  MIRELO_RETURN_IF_ERROR(ReadText(value, "SourcePath", info.source_path));
  MIRELO_RETURN_IF_ERROR(ReadText(value, "Filename", info.filename));
  if (const nlohmann::json* v = jsonx::FindFold(value, "Size");
      v != nullptr && !v->is_null()) {
    // Only JSON integers are accepted, so 1024.0 or "1024" is an error and not a converted size.
    if (!v->is_number_integer()) {
      return Fail("dataset info: Size is not an integer");
    }
    info.size = v->get<int64_t>();
  }
  return info;
}

}  // namespace mirelo::dataset
