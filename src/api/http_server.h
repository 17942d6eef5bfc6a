// The HTTP/1.1 listener: accepts connections on the I/O threads, reads each
// request's header within its deadline, receives the start of the body (up
// to the body window) on the connection's coroutine, and only then hands
// the request to the handler on a worker pool. A body larger than the
// window (an upload) is read by the handler straight from the socket as it
// consumes it, so no large body is ever buffered whole. A client that
// stops sending in mid-body is cut off by the body-idle deadline, and a
// small body, however slowly sent, never holds a worker thread; nor does
// a large one sent to a call that does not stream (sign-in, say), whose
// handler reads only the window.
//
// Requests the light predicate picks (cheap reads: system information, the
// caller, console pages) run on a pool of their own, so they still answer
// while every worker of the main pool is busy with long conversions; those
// answered from memory alone run on the I/O thread itself.
#ifndef MIRELO_API_HTTP_SERVER_H_
#define MIRELO_API_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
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
  // Longest wait for the next bytes of a body; the connection ends then.
  std::chrono::milliseconds body_idle_timeout{5'000};
  std::size_t header_bytes = 16 * 1024;  // 431 beyond
  // Bytes of a body received before the handler runs: every JSON body of
  // the API fits.
  std::size_t body_window = 2 << 20;
  // 0: one per core the process may run on, 2 to 8.
  int io_threads = 0;
  int worker_threads = 16;
  int light_threads = 4;
};

// A decision the listener asks about a request from its header alone.
using RequestPredicate = std::function<bool(const Request&)>;

// Splits "host:port", "[v6]:port" or ":port"; fails on anything else.
Status ParseListenAddr(const std::string& addr, std::string* host, int* port);

class HttpServer {
 public:
  // light: the request does so little work that it runs on the light pool
  // (without one, every request runs on the main pool). streams: a body
  // larger than the window may be streamed by the handler as it arrives;
  // otherwise the window is received first, and a handler that reads no
  // further never waits on the client (without one, every large body is
  // streamed).
  // answered_inline: the request is answered from memory without ever
  // blocking, so it runs on the I/O thread that read it: the hand-off to a
  // pool and back cost more than such an answer.
  HttpServer(Handler handler, HttpLimits limits, RequestPredicate light = nullptr,
             RequestPredicate streams = nullptr,
             RequestPredicate answered_inline = nullptr);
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
