// Sessions of signed-in browsers, the random tokens behind them, and the
// local sign-in of the page served by this server.
//
// A token is 24 lowercase hexadecimal digits, each from its own draw of the
// system's random device. The same function makes the server's local sign-in
// token at start, and the first 16 digits of another token name the server
// in the heartbeat row.
//
// A browser carries its token in the cookie "sid". The session table
// (ServerState::sessions, guarded by ServerState::sessions_mutex) is keyed by
// the SHA-256 digest of the token, never by the token itself, and so is
// "sessions.json" in the data directory: whoever reads the file cannot sign
// in with it. A session is live while it was used within the last 12 hours;
// every lookup of a live session refreshes it in memory only, a stale one is
// dropped when it is presented or when a session is created. An account
// keeps at most kMaxSessionsPerAccount sessions: a new one beyond them ends
// the oldest by creation order, so the newest kMaxSessionsPerAccount always
// survive however close together they were made. Each session also keeps a short fingerprint
// of its account's password hash at sign-in: once the account's password
// changes by any road (the console, a restore), the session no longer counts.
//
// The file is written whole (temporary file, then rename; mode 0600) on
// creation, sign-out, a revocation that removed something and a restore, and
// read once at start. Failures to write it are not reported: the table in
// memory stays right.
//
// Locks: sessions_mutex is held for every touch of the table and through the
// writing of the file; no other lock is taken under it and the database is
// never called while it is held.
#ifndef NORVANE_SERVER_SESSIONS_H_
#define NORVANE_SERVER_SESSIONS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "server/http_types.h"

#include "ledger/user.h"

namespace norvane {

struct ServerState;

inline constexpr std::size_t kTokenLength = 24;
// A session unused for longer than this is stale (12 hours).
inline constexpr int64_t kSessionIdleSeconds = 43200;
inline constexpr std::size_t kMaxSessionsPerAccount = 20;
inline constexpr char kSessionCookieName[] = "sid";
inline constexpr char kSessionsFileName[] = "sessions.json";

// The value of the session table.
struct Session {
  std::string user;                  // the account's user name
  int64_t last_seen = 0;             // seconds since 1970-01-01 UTC of the last use
  std::string password_fingerprint;  // password_fingerprint() of the account at sign-in
  // Creation order: above every session in the table when it was made; 0 for
  // a session read from a file written before the order was kept.
  int64_t created_seq = 0;
};

// The refusal of a request without a live session.
inline constexpr char kNoSessionMessage[] = "未登录或会话已过期";

// Throws std::system_error when the random device fails.
std::string random_hex_token();

// The key of a token in the session table and in "sessions.json".
std::string session_key(const std::string& token);

// The short fingerprint of an encoded password hash that a session keeps.
std::string password_fingerprint(const std::string& password_hash);

// Adds a session of the account (with last_seen = now, the fingerprint of
// its password hash as given and the next creation order), drops the stale
// sessions and the account's oldest ones beyond kMaxSessionsPerAccount,
// saves the file and returns the new token.
std::string create_session(ServerState& state, const User& account);

// The live session of the request's "sid" cookie (refreshed by this call),
// or nothing; a stale one is erased.
std::optional<Session> find_session(ServerState& state, const HttpRequest& req);

// The user name of the request's live session (refreshed by this call), the
// author a write records. Throws AppError "unauthorized" "未登录或会话已过期"
// when the session ended after the gate let the request in (a sign-out or a
// restore in between), so that no write goes in without its author.
std::string session_user(ServerState& state, const HttpRequest& req);

// The signed-in account, read afresh. Throws AppError "unauthorized" "未登录或
// 会话已过期" without a live session (or when the account's password changed
// since the sign-in), "unauthorized" "账号已不存在，请重新登录" when the
// account is gone; other failures of the account read pass through.
User require_user(ServerState& state, const HttpRequest& req);

// As require_user, and the role must be "admin", else AppError "forbidden"
// "需要管理员权限".
User require_admin(ServerState& state, const HttpRequest& req);

// Ends every session of the user except the one of keep_token ("" keeps
// none); saves the file when something was removed.
void revoke_user_sessions(ServerState& state, const std::string& user_name, const std::string& keep_token);

// Gives the session of the token a new password fingerprint (after its own
// password change) and saves the file; nothing when the token has no session.
void refresh_session_fingerprint(ServerState& state, const std::string& token, const std::string& fingerprint);

// Ends every session (after a restore) and saves the file.
void end_all_sessions(ServerState& state);

// Ends the session of the token, if any, and saves the file either way.
void end_session(ServerState& state, const std::string& token);

// The value of the named cookie in the request's first Cookie header, or "".
std::string get_cookie(const HttpRequest& req, const std::string& name);

// Set-Cookie "sid=<token>; Path=/; HttpOnly; SameSite=Lax; Max-Age=43200".
void set_session_cookie(HttpResponse& res, const std::string& token);
// Set-Cookie "sid=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0".
void clear_session_cookie(HttpResponse& res);

// Writes "sessions.json" from the live sessions; the caller holds
// sessions_mutex.
void save_sessions(ServerState& state);

// Reads "sessions.json" into the table, once at start; anything unreadable
// means no sessions.
void load_sessions(ServerState& state);

// POST "/api/session/local": a loopback client that posts the server's local
// token ({"token": ...}) gets a session of the local account and
// 200 {"user": user JSON}; a page whose cookie names a live session of the
// local account (with its current password) keeps that session instead.
void handle_local_session(ServerState& state, const HttpRequest& req, HttpResponse& res);

}  // namespace norvane

#endif  // NORVANE_SERVER_SESSIONS_H_
