// Scratch directories and files for the setup package's tests.
#ifndef MIRELO_SETUP_TESTUTIL_TEST_H_
#define MIRELO_SETUP_TESTUTIL_TEST_H_

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "setup/paths.h"

namespace mirelo::setup::testing {

// Test helpers that give each test its own directory under the system temporary directory, created
// by mkdtemp from a setup-test-XXXXXX template and removed with everything in it when the
// ScratchDir goes out of scope. operator/ joins a name onto that directory as a plain string.
// WriteText creates parent directories and writes the bytes as given; ReadText returns a file's
// whole contents. ScratchPaths puts every install path inside one directory and makes the current
// user both the service user and the group, so ownership changes need no root.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "setup-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string CurrentUser() {
  passwd* pw = getpwuid(getuid());
  return pw != nullptr ? pw->pw_name : "";
}

// Every path inside dir; the service user is the current user.
inline Paths ScratchPaths(const std::string& dir) {
  Paths p;
  p.config_dir = dir + "/etc";
  p.data_dir = dir + "/data";
  p.share_dir = dir + "/share";
  p.lib_dir = dir + "/lib";
  p.sites_available_dir = dir + "/sites-available";
  p.sites_enabled_dir = dir + "/sites-enabled";
  p.apache_templates_dir = dir + "/share/apache";
  p.user = CurrentUser();
  p.group = CurrentUser();
  p.listen_addr = "127.0.0.1:8080";
  return p;
}

}  // namespace mirelo::setup::testing

#endif  // MIRELO_SETUP_TESTUTIL_TEST_H_
