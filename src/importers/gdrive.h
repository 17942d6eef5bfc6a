// The "gdrive" adapter: downloads one file of a user's Google Drive into
// the job's input directory with an access token the caller obtained from
// the user's Drive connection, names it and identifies it. The protocol
// work is the Drive client's (package gdrive).
#ifndef MIRELO_IMPORTERS_GDRIVE_H_
#define MIRELO_IMPORTERS_GDRIVE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "importers/adapter.h"

namespace mirelo::gdrive {
class API;
}

namespace mirelo::importers {

struct GDriveOptions {
  bool disable = false;  // set when Drive is not configured
  int64_t max_bytes = 0;  // zero or below: no cap
  std::shared_ptr<const gdrive::API> api;  // null: Drive is not configured
};

class GDrive final : public Adapter {
 public:
  GDrive() = default;
  explicit GDrive(GDriveOptions options) : options_(std::move(options)) {}
  importers::Descriptor Descriptor() const override;
  std::string Kind() const override { return "gdrive"; }
  // Reads req.gdrive (file id and access token required); the download
  // goes to a temporary "gdrive-*" file of the input directory, removed on
  // every failure before it is renamed.
  Outcome Materialize(const ctx::Context& c, const Request& req) const override;
  const GDriveOptions& options() const { return options_; }

 private:
  GDriveOptions options_;
};

// The first of the requested name, the Drive name and the downloaded name
// that sanitises to something other than "upload", exactly as sanitised;
// else "download" with the extension sniffed from the content.
std::string ChooseGDriveFilename(std::string_view requested, std::string_view drive_name,
                                 std::string_view download_name, std::string_view content_type,
                                 const std::string& path);

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_GDRIVE_H_
