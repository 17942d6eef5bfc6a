// Uploaded archives: ExtractZip on a fresh directory for every input. After
// each input the target checks that nothing was written outside that
// directory (its parents and the scratch directory hold only what the target
// put there, and the working directory is as it was at the start: the
// scripts run the target from an empty one), that everything inside is a
// plain file or directory without stored permissions, and that the limits
// held.
// An archive that unpacks is packed again with ZipDirectory and unpacked a
// second time, which must give the same files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "security/archive.h"

namespace fs = std::filesystem;
using mirelo::fuzz::Check;

namespace {

constexpr int kMaxFiles = 64;
constexpr int64_t kMaxBytes = 1 << 20;

struct Layout {
  fs::path root;     // the scratch directory: input.zip, again.zip, jail
  fs::path cwd;      // the process's working directory
  std::set<std::string> cwd_names;  // what it held at the start
  fs::path parents;  // jail/a/b: a dest's ".." lands here, "../.." in jail/a
  fs::path dest;
  fs::path again;
};

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

const Layout& Dirs() {
  static const Layout l = [] {
    Layout d;
    d.root = mirelo::fuzz::ScratchDir();
    d.cwd = fs::current_path();
    d.parents = d.root / "jail" / "a" / "b";
    d.dest = d.parents / "dest";
    d.again = d.parents / "again";
    fs::create_directories(d.parents);
    d.cwd_names = Names(d.cwd);
    return d;
  }();
  return l;
}

void OnlyThese(const fs::path& dir, std::set<std::string> allowed) {
  for (const std::string& n : Names(dir)) {
    Check(allowed.count(n) == 1, "archive wrote outside its directory", (dir / n).string());
  }
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Relative path -> contents of every file under dir; checks the kinds and
// modes of everything there.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it) {
    struct stat st {};
    Check(::lstat(it->path().c_str(), &st) == 0, "lstat", it->path().string());
    if (S_ISDIR(st.st_mode)) {
      Check((st.st_mode & 07022) == 0, "directory with stored permissions", it->path().string());
      continue;
    }
    Check(S_ISREG(st.st_mode), "extracted entry is not a plain file", it->path().string());
    Check((st.st_mode & 07137) == 0, "file with stored permissions", it->path().string());
    files[fs::relative(it->path(), dir).string()] = Slurp(it->path());
  }
  return files;
}

void CheckConfined(const Layout& d) {
  OnlyThese(d.parents, {"dest", "again"});
  OnlyThese(d.parents.parent_path(), {"b"});
  OnlyThese(d.parents.parent_path().parent_path(), {"a"});
  OnlyThese(d.root, {"jail", "input.zip", "again.zip"});
  OnlyThese(d.cwd, d.cwd_names);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Layout& d = Dirs();
  fs::remove_all(d.dest);
  fs::remove_all(d.again);
  const fs::path input = d.root / "input.zip";
  mirelo::fuzz::WriteFile(input, std::string_view(reinterpret_cast<const char*>(data), size));

  const mirelo::security::ZipLimits limits{kMaxFiles, kMaxBytes};
  auto st = mirelo::security::ExtractZip(input.string(), d.dest.string(), limits);
  CheckConfined(d);
  const auto files = Tree(d.dest);
  if (!st) return 0;
  Check(files.size() <= static_cast<size_t>(kMaxFiles), "more files than the limit");
  int64_t total = 0;
  for (const auto& [name, body] : files) total += static_cast<int64_t>(body.size());
  Check(total <= kMaxBytes, "more bytes than the limit");

  const fs::path packed = d.root / "again.zip";
  auto zipped = mirelo::security::ZipDirectory(d.dest.string(), packed.string());
  Check(zipped.has_value(), "extracted tree does not zip",
        zipped ? "" : zipped.error().Text());
  auto st2 = mirelo::security::ExtractZip(packed.string(), d.again.string(), limits);
  CheckConfined(d);
  Check(st2.has_value(), "own archive does not unpack", st2 ? "" : st2.error().Text());
  Check(Tree(d.again) == files, "own archive unpacks to other files");
  return 0;
}
