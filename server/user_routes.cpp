// User administration and password changes.
#include "server/user_routes.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/http_status.h"
#include "ledger/user_json.h"
#include "ledger/user_service.h"
#include "server/gate.h"
#include "server/http_util.h"
#include "server/login.h"
#include "server/server_state.h"
#include "server/sessions.h"

namespace norvane {

namespace {

// The calling session's side of a change of its own account's password: it
// accepts the new password as well from just before the change commits
// (expect, the service's NewPasswordHash), the new one alone once the change
// has committed (adopt), and the old one alone, as before, when the change
// fails (destroyed without adopt). So none of its requests meets the account
// with a password the session does not yet accept.
class OwnPasswordChange {
 public:
  OwnPasswordChange(SessionStore& sessions, std::string token) : sessions_(sessions), token_(std::move(token)) {}
  ~OwnPasswordChange() {
    if (adopted_ || fingerprint_.empty()) return;
    try {
      sessions_.drop_expected_fingerprint(token_, fingerprint_);
    } catch (...) {
      // Only a failed allocation gets here; the expectation then lasts as
      // long as the session.
    }
  }
  OwnPasswordChange(const OwnPasswordChange&) = delete;
  OwnPasswordChange& operator=(const OwnPasswordChange&) = delete;

  NewPasswordHash expect() {
    return [this](const std::string& password_hash) {
      fingerprint_ = password_fingerprint(password_hash);
      sessions_.expect_fingerprint(token_, fingerprint_);
    };
  }

  void adopt() {
    sessions_.refresh_fingerprint(token_, fingerprint_);
    adopted_ = true;
  }

 private:
  SessionStore& sessions_;
  const std::string token_;
  std::string fingerprint_;
  bool adopted_ = false;
};

}  // namespace

void handle_list_users(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  require_admin(state, req);
  nlohmann::json items = nlohmann::json::array();
  for (const auto& user : state.user_service->list()) items.push_back(user_to_json(user));
  send_json(res, nlohmann::json{{"items", std::move(items)}}, kStatusOk);
}

void handle_create_user(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  require_admin(state, req);
  const JsonBody body = JsonBody::parse(req.body);
  std::string role = body.text("role", std::string(kRoleUser));
  std::string display_name = body.text("display_name");
  std::string password = body.text("password");
  std::string user_name = body.text("user_name");
  User created =
      state.user_service->create(std::move(user_name), std::move(password), std::move(display_name), std::move(role));
  send_json(res, nlohmann::json{{"user", user_to_json(created)}}, kStatusCreated);
}

void handle_update_user(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  require_admin(state, req);
  const JsonBody body = JsonBody::parse(req.body);
  std::string role = body.text("role", std::string(kRoleUser));
  std::string display_name = body.text("display_name");
  std::string user_name = body.text("user_name");
  User updated = state.user_service->update_profile(user_name, std::move(display_name), std::move(role));
  send_json(res, nlohmann::json{{"user", user_to_json(updated)}}, kStatusOk);
}

void handle_delete_user(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  const User caller = require_admin(state, req);
  std::string name = req.get_param_value("name");
  state.user_service->remove(name, caller.user_name);
  state.sessions.revoke_user(name, std::string());
  send_json(res, nlohmann::json{{"ok", true}}, kStatusOk);
}

void handle_change_password(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  const User me = require_user(state, req);
  const std::string& ip = req.remote_addr;
  ThrottleResult throttle = state.throttle.check(ip, me.user_name);
  if (throttle.blocked) throw_too_many_requests(res, throttle);

  std::string target;
  try {
    const JsonBody body = JsonBody::parse(req.body);
    target = body.text("user_name");
    if (target.empty()) target = me.user_name;
    std::string new_password = body.text("new_password");
    if (new_password.empty()) throw AppError(err::kBadJson, "new_password 不能为空");

    if (target != me.user_name) {
      if (me.role != kRoleAdmin) throw AppError(err::kForbidden, "需要管理员权限");
      state.user_service->reset_password(target, new_password);
      state.sessions.revoke_user(target, std::string());
    } else {
      const std::string token = get_cookie(req, kSessionCookieName);
      OwnPasswordChange own(state.sessions, token);
      if (me.must_change_password) {
        state.user_service->complete_forced_change(me.user_name, new_password, own.expect());
      } else {
        std::string old_password = body.text("old_password");
        if (old_password.empty()) throw AppError(err::kOldPasswordRequired, "请输入原密码");
        state.user_service->change_password(me.user_name, old_password, new_password, own.expect());
      }
      // The calling session stays, bound to the password it has just set.
      state.sessions.revoke_user(target, token);
      own.adopt();
    }
    send_json(res, nlohmann::json{{"ok", true}, {"user_name", target}}, kStatusOk);
    state.throttle.reset(ip, me.user_name);
  } catch (const AppError& e) {
    // A refusal among the password checks checked nothing, so nothing counts.
    if (e.is(err::kBusy)) throw;
    // An administrator's failing reset of another account is not a guess at
    // the caller's own password, so only one's own attempts count.
    if (target.empty() || target == me.user_name) state.throttle.record_failure(ip, me.user_name);
    throw;
  }
}

}  // namespace norvane
