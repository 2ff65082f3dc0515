// The HTTP face of the update chain.
//
// GET "/api/version" (any signed-in user) tells
// the running version, what the signed manifest in the data directory
// offers and how the page's own remote check is configured. The view is
// built anew for every request and the route never fails for a missing or
// bad manifest.
//
// The four update routes are for administrators (their access in the route
// table; each handler reads the caller's account again first, require_admin
// in server/gate.h): POST "/api/update/download" starts the one background download
// (202), GET "/api/update/download" reports it, POST "/api/update/install"
// hands a verified package over to the update assistant (202; the server
// stops 300 ms later), GET "/api/update/install-result" tells how the last
// install ended. The routes only read the request and answer: the checks,
// the download and the hand-off are the update service's
// (update/update_service.h), whose refusals, AppError values, the exception
// hook answers.
#ifndef NORVANE_SERVER_UPDATE_ROUTES_H_
#define NORVANE_SERVER_UPDATE_ROUTES_H_

#include <cstdint>

#include "server/http_types.h"

namespace norvane {

struct ServerState;

// 200 with the object of version_answer (update/version.h).
void handle_version(const ServerState& state, int64_t schema_version, const HttpRequest& req,
                    HttpResponse& res);

// 202 {"state": "running", "total": size}.
void handle_update_download(ServerState& state, const HttpRequest& req, HttpResponse& res);
// 200 {"code", "error", "path", "received", "sha256", "state", "total"}.
void handle_update_download_status(ServerState& state, const HttpRequest& req, HttpResponse& res);
// 202 {"setup": canonical package path, "state": "installing"}.
void handle_update_install(ServerState& state, const HttpRequest& req, HttpResponse& res);
// 200: install-result.json with "state" "done", or {"state": "interrupted"
// | "installing" | "none", ...}.
void handle_install_result(ServerState& state, const HttpRequest& req, HttpResponse& res);

}  // namespace norvane

#endif  // NORVANE_SERVER_UPDATE_ROUTES_H_
