// A sliding-window rate limiter kept in memory: at most `limit` hits per key
// within `window`. A refused hit is not recorded. Safe for any thread.
#ifndef MIRELO_AUTH_WINDOW_LIMITER_H_
#define MIRELO_AUTH_WINDOW_LIMITER_H_

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "timex/timex.h"

namespace mirelo::auth {

class WindowLimiter {
 public:
  // Records a hit at now and allows it unless the key already has `limit`
  // hits after now - window. A limit of 0 or less allows without recording.
  bool Allow(std::string_view key, int limit, std::chrono::nanoseconds window,
             timex::TimePoint now);

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<timex::TimePoint>, std::less<>>
      hits_;  // guarded by mu_
  int since_sweep_ = 0;  // guarded by mu_
};

}  // namespace mirelo::auth

#endif  // MIRELO_AUTH_WINDOW_LIMITER_H_
