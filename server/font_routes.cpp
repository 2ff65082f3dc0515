// The font routes.
#include "server/font_routes.h"

#include "core/http_status.h"
#include "fonts/font_catalogue.h"
#include "server/http_util.h"
#include "server/server_state.h"

namespace norvane {

void serve_font(const ServerState& state, const HttpRequest& req, HttpResponse& res) {
  const std::string& bytes = font_bytes(state.fonts->files, req.matches[1].str());
  res.status = kStatusOk;
  res.set_header("Content-Type", "font/ttf");
  res.set_header("Cache-Control", "no-store");
  // The stored bytes themselves, kept alive by the fonts they belong to.
  res.shared_body = std::shared_ptr<const std::string>(state.fonts, &bytes);
}

void handle_font_coverage(const ServerState& state, const HttpRequest&, HttpResponse& res) {
  send_json(res, font_coverage_json(state.fonts->coverage), kStatusOk);
}

}  // namespace norvane
