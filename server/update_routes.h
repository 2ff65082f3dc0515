// The HTTP face of the update chain.
//
// GET "/api/version" (any signed-in user) tells
// the running version, what the signed manifest in the data directory
// offers and how the page's own remote check is configured. The view is
// built anew for every request and the route never fails for a missing or
// bad manifest.
//
// The four update routes are for administrators (their access in the route
// table):
// POST "/api/update/download" checks a request against the manifest (when
// there is one) and the request rules and starts the one background
// download (202); GET "/api/update/download" reports it; POST
// "/api/update/install" runs only a package that the verified manifest in
// the data directory lists by name, size and SHA-256 (403 "unsigned_package"
// otherwise, and without any manifest), checks it again, copies the console
// program to updates/norvane-updater, starts it and stops the server 300 ms
// after its 202 answer; GET "/api/update/install-result" tells how
// the last install ended. Refusals are AppError values answered by the
// exception hook.
//
// A "save_path" (a place to move the package to) is taken only from a
// loopback client, only inside the user's download folder, and never
// replaces an existing file, because the routes act on files of the
// server's own user. The install route only reads the request and answers:
// its checks and the hand-off are the service's (update/install.h).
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
