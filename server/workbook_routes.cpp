// The workbook routes.
//
// An export is written into two files of the data directory's scratch
// folder: the sheet's XML, a key page of the ledger at a time, then the
// compressed workbook, which becomes the answer's body and is read from the
// file while it is sent. Where the system lets an open file be removed
// (not on Windows) both go from the folder as soon as they are open, so not
// even a killed server leaves them behind; otherwise each goes when its last
// owner lets go, and the next start removes what a killed one left.
#include "server/workbook_routes.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/http_status.h"
#include "core/text.h"
#include "ledger/device_rows.h"
#include "ledger/device_service.h"
#include "server/device_routes.h"
#include "server/http_util.h"
#include "platform/platform.h"
#include "server/server_state.h"

namespace norvane {

namespace {

namespace fs = std::filesystem;

constexpr char kScratchPrefix[] = "export-";
constexpr std::size_t kScratchNameBytes = 8;

// A new file of the scratch folder open for reading and writing, removed
// from the folder at once where the system allows it and otherwise when the
// stream is let go. Throws "io_error" when it cannot be made.
std::shared_ptr<std::fstream> scratch_file(const fs::path& dir, const char* suffix) {
  if (auto ec = platform::create_private_dirs(dir)) {
    throw AppError(err::kIoError, "无法创建导出临时文件夹: " + ec.message());
  }
  std::array<unsigned char, kScratchNameBytes> random{};
  platform::random_bytes(random.data(), random.size());
  const fs::path path = dir / (kScratchPrefix + bytes_to_hex(random) + suffix);
  if (auto ec = platform::create_new_private_file(path)) {
    throw AppError(err::kIoError, "无法创建导出临时文件: " + ec.message());
  }
  auto* raw = new std::fstream(path, std::ios::in | std::ios::out | std::ios::binary);
  std::shared_ptr<std::fstream> file(raw, [path](std::fstream* stream) {
    delete stream;
    std::error_code ignored;
    fs::remove(path, ignored);
  });
  if (!*file) throw AppError(err::kIoError, "无法打开导出临时文件");
  std::error_code ignored;
  fs::remove(path, ignored);
  return file;
}

// Status, the three download headers in their order, and the body.
void send_workbook(HttpResponse& res, std::string bytes, const char* disposition) {
  res.status = kStatusOk;
  res.set_header("Content-Type", kXlsxContentType);
  res.set_header("Content-Disposition", disposition);
  res.set_header("Cache-Control", "no-store");
  res.body = std::move(bytes);
}

}  // namespace

fs::path export_scratch_dir(const fs::path& data_dir) { return data_dir / kExportScratchFolder; }

void remove_export_leftovers(const fs::path& data_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(export_scratch_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kScratchPrefix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

void handle_import_devices(ServerState& state, const User& caller, const HttpRequest& req, HttpResponse& res) {
  const AuditContext ctx = request_audit_context(caller.user_name, req);
  const ImportReport report = state.device_service->import_workbook(req.body, ctx);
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
  send_workbook(res, write_xlsx(import_template_sheets()), kTemplateDisposition);
}

void handle_export_devices(ServerState& state, const HttpRequest&, HttpResponse& res) {
  const fs::path dir = export_scratch_dir(state.config.data_dir);
  std::shared_ptr<std::fstream> workbook = scratch_file(dir, ".xlsx.tmp");
  {
    std::shared_ptr<std::fstream> sheet_xml = scratch_file(dir, ".xml.tmp");
    export_devices_xlsx_streamed(state.device_service->export_batches(), *sheet_xml, *workbook);
  }
  workbook->seekg(0, std::ios::end);
  const std::streamoff size = workbook->tellg();
  workbook->seekg(0);
  if (size <= 0 || !*workbook) throw AppError(err::kXlsxWriteFailed, "生成 xlsx 失败：收尾失败");
  send_workbook(res, std::string(), kExportDisposition);
  res.body_stream = std::move(workbook);
  res.body_stream_size = static_cast<std::uint64_t>(size);
}

}  // namespace norvane
