// The server-wide hooks around every request: the request gate before
// routing, the security headers after every answer, and the JSON body of
// answers that no route wrote.
//
// The gate is the whole access policy in one place; who may call a route is
// the route's Access (server/access.h), which the transport hands it with
// the request. In this order it refuses a Host header the server does not
// answer to (421 "bad_host"), in network mode a client outside loopback
// (all of 127.0.0.0/8 and ::1) and the private IPv4 ranges (403
// "forbidden_source"; an IPv4 address seen as ::ffff:a.b.c.d counts as
// a.b.c.d), lets the public routes through, demands
// "X-Requested-With: Norvane" on every other call but a GET (403 "csrf"; a
// HEAD and the sign-in routes included), lets the sign-in routes through and
// the local sign-in only from the loopback client (403 "forbidden"
// "本地会话只能从本机建立"), and then demands a live session (401
// "unauthorized" "未登录或会话已过期") of an existing account (401
// "unauthorized" "账号不存在") whose password has not changed since the
// sign-in but through this session (401 "unauthorized" "未登录或会话已过期";
// server/sessions.h), keeps an account that
// must change its password away from all but the routes open to it (403
// "must_change_password"), and keeps all but administrators away from the
// administrators' routes (403 "forbidden" "需要管理员权限"). A request whose
// path no route matches is treated as a signed-in route under "/api/" and as
// a public one elsewhere.
//
// The account the gate read is the request's caller (HttpRequest::caller).
// Most handlers work with it as the gate found it. The handlers that act on
// the account itself (the bootstrap, the password change and every
// administrator's route) read it again through require_user or
// require_admin, so that a role changed since the gate ran counts at once:
// require_admin checks the role of the account as read then and nothing
// else, so a password change forced (or a password changed) in between is
// left to the gate, which refuses the next request. An account removed in
// between (the console's restore replaces the accounts under a running
// server) is answered there with 401 "unauthorized" "账号已不存在，请重新登录",
// the gate's own text for it being "账号不存在".
//
// The hooks run on the transport's worker threads (server/http_server.h),
// any number at once, and read only what is fixed after start, the session
// table (under its mutex) and the account (through the database's readers).
// The post-routing and error hooks also run on the event loop for the
// transport's own refusals, so both swallow every exception and never block.
#ifndef NORVANE_SERVER_GATE_H_
#define NORVANE_SERVER_GATE_H_

#include <string>

#include "ledger/user.h"
#include "server/http_server.h"
#include "server/http_types.h"

namespace norvane {

struct ServerState;

// The Content-Security-Policy of HTML answers; frame-ancestors keeps the
// page out of every other site's frames.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; connect-src 'self' https: http:; img-src 'self' data:; style-src 'self'; "
    "frame-ancestors 'none'";

// The request gate, run before routing. Handled means it has written the
// answer (the JSON error body, the connection closed after it when the
// request's body was left unread) and routing stops. Failures other than its
// own refusals (a busy database, say) are answered as the exception hook
// answers them.
// A request it lets through to a route that needs a session carries the
// account in req.caller.
HttpServer::HandlerResponse check_request(ServerState& state, HttpRequest& req, HttpResponse& res);

// The account the gate admitted the request for. Only a route whose access
// needs a session has one; on any other request this throws AppError
// "unauthorized" "未登录或会话已过期", so a handler that asks for a caller
// on a route without one refuses rather than serves.
const User& caller_of(const HttpRequest& req);

// The caller's account as the database holds it now (caller_of, then read
// again). An account that is gone answers AppError "unauthorized"
// "账号已不存在，请重新登录"; every other failure of the read passes through.
User require_user(ServerState& state, const HttpRequest& req);

// As require_user, and the account read must have the role "admin", else
// AppError "forbidden" "需要管理员权限"; nothing else of it is checked.
User require_admin(ServerState& state, const HttpRequest& req);

// The Host test: "127.0.0.1", "localhost" and "::1" always; in network mode
// also the bind host, the computer name and the allowed host names. Letter
// case does not matter; a port (and the brackets of an IPv6 literal) is
// dropped; nothing else is normalised.
bool is_allowed_host(const ServerState& state, const std::string& host_header);

// Exactly "127.0.0.1", "::1" or "::ffff:127.0.0.1": the client of this
// computer that the local sign-in trusts and that neither the login
// throttle nor the per-address connection cap counts. The browser and the
// desktop program reach the server there; another address of 127.0.0.0/8 is
// this computer as well, but nothing needs it, so it gets no such trust.
bool is_loopback_address(const std::string& address);

// Any source on this computer's loopback: "::1" and every dotted IPv4
// address of 127.0.0.0/8, also in the form ::ffff:a.b.c.d. The network
// mode serves such a source like a private one. (A packet from another host
// never carries such a source address: the system drops it on arrival.)
bool is_loopback_source(const std::string& address);

// A dotted IPv4 address (four fields of digits, each at most 255, leading
// zeros allowed) in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool is_private_ipv4(const std::string& address);

// The IPv4 text of an IPv4-mapped IPv6 address ("::ffff:10.0.0.5" gives
// "10.0.0.5", letter case ignored); any other text unchanged.
std::string unmap_ipv4_address(const std::string& address);

// Post-routing hook: X-Content-Type-Options "nosniff" and Referrer-Policy
// "no-referrer" on every answer, and Content-Security-Policy and
// X-Frame-Options "DENY" (for browsers without frame-ancestors) on an answer
// whose Content-Type begins with "text/html".
void add_security_headers(const HttpRequest& req, HttpResponse& res);

// Error hook: a 404 without a body (no route matched, or a handler set 404
// and nothing else) becomes the JSON error "not_found" "接口不存在"; every
// other answer is left alone.
void not_found_to_json(const HttpRequest& req, HttpResponse& res);

}  // namespace norvane

#endif  // NORVANE_SERVER_GATE_H_
