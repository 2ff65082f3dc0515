// The HTTP face of the update chain.
//
// GET "/api/version" (any signed-in user; the handler checks no role) tells
// the running version, what the signed manifest in the data directory
// offers and how the page's own remote check is configured. The view is
// built anew for every request and the route never fails for a missing or
// bad manifest.
#ifndef NORVANE_SERVER_UPDATE_ROUTES_H_
#define NORVANE_SERVER_UPDATE_ROUTES_H_

#include <cstdint>

#include <httplib.h>

namespace norvane {

struct ServerState;

// 200 with the object of version_answer (update/version.h).
void handle_version(const ServerState& state, int64_t schema_version, const httplib::Request& req,
                    httplib::Response& res);

}  // namespace norvane

#endif  // NORVANE_SERVER_UPDATE_ROUTES_H_
