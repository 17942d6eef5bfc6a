/*
 * Implements the body sources that feed a request and the sinks that take a response. A source is
 * pulled through Read until it returns 0; Rewind and Replayable say whether it can be read again
 * from its first byte, and Size gives its length or -1. File and descriptor sources wrap one
 * descriptor, which is closed on destruction only when the source owns it. Multipart collects text
 * and source segments. Body then wraps those segments, plus a closing boundary, in a ChainSource
 * that reads each segment to its end before moving to the next.
 */
#include "httpc/body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace mirelo::httpc {
// Returns one heap string that is created on first use and never freed, so the reference stays
// valid for the life of the process. Every source except MovableFileSource reports this empty
// path.
const std::string& BodySource::MovablePath() const {
  static const std::string* empty = new std::string();
  return *empty;
}

namespace {

// Builds the error from the current errno, so it must run before any other call that could change
// errno. This is why callers build it before closing a descriptor.
encerr::Error Errno(const std::string& what) {
  return encerr::Error(what + ": " + std::strerror(errno));
}

// Serves an owned string from a cursor; replaying it only resets the cursor.
class BytesSource : public BodySource {
 public:
  explicit BytesSource(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // pos_ never passes data_.size(), so the subtraction cannot wrap, and at the end k is 0, which
    // marks the end of the body. For example, with 10 bytes, pos_ at 8 and n of 4, k is 2.
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  bool Rewind() override {
    pos_ = 0;
    return true;
  }
  bool Replayable() const override { return true; }
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads from a raw descriptor. Whether it can seek and how large it is are fixed by the factory
// that creates it; nothing here probes the descriptor.
class FdSource : public BodySource {
 public:
  FdSource(int fd, bool owned, bool seekable, int64_t size)
      : fd_(fd), owned_(owned), seekable_(seekable), size_(size) {}
  ~FdSource() override {
    if (owned_) ::close(fd_);
  }
  Result<size_t> Read(char* buf, size_t n) override {
    // A read interrupted by a signal is retried, and any other failure becomes an error. A 0 from
    // read passes through as the end of the body.
    while (true) {
      ssize_t k = ::read(fd_, buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return Fail(Errno("read body"));
    }
  }
  // A source that is not seekable fails without calling lseek; otherwise the seek must land on
  // offset 0.
  bool Rewind() override { return seekable_ && ::lseek(fd_, 0, SEEK_SET) == 0; }
  bool Replayable() const override { return seekable_; }
  int64_t Size() const override { return size_; }

 private:
  int fd_;
  bool owned_;
  bool seekable_;
  int64_t size_;
};

// A regular file whose path is exposed so a consumer can rename the file instead of copying it. It
// always owns its descriptor and is always seekable.
class MovableFileSource : public FdSource {
 public:
  MovableFileSource(int fd, int64_t size, std::string path)
      : FdSource(fd, true, true, size), path_(std::move(path)) {}
  const std::string& MovablePath() const override { return path_; }

 private:
  std::string path_;
};

// Forwards each Read to the function and keeps the base defaults, so it cannot rewind and its size
// is unknown.
class FuncSource : public BodySource {
 public:
  explicit FuncSource(std::function<Result<size_t>(char*, size_t)> f)
      : f_(std::move(f)) {}
  Result<size_t> Read(char* buf, size_t n) override { return f_(buf, n); }

 private:
  std::function<Result<size_t>(char*, size_t)> f_;
};

// Segments are read one after another; a segment is either fixed text or a
// source.
class ChainSource : public BodySource {
 public:
  explicit ChainSource(std::vector<std::shared_ptr<BodySource>> parts)
      : parts_(std::move(parts)) {}
  // A part that returns 0 is finished, and the next part is tried in the same call, so an empty
  // part never ends the chain early. The chain returns 0 only once every part is spent. An error
  // from a part is passed up and leaves index_ on that part.
  Result<size_t> Read(char* buf, size_t n) override {
    while (index_ < parts_.size()) {
      MIRELO_ASSIGN_OR_RETURN(size_t k, parts_[index_]->Read(buf, n));
      if (k > 0) return k;
      ++index_;
    }
    return size_t{0};
  }
  // Every part is rewound before the cursor resets. A part that cannot rewind stops the loop,
  // leaving the earlier parts rewound but index_ unchanged.
  bool Rewind() override {
    for (auto& p : parts_) {
      if (!p->Rewind()) return false;
    }
    index_ = 0;
    return true;
  }
  bool Replayable() const override {
    for (const auto& p : parts_) {
      if (!p->Replayable()) return false;
    }
    return true;
  }
  // One part of unknown size makes the whole size unknown. For example, parts of 100 and 20 bytes
  // give 120, while parts of 100 and -1 give -1.
  int64_t Size() const override {
    int64_t total = 0;
    for (const auto& p : parts_) {
      int64_t s = p->Size();
      if (s < 0) return -1;
      total += s;
    }
    return total;
  }

 private:
  std::vector<std::shared_ptr<BodySource>> parts_;
  size_t index_ = 0;
};

// Puts a backslash before each backslash and double quote so the text fits inside a quoted header
// parameter; for example, a"b becomes a\"b.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::shared_ptr<BodySource> BytesBody(std::string data) {
  return std::make_shared<BytesSource>(std::move(data));
}

// Size and replayability are granted only to regular files. Anything else opened by path, such as
// a FIFO or a device, is read once with an unknown size.
Result<std::shared_ptr<BodySource>> FileBody(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open " + path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto err = Errno("stat " + path);
    ::close(fd);
    return Fail(err);
  }
  bool regular = S_ISREG(st.st_mode);
  return std::shared_ptr<BodySource>(
      std::make_shared<FdSource>(fd, true, regular, regular ? st.st_size : -1));
}

// Unlike FileBody, this refuses a final symbolic link (O_NOFOLLOW makes open fail) and anything
// that is not a regular file. The returned source therefore always has a known size and can
// rewind.
Result<std::shared_ptr<BodySource>> MovableFileBody(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Errno("open " + path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    auto err = Errno("stat " + path);
    ::close(fd);
    return Fail(err);
  }
  return std::shared_ptr<BodySource>(
      std::make_shared<MovableFileSource>(fd, st.st_size, path));
}

// A stream is treated as non-seekable and of unknown size whatever the descriptor is, so the
// request is sent chunked and cannot be resent.
std::shared_ptr<BodySource> FdBody(int fd, bool owned) {
  return std::make_shared<FdSource>(fd, owned, false, -1);
}

std::shared_ptr<BodySource> FuncBody(
    std::function<Result<size_t>(char*, size_t)> read) {
  return std::make_shared<FuncSource>(std::move(read));
}

// Once the limit is set, the first chunk that does not fit is cut to the remaining room,
// overflowed_ is set, and false asks the caller to stop. For example, with limit 10, 8 bytes held
// and a chunk of 5, 2 bytes are kept.
Result<bool> StringSink::Write(std::string_view chunk) {
  if (limit_ <= 0) {
    data_.append(chunk);
    return true;
  }
  // data_ never grows past limit_, so room cannot wrap.
  size_t room = static_cast<size_t>(limit_) - data_.size();
  if (chunk.size() > room) {
    data_.append(chunk.substr(0, room));
    overflowed_ = true;
    return false;
  }
  data_.append(chunk);
  return true;
}

// O_TRUNC empties an existing file. The constructor is private, so every FileSink starts with an
// open descriptor.
Result<std::unique_ptr<FileSink>> FileSink::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(Errno("create " + path));
  return std::unique_ptr<FileSink>(new FileSink(fd, path));
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

// A short write is continued from where it stopped and EINTR is retried, so either the whole chunk
// lands or an error is returned. written_ also counts bytes that reached the file before a later
// write failed.
Result<bool> FileSink::Write(std::string_view chunk) {
  if (fd_ < 0)
    return Fail(encerr::Error("write " + path_ + ": file already closed"));
  while (!chunk.empty()) {
    ssize_t k = ::write(fd_, chunk.data(), chunk.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("write " + path_));
    }
    chunk.remove_prefix(static_cast<size_t>(k));
    written_ += k;
  }
  return true;
}

// fd_ is cleared before close, so a second Close returns Ok and the destructor never closes the
// descriptor again, even when this close fails.
Status FileSink::Close() {
  if (fd_ < 0) return Ok();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(Errno("close " + path_));
  return Ok();
}

// The boundary is 30 lowercase hex digits drawn from std::random_device, chosen fresh for each
// Multipart.
Multipart::Multipart() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  for (int i = 0; i < 30; ++i) boundary_.push_back(kHex[rd() % 16]);
}

