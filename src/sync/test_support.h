// Scratch directories and small files for the field-sync tests.
#ifndef MIRELO_SYNC_TEST_SUPPORT_H_
#define MIRELO_SYNC_TEST_SUPPORT_H_

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace mirelo::sync::testing {

// Creates a unique temporary directory on construction and removes it with everything inside on
// destruction. Copying is deleted so two objects never remove the same tree.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sync-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX inside tmpl's buffer and returns that buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload means removal never throws from the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // Joins with "/" and returns a plain string, so the result can be passed wherever a path string
  // is taken.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Parent directories are created first. chmod runs after writing, so the mode also applies to a
// file that already existed, such as 0755 for test scripts.
inline void WriteFile(const std::string& path, const std::string& data, int mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

// An unreadable or missing file yields an empty string.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace mirelo::sync::testing

#endif  // MIRELO_SYNC_TEST_SUPPORT_H_
