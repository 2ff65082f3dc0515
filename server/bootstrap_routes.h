// The health probe GET "/api/health": answers without a session whether the
// server runs, its version and schema and the mode it listens in. It reads
// neither the database nor the session table: the schema version is the one
// captured at start.
#ifndef NORVANE_SERVER_BOOTSTRAP_ROUTES_H_
#define NORVANE_SERVER_BOOTSTRAP_ROUTES_H_

#include <cstdint>

#include <httplib.h>

namespace norvane {

struct ServerState;

// 200 {"mode": "local"|"network", "schema_version": n, "status": "ok",
// "version": "1.2.6"}.
void handle_health(const ServerState& state, int64_t schema_version, const httplib::Request& req,
                   httplib::Response& res);

}  // namespace norvane

#endif  // NORVANE_SERVER_BOOTSTRAP_ROUTES_H_
