// The HTTP face of the company name and logo printed on every card: an
// administrator sets the name, uploads a logo (the raw request body, PNG or
// JPEG up to 2 MiB; the Content-Type is not examined) or goes back to the
// built-in one. The bootstrap answer carries the name; GET "/company-logo"
// (web_routes.h) serves the logo. Changes are not written to the audit log.
#ifndef NORVANE_SERVER_COMPANY_ROUTES_H_
#define NORVANE_SERVER_COMPANY_ROUTES_H_

#include "server/http_types.h"

namespace norvane {

struct ServerState;

// Where the page finds the current logo.
inline constexpr char kCompanyLogoUrl[] = "/company-logo";

// PUT "/api/system/company" (administrator) {"company_name"}: the name is
// trimmed of blanks, tabs, CR and LF and stored (empty brings back the
// default). 200 {"company_name", "company_name_print", "company_name_width",
// "company_name_max_width", "is_default"}. A body that is not a JSON object:
// 400 "bad_json" "请求体必须是 JSON 对象"; over 16 code points: 400
// "bad_company_name".
void handle_set_company(ServerState& state, const HttpRequest& req, HttpResponse& res);

// POST "/api/system/company-logo" (administrator), the image as the body:
// 200 {"logo_url", "format", "width", "height", "low_resolution",
// "aspect_warning", "updated_at", "message"}; 400 "bad_logo",
// "logo_too_large" or "logo_write" changing nothing.
void handle_upload_logo(ServerState& state, const HttpRequest& req, HttpResponse& res);

// DELETE "/api/system/company-logo" (administrator): 200 {"logo_url",
// "is_default": true, "updated_at": ""}.
void handle_delete_logo(ServerState& state, const HttpRequest& req, HttpResponse& res);

}  // namespace norvane

#endif  // NORVANE_SERVER_COMPANY_ROUTES_H_
