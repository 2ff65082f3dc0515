// The two small read-only routes the page starts from.
//
// GET "/api/bootstrap" (a live session; open to an account that must still
// change its password) carries in one answer the signed-in account, the
// program and schema versions, the data directory and the company name and
// logo settings, so that the page can draw its frame and print settings
// without further calls. Each setting is read by its own read of the
// database; the values are not taken in one transaction.
//
// GET "/api/health" (no session) tells whether the server runs, its version
// and schema and the mode it listens in: 200 with "status" "ok", or 503 with
// "damaged" once the database met damage (core/db.h). It reads neither the
// database nor the session table.
//
// The schema version of both is the one captured at start.
#ifndef NORVANE_SERVER_BOOTSTRAP_ROUTES_H_
#define NORVANE_SERVER_BOOTSTRAP_ROUTES_H_

#include <cstdint>

#include "server/http_types.h"

namespace norvane {

struct ServerState;

// 200 {"company_logo_updated_at", "company_logo_url": "/company-logo",
// "company_name", "company_name_is_default", "company_name_max_width": 13.0,
// "company_name_print", "data_dir", "schema_version", "user", "version"},
// "user" being the caller's account as the database holds it now
// (require_user, server/gate.h).
void handle_bootstrap(ServerState& state, int64_t schema_version, const HttpRequest& req, HttpResponse& res);

// 200 {"mode": "local"|"network", "schema_version": n, "status": "ok",
// "version": kVersionText}.
void handle_health(const ServerState& state, int64_t schema_version, const HttpRequest& req,
                   HttpResponse& res);

}  // namespace norvane

#endif  // NORVANE_SERVER_BOOTSTRAP_ROUTES_H_
