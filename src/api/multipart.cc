/*
 * Parses a multipart body as a stream. Parser pulls chunks through the read callback into one
 * buffer and skips the preamble up to the first delimiter. For each part it then reads the headers
 * and moves the content either into a new file under options.dir or into the form's value list.
 * Each step erases what it has consumed, so every scan starts at the buffer's front, and content
 * is emitted while only bytes that might still begin a delimiter are held back. If Run fails, or
 * the parser is destroyed before Run finishes, the files it created are deleted.
 */
#include "api/multipart.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "api/errors.h"
#include "strx/ascii.h"

namespace mirelo::api {
namespace {

// The last element of a slash-separated name, trailing slashes ignored ("/"
// when nothing else is left): a client's directories never reach the form,
// also when its file name ends in a slash.
std::string BaseName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // Only '/' splits the name: "a/b/" gives "b", "///" gives "/", and a name with backslashes is
  // kept whole.
  if (name.empty()) return "/";
  std::size_t slash = name.find_last_of('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Media type parameters: `type/sub; key=value; key="quoted \" value"`.
std::map<std::string, std::string> Params(std::string_view header, std::string* media) {
  // Keys are trimmed and lower-cased. A repeated key keeps its first value because emplace does
  // not overwrite.
  std::map<std::string, std::string> out;
  std::size_t semi = header.find(';');
  *media = strx::Lower(strx::TrimSpace(header.substr(0, semi)));
  std::string_view rest = semi == std::string_view::npos ? "" : header.substr(semi + 1);
  while (!rest.empty()) {
    rest = strx::TrimSpace(rest);
    std::size_t eq = rest.find('=');
    std::size_t next = rest.find(';');
    // A segment without '=' before the next ';' is skipped whole. In "a; junk; b=1" only b is
    // kept.
    if (eq == std::string_view::npos || (next != std::string_view::npos && next < eq)) {
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
      continue;
    }
    std::string key = strx::Lower(strx::TrimSpace(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    rest = strx::TrimSpace(rest);
    std::string value;
    // A backslash takes the next character literally, so "a\"b" yields a"b. The value ends at the
    // closing quote or at the end of the input, and any text after it up to the next ';' is
    // dropped.
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      rest.remove_prefix(std::min(rest.size(), i + 1));
      std::size_t after = rest.find(';');
      rest = after == std::string_view::npos ? "" : rest.substr(after + 1);
    } else {
      std::size_t end = rest.find(';');
      value = std::string(strx::TrimSpace(rest.substr(0, end)));
      rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    }
    // A pair with an empty key such as "=x" is dropped.
    if (!key.empty()) out.emplace(std::move(key), std::move(value));
  }
  return out;
}

// Options and the read callback are held by reference and must outlive Run; ParseMultipartStream
// keeps them alive for the whole parse.
class Parser {
 public:
  Parser(std::string_view boundary, const MultipartOptions& options,
         const std::function<Result<std::size_t>(char*, std::size_t)>& read)
      : delim_("--" + std::string(boundary)), options_(options), read_(read) {}

  // The destructor closes a file left open by a failed part. Unless Run succeeded, it also removes
  // every file recorded in form_.files and ignores removal errors. After success the files remain
  // for the caller.
  ~Parser() {
    if (file_ != nullptr) std::fclose(file_);
    if (!done_) {
      std::error_code ec;
      for (const UploadedFile& f : form_.files) std::filesystem::remove(f.path, ec);
    }
  }

  Result<MultipartForm> Run() {
    MIRELO_RETURN_IF_ERROR(SkipPreamble());
    for (;;) {
      MIRELO_ASSIGN_OR_RETURN(bool last, AfterDelimiter());
      if (last) break;
      MIRELO_RETURN_IF_ERROR(Part());
    }
    done_ = true;
    return std::move(form_);
  }

 private:
  // Reads more of the body; false at its end.
  Result<bool> Fill() {
    // A read of zero bytes sets eof_, and every later call returns false without reading again.
    if (eof_) return false;
    // Reads land straight in the buffer's tail, in large blocks: every read
    // of a request body is a hand-off to the connection's thread.
    constexpr std::size_t kFillBytes = 1024 * 1024;
    const std::size_t had = buf_.size();
    std::optional<encerr::Error> failed;
    // The callback's return value becomes the new length, so a failed read leaves the buffer at
    // its old size.
    buf_.resize_and_overwrite(had + kFillBytes, [&](char* p, std::size_t) {
      auto n = read_(p + had, kFillBytes);
      if (!n) {
        failed = n.error();
        return had;
      }
      return had + *n;
    });
    if (failed) return Fail(*failed);
    if (buf_.size() == had) {
      eof_ = true;
      return false;
    }
    return true;
  }

  // Fails with "unexpected EOF" when the body ends before n bytes are buffered.
  Status Need(std::size_t n) {
    while (buf_.size() < n) {
      MIRELO_ASSIGN_OR_RETURN(bool more, Fill());
      if (!more) return Fail("multipart: unexpected EOF");
    }
    return Ok();
  }

  Status SkipPreamble() {
    for (;;) {
      // A delimiter counts only at the buffer's front or right after a line feed: "\n--b" matches,
      // "x--b" does not.
      std::size_t at = buf_.find(delim_);
      if (at != std::string::npos && (at == 0 || buf_.compare(at - 1, 1, "\n") == 0)) {
        buf_.erase(0, at + delim_.size());
        return Ok();
      }
      // The last delim_.size()+1 bytes are kept, so a delimiter and its preceding '\n' split
      // across two reads are still found. With "--b" that is 4 bytes.
      if (buf_.size() > delim_.size() + 1) buf_.erase(0, buf_.size() - delim_.size() - 1);
      MIRELO_ASSIGN_OR_RETURN(bool more, Fill());
      if (!more) return Fail("multipart: NextPart: EOF");
    }
  }

  // After a delimiter: "--" ends the body, else the line must end.
  Result<bool> AfterDelimiter() {
    MIRELO_RETURN_IF_ERROR(Need(2));
    // A close delimiter ends the parse, and any bytes after it are never read.
    if (buf_.compare(0, 2, "--") == 0) return true;
    std::size_t i = 0;
    for (;;) {
      MIRELO_RETURN_IF_ERROR(Need(i + 1));
      // Spaces and tabs may follow the delimiter before LF or CRLF. "--b \r\n" starts a part,
      // while "--bx" fails.
      if (buf_[i] == ' ' || buf_[i] == '\t') {
        ++i;
        continue;
      }
      break;
    }
    if (buf_[i] == '\n') {
      buf_.erase(0, i + 1);
      return false;
    }
    MIRELO_RETURN_IF_ERROR(Need(i + 2));
    if (buf_.compare(i, 2, "\r\n") != 0) {
      return Fail("multipart: expecting a new Part; got line " +
                  std::string(buf_.substr(0, std::min<std::size_t>(buf_.size(), 40))));
    }
    buf_.erase(0, i + 2);
    return false;
  }

  Status Part() {
    // Headers end at an empty line; a part may have none.
    std::size_t end;
    for (;;) {
      // A buffer that starts with CRLF has no headers, so end is 0 and only that CRLF is erased.
      if (buf_.starts_with("\r\n")) {
        end = 0;
        break;
      }
      end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        // end keeps the last header's CRLF inside the header view. For "A: 1\r\n\r\nbody" the find
        // gives 4, end is 6, and erasing 8 bytes leaves "body".
        end += 2;
        break;
      }
      // The cap is checked on the buffer while searching and again on the found length, because a
      // single fill can bring in both the headers and the content.
      if (buf_.size() > options_.max_part_header_bytes) {
        return Fail("multipart: message too large");
      }
      MIRELO_ASSIGN_OR_RETURN(bool more, Fill());
      if (!more) return Fail("multipart: unexpected EOF");
    }
    if (end > options_.max_part_header_bytes) return Fail("multipart: message too large");
    std::string field, filename, content_type;
    bool is_file = false;
    std::string_view headers(buf_.data(), end);
    while (!headers.empty()) {
      std::size_t nl = headers.find("\r\n");
      std::string_view line = headers.substr(0, nl);
      headers = nl == std::string_view::npos ? "" : headers.substr(nl + 2);
      std::size_t colon = line.find(':');
      // Lines without a colon are skipped, and header names are compared case-insensitively.
      if (colon == std::string_view::npos) continue;
      std::string name = strx::Lower(strx::TrimSpace(line.substr(0, colon)));
      std::string_view value = strx::TrimSpace(line.substr(colon + 1));
      if (name == "content-disposition") {
        std::string kind;
        auto params = Params(value, &kind);
        if (kind == "form-data") {
          field = params["name"];
          auto f = params.find("filename");
          // Only a form-data disposition counts. An empty filename makes the part a plain field,
          // and a missing name parameter gives the field name "".
          if (f != params.end() && !f->second.empty()) {
            is_file = true;
            filename = BaseName(f->second);
          }
        }
      } else if (name == "content-type") {
        content_type = std::string(value);
      }
    }
    buf_.erase(0, end + 2);

    UploadedFile* upload = nullptr;
    std::string* value = nullptr;
    if (is_file) {
      UploadedFile f;
      f.field = field;
      f.filename = filename;
      f.content_type = content_type;
      // Files are numbered by count: upload-1, upload-2 and so on. Mode "wbx" fails if the file
      // already exists, so an earlier file in the same dir makes this part fail instead of being
      // overwritten.
      f.path = (std::filesystem::path(options_.dir) /
                ("upload-" + std::to_string(form_.files.size() + 1)))
                   .string();
      file_ = std::fopen(f.path.c_str(), "wbx");
      if (file_ == nullptr) return Fail("multipart: create " + f.path + ": failed");
      form_.files.push_back(std::move(f));
      // The pointer stays valid for this part, because form_.files grows only when the next part
      // begins.
      upload = &form_.files.back();
    } else {
      auto& list = form_.values[field];
      list.emplace_back();
      value = &list.back();
    }

    // Content ends at the CRLF before the delimiter, and that CRLF is not part of the value.
    const std::string end_marker = "\r\n" + delim_;
    for (;;) {
      std::size_t at = buf_.find(end_marker);
      // The marker only ends the part when followed by white space, a line
      // end or "--"; anything else is content that merely looks alike.
      int verdict = 0;  // 1 delimiter, -1 content, 0 need more bytes
      if (at != std::string::npos) {
        std::size_t after = at + end_marker.size();
        if (after >= buf_.size()) {
          verdict = eof_ ? 1 : 0;
        } else {
          char c = buf_[after];
          if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            verdict = 1;
          } else if (c == '-') {
            verdict = after + 1 >= buf_.size() ? (eof_ ? -1 : 0)
                      : buf_[after + 1] == '-' ? 1 : -1;
          } else {
            verdict = -1;
          }
        }
      }
      std::size_t take;
      if (at == std::string::npos) {
        // With no marker in the buffer, end_marker.size()-1 bytes are held back because they could
        // start a marker. A 5-byte marker with 100 bytes buffered emits 96 bytes and keeps 4.
        take = buf_.size() > end_marker.size() ? buf_.size() - end_marker.size() + 1 : 0;
      } else if (verdict == 1) {
        take = at;
      } else if (verdict == -1) {
        // The CR of a false match is emitted, so the next search starts past it.
        take = at + 1;
      } else {
        // Content before an undecided marker is emitted, but the marker stays buffered until more
        // bytes decide it.
        take = at;
      }
      if (take > 0) {
        MIRELO_RETURN_IF_ERROR(Emit(buf_.data(), take, upload, value));
        buf_.erase(0, take);
      }
      if (verdict == 1) {
        buf_.erase(0, end_marker.size());
        break;
      }
      if (verdict == -1) continue;
      MIRELO_ASSIGN_OR_RETURN(bool more, Fill());
      // If a marker is still buffered at EOF, the loop runs again with eof_ set so the verdict can
      // settle.
      if (!more && buf_.find(end_marker) == std::string::npos) {
        return Fail("multipart: unexpected EOF");
      }
    }
    if (file_ != nullptr) {
      // fclose is checked because buffered writes can fail only at close. The file stays in
      // form_.files, so a failure still leads to its removal.
      bool ok = std::fclose(file_) == 0;
      file_ = nullptr;
      if (!ok) return Fail("multipart: write " + upload->path + ": failed");
    }
    return Ok();
  }

  Status Emit(const char* data, std::size_t n, UploadedFile* upload, std::string* value) {
    if (upload != nullptr) {
      // The cap is checked before writing, so a file never grows past max_file_bytes; 0 disables
      // the check.
      if (options_.max_file_bytes > 0 && upload->size + n > options_.max_file_bytes) {
        return Fail(encerr::Error::WithCause("multipart: request body too large",
                                             BodyTooLarge()));
      }
      if (std::fwrite(data, 1, n, file_) != n) {
        return Fail("multipart: write " + upload->path + ": failed");
      }
      upload->size += n;
      return Ok();
    }
    // field_bytes_ sums every non-file field of the form, not just one field.
    field_bytes_ += n;
    if (field_bytes_ > options_.max_field_bytes) return Fail("multipart: message too large");
    value->append(data, n);
    return Ok();
  }

  std::string delim_;
  const MultipartOptions& options_;
  const std::function<Result<std::size_t>(char*, std::size_t)>& read_;
  std::string buf_;
  bool eof_ = false;
  bool done_ = false;
  std::FILE* file_ = nullptr;
  std::size_t field_bytes_ = 0;
  MultipartForm form_;
};

}  // namespace

std::string MultipartForm::Value(std::string_view name) const {
  auto it = values.find(std::string(name));
  // A field sent with an empty value also gives "", which cannot be told apart from an absent
  // field.
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

const UploadedFile* MultipartForm::File(std::string_view name) const {
  // Files are searched in upload order.
  for (const UploadedFile& f : files) {
    if (f.field == name) return &f;
  }
  return nullptr;
}

Result<std::string> MultipartBoundary(std::string_view content_type) {
  std::string media;
  auto params = Params(content_type, &media);
  // multipart/mixed is accepted too. A boundary longer than 70 characters is rejected.
  if (media != "multipart/form-data" && media != "multipart/mixed") {
    return Fail("request Content-Type isn't multipart/form-data");
  }
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty() || it->second.size() > 70) {
    return Fail("no multipart boundary param in Content-Type");
  }
  return it->second;
}

Result<MultipartForm> ParseMultipartStream(
    std::string_view boundary, const MultipartOptions& options,
    const std::function<Result<std::size_t>(char*, std::size_t)>& read) {
  // The parser lives only in this call, so on failure its destructor removes the written files
  // before the result is returned.
  Parser parser(boundary, options, read);
  return parser.Run();
}

Result<MultipartForm> Request::ParseMultipart(const MultipartOptions& options) {
  MIRELO_ASSIGN_OR_RETURN(std::string boundary,
                          MultipartBoundary(headers.Get("Content-Type")));
  // The request body is read through ReadBody.
  return ParseMultipartStream(boundary, options, [this](char* dst, std::size_t n) {
    return ReadBody(dst, n);
  });
}

}  // namespace mirelo::api
