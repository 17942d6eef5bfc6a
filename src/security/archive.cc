/*
 * Unpacks uploaded zip archives under count, size, path and link checks, and packs a directory
 * tree into a zip for download. ExtractZip first runs CheckEntryPath, RecordedType and the size
 * total over all entries. A second pass then has ExtractEntry create directories and copy files
 * through CopyEntry, which holds each file's data to its recorded size and CRC. ZipDirectory walks
 * the tree with WalkTree and adds each non-directory whose real location is inside the tree. It
 * then closes the archive and has DosTimeClearer zero the date and time fields in the finished
 * file.
 */
#include "security/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "security/archive_walk.h"

namespace mirelo::security {
namespace {

namespace fs = std::filesystem;
using encerr::Error;

// These modes are fixed for created directories and files, and stored permissions are never
// applied. The process umask still narrows them.
constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;

struct ZipDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Owns one descriptor and closes it on scope exit, unless Close has already closed it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded.
  bool Close() {
    // Clearing fd_ first keeps the destructor from closing the same number again. An Fd that is
    // already closed reports success.
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

Error Unreadable() {
  return Error::New("archive_invalid", "The archive could not be read.",
                    {{"reason", "unreadable_zip"}});
}

Error ExtractFailed(const std::string& entry) {
  return Error::New("archive_invalid",
                    "A file in the archive could not be extracted.",
                    {{"entry", entry}});
}

Error UnsafePath(const std::string& entry) {
  return Error::New("path_traversal", "The archive contains an unsafe path.",
                    {{"entry", entry}});
}

// Backslash separators become slashes, so "a\\..\\b" is checked and created as "a/../b".
std::string Slashed(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

// dest must be absolute and clean.
Status CheckEntryPath(const std::string& stored, const fs::path& dest) {
  std::string name = Slashed(stored);
  if (name.empty()) return Ok();
  // Directory entries (a trailing slash) are checked like files: they are
  // created too.
  if (name.front() == '/') return Fail(UnsafePath(stored));
  // A colon anywhere in the name is refused, which covers drive forms such as "C:evil.txt".
  if (name.find(':') != std::string::npos) return Fail(UnsafePath(stored));
  size_t start = 0;
  // Splits the name on slashes and refuses any element that is exactly "..", as in
  // "a/../../evil.txt". A trailing slash yields an empty last element, which passes.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    if (name.compare(start, slash - start, "..") == 0) {
      return Fail(UnsafePath(stored));
    }
    start = slash + 1;
  }
  // The lexical join catches what the element check misses: "..foo/evil.txt" has no ".." element,
  // but its relative form starts with "..", so it is refused.
  fs::path joined = (dest / name).lexically_normal();
  std::string rel = joined.lexically_relative(dest).string();
  if (rel.empty() || rel.starts_with("..")) return Fail(UnsafePath(stored));
  return Ok();
}

// How the entry's creator recorded its file type.
struct EntryType {
  bool symlink = false;
  bool dir = false;
};

// If the attributes cannot be read, neither flag is set.
EntryType RecordedType(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  EntryType type;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0) {
    return type;
  }
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X: {
      // Unix-style creators keep st_mode in the upper 16 bits, so the file-type bits there decide
      // link and directory.
      zip_uint32_t mode = attr >> 16;
      type.symlink = (mode & S_IFMT) == S_IFLNK;
      type.dir = (mode & S_IFMT) == S_IFDIR;
      break;
    }
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      // DOS-family creators record no link type; bit 0x10 is taken as the directory flag.
      type.dir = (attr & 0x10) != 0;
      break;
    default:
      break;
  }
  return type;
}

