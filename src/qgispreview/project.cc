#include "qgispreview/project.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "encerr/error.h"
#include "gdal/inspection.h"
#include "qgispreview/pyqgis.h"
#include "storage/fsutil.h"
#include "strx/ascii.h"

namespace mirelo::qgispreview {
namespace {

constexpr std::array<std::string_view, 10> kRefusedLocations = {
    "/vsicurl/",  "/vsis3/",   "/vsicurl_streaming/",
    "/vsiswift/", "/vsihttp/", "http://",
    "https://",   "ftp://",    "s3://",
    "file://"};
// Drivers whose dataset is a description naming other files or URLs:
// QGIS would open those outside the GDAL sandbox.
constexpr std::array<std::string_view, 4> kIndirectDrivers = {"VRT", "WMS",
                                                              "WMTS", "WCS"};
constexpr std::array<std::string_view, 4> kIndirectHeaders = {
    "<VRTDataset", "<GDAL_WMS", "<GDAL_WMTS", "<WCS_GDAL"};

encerr::Error InvalidDataset() {
  return encerr::Error::New("invalid_dataset",
                            "The raster dataset could not be read.");
}
encerr::Error PathNotAllowed() {
  return encerr::Error::New("path_traversal",
                            "The raster path is not allowed.");
}
encerr::Error LocationRefused() {
  return encerr::Error::New("invalid_parameter",
                            "The raster path is not allowed.");
}

bool Outside(std::string_view rel) {
  return rel == ".." || rel.starts_with("../");
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status MustStayInJob(const std::string& job_abs, const std::string& file_abs) {
  if (Outside(RelPath(job_abs, file_abs))) return Fail(PathNotAllowed());
  return Ok();
}

std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > i) out.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

// The uploaded dataset may be a description of other files under any
// name; a raster the server derived itself (work/) is one of its own
// GeoTIFFs whatever the original was.
Status RefuseIndirectRaster(const std::string& job_abs,
                            const std::string& raster_abs,
                            const gdal::Inspection* inspect) {
  bool derived = RelPath(job_abs, raster_abs).starts_with("work/");
  if (inspect != nullptr && !derived) {
    for (std::string_view d : kIndirectDrivers) {
      if (strx::EqualFold(strx::TrimSpace(inspect->driver), d))
        return Fail(LocationRefused());
    }
  }
  int fd = ::open(raster_abs.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(InvalidDataset());
  char head[1024];
  ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n < 0) return Fail(InvalidDataset());
  std::string_view text(head, static_cast<size_t>(n));
  for (std::string_view h : kIndirectHeaders) {
    if (text.find(h) != std::string_view::npos) return Fail(LocationRefused());
  }
  return Ok();
}

Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0)
    return Fail(storage::PathError("chmod", path, errno));
  return Ok();
}

Status ChmodAlong(const std::string& job_abs, const std::string& file) {
  MIRELO_ASSIGN_OR_RETURN(std::string abs, AbsPath(file));
  std::string rel = RelPath(job_abs, abs);
  if (Outside(rel)) return Fail(PathNotAllowed());
  if (!Chmod(job_abs, 0755)) return Fail(encerr::WrapInternal());
  std::vector<std::string_view> parts = Elements(rel);
  std::string at = job_abs;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == ".") continue;
    at += "/";
    at += parts[i];
    MIRELO_RETURN_IF_ERROR(Chmod(at, i + 1 == parts.size() ? 0644 : 0755));
  }
  return Ok();
}

// Replaces path whole: QGIS Server may read the project while a second
// preview of the job is written, and must find the old or the new one.
Status WriteByRename(const std::string& path, const std::string& bytes) {
  std::string tmp = DirOf(path) + "/.preview.qgs.tmp";
  int fd = ::open(tmp.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(encerr::WrapInternal());
  size_t done = 0;
  bool ok = ::fchmod(fd, 0644) == 0;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Fail(encerr::WrapInternal());
  }
  return Ok();
}

}  // namespace

encerr::Error PreviewUnavailable() {
  return encerr::Error::New("raster_preview_unavailable",
                            "Raster visual preview is currently unavailable.");
}

Result<std::string> AbsPath(std::string_view path) {
  if (path.starts_with("/")) return storage::CleanJoin({path});
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(encerr::WrapInternal());
  return storage::CleanJoin({cwd, path});
}

std::string RelPath(std::string_view base, std::string_view target) {
  std::vector<std::string_view> b = Elements(base);
  std::vector<std::string_view> t = Elements(target);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common])
    ++common;
  std::string out;
  for (size_t i = common; i < b.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < t.size(); ++i) {
    if (!out.empty()) out += "/";
    out += t[i];
  }
  return out.empty() ? "." : out;
}

bool RefusedLocation(std::string_view path) {
  if (strx::IsBlank(path)) return true;
  std::string lower = strx::Lower(path);
  for (std::string_view r : kRefusedLocations) {
    if (lower.find(r) != std::string::npos) return true;
  }
  return std::string_view(strx::TrimSpace(lower)).ends_with(".vrt");
}

