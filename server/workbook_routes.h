// The workbook routes: the ledger in and out as XLSX files.
//
// POST "/api/devices/import" takes the raw bytes of a workbook as the body
// (no multipart, Content-Type not examined; the server-wide 8 MiB limit
// bounds it) and adds the rows of its first sheet to the ledger in one
// transaction, answering the four counters of the ImportReport. A body that
// is no readable workbook fails in the reader ("bad_xlsx") and changes
// nothing; a wrong header row is "bad_header".
//
// GET "/api/devices/template" hands out the empty import workbook with its
// instruction sheet, GET "/api/devices/export" the whole ledger; both as
// downloads with a Chinese file name in the extended Content-Disposition
// form and an ASCII one for browsers that do not read it. The template does
// not touch the database. The export reads the ledger a key page at a time
// and builds the workbook in files of the data directory's folder
// kExportScratchFolder, sending it from there, so its memory does not grow
// with the ledger; an import error names the sheet row it found.
//
// Any signed-in user may call them; no role is checked. No state, any
// worker thread.
#ifndef NORVANE_SERVER_WORKBOOK_ROUTES_H_
#define NORVANE_SERVER_WORKBOOK_ROUTES_H_

#include <filesystem>
#include <vector>

#include "ledger/user.h"
#include "server/http_types.h"

#include "ledger/xlsx_writer.h"

namespace norvane {

struct ServerState;

inline constexpr char kXlsxContentType[] = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
// 设备导入模板.xlsx and 设备台账.xlsx.
inline constexpr char kTemplateDisposition[] =
    "attachment; filename=\"devices-template.xlsx\"; "
    "filename*=UTF-8''%E8%AE%BE%E5%A4%87%E5%AF%BC%E5%85%A5%E6%A8%A1%E6%9D%BF.xlsx";
inline constexpr char kExportDisposition[] =
    "attachment; filename=\"devices.xlsx\"; filename*=UTF-8''%E8%AE%BE%E5%A4%87%E5%8F%B0%E8%B4%A6.xlsx";

// The folder of the data directory that holds an export's files while it
// is built and sent.
inline constexpr char kExportScratchFolder[] = "export-tmp";

// Removes the files a killed server left in the export folder; for the
// start, before any export runs.
void remove_export_leftovers(const std::filesystem::path& data_dir);

// POST "/api/devices/import": 200 {"duplicates", "imported", "skipped_empty",
// "truncated"}.
void handle_import_devices(ServerState& state, const User& caller, const HttpRequest& req, HttpResponse& res);
// GET "/api/devices/template": the template workbook.
void handle_device_template(ServerState& state, const HttpRequest& req, HttpResponse& res);
// GET "/api/devices/export": the ledger workbook.
void handle_export_devices(ServerState& state, const HttpRequest& req, HttpResponse& res);

}  // namespace norvane

#endif  // NORVANE_SERVER_WORKBOOK_ROUTES_H_
