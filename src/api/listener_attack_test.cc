// Clients that starve the workers: trickled bodies, long handlers, held answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/http_server.h"
#include "support/http_client.h"

namespace mirelo::api {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A raw client connection with a one-shot answer reader.
class Client : public quarvel_testing::HttpConn {
 public:
  using HttpConn::HttpConn;

  // Everything the server sends within the time, until it closes or a
  // complete answer head and its short body are in.
  std::string Answer(int timeout_ms) {
    auto deadline = steady_clock::now() + milliseconds(timeout_ms);
    std::string got;
    while (steady_clock::now() < deadline) {
      pollfd p{fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      std::size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos && got.find("\n", head + 4) != std::string::npos) break;
    }
    return got;
  }
  // True when the server closes the connection within the time.
  bool Closed(int timeout_ms) {
    auto deadline = steady_clock::now() + milliseconds(timeout_ms);
    while (steady_clock::now() < deadline) {
      pollfd p{fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      if (::recv(fd(), buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }
};

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Milliseconds a GET took to answer, or -1 without an answer.
long TimedGet(int port, const std::string& path) {
  Client c(port);
  auto start = steady_clock::now();
  if (!c.Send(Get(path))) return -1;
  std::string a = c.Answer(5000);
  if (a.find(" 200 ") == std::string::npos) return -1;
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

// Two workers, one light worker. /block holds its worker until released;
// /light runs on the light pool; /held answers after a delay spent on the
// connection; everything else reads its whole body and echoes its size.
class ListenerAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpLimits limits;
    limits.worker_threads = 2;
    limits.light_threads = 1;
    limits.body_idle_timeout = milliseconds(600);
    server_ = std::make_unique<HttpServer>(
        [this](Request& req, Response& res) {
          if (req.path == "/block") {
            ++blocked_;
            while (!release_) std::this_thread::sleep_for(milliseconds(5));
            res.WriteText(200, "unblocked\n");
            return;
          }
          if (req.path == "/held") {
            res.delay = milliseconds(400);
            res.resume = [](Response& out) { out.WriteText(200, "held\n"); };
            return;
          }
          char buf[16384];
          std::size_t total = 0;
          for (;;) {
            auto n = req.ReadBody(buf, sizeof buf);
            if (!n || *n == 0) break;
            total += *n;
          }
          ++bodies_read_;
          res.WriteText(200, "read " + std::to_string(total) + "\n");
        },
        limits, [](const Request& req) { return req.path == "/light"; },
        [](const Request& req) { return req.path == "/upload"; });
    ASSERT_TRUE(server_->Start("127.0.0.1:0"));
    std::string addr = server_->BoundAddr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  void TearDown() override {
    release_ = true;
    server_->Stop();
  }

  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::atomic<bool> release_{false};
  std::atomic<int> blocked_{0};
  std::atomic<int> bodies_read_{0};
};

TEST_F(ListenerAttackTest, TrickledBodiesHoldNoWorkerAndEndAtTheIdleDeadline) {
  // Far more trickling clients than workers, one announcing more than the
  // body window to a call that does not stream.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 12; ++i) {
    auto c = std::make_unique<Client>(port_);
    ASSERT_TRUE(c->ok());
    std::string length = i == 0 ? "100000000" : "100000";
    ASSERT_TRUE(c->Send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: " + length +
                        "\r\n\r\n{"));
    slow.push_back(std::move(c));
  }
  for (int round = 0; round < 4; ++round) {
    std::this_thread::sleep_for(milliseconds(300));
    for (auto& c : slow) c->Send("[");
    long took = TimedGet(port_, "/echo");
    EXPECT_GE(took, 0) << "round " << round;
    EXPECT_LT(took, 1000) << "round " << round;
  }
  EXPECT_EQ(bodies_read_.load(), 4);  // only the GETs reached a handler
  // Silence beyond the idle deadline ends every one of them.
  for (auto& c : slow) EXPECT_TRUE(c->Closed(2000));

  // A body sent whole, however slowly, still arrives.
  Client patient(port_);
  patient.Send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n");
  for (char ch : std::string("abcd")) {
    std::this_thread::sleep_for(milliseconds(200));
    patient.Send(std::string(1, ch));
  }
  EXPECT_NE(patient.Answer(3000).find("read 4"), std::string::npos);
}

TEST_F(ListenerAttackTest, ALargeUploadStreamsBeforeItHasArrived) {
  Client c(port_);
  c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n" +
         std::string(1 << 20, 'u'));
  // The handler is reading (on a worker) while most of the body is unsent;
  // then the client stalls and the idle deadline ends the read.
  std::string a = c.Answer(3000);
  EXPECT_NE(a.find("read 1048576"), std::string::npos) << a;
  EXPECT_TRUE(c.Closed(2000));
}

TEST_F(ListenerAttackTest, CheapRequestsAnswerWhileEveryWorkerIsBusy) {
  std::vector<std::unique_ptr<Client>> heavy;
  for (int i = 0; i < 2; ++i) {
    heavy.push_back(std::make_unique<Client>(port_));
    heavy.back()->Send(Get("/block"));
  }
  while (blocked_ < 2) std::this_thread::sleep_for(milliseconds(5));
  for (int i = 0; i < 3; ++i) {
    long took = TimedGet(port_, "/light");
    EXPECT_GE(took, 0);
    EXPECT_LT(took, 1000);
  }
  release_ = true;
  for (auto& c : heavy) EXPECT_NE(c->Answer(3000).find("unblocked"), std::string::npos);
}

TEST_F(ListenerAttackTest, HeldAnswersWaitOnTheConnectionNotOnAWorker) {
  // Six held answers against two workers: they all wait at once, and an
  // ordinary request is served meanwhile.
  std::vector<std::unique_ptr<Client>> held;
  auto start = steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    held.push_back(std::make_unique<Client>(port_));
    held.back()->Send(Get("/held"));
  }
  long took = TimedGet(port_, "/echo");
  EXPECT_GE(took, 0);
  EXPECT_LT(took, 300);
  for (auto& c : held) EXPECT_NE(c->Answer(3000).find("held"), std::string::npos);
  auto all = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
  EXPECT_GE(all, 400);
  EXPECT_LT(all, 1200);
}

}  // namespace
}  // namespace mirelo::api
