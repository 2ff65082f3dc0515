// The company name and logo routes.
#include "server/company_routes.h"

#include <string>

#include <nlohmann/json.hpp>

#include "core/company.h"
#include "core/error.h"
#include "core/http_status.h"
#include "core/settings.h"
#include "core/text.h"
#include "server/gate.h"
#include "server/http_util.h"
#include "server/server_state.h"

namespace norvane {

namespace {

// Below this many pixels a side, the logo box (8.8 mm) prints under 300 dpi.
constexpr int32_t kPrintResolutionPixels = 104;
// Width over height outside these bounds leaves a small picture in the box.
constexpr double kNarrowestAspect = 0.6;
// Together with the lower bound, a 300×150 logo (aspect 2.0) or a 100×200 one (0.5) draws a
// warning, while 200×200 (1.0) does not.
constexpr double kWidestAspect = 1.67;

}  // namespace

// The admin check comes before the body is parsed, so a non-administrator learns nothing about
// body errors. The answer is read back through info() after set_name, so it shows the stored,
// trimmed name or the default, not the text as sent.
void handle_set_company(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  require_admin(state, req);
  const JsonBody body = JsonBody::parse_nonempty(req.body);
  state.company_service->set_name(body.text("company_name"));

  const CompanyInfo company = state.company_service->info();
  send_json(res,
            nlohmann::json{
                {"company_name", company.name},
                {"company_name_print", company.printed_name},
                {"company_name_width", company_name_width(company.name)},
                {"company_name_max_width", kCompanyBoxUnits},
                {"is_default", company.is_default},
            },
            kStatusOk);
}

void handle_upload_logo(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  require_admin(state, req);
  // upload_logo checks and stores the image; its errors leave this handler before anything is
  // answered.
  const StoredLogo stored = state.company_service->upload_logo(req.body);
  const ImageInfo& image = stored.image;
  // Either side under 104 pixels is enough: 300×100 is low resolution even though its width is
  // ample.
  const bool low_resolution = image.width < kPrintResolutionPixels || image.height < kPrintResolutionPixels;
  const double aspect = static_cast<double>(image.width) / static_cast<double>(image.height);
  const bool aspect_warning = aspect < kNarrowestAspect || aspect > kWidestAspect;
  // Each warning that applies is appended after the base message with a full-width semicolon, so
  // both can appear together.
  std::string message = "图标已更新";
  if (low_resolution) message += "；分辨率低于 104×104 像素，300 dpi 打印可能发虚";
  if (aspect_warning) message += "；图片偏扁或偏窄，缩放后会显得很小，建议换成接近方形的图";
  send_json(res,
            nlohmann::json{
                {"logo_url", kCompanyLogoUrl},
                {"format", image.kind == kImagePng ? "png" : "jpeg"},
                {"width", image.width},
                {"height", image.height},
                {"low_resolution", low_resolution},
                {"aspect_warning", aspect_warning},
                {"updated_at", stored.updated_at},
                {"message", message},
            },
            kStatusOk);
}

void handle_delete_logo(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  require_admin(state, req);
  state.company_service->remove_logo();
  // The answer is fixed rather than read back: after removal the built-in logo applies and there
  // is no update time.
  send_json(res, nlohmann::json{{"logo_url", kCompanyLogoUrl}, {"is_default", true}, {"updated_at", ""}}, kStatusOk);
}

}  // namespace norvane
