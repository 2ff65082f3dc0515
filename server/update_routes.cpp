// The version and update routes.
#include "server/update_routes.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/http_status.h"
#include "core/text.h"
#include "platform/platform.h"
#include "server/gate.h"
#include "server/http_util.h"
#include "server/server_state.h"
#include "update/update_service.h"

namespace norvane {

namespace {

using Json = nlohmann::json;

}  // namespace

// The request is unused: the answer depends only on the update service's view and the schema
// version passed in.
void handle_version(const ServerState& state, int64_t schema_version, const HttpRequest&, HttpResponse& res) {
  send_json(res, state.update.version_answer(schema_version), kStatusOk);
}

void handle_update_download(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  // Reads the caller's account again; a refusal throws before the body is read or the download
  // starts.
  require_admin(state, req);
  // The order is built lazily by this callable, so the body is parsed only when start_download
  // invokes it; the returned total is echoed in the 202 answer.
  const int64_t total = state.update.start_download([&req] {
    const JsonBody body = JsonBody::parse(req.body);
    DownloadOrder order;
    order.package.version = body.text("version");
    order.package.file_name = body.text("file_name");
    order.package.url = body.text("url");
    order.package.sha256 = body.text("sha256");
    order.package.size = body.integer("size");
    order.save_path = body.text("save_path");
    order.from_this_computer = is_loopback_address(unmap_ipv4_address(req.remote_addr));
    return order;
  });
  send_json(res, Json{{"state", "running"}, {"total", total}}, kStatusAccepted);
}

void handle_update_download_status(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  require_admin(state, req);
  const UpdateDownloadStatus d = state.update.download_status();
  send_json(res,
            Json{{"state", d.state},
                 {"received", d.received},
                 {"total", d.total},
                 {"path", d.path},
                 {"sha256", d.sha256},
                 {"code", d.code ? d.code->text : std::string_view()},
                 {"error", d.error}},
            kStatusOk);
}

void handle_update_install(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  require_admin(state, req);
  const std::filesystem::path setup = state.update.install([&req] {
    const JsonBody body = JsonBody::parse(req.body);
    InstallRequest request;
    request.path = body.text("path");
    // The checksum and size are read only alongside a non-empty path; without one they keep their
    // defaults.
    if (!request.path.empty()) {
      request.sha256 = body.text("sha256");
      request.size = body.integer("size");
    }
    return request;
  });
  // The package path goes out as UTF-8 so that JSON can carry it on any platform.
  send_json(res, Json{{"setup", platform::utf8_from_path(setup)}, {"state", "installing"}}, kStatusAccepted);
}

void handle_install_result(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  require_admin(state, req);
  send_json(res, state.update.last_install(), kStatusOk);
}

}  // namespace norvane
