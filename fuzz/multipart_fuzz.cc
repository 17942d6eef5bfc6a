// Upload bodies: multipart/form-data read in chunks of varying size. The
// first line of the input is the request's Content-Type; the first byte
// after it sets the chunk size and caps, the rest is the body. Files must
// land in the upload directory only, match what the form reports, and be
// gone again when the body fails.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "api/multipart.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;
using mirelo::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos || nl + 1 >= in.size()) return 0;
  const std::string_view content_type = in.substr(0, nl);
  const auto knobs = static_cast<unsigned char>(in[nl + 1]);
  const std::string_view body = in.substr(nl + 2);

  auto boundary = mirelo::api::MultipartBoundary(content_type);
  if (!boundary) return 0;

  static const fs::path dir = mirelo::fuzz::ScratchDir() / "uploads";
  fs::remove_all(dir);
  fs::create_directories(dir);

  mirelo::api::MultipartOptions opts;
  opts.dir = dir.string();
  opts.max_file_bytes = (knobs & 0x40) ? 64 : 0;
  opts.max_field_bytes = (knobs & 0x80) ? 16 : 4096;
  opts.max_part_header_bytes = (knobs & 0x20) ? 64 : 1024;
  const std::size_t chunk = (knobs & 0x1f) + 1;

  std::size_t pos = 0;
  auto form = mirelo::api::ParseMultipartStream(
      *boundary, opts, [&](char* dst, std::size_t n) -> mirelo::Result<std::size_t> {
        const std::size_t k = std::min({n, chunk, body.size() - pos});
        std::copy_n(body.data() + pos, k, dst);
        pos += k;
        return k;
      });

  std::set<std::string> on_disk;
  for (const auto& e : fs::directory_iterator(dir)) on_disk.insert(e.path().string());
  if (!form) {
    Check(on_disk.empty(), "failed upload left files behind");
    return 0;
  }
  std::set<std::string> reported;
  std::size_t field_bytes = 0;
  for (const auto& [name, values] : form->values) {
    for (const auto& v : values) field_bytes += v.size();
  }
  Check(field_bytes <= opts.max_field_bytes, "fields beyond their cap");
  for (const auto& f : form->files) {
    Check(fs::path(f.path).parent_path() == dir, "file outside the upload directory", f.path);
    Check(f.filename == "/" || f.filename.find('/') == std::string::npos,
          "file name keeps a directory", f.filename);
    Check(fs::is_regular_file(fs::symlink_status(f.path)), "file missing", f.path);
    Check(fs::file_size(f.path) == f.size, "file size differs from the form's", f.path);
    if (opts.max_file_bytes > 0) Check(f.size <= opts.max_file_bytes, "file beyond its cap");
    reported.insert(f.path);
  }
  Check(reported == on_disk, "files on disk differ from the form's");
  (void)form->Value("title");
  (void)form->File("file");
  return 0;
}
