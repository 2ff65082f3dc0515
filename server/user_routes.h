// The HTTP face of the user accounts: administrators list, create, edit and
// delete accounts; every signed-in user changes their own password, forced
// or not, and administrators reset other accounts' passwords.
//
// The account rules belong to UserService; these handlers read the request,
// call one service operation and then see to what lies outside the database:
// ending the sessions a change invalidates and the login throttle on password
// checks. All sit behind the request gate and first read the caller's
// account again (require_user, require_admin; server/gate.h); only the
// password route is open to an account that must change its password.
#ifndef NORVANE_SERVER_USER_ROUTES_H_
#define NORVANE_SERVER_USER_ROUTES_H_

#include "server/http_types.h"

namespace norvane {

struct ServerState;

// GET "/api/users" (administrator): 200 {"items": [user JSON, ...]} by name.
void handle_list_users(ServerState& state, const HttpRequest& req, HttpResponse& res);

// POST "/api/users" (administrator) {"user_name", "password", "display_name",
// "role" (default "user")}: 201 {"user": user JSON}.
void handle_create_user(ServerState& state, const HttpRequest& req, HttpResponse& res);
// Its checks before the wait (password_admission, server/login.h): the
// caller's rights, the body and every refusal of the new account but one
// that a creation racing it causes; false.
bool check_create_user(ServerState& state, const HttpRequest& req, HttpResponse& res);

// PUT "/api/users" (administrator) {"user_name", "display_name", "role"
// (default "user")}: 200 {"user": user JSON}. Sessions go on.
void handle_update_user(ServerState& state, const HttpRequest& req, HttpResponse& res);

// DELETE "/api/users?name=..." (administrator): 200 {"ok": true}; every
// session of the deleted account ends.
void handle_delete_user(ServerState& state, const HttpRequest& req, HttpResponse& res);

// POST "/api/users/password" {"user_name" (optional), "new_password",
// "old_password"}: 200 {"ok": true, "user_name": the account changed}.
// One's own change needs the old password unless the account must change
// it; it keeps the calling session and ends the user's others. No request of
// the calling session is refused on account of the change, not even one
// that meets it as it commits (the gate judges the session both as it found
// it and as the store holds it after reading the account: session_account,
// server/sessions.h). A change that fails before it commits leaves the
// session on the old password; one that has committed stands (the service
// fails nothing after its commit): the calling session is on the new
// password alone, the user's others have ended, and the answer is 200.
// Naming another account is an administrator's reset, which ends all of
// that account's sessions. Throttled like a sign-in by client address and
// the caller's name; a failed own change counts as a failure.
//
// One account's changes (own, forced, or a reset of it) run one after
// another, whoever sends them: each holds the account's turn
// (ServerState::password_turns, server/account_turns.h) from its
// checks after the wait, through the service's call, to the sessions it
// keeps and ends. So the sessions follow the commits in their order, and a
// change that waited for its turn is judged against the password the one
// before it set: the same own change sent twice through one session (a
// double click, two tabs) is answered 200 once and then "原密码错误" (or,
// for a forced change, "请输入原密码"), and the session stays signed in.
// An own change whose session another change or a reset ended meanwhile is
// refused 401 "未登录或会话已过期" and changes nothing. A change waits for
// the turn inside the place its admission gave it among the password checks
// (password_admission, server/login.h), and the change in its turn computes
// in its own place (SharedPlaces::HeldHere), so a waiting change never holds
// up the one in its turn; the places let at most kMaxConcurrentHashes
// changes into this handler at once.
void handle_change_password(ServerState& state, const HttpRequest& req, HttpResponse& res);
// Its checks before the wait (password_admission, server/login.h): the
// caller's account, the throttle, the body, the right to name another
// account, the old password's presence, and the new password of a forced
// change or a reset, answered and counted as the handler does; false. An
// own change's new password is judged after the wait, once its old password
// has verified, so that a request wrong in both is told of the old one.
bool check_change_password(ServerState& state, const HttpRequest& req, HttpResponse& res);

}  // namespace norvane

#endif  // NORVANE_SERVER_USER_ROUTES_H_
