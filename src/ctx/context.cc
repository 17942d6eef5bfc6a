/*
 * Context state lives in a chain of shared nodes: each derived context gets a new node that points
 * at its parent, so copies share state and a child keeps its ancestors alive. Cancel flags only
 * its own node, so Err, Deadline and Remaining walk the chain on every call to see what ancestors
 * did. WaitFor sleeps on its own node's condition variable and polls in slices to notice ancestors
 * ending.
 */
#include "ctx/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace mirelo::ctx {

struct Context::Node {
  std::shared_ptr<Node> parent;
  std::optional<Clock::time_point> deadline;  // own deadline only
  std::atomic<bool> canceled{false};
  std::mutex mu;
  std::condition_variable cv;  // notified on Cancel
};

namespace {

encerr::Error DeadlineError() {
  return encerr::Error::Tagged(std::string(kDeadlineExceeded),
                               "context deadline exceeded");
}
encerr::Error CanceledError() {
  return encerr::Error::Tagged(std::string(kCanceled), "context canceled");
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<Node>()); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = deadline;
  return Context(std::move(n));
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  return Context(std::move(n));
}

void Context::Cancel() const {
  // A context whose deadline already passed keeps reporting the deadline.
  if (Err().has_value()) return;
  std::lock_guard<std::mutex> lock(node_->mu);
  node_->canceled.store(true);
  node_->cv.notify_all();
}

std::optional<encerr::Error> Context::Err() const {
  // The first ending seen walking up wins; a cancelled node reports
  // cancellation, a passed deadline reports the deadline.
  auto now = Clock::now();
  // Nodes are checked from nearest to farthest, each for cancellation before its deadline, so a
  // cancelled child under a parent whose deadline passed reports cancellation.
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->canceled.load()) return CanceledError();
    if (n->deadline && now >= *n->deadline) return DeadlineError();
  }
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  }
  return best;
}

std::optional<Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return std::max(Clock::duration::zero(), *d - Clock::now());
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  // Ancestors do not notify their children, so wait in short slices.
  constexpr auto kSlice = std::chrono::milliseconds(10);
  while (true) {
    if (Done()) return true;
    auto now = Clock::now();
    if (now >= until) return false;
    auto step = std::min<Clock::duration>(until - now, kSlice);
    // The extra 100 microseconds makes the wake land just after the deadline, so the next Done
    // check sees it; for example, 3 ms left gives a 3.1 ms step.
    if (auto rem = Remaining())
      step = std::min(step, *rem + std::chrono::microseconds(100));
    std::unique_lock<std::mutex> lock(node_->mu);
    node_->cv.wait_for(lock, step, [&] { return node_->canceled.load(); });
  }
}

}  // namespace mirelo::ctx
