// The login throttle's tables and the steps on them.
#include "server/login_throttle.h"

#include <algorithm>
#include <chrono>

#include "ledger/user_service.h"
#include "server/gate.h"

namespace norvane {

namespace {

// Whole seconds since the steady clock's epoch, so a change of the wall clock neither lengthens
// nor ends a window or a block.
int64_t steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// An empty key returns before try_emplace, so it never gets an entry. With window_seconds 60,
// failures at 100, 130 and 170 leave failures 1 and window_start 170, because the third fell
// outside the window opened at 100.
void throttle_bump(ThrottleTable& table, const std::string& key, const RateLimitSettings& settings) {
  if (key.empty()) return;
  ThrottleEntry& entry = table.try_emplace(key).first->second;
  const int64_t now = steady_seconds();
  if (entry.window_start == 0 || now - entry.window_start >= settings.window_seconds) {
    entry.window_start = now;
    entry.failures = 0;
  }
  // With max_failures 5 and lock_seconds 300, the fifth failure at second 104 sets blocked_until
  // 404 and starts a fresh count at 104, so another block needs five more failures.
  if (++entry.failures >= settings.max_failures) {
    entry.blocked_until = now + settings.lock_seconds;
    entry.failures = 0;
    entry.window_start = now;
  }
}

// An entry is dropped only when its block is over and its window has closed or never opened; its
// count of unrecorded refusals goes with it.
void throttle_prune(ThrottleTable& table, const RateLimitSettings& settings) {
  if (table.size() <= kThrottlePruneThreshold) return;
  const int64_t now = steady_seconds();
  std::erase_if(table, [&](const auto& item) {
    const ThrottleEntry& entry = item.second;
    return now >= entry.blocked_until &&
           (entry.window_start == 0 || now - entry.window_start >= settings.window_seconds);
  });
}

// Both keys of a check write into one result, so seconds ends as the longer remaining wait: an
// address blocked 30 more seconds and a name blocked 120 more gives 120.
void throttle_check_key(ThrottleTable& table, const std::string& key, int64_t now, ThrottleResult& result) {
  if (key.empty()) return;
  auto it = table.find(key);
  if (it == table.end()) return;
  ThrottleEntry& entry = it->second;
  if (entry.blocked_until <= now) return;
  result.blocked = true;
  result.seconds = std::max<int32_t>(result.seconds, static_cast<int32_t>(entry.blocked_until - now));
  // The first refusal of a block sets recorded_block to that block's end and carries out the
  // refusals left from the key's earlier blocks; each later refusal of the same block only adds to
  // unrecorded_refusals.
  if (entry.recorded_block != entry.blocked_until) {
    entry.recorded_block = entry.blocked_until;
    result.record = true;
    result.earlier_refusals += entry.unrecorded_refusals;
    entry.unrecorded_refusals = 0;
  } else {
    ++entry.unrecorded_refusals;
  }
}

void LoginThrottle::configure(const RateLimitSettings& settings) {
  MutexLock lock(mutex_);
  settings_ = settings;
}

ThrottleResult LoginThrottle::check(const std::string& ip, const std::string& user) {
  ThrottleResult result;
  const int64_t now = steady_seconds();
  const std::string name_key = recorded_user_name(user);
  MutexLock lock(mutex_);
  if (!applies(ip)) return result;
  throttle_check_key(by_address_, ip, now, result);
  throttle_check_key(by_user_, name_key, now, result);
  return result;
}

void LoginThrottle::record_failure(const std::string& ip, const std::string& user) {
  const std::string name_key = recorded_user_name(user);
  MutexLock lock(mutex_);
  if (!applies(ip)) return;
  throttle_bump(by_address_, ip, settings_);
  throttle_bump(by_user_, name_key, settings_);
  throttle_prune(by_address_, settings_);
  throttle_prune(by_user_, settings_);
}

void LoginThrottle::reset(const std::string& ip, const std::string& user) {
  const std::string name_key = recorded_user_name(user);
  MutexLock lock(mutex_);
  if (!applies(ip)) return;
  if (!ip.empty()) by_address_.erase(ip);
  if (!name_key.empty()) by_user_.erase(name_key);
}

ThrottleTable LoginThrottle::table(ThrottleKey which) const {
  MutexLock lock(mutex_);
  return which == ThrottleKey::kAddress ? by_address_ : by_user_;
}

void LoginThrottle::set_blocked_until(ThrottleKey which, const std::string& key, int64_t until) {
  MutexLock lock(mutex_);
  table_of(which)[key].blocked_until = until;
}

bool LoginThrottle::applies(const std::string& ip) const { return settings_.enabled && !is_loopback_address(ip); }

ThrottleTable& LoginThrottle::table_of(ThrottleKey which) {
  return which == ThrottleKey::kAddress ? by_address_ : by_user_;
}

}  // namespace norvane
