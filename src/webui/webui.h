// The console's files (pages, style sheets, scripts, fonts and the browser
// libraries), compiled into the server at build time.
#ifndef MIRELO_WEBUI_WEBUI_H_
#define MIRELO_WEBUI_WEBUI_H_

#include <cstddef>
#include <span>
#include <string_view>

namespace mirelo::webui {

struct File {
  std::string_view path;  // absolute within the tree: "/login.html"
  std::string_view data;
  std::string_view content_type;
};

// Every file, sorted by path.
std::span<const File> Files();

// The file at an exact path ("/css/app.css"), or null.
const File* Find(std::string_view path);

// Whether files lie below the path ("/", "/css", "/css/fonts").
bool IsDir(std::string_view path);

}  // namespace mirelo::webui

#endif  // MIRELO_WEBUI_WEBUI_H_
