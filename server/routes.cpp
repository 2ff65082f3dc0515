// The route table and the registration of the hooks.
//
// A route joins the table as one row, in its place in the order of the HTTP
// interface: method, pattern, who may call it (server/access.h; the request
// gate enforces it before the handler runs), and a lambda that hands the
// request to its handler with what the handler needs from the state and,
// where it acts as the caller the gate found, that caller (caller_of); the
// handlers that need the account as it is now read it again themselves
// (require_user, require_admin).
#include "server/routes.h"

#include <functional>
#include <utility>

#include "core/company.h"
#include "core/error.h"
#include "ledger/password.h"
#include "server/bootstrap_routes.h"
#include "server/company_routes.h"
#include "server/device_routes.h"
#include "server/font_routes.h"
#include "server/gate.h"
#include "server/heavy_limiter.h"
#include "server/http_util.h"
#include "server/login.h"
#include "server/maintenance_routes.h"
#include "server/print_routes.h"
#include "server/server_state.h"
#include "server/sessions.h"
#include "server/update_routes.h"
#include "server/user_routes.h"
#include "server/web_routes.h"
#include "server/workbook_routes.h"

namespace norvane {

namespace {

using Request = HttpRequest;
using Response = HttpResponse;
using HandlerResponse = HttpServer::HandlerResponse;

enum class Method { kGet, kPost, kPut, kDelete };

// Sign-ins, edits and the account routes must never be refused for other
// clients' uploads under way: the transport reads bodies of this size
// whatever those hold.
static_assert(kMaxJsonBodyBytes <= kMaxSmallBodyBytes);

// The logo upload: the largest logo file and a margin, so that a file a
// little too large still reaches the logo check and its own message
// ("logo_too_large"); beyond that the body is refused unread.
constexpr std::size_t kLogoUploadMaxBody = kLogoMaxBytes + kMaxJsonBodyBytes;

// A row of the table. Access has no default construction, so a row without
// one does not compile (checked below).
struct Route {
  Method method;
  const char* pattern;
  Access access;
  HttpServer::Handler handler;
  // The largest body the route takes: a small JSON body unless it says more.
  std::size_t max_body = kMaxJsonBodyBytes;
  // The places its handler waits for (heavy work, password checks); none
  // unless it says.
  HttpServer::Admission admission = {};
};

template <typename Row>
concept RowWithoutAccess = requires { Row{Method::kGet, "/", {}, HttpServer::Handler()}; };
static_assert(!RowWithoutAccess<Route>, "a route row must name its access");

void add_route(HttpServer& server, const Route& route) {
  switch (route.method) {
    case Method::kGet:
      server.Get(route.pattern, route.access, route.handler, route.max_body, route.admission);
      break;
    case Method::kPost:
      server.Post(route.pattern, route.access, route.handler, route.max_body, route.admission);
      break;
    case Method::kPut:
      server.Put(route.pattern, route.access, route.handler, route.max_body, route.admission);
      break;
    case Method::kDelete:
      server.Delete(route.pattern, route.access, route.handler, route.max_body, route.admission);
      break;
  }
}

}  // namespace

HttpServer::HookHandler request_gate(ServerState& state) {
  // An answer given before routing leaves the request's body unread, so the
  // gate passes its answers through close_if_body_unread.
  return [s = &state](Request& req, Response& res) {
    if (enforce_body_framing(req, res)) return HandlerResponse::Handled;
    return check_request(*s, req, res);
  };
}

void register_routes(ServerState& state, int64_t schema_version) {
  ServerState* s = &state;
  // Made once here rather than on every request for the page.
  state.index_page = built_in_index_page(state.config);
  // The heavy routes share one set of places; the light ones never meet
  // it. Its places are shared by account (every heavy route needs a
  // session, whose account the gate found; the client address stands in for
  // a request without one), and the administrator's upkeep goes before the
  // waiting bulk work.
  auto heavy = [s](std::size_t units = 1) { return heavy_admission(*s->heavy_limiter, units); };
  const HttpServer::Admission upkeep = heavy_admission(*s->heavy_limiter, 1, PlaceTurn::kUrgent);
  // The routes that check or hash passwords (sign-in, password changes, new
  // accounts) give the answers that need no computation first, then wait for
  // a place among the password checks as the request's holder; the other
  // routes pay nothing for it. Only the sign-in's refusal speaks of sign-ins.
  auto password_checks = [s](const char* message, bool (*checks)(ServerState&, const Request&, Response&)) {
    return password_admission(message,
                              [s, checks](const Request& req, Response& res) { return checks(*s, req, res); });
  };
  const HttpServer::Admission sign_in = password_checks(kPasswordBusyMessage, check_login);
  const Route routes[] = {
      {Method::kGet, "/api/health", Access::kPublic,
       [s, schema_version](const Request& req, Response& res) { handle_health(*s, schema_version, req, res); }},
      {Method::kGet, "/api/version", Access::kSignedIn,
       [s, schema_version](const Request& req, Response& res) { handle_version(*s, schema_version, req, res); }},
      {Method::kPost, "/api/session/local", Access::kLocalSignIn,
       [s](const Request& req, Response& res) { handle_local_session(*s, req, res); }},
      {Method::kPost, "/api/session/login", Access::kSignIn,
       [s](const Request& req, Response& res) { handle_login(*s, req, res); }, kMaxJsonBodyBytes, sign_in},
      {Method::kPost, "/api/update/download", Access::kAdmin,
       [s](const Request& req, Response& res) { handle_update_download(*s, req, res); }},
      {Method::kGet, "/api/update/download", Access::kAdmin,
       [s](const Request& req, Response& res) { handle_update_download_status(*s, req, res); }},
      {Method::kPost, "/api/update/install", Access::kAdmin,
       [s](const Request& req, Response& res) { handle_update_install(*s, req, res); }},
      {Method::kGet, "/api/update/install-result", Access::kAdmin,
       [s](const Request& req, Response& res) { handle_install_result(*s, req, res); }},
      {Method::kPost, "/api/session/logout", Access::kSignIn, [s](const Request& req, Response& res) { handle_logout(s->sessions, req, res); }},
      {Method::kGet, "/api/bootstrap", Access::kForcedChangeOpen,
       [s, schema_version](const Request& req, Response& res) { handle_bootstrap(*s, schema_version, req, res); }},
      {Method::kGet, "/api/devices", Access::kSignedIn, [s](const Request& req, Response& res) { handle_list_devices(*s, req, res); }},
      {Method::kGet, "/api/devices/options", Access::kSignedIn,
       [s](const Request& req, Response& res) { handle_device_options(*s, req, res); }},
      {Method::kPost, "/api/devices/import", Access::kSignedIn,
       [s](const Request& req, Response& res) { handle_import_devices(*s, caller_of(req), req, res); },
       kMaxRequestBodyBytes, heavy(kImportUnits)},
      {Method::kGet, "/api/devices/template", Access::kSignedIn,
       [s](const Request& req, Response& res) { handle_device_template(*s, req, res); }, kMaxJsonBodyBytes, heavy()},
      {Method::kGet, "/api/devices/export", Access::kSignedIn,
       [s](const Request& req, Response& res) { handle_export_devices(*s, req, res); }, kMaxJsonBodyBytes, heavy()},
      {Method::kGet, "/api/fonts/coverage", Access::kSignedIn,
       [s](const Request& req, Response& res) { handle_font_coverage(*s, req, res); }},
      {Method::kGet, "/api/print/cards", Access::kSignedIn,
       [s](const Request& req, Response& res) { handle_print_cards(*s, req, res); }, kMaxJsonBodyBytes, heavy()},
      {Method::kGet, R"(/api/devices/(\d+))", Access::kSignedIn,
       [s](const Request& req, Response& res) { handle_get_device(*s, req, res); }},
      {Method::kPost, "/api/devices", Access::kSignedIn, [s](const Request& req, Response& res) { handle_create_device(*s, caller_of(req), req, res); }},
      {Method::kPut, R"(/api/devices/(\d+))", Access::kSignedIn,
       [s](const Request& req, Response& res) { handle_update_device(*s, caller_of(req), req, res); }},
      {Method::kPost, R"(/api/devices/(\d+)/force)", Access::kAdmin,
       [s](const Request& req, Response& res) { handle_force_update_device(*s, req, res); }},
      {Method::kDelete, R"(/api/devices/(\d+))", Access::kSignedIn,
       [s](const Request& req, Response& res) { handle_delete_device(*s, caller_of(req), req, res); }},
      {Method::kPost, "/api/devices/dedupe", Access::kAdmin,
       [s](const Request& req, Response& res) { handle_dedupe_devices(*s, req, res); }},
      {Method::kGet, "/api/users", Access::kAdmin, [s](const Request& req, Response& res) { handle_list_users(*s, req, res); }},
      {Method::kPost, "/api/users", Access::kAdmin,
       [s](const Request& req, Response& res) { handle_create_user(*s, req, res); }, kMaxJsonBodyBytes,
       password_checks(kPlacesBusyMessage, check_create_user)},
      {Method::kPut, "/api/users", Access::kAdmin, [s](const Request& req, Response& res) { handle_update_user(*s, req, res); }},
      {Method::kDelete, "/api/users", Access::kAdmin, [s](const Request& req, Response& res) { handle_delete_user(*s, req, res); }},
      {Method::kPost, "/api/users/password", Access::kForcedChangeOpen,
       [s](const Request& req, Response& res) { handle_change_password(*s, req, res); }, kMaxJsonBodyBytes,
       password_checks(kPlacesBusyMessage, check_change_password)},
      {Method::kPut, "/api/system/company", Access::kAdmin,
       [s](const Request& req, Response& res) { handle_set_company(*s, req, res); }},
      {Method::kPost, "/api/system/company-logo", Access::kAdmin,
       [s](const Request& req, Response& res) { handle_upload_logo(*s, req, res); }, kLogoUploadMaxBody, upkeep},
      {Method::kDelete, "/api/system/company-logo", Access::kAdmin,
       [s](const Request& req, Response& res) { handle_delete_logo(*s, req, res); }},
      {Method::kGet, "/api/system/backups", Access::kAdmin,
       [s](const Request& req, Response& res) { handle_list_backups(*s, req, res); }},
      {Method::kPost, "/api/system/backup", Access::kAdmin,
       [s](const Request& req, Response& res) { handle_create_backup(*s, req, res); }, kMaxJsonBodyBytes, upkeep},
      {Method::kPost, "/api/system/restore", Access::kAdmin,
       [s](const Request& req, Response& res) { handle_restore_backup(*s, req, res); }, kMaxJsonBodyBytes, upkeep},
      {Method::kPost, "/api/system/open-data-dir", Access::kAdmin,
       [s](const Request& req, Response& res) { handle_open_data_dir(*s, req, res); }},
      {Method::kGet, "/api/audit", Access::kAdmin, [s](const Request& req, Response& res) { handle_list_audit(*s, req, res); }},
      {Method::kGet, "/", Access::kPublic, [s](const Request& req, Response& res) { serve_index_html(*s, req, res); }},
      {Method::kGet, "/styles.css", Access::kPublic, [s](const Request& req, Response& res) { serve_styles_css(*s, req, res); }},
      {Method::kGet, "/app.js", Access::kPublic, [s](const Request& req, Response& res) { serve_app_js(*s, req, res); }},
      {Method::kGet, "/fonts/([A-Za-z0-9._-]+)", Access::kPublic,
       [s](const Request& req, Response& res) { serve_font(*s, req, res); }},
      {Method::kGet, "/company-logo", Access::kPublic, [s](const Request& req, Response& res) { serve_company_logo(*s, req, res); }},
      {Method::kGet, "/logo.jpg", Access::kPublic, [s](const Request& req, Response& res) { serve_builtin_logo(*s, req, res); }},
      {Method::kGet, "/favicon.ico", Access::kPublic, [s](const Request& req, Response& res) { serve_favicon(*s, req, res); }},
  };
  for (const auto& route : routes) add_route(state.server, route);
  // The image table's rows come last, one route each, in table order; their
  // paths serve as patterns as they are.
  for (std::size_t i = 0; i < embedded_asset_count(); ++i) {
    const EmbeddedAsset* row = &embedded_assets()[i];
    state.server.Get(
        row->path, Access::kPublic, [s, row](const Request& req, Response& res) { serve_embedded_asset(*s, *row, req, res); },
        kMaxJsonBodyBytes);
  }
  register_hooks(state.server, state);
}

void register_hooks(HttpServer& server, ServerState& state) {
  server.set_default_max_body(kMaxJsonBodyBytes);
  server.set_post_routing_handler(add_security_headers);
  server.set_error_handler(not_found_to_json);
  server.set_exception_handler(exception_to_json);
  server.set_connection_cap_exemption(is_loopback_address);
  server.set_worker_count(state.worker_count);
}

}  // namespace norvane
