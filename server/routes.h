// The HTTP interface of the server as one table: every route with its
// method, whole-path pattern (ECMAScript regular expression, matched
// against the path without the query) and largest body (64 KiB of JSON; the
// workbook import 8 MiB; the logo upload the largest logo file and 64 KiB
// more, 2112 KiB), in registration order, and the four server-wide hooks.
// The transport tries the routes of a method in that order and the first
// whose pattern matches the whole path answers; a HEAD request is tried
// against the GET routes; a path that matches nothing gets the error hook's
// JSON 404.
//
// Hooks: before routing the body framing rules (server/http_util.h) and the
// request gate, which the server object is built with (request_gate: the
// transport serves nothing without it); registered after the routes, in this
// order, the security headers after routing, the JSON body of unanswered
// errors and the exception hook. With them the transport's settings: the
// body limit of unrouted requests, loopback clients free of the per-address
// connection cap, the worker count.
//
// Each handler is a small function object holding the ServerState pointer
// (and, for the health, version and bootstrap routes, the schema version
// read at start); everything is registered before the listener starts.
#ifndef NORVANE_SERVER_ROUTES_H_
#define NORVANE_SERVER_ROUTES_H_

#include <cstdint>

#include "server/http_server.h"

namespace norvane {

struct ServerState;

// The hook before routing of the server of `state`: the body framing rules,
// then the request gate (check_request). ServerState builds its server with
// it.
HttpServer::HookHandler request_gate(ServerState& state);

// Registers every route, then the hooks after routing, on state.server.
void register_routes(ServerState& state, int64_t schema_version);

// The hooks after routing and the transport's settings alone, on any server
// object; register_routes ends with it.
void register_hooks(HttpServer& server, ServerState& state);

}  // namespace norvane

#endif  // NORVANE_SERVER_ROUTES_H_
