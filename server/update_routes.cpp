// The version and update routes.
#include "server/update_routes.h"

#include "server/http_util.h"
#include "server/server.h"
#include "server/server_state.h"
#include "update/version.h"

namespace norvane {

namespace {

constexpr int kStatusOk = 200;

}  // namespace

void handle_version(const ServerState& state, int64_t schema_version, const httplib::Request&,
                    httplib::Response& res) {
  const UpdateView view = load_update_view(state.data_dir, state.update_public_key);
  send_json(res, version_answer(view, state.data_dir, kVersionText, schema_version), kStatusOk);
}

}  // namespace norvane
