// Context: the cancellation and deadline a blocking call runs under.
//
// A Context is a cheap handle (copies share one node). Children made with
// WithDeadline / WithTimeout / WithCancel end when their parent ends, when
// their own deadline passes, or when Cancel is called on them; cancelling a
// child never touches its parent. Every method may be called from any thread.
#ifndef MIRELO_CTX_CONTEXT_H_
#define MIRELO_CTX_CONTEXT_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "encerr/error.h"

namespace mirelo::ctx {

using Clock = std::chrono::steady_clock;

// Tags of the two ways a context ends, matched with encerr::Is.
inline constexpr std::string_view kDeadlineExceeded = "deadline_exceeded";
inline constexpr std::string_view kCanceled = "canceled";

class Context {
 public:
  // A context that never ends by itself (it may still be cancelled).
  static Context Background();

  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;
  // A child that ends only with its parent or by its own Cancel.
  Context WithCancel() const;

  // Ends this context (and its children) with "context canceled". Calling it
  // again, or after the deadline passed, changes nothing.
  void Cancel() const;

  bool Done() const { return Err().has_value(); }
  // Empty while running; otherwise "context deadline exceeded" (tag
  // kDeadlineExceeded) or "context canceled" (tag kCanceled).
  std::optional<encerr::Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline; nullopt without one, zero when passed.
  std::optional<Clock::duration> Remaining() const;

  // Sleeps up to d; returns early (true) when the context ends.
  bool WaitFor(Clock::duration d) const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

}  // namespace mirelo::ctx

#endif  // MIRELO_CTX_CONTEXT_H_
