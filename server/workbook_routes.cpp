// The workbook routes.
#include "server/workbook_routes.h"

#include <string>

#include <nlohmann/json.hpp>

#include "ledger/device_rows.h"
#include "ledger/device_service.h"
#include "ledger/xlsx_reader.h"
#include "server/device_routes.h"
#include "server/http_util.h"
#include "server/server_state.h"
#include "server/sessions.h"

namespace norvane {

namespace {

constexpr int kStatusOk = 200;
constexpr char kTemplateSheetName[] = "设备台账";
constexpr char kInstructionSheetName[] = "填写说明";

// Status, the three download headers in their order, and the body.
void send_workbook(HttpResponse& res, std::string bytes, const char* disposition) {
  res.status = kStatusOk;
  res.set_header("Content-Type", kXlsxContentType);
  res.set_header("Content-Disposition", disposition);
  res.set_header("Cache-Control", "no-store");
  res.body = std::move(bytes);
}

}  // namespace

std::vector<XlsxSheet> template_sheets() {
  // The lengths are the import's cut lengths of the rows logic (20 code
  // points a column, the ledger's own limit).
  std::vector<std::vector<std::string>> instructions = {
      {"列名", "含义与要求"},
      {"设备名称", "必填；导入时超过 20 个字符会被截断"},
      {"位置", "必填；导入时超过 20 个字符会被截断"},
      {"控制范围", "必填；导入时超过 20 个字符会被截断"},
      {"维护电话", "必填；仅数字、空格、短横线；导入时超过 20 个字符会被截断"},
      {},
      {"示例（假号码，请勿直接使用）", "13800000001（卡片上显示为 138 0000 0001）"},
      {},
      {"说明", "第一个工作表只有表头，可直接上传，导入 0 行；四列全空的行会跳过，重复记录照常导入并提示。"},
  };
  return {
      XlsxSheet{kTemplateSheetName, {device_sheet_header()}},
      XlsxSheet{kInstructionSheetName, std::move(instructions)},
  };
}

void handle_import_devices(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  const auto rows = read_xlsx(req.body);
  const AuditContext ctx = request_audit_context(session_user(state, req), req);
  const ImportReport report = state.device_service->import_rows(rows, ctx);
  send_json(res,
            nlohmann::json{
                {"imported", report.imported},
                {"skipped_empty", report.skipped_empty},
                {"duplicates", report.duplicates},
                {"truncated", report.truncated},
            },
            kStatusOk);
}

void handle_device_template(ServerState&, const HttpRequest&, HttpResponse& res) {
  send_workbook(res, write_xlsx(template_sheets()), kTemplateDisposition);
}

void handle_export_devices(ServerState& state, const HttpRequest&, HttpResponse& res) {
  send_workbook(res, export_devices_xlsx(state.device_service->export_rows()), kExportDisposition);
}

}  // namespace norvane
