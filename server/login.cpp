// Password sign-in and sign-out, the login throttle and audit_event.
//
// A sign-in first asks the throttle (under throttle_mutex, released again),
// then checks the password (a database call and an Argon2 computation, no
// lock of ours held), then counts the outcome (under throttle_mutex again),
// and finally creates the session (under sessions_mutex): the two mutexes are
// never held together nor across the database.
#include "server/login.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "ledger/user_json.h"
#include "server/gate.h"
#include "server/http_util.h"
#include "server/server_state.h"
#include "server/sessions.h"

namespace norvane {

namespace {

constexpr int kStatusOk = 200;
constexpr char kAnonymousActor[] = "anonymous";
constexpr char kSystemActor[] = "system";

int64_t steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool throttle_applies(const ServerState& state, const std::string& ip) {
  return state.rate_limit.enabled && !is_loopback_address(ip);
}

AuditEntry sign_in_row(const std::string& action, const std::string& posted_user, const std::string& ip,
                       const std::string& summary) {
  AuditEntry entry;
  entry.actor = posted_user.empty() ? kAnonymousActor : posted_user;
  entry.actor_ip = ip;
  entry.action = action;
  entry.entity = "user";
  entry.entity_id = posted_user;
  entry.summary = summary;
  return entry;
}

}  // namespace

ThrottleResult throttle_check(ServerState& state, const std::string& ip, const std::string& user) {
  ThrottleResult result;
  if (!throttle_applies(state, ip)) return result;
  int64_t now = steady_seconds();
  std::lock_guard<std::mutex> lock(state.throttle_mutex);
  throttle_check_key(state.ip_failures, ip, now, result);
  throttle_check_key(state.user_failures, user, now, result);
  return result;
}

void throttle_record_failure(ServerState& state, const std::string& ip, const std::string& user) {
  if (!throttle_applies(state, ip)) return;
  std::lock_guard<std::mutex> lock(state.throttle_mutex);
  throttle_bump(state.ip_failures, ip, state.rate_limit);
  throttle_bump(state.user_failures, user, state.rate_limit);
  throttle_prune(state.ip_failures, state.rate_limit);
  throttle_prune(state.user_failures, state.rate_limit);
}

void throttle_reset(ServerState& state, const std::string& ip, const std::string& user) {
  if (!throttle_applies(state, ip)) return;
  std::lock_guard<std::mutex> lock(state.throttle_mutex);
  if (!ip.empty()) state.ip_failures.erase(ip);
  if (!user.empty()) state.user_failures.erase(user);
}

void throttle_bump(ThrottleTable& table, const std::string& key, const RateLimitSettings& settings) {
  if (key.empty()) return;
  ThrottleEntry& entry = table.try_emplace(key).first->second;
  int64_t now = steady_seconds();
  int64_t window_start = entry.window_start.load();
  if (window_start == 0 || now - window_start >= settings.window_seconds) {
    entry.window_start = now;
    entry.failures = 0;
  }
  if (entry.failures.fetch_add(1) + 1 >= settings.max_failures) {
    entry.blocked_until = now + settings.lock_seconds;
    entry.failures = 0;
    entry.window_start = now;
  }
}

void throttle_prune(ThrottleTable& table, const RateLimitSettings& settings) {
  if (table.size() <= kThrottlePruneThreshold) return;
  int64_t now = steady_seconds();
  std::erase_if(table, [&](const auto& item) {
    const ThrottleEntry& entry = item.second;
    int64_t window_start = entry.window_start.load();
    return now >= entry.blocked_until.load() && (window_start == 0 || now - window_start >= settings.window_seconds);
  });
}

void throttle_check_key(const ThrottleTable& table, const std::string& key, int64_t now, ThrottleResult& result) {
  if (key.empty()) return;
  auto it = table.find(key);
  if (it == table.end()) return;
  int64_t blocked_until = it->second.blocked_until.load();
  if (blocked_until <= now) return;
  result.blocked = true;
  result.seconds = std::max<int32_t>(result.seconds, static_cast<int32_t>(blocked_until - now));
}

void throw_too_many_requests(HttpResponse& res, const ThrottleResult& result) {
  int32_t seconds = std::max<int32_t>(result.seconds, 1);
  res.set_header("Retry-After", std::to_string(seconds));
  throw AppError("too_many_requests", "失败次数过多，请 " + std::to_string(seconds) + " 秒后重试");
}

void audit_event(ServerState& state, AuditEntry entry) {
  if (entry.actor.empty()) entry.actor = kSystemActor;
  try {
    state.db->write([&](sqlite3* db) { insert_audit_row(db, entry); });
  } catch (const std::exception& e) {
    std::cerr << "警告：审计写入失败：" << e.what() << std::endl;
  }
}

void handle_login(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  const JsonBody body = JsonBody::parse(req.body);
  std::string user_name = body.text("username");
  std::string password = body.text("password");
  const std::string& ip = req.remote_addr;

  ThrottleResult throttle = throttle_check(state, ip, user_name);
  if (throttle.blocked) {
    audit_event(state, sign_in_row("login_blocked", user_name, ip,
                                   "失败次数过多，429 拒绝（" + std::to_string(throttle.seconds) + " 秒后可重试）"));
    throw_too_many_requests(res, throttle);
  }

  User account;
  try {
    account = state.user_service->authenticate(user_name, password);
  } catch (const AppError& e) {
    throttle_record_failure(state, ip, user_name);
    audit_event(state, sign_in_row("login_failed", user_name, ip, e.what()));
    throw;
  }
  throttle_reset(state, ip, user_name);

  set_session_cookie(res, create_session(state, account));
  audit_event(state, sign_in_row("login", account.user_name, ip, "登录成功"));
  send_json(res, nlohmann::json{{"user", user_to_json(account)}}, kStatusOk);
}

void handle_logout(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  std::string token = get_cookie(req, kSessionCookieName);
  if (!token.empty()) end_session(state, token);
  clear_session_cookie(res);
  send_json(res, nlohmann::json{{"ok", true}}, kStatusOk);
}

}  // namespace norvane
