/*
 * Downloads one Google Drive file into a job's input directory, names it and locates the dataset
 * in it. Materialize checks the configuration and the request, then asks the Drive API to Stat the
 * file so that folders and native documents are refused. DownloadIntoInput then streams the
 * download into a temporary file and renames it to the name ChooseGDriveFilename picks. The origin
 * records the account, file id and name. If LocateAfterUpload fails, partial info is returned
 * together with its error.
 */
#include "importers/gdrive.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "dataset/location.h"
#include "gdrive/client.h"
#include "gdrive/errors.h"
#include "importers/naming.h"
#include "importers/temp_file.h"
#include "importers/upload.h"
#include "security/filename.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

using encerr::Error;

// The download's temporary file, unlinked on destruction unless kept.
std::string SanitizedBase(std::string_view name) {
  // Backslashes become slashes first, so "a\b\c.csv" keeps only "c.csv" before sanitising.
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  size_t slash = n.rfind('/');
  return security::SanitizeFilename(slash == std::string::npos ? n : n.substr(slash + 1));
}

}  // namespace

importers::Descriptor GDrive::Descriptor() const {
  return {"gdrive", "Import from Google Drive", "Download a file from Google Drive",
          !options_.disable};
}

std::string ChooseGDriveFilename(std::string_view requested, std::string_view drive_name,
                                 std::string_view download_name, std::string_view content_type,
                                 const std::string& path) {
  // Tried in order: the name the caller asked for, the Drive item's name, then the name the
  // download reported.
  for (std::string_view candidate : {requested, drive_name, download_name}) {
    std::string name = SanitizedBase(candidate);
    // A name that sanitises to "upload" is skipped just like an empty one.
    if (!name.empty() && name != "upload") return name;
  }
  // With no usable name, the extension comes from the file's first bytes and the content type. For
  // example, a zip body gives "download.zip".
  return "download" + SniffExt(ReadPrefix(path), content_type);
}

Outcome GDrive::Materialize(const ctx::Context& c, const Request& req) const {
  if (options_.disable) {
    return Outcome::Failure(
        Error::New("unsupported_source", "Google Drive import is not enabled."));
  }
  if (!options_.api) return Outcome::Failure(gdrive::NotConfigured());
  if (req.job_dir.empty()) return Outcome::Failure(encerr::WrapInternal());
  // The id is trimmed, so a blank id is refused. The token is only tested for blankness and is
  // passed on unchanged.
  const std::string file_id(strx::TrimSpace(req.gdrive.file_id));
  if (file_id.empty()) {
    return Outcome::Failure(Error::New("invalid_parameter", "A Google Drive file is required."));
  }
  if (strx::IsBlank(req.gdrive.access_token)) return Outcome::Failure(gdrive::AuthExpired());
  const std::string& token = req.gdrive.access_token;

  // Stat runs before any download, so folders and native documents are refused before anything is
  // written.
  auto item = options_.api->Stat(c, token, file_id);
  if (!item) return Outcome::Failure(gdrive::MapAPIError(item.error(), "stat"));
  if (item->folder) {
    return Outcome::Failure(Error::New("invalid_parameter", "Choose a file, not a folder."));
  }
  if (item->native) return Outcome::Failure(gdrive::UnsupportedNative(item->name));

  // These are filled by the download callback and read by the naming callback. That is how the
  // name the download reported becomes a candidate.
  std::string download_name, content_type;
  auto landed = DownloadIntoInput(
      req.job_dir, "gdrive-",
      [&](int fd) -> Status {
        auto info = options_.api->Download(c, token, file_id, fd, options_.max_bytes);
        if (!info) return Fail(gdrive::MapAPIError(info.error(), "download"));
        download_name = info->name;
        content_type = info->content_type;
        return Ok();
      },
      [&](const std::string& tmp) {
        return ChooseGDriveFilename(req.gdrive.file_name, item->name, download_name,
                                    content_type, tmp);
      });
  if (!landed) return Outcome::Failure(landed.error());
  const std::string& name = landed->name;
  const std::string& final_path = landed->path;

  Result result;
  result.origin.kind = "gdrive";
  result.origin.account = strx::Trim(req.gdrive.email);
  result.origin.key = file_id;
  result.origin.dataset = strx::Trim(item->name);
  // The Drive name wins, and the requested name is used only when the Drive name is blank.
  if (result.origin.dataset.empty()) result.origin.dataset = strx::Trim(req.gdrive.file_name);
  auto located = dataset::LocateAfterUpload(final_path, req.job_dir + "/extract", name, req.zip,
                                            req.catalog);
  if (!located) {
    result.info = std::make_shared<dataset::Info>(PartialInfo(final_path, name));
    return Outcome{std::move(result), located.error()};
  }
  result.info = std::make_shared<dataset::Info>(std::move(*located));
  return Outcome::Success(std::move(result));
}

}  // namespace mirelo::importers
