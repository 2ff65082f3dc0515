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
// fails (destroyed without adopt), which it can only before it commits: the
// service's call returns normally once the change has committed. So none of
// its requests meets the account with a password the session does not yet
// accept.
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

// The body of an account creation, read by its administrator.
struct AccountRequest {
  std::string role;
  std::string display_name;
  std::string password;
  std::string user_name;
};

AccountRequest account_request(ServerState& state, const HttpRequest& req) {
  require_admin(state, req);
  const JsonBody body = JsonBody::parse(req.body);
  AccountRequest account;
  account.role = body.text("role", std::string(kRoleUser));
  account.display_name = body.text("display_name");
  account.password = body.text("password");
  account.user_name = body.text("user_name");
  return account;
}

// A password change as far as it goes without a password computation.
struct PasswordChange {
  User me;
  std::string target;  // "" while the body is unread
  std::string new_password;
  std::string old_password;

  bool own() const { return target == me.user_name; }
};

// Runs a step of a password change; a refusal it throws counts as a failure
// of the caller (address and name) unless it is an administrator's of
// another account, which guesses nothing of the caller's own password, or a
// refusal among the password checks, which checked nothing.
template <typename Step>
void counting_failures(ServerState& state, const std::string& ip, const PasswordChange& change, Step step) {
  try {
    step();
  } catch (const AppError& e) {
    if (e.is(err::kBusy)) throw;
    if (change.target.empty() || change.own()) state.throttle.record_failure(ip, change.me.user_name);
    throw;
  }
}

// The account a change names, whose turn it takes: read from a body its
// checks before the wait found sound, and checked again in the turn.
std::string change_target(const HttpRequest& req) {
  std::string target = JsonBody::parse(req.body).text("user_name");
  return target.empty() && req.caller ? req.caller->user_name : target;
}

// Every check of a password change that needs no password computation, in
// the order of the route's answers: the caller's account (401), the
// throttle (429), the body (400), the caller's right to name the target
// (403) and what the service refuses before it hashes; throws the refusal,
// counted as the route counts it.
PasswordChange checked_change(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  PasswordChange change;
  change.me = require_user(state, req);
  const std::string& ip = req.remote_addr;
  ThrottleResult throttle = state.throttle.check(ip, change.me.user_name);
  if (throttle.blocked) throw_too_many_requests(res, throttle);

  counting_failures(state, ip, change, [&] {
    const JsonBody body = JsonBody::parse(req.body);
    change.target = body.text("user_name");
    if (change.target.empty()) change.target = change.me.user_name;
    change.new_password = body.text("new_password");
    if (change.new_password.empty()) throw AppError(err::kBadJson, "new_password 不能为空");
    if (!change.own()) {
      if (change.me.role != kRoleAdmin) throw AppError(err::kForbidden, "需要管理员权限");
      state.user_service->check_reset(change.target, change.new_password);
    } else if (change.me.must_change_password) {
      validate_password(change.new_password);
    } else {
      change.old_password = body.text("old_password");
      if (change.old_password.empty()) throw AppError(err::kOldPasswordRequired, "请输入原密码");
      // The new password is judged only once the old one has verified,
      // which takes a computation: it waits for that.
    }
  });
  return change;
}

}  // namespace

void handle_list_users(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  require_admin(state, req);
  nlohmann::json items = nlohmann::json::array();
  for (const auto& user : state.user_service->list()) items.push_back(user_to_json(user));
  send_json(res, nlohmann::json{{"items", std::move(items)}}, kStatusOk);
}

void handle_create_user(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  AccountRequest account = account_request(state, req);
  User created = state.user_service->create(std::move(account.user_name), std::move(account.password),
                                            std::move(account.display_name), std::move(account.role));
  send_json(res, nlohmann::json{{"user", user_to_json(created)}}, kStatusCreated);
}

bool check_create_user(ServerState& state, const HttpRequest& req, HttpResponse&) {
  AccountRequest account = account_request(state, req);
  state.user_service->check_new_account(account.user_name, account.password, std::move(account.display_name),
                                        std::move(account.role));
  return false;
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
  // From the service's call to the sessions it keeps and ends, the change
  // runs in its account's turn: the sessions then follow the commits in
  // their order, and a later change is judged against the password an
  // earlier one has set.
  const AccountTurns::Turn turn(state.password_turns, change_target(req));
  // Again in the turn: the caller's account and the throttle may have
  // changed while the request waited for its place and for the turn.
  const PasswordChange change = checked_change(state, req, res);
  const User& me = change.me;
  const std::string& ip = req.remote_addr;
  const std::string token = get_cookie(req, kSessionCookieName);
  // A change of the account through another session, or a reset, may have
  // ended the calling session meanwhile.
  if (change.own() && !state.sessions.find(token)) throw AppError(err::kUnauthorized, kNoSessionMessage);
  counting_failures(state, ip, change, [&] {
    if (!change.own()) {
      state.user_service->reset_password(change.target, change.new_password);
      state.sessions.revoke_user(change.target, std::string());
    } else {
      OwnPasswordChange own(state.sessions, token);
      if (me.must_change_password) {
        state.user_service->complete_forced_change(me.user_name, change.new_password, own.expect());
      } else {
        state.user_service->change_password(me.user_name, change.old_password, change.new_password, own.expect());
      }
      // Committed: the calling session takes the password it has just set
      // before anything else can fail, then the user's others end.
      own.adopt();
      state.sessions.revoke_user(change.target, token);
    }
    send_json(res, nlohmann::json{{"ok", true}, {"user_name", change.target}}, kStatusOk);
    state.throttle.reset(ip, me.user_name);
  });
}

bool check_change_password(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  checked_change(state, req, res);
  return false;
}

}  // namespace norvane
