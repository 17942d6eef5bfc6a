// The "gdrive" destination: a converted result uploaded as a new file into
// a folder of a connected Google Drive, and the connection test. The
// destination names only a Drive connection and a folder; the job service
// puts the connection's current access token in Secrets.access_key for each
// delivery or test and clears it afterwards.
#ifndef MIRELO_DESTINATION_GDRIVE_H_
#define MIRELO_DESTINATION_GDRIVE_H_

#include <string>
#include <string_view>

#include "destination/spec.h"

namespace mirelo::destination {

// The stored form, every value trimmed, empty ones left out but
// connection_id.
struct GDriveConfig {
  std::string connection_id;
  std::string email;
  std::string google_account_id;
  std::string folder_id;
  std::string folder_name;
  std::string folder_path;
  std::string filename;
};

// Without require_target the folder and file name are dropped; with it a
// blank folder is "root". Secrets are always empty.
mirelo::Result<Parsed> ParseGDrive(std::string_view configuration, bool require_target);
mirelo::Result<GDriveConfig> DecodeGDrive(const Spec* spec, bool require_target);
// The connection of a Drive destination, decoded without its target.
mirelo::Result<std::string> GDriveConnectionID(const Spec& spec);

mirelo::Result<Result> DeliverGDrive(const ctx::Context& ctx, const Spec& spec,
                                     const Secrets& secrets, const Input& input);
mirelo::Result<ProbeResult> ProbeGDrive(const ctx::Context& ctx, const Spec& spec,
                                        const Secrets& secrets, const Input& input);

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_GDRIVE_H_
