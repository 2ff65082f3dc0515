// The login throttle: failed password checks counted per client address, per
// user name (as posted) and per pair of the two, in three tables behind one
// mutex. No client's failures may keep another client out.
//
// Per address (the rate_limit_* settings): an address that collects
// max_failures failures within window_seconds is blocked for lock_seconds
// from the failure that reached the limit, whatever name it then posts.
//
// Per name (the same settings): a name that collects max_failures failures
// within window_seconds, from any addresses, is blocked for lock_seconds, but
// the block refuses only the addresses that have themselves posted a wrong
// password for that name (in a pair window still open, or while the pair is
// locked; a successful sign-in forgets it). An address that never guessed wrong is never refused by a
// name's block, so guesses spread over many addresses cannot keep the right
// password out; and each of those addresses gets one wrong password for the
// name per block before it too is refused.
//
// The sign-in and password routes ask check() before any password is
// checked and answer a block with 429 and Retry-After. Loopback clients
// (is_loopback_address) are never counted, checked or reset in the address
// and name tables, an empty key counts nothing, and a disabled throttle
// leaves those two tables alone.
//
// Per pair, the lock-out of network mode (fixed, whatever the settings: the
// account's own numbers, kFailuresThatLock and kLockMinutes): the fifth wrong
// password for a name from one address within a window of
// kAccountLockSeconds, with no successful sign-in between, locks that name
// for that address alone, for kAccountLockSeconds; locked_out()
// then tells the sign-in to answer 423 "locked" before the password is
// checked. Configured with lock_per_address false (local mode, where every
// client is this computer) the account's stored lock-out applies instead and
// the pairs only serve the name rule above.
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
#include "ledger/user_service.h"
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

// How long a pair's wrong passwords are remembered, and how long its lock
// lasts.
inline constexpr int32_t kAccountLockSeconds = kLockMinutes * 60;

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

// Which of the three tables.
enum class ThrottleKey { kAddress, kUserName, kPair };

// What a failure was: a wrong password (or a name without an account), which
// the pair counts, or any other refusal, which only the address and the name
// count.
enum class LoginFailure { kWrongPassword, kRefused };

// The key of a pair in its table.
std::string throttle_pair_key(const std::string& ip, const std::string& user);

class LoginThrottle {
 public:
  explicit LoginThrottle(const RateLimitSettings& settings = RateLimitSettings{}, bool lock_per_address = false)
      : settings_(settings), lock_per_address_(lock_per_address) {}
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // The settings from now on; the server sets them once at start, with
  // lock_per_address in network mode.
  void configure(const RateLimitSettings& settings, bool lock_per_address) NORVANE_EXCLUDES(mutex_);
  // Whether the lock-out is this throttle's, per address (network mode),
  // rather than the account's stored one.
  bool locks_per_address() const NORVANE_EXCLUDES(mutex_);

  // Whether the address is blocked, or the name is blocked and the address
  // has guessed wrong for it.
  ThrottleResult check(const std::string& ip, const std::string& user) NORVANE_EXCLUDES(mutex_);
  // Whether the name is locked for this address (only with lock_per_address).
  bool locked_out(const std::string& ip, const std::string& user) NORVANE_EXCLUDES(mutex_);
  // Counts one failure for the address and the name, and a wrong password
  // for the pair; prunes the tables.
  void record_failure(const std::string& ip, const std::string& user, LoginFailure kind) NORVANE_EXCLUDES(mutex_);
  // A successful check of the password: forgets the address, the name and
  // the pair.
  void reset(const std::string& ip, const std::string& user) NORVANE_EXCLUDES(mutex_);

  // A copy of one table as it is.
  ThrottleTable table(ThrottleKey which) const NORVANE_EXCLUDES(mutex_);
  // Sets the end of a key's block (a steady-clock second), adding the key
  // when it has no entry. For tests that need blocks of different lengths.
  void set_blocked_until(ThrottleKey which, const std::string& key, int64_t until) NORVANE_EXCLUDES(mutex_);

 private:
  bool applies(const std::string& ip) const NORVANE_REQUIRES(mutex_);
  // Whether the pair's wrong passwords are counted for this address.
  bool counts_pairs(const std::string& ip) const NORVANE_REQUIRES(mutex_);

  mutable Mutex mutex_;
  RateLimitSettings settings_ NORVANE_GUARDED_BY(mutex_);
  bool lock_per_address_ NORVANE_GUARDED_BY(mutex_);
  ThrottleTable by_address_ NORVANE_GUARDED_BY(mutex_);  // by client address as the transport reports it
  ThrottleTable by_user_ NORVANE_GUARDED_BY(mutex_);     // by user name as posted
  ThrottleTable by_pair_ NORVANE_GUARDED_BY(mutex_);     // by throttle_pair_key of the two
};

}  // namespace norvane

#endif  // NORVANE_SERVER_LOGIN_THROTTLE_H_
