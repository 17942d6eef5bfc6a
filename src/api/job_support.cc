/*
 * Supports the job handlers by building an owner-scoped service call, looking up the job service,
 * rendering outcomes, spooling multipart uploads and building download headers. ParseUploadForm
 * spools file parts into a ScratchDir that creates its directory on first use and deletes it on
 * destruction. RequireFile builds on it, and its file pointer refers into the returned form.
 * FormValue and FirstFormValue read form fields with a fallback to the query string.
 * ContentDisposition escapes a name for the header.
 */
#include "api/job_support.h"

#include <stdlib.h>

#include <cerrno>

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "httpc/body.h"
#include "jobs/identity.h"
#include "jobs/job.h"
#include "jobs/service.h"
#include "strx/ascii.h"

namespace mirelo::api {

jobs::Call CallOf(const Request& req) {
  return jobs::WithOwnerUserID(jobs::Call(), req.owner_user_id);
}

Result<jobs::Service*> JobService(const Server& server) {
  jobs::Service* svc = server.services().jobs;
  // A missing service is reported as a plain error, not as a client error code.
  if (svc == nullptr) return Fail("api: conversion-job service is not configured");
  return svc;
}

void WriteOutcome(Response& res, const jobs::JobOutcome& outcome) {
  std::optional<nlohmann::json> view;
  // With no job, the view stays empty. The error is passed as a pointer, or null when the outcome
  // has none.
  if (outcome.job) view = jobs::PublicJSON(jobs::Service::Snapshot(*outcome.job));
  WriteJob(res, std::move(view), outcome.error ? &*outcome.error : nullptr);
}

encerr::Error UploadTooLarge(std::uint64_t max_bytes) {
  return encerr::Error::New("upload_too_large", "The upload exceeds the maximum allowed size.",
                            nlohmann::json{{"max_bytes", max_bytes}});
}

ScratchDir::~ScratchDir() {
  // If Path was never called, nothing is removed. Removal errors go into ec, so the destructor
  // never throws.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Result<std::string> ScratchDir::Path(const std::string& under) {
  // After the first call, the same path is returned and the under argument is ignored.
  if (!path_.empty()) return path_;
  std::error_code ec;
  std::filesystem::path base = under;
  if (base.empty()) base = std::filesystem::temp_directory_path(ec);
  // Falls back to /tmp when the temporary directory cannot be found or is empty.
  if (ec || base.empty()) base = "/tmp";
  std::string tmpl = (base / "quarvel-upload-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place inside tmpl's buffer, which is why tmpl becomes
  // the path. It creates the directory with owner-only permissions.
  if (mkdtemp(tmpl.data()) == nullptr) {
    return Fail(encerr::Error("api: create upload directory: " + std::system_category().message(errno)));
  }
  path_ = tmpl;
  return path_;
}

Result<MultipartForm> ParseUploadForm(const Server& server, Request& req, ScratchDir& dir,
                                      std::string_view not_multipart_message) {
  const std::uint64_t max = server.options().max_upload_bytes;
  MIRELO_ASSIGN_OR_RETURN(std::string path, dir.Path(server.options().upload_dir));
  MultipartOptions opts;
  opts.dir = path;
  opts.max_file_bytes = max;
  auto form = req.ParseMultipart(opts);
  if (!form) {
    // An over-cap body maps to upload_too_large carrying the cap. Any other parse failure maps to
    // invalid_parameter with the caller's message.
    if (IsTooLarge(form.error())) return Fail(UploadTooLarge(max));
    return Fail(encerr::Error::New("invalid_parameter", std::string(not_multipart_message)));
  }
  return std::move(*form);
}

Result<UploadForm> RequireFile(const Server& server, Request& req, ScratchDir& dir) {
  UploadForm out;
  MIRELO_ASSIGN_OR_RETURN(out.form,
                          ParseUploadForm(server, req, dir, "Expected a multipart file upload."));
  out.file = out.form.File("file");
  if (out.file == nullptr) {
    return Fail(encerr::Error::New("invalid_parameter", "A file field named file is required."));
  }
  const std::uint64_t max = server.options().max_upload_bytes;
  // A second check against the recorded file size. A size of 0 skips the check.
  if (out.file->size > 0 && out.file->size > max) return Fail(UploadTooLarge(max));
  return out;
}

Result<std::shared_ptr<httpc::BodySource>> OpenUpload(const UploadedFile& file) {
  return httpc::MovableFileBody(file.path);
}

std::vector<std::string> ParseLayers(const MultipartForm& form) {
  std::vector<std::string> out;
  auto it = form.values.find("layers");
  if (it == form.values.end()) return out;
  // Each repeated layers value is split on its own. For example, "a, b" and "c" give a, b, c.
  for (const std::string& value : it->second) {
    std::string_view rest = value;
    while (true) {
      auto comma = rest.find(',');
      std::string piece(strx::TrimSpace(rest.substr(0, comma)));
      if (!piece.empty()) out.push_back(std::move(piece));
      // The last piece is taken before the loop stops. So "roads," yields "roads", and the empty
      // tail is dropped.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::string FormValue(const MultipartForm& form, const Request& req, std::string_view name) {
  auto it = form.values.find(std::string(name));
  // Only the first of several values counts, for example GeoJSON from [GeoJSON, GPKG]. A missing
  // field or an empty value list falls back to the query string.
  if (it != form.values.end() && !it->second.empty()) return it->second.front();
  return req.Query(name);
}

std::string FirstFormValue(const MultipartForm& form, const Request& req,
                           const std::vector<std::string_view>& names) {
  for (std::string_view name : names) {
    // A value of spaces trims to empty and moves on to the next name.
    std::string v(strx::TrimSpace(FormValue(form, req, name)));
    if (!v.empty()) return v;
  }
  return "";
}

std::string ContentDisposition(std::string_view name) {
  bool plain = true;
  for (unsigned char c : name) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  std::string out = "attachment; filename=\"";
  if (plain) {
    out.append(name);
    out += '"';
    return out;
  }
  for (unsigned char c : name) {
    // Control bytes, including CR, LF and DEL, become '_', so the name cannot break the header
    // line. Bytes of 0x80 and above stay raw in the quoted form.
    if (c < 0x20 || c == 0x7f) {
      out += '_';
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  // Every byte outside the listed set is percent-encoded from its two nibbles. For example, 0xC3
  // gives kHex[12] and kHex[3], so "%C3".
  out += "\"; filename*=UTF-8''";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : name) {
    // attr-char of RFC 5987; everything else percent-encoded.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace mirelo::api