// Copies the entry's data to fd, refusing data longer or shorter than the
// recorded size and data whose CRC-32 differs from the recorded one. The
// reader is never trusted to stop at the recorded size by itself.
bool CopyEntry(zip_file_t* file, const zip_stat_t& st, int fd) {
  const zip_uint64_t expected = st.size;
  zip_uint64_t copied = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    // Ask for one byte past the recorded end so over-long data shows.
    zip_uint64_t want = std::min<zip_uint64_t>(buf.size(), expected - copied + 1);
    zip_int64_t n = zip_fread(file, buf.data(), want);
    if (n < 0) return false;
    if (n == 0) break;
    if (copied + static_cast<zip_uint64_t>(n) > expected) return false;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()),
                static_cast<uInt>(n));
    for (zip_int64_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        // A write interrupted by a signal is retried, and partial writes advance off until the
        // whole chunk is out.
        if (errno == EINTR) continue;
        return false;
      }
      off += w;
    }
    copied += static_cast<zip_uint64_t>(n);
  }
  // Data that ends early fails here, for example 5000 bytes against a recorded 6000.
  if (copied != expected) return false;
  // The CRC is compared only when the archive supplies one.
  if ((st.valid & ZIP_STAT_CRC) != 0 && crc != st.crc) return false;
  return true;
}

Status ExtractEntry(zip_t* za, zip_uint64_t index, const std::string& stored,
                    const fs::path& dest) {
  EntryType type = RecordedType(za, index);
  std::string name = Slashed(stored);
  std::string target = (dest / name).lexically_normal().string();
  // Either the recorded type or a trailing slash makes this a directory entry, and only the
  // directory is created.
  if (type.dir || (!name.empty() && name.back() == '/')) {
    return MkdirAll(target, kDirMode);
  }
  std::string parent = fs::path(target).parent_path().string();
  if (auto st = MkdirAll(parent, kDirMode); !st) {
    return Fail(Error::Wrap("extract mkdir", st.error()));
  }
  zip_stat_t st;
  zip_stat_init(&st);
  // A recorded size is required, because CopyEntry bounds the copy by it.
  if (zip_stat_index(za, index, 0, &st) != 0 ||
      (st.valid & ZIP_STAT_SIZE) == 0) {
    return Fail(ExtractFailed(stored));
  }
  std::unique_ptr<zip_file_t, ZipFileClose> data(zip_fopen_index(za, index, 0));
  if (!data) return Fail(ExtractFailed(stored));
  // O_TRUNC means a later entry with the same name replaces the earlier entry's content.
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                kFileMode));
  if (out.get() < 0) {
    return Fail(Error::Wrap("extract write", PathError("open", target, errno)));
  }
  if (!CopyEntry(data.get(), st, out.get())) return Fail(ExtractFailed(stored));
  // A failing close fails the entry too.
  if (!out.Close()) return Fail(ExtractFailed(stored));
  return Ok();
}

}  // namespace

Status ExtractZip(const std::string& archive, const std::string& dest,
                  const ZipLimits& limits) {
  int zerr = 0;
  // A missing, empty or non-zip file fails here as unreadable, before the destination exists.
  ZipHandle za(zip_open(archive.c_str(), ZIP_RDONLY, &zerr));
  if (!za) return Fail(Unreadable());
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) return Fail(Unreadable());
  // The count check runs before dest is created, so an archive with too many entries leaves no
  // directory behind.
  if (limits.max_files > 0 && count > limits.max_files) {
    return Fail(Error::New("archive_too_large",
                           "The archive contains too many files.",
                           {{"max_files", limits.max_files}, {"count", count}}));
  }

  std::error_code ec;
  fs::path abs = fs::absolute(dest, ec);
  if (ec) {
    return Fail(Error::Wrap("archive dest", Error(ec.message())));
  }
  // Normalizing and dropping an empty final filename turns "/x/out/" into "/x/out". CheckEntryPath
  // compares entry paths against this form.
  abs = abs.lexically_normal();
  if (abs.has_relative_path() && !abs.has_filename()) {
    abs = abs.parent_path();
  }
  if (auto st = MkdirAll(abs.string(), kDirMode); !st) {
    return Fail(Error::Wrap("archive dest", st.error()));
  }

  // First pass: every entry is checked and nothing is written, so one bad entry refuses the whole
  // archive. The names are kept for the second pass.
  std::vector<std::string> names(static_cast<size_t>(count));
  zip_uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    // ZIP_FL_ENC_RAW returns the stored name bytes without encoding conversion; the same bytes are
    // checked and later used.
    const char* raw = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return Fail(Unreadable());
    names[i] = raw;
    MIRELO_RETURN_IF_ERROR(CheckEntryPath(names[i], abs));
    // Links are refused here, with the paths, so that an archive holding
    // one writes nothing at all.
    if (RecordedType(za.get(), i).symlink) {
      return Fail(Error::New(
          "archive_invalid",
          "The archive contains a symbolic link, which is not allowed.",
          {{"entry", names[i]}}));
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), i, 0, &st) != 0) return Fail(Unreadable());
    // An entry without a recorded size counts as zero here; ExtractEntry refuses it later.
    zip_uint64_t size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    // The sum saturates at the type's maximum rather than wrapping, so huge recorded sizes still
    // exceed the limit.
    total = size > std::numeric_limits<zip_uint64_t>::max() - total
                ? std::numeric_limits<zip_uint64_t>::max()
                : total + size;
    // The limit is inclusive: sizes 10 and 5 pass a limit of 15 and fail a limit of 14.
    if (limits.max_uncompressed > 0 &&
        total > static_cast<zip_uint64_t>(limits.max_uncompressed)) {
      return Fail(Error::New("archive_too_large",
                             "The archive expands beyond the allowed size.",
                             {{"max_bytes", limits.max_uncompressed}}));
    }
  }

  // Second pass: entries are written in directory order. A failure returns at once and leaves
  // earlier entries on disk.
  for (zip_int64_t i = 0; i < count; ++i) {
    MIRELO_RETURN_IF_ERROR(ExtractEntry(za.get(), i, names[i], abs));
  }
  return Ok();
}

