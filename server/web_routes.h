// The routes that serve the web client itself: the page, its style sheet and
// script, the browser icon, the icons, preview image and web manifest of the
// embedded image table, and the company logo the cards print.
//
// Each file comes from the folder of "--web-dir" when one is set (read anew
// on every request, so an edit there shows at the next reload) or else from
// the copy built into the program (webclient/assets.h). A web folder without
// app.js that holds the script's parts (the source folder webclient/) gets
// them joined as the build joins them (webclient/script_parts.h). In local
// mode the page goes out with the server's local sign-in token in a meta
// element named "norvane-local-token", inserted right before the first
// "</head>"; in network mode the page is served byte for byte.
//
// Missing files:
//   - the page, style sheet or script: AppError "not_found"
//     "前端文件不存在：" + file name (the exception hook answers 404);
//   - the browser icon or an image row: the built-in copy; only when that is
//     empty too, 404 {"error": "not_found", "message": path + " 不存在"}.
// The page files and the browser icon are sent with Cache-Control
// "no-store", the image rows and the built-in logo with a day's lifetime.
//
// All of these are public (the request gate lets paths outside "/api/"
// through) and may run on any number of workers at once, and none copies
// what it serves from the built-in copy: the page texts, the decoded images
// (webclient/assets.h, made once for the process), the page with this
// server's token (made once by register_routes) and the uploaded logo
// (CompanyService::logo, read once until it changes) go out as shared
// bodies (HttpResponse::shared_body), so a client that reads slowly holds a
// reference to them, never a copy. The files of a web folder are a
// development aid: they are read anew on every request, so that an edit
// shows at the next reload, and each answer holds its own copy.
#ifndef NORVANE_SERVER_WEB_ROUTES_H_
#define NORVANE_SERVER_WEB_ROUTES_H_

#include <string>
#include <string_view>

#include "server/http_types.h"

#include "webclient/assets.h"

namespace norvane {

struct ServerConfig;
struct ServerState;

// The built-in page as a server of this configuration sends it: with the
// local-token element in local mode (with_local_token), the stored text
// itself in network mode.
SharedBytes built_in_index_page(const ServerConfig& config);

// GET "/": index.html, with the local-token element in local mode.
void serve_index_html(const ServerState& state, const HttpRequest& req, HttpResponse& res);
// GET "/styles.css" and GET "/app.js".
void serve_styles_css(const ServerState& state, const HttpRequest& req, HttpResponse& res);
void serve_app_js(const ServerState& state, const HttpRequest& req, HttpResponse& res);
// GET "/favicon.ico".
void serve_favicon(const ServerState& state, const HttpRequest& req, HttpResponse& res);
// GET of one image-table row; registered once per row, each holding its row.
void serve_embedded_asset(const ServerState& state, const EmbeddedAsset& row, const HttpRequest& req,
                          HttpResponse& res);

// GET "/company-logo": the uploaded logo named by the setting
// "company_logo_path" (only the two files an upload writes,
// logo_file_named_by in core/company.h; any other value is ignored), else
// the built-in logo; never cached, never a failure.
void serve_company_logo(const ServerState& state, const HttpRequest& req, HttpResponse& res);
// GET "/logo.jpg": the built-in logo, cached for a day.
void serve_builtin_logo(const ServerState& state, const HttpRequest& req, HttpResponse& res);

// The page as served in local mode: the element
// <meta name="norvane-local-token" content="TOKEN"> and a line feed inserted
// right before the first "</head>"; a page without "</head>" unchanged.
std::string with_local_token(std::string_view page, std::string_view token);

}  // namespace norvane

#endif  // NORVANE_SERVER_WEB_ROUTES_H_
