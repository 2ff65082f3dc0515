// The login throttle's tables and the steps on them.
#include "server/login_throttle.h"

#include <algorithm>
#include <chrono>

#include "server/gate.h"

namespace norvane {

namespace {

// The pairs' fixed rule: the account lock-out's numbers.
const RateLimitSettings kPairSettings = [] {
  RateLimitSettings s;
  s.max_failures = kFailuresThatLock;
  s.window_seconds = kAccountLockSeconds;
  s.lock_seconds = kAccountLockSeconds;
  return s;
}();

int64_t steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Whether the pair remembers a wrong password: locked, or failures in a
// window still open.
bool pair_has_guessed(const ThrottleTable& pairs, const std::string& key, int64_t now) {
  const auto it = pairs.find(key);
  if (it == pairs.end()) return false;
  const ThrottleEntry& entry = it->second;
  return entry.blocked_until > now ||
         (entry.failures > 0 && now - entry.window_start < kPairSettings.window_seconds);
}

}  // namespace

std::string throttle_pair_key(const std::string& ip, const std::string& user) {
  // An address holds no line end, so the first one ends it.
  return ip + '\n' + user;
}

void throttle_bump(ThrottleTable& table, const std::string& key, const RateLimitSettings& settings) {
  if (key.empty()) return;
  ThrottleEntry& entry = table.try_emplace(key).first->second;
  const int64_t now = steady_seconds();
  if (entry.window_start == 0 || now - entry.window_start >= settings.window_seconds) {
    entry.window_start = now;
    entry.failures = 0;
  }
  if (++entry.failures >= settings.max_failures) {
    entry.blocked_until = now + settings.lock_seconds;
    entry.failures = 0;
    entry.window_start = now;
  }
}

void throttle_prune(ThrottleTable& table, const RateLimitSettings& settings) {
  if (table.size() <= kThrottlePruneThreshold) return;
  const int64_t now = steady_seconds();
  std::erase_if(table, [&](const auto& item) {
    const ThrottleEntry& entry = item.second;
    return now >= entry.blocked_until &&
           (entry.window_start == 0 || now - entry.window_start >= settings.window_seconds);
  });
}

void throttle_check_key(const ThrottleTable& table, const std::string& key, int64_t now, ThrottleResult& result) {
  if (key.empty()) return;
  auto it = table.find(key);
  if (it == table.end()) return;
  const int64_t blocked_until = it->second.blocked_until;
  if (blocked_until <= now) return;
  result.blocked = true;
  result.seconds = std::max<int32_t>(result.seconds, static_cast<int32_t>(blocked_until - now));
}

void LoginThrottle::configure(const RateLimitSettings& settings, bool lock_per_address) {
  MutexLock lock(mutex_);
  settings_ = settings;
  lock_per_address_ = lock_per_address;
}

bool LoginThrottle::locks_per_address() const {
  MutexLock lock(mutex_);
  return lock_per_address_;
}

ThrottleResult LoginThrottle::check(const std::string& ip, const std::string& user) {
  ThrottleResult result;
  const int64_t now = steady_seconds();
  MutexLock lock(mutex_);
  if (!applies(ip)) return result;
  throttle_check_key(by_address_, ip, now, result);
  if (pair_has_guessed(by_pair_, throttle_pair_key(ip, user), now)) throttle_check_key(by_user_, user, now, result);
  return result;
}

bool LoginThrottle::locked_out(const std::string& ip, const std::string& user) {
  ThrottleResult result;
  const int64_t now = steady_seconds();
  MutexLock lock(mutex_);
  if (!lock_per_address_) return false;
  throttle_check_key(by_pair_, throttle_pair_key(ip, user), now, result);
  return result.blocked;
}

void LoginThrottle::record_failure(const std::string& ip, const std::string& user, LoginFailure kind) {
  MutexLock lock(mutex_);
  if (applies(ip)) {
    throttle_bump(by_address_, ip, settings_);
    throttle_bump(by_user_, user, settings_);
    throttle_prune(by_address_, settings_);
    throttle_prune(by_user_, settings_);
  }
  if (kind == LoginFailure::kWrongPassword && counts_pairs(ip) && !user.empty()) {
    throttle_bump(by_pair_, throttle_pair_key(ip, user), kPairSettings);
    throttle_prune(by_pair_, kPairSettings);
  }
}

void LoginThrottle::reset(const std::string& ip, const std::string& user) {
  MutexLock lock(mutex_);
  if (counts_pairs(ip)) by_pair_.erase(throttle_pair_key(ip, user));
  if (!applies(ip)) return;
  if (!ip.empty()) by_address_.erase(ip);
  if (!user.empty()) by_user_.erase(user);
}

ThrottleTable LoginThrottle::table(ThrottleKey which) const {
  MutexLock lock(mutex_);
  return which == ThrottleKey::kAddress ? by_address_ : which == ThrottleKey::kUserName ? by_user_ : by_pair_;
}

void LoginThrottle::set_blocked_until(ThrottleKey which, const std::string& key, int64_t until) {
  MutexLock lock(mutex_);
  ThrottleTable& table =
      which == ThrottleKey::kAddress ? by_address_ : which == ThrottleKey::kUserName ? by_user_ : by_pair_;
  table[key].blocked_until = until;
}

bool LoginThrottle::applies(const std::string& ip) const { return settings_.enabled && !is_loopback_address(ip); }

bool LoginThrottle::counts_pairs(const std::string& ip) const { return lock_per_address_ || applies(ip); }

}  // namespace norvane
