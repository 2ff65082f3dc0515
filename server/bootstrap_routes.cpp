// The health route.
#include "server/bootstrap_routes.h"

#include <nlohmann/json.hpp>

#include "server/http_util.h"
#include "server/server.h"
#include "server/server_state.h"

namespace norvane {

void handle_health(const ServerState& state, int64_t schema_version, const httplib::Request&,
                   httplib::Response& res) {
  send_json(res,
            nlohmann::json{
                {"status", "ok"},
                {"version", kVersionText},
                {"schema_version", schema_version},
                {"mode", state.network_mode ? "network" : "local"},
            },
            200);
}

}  // namespace norvane
