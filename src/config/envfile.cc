#include "config/envfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "encerr/quote.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::config {

namespace {

using encerr::Error;

constexpr size_t kMaxLine = 1 << 20;

// The system's reason for errno in the lower-case form of the rest of our
// messages ("no such file or directory").
std::string Reason(int e) {
  std::string text = std::strerror(e);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

bool ValidKeyRune(char32_t r) {
  if (r == '_') return true;
  if (r == 0xFFFD) return false;  // also stands for an invalid byte
  return u_isalpha(static_cast<UChar32>(r)) ||
         u_isdigit(static_cast<UChar32>(r));
}

// A file read in whole lines through a file descriptor, so that failures
// keep the system's reason ("read PATH: is a directory").
class LineReader {
 public:
  LineReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LineReader() { ::close(fd_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Sets line to the next line without LF or a CR before it. Returns false
  // at the end of the file; a failure is left in error().
  bool Next(std::string& line) {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        if (nl - pos_ + 1 > kMaxLine) return TooLong();
        line.assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        DropCR(line);
        return true;
      }
      if (buf_.size() - pos_ > kMaxLine) return TooLong();
      if (eof_) {
        if (pos_ >= buf_.size()) return false;
        line.assign(buf_, pos_, std::string::npos);
        pos_ = buf_.size();
        DropCR(line);
        return true;
      }
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = Error("read " + path_ + ": " + Reason(errno));
        return false;
      }
      if (n == 0) eof_ = true;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  static void DropCR(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  bool TooLong() {
    error_ = Error("bufio.Scanner: token too long");
    return false;
  }

  int fd_;
  std::string path_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::optional<Error> error_;
};

Status SetIfAbsent(const std::string& key, const std::string& value) {
  if (std::getenv(key.c_str()) != nullptr) return Ok();
  if (value.find('\0') != std::string::npos) {
    return Fail(Error("set " + key + ": setenv: invalid argument"));
  }
  if (::setenv(key.c_str(), value.c_str(), 1) != 0) {
    return Fail(Error("set " + key + ": setenv: " + Reason(errno)));
  }
  return Ok();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<std::string> UnquoteEnvValue(std::string_view raw) {
  std::string_view s = raw;
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  if (s.empty()) return std::string();
  const char q = s[0];
  if (q == '\'' || q == '"') {
    if (s.size() < 2 || s.back() != q) {
      return Fail(Error("unterminated quoted value"));
    }
    std::string_view inner = s.substr(1, s.size() - 2);
    if (q == '\'') return std::string(inner);
    std::string out;
    out.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
      char c = inner[i];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (++i == inner.size()) {
        return Fail(Error("unterminated escape in quoted value"));
      }
      switch (inner[i]) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        default:
          out += inner[i];
      }
    }
    return out;
  }
  const size_t comment = s.find(" #");
  if (comment != std::string_view::npos) {
    return std::string(strx::TrimUnicodeSpace(s.substr(0, comment)));
  }
  return std::string(s);
}

Result<EnvLine> ParseEnvLine(std::string_view line) {
  std::string_view s = strx::TrimUnicodeSpace(line);
  EnvLine out;
  if (s.empty() || s[0] == '#') return out;
  if (s.size() > 6 && strx::Lower(s.substr(0, 7)) == "export ") {
    s = strx::TrimUnicodeSpace(s.substr(7));
  }
  const size_t eq = s.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return Fail(Error("expected KEY=VALUE"));
  }
  std::string_view key = strx::TrimUnicodeSpace(s.substr(0, eq));
  if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) {
    return Fail(Error("invalid environment variable name"));
  }
  for (size_t i = 0; i < key.size();) {
    auto [r, n] = strx::DecodeRune(key, i);
    if (!ValidKeyRune(r)) {
      return Fail(
          Error("invalid environment variable name " + encerr::Quote(key)));
    }
    i += n;
  }
  MIRELO_ASSIGN_OR_RETURN(out.value, UnquoteEnvValue(s.substr(eq + 1)));
  out.assignment = true;
  out.key = std::string(key);
  return out;
}

Status WalkEnvFile(const std::string& path, const EnvAction& action) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    std::string text =
        "open env file: open " + path + ": " + Reason(e);
    if (e == ENOENT) return Fail(Error::Tagged("not_exist", std::move(text)));
    return Fail(Error(std::move(text)));
  }
  LineReader reader(fd, path);
  std::string line;
  for (int number = 1; reader.Next(line); ++number) {
    if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    auto where = [&] { return path + ":" + std::to_string(number); };
    auto parsed = ParseEnvLine(line);
    if (!parsed) return Fail(Error::Wrap(where(), parsed.error()));
    if (!parsed->assignment) continue;
    Status st = action(parsed->key, parsed->value);
    if (!st) return Fail(Error::Wrap(where(), st.error()));
  }
  if (reader.error()) {
    return Fail(Error::Wrap("read env file", *reader.error()));
  }
  return Ok();
}

Status ApplyEnvFile(const std::string& path) {
  return WalkEnvFile(path, SetIfAbsent);
}

Status LoadFixedEnvFiles() {
  for (std::string_view file : kEnvFiles) {
    const std::string path(file);
    if (!Exists(path)) continue;
    MIRELO_RETURN_IF_ERROR(ApplyEnvFile(path));
  }
  return Ok();
}

Status LoadEnvFiles() {
  const char* named = std::getenv("MIRELO_CONFIG");
  if (named != nullptr) {
    std::string_view path = strx::TrimUnicodeSpace(named);
    if (!path.empty()) MIRELO_RETURN_IF_ERROR(ApplyEnvFile(std::string(path)));
  }
  return LoadFixedEnvFiles();
}

}  // namespace mirelo::config