Result<std::string> RelativeDatasource(const std::string& job_dir,
                                       const std::string& project,
                                       const std::string& raster) {
  MIRELO_ASSIGN_OR_RETURN(std::string job, AbsPath(job_dir));
  MIRELO_ASSIGN_OR_RETURN(std::string proj, AbsPath(project));
  MIRELO_ASSIGN_OR_RETURN(std::string abs, AbsPath(raster));
  MIRELO_RETURN_IF_ERROR(MustStayInJob(job, proj));
  MIRELO_RETURN_IF_ERROR(MustStayInJob(job, abs));
  if (RefusedLocation(raster)) return Fail(LocationRefused());
  struct stat st;
  if (::lstat(abs.c_str(), &st) != 0) return Fail(InvalidDataset());
  if (S_ISLNK(st.st_mode)) return Fail(PathNotAllowed());
  std::string dir = DirOf(proj);
  std::string rel = RelPath(dir, abs);
  if (RefusedLocation(rel)) return Fail(LocationRefused());
  MIRELO_RETURN_IF_ERROR(MustStayInJob(job, storage::CleanJoin({dir, rel})));
  return rel;
}

Result<std::string> MapPathForQGIS(std::string_view host_data,
                                   std::string_view qgis_data,
                                   std::string_view path) {
  MIRELO_ASSIGN_OR_RETURN(std::string abs, AbsPath(path));
  if (strx::IsBlank(host_data) || strx::IsBlank(qgis_data)) return abs;
  MIRELO_ASSIGN_OR_RETURN(std::string host,
                          AbsPath(strx::TrimSpace(host_data)));
  std::string rel = RelPath(host, abs);
  if (Outside(rel)) return Fail(PathNotAllowed());
  return storage::CleanJoin({strx::TrimSpace(qgis_data), rel});
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

std::string RewriteQgsDatasource(std::string project, const std::string& raster,
                                 const std::string& rel,
                                 const ProjectSettings& settings) {
  const std::string replacement = XmlEscape(rel);
  std::vector<std::string> candidates = {raster};
  if (Result<std::string> abs = AbsPath(raster)) candidates.push_back(*abs);
  if (!strx::IsBlank(settings.host_data) &&
      !strx::IsBlank(settings.qgis_data)) {
    if (Result<std::string> mapped =
            MapPathForQGIS(settings.host_data, settings.qgis_data, raster)) {
      candidates.push_back(*mapped);
    }
  }
  for (const std::string& candidate : candidates) {
    std::string raw = strx::Trim(candidate);
    if (raw.empty()) continue;
    for (const std::string& form : {raw, XmlEscape(raw)}) {
      if (form == replacement) continue;
      std::string out;
      size_t at = 0;
      for (size_t hit; (hit = project.find(form, at)) != std::string::npos;
           at = hit + form.size()) {
        out.append(project, at, hit - at);
        out += replacement;
      }
      out.append(project, at, std::string::npos);
      project = std::move(out);
    }
  }
  return project;
}

Status ExposePreviewForQGIS(const std::string& job_dir,
                            const std::string& project,
                            const std::string& raster) {
  MIRELO_ASSIGN_OR_RETURN(std::string job, AbsPath(job_dir));
  if (!Chmod(DirOf(job), 0755)) return Fail(encerr::WrapInternal());
  MIRELO_RETURN_IF_ERROR(ChmodAlong(job, project));
  return ChmodAlong(job, raster);
}

Result<std::string> WritePreviewProject(const ProjectSettings& settings,
                                        const ProjectGenerator& gen,
                                        const ProjectSpec& spec) {
  if (strx::IsBlank(spec.job_dir) || strx::IsBlank(spec.raster_path)) {
    return Fail(InvalidDataset());
  }
  const std::string project =
      storage::CleanJoin({spec.job_dir, "work/qgis/preview.qgs"});
  if (!storage::MkdirAll(DirOf(project), 0750))
    return Fail(encerr::WrapInternal());
  MIRELO_ASSIGN_OR_RETURN(
      std::string rel,
      RelativeDatasource(spec.job_dir, project, spec.raster_path));
  MIRELO_ASSIGN_OR_RETURN(std::string job_abs, AbsPath(spec.job_dir));
  MIRELO_ASSIGN_OR_RETURN(std::string raster_abs, AbsPath(spec.raster_path));
  MIRELO_RETURN_IF_ERROR(
      RefuseIndirectRaster(job_abs, raster_abs, spec.inspect));
  Result<std::string> bytes = gen ? gen(spec) : RunPyQGIS(settings, spec);
  if (!bytes) return Fail(bytes.error());
  MIRELO_RETURN_IF_ERROR(WriteByRename(
      project, RewriteQgsDatasource(std::move(*bytes), spec.raster_path, rel,
                                    settings)));
  MIRELO_RETURN_IF_ERROR(
      ExposePreviewForQGIS(spec.job_dir, project, spec.raster_path));
  return project;
}

}  // namespace mirelo::qgispreview
