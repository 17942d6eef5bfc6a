/*
 * Turns SIGINT and SIGTERM into a stop request: the handler writes the signal number as one byte
 * to a pipe, and a watcher thread records the first signal, requests a stop and wakes Wait, which
 * also wakes on ServerEnded. A zero byte from the destructor ends the watcher.
 */
#include "cmd/mirelo/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace mirelo::cmd {

namespace {

// The write end of the pipe the handler reports through. A signal handler
// can reach nothing else; it is set and cleared by SignalContext alone.
int handler_fd = -1;
struct sigaction previous_int, previous_term;

void OnSignal(int signo) {
  // The handler saves and restores errno, because write may change it under the code the signal
  // interrupted.
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  if (handler_fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(handler_fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

SignalContext::SignalContext() {
  // O_CLOEXEC keeps the pipe out of child processes.
  if (::pipe2(pipe_, O_CLOEXEC) != 0) std::abort();
  handler_fd = pipe_[1];
  watcher_ = std::thread([this] { Watch(); });
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &previous_int);
  ::sigaction(SIGTERM, &sa, &previous_term);
}

SignalContext::~SignalContext() {
  ::sigaction(SIGINT, &previous_int, nullptr);
  ::sigaction(SIGTERM, &previous_term, nullptr);
  // A zero byte ends Watch; the write is retried only when interrupted.
  const unsigned char quit = 0;
  while (::write(pipe_[1], &quit, 1) < 0 && errno == EINTR) {
  }
  watcher_.join();
  handler_fd = -1;
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void SignalContext::Watch() {
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = ::read(pipe_[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == 0) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Only the first signal is kept.
      if (signal_ == 0) signal_ = b;
    }
    stop_.request_stop();
    cv_.notify_all();
  }
}

int SignalContext::signal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return signal_;
}

void SignalContext::ServerEnded(Status result) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (server_result_) return;
    server_result_ = std::move(result);
  }
  cv_.notify_all();
}

std::optional<Status> SignalContext::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return signal_ != 0 || server_result_.has_value(); });
  // A signal wins over a listener result when both are present.
  if (signal_ != 0) return std::nullopt;
  return server_result_;
}

}  // namespace mirelo::cmd
