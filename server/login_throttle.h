// The login throttle: failed password checks counted per client address and
// per user name (as posted), in two tables behind one mutex.
//
// A key that collects max_failures failures within window_seconds is blocked
// for lock_seconds from the failure that reached the limit; the sign-in and
// password routes ask check() before any password is checked and answer a
// block with 429 and Retry-After. Loopback clients (is_loopback_address) are
// never counted, checked or reset, an empty key counts nothing, and a
// disabled throttle does nothing at all. All times are whole seconds of the
// steady clock. The tables are not saved and are pruned only when they hold
// more than kThrottlePruneThreshold keys.
//
// Every member may be called from any thread. The mutex is held through each
// whole check, count or reset; no other lock is taken under it (in
// particular not the session store's), and no database call is made under it.
#ifndef NORVANE_SERVER_LOGIN_THROTTLE_H_
#define NORVANE_SERVER_LOGIN_THROTTLE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "core/thread_annotations.h"
#include "server/server.h"

namespace norvane {

// One key's failures. window_start 0 means no window yet; blocked_until 0 or
// a past time means not blocked.
struct ThrottleEntry {
  int32_t failures = 0;
  int64_t window_start = 0;
  int64_t blocked_until = 0;
};

using ThrottleTable = std::map<std::string, ThrottleEntry>;

// A table is pruned only above this many keys.
inline constexpr std::size_t kThrottlePruneThreshold = 1024;

struct ThrottleResult {
  bool blocked = false;
  int32_t seconds = 0;  // the longest remaining block when blocked
};

// The steps on one table, which the throttle takes under its mutex.
// throttle_bump counts one failure of the key, throttle_prune drops entries
// with nothing left to remember once the table holds more than
// kThrottlePruneThreshold keys, and throttle_check_key marks `result` blocked
// (with the longer wait) when the key's block lasts beyond `now`.
void throttle_bump(ThrottleTable& table, const std::string& key, const RateLimitSettings& settings);
void throttle_prune(ThrottleTable& table, const RateLimitSettings& settings);
void throttle_check_key(const ThrottleTable& table, const std::string& key, int64_t now, ThrottleResult& result);

// Which of the two tables.
enum class ThrottleKey { kAddress, kUserName };

class LoginThrottle {
 public:
  explicit LoginThrottle(const RateLimitSettings& settings = RateLimitSettings{}) : settings_(settings) {}
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // The settings from now on; the server sets them once at start.
  void configure(const RateLimitSettings& settings) NORVANE_EXCLUDES(mutex_);

  // Whether the address or the user name is blocked now.
  ThrottleResult check(const std::string& ip, const std::string& user) NORVANE_EXCLUDES(mutex_);
  // Counts one failure for both keys and prunes both tables.
  void record_failure(const std::string& ip, const std::string& user) NORVANE_EXCLUDES(mutex_);
  // Forgets both keys.
  void reset(const std::string& ip, const std::string& user) NORVANE_EXCLUDES(mutex_);

  // A copy of one table as it is.
  ThrottleTable table(ThrottleKey which) const NORVANE_EXCLUDES(mutex_);
  // Sets the end of a key's block (a steady-clock second), adding the key
  // when it has no entry. For tests that need blocks of different lengths.
  void set_blocked_until(ThrottleKey which, const std::string& key, int64_t until) NORVANE_EXCLUDES(mutex_);

 private:
  bool applies(const std::string& ip) const NORVANE_REQUIRES(mutex_);
  ThrottleTable& table_of(ThrottleKey which) NORVANE_REQUIRES(mutex_);

  mutable Mutex mutex_;
  RateLimitSettings settings_ NORVANE_GUARDED_BY(mutex_);
  ThrottleTable by_address_ NORVANE_GUARDED_BY(mutex_);  // by client address as the transport reports it
  ThrottleTable by_user_ NORVANE_GUARDED_BY(mutex_);     // by user name as posted
};

}  // namespace norvane

#endif  // NORVANE_SERVER_LOGIN_THROTTLE_H_
