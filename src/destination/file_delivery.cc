/*
 * Implements the steps that file-shaped deliveries share: choosing the delivered name, settling
 * the create/overwrite write mode, and opening the converted file as a streamed body whose size
 * comes from a separate stat call.
 */
#include "destination/file_delivery.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "strx/ascii.h"

namespace mirelo::destination {

std::string DeliveredName(const Input& input) {
  std::string name = strx::Trim(input.filename);
  if (!name.empty()) return name;
  // With no job file name, the name is the text after the last slash. A path with no slash is
  // returned whole, and a path ending in '/' yields an empty name.
  const size_t slash = input.output_path.rfind('/');
  return slash == std::string::npos ? input.output_path : input.output_path.substr(slash + 1);
}

Status SettleFileWriteMode(std::string* mode, std::string_view service) {
  if (mode->empty()) *mode = "create";
  // Mapping "replace" to "overwrite" before the check lets both spellings pass. Afterwards *mode
  // always holds one of the two accepted values.
  if (*mode == "replace") *mode = "overwrite";
  if (*mode == "create" || *mode == "overwrite") return Ok();
  return Fail(encerr::Error::New("invalid_destination",
                                 std::string(service) + " write mode must be create or overwrite.",
                                 nlohmann::json{{"write_mode", *mode}}));
}

mirelo::Result<OutputBody> OpenOutputBody(const std::string& path,
                                          const encerr::Error& not_ready) {
  // A file that cannot be opened is reported as not_ready. Because the size comes from a separate
  // stat, a file that vanishes between the open and the stat is reported as an internal error
  // instead.
  auto body = httpc::FileBody(path);
  if (!body) return Fail(not_ready);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(encerr::WrapInternal());
  return OutputBody{std::move(*body), static_cast<int64_t>(st.st_size)};
}

}  // namespace mirelo::destination
