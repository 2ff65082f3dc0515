// The font routes: the two print fonts served from memory under "/fonts/"
// (public, so the page can load them before sign-in) and the regular font's
// character coverage at GET "/api/fonts/coverage" (behind the session gate).
// Both read only what start_server stored and take no lock; a font goes out
// as the stored bytes themselves, shared by every answer that sends it.
#ifndef NORVANE_SERVER_FONT_ROUTES_H_
#define NORVANE_SERVER_FONT_ROUTES_H_

#include "server/http_types.h"

namespace norvane {

struct ServerState;

// GET "/fonts/([A-Za-z0-9._-]+)": the stored bytes as "font/ttf", never
// cached; 404 "not_found" "字体不存在：" + name for any other name.
void serve_font(const ServerState& state, const HttpRequest& req, HttpResponse& res);

// GET "/api/fonts/coverage": "available", "count", "ranges", "fonts".
void handle_font_coverage(const ServerState& state, const HttpRequest& req, HttpResponse& res);

}  // namespace norvane

#endif  // NORVANE_SERVER_FONT_ROUTES_H_
