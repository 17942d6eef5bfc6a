// Slows password guessing down. Failed sign-ins are counted per user name
// (known or not, so the pace tells nothing about which names exist) and per
// client address; past a few failures in a row each further attempt waits
// longer, up to a cap, and a good sign-in clears the name's count.
//
// The waits are handed back as durations: the caller makes the client wait
// on a timer of its connection, so a guesser holds no worker thread.
//
//   Per name: attempts are spaced out before the password is checked. Each
//   admitted attempt books the time the next one may start, as though it
//   will fail, so parallel connections gain nothing. When the booked time
//   lies more than the cap ahead, the attempt is refused unchecked (a short
//   lock) with the answer of a wrong password.
//   Per address: a failure's answer is held back. A good sign-in from the
//   same address, for any user, is never held back.
//
// Thread-safe.
#ifndef MIRELO_AUTH_LOGIN_THROTTLE_H_
#define MIRELO_AUTH_LOGIN_THROTTLE_H_

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "encerr/error.h"
#include "timex/timex.h"

namespace mirelo::auth {

// "auth_failed" "Invalid username or password.": a wrong password, an
// unknown name, and a sign-in refused unchecked by the throttle.
encerr::Error BadLogin();

struct LoginThrottleOptions {
  int free_failures = 5;  // failures in a row that cost nothing
  // The n-th failure in a row waits step * (n - free_failures)^2, at most
  // max_delay: the 20th waits about a second, the 60th hits the cap.
  std::chrono::milliseconds step{5};
  std::chrono::milliseconds max_delay{15'000};
  // A name or address without a failure for this long starts afresh.
  std::chrono::minutes forget{15};
  // Names and addresses tracked at most; beyond it stale ones are dropped,
  // then new ones go untracked.
  std::size_t max_keys = 100'000;
};

class LoginThrottle {
 public:
  // clock: nullptr is the system clock; else it must outlive the throttle.
  explicit LoginThrottle(const timex::Clock* clock = nullptr,
                         LoginThrottleOptions options = {});
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  struct Admission {
    std::chrono::milliseconds wait{0};  // before checking the password
    bool refused = false;  // answer BadLogin() after wait, unchecked
  };
  // Books an attempt for the typed name (trimmed, case ignored). Every
  // admitted attempt must end in exactly one of Failed, Succeeded, Released.
  Admission Admit(std::string_view name);
  // A refused check ("auth_failed"): gives how long its answer waits.
  std::chrono::milliseconds Failed(std::string_view name,
                                   std::string_view address);
  // A good sign-in: the name's count starts afresh.
  void Succeeded(std::string_view name);
  // An attempt that ended otherwise (a database failure, a pending account).
  void Released(std::string_view name);

  // The wait after the n-th failure in a row.
  std::chrono::milliseconds DelayAfter(int failures) const;

 private:
  struct Entry {
    int failures = 0;
    int pending = 0;             // admitted, not yet ended
    timex::TimePoint last{};     // last failure or admission
    timex::TimePoint next{};     // earliest start of the next attempt
  };
  using Table = std::unordered_map<std::string, Entry>;

  // The entry of key, fresh when it was stale; nullptr when the table is
  // full. Requires mu_.
  Entry* Find(Table& table, const std::string& key, timex::TimePoint now);
  void End(std::string_view name, bool failed, timex::TimePoint now);

  const timex::Clock* clock_;
  const LoginThrottleOptions options_;
  std::mutex mu_;
  Table names_;      // guarded by mu_
  Table addresses_;  // guarded by mu_
};

}  // namespace mirelo::auth

#endif  // MIRELO_AUTH_LOGIN_THROTTLE_H_
