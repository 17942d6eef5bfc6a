#include "auth/window_limiter.h"

#include <mutex>
#include <string>

namespace mirelo::auth {

namespace {
// Every so many hits, keys whose newest hit is older than the longest
// window in use go, so the map does not keep every client ever seen.
constexpr int kSweepEvery = 256;
constexpr auto kLongestWindow = std::chrono::hours(1);
}  // namespace

bool WindowLimiter::Allow(std::string_view key, int limit,
                          std::chrono::nanoseconds window,
                          timex::TimePoint now) {
  if (limit <= 0) return true;
  std::lock_guard lock(mu_);
  if (++since_sweep_ >= kSweepEvery) {
    since_sweep_ = 0;
    for (auto it = hits_.begin(); it != hits_.end();) {
      if (it->second.empty() || it->second.back() <= now - kLongestWindow) {
        it = hits_.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto it = hits_.find(key);
  if (it == hits_.end()) it = hits_.emplace(std::string(key), std::deque<timex::TimePoint>{}).first;
  auto& list = it->second;
  const timex::TimePoint cutoff = now - window;
  while (!list.empty() && list.front() <= cutoff) list.pop_front();
  if (static_cast<int>(list.size()) >= limit) return false;
  list.push_back(now);
  return true;
}

}  // namespace mirelo::auth
