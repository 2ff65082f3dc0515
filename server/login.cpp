// Password sign-in and sign-out, the 429 refusal and the admission of the
// password routes.
#include "server/login.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/http_status.h"
#include "ledger/password.h"
#include "ledger/user_json.h"
#include "ledger/user_service.h"
#include "server/gate.h"
#include "server/http_util.h"
#include "server/server_state.h"
#include "server/sessions.h"

namespace norvane {

void throw_too_many_requests(HttpResponse& res, const ThrottleResult& result) {
  int32_t seconds = std::max<int32_t>(result.seconds, 1);
  res.set_header("Retry-After", std::to_string(seconds));
  throw AppError(err::kTooManyRequests, "失败次数过多，请 " + std::to_string(seconds) + " 秒后重试");
}

HttpServer::Admission password_admission(const char* message, PasswordRouteChecks checks) {
  HttpServer::Admission admission;
  admission.places = &password_places();
  admission.busy_message = message;
  admission.retry_after_seconds = kPasswordBusyRetryAfterSeconds;
  admission.answer_before_wait = std::move(checks);
  return admission;
}

namespace {

struct Credentials {
  std::string user_name;
  std::string password;
  // Whether the name has an account: only such a sign-in has its password
  // computed.
  bool has_account = false;
};

// Runs a step of a sign-in that may find it wrong; a refusal it throws is
// counted by the throttle and recorded as "login_failed" before it goes on,
// but for a refusal among the password checks, which checked nothing.
template <typename Step>
auto counted_attempt(ServerState& state, const std::string& ip, const std::string& user_name, Step step) {
  try {
    return step();
  } catch (const AppError& e) {
    if (e.is(err::kBusy)) throw;
    state.throttle.record_failure(ip, user_name);
    state.user_service->record_sign_in(SignInOutcome::kFailed, user_name, ip, e.what());
    throw;
  }
}

// Everything of a sign-in before its password is checked; throws the refusal.
Credentials checked_sign_in(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  const JsonBody body = JsonBody::parse(req.body);
  Credentials credentials{body.text("username"), body.text("password")};
  const std::string& ip = req.remote_addr;

  ThrottleResult throttle = state.throttle.check(ip, credentials.user_name);
  if (throttle.blocked) {
    if (throttle.record) {
      std::string summary = "失败次数过多，429 拒绝（" + std::to_string(throttle.seconds) + " 秒后可重试）";
      if (throttle.earlier_refusals > 0) {
        summary += "；上一封锁期另拒绝 " + std::to_string(throttle.earlier_refusals) + " 次";
      }
      state.user_service->record_sign_in(SignInOutcome::kBlocked, credentials.user_name, ip, std::move(summary));
    }
    throw_too_many_requests(res, throttle);
  }
  credentials.has_account = counted_attempt(state, ip, credentials.user_name,
                                            [&] { return state.user_service->check_sign_in(credentials.user_name); });
  return credentials;
}

// The password check of a sign-in and what follows it: the session and the
// answer, or the counted refusal.
void sign_in(ServerState& state, const HttpRequest& req, HttpResponse& res, const Credentials& credentials) {
  const std::string& ip = req.remote_addr;
  const User account = counted_attempt(state, ip, credentials.user_name, [&] {
    return state.user_service->authenticate(credentials.user_name, credentials.password);
  });
  state.throttle.reset(ip, credentials.user_name);

  set_session_cookie(res, create_session(state.sessions, account));
  state.user_service->record_sign_in(SignInOutcome::kSignedIn, account.user_name, ip, "登录成功");
  send_json(res, nlohmann::json{{"user", user_to_json(account)}}, kStatusOk);
}

}  // namespace

bool check_login(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  const Credentials credentials = checked_sign_in(state, req, res);
  // A name without an account and an empty password (which matches no
  // account's) are refused without any computation: the whole sign-in runs
  // here, through the service, so the answer, the row, the throttle's count
  // and the account's own failure count are those of any wrong password.
  if (credentials.has_account && !credentials.password.empty()) return false;
  sign_in(state, req, res, credentials);
  return true;
}

void handle_login(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  // Again after the wait: meanwhile the address or the name may have been
  // blocked, or the account locked.
  sign_in(state, req, res, checked_sign_in(state, req, res));
}

void handle_logout(SessionStore& sessions, const HttpRequest& req, HttpResponse& res) {
  std::string token = get_cookie(req, kSessionCookieName);
  if (!token.empty()) sessions.end(token);
  clear_session_cookie(res);
  send_json(res, nlohmann::json{{"ok", true}}, kStatusOk);
}

}  // namespace norvane
