// The route table and the registration of the hooks.
//
// A route joins the table as one row, in its place in the order of the HTTP
// interface: method, pattern, and a lambda that hands the request to its
// handler with what the handler needs from the state.
#include "server/routes.h"

#include <functional>

#include "server/bootstrap_routes.h"
#include "server/font_routes.h"
#include "server/gate.h"
#include "server/http_util.h"
#include "server/server_state.h"

namespace norvane {

namespace {

using Request = httplib::Request;
using Response = httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

enum class Method { kGet, kPost, kPut, kDelete };

struct Route {
  Method method;
  const char* pattern;
  httplib::Server::Handler handler;
};

void add_route(httplib::Server& server, const Route& route) {
  switch (route.method) {
    case Method::kGet:
      server.Get(route.pattern, route.handler);
      break;
    case Method::kPost:
      server.Post(route.pattern, route.handler);
      break;
    case Method::kPut:
      server.Put(route.pattern, route.handler);
      break;
    case Method::kDelete:
      server.Delete(route.pattern, route.handler);
      break;
  }
}

// Before routing: the body framing rules come first; the request gate
// (check_request) follows them here once it exists. An answer given before
// routing leaves the request's body unread, so the gate must pass its
// answers through close_if_body_unread.
HandlerResponse before_routing(ServerState& state, const Request& req, Response& res) {
  if (enforce_body_framing(req, res)) return HandlerResponse::Handled;
  return HandlerResponse::Unhandled;
}

}  // namespace

void register_routes(ServerState& state, int64_t schema_version) {
  ServerState* s = &state;
  const Route routes[] = {
      {Method::kGet, "/api/health",
       [s, schema_version](const Request& req, Response& res) { handle_health(*s, schema_version, req, res); }},
      {Method::kGet, "/fonts/([A-Za-z0-9._-]+)",
       [s](const Request& req, Response& res) { serve_font(*s, req, res); }},
  };
  for (const auto& route : routes) add_route(state.server, route);
  register_hooks(state.server, state);
}

void register_hooks(httplib::Server& server, ServerState& state) {
  ServerState* s = &state;
  server.set_pre_routing_handler([s](const Request& req, Response& res) { return before_routing(*s, req, res); });
  server.set_post_routing_handler(add_security_headers);
  server.set_error_handler(httplib::Server::Handler(not_found_to_json));
  server.set_exception_handler(exception_to_json);
}

}  // namespace norvane
