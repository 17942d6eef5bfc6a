// Small helpers shared by the fuzz targets: a scratch directory per process
// and a check that stops the run with a message libFuzzer records as a
// crash.
#ifndef QUARVEL_FUZZ_FUZZ_SUPPORT_H_
#define QUARVEL_FUZZ_FUZZ_SUPPORT_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace mirelo::fuzz {

// A fresh directory for this process, removed at exit. Under /dev/shm when
// it exists, so the targets that go through files do not wear the disk.
inline const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::filesystem::path d =
        base / ("quarvel-fuzz-" + std::to_string(::getpid()));
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return d;
  }();
  return dir;
}

inline void WriteFile(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A broken promise of the code under test: report and abort.
// Bytes outside printable ASCII are shown as \xNN.
[[noreturn]] inline void Fault(std::string_view what, std::string_view detail) {
  std::string shown;
  for (unsigned char c : detail) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    }
  }
  std::fprintf(stderr, "fuzz fault: %.*s: %s\n", static_cast<int>(what.size()),
               what.data(), shown.c_str());
  std::abort();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = "") {
  if (!ok) Fault(what, detail);
}

}  // namespace mirelo::fuzz

#endif  // QUARVEL_FUZZ_FUZZ_SUPPORT_H_
