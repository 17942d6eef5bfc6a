#include "api/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace mirelo::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Parser = http::request_parser<http::buffer_body>;
using std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr std::size_t kBodyBufferBytes = 1024 * 1024;
constexpr std::size_t kFileBlockBytes = 256 * 1024;
constexpr std::size_t kWindowStep = 64 * 1024;

// The body of the request being served: first what the connection received
// before the handler ran, then, for a body larger than that window, the
// rest pulled by the handler's thread straight from the socket. The
// session's coroutine is suspended until the handler returns, so no other
// operation touches the socket meanwhile; handing each read to the I/O
// threads cost a wake-up, a timer and an epoll round per 64 KiB and halved
// upload throughput.
class ConnBody : public BodySource {
 public:
  // window: the start of the body, already received; window_ec: how
  // receiving it failed (the client went silent or away, or broke the
  // framing), reported once the window has been read.
  // expect_continue: the client waits for "100 Continue", sent before the
  // first read from the socket.
  ConnBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
           std::string window, beast::error_code window_ec, bool expect_continue,
           steady_clock::time_point deadline, std::chrono::milliseconds idle,
           const std::atomic<bool>& io_stopped)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        window_(std::move(window)),
        window_ec_(window_ec),
        expect_continue_(expect_continue),
        deadline_(deadline),
        idle_(idle),
        io_stopped_(io_stopped) {
    if (!parser_.chunked() && parser_.content_length()) {
      raw_left_ = *parser_.content_length() - window_.size();
    }
  }

  Result<std::size_t> Read(char* dst, std::size_t n) override {
    if (failed_) return Fail(*failed_);
    if (n == 0) return std::size_t{0};
    if (window_pos_ < window_.size()) {
      const std::size_t k = std::min(n, window_.size() - window_pos_);
      std::memcpy(dst, window_.data() + window_pos_, k);
      window_pos_ += k;
      if (window_pos_ == window_.size()) {
        std::string().swap(window_);
        window_pos_ = 0;
      }
      return k;
    }
    if (window_ec_) return Fail(Failed(window_ec_));
    if (complete()) return std::size_t{0};
    if (expect_continue_) {
      expect_continue_ = false;
      // The socket's buffer is empty this early, so the short interim
      // answer goes out whole without waiting.
      const ssize_t k = ::send(stream_.socket().native_handle(), kContinue.data(),
                               kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k != static_cast<ssize_t>(kContinue.size())) {
        return Fail(Failed(beast::error_code(errno, boost::system::system_category())));
      }
    }
    if (raw_left_) return ReadRaw(dst, n);
    return ReadParsed(dst, n);
  }

  bool failed() const { return failed_.has_value() || window_ec_; }
  // The socket is past the body: what follows on the connection is the
  // next request, whatever of the window the handler left unread.
  bool complete() const { return raw_left_ ? *raw_left_ == 0 : parser_.is_done(); }

 private:
  // A body of known length: what the header read buffered comes first, then
  // the socket is read straight into the caller's memory, never past the
  // body's end (a pipelined request stays in the socket).
  Result<std::size_t> ReadRaw(char* dst, std::size_t n) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(n, *raw_left_));
    if (buffer_.size() > 0) {
      const std::size_t k = asio::buffer_copy(asio::buffer(dst, want), buffer_.data());
      buffer_.consume(k);
      *raw_left_ -= k;
      return k;
    }
    const int fd = stream_.socket().native_handle();
    for (;;) {
      ssize_t k = ::recv(fd, dst, want, MSG_DONTWAIT);
      if (k > 0) {
        *raw_left_ -= static_cast<std::uint64_t>(k);
        return static_cast<std::size_t>(k);
      }
      if (k == 0) return Fail(Failed(http::error::partial_message));
      MIRELO_RETURN_IF_ERROR(AwaitReadable(fd));
    }
  }

  // Chunked bodies go through the parser, which sees every byte.
  Result<std::size_t> ReadParsed(char* dst, std::size_t n) {
    if (buffer_.capacity() < kBodyBufferBytes) buffer_.reserve(kBodyBufferBytes);
    auto& body = parser_.get().body();
    body.data = dst;
    body.size = n;
    body.more = true;
    for (;;) {
      beast::error_code ec;
      while (buffer_.size() > 0 && !parser_.is_done()) {
        std::size_t used = parser_.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_buffer || ec == http::error::need_more) {
          if (ec == http::error::need_more || used == 0) break;
          continue;
        }
        if (ec) return Fail(Failed(ec));
        if (used == 0) break;
      }
      const std::size_t got = n - body.size;
      if (got > 0 || parser_.is_done()) return got;
      MIRELO_RETURN_IF_ERROR(ReceiveMore());
    }
  }

  // Appends what the socket has to the buffer, waiting for it up to the
  // deadlines.
  Status ReceiveMore() {
    const int fd = stream_.socket().native_handle();
    for (;;) {
      auto space = buffer_.prepare(kBodyBufferBytes - std::min(buffer_.size(), kBodyBufferBytes / 2));
      ssize_t k = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
      if (k > 0) {
        buffer_.commit(static_cast<std::size_t>(k));
        return Ok();
      }
      if (k == 0) {
        beast::error_code ec;
        parser_.put_eof(ec);
        return Fail(Failed(ec ? ec : beast::error_code(http::error::partial_message)));
      }
      MIRELO_RETURN_IF_ERROR(AwaitReadable(fd));
    }
  }

  // After a receive that got nothing: fails on a socket error, else waits
  // until the socket is readable, the request deadline or the body-idle
  // deadline passes, or the server stops. The idle time counts from here:
  // while the handler works, the client's bytes wait in the socket.
  Status AwaitReadable(int fd) {
    if (errno == EINTR) return Ok();
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(Failed(beast::error_code(errno, boost::system::system_category())));
    }
    const auto until = std::min(deadline_, steady_clock::now() + idle_);
    for (;;) {
      if (io_stopped_) return Fail(Failed(asio::error::operation_aborted));
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now());
      if (left.count() <= 0) return Fail(Failed(beast::error::timeout));
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
      if (r > 0) return Ok();
      if (r < 0 && errno != EINTR) {
        return Fail(Failed(beast::error_code(errno, boost::system::system_category())));
      }
    }
  }

  encerr::Error Failed(beast::error_code ec) {
    failed_ = encerr::Error("read request body: " + ec.message());
    return *failed_;
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  std::string window_;
  std::size_t window_pos_ = 0;
  beast::error_code window_ec_;
  bool expect_continue_;
  steady_clock::time_point deadline_;
  std::chrono::milliseconds idle_;
  const std::atomic<bool>& io_stopped_;
  std::optional<encerr::Error> failed_;
  std::optional<std::uint64_t> raw_left_;  // set for a body of known length
};

