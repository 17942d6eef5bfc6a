// Request body sources and response body sinks of the HTTP client.
#ifndef MIRELO_HTTPC_BODY_H_
#define MIRELO_HTTPC_BODY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"

namespace mirelo::httpc {

// A request body, read while the request is sent. Not shared between
// concurrent calls.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills up to n bytes of buf; 0 means the end of the body.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Starts again from the first byte. False when the body cannot be
  // replayed (a pipe); a redirect that must resend it is then not followed.
  virtual bool Rewind() { return false; }
  // True when Rewind can succeed.
  virtual bool Replayable() const { return false; }
  // Bytes in the body, or -1 when unknown (sent chunked).
  virtual int64_t Size() const { return -1; }
  // The path of a spooled file that a consumer may take by renaming it
  // instead of copying the bytes; empty for every other body.
  virtual const std::string& MovablePath() const;
};

// An in-memory body; replayable.
std::shared_ptr<BodySource> BytesBody(std::string data);
// A regular file read from its start; replayable. Fails when it cannot be
// opened.
Result<std::shared_ptr<BodySource>> FileBody(const std::string& path);
// FileBody of a spooled file the consumer may move into place (see
// BodySource::MovablePath).
Result<std::shared_ptr<BodySource>> MovableFileBody(const std::string& path);
// The reading end of a pipe or any stream descriptor; read once, not
// replayable. The descriptor is closed with the source when owned.
std::shared_ptr<BodySource> FdBody(int fd, bool owned = true);
// Bytes produced by a function (0 ends the body); not replayable.
std::shared_ptr<BodySource> FuncBody(
    std::function<Result<size_t>(char*, size_t)> read);

// Receives the response body of the final answer.
class Headers;

class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once with the final answer's status and header fields, before
  // any of its body. Returning false skips the body (the response is then
  // marked truncated); an error ends the call with that error.
  virtual Result<bool> Begin(int /*status*/, const Headers& /*headers*/) {
    return true;
  }
  // The next piece of the body. Returning false stops reading without a
  // failure (the response is then marked truncated); an error ends the call
  // with that error.
  virtual Result<bool> Write(std::string_view chunk) = 0;
};

// Keeps at most `limit` bytes and stops once more arrive (so limit + 1 bytes
// at most are read). A limit of zero or below keeps everything.
class StringSink : public BodySink {
 public:
  explicit StringSink(int64_t limit = 0) : limit_(limit) {}
  Result<bool> Write(std::string_view chunk) override;
  const std::string& data() const { return data_; }
  // True when the body was longer than the limit.
  bool overflowed() const { return overflowed_; }

 private:
  int64_t limit_;
  std::string data_;
  bool overflowed_ = false;
};

// Writes the body to a file created (or truncated) with mode 0640.
class FileSink : public BodySink {
 public:
  static Result<std::unique_ptr<FileSink>> Create(const std::string& path);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  Result<bool> Write(std::string_view chunk) override;
  // Flushes and closes; the first write or close failure is returned.
  Status Close();
  int64_t written() const { return written_; }

 private:
  FileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  int64_t written_ = 0;
};

// A multipart/form-data body made of fields and file parts, streamed part by
// part. Replayable and of known size when every part is.
class Multipart {
 public:
  Multipart();
  void AddField(std::string_view name, std::string_view value);
  void AddPart(std::string_view name, std::string_view filename,
               std::string_view content_type,
               std::shared_ptr<BodySource> content);
  Status AddFile(std::string_view name, std::string_view filename,
                 std::string_view content_type, const std::string& path);
  // "multipart/form-data; boundary=..."
  std::string ContentType() const;
  // The body; adding parts afterwards has no effect on it.
  std::shared_ptr<BodySource> Body() const;
  const std::string& boundary() const { return boundary_; }

 private:
  struct Segment {
    std::string text;
    std::shared_ptr<BodySource> source;
  };
  std::string boundary_;
  std::vector<Segment> segments_;
};

}  // namespace mirelo::httpc

#endif  // MIRELO_HTTPC_BODY_H_