namespace {

// libzip removes an archive that ends up with no entries; a download of an
// empty result still gets a valid archive: the bare end record.
Status WriteEmptyZip(const std::string& archive) {
  // Four bytes are given and the other eighteen are zero by aggregate initialization, so the file
  // is exactly 22 bytes.
  static const unsigned char kEndRecord[22] = {'P', 'K', 5, 6};
  Fd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
               kFileMode));
  if (fd.get() < 0) {
    return Fail(Error::Wrap("create zip", PathError("open", archive, errno)));
  }
  if (::write(fd.get(), kEndRecord, sizeof kEndRecord) !=
      static_cast<ssize_t>(sizeof kEndRecord)) {
    return Fail(PathError("write", archive, errno));
  }
  if (!fd.Close()) return Fail(PathError("close", archive, errno));
  return Ok();
}

std::string ZipErrorText(zip_error_t* err) {
  const char* text = zip_error_strerror(err);
  return text == nullptr ? "zip error" : text;
}

// libzip keeps entry times as a time_t and cannot write zero DOS date and
// time fields, so they are cleared in the finished file: in the central
// directory and in each entry's local header.
class DosTimeClearer {
 public:
  explicit DosTimeClearer(int fd) : fd_(fd) {}

  // Locates the end record and switches to the zip64 record when a field there is all ones. For
  // each central-directory entry, it zeroes the time and date in memory and in that entry's local
  // header on disk. Finally it writes the whole central directory back at its offset.
  Status Run() {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Fail(Error("zip times: stat failed"));
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Reads at most the last 22 + 65535 bytes and keeps the last signature match in them.
    const uint64_t tail_len = std::min<uint64_t>(size, 22 + 65535);
    std::string tail;
    MIRELO_RETURN_IF_ERROR(Read(size - tail_len, tail_len, tail));
    size_t eocd = tail.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos || eocd + 22 > tail.size()) {
      return Fail(Error("zip times: no end record"));
    }
    uint64_t count = U16(tail, eocd + 10);
    uint64_t cd_size = U32(tail, eocd + 12);
    uint64_t cd_offset = U32(tail, eocd + 16);
    // An all-ones count, size or offset sends the search to the zip64 record. That record is found
    // through the locator 20 bytes before the end record.
    if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
      if (eocd < 20 || tail.compare(eocd - 20, 4, "PK\x06\x07", 4) != 0) {
        return Fail(Error("zip times: no zip64 locator"));
      }
      std::string rec;
      MIRELO_RETURN_IF_ERROR(Read(U64(tail, eocd - 20 + 8), 56, rec));
      if (rec.compare(0, 4, "PK\x06\x06", 4) != 0) {
        return Fail(Error("zip times: bad zip64 end record"));
      }
      count = U64(rec, 32);
      cd_size = U64(rec, 40);
      cd_offset = U64(rec, 48);
    }
    std::string cd;
    MIRELO_RETURN_IF_ERROR(Read(cd_offset, cd_size, cd));
    size_t p = 0;
    for (uint64_t i = 0; i < count; ++i) {
      if (p + 46 > cd.size() || cd.compare(p, 4, "PK\x01\x02", 4) != 0) {
        return Fail(Error("zip times: bad central directory"));
      }
      size_t name_len = U16(cd, p + 28);
      size_t extra_len = U16(cd, p + 30);
      size_t comment_len = U16(cd, p + 32);
      uint64_t local = U32(cd, p + 42);
      // An all-ones local offset is read from the zip64 extra field (id 1). It follows any 8-byte
      // size fields that are also all ones, and skip counts those; for example, skip is 16 when
      // both sizes are saturated.
      if (local == 0xFFFFFFFF) {
        size_t skip = (U32(cd, p + 24) == 0xFFFFFFFF ? 8 : 0) +
                      (U32(cd, p + 20) == 0xFFFFFFFF ? 8 : 0);
        for (size_t x = p + 46 + name_len; x + 4 <= p + 46 + name_len + extra_len;) {
          size_t id = U16(cd, x), len = U16(cd, x + 2);
          if (id == 0x0001 && skip + 8 <= len) local = U64(cd, x + 4 + skip);
          x += 4 + len;
        }
      }
      // Zeroes the four time and date bytes at offset 12 of the central entry; offset 10 of the
      // local header holds the same pair.
      std::memset(cd.data() + p + 12, 0, 4);
      std::string sig;
      MIRELO_RETURN_IF_ERROR(Read(local, 4, sig));
      if (sig != std::string("PK\x03\x04", 4)) {
        return Fail(Error("zip times: bad local header"));
      }
      MIRELO_RETURN_IF_ERROR(Write(local + 10, std::string(4, '\0')));
      // Each central entry is 46 fixed bytes plus its name, extra field and comment.
      p += 46 + name_len + extra_len + comment_len;
    }
    return Write(cd_offset, cd);
  }

 private:
  // Zip stores integers little-endian, so these readers combine bytes low first.
  static uint64_t U16(const std::string& b, size_t at) {
    return static_cast<unsigned char>(b[at]) |
           static_cast<uint64_t>(static_cast<unsigned char>(b[at + 1])) << 8;
  }
  static uint64_t U32(const std::string& b, size_t at) {
    return U16(b, at) | U16(b, at + 2) << 16;
  }
  static uint64_t U64(const std::string& b, size_t at) {
    return U32(b, at) | U32(b, at + 4) << 32;
  }
  Status Read(uint64_t offset, uint64_t len, std::string& out) {
    out.assign(len, '\0');
    size_t done = 0;
    while (done < len) {
      ssize_t n = ::pread(fd_, out.data() + done, len - done, offset + done);
      // End of file counts as a short read, the same as an error.
      if (n <= 0) return Fail(Error("zip times: short read"));
      done += static_cast<size_t>(n);
    }
    return Ok();
  }
  Status Write(uint64_t offset, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                           offset + done);
      if (n <= 0) return Fail(Error("zip times: write failed"));
      done += static_cast<size_t>(n);
    }
    return Ok();
  }
  int fd_;
};