bool BodylessStatus(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

template <class Body>
void FillHeader(http::response<Body>& msg, const Response& res, bool keep_alive) {
  msg.version(11);
  msg.result(static_cast<unsigned>(res.status));
  for (const auto& [name, value] : res.headers.fields()) msg.insert(name, value);
  msg.keep_alive(keep_alive);
}

}  // namespace

Status ParseListenAddr(const std::string& addr, std::string* host, int* port) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Fail("listen tcp " + addr + ": address " + addr + ": missing port in address");
  }
  std::string h = addr.substr(0, colon);
  std::string p = addr.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (p.empty() || p.size() > 5 ||
      p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 65535) {
    return Fail("listen tcp " + addr + ": invalid port");
  }
  *host = h;
  *port = std::stoi(p);
  return Ok();
}

class HttpServer::Impl {
 public:
  Impl(Handler handler, HttpLimits limits, RequestPredicate light, RequestPredicate streams,
       RequestPredicate answered_inline)
      : handler_(std::move(handler)),
        light_(std::move(light)),
        streams_(std::move(streams)),
        inline_(std::move(answered_inline)),
        limits_(limits),
        acceptor_(ioc_),
        pool_(static_cast<std::size_t>(std::max(1, limits.worker_threads))),
        light_pool_(static_cast<std::size_t>(std::max(1, limits.light_threads))) {}

