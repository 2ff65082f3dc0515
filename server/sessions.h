// The sessions of signed-in browsers as requests meet them: the "sid"
// cookie, the look-up of a request's session in the session store
// (server/session_store.h), the signed-in account it stands for, and the
// local sign-in of the page served by this server.
//
// A browser carries its token in the cookie "sid". Each session also keeps a
// short fingerprint of its account's password hash at sign-in: once the
// account's password changes by any road (the console, a restore), the
// session no longer counts.
//
// Locks: only the session store's own, taken and released inside each of
// its calls; the account reads go to the database with no lock of ours held.
#ifndef NORVANE_SERVER_SESSIONS_H_
#define NORVANE_SERVER_SESSIONS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "server/http_types.h"

#include "ledger/user.h"
#include "server/session_store.h"

namespace norvane {

struct ServerState;
class UserService;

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

// The user name of the request's live session (refreshed by this call), the
// author a write records. Throws AppError "unauthorized" "未登录或会话已过期"
// when the session ended after the gate let the request in (a sign-out or a
// restore in between), so that no write goes in without its author.
std::string session_user(SessionStore& sessions, const HttpRequest& req);

// The signed-in account, read afresh. Throws AppError "unauthorized" "未登录或
// 会话已过期" without a live session (or when the account's password changed
// since the sign-in), "unauthorized" "账号已不存在，请重新登录" when the
// account is gone; other failures of the account read pass through.
User require_user(SessionStore& sessions, const UserService& users, const HttpRequest& req);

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
