// Request heads as the server reads them: the HTTP/1.1 parser with the
// server's header limit, the request target, headers, query and cookies as
// handlers see them, then the body framing (chunked or sized) the parser
// applies to what follows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "api/accounts.h"
#include "api/http.h"
#include "api/multipart.h"
#include "fuzz_support.h"

namespace http = boost::beast::http;
using mirelo::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;

  auto& head = parser.get();
  mirelo::api::Request req;
  req.method = std::string(head.method_string());
  if (!req.SetTarget(head.target())) return 0;
  Check(req.path.starts_with("/"), "request path without its slash", req.path);
  for (const auto& field : head) {
    req.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  (void)req.Query("limit");
  (void)req.HasQuery("q");
  (void)req.Cookie("mirelo_session");
  (void)mirelo::api::CredentialsOf(req);
  (void)req.headers.Values("cookie");
  (void)mirelo::api::MultipartBoundary(req.headers.Get("Content-Type"));
  (void)head.keep_alive();

  // The body as the connection reads it for a handler.
  char sink[512];
  std::size_t budget = 64;
  while (!parser.is_done() && used < size && budget-- > 0) {
    parser.get().body().data = sink;
    parser.get().body().size = sizeof sink;
    used += parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (ec == http::error::need_buffer) {
      ec = {};
      continue;
    }
    if (ec) break;
  }
  return 0;
}
