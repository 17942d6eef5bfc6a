// The request and response records every API handler works with.
//
// A Request is a view of one HTTP request. The listener receives the start
// of its body (up to its body window) before the handler runs; the handler
// pulls the body through ReadBody (or the JSON and multipart helpers), and
// a larger body is read from the connection as the handler asks for it.
// Whatever of that larger body stays unread makes the connection close
// after the answer. A Response is filled by the handler and written by the
// server after the handler returns; a file body is streamed from disk.
#ifndef MIRELO_API_HTTP_H_
#define MIRELO_API_HTTP_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/principal.h"
#include "encerr/result.h"

namespace mirelo::api {

inline constexpr std::size_t kJSONBodyLimit = 1 << 20;      // 1 MiB
inline constexpr std::size_t kLargeJSONBodyLimit = 2 << 20;  // 2 MiB
// Deepest nesting of arrays and objects a request body may use.
inline constexpr std::size_t kMaxJSONDepth = 256;

// Header fields in arrival order; names compare ignoring ASCII case.
class Headers {
 public:
  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of the field with one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const {
    return fields_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Where a request body comes from. Read returns the number of bytes placed
// in dst, 0 only at the end of the body, or the transport's error.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Result<std::size_t> Read(char* dst, std::size_t n) = 0;
};

// A body held in memory, for in-process requests and tests.
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* dst, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

struct MultipartOptions;
struct MultipartForm;

class Request {
 public:
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string method;       // as sent, upper case by convention
  std::string path;         // raw path, without the query
  std::string raw_query;    // after "?", without it
  Headers headers;
  std::string remote_addr;  // "ip:port" of the peer
  // Set by the authentication layer for a signed-in caller.
  std::optional<Principal> principal;
  // The owner stamped on conversion jobs: the caller's user id.
  std::string owner_user_id;

  // Sets path and raw_query from the request line's target: origin form
  // ("/a/b?q") as is, absolute form ("http://host/a?q") without its scheme
  // and authority. False for any other form, which is answered with 400.
  bool SetTarget(std::string_view target);

  // The text a route's {name} segment matched, or "".
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
  // The first value of a query parameter (percent-decoded), or "".
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // The value of one cookie of the Cookie header, or "".
  std::string Cookie(std::string_view name) const;

  // The source must outlive the request. Without one the body is empty.
  void SetBody(BodySource* body) { body_ = body; }
  // Caps the bytes the body may yield; reading past it fails with the
  // error IsTooLarge recognises.
  void LimitBody(std::uint64_t max_bytes) { body_cap_ = max_bytes; }
  // Reads the next bytes of the body; 0 at its end.
  Result<std::size_t> ReadBody(char* dst, std::size_t n);
  // True once the body has been read to its end (or failed).
  bool body_done() const { return body_done_; }
  std::uint64_t body_bytes_read() const { return body_read_; }

  // Decodes one JSON value from at most `limit` bytes of the body; what
  // follows the value stays unread. An empty body yields an empty object
  // when allow_empty, else fails like a malformed one: "invalid_parameter"
  // "The request JSON could not be read.". So does a value nested deeper
  // than kMaxJSONDepth, refused before any of it is built.
  Result<nlohmann::json> DecodeJSON(std::size_t limit = kJSONBodyLimit,
                                    bool allow_empty = false);
  // Streams a multipart/form-data body: file parts go to files in
  // options.dir, other fields are kept in memory.
  Result<MultipartForm> ParseMultipart(const MultipartOptions& options);

 private:
  std::map<std::string, std::string, std::less<>> path_values_;
  BodySource* body_ = nullptr;
  std::optional<std::uint64_t> body_cap_;
  std::uint64_t body_read_ = 0;
  bool body_done_ = false;
  bool over_cap_ = false;
};

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this file, streamed from disk.
  std::string file_path;
  // Kept alive until the answer has been written (an open file behind
  // file_path, say).
  std::shared_ptr<const void> hold;
  // Closes the connection after the answer.
  bool close = false;
  // A handler that must make the client wait sets a delay: the server
  // waits that long without holding a worker thread, then runs resume (when
  // set) on a worker to finish the answer, else writes the answer as it
  // stands. resume may set a further delay. In-process serving runs resume
  // at once and leaves the sum of the delays here.
  std::chrono::milliseconds delay{0};
  std::function<void(Response&)> resume;

  // Content-Type application/json, the value's JSON text and a line break.
  void WriteJSON(int status, const nlohmann::json& value);
  // The error envelope with the status of the error's code.
  void WriteErr(const encerr::Error& err);
  // The error envelope with a status chosen by the caller.
  void WriteErr(int status, const encerr::Error& err);
  // A status without a body and without a Content-Type.
  void WriteStatus(int status);
  void Redirect(int status, std::string location);
  // Streams the file; Content-Length is the file's size.
  void SendFile(std::string path, std::string content_type);
  // A short plain-text answer ("404 page not found\n" and the like).
  void WriteText(int status, std::string text);
};

using Handler = std::function<void(Request&, Response&)>;

struct Credentials;
// The identity headers of the request: the first Authorization header and
// every Cookie line joined with "; ".
Credentials CredentialsOf(const Request& req);

}  // namespace mirelo::api

#endif  // MIRELO_API_HTTP_H_
