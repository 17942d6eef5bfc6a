/*
 * Looks up the embedded console files by binary search over Files(), which both functions need
 * sorted by path: Find matches a path exactly, IsDir checks whether some file's path begins with
 * the path plus a slash.
 */
#include "webui/webui.h"

#include <algorithm>
#include <string>

namespace mirelo::webui {

const File* Find(std::string_view path) {
  auto files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

bool IsDir(std::string_view path) {
  std::string dir(path);
  // The added slash keeps "/cs" from matching "/css/app.css"; "/" is left as it is and so matches
  // any file.
  if (!dir.ends_with('/')) dir += '/';
  auto files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), std::string_view(dir),
                             [](const File& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path.starts_with(dir);
}

}  // namespace mirelo::webui
