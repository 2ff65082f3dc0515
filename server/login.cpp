// Password sign-in and sign-out, the 429 refusal and the answer of a
// refusal among the password checks.
#include "server/login.h"

#include <algorithm>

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

HttpServer::Admission password_admission(const char* message) {
  return {&password_places(), 1, PlaceTurn::kInLine, message, kPasswordBusyRetryAfterSeconds};
}

void handle_login(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  const JsonBody body = JsonBody::parse(req.body);
  std::string user_name = body.text("username");
  std::string password = body.text("password");
  const std::string& ip = req.remote_addr;

  ThrottleResult throttle = state.throttle.check(ip, user_name);
  if (throttle.blocked) {
    if (throttle.record) {
      std::string summary = "失败次数过多，429 拒绝（" + std::to_string(throttle.seconds) + " 秒后可重试）";
      if (throttle.earlier_refusals > 0) {
        summary += "；上一封锁期另拒绝 " + std::to_string(throttle.earlier_refusals) + " 次";
      }
      state.user_service->record_sign_in(SignInOutcome::kBlocked, user_name, ip, std::move(summary));
    }
    throw_too_many_requests(res, throttle);
  }

  User account;
  try {
    account = state.user_service->authenticate(user_name, password);
  } catch (const AppError& e) {
    // Refused before any password was checked: no failure, no record.
    if (e.is(err::kBusy)) throw;
    state.throttle.record_failure(ip, user_name);
    state.user_service->record_sign_in(SignInOutcome::kFailed, user_name, ip, e.what());
    throw;
  }
  state.throttle.reset(ip, user_name);

  set_session_cookie(res, create_session(state.sessions, account));
  state.user_service->record_sign_in(SignInOutcome::kSignedIn, account.user_name, ip, "登录成功");
  send_json(res, nlohmann::json{{"user", user_to_json(account)}}, kStatusOk);
}

void handle_logout(SessionStore& sessions, const HttpRequest& req, HttpResponse& res) {
  std::string token = get_cookie(req, kSessionCookieName);
  if (!token.empty()) sessions.end(token);
  clear_session_cookie(res);
  send_json(res, nlohmann::json{{"ok", true}}, kStatusOk);
}

}  // namespace norvane
