// The web client file routes.
#include "server/web_routes.h"

#include <filesystem>
#include <memory>
#include <utility>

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
  int kind;                  // its kind among the embedded files
  const char* content_type;
  bool kept_as_parts;        // a web folder may hold its parts instead (script_parts.h)
};

constexpr PageFile kIndexHtml{"index.html", kEmbeddedIndexHtml, "text/html; charset=utf-8", false};
constexpr PageFile kStylesCss{"styles.css", kEmbeddedStylesCss, "text/css; charset=utf-8", false};
constexpr PageFile kAppJs{"app.js", kEmbeddedAppJs, "application/javascript; charset=utf-8", true};

[[noreturn]] void throw_missing_page(const PageFile& file) {
  throw AppError(err::kNotFound, std::string("前端文件不存在：") + file.name);
}

// The file from the web folder (missing reads as empty; the script, when
// missing, is joined from the folder's parts as the build joins them, so
// that the source folder itself can be served); raises "not_found" when
// that is empty.
std::string web_dir_page_text(const ServerState& state, const PageFile& file) {
  std::string text = read_file_bytes(state.config.web_dir / file.name);
  if (text.empty() && file.kept_as_parts) text = join_script_parts(state.config.web_dir).text;
  if (text.empty()) throw_missing_page(file);
  return text;
}

// The built-in text, shared; raises "not_found" when it is empty.
SharedBytes built_in_page(const PageFile& file) {
  SharedBytes text = embedded_page_body(file.kind);
  if (!text || text->empty()) throw_missing_page(file);
  return text;
}

void serve_page_file(const ServerState& state, const PageFile& file, HttpResponse& res) {
  if (!state.config.web_dir.empty()) return send_static_text(res, web_dir_page_text(state, file), file.content_type);
  send_static_text(res, built_in_page(file), file.content_type);
}

void set_bytes_headers(HttpResponse& res, const char* content_type, const char* cache) {
  res.status = kStatusOk;
  res.set_header("Content-Type", content_type);
  res.set_header("Cache-Control", cache);
}

// A file read from the web folder for this request.
void send_bytes(HttpResponse& res, std::string bytes, const char* content_type, const char* cache) {
  set_bytes_headers(res, content_type, cache);
  res.body = std::move(bytes);
}

// Fixed bytes shared with every other answer that sends them.
void send_bytes(HttpResponse& res, SharedBytes bytes, const char* content_type, const char* cache) {
  set_bytes_headers(res, content_type, cache);
  res.shared_body = std::move(bytes);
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

SharedBytes built_in_index_page(const ServerConfig& config) {
  SharedBytes page = embedded_page_body(kEmbeddedIndexHtml);
  if (!page || page->empty() || config.network_mode) return page;
  return std::make_shared<const std::string>(with_local_token(*page, config.local_token));
}

void serve_index_html(const ServerState& state, const HttpRequest&, HttpResponse& res) {
  if (!state.config.web_dir.empty()) {
    std::string page = web_dir_page_text(state, kIndexHtml);
    if (!state.config.network_mode) page = with_local_token(page, state.config.local_token);
    return send_static_text(res, page, kIndexHtml.content_type);
  }
  if (!state.index_page || state.index_page->empty()) throw_missing_page(kIndexHtml);
  send_static_text(res, state.index_page, kIndexHtml.content_type);
}

void serve_styles_css(const ServerState& state, const HttpRequest&, HttpResponse& res) {
  serve_page_file(state, kStylesCss, res);
}

void serve_app_js(const ServerState& state, const HttpRequest&, HttpResponse& res) {
  serve_page_file(state, kAppJs, res);
}

void serve_favicon(const ServerState& state, const HttpRequest&, HttpResponse& res) {
  std::string bytes = web_dir_bytes(state, "favicon.ico");
  if (!bytes.empty()) return send_bytes(res, std::move(bytes), "image/x-icon", kNoStore);
  SharedBytes built_in = builtin_favicon_body();
  if (built_in->empty()) return send_missing(res, "favicon.ico");
  send_bytes(res, std::move(built_in), "image/x-icon", kNoStore);
}

void serve_embedded_asset(const ServerState& state, const EmbeddedAsset& row, const HttpRequest&,
                          HttpResponse& res) {
  const std::string path = row.path;
  std::string bytes = web_dir_bytes(state, path.substr(1));
  if (!bytes.empty()) return send_bytes(res, std::move(bytes), row.content_type, kOneDay);
  SharedBytes built_in = embedded_asset_body(row);
  if (built_in->empty()) return send_missing(res, path);
  send_bytes(res, std::move(built_in), row.content_type, kOneDay);
}

void serve_company_logo(const ServerState& state, const HttpRequest&, HttpResponse& res) {
  LogoBytes logo = state.company_service->logo();
  if (!logo.bytes) return send_bytes(res, builtin_logo_body(), kJpeg, kNoStore);
  const bool png = logo.file.extension() == ".png";
  send_bytes(res, std::move(logo.bytes), png ? kPng : kJpeg, kNoStore);
}

void serve_builtin_logo(const ServerState&, const HttpRequest&, HttpResponse& res) {
  send_bytes(res, builtin_logo_body(), kJpeg, kOneDay);
}

}  // namespace norvane
