#include "api/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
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

// The body of the request being served, pulled by the handler's thread.
// Each read is started on the connection's strand and awaited here, so the
// socket is only ever touched by one operation at a time.
constexpr std::size_t kBodyBufferBytes = 1024 * 1024;
constexpr std::size_t kFileBlockBytes = 256 * 1024;

class ConnBody : public BodySource {
 public:
  ConnBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
           steady_clock::time_point deadline, bool expect_continue,
           const std::atomic<bool>& io_stopped)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        deadline_(deadline),
        expect_continue_(expect_continue),
        io_stopped_(io_stopped) {}

  Result<std::size_t> Read(char* dst, std::size_t n) override {
    if (failed_) return Fail(*failed_);
    if (complete() || n == 0) return std::size_t{0};
    if (expect_continue_) {
      expect_continue_ = false;
      beast::error_code ec = RunOnStream([this](auto done) {
        stream_.expires_at(deadline_);
        asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                          [done](beast::error_code ec, std::size_t) { done(ec); });
      });
      if (ec) return Fail(Failed(ec));
    }
    // The body is read on this thread, straight from the socket: the
    // session's coroutine is suspended until the handler returns, so no
    // other operation touches the socket meanwhile. Handing each read to the
    // connection's thread cost a wake-up, a timer and an epoll round per
    // 64 KiB and halved upload throughput.
    if (!framing_known_) {
      framing_known_ = true;
      if (!parser_.chunked() && parser_.content_length()) {
        raw_left_ = *parser_.content_length();
      }
    }
    if (raw_left_) return ReadRaw(dst, n);
    return ReadParsed(dst, n);
  }

  bool failed() const { return failed_.has_value(); }
  // The whole body has been read: what follows on the connection is the
  // next request.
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
  // request deadline.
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
  // until the socket is readable, the request deadline passes or the server
  // stops.
  Status AwaitReadable(int fd) {
    if (errno == EINTR) return Ok();
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(Failed(beast::error_code(errno, boost::system::system_category())));
    }
    for (;;) {
      if (io_stopped_) return Fail(Failed(asio::error::operation_aborted));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline_ - steady_clock::now());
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

  template <class Start>
  beast::error_code RunOnStream(Start start) {
    auto promise = std::make_shared<std::promise<beast::error_code>>();
    std::future<beast::error_code> result = promise->get_future();
    asio::post(stream_.get_executor(), [start, promise] {
      start([promise](beast::error_code ec) { promise->set_value(ec); });
    });
    while (result.wait_for(std::chrono::milliseconds(100)) !=
           std::future_status::ready) {
      if (io_stopped_) return asio::error::operation_aborted;
    }
    return result.get();
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  steady_clock::time_point deadline_;
  bool expect_continue_;
  const std::atomic<bool>& io_stopped_;
  std::optional<encerr::Error> failed_;
  bool framing_known_ = false;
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
  Impl(Handler handler, HttpLimits limits)
      : handler_(std::move(handler)),
        limits_(limits),
        acceptor_(ioc_),
        pool_(static_cast<std::size_t>(std::max(1, limits.worker_threads))) {}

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
    for (int i = 0; i < std::max(1, limits_.io_threads); ++i) {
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
      ConnBody body(stream, buffer, parser, deadline, expect_continue, io_stopped_);
      req.SetBody(&body);
      Response res;

      co_await asio::co_spawn(
          pool_.get_executor(),
          [&]() -> asio::awaitable<void> {
            try {
              handler_(req, res);
            } catch (const std::exception& e) {
              res = Response();
              res.WriteErr(encerr::Error(std::string("handler failed: ") + e.what()));
            }
            co_return;
          },
          asio::use_awaitable);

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
  HttpLimits limits_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  asio::thread_pool pool_;
  std::vector<std::thread> io_threads_;
  tcp::endpoint bound_;
  std::atomic<bool> io_stopped_{false};
  bool started_ = false;
  bool stopped_ = false;
};

HttpServer::HttpServer(Handler handler, HttpLimits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), limits)) {}

HttpServer::~HttpServer() = default;

Status HttpServer::Start(const std::string& listen_addr) {
  return impl_->Start(listen_addr);
}

void HttpServer::Stop() { impl_->Stop(); }

std::string HttpServer::BoundAddr() const { return impl_->BoundAddr(); }

}  // namespace mirelo::api
