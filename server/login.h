// Password sign-in and sign-out of the web client and the refusal of a
// throttled request.
//
// A sign-in asks the login throttle (server/login_throttle.h) first (429),
// then the user service, whose stored lock-out holds for every client (423),
// then counts the outcome, and finally creates the session: the throttle's
// mutex and the session store's are each taken inside one call and released
// again, so they are never held together nor across the database.
//
// A blocked sign-in writes its "login_blocked" row only for the first
// refusal of a block (with the number of earlier refusals the throttle has
// not yet reported), so a flood of refused attempts adds a row per block,
// not per request. The routes that check or hash passwords wait for a place
// among the password checks (ledger/password.h) before their handler runs,
// parked without a worker: the checks are shared by request_holder, which
// for a sign-in is its client address. A request refused a place (its
// client holds too many, another client took its waiting place, or its wait
// ran out) is answered 503 "busy" with Retry-After and is neither counted
// nor recorded: no password was checked.
#ifndef NORVANE_SERVER_LOGIN_H_
#define NORVANE_SERVER_LOGIN_H_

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

// The admission of a route that checks or hashes passwords: one place of
// password_places for the request's holder, held while its handler runs;
// refused: Retry-After kPasswordBusyRetryAfterSeconds and AppError "busy"
// with `message` (a sign-in's kPasswordBusyMessage, kPlacesBusyMessage for
// the others).
HttpServer::Admission password_admission(const char* message);

// POST "/api/session/login" {"username", "password"}: 200 {"user": user JSON}
// with the session cookie; audit rows "login", "login_failed",
// "login_blocked".
void handle_login(ServerState& state, const HttpRequest& req, HttpResponse& res);

// POST "/api/session/logout": ends the cookie's session (if any), clears the
// cookie, 200 {"ok": true}. Never fails for a missing or unknown session.
void handle_logout(SessionStore& sessions, const HttpRequest& req, HttpResponse& res);

}  // namespace norvane

#endif  // NORVANE_SERVER_LOGIN_H_
