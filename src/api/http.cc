/*
 * Implements the request and response records: header lookup over an ordered field list ignoring
 * ASCII case, parsing of the target, query and cookies, and body reading through a BodySource with
 * an optional byte cap. ReadBody keeps the body's progress in body_read_, body_done_ and
 * over_cap_. DecodeJSON builds on ReadBody: it buffers up to a limit, rejects deep nesting with a
 * scan that allocates nothing, then parses one value. Each Response writer sets the status and
 * headers and clears body or file_path, so only one answer form remains.
 */
#include "api/http.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>

#include "api/accounts.h"
#include "api/errors.h"
#include "jsonx/marshal.h"
#include "strx/ascii.h"

namespace mirelo::api {
namespace {

// The size check must come first: strncasecmp compares only a.size() bytes, so without it "Host"
// would match "Hostname".
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Returns -1 for a character that is not a hex digit, which callers test with >= 0.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding: "+" is a space, bad escapes are kept as written.
std::string QueryUnescape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 &&
               HexValue(in[i + 2]) >= 0) {
      // The two digits form one byte, high digit first: "%2B" gives 2*16+11 = 43, a '+'.
      out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
      // Skips both hex digits; the loop's own increment then moves past them.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Whether the first JSON value of text nests arrays and objects deeper than
// max_depth. Counting stops where that value ends; strings are skipped with
// their escapes. The scan allocates nothing, so a body of a million "["
// costs one pass instead of a tree of a million nodes.
bool NestsDeeperThan(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" inside a string does not end it.
        ++i;
      } else if (c == '"') {
        in_string = false;
        // A string at depth 0 is the whole first value, so nothing more can nest.
        if (depth == 0) return false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With max_depth 2, "[[[" returns true on the third bracket.
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        // A stray closer at depth 0, or a closer that brings depth back to 0, ends the first
        // value.
        if (depth == 0 || --depth == 0) return false;
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        break;
      default:
        if (depth == 0) return false;  // a number or a word
    }
  }
  // Text that ends inside an unclosed value is left for the parser to reject.
  return false;
}

}  // namespace

// Returns the earliest matching field in arrival order.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// Del runs first so Set leaves one value; the new field moves to the end of the order.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// Once pos_ reaches the end, k is 0, which signals the end of the body.
Result<std::size_t> StringBody::Read(char* dst, std::size_t n) {
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(dst, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

bool Request::SetTarget(std::string_view target) {
  if (!target.starts_with("/")) {
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    // The search starts after "://", so the separator's own slashes are not taken as the path.
    std::size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/")
                                             : target.substr(slash);
  }
  std::size_t q = target.find('?');
  path = std::string(target.substr(0, q));
  raw_query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  return true;
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values_.find(name);
  return it == path_values_.end() ? "" : it->second;
}

void Request::SetPathValue(std::string name, std::string value) {
  path_values_[std::move(name)] = std::move(value);
}

// Keys are decoded before the comparison, so "a%62=1" matches "ab". A key without '=' yields "",
// and the first match wins.
std::string Request::Query(std::string_view name) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? "" : q.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (QueryUnescape(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? "" : QueryUnescape(pair.substr(eq + 1));
    }
  }
  return "";
}

bool Request::HasQuery(std::string_view name) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? "" : q.substr(amp + 1);
    if (QueryUnescape(pair.substr(0, pair.find('='))) == name) return true;
  }
  return false;
}