  ~Impl() { Stop(); }

  Status Start(const std::string& listen_addr) {
    std::string host;
    int port = 0;
    MIRELO_RETURN_IF_ERROR(ParseListenAddr(listen_addr, &host, &port));
    if (host.empty()) host = "0.0.0.0";
    beast::error_code ec;
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty()) {
      return Fail("listen tcp " + listen_addr + ": " +
                  (ec ? ec.message() : std::string("no address")));
    }
    tcp::endpoint ep = results.begin()->endpoint();
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor_.close();
      return Fail("listen tcp " + listen_addr + ": bind: " + ec.message());
    }
    bound_ = acceptor_.local_endpoint();
    asio::co_spawn(ioc_, Accept(), asio::detached);
    int io_threads = limits_.io_threads;
    if (io_threads <= 0) {
      cpu_set_t cpus;
      CPU_ZERO(&cpus);
      const int n = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
      io_threads = std::clamp(n, 2, 8);
    }
    for (int i = 0; i < io_threads; ++i) {
      io_threads_.emplace_back([this] { ioc_.run(); });
    }
    started_ = true;
    return Ok();
  }

  void Stop() {
    if (!started_ || stopped_) return;
    stopped_ = true;
    asio::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
    });
    ioc_.stop();
    for (auto& t : io_threads_) t.join();
    io_stopped_ = true;
    pool_.join();
    light_pool_.join();
  }

  std::string BoundAddr() const {
    std::string host = bound_.address().to_string();
    if (bound_.address().is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(bound_.port());
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_), kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
        continue;
      }
      asio::co_spawn(socket.get_executor(), Session(std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> WritePlain(beast::tcp_stream& stream, int status,
                                          std::string text) {
    http::response<http::string_body> msg;
    msg.version(11);
    msg.result(static_cast<unsigned>(status));
    msg.set(http::field::content_type, "text/plain; charset=utf-8");
    msg.keep_alive(false);
    msg.body() = std::move(text);
    msg.prepare_payload();
    stream.expires_after(std::chrono::seconds(5));
    co_await http::async_write(stream, msg, kTuple);
  }

  asio::awaitable<void> Session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    std::string remote;
    {
      beast::error_code ec;
      auto ep = stream.socket().remote_endpoint(ec);
      if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    bool first = true;
    bool drain = false;
    for (;;) {
      if (!first && buffer.size() == 0) {
        stream.expires_after(limits_.idle_timeout);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
        if (ec) break;
        buffer.commit(n);
      }
      first = false;

      Parser parser;
      parser.header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
      parser.body_limit(boost::none);  // the handlers' readers cap bodies
      auto deadline = steady_clock::now() + limits_.request_timeout;
      stream.expires_after(limits_.header_timeout);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await WritePlain(stream, 431, "431 Request Header Fields Too Large");
        } else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                   ec != asio::error::eof && ec != asio::error::connection_reset &&
                   ec != asio::error::operation_aborted && stream.socket().is_open()) {
          co_await WritePlain(stream, 400, "400 Bad Request");
        }
        break;
      }

      auto& head = parser.get();
      Request req;
      req.method = std::string(head.method_string());
      if (!req.SetTarget(head.target())) {
        co_await WritePlain(stream, 400, "400 Bad Request");
        break;
      }
      for (const auto& field : head) {
        req.headers.Add(std::string(field.name_string()), std::string(field.value()));
      }
      req.remote_addr = remote;
      std::string_view expect = head[http::field::expect];
      bool expect_continue = head.version() >= 11 && expect.size() == 12 &&
                             strncasecmp(expect.data(), "100-continue", 12) == 0;
      std::string window;
      beast::error_code window_ec;
      bool continue_on_read = false;
      if (!parser.is_done()) {
        // An upload larger than the window is streamed by its handler as it
        // arrives; everything else is in memory before a worker is taken.
        const bool streamed = !parser.chunked() && parser.content_length() &&
                              *parser.content_length() > limits_.body_window &&
                              (!streams_ || streams_(req));
        if (streamed) {
          // A handler that refuses the upload unread spares the client
          // sending it.
          continue_on_read = expect_continue;
        } else {
          if (expect_continue) {
            stream.expires_after(limits_.write_timeout);
            auto [wec, wn] = co_await asio::async_write(
                stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
            if (wec) break;
          }
          window_ec = co_await ReceiveWindow(stream, buffer, parser, window, deadline);
        }
      }
      ConnBody body(stream, buffer, parser, std::move(window), window_ec, continue_on_read,
                    deadline, limits_.body_idle_timeout, io_stopped_);
      req.SetBody(&body);
      Response res;
      asio::thread_pool& pool = light_ && light_(req) ? light_pool_ : pool_;
      if (inline_ && inline_(req)) {
        Guarded(res, [&] { handler_(req, res); });
      } else {
        co_await OnPool(pool, res, [&] { handler_(req, res); });
      }
      if (res.delay.count() > 0) {
        // The wait costs a timer on this connection, not a worker.
        asio::steady_timer timer(stream.get_executor());
        while (res.delay.count() > 0) {
          timer.expires_after(std::exchange(res.delay, std::chrono::milliseconds(0)));
          co_await timer.async_wait(kTuple);
          auto next = std::exchange(res.resume, nullptr);
          if (!next) break;
          co_await OnPool(pool, res, [&] { next(res); });
        }
      }

      bool body_left = !body.complete() || body.failed();
      bool keep = head.keep_alive() && !body_left && !res.close;
      drain = body_left && !body.failed();
      bool ok = co_await WriteResponse(stream, req, res, keep);
      if (!ok || !keep) break;
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (drain && !ec) {
      // Let the client see the answer before the close: swallow what it is
      // still sending for a short while instead of resetting the socket.
      stream.expires_after(std::chrono::milliseconds(500));
      std::size_t seen = 0;
      char sink[16384];
      while (seen < (1u << 20)) {
        auto [rec, k] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
        if (rec) break;
        seen += k;
      }
    }
    stream.socket().close(ec);
  }

  // Runs f; an exception becomes an internal error.
  template <class F>
  static void Guarded(Response& res, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      res = Response();
      res.WriteErr(encerr::Error(std::string("handler failed: ") + e.what()));
    }
  }

  // Runs f on a worker of the pool.
  template <class F>
  static asio::awaitable<void> OnPool(asio::thread_pool& pool, Response& res, F f) {
    co_await asio::co_spawn(
        pool.get_executor(),
        [&]() -> asio::awaitable<void> {
          Guarded(res, f);
          co_return;
        },
        asio::use_awaitable);
  }

  // Receives the start of the body, at most the body window, into window
  // on this coroutine, waiting at most the body-idle time for each piece.
  asio::awaitable<beast::error_code> ReceiveWindow(beast::tcp_stream& stream,
                                                   beast::flat_buffer& buffer, Parser& parser,
                                                   std::string& window,
                                                   steady_clock::time_point deadline) {
    const auto idle_deadline = [&] {
      return std::min(deadline, steady_clock::now() + limits_.body_idle_timeout);
    };
    if (!parser.chunked() && parser.content_length()) {
      // A body of known length is copied straight: what the header read
      // buffered, then the socket, never past the window or the body.
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(limits_.body_window,
                                                           *parser.content_length()));
      window.resize(std::min(want, std::max(buffer.size(), kWindowStep)));
      std::size_t have = asio::buffer_copy(asio::buffer(window), buffer.data());
      buffer.consume(have);
      while (have < want) {
        if (window.size() == have) window.resize(std::min(want, 2 * have));
        stream.expires_at(idle_deadline());
        auto [ec, n] = co_await stream.async_read_some(
            asio::buffer(window.data() + have, window.size() - have), kTuple);
        have += n;
        if (ec) {
          window.resize(have);
          co_return ec;
        }
      }
      window.resize(have);
      co_return beast::error_code{};
    }
    // Chunked bodies go through the parser, which sees every byte.
    const std::size_t want = limits_.body_window;
    std::size_t have = 0;
    beast::error_code ec;
    while (have < want && !parser.is_done()) {
      // The window grows with what arrives, not with what is announced.
      if (window.size() == have) window.resize(std::min(want, std::max(2 * have, kWindowStep)));
      auto& body = parser.get().body();
      body.data = window.data() + have;
      body.size = window.size() - have;
      body.more = true;
      stream.expires_at(idle_deadline());
      auto [rec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
      have = window.size() - body.size;
      if (rec == http::error::need_buffer) continue;
      if (rec) {
        ec = rec;
        break;
      }
    }
    window.resize(have);
    co_return ec;
  }

  asio::awaitable<bool> WriteResponse(beast::tcp_stream& stream, const Request& req,
                                      Response& res, bool keep) {
    bool head_only = req.method == "HEAD";
    stream.expires_after(limits_.write_timeout);
    if (!res.file_path.empty()) {
      // Files are streamed in large blocks: Beast's file body reads 4 KiB
      // at a time, which made large downloads several times slower.
      const int fd = ::open(res.file_path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        http::response<http::empty_body> msg;
        FillHeader(msg, res, keep);
        msg.content_length(static_cast<std::uint64_t>(st.st_size));
        http::response_serializer<http::empty_body> sr(msg);
        auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
        if (ec || head_only) {
          ::close(fd);
          co_return !ec;
        }
        std::vector<char> block(kFileBlockBytes);
        auto left = static_cast<std::uint64_t>(st.st_size);
        bool ok = true;
        while (ok && left > 0) {
          const ssize_t got =
              ::read(fd, block.data(), std::min<std::uint64_t>(block.size(), left));
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) {
            ok = false;  // the file shrank: end the connection mid-body
            break;
          }
          auto [wec, wn] = co_await asio::async_write(
              stream, asio::buffer(block.data(), static_cast<std::size_t>(got)), kTuple);
          ok = !wec;
          left -= static_cast<std::uint64_t>(got);
        }
        ::close(fd);
        co_return ok;
      }
      if (fd >= 0) ::close(fd);
      res = Response();
      res.WriteErr(encerr::Error("open response file: " + std::string(std::strerror(errno))));
    }
    http::response<http::string_body> msg;
    FillHeader(msg, res, keep);
    if (BodylessStatus(res.status)) {
      msg.erase(http::field::content_length);
    } else {
      msg.body() = std::move(res.body);
      msg.prepare_payload();
    }
    if (head_only) {
      http::response_serializer<http::string_body> sr(msg);
      auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
      co_return !ec;
    }
    auto [ec, n] = co_await http::async_write(stream, msg, kTuple);
    co_return !ec;
  }

  Handler handler_;
  RequestPredicate light_;
  RequestPredicate streams_;
  RequestPredicate inline_;
  HttpLimits limits_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  asio::thread_pool pool_;
  asio::thread_pool light_pool_;
  std::vector<std::thread> io_threads_;
  tcp::endpoint bound_;
  std::atomic<bool> io_stopped_{false};
  bool started_ = false;
  bool stopped_ = false;
};

HttpServer::HttpServer(Handler handler, HttpLimits limits, RequestPredicate light,
                       RequestPredicate streams, RequestPredicate answered_inline)
    : impl_(std::make_unique<Impl>(std::move(handler), limits, std::move(light),
                                   std::move(streams), std::move(answered_inline))) {}

HttpServer::~HttpServer() = default;

Status HttpServer::Start(const std::string& listen_addr) {
  return impl_->Start(listen_addr);
}

void HttpServer::Stop() { impl_->Stop(); }

std::string HttpServer::BoundAddr() const { return impl_->BoundAddr(); }

}  // namespace mirelo::api
