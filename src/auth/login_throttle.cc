/*
 * Implements the sign-in throttle. Two tables, one keyed by the normalized user name and one by
 * client address, hold failure counts and booked start times under one mutex. Admit books the next
 * start on the name's entry, and exactly one of Failed, Succeeded or Released then closes that
 * booking. Failed also counts the failure against the address and returns that address's answer
 * delay. Find creates, resets or evicts entries, and DelayAfter turns a failure count into a
 * quadratic wait.
 */
#include "auth/login_throttle.h"

#include <algorithm>

#include "auth/names.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::auth {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Names are trimmed as the sign-in trims them and compared ignoring case,
// as the database compares them.
std::string NameKey(std::string_view name) { return strx::Lower(strx::TrimUnicodeSpace(name)); }

}  // namespace

encerr::Error BadLogin() {
  return encerr::Error::New("auth_failed", "Invalid username or password.");
}

LoginThrottle::LoginThrottle(const timex::Clock* clock, LoginThrottleOptions options)
    : clock_(clock != nullptr ? clock : &timex::SystemClock()), options_(options) {}

// With the defaults (5 free failures, 5 ms step), the 20th failure gives over = 15, and 225 × 5 ms
// = 1125 ms. The 15000 ms cap is 3000 steps, reached once over² ≥ 3000: over 55, the 60th failure.
milliseconds LoginThrottle::DelayAfter(int failures) const {
  const long long over = failures - options_.free_failures;
  if (over <= 0) return milliseconds(0);
  // Squared before the cap could overflow: compare in the cap's units.
  const long long cap_steps = options_.max_delay / std::max(options_.step, milliseconds(1));
  // The step is clamped to at least 1 ms, so a zero step cannot divide by zero. Comparing over²
  // with the step count first keeps the multiply below from overflowing.
  if (over * over >= cap_steps) return options_.max_delay;
  return std::min<milliseconds>(options_.max_delay, options_.step * over * over);
}

LoginThrottle::Entry* LoginThrottle::Find(Table& table, const std::string& key,
                                          timex::TimePoint now) {
  auto stale = [&](const Entry& e) {
    // An entry is stale only when no attempt is in flight, its last event is older than forget,
    // and its booked start has passed. A stale entry is then treated as new.
    return e.pending == 0 && now - e.last > options_.forget && now >= e.next;
  };
  auto it = table.find(key);
  if (it == table.end()) {
    if (table.size() >= options_.max_keys) {
      // A full table first drops every stale entry. If none can go, the key goes untracked and the
      // caller gets nullptr.
      std::erase_if(table, [&](const auto& kv) { return stale(kv.second); });
      if (table.size() >= options_.max_keys) return nullptr;
    }
    it = table.emplace(key, Entry{}).first;
  } else if (stale(it->second)) {
    it->second = Entry{};
  }
  return &it->second;
}

LoginThrottle::Admission LoginThrottle::Admit(std::string_view name) {
  const timex::TimePoint now = clock_->Now();
  std::lock_guard lock(mu_);
  Entry* e = Find(names_, NameKey(name), now);
  // An untracked name is admitted with no wait and no booking, and End later finds nothing to
  // close.
  if (e == nullptr) return {};
  // The start is the later of now and the booked time. If that lies beyond the cap, the attempt is
  // refused without booking anything.
  const timex::TimePoint start = std::max(now, e->next);
  const milliseconds wait = duration_cast<milliseconds>(start - now);
  if (wait > options_.max_delay) return {options_.max_delay, true};
  // The booking assumes this attempt will fail: it counts the failures, the attempts in flight and
  // this one. For example, with 5 failures and none pending, next = start + DelayAfter(6) = start
  // + 5 ms.
  e->next = start + DelayAfter(e->failures + e->pending + 1);
  e->pending++;
  e->last = now;
  return {wait, false};
}

void LoginThrottle::End(std::string_view name, bool failed, timex::TimePoint now) {
  auto it = names_.find(NameKey(name));
  if (it == names_.end()) return;
  Entry& e = it->second;
  // Clamped so that pending never drops below zero.
  e.pending = std::max(0, e.pending - 1);
  if (failed) {
    e.failures++;
    e.last = now;
  }
}

milliseconds LoginThrottle::Failed(std::string_view name, std::string_view address) {
  const timex::TimePoint now = clock_->Now();
  std::lock_guard lock(mu_);
  End(name, true, now);
  // The address entry counts every failure, whatever the name, and its own count alone sets the
  // answer's wait.
  Entry* a = Find(addresses_, std::string(address), now);
  if (a == nullptr) return milliseconds(0);
  a->failures++;
  a->last = now;
  return DelayAfter(a->failures);
}

void LoginThrottle::Succeeded(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = names_.find(NameKey(name));
  if (it == names_.end()) return;
  Entry& e = it->second;
  e.pending = std::max(0, e.pending - 1);
  // When no other attempt is pending, the whole entry is removed. Otherwise it is kept, with
  // failures cleared and next reset to now.
  if (e.pending == 0) {
    names_.erase(it);
  } else {
    // Attempts still in flight keep their bookings; later ones start free.
    e.failures = 0;
    e.next = clock_->Now();
  }
}

void LoginThrottle::Released(std::string_view name) {
  const timex::TimePoint now = clock_->Now();
  std::lock_guard lock(mu_);
  End(name, false, now);
}

}  // namespace mirelo::auth