void Multipart::AddField(std::string_view name, std::string_view value) {
  std::string head = "--" + boundary_ +
                     "\r\nContent-Disposition: form-data; name=\"" +
                     EscapeQuotes(name) + "\"\r\n\r\n";
  // A field is a single text segment holding the boundary line, the disposition, a blank line, the
  // value and its CRLF. Only the name is escaped; the value goes in as given.
  segments_.push_back({head + std::string(value) + "\r\n", nullptr});
}

void Multipart::AddPart(std::string_view name, std::string_view filename,
                        std::string_view content_type,
                        std::shared_ptr<BodySource> content) {
  std::string head =
      "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" +
      EscapeQuotes(name) + "\"; filename=\"" + EscapeQuotes(filename) +
      "\"\r\nContent-Type: " +
      std::string(content_type.empty() ? "application/octet-stream"
                                       : content_type) +
      "\r\n\r\n";
  // A part takes three segments so its content can stay a streamed source: the header text, the
  // content, then the CRLF that ends it. An empty content_type falls back to
  // application/octet-stream.
  segments_.push_back({std::move(head), nullptr});
  segments_.push_back({"", std::move(content)});
  segments_.push_back({"\r\n", nullptr});
}

Status Multipart::AddFile(std::string_view name, std::string_view filename,
                          std::string_view content_type,
                          const std::string& path) {
  // An open or stat failure returns before any segment is added, so a failed call leaves the form
  // unchanged.
  MIRELO_ASSIGN_OR_RETURN(auto body, FileBody(path));
  AddPart(name, filename, content_type, std::move(body));
  return Ok();
}

std::string Multipart::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

// Each call builds a fresh chain from the current segments plus the closing boundary. Text
// segments get new in-memory sources, while file and caller sources are shared, so two bodies from
// one form share those sources' read positions.
std::shared_ptr<BodySource> Multipart::Body() const {
  std::vector<std::shared_ptr<BodySource>> parts;
  for (const auto& s : segments_) {
    parts.push_back(s.source ? s.source : BytesBody(s.text));
  }
  parts.push_back(BytesBody("--" + boundary_ + "--\r\n"));
  return std::make_shared<ChainSource>(std::move(parts));
}

}  // namespace mirelo::httpc
