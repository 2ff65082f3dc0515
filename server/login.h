// Password sign-in and sign-out of the web client, the refusal of a
// throttled request and the admission of the routes that check or hash
// passwords.
//
// A sign-in reads its body (400), asks the login throttle
// (server/login_throttle.h, 429) and the account's stored lock-out, which
// holds for every client (423), all before any password is checked; then
// the user service checks the password, the outcome is counted, and the
// session is created: the throttle's mutex and the session store's are each
// taken inside one call and released again, so they are never held together
// nor across the database.
//
// A blocked sign-in writes its "login_blocked" row only for the first
// refusal of a block (with the number of earlier refusals the throttle has
// not yet reported), so a flood of refused attempts adds a row per block,
// not per request. The routes that check or hash passwords give every
// answer that needs no password computation before they wait, on a worker,
// as soon as the body is in (their checks before the wait,
// password_admission): the same answers whether the password checks are
// busy or idle, each counted and recorded as the route counts it. A
// sign-in that names no account (the empty name, a name no account can
// have, any other) or posts an empty password (no account's password is
// empty) is answered in full there: the user service refuses it with no
// computation, 401 "用户名或密码错误", counted by the throttle (the empty
// name against the address alone) and by the account's failure count when
// there is one, and recorded as "login_failed" (with the actor "anonymous"
// for the empty name), like any wrong password. So such sign-ins, however
// many, take no place among the password checks. Only a request those
// checks let through waits for a place among the password checks
// (ledger/password.h), parked without a worker, and its handler then runs
// every check again (the throttle and the account may have changed
// meanwhile) before the computation. The checks are shared by
// request_holder: a sign-in waits in its client address's name, whatever
// user name it posts, a signed-in request in its account's. A request
// refused a place (the queue is full and no waiting place may be taken,
// another client took its waiting place, its client already waits in all
// but one, or its wait ran out) is answered 503 "busy" with Retry-After and
// is neither counted nor recorded: no password was checked.
#ifndef NORVANE_SERVER_LOGIN_H_
#define NORVANE_SERVER_LOGIN_H_

#include <functional>
#include <string>

#include "server/http_server.h"
#include "server/http_types.h"

#include "core/audit.h"
#include "core/db.h"
#include "server/login_throttle.h"
#include "server/session_store.h"

namespace norvane {

struct ServerState;

// Adds Retry-After (at least 1) and throws AppError "too_many_requests"
// "失败次数过多，请 N 秒后重试", which the exception hook answers with 429.
[[noreturn]] void throw_too_many_requests(HttpResponse& res, const ThrottleResult& result);

// What a caller refused a place among the password checks is told to wait.
inline constexpr int kPasswordBusyRetryAfterSeconds = 1;

// The checks of a password route that need no password computation: each
// refuses by throwing, as the route's handler does, or answers in full and
// returns true; false lets the request wait for its computation.
using PasswordRouteChecks = std::function<bool(const HttpRequest&, HttpResponse&)>;

// The admission of a route that checks or hashes passwords: `checks` run
// once the body is in, before the request waits; a request they let
// through waits for one place of password_places for its holder, which it
// holds from then on, while it waits for a worker and while its handler
// runs; refused: Retry-After kPasswordBusyRetryAfterSeconds and AppError
// "busy" with `message` (a sign-in's kPasswordBusyMessage,
// kPlacesBusyMessage for the others).
HttpServer::Admission password_admission(const char* message, PasswordRouteChecks checks);

// POST "/api/session/login" {"username", "password"}: 200 {"user": user JSON}
// with the session cookie; audit rows "login", "login_failed",
// "login_blocked".
void handle_login(ServerState& state, const HttpRequest& req, HttpResponse& res);
// The sign-in's checks before its wait: the body, the throttle and the
// account's lock-out, answered and recorded as handle_login answers them;
// a sign-in of a name without an account or with an empty password is
// answered in full (true).
bool check_login(ServerState& state, const HttpRequest& req, HttpResponse& res);

// POST "/api/session/logout": ends the cookie's session (if any), clears the
// cookie, 200 {"ok": true}. Never fails for a missing or unknown session.
void handle_logout(SessionStore& sessions, const HttpRequest& req, HttpResponse& res);

}  // namespace norvane

#endif  // NORVANE_SERVER_LOGIN_H_
