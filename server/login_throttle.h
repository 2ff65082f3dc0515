// The login throttle: failed password checks counted per client address and
// per user name (as posted), in two tables behind one mutex.
//
// A key that collects max_failures failures within window_seconds is blocked
// for lock_seconds from the failure that reached the limit: an address for
// every name it posts, a name from every address. The sign-in and password
// routes ask check() before any password is checked and answer a block with
// 429 and Retry-After. Loopback clients (is_loopback_address) are never
// counted, checked or reset, an empty key counts nothing, and a disabled
// throttle does nothing at all. The lock-out of the account itself (stored
// in its row, for every client) is the user service's, not the throttle's.
//
// A name is keyed by its recorded form (recorded_user_name): a name longer
// than any account name can be is kept cut short, so a posted name never
// makes a key of more than a few dozen bytes.
//
// Refusals of a block are reported for the audit log once per block: check()
// marks the first refusal of each key's block as the one to record and
// counts the rest, whose number it hands over with the first refusal of that
// key's next block.
//
// All times are whole seconds of the steady clock. The tables are not saved
// and are pruned only when they hold more than kThrottlePruneThreshold keys.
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
// a past time means not blocked. recorded_block is the blocked_until of the
// block whose refusal has gone to the audit log; unrecorded_refusals counts
// the refusals since then that no row has counted.
struct ThrottleEntry {
  int32_t failures = 0;
  int64_t window_start = 0;
  int64_t blocked_until = 0;
  int64_t recorded_block = 0;
  int32_t unrecorded_refusals = 0;
};

using ThrottleTable = std::map<std::string, ThrottleEntry>;

// A table is pruned only above this many keys.
inline constexpr std::size_t kThrottlePruneThreshold = 1024;

struct ThrottleResult {
  bool blocked = false;
  int32_t seconds = 0;  // the longest remaining block when blocked
  // When blocked: whether this refusal is the first of a block of one of
  // its keys, which the caller records, and how many refusals of these
  // keys' earlier blocks no record has counted yet.
  bool record = false;
  int32_t earlier_refusals = 0;
};

// The steps on one table, which the throttle takes under its mutex.
// throttle_bump counts one failure of the key, throttle_prune drops entries
// with nothing left to remember once the table holds more than
// kThrottlePruneThreshold keys, and throttle_check_key marks `result` blocked
// (with the longer wait, and the record bookkeeping above) when the key's
// block lasts beyond `now`.
void throttle_bump(ThrottleTable& table, const std::string& key, const RateLimitSettings& settings);
void throttle_prune(ThrottleTable& table, const RateLimitSettings& settings);
void throttle_check_key(ThrottleTable& table, const std::string& key, int64_t now, ThrottleResult& result);

// Which of the two tables.
enum class ThrottleKey { kAddress, kUserName };

class LoginThrottle {
 public:
  explicit LoginThrottle(const RateLimitSettings& settings = RateLimitSettings{}) : settings_(settings) {}
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // The settings from now on; the server sets them once at start.
  void configure(const RateLimitSettings& settings) NORVANE_EXCLUDES(mutex_);

  // Whether the address or the name is blocked.
  ThrottleResult check(const std::string& ip, const std::string& user) NORVANE_EXCLUDES(mutex_);
  // Counts one failure for the address and the name; prunes the tables.
  void record_failure(const std::string& ip, const std::string& user) NORVANE_EXCLUDES(mutex_);
  // A successful check of the password: forgets the address and the name.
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
  ThrottleTable by_user_ NORVANE_GUARDED_BY(mutex_);     // by recorded_user_name of the posted name
};

}  // namespace norvane

#endif  // NORVANE_SERVER_LOGIN_THROTTLE_H_
