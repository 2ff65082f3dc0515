// The sessions of signed-in browsers as requests meet them: the "sid"
// cookie, the look-up of a request's session in the session store
// (server/session_store.h) and the local sign-in of the page served by this
// server. The request gate alone looks a request's session up
// (server/gate.h) and hands its account to the handler.
//
// A browser carries its token in the cookie "sid". Each session also keeps a
// short fingerprint of its account's password hash at sign-in: once the
// account's password changes by any road (the console, a restore), the
// session no longer counts. A change made through the session itself moves
// it to the new password without a moment in which it counts for neither
// (SessionStore::expect_fingerprint).
//
// Locks: only the session store's own, taken and released inside each of
// its calls; the account reads go to the database with no lock of ours held.
#ifndef NORVANE_SERVER_SESSIONS_H_
#define NORVANE_SERVER_SESSIONS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "server/http_types.h"

#include "ledger/user.h"
#include "server/session_store.h"

namespace norvane {

struct ServerState;

inline constexpr char kSessionCookieName[] = "sid";

// The refusal of a request without a live session.
inline constexpr char kNoSessionMessage[] = "未登录或会话已过期";

// The short fingerprint of an encoded password hash that a session keeps.
std::string password_fingerprint(const std::string& password_hash);

// A new session of the account with the fingerprint of its password hash as
// given (SessionStore::create); returns its token.
std::string create_session(SessionStore& sessions, const User& account);

// The live session of the request's "sid" cookie (refreshed by this call),
// or nothing; a stale one is erased.
std::optional<Session> find_session(SessionStore& sessions, const HttpRequest& req);

// Reads an account by its user name (the request gate's UserService::get).
using AccountReader = std::function<User(const std::string& user_name)>;

// The account of the request's live session, read through `read_account`
// once the session is found, when the session counts for the account as
// read (its password hash); nothing when there is no live session or it
// does not count. Whatever the read throws passes through. The session
// counts as it was found, or else as the store holds it after the read: a
// change of the password through this very session that commits between
// the find and the read leaves the copy found without the new password,
// which the store expected before the commit; one that commits and is
// adopted after the read leaves the store without the old password, which
// the copy still accepts. (A change through another session, or an
// administrator's reset, ends this session anyway. Changes through this
// very session run one at a time, each adopted before the next begins
// (handle_change_password, server/user_routes.h), so the session ends up on
// the password committed last. Only two of them committing between one
// request's two reads could refuse that request, and the second starts its
// password computation, a tenth of a second or more, only once the first
// has been adopted, while the reads take microseconds.)
std::optional<User> session_account(SessionStore& sessions, const HttpRequest& req, const AccountReader& read_account);

// The value of the named cookie in the request's first Cookie header, or "".
std::string get_cookie(const HttpRequest& req, const std::string& name);

// Set-Cookie "sid=<token>; Path=/; HttpOnly; SameSite=Lax; Max-Age=43200".
void set_session_cookie(HttpResponse& res, const std::string& token);
// Set-Cookie "sid=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0".
void clear_session_cookie(HttpResponse& res);

// POST "/api/session/local": a loopback client that posts the server's local
// token ({"token": ...}) gets a session of the local account and
// 200 {"user": user JSON}; a page whose cookie names a live session of the
// local account (with its current password) keeps that session instead.
void handle_local_session(ServerState& state, const HttpRequest& req, HttpResponse& res);

}  // namespace norvane

#endif  // NORVANE_SERVER_SESSIONS_H_