// Searches every Cookie line in order and strips one pair of surrounding quotes: `a=1; b="x y"`
// gives "x y" for "b". Parts without '=' are skipped.
std::string Request::Cookie(std::string_view name) const {
  for (const std::string& line : headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = strx::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? "" : rest.substr(semi + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (strx::TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = strx::TrimSpace(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return "";
}

Result<std::size_t> Request::ReadBody(char* dst, std::size_t n) {
  // Checked first so that the call after a partial read at the cap reports the error.
  if (over_cap_) {
    body_done_ = true;
    return Fail(BodyTooLarge());
  }
  if (body_done_ || n == 0) return std::size_t{0};
  if (body_ == nullptr) {
    body_done_ = true;
    return std::size_t{0};
  }
  std::size_t want = n;
  if (body_cap_) {
    // Ask for one byte past the cap so a body that reaches beyond it fails
    // here rather than on some later read.
    std::uint64_t room = *body_cap_ - std::min(*body_cap_, body_read_);
    want = static_cast<std::size_t>(std::min<std::uint64_t>(n, room + 1));
  }
  auto got = body_->Read(dst, want);
  if (!got) {
    body_done_ = true;
    return Fail(got.error());
  }
  if (*got == 0) {
    body_done_ = true;
    return std::size_t{0};
  }
  // If those 11 bytes arrive, 10 are handed out and over_cap_ is set. When nothing fits, the read
  // fails at once.
  if (body_cap_ && body_read_ + *got > *body_cap_) {
    // Hand out what fits; the next read reports the cap.
    std::size_t fits = static_cast<std::size_t>(*body_cap_ - body_read_);
    body_read_ = *body_cap_;
    over_cap_ = true;
    if (fits > 0) return fits;
    body_done_ = true;
    return Fail(BodyTooLarge());
  }
  body_read_ += *got;
  return *got;
}

Result<nlohmann::json> Request::DecodeJSON(std::size_t limit, bool allow_empty) {
  std::string data;
  char chunk[16384];
  // Reading stops at the limit even if the body goes on; the rest stays unread.
  while (data.size() < limit) {
    auto got = ReadBody(chunk, std::min(sizeof chunk, limit - data.size()));
    // Any read failure, including the cap, is reported as unreadable JSON.
    if (!got) return Fail(UnreadableJSON());
    if (*got == 0) break;
    data.append(chunk, *got);
  }
  bool blank = std::all_of(data.begin(), data.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  });
  if (blank) {
    // A blank read only counts as empty when the body really ended. Whitespace that merely filled
    // the limit fails.
    if (allow_empty && body_done_) return nlohmann::json::object();
    return Fail(UnreadableJSON());
  }
  if (NestsDeeperThan(data, kMaxJSONDepth)) return Fail(UnreadableJSON());
  // The stream form reads one value and leaves what follows it alone.
  std::istringstream in(std::move(data));
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception&) {
    return Fail(UnreadableJSON());
  }
  return value;
}

void Response::WriteJSON(int code, const nlohmann::json& value) {
  status = code;
  headers.Set("Content-Type", "application/json");
  // If marshalling fails, the body is empty and no line break is added.
  body = jsonx::Marshal(value).value_or("");
  if (!body.empty()) body += '\n';
  file_path.clear();
}

void Response::WriteErr(const encerr::Error& err) {
  // The status comes from the code of the wrapped error.
  encerr::Error coded = encerr::WrapInternal(err);
  WriteErr(HttpStatus(coded.code()), coded);
}

void Response::WriteErr(int code, const encerr::Error& err) {
  encerr::Error coded = encerr::WrapInternal(err);
  status = code;
  headers.Set("Content-Type", "application/json");
  body = encerr::EnvelopeBytes(&coded);
  file_path.clear();
}

void Response::WriteStatus(int code) {
  status = code;
  headers.Del("Content-Type");
  body.clear();
  file_path.clear();
}

void Response::Redirect(int code, std::string location) {
  status = code;
  headers.Set("Location", std::move(location));
  body.clear();
  file_path.clear();
}

void Response::SendFile(std::string path, std::string content_type) {
  status = 200;
  // An empty content_type keeps whatever Content-Type is already set.
  if (!content_type.empty()) headers.Set("Content-Type", std::move(content_type));
  body.clear();
  file_path = std::move(path);
}

void Response::WriteText(int code, std::string text) {
  status = code;
  headers.Set("Content-Type", "text/plain; charset=utf-8");
  headers.Set("X-Content-Type-Options", "nosniff");
  body = std::move(text);
  file_path.clear();
}

Credentials CredentialsOf(const Request& req) {
  Credentials c;
  c.authorization = req.headers.Get("Authorization");
  // Two Cookie lines "a=1" and "b=2" become "a=1; b=2".
  for (const std::string& line : req.headers.Values("Cookie")) {
    if (!c.cookie.empty()) c.cookie += "; ";
    c.cookie += line;
  }
  return c;
}

}  // namespace mirelo::api
