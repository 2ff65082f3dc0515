// The web client file routes.
#include "server/web_routes.h"

#include <filesystem>

#include "core/company.h"
#include "core/error.h"
#include "core/http_status.h"
#include "core/text.h"
#include "server/http_util.h"
#include "server/server_state.h"
#include "webclient/script_parts.h"

namespace norvane {

namespace {

constexpr char kNoStore[] = "no-store";
// Images change only with a new build; a day keeps reloads cheap.
constexpr char kOneDay[] = "public, max-age=86400";
constexpr char kHeadEnd[] = "</head>";
constexpr char kTokenElementStart[] = "<meta name=\"norvane-local-token\" content=\"";
constexpr char kTokenElementEnd[] = "\">\n";
constexpr char kJpeg[] = "image/jpeg";
constexpr char kPng[] = "image/png";

// One of the three page files.
struct PageFile {
  const char* name;          // file name under the web folder and in messages
  const char* (*embedded)();  // the built-in text
  const char* content_type;
  bool kept_as_parts;        // a web folder may hold its parts instead (script_parts.h)
};

constexpr PageFile kIndexHtml{"index.html", embedded_index_html, "text/html; charset=utf-8", false};
constexpr PageFile kStylesCss{"styles.css", embedded_styles_css, "text/css; charset=utf-8", false};
constexpr PageFile kAppJs{"app.js", embedded_app_js, "application/javascript; charset=utf-8", true};

// The file from the web folder when one is set (missing reads as empty; the
// script, when missing, is joined from the folder's parts as the build joins
// them, so that the source folder itself can be served), else the built-in
// text; raises "not_found" when that is empty.
std::string page_file_text(const ServerState& state, const PageFile& file) {
  std::string text = state.config.web_dir.empty() ? std::string(file.embedded()) : read_file_bytes(state.config.web_dir / file.name);
  if (text.empty() && !state.config.web_dir.empty() && file.kept_as_parts) text = join_script_parts(state.config.web_dir).text;
  if (text.empty()) throw AppError(err::kNotFound, std::string("前端文件不存在：") + file.name);
  return text;
}

void send_bytes(HttpResponse& res, const std::string& bytes, const char* content_type, const char* cache) {
  res.status = kStatusOk;
  res.set_header("Content-Type", content_type);
  res.set_header("Cache-Control", cache);
  res.body = bytes;
}

void send_missing(HttpResponse& res, const std::string& what) {
  send_json(res, error_json(err::kNotFound, what + " 不存在"), err::kNotFound.status);
}

// The bytes of `relative` under the web folder, or "" without one.
std::string web_dir_bytes(const ServerState& state, const std::string& relative) {
  if (state.config.web_dir.empty()) return {};
  return read_file_bytes(state.config.web_dir / platform::path_from_utf8(relative));
}

}  // namespace

std::string with_local_token(std::string_view page, std::string_view token) {
  const std::size_t at = page.find(kHeadEnd);
  if (at == std::string_view::npos) return std::string(page);
  std::string out(page.substr(0, at));
  out.append(kTokenElementStart).append(token).append(kTokenElementEnd);
  out.append(page.substr(at));
  return out;
}

void serve_index_html(const ServerState& state, const HttpRequest&, HttpResponse& res) {
  std::string page = page_file_text(state, kIndexHtml);
  if (!state.config.network_mode) page = with_local_token(page, state.config.local_token);
  send_static_text(res, page, kIndexHtml.content_type);
}

void serve_styles_css(const ServerState& state, const HttpRequest&, HttpResponse& res) {
  send_static_text(res, page_file_text(state, kStylesCss), kStylesCss.content_type);
}

void serve_app_js(const ServerState& state, const HttpRequest&, HttpResponse& res) {
  send_static_text(res, page_file_text(state, kAppJs), kAppJs.content_type);
}

void serve_favicon(const ServerState& state, const HttpRequest&, HttpResponse& res) {
  std::string bytes = web_dir_bytes(state, "favicon.ico");
  if (bytes.empty()) bytes = builtin_favicon_bytes();
  if (bytes.empty()) return send_missing(res, "favicon.ico");
  send_bytes(res, bytes, "image/x-icon", kNoStore);
}

void serve_embedded_asset(const ServerState& state, const EmbeddedAsset& row, const HttpRequest&,
                          HttpResponse& res) {
  const std::string path = row.path;
  std::string bytes = web_dir_bytes(state, path.substr(1));
  if (bytes.empty()) bytes = hex_decode(row.hex);
  if (bytes.empty()) return send_missing(res, path);
  send_bytes(res, bytes, row.content_type, kOneDay);
}

void serve_company_logo(const ServerState& state, const HttpRequest&, HttpResponse& res) {
  const std::filesystem::path file = state.company_service->logo_file();
  std::string bytes;
  if (!file.empty()) bytes = read_file_bytes(file);
  if (bytes.empty()) return send_bytes(res, builtin_logo_bytes(), kJpeg, kNoStore);
  const bool png = file.extension() == ".png";
  send_bytes(res, bytes, png ? kPng : kJpeg, kNoStore);
}

void serve_builtin_logo(const ServerState&, const HttpRequest&, HttpResponse& res) {
  send_bytes(res, builtin_logo_bytes(), kJpeg, kOneDay);
}

}  // namespace norvane
