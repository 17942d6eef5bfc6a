// Test helpers: archives built with libzip, then byte-patched where a
// recorded size or CRC must lie, and small file-system helpers.
#ifndef MIRELO_SECURITY_ARCHIVE_TEST_ZIP_H_
#define MIRELO_SECURITY_ARCHIVE_TEST_ZIP_H_

#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirelo::security::testing {

// One archive member. The name is written byte for byte (ZIP_FL_ENC_RAW), with no checking or
// conversion. data is unused when dir is set.
struct ZipEntry {
  std::string name;
  std::string data;
  bool dir = false;
  // Unix mode recorded in the external attributes; 0 leaves libzip's own.
  uint32_t unix_mode = 0;
};

// Builds the archive at path from entries in order, with each file compressed by deflate. Throws
// std::runtime_error when libzip cannot open, add or close.
inline void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  std::filesystem::remove(path);
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open failed");
  for (const ZipEntry& e : entries) {
    zip_int64_t index;
    if (e.dir) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The buffer is not copied, and flag 0 means libzip never frees it. It is read at zip_close,
      // so entries must stay alive until then; the const reference held across the whole call
      // ensures this.
      zip_source_t* src =
          zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
      // On success the archive owns src. On failure it still belongs to the caller and must be
      // freed here.
      if (index < 0) zip_source_free(src);
      zip_set_file_compression(za, index, ZIP_CM_DEFLATE, 0);
    }
    if (index < 0) throw std::runtime_error("zip add failed: " + e.name);
    // The mode goes into the upper 16 bits with the Unix host system. For example 0120777 octal, a
    // symbolic link with all permission bits, is recorded as 0xA1FF0000.
    if (e.unix_mode != 0) {
      zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX,
                                        e.unix_mode << 16);
    }
  }
  // Data is compressed and written only here, so errors from reading the sources surface from this
  // call.
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
}

// Returns the whole file as bytes. A missing or unreadable file gives an empty string, not an
// error.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Writes v little-endian, as ZIP stores its fields: 0x12345678 becomes bytes 78 56 34 12. at+3
// must lie inside bytes.
inline void Put32(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}

// Which recorded field of an entry to overwrite, in both its local header
// and its central-directory header.
enum class Field { kCRC, kUncompressedSize };

// Scans the raw bytes for local and central-directory header signatures and matches the stored
// name exactly. It then overwrites the CRC or the uncompressed size in place. It throws unless
// exactly two headers matched, the count for one entry with one header of each kind.
inline void PatchEntry(const std::string& path, const std::string& name,
                       Field field, uint32_t value) {
  std::string bytes = ReadFile(path);
  int patched = 0;
  // at+46 < size keeps the longest fixed part, the central header's 46 bytes, inside the buffer
  // before any offset is read.
  for (size_t at = 0; at + 46 < bytes.size(); ++at) {
    bool local = bytes.compare(at, 4, "PK\x03\x04", 4) == 0;
    bool central = bytes.compare(at, 4, "PK\x01\x02", 4) == 0;
    if (!local && !central) continue;
    // These are fixed ZIP offsets: the name length sits at 26 (local) or 28 (central), and the
    // name itself at 30 or 46.
    size_t name_len_at = local ? at + 26 : at + 28;
    size_t name_at = local ? at + 30 : at + 46;
    size_t len = static_cast<unsigned char>(bytes[name_len_at]) |
                 static_cast<unsigned char>(bytes[name_len_at + 1]) << 8;
    if (bytes.compare(name_at, len, name) != 0 || len != name.size()) continue;
    // The CRC is at 14 (local) or 16 (central). The uncompressed size follows the compressed size,
    // 8 bytes further on.
    size_t base = local ? at + 14 : at + 16;
    Put32(bytes, field == Field::kCRC ? base : base + 8, value);
    ++patched;
  }
  // The file is written back only when both copies were changed, so a failed match leaves it
  // untouched.
  if (patched != 2) throw std::runtime_error("entry not found: " + name);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every path below root, relative, sorted.
inline std::set<std::string> ListTree(const std::string& root) {
  std::set<std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    out.insert(e.path().lexically_relative(root).string());
  }
  return out;
}

// Returns the permission bits plus setuid, setgid and sticky, without the file type. Because it
// uses lstat, a link reports its own mode. Returns 0 when the path cannot be read, the same as a
// file with no bits set.
inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A fresh directory under the system's temporary directory, removed with
// the object.
class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in tmpl in place and creates the directory; it throws
  // when that fails.
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "quarvel-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  // Copying is deleted so only one object owns the directory and removes it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // Errors go into ec, so the destructor never throws even when the tree is already gone.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins with a plain "/" and no normalisation, so "a/../b" stays as written.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace mirelo::security::testing

#endif  // MIRELO_SECURITY_ARCHIVE_TEST_ZIP_H_
