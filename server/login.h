// Password sign-in and sign-out of the web client, the login throttle and
// the audit rows written outside a change's own transaction.
//
// The throttle counts failed password checks per client address and per user
// name (as posted) in ServerState::ip_failures and ServerState::user_failures.
// A key that collects max_failures failures within window_seconds is blocked
// for lock_seconds from the failure that reached the limit; every sign-in (or
// password change) with a blocked address or name then answers 429 with
// Retry-After before any password is checked. Loopback clients are never
// counted, checked or reset, and a disabled throttle does nothing at all.
// All times are whole seconds of the steady clock. The tables are not saved
// and are pruned only when they hold more than 1,024 keys.
//
// Locks: throttle_mutex guards the structure of both tables and is held
// through each whole check, count or reset (the counters inside an entry are
// atomic as well). It is never held together with sessions_mutex nor during
// a database call.
#ifndef NORVANE_SERVER_LOGIN_H_
#define NORVANE_SERVER_LOGIN_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "server/http_types.h"

#include "core/audit.h"
#include "server/server.h"

namespace norvane {

struct ServerState;

// One key's failures. window_start 0 means no window yet; blocked_until 0 or
// a past time means not blocked.
struct ThrottleEntry {
  std::atomic<int32_t> failures{0};
  std::atomic<int64_t> window_start{0};
  std::atomic<int64_t> blocked_until{0};
};

using ThrottleTable = std::map<std::string, ThrottleEntry>;

// A table is pruned only above this many keys.
inline constexpr std::size_t kThrottlePruneThreshold = 1024;

struct ThrottleResult {
  bool blocked = false;
  int32_t seconds = 0;  // the longest remaining block when blocked
};

// Whether the address or the user name is blocked now.
ThrottleResult throttle_check(ServerState& state, const std::string& ip, const std::string& user);
// Counts one failure for both keys and prunes both tables.
void throttle_record_failure(ServerState& state, const std::string& ip, const std::string& user);
// Forgets both keys.
void throttle_reset(ServerState& state, const std::string& ip, const std::string& user);

// The steps on one table; the caller holds throttle_mutex. throttle_bump
// counts one failure of the key, throttle_prune drops entries with nothing
// left to remember once the table holds more than kThrottlePruneThreshold
// keys, and throttle_check_key marks `result` blocked (with the longer wait)
// when the key's block lasts beyond `now`.
void throttle_bump(ThrottleTable& table, const std::string& key, const RateLimitSettings& settings);
void throttle_prune(ThrottleTable& table, const RateLimitSettings& settings);
void throttle_check_key(const ThrottleTable& table, const std::string& key, int64_t now, ThrottleResult& result);

// Adds Retry-After (at least 1) and throws AppError "too_many_requests"
// "失败次数过多，请 N 秒后重试", which the exception hook answers with 429.
[[noreturn]] void throw_too_many_requests(HttpResponse& res, const ThrottleResult& result);

// Writes one audit row in a write transaction of its own (an empty actor
// becomes "system"). A failure goes to standard error as "警告：审计写入失败："
// and the text; it never reaches the caller.
void audit_event(ServerState& state, AuditEntry entry);

// POST "/api/session/login" {"username", "password"}: 200 {"user": user JSON}
// with the session cookie; audit rows "login", "login_failed",
// "login_blocked".
void handle_login(ServerState& state, const HttpRequest& req, HttpResponse& res);

// POST "/api/session/logout": ends the cookie's session (if any), clears the
// cookie, 200 {"ok": true}. Never fails for a missing or unknown session.
void handle_logout(ServerState& state, const HttpRequest& req, HttpResponse& res);

}  // namespace norvane

#endif  // NORVANE_SERVER_LOGIN_H_
