/*
 * Lists and opens the files a user may download from a state directory: the fixed current.gpkg and
 * previous.gpkg, shown under names taken from the project resource, and allowed files found by
 * walking the project subdirectory. ListUserFiles builds every entry afresh, each with an opaque
 * id and a path that ResolveUnderRoot has confirmed stays inside the directory. ResolveUserFile
 * matches an id against a new listing, and OpenUserFile re-checks that path against the real root
 * before opening it without following a final link. Every refusal returns the same
 * FileNotAvailable error, and shown names pass through SanitizeDownloadName.
 */
#include "sync/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "strx/ascii.h"
#include "strx/utf8.h"
#include "sync/readers.h"

namespace mirelo::sync {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Deepest directory level the walk in ListUserFiles enters; project itself is level 0, so a file
// in project/1/2/3/4/5/6 is listed and one in project/1/2/3/4/5/6/7 is not.
constexpr int kMaxProjectDepth = 6;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Lowercased suffix of the last path element from its final dot, dot included, or empty when there
// is none: "Map.QGZ" gives ".qgz", "README" gives "".
std::string Extension(std::string_view name) {
  std::string_view last = LastElement(name);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? "" : strx::Lower(last.substr(dot));
}

// Applied to every entry in the walk, files as well as folders, after trimming and lowercasing; a
// hidden or scratch-named directory is skipped with everything inside it.
bool DeniedProjectName(std::string_view raw) {
  const std::string name = strx::Lower(strx::TrimSpace(raw));
  if (name.empty() || name == "." || name == ".." || name[0] == '.') return true;
  for (std::string_view d : {"tmp", "temp", "work", "__pycache__", "node_modules"}) {
    if (name == d) return true;
  }
  return false;
}

// Reserved names and temporary or sidecar suffixes are refused before the extension is looked at,
// so "survey.gpkg-wal" and "map.qgs.bak" fail although both contain an allowed extension; after
// that only the listed extensions pass.
bool ProjectFileAllowed(std::string_view raw) {
  const std::string name = strx::Lower(strx::TrimSpace(raw));
  if (name.empty() || name[0] == '.') return false;
  for (std::string_view n : {"config.yml", "config.yaml", "state.json", "changeset.diff"}) {
    if (name == n) return false;
  }
  for (std::string_view s : {"-wal", "-shm", ".lock", ".tmp", ".bak", ".log"}) {
    if (EndsWith(name, s)) return false;
  }
  const std::string ext = Extension(name);
  for (std::string_view e : {".gpkg", ".qgs", ".qgz", ".qml", ".tif", ".tiff", ".png", ".jpg",
                             ".jpeg", ".gif", ".webp"}) {
    if (ext == e) return true;
  }
  return false;
}

// Normalises without touching the disk and drops the trailing slashes lexically_normal keeps,
// leaving a lone "/" intact: "a/./b/" becomes "a/b".
std::string Clean(const std::string& path) {
  std::string s = fs::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Lexical containment on cleaned paths: base "/s" with target "/s/a/../b" gives "b", inside;
// target "/s/../t" gives "../t", outside. The base itself gives "." and counts as inside; an empty
// result, from paths with no common root, counts as outside.
bool PathInside(const std::string& base, const std::string& target) {
  const fs::path rel = fs::path(Clean(target)).lexically_relative(Clean(base));
  if (rel.empty()) return false;
  const std::string r = rel.string();
  return r != ".." && r.rfind("../", 0) != 0;
}

std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Blank input or a failing fs::absolute yields nullopt, which callers treat as a state directory
// with no files.
std::optional<std::string> AbsoluteClean(const std::string& path) {
  if (strx::IsBlank(path)) return std::nullopt;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  return Clean(abs.string());
}

// The file at rel under root, when it stays inside root after every
// symbolic link is resolved.
std::optional<std::string> ResolveUnderRoot(const std::string& root, const std::string& rel) {
  // Only relative paths that stay below root after normalising go on; "a/../../x" cleans to "../x"
  // and is refused before any system call.
  if (rel.empty() || rel[0] == '/') return std::nullopt;
  const std::string cleaned = Clean(rel);
  if (cleaned == "." || cleaned == ".." || cleaned.rfind("../", 0) == 0) return std::nullopt;
  std::optional<std::string> base = AbsoluteClean(root);
  if (!base) return std::nullopt;
  const std::string joined = *base + "/" + cleaned;
  if (!PathInside(*base, joined)) return std::nullopt;
  struct stat st {};
  // lstat examines the final element itself, so a link is seen as a link and takes the stricter
  // branch below.
  if (::lstat(joined.c_str(), &st) != 0) return std::nullopt;
  // A link must resolve, measured from the real root, to a regular file inside it; the canonical
  // target is returned so a later open needs no link.
  if (S_ISLNK(st.st_mode)) {
    std::optional<std::string> real_base = RealPath(*base);
    std::optional<std::string> target = RealPath(joined);
    if (!real_base || !target || !PathInside(*real_base, *target)) return std::nullopt;
    struct stat tst {};
    if (::stat(target->c_str(), &tst) != 0 || !S_ISREG(tst.st_mode)) return std::nullopt;
    return target;
  }
  // For a plain file, realpath still resolves any linked parent directories, falling back to the
  // lexical path if it fails, and containment is tested again on the result.
  if (S_ISREG(st.st_mode)) {
    const std::string real_base = RealPath(*base).value_or(*base);
    const std::string target = RealPath(joined).value_or(joined);
    if (!PathInside(real_base, target)) return std::nullopt;
    return target;
  }
  // Directories and every other file type are never offered.
  return std::nullopt;
}

// Display name of the selected GeoPackage: the last element of gpkg_path, else of gpkg, else
// "data.gpkg"; "forms/survey.gpkg" gives "survey.gpkg".
std::string ResourceGpkgName(const source::ProjectResource& res) {
  std::string_view from = strx::TrimSpace(res.gpkg_path);
  if (from.empty()) from = strx::TrimSpace(res.gpkg);
  std::string_view last = LastElement(from);
  if (last.empty() || last == "." || last == "/") return "data.gpkg";
  return std::string(last);
}

// Inserts ".previous" before the extension: "survey.gpkg" gives "survey.previous.gpkg", a name
// without a dot gets ".gpkg", and an empty stem as in ".gpkg" gives "data.previous.gpkg".
std::string DisplayPreviousName(const std::string& gpkg_name) {
  std::string_view last = LastElement(gpkg_name);
  size_t dot = last.rfind('.');
  std::string stem(dot == std::string_view::npos ? last : last.substr(0, dot));
  std::string ext(dot == std::string_view::npos ? std::string_view(".gpkg") : last.substr(dot));
  if (stem.empty()) stem = "data";
  return stem + ".previous" + ext;
}

timex::TimePoint ModTime(const struct stat& st) {
  // 2 s and 5 ns give 2000000005 ns.
  return timex::FromUnixNanos(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

// "p" and the hex of the first 8 digest bytes of the path relative to project, 17 characters;
// "DCIM/photo.JPG" and "a/photo.jpg" therefore get different ids, and moving a file changes its
// id.
std::string ProjectFileID(const std::string& rel) {
  return "p" + codec::HexEncode(codec::SHA256(rel).substr(0, 8));
}

// Ids carrying a separator or ".." are refused before any listing; no id built here contains them.
bool LooksLikePath(std::string_view id) {
  return id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
         id.find("..") != std::string_view::npos;
}

}  // namespace

FileHandle::~FileHandle() {
  // A negative descriptor is never closed.
  if (fd_ >= 0) ::close(fd_);
}

encerr::Error FileNotAvailable() {
  return encerr::Error::New("sync_file_not_found", "That file is not available.");
}

// The resolved path is left out of the JSON; media_type appears only when set.
json UserFileToJSON(const UserFile& f) {
  json j{{"id", f.id}, {"name", f.name}, {"category", f.category}, {"size", f.size},
         {"modified_at", timex::Format(f.modified_at)}};
  if (!f.media_type.empty()) j["media_type"] = f.media_type;
  return j;
}

// Matches on the lowercased extension, so "A.JPEG" maps like "a.jpeg"; anything unlisted,
// including no extension, gets the generic binary type.
std::string MediaTypeForName(std::string_view name) {
  const std::string ext = Extension(name);
  if (ext == ".gpkg") return "application/geopackage+sqlite3";
  if (ext == ".qgs" || ext == ".qgz") return "application/x-qgis";
  if (ext == ".qml") return "application/x-qgis-layer";
  if (ext == ".tif" || ext == ".tiff") return "image/tiff";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return "application/octet-stream";
}

std::string SanitizeDownloadName(std::string_view raw) {
  std::string name(raw);
  // Backslashes become slashes and trailing slashes are dropped before taking the last element:
  // "a/b\c.gpkg" gives "c.gpkg", "dir/" gives "dir".
  std::replace(name.begin(), name.end(), '\\', '/');
  std::string_view t = strx::TrimSpace(name);
  while (t.size() > 1 && t.back() == '/') t.remove_suffix(1);
  std::string_view last = LastElement(t);
  if (last.empty()) last = ".";
  std::string out;
  for (size_t pos = 0; pos < last.size();) {
    auto [rune, width] = strx::DecodeRune(last, pos);
    // A zero width still advances one byte, so the loop always ends.
    pos += width == 0 ? 1 : width;
    // Control characters, quotes, slashes and ;`:*?<>| each become "_": "re:port?.png" gives
    // "re_port_.png".
    const bool bad = rune < 32 || std::u32string_view(U"\"';`:*?<>/\\|").find(rune) != std::u32string_view::npos;
    if (bad) {
      out += '_';
    } else {
      strx::AppendUTF8(out, rune);
    }
  }
  std::string trimmed = strx::Trim(out);
  // Empty, "." and ".." fall back to "download".
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return "download";
  return trimmed;
}

std::string ContentDisposition(std::string_view name) {
  // The sanitised name holds no double quote, so it cannot end the quoted value early.
  return "attachment; filename=\"" + SanitizeDownloadName(name) + "\"";
}

std::vector<UserFile> ListUserFiles(const std::string& state_dir, const source::ProjectResource& res) {
  std::vector<UserFile> out;
  std::optional<std::string> root = AbsoluteClean(state_dir);
  struct stat rst {};
  // A missing state directory, as for a job that never ran, lists nothing.
  if (!root || ::stat(root->c_str(), &rst) != 0 || !S_ISDIR(rst.st_mode)) return out;
  const std::string gpkg_name = ResourceGpkgName(res);

  // Adds one fixed entry whose id and category are the same word, silently skipped unless the file
  // resolves inside root to a regular file.
  auto add_fixed = [&](const char* file, const char* id, const std::string& shown) {
    std::optional<std::string> path = ResolveUnderRoot(*root, file);
    struct stat st {};
    if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const std::string name = SanitizeDownloadName(shown);
    out.push_back(UserFile{.id = id, .name = name, .category = id, .size = st.st_size,
                           .modified_at = ModTime(st), .media_type = MediaTypeForName(name),
                           .path = *path});
  };
  add_fixed("current.gpkg", "current", gpkg_name);
  add_fixed("previous.gpkg", "previous", DisplayPreviousName(gpkg_name));

  const std::string gpkg_lower = strx::Lower(gpkg_name);
  // Visits names in sorted order so listings are stable between calls; lstat means linked
  // directories are never descended and linked files never listed, and an unreadable directory is
  // dropped whole.
  std::function<void(const std::string&, const std::string&, int)> walk =
      [&](const std::string& dir, const std::string& rel, int depth) {
        if (depth > kMaxProjectDepth) return;
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
          names.push_back(it->path().filename().string());
        }
        if (ec) return;
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
          if (DeniedProjectName(name)) continue;
          const std::string child_rel = rel.empty() ? name : rel + "/" + name;
          const std::string full = dir + "/" + name;
          struct stat st {};
          if (::lstat(full.c_str(), &st) != 0) continue;
          if (S_ISDIR(st.st_mode)) {
            walk(full, child_rel, depth + 1);
            continue;
          }
          if (!S_ISREG(st.st_mode) || !ProjectFileAllowed(name)) continue;
          // Re-resolved from the state root, which also confirms no linked parent leads outside.
          std::optional<std::string> path = ResolveUnderRoot(*root, "project/" + child_rel);
          if (!path) continue;
          const std::string lower = strx::Lower(name);
          // Copies of the selected GeoPackage or the fixed names inside project are left out,
          // compared without case.
          if (lower == gpkg_lower || lower == "current.gpkg" || lower == "previous.gpkg") continue;
          const std::string shown = SanitizeDownloadName(name);
          out.push_back(UserFile{.id = ProjectFileID(child_rel), .name = shown, .category = "project",
                                 .size = st.st_size, .modified_at = ModTime(st),
                                 .media_type = MediaTypeForName(shown), .path = *path});
        }
      };
  walk(*root + "/project", "", 0);
  return out;
}

// Matches the trimmed id exactly against a fresh listing, so an id works only while its file is
// listed; every refusal is the same error whether or not a file exists.
Result<UserFile> ResolveUserFile(const std::string& state_dir, std::string_view raw_id,
                                 const source::ProjectResource& res) {
  std::string_view id = strx::TrimSpace(raw_id);
  if (id.empty() || LooksLikePath(id)) return Fail(FileNotAvailable());
  for (UserFile& f : ListUserFiles(state_dir, res)) {
    if (f.id == id) return std::move(f);
  }
  return Fail(FileNotAvailable());
}

Result<OpenedFile> OpenUserFile(const std::string& state_dir, std::string_view id,
                                const source::ProjectResource& res) {
  MIRELO_ASSIGN_OR_RETURN(UserFile file, ResolveUserFile(state_dir, id, res));
  std::optional<std::string> root = AbsoluteClean(state_dir);
  if (!root) return Fail(FileNotAvailable());
  // The listing resolved through links; compare against the real root.
  const std::string real_root = RealPath(*root).value_or(*root);
  std::string rel;
  // file.path is canonical, so it is made relative to the canonical root; a path outside gives
  // "../…" or empty and ResolveUnderRoot refuses it.
  const fs::path r = fs::path(Clean(file.path)).lexically_relative(real_root);
  if (!r.empty()) rel = r.string();
  std::optional<std::string> again = ResolveUnderRoot(real_root, rel);
  if (!again) return Fail(FileNotAvailable());
  // O_NOFOLLOW fails the open if the final element became a link after the check.
  const int fd = ::open(again->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(FileNotAvailable());
  // Owning the descriptor at once closes it on every later failure return.
  auto handle = std::make_shared<FileHandle>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail(FileNotAvailable());
  // Size and time come from the open descriptor, so they describe the bytes the caller will read.
  file.size = st.st_size;
  file.modified_at = ModTime(st);
  file.path = *again;
  return OpenedFile{std::move(file), std::move(handle)};
}

}  // namespace mirelo::sync