// The file is opened read-write because the clearer patches bytes in place.
Status ClearDosTimes(const std::string& archive) {
  Fd fd(::open(archive.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", archive, errno));
  MIRELO_RETURN_IF_ERROR(DosTimeClearer(fd.get()).Run());
  if (!fd.Close()) return Fail(PathError("close", archive, errno));
  return Ok();
}

}  // namespace

Status ZipDirectory(const std::string& dir, const std::string& archive) {
  {
    // The archive keeps this mode: libzip writes a temporary file beside it
    // with the existing file's permissions and renames it into place.
    Fd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                 kFileMode));
    if (fd.get() < 0) {
      return Fail(Error::Wrap("create zip", PathError("open", archive, errno)));
    }
  }
  int zerr = 0;
  // ZIP_TRUNCATE discards whatever the file held, so no stale content survives.
  ZipHandle za(zip_open(archive.c_str(), ZIP_TRUNCATE, &zerr));
  if (!za) {
    zip_error_t err;
    zip_error_init_with_code(&err, zerr);
    std::string text = ZipErrorText(&err);
    zip_error_fini(&err);
    return Fail(Error::Wrap("create zip", Error(text)));
  }

  std::error_code ec;
  fs::path root = fs::absolute(dir, ec);
  if (ec) return Fail(PathError("abs", dir, ec.value()));
  root = root.lexically_normal();
  // This is the same trailing-slash trim as in ExtractZip, so relative names come out without an
  // empty leading element.
  if (root.has_relative_path() && !root.has_filename()) root = root.parent_path();
  fs::path real_root;
  int entries = 0;

  Status walked = WalkTree(root.string(), [&](const WalkEntry& e)
                                              -> Result<WalkAction> {
    // Directories get no entries, so empty directories are absent from the archive.
    if (e.IsDir()) return WalkAction::kContinue;
    // The real root is resolved once, on the first file, so an empty tree never resolves it.
    if (real_root.empty()) {
      real_root = fs::canonical(root, ec);
      if (ec) return Fail(PathError("lstat", root.string(), ec.value()));
    }
    // rel is lexical and keeps link names as they appear, such as "inside-link". The containment
    // check below uses canonical paths, which follow links.
    std::string rel = fs::path(e.path).lexically_relative(root).string();
    if (rel.empty()) return Fail("cannot make " + e.path + " relative");
    fs::path real = fs::canonical(e.path, ec);
    if (ec) return Fail(PathError("lstat", e.path, ec.value()));
    std::string real_rel = real.lexically_relative(real_root).string();
    if (real_rel.empty() || real_rel.starts_with("..")) {
      return Fail("refusing to zip path outside directory");
    }
    {
      // The probe turns an unreadable file into an open error, naming the path and errno, at the
      // moment the file is added.
      Fd probe(::open(e.path.c_str(), O_RDONLY | O_CLOEXEC));
      if (probe.get() < 0) return Fail(PathError("open", e.path, errno));
    }
    zip_source_t* src = zip_source_file(za.get(), e.path.c_str(), 0, -1);
    if (src == nullptr) {
      return Fail(Error::Wrap(e.path, Error(ZipErrorText(zip_get_error(za.get())))));
    }
    zip_int64_t index = zip_file_add(za.get(), rel.c_str(), src, 0);
    if (index < 0) {
      // When the add fails, the source still belongs to the caller, so it is freed here.
      zip_source_free(src);
      return Fail(Error::Wrap(rel, Error(ZipErrorText(zip_get_error(za.get())))));
    }
    // DOS as the system, with zero attributes, leaves the made-by high byte and the external
    // attributes at zero.
    if (zip_set_file_compression(za.get(), index, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_external_attributes(za.get(), index, 0, ZIP_OPSYS_DOS,
                                         0) != 0) {
      return Fail(Error::Wrap(rel, Error(ZipErrorText(zip_get_error(za.get())))));
    }
    ++entries;
    return WalkAction::kContinue;
  });

  // With nothing added, the handle is discarded. A walk error is returned first; otherwise the
  // fixed empty archive is written.
  if (entries == 0) {
    za.reset();
    MIRELO_RETURN_IF_ERROR(walked);
    return WriteEmptyZip(archive);
  }
  // Finish the archive on every path, so what was added is complete.
  zip_t* raw = za.release();
  // On failure zip_close leaves the handle open, so it is discarded by hand.
  if (zip_close(raw) != 0) {
    std::string text = ZipErrorText(zip_get_error(raw));
    zip_discard(raw);
    MIRELO_RETURN_IF_ERROR(walked);
    return Fail(Error::Wrap("close zip", Error(text)));
  }
  MIRELO_RETURN_IF_ERROR(walked);
  // Times are cleared only after both the close and the walk succeed.
  return ClearDosTimes(archive);
}

}  // namespace mirelo::security
