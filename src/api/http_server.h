// The HTTP/1.1 listener: accepts connections on the I/O threads, reads each
// request's header within its deadline, and hands the request to the
// handler on a worker pool. The handler pulls the body itself; each read
// waits on the I/O threads, so no body is ever buffered whole.
#ifndef MIRELO_API_HTTP_SERVER_H_
#define MIRELO_API_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "api/http.h"
#include "encerr/result.h"

namespace mirelo::api {

struct HttpLimits {
  std::chrono::milliseconds header_timeout{10'000};   // the request headers
  std::chrono::milliseconds request_timeout{300'000};  // the whole request
  std::chrono::milliseconds write_timeout{600'000};    // the answer
  std::chrono::milliseconds idle_timeout{60'000};      // between requests
  std::size_t header_bytes = 16 * 1024;                 // 431 beyond
  int io_threads = 2;
  int worker_threads = 16;
};

// Splits "host:port", "[v6]:port" or ":port"; fails on anything else.
Status ParseListenAddr(const std::string& addr, std::string* host, int* port);

class HttpServer {
 public:
  HttpServer(Handler handler, HttpLimits limits);
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the address and starts serving on background threads. Fails at
  // once when the address is malformed or cannot be bound.
  Status Start(const std::string& listen_addr);
  // Stops accepting, drops open connections and waits for the threads.
  // Handlers still running finish first; their body reads fail.
  void Stop();
  // "host:port" actually bound (the port is real when 0 was asked).
  std::string BoundAddr() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirelo::api

#endif  // MIRELO_API_HTTP_SERVER_H_
