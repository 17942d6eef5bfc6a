/*
 * Reads, normalizes and stores the Drive destination configuration, uploads the converted file
 * through the Drive client carried on the Input, and runs the connection test. ReadDriveConfig is
 * the single reader behind parsing, decoding and the connection id, and DriveConfigJSON writes its
 * result back as the stored form. Delivery decodes with the target, picks and sanitizes a file
 * name, streams the file using secrets.access_key as the token, and builds the reported location
 * from the folder fields. Every client failure passes through SanitizeError together with the
 * secrets before it is returned.
 */
#include "destination/gdrive.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "destination/database_config.h"
#include "destination/s3.h"
#include "destination/sanitize.h"
#include "gdrive/client.h"
#include "gdrive/errors.h"
#include "httpc/body.h"
#include "logx/logx.h"
#include "security/filename.h"
#include "source/config.h"
#include "strx/ascii.h"

namespace mirelo::destination {
namespace {

using encerr::Error;
using nlohmann::json;

constexpr const char* kDriveBadJSON = "Google Drive destination configuration is not valid JSON.";

Error DriveNotConfigured() { return gdrive::NotConfigured(); }

// connection_id is always written. Every other key is written only when non-empty, so an empty
// folder or name never appears, e.g. {"connection_id":"c1","email":"a@x"}.
std::string DriveConfigJSON(const GDriveConfig& c) {
  json j = {{"connection_id", c.connection_id}};
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("email", c.email);
  put("google_account_id", c.google_account_id);
  put("folder_id", c.folder_id);
  put("folder_name", c.folder_name);
  put("folder_path", c.folder_path);
  put("filename", c.filename);
  return j.dump();
}

mirelo::Result<GDriveConfig> ReadDriveConfig(std::string_view configuration,
                                             bool require_target) {
  GDriveConfig c;
  // A blank configuration is read as "{}". It then fails the connection check with "Connect Google
  // Drive first." rather than failing as invalid JSON, as the tests expect.
  std::string_view text = strx::TrimSpace(configuration);
  MIRELO_RETURN_IF_ERROR(ReadDatabaseConfig(
      text.empty() ? std::string_view("{}") : text, kDriveBadJSON,
      [&](const source::ConfigReader& r) -> Status {
        // Each field is read and then trimmed. The tests show that a key spelled "CONNECTION_ID"
        // is also accepted.
        for (auto [key, field] : {std::pair{"connection_id", &c.connection_id},
                                  std::pair{"email", &c.email},
                                  std::pair{"google_account_id", &c.google_account_id},
                                  std::pair{"folder_id", &c.folder_id},
                                  std::pair{"folder_name", &c.folder_name},
                                  std::pair{"folder_path", &c.folder_path},
                                  std::pair{"filename", &c.filename}}) {
          MIRELO_RETURN_IF_ERROR(r.Get(key, field));
          *field = strx::Trim(*field);
        }
        return Ok();
      }));
  // This check runs before the target rules, so both parse modes require a connection.
  if (c.connection_id.empty()) return Fail(InvalidDestination("Connect Google Drive first."));
  if (require_target) {
    // A blank folder means the Drive root. The stored form then carries gdrive::kRootID, which the
    // tests show as "root".
    if (c.folder_id.empty()) c.folder_id = std::string(gdrive::kRootID);
  } else {
    // Without a target, the folder and the file name are dropped, so the stored form keeps only
    // the connection and account fields.
    c.folder_id.clear();
    c.folder_name.clear();
    c.folder_path.clear();
    c.filename.clear();
  }
  return c;
}

}  // namespace

mirelo::Result<Parsed> ParseGDrive(std::string_view configuration, bool require_target) {
  MIRELO_ASSIGN_OR_RETURN(GDriveConfig c, ReadDriveConfig(configuration, require_target));
  Parsed out;
  out.spec = Spec{"gdrive", "", DriveConfigJSON(c)};
  return out;
}

mirelo::Result<GDriveConfig> DecodeGDrive(const Spec* spec, bool require_target) {
  if (spec == nullptr) return Fail(InvalidDestination("Google Drive destination is required."));
  return ReadDriveConfig(spec->configuration, require_target);
}

// The spec is decoded without a target, so the folder fields play no part in finding the
// connection.
mirelo::Result<std::string> GDriveConnectionID(const Spec& spec) {
  MIRELO_ASSIGN_OR_RETURN(GDriveConfig c, DecodeGDrive(&spec, false));
  return c.connection_id;
}

mirelo::Result<Result> DeliverGDrive(const ctx::Context& ctx, const Spec& spec,
                                     const Secrets& secrets, const Input& input) {
  constexpr const char* kNotReady = "The converted result is not ready for delivery.";
  // A blank output path is refused before the configuration is decoded, so an unfinished job
  // reports job_not_ready even when its configuration is bad.
  if (strx::IsBlank(input.output_path)) return Fail(Error::New("job_not_ready", kNotReady));
  MIRELO_ASSIGN_OR_RETURN(GDriveConfig c, DecodeGDrive(&spec, true));
  if (!input.drive) return Fail(DriveNotConfigured());
  // The name comes from the configured filename, else the job's file name, else the last path
  // element. The result is sanitized, and an empty name or "upload" is refused; for example, an
  // output path ending in "/upload" with no names given is refused.
  std::string name = c.filename;
  if (name.empty()) name = strx::Trim(input.filename);
  if (name.empty()) {
    const std::string& p = input.output_path;
    size_t slash = p.rfind('/');
    name = slash == std::string::npos ? p : p.substr(slash + 1);
  }
  name = security::SanitizeFilename(name);
  if (name.empty() || name == "upload") {
    return Fail(InvalidDestination("A Google Drive filename is required."));
  }
  if (input.log) {
    input.log->Info("google drive upload started",
                    {{"folder_id", c.folder_id}, {"filename", name}});
  }
  // The body is opened before stat, so a missing file is reported as job_not_ready. The stat size
  // is sent with the upload and also reported in the result.
  auto body = httpc::FileBody(input.output_path);
  if (!body) return Fail(Error::New("job_not_ready", kNotReady));
  struct stat st;
  if (::stat(input.output_path.c_str(), &st) != 0) return Fail(encerr::WrapInternal());
  gdrive::UploadInput up{c.folder_id, name, static_cast<int64_t>(st.st_size),
                         ContentTypeForName(name), *body};
  auto item = input.drive->Upload(ctx, secrets.access_key, up);
  if (!item) {
    if (input.log) {
      input.log->Log(logx::Level::kWarn, "google drive upload failed",
                     gdrive::LogArgs(item.error()));
    }
    return Fail(SanitizeError(gdrive::MapAPIError(item.error(), "upload"),
                              "The file could not be uploaded to Google Drive.", secrets));
  }
  // An upload that succeeds but returns no file id is still treated as a failure, because the
  // result's key would be empty.
  if (strx::IsBlank(item->id)) {
    if (input.log) {
      input.log->Log(logx::Level::kWarn, "google drive upload failed",
                     {{"reason", "missing_file_id"}});
    }
    return Fail(Error::New("gdrive_upload_failed", "Google Drive did not return a file identifier."));
  }
  if (input.log) {
    input.log->Info("google drive upload succeeded",
                    {{"file_id", item->id}, {"filename", item->name}, {"folder_id", c.folder_id}});
  }
  Result r;
  r.type = "gdrive";
  r.host = c.email;
  // The reported path is the folder path, else the folder name, else "My Drive" when the folder is
  // the root; otherwise it is left empty. The tests show a root upload reporting "My Drive" and a
  // named folder reporting "Exports".
  r.path = !c.folder_path.empty()   ? c.folder_path
           : !c.folder_name.empty() ? c.folder_name
           : c.folder_id == gdrive::kRootID ? "My Drive"
                                            : "";
  r.key = item->id;
  r.filename = item->name;
  r.size = static_cast<int64_t>(st.st_size);
  return r;
}

mirelo::Result<ProbeResult> ProbeGDrive(const ctx::Context& ctx, const Spec& spec,
                                        const Secrets& secrets, const Input& input) {
  // The probe decodes without a target. The email reported by Drive is preferred and the stored
  // email is only a fallback; for example, a stored "stored@x" is reported as the account's own
  // address.
  MIRELO_ASSIGN_OR_RETURN(GDriveConfig c, DecodeGDrive(&spec, false));
  if (!input.drive) return Fail(DriveNotConfigured());
  auto who = input.drive->About(ctx, secrets.access_key);
  if (!who) {
    return Fail(SanitizeError(gdrive::MapAPIError(who.error(), "about"),
                              "Could not reach Google Drive.", secrets));
  }
  std::string email = strx::Trim(who->email);
  if (email.empty()) email = c.email;
  ProbeResult out;
  out.type = "gdrive";
  out.message = email.empty() ? "Connected to Google Drive."
                              : "Connected to Google Drive as " + email + ".";
  return out;
}

}  // namespace mirelo::destination
