// The workbook routes over HTTP: the template and the export as downloads,
// their round trip through the import, workbooks made by openpyxl and
// LibreOffice, and uploads that are no workbook at all.
#include "server/workbook_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "ledger/device_rows.h"
#include "ledger/xlsx_reader.h"
#include "ledger/xlsx_writer.h"
#include "tests/server/api_fixture.h"
#include "tests/support/zip_archive.h"

namespace norvane {
namespace {

using nlohmann::json;
using testing::ApiTest;
using testing::json_of;
using Rows = std::vector<std::vector<std::string>>;

const std::vector<std::string> kHeader = {"设备名称", "位置", "控制范围", "维护电话"};

std::string fixture(const std::string& folder, const std::string& name) {
  return testing::read_file(testing::source_dir() / "tests" / folder / "fixtures" / name);
}

// The ledger as rows of the four texts, in id order.
Rows ledger_rows(ServerState& state) {
  Rows rows;
  DeviceQuery query;
  query.page_size = 1000;
  for (const auto& d : state.device_service->list(query).items) {
    rows.push_back({d.dev_name, d.location, d.control_range, d.phone});
  }
  return rows;
}

// The head of a download as it travels: the client library percent-decodes
// header values it receives, so the bytes are read off a raw connection.
void expect_download_head(int port, const std::string& sid, const std::string& path, const char* disposition) {
  testing::RawConnection raw(port);
  ASSERT_TRUE(raw.connected());
  raw.send_bytes("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: sid=" + sid + "\r\n\r\n");
  const std::string response = raw.read_response();
  const std::string head = response.substr(0, response.find("\r\n\r\n") + 2);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  for (const std::string& line : {std::string("Content-Type: ") + kXlsxContentType,
                                  std::string("Content-Disposition: ") + disposition,
                                  std::string("Cache-Control: no-store")}) {
    EXPECT_NE(head.find("\r\n" + line + "\r\n"), std::string::npos) << head;
  }
}

void expect_download(const httplib::Result& res) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"),
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
}

TEST_F(ApiTest, TemplateIsTheHeaderSheetAndTheInstructions) {
  auto res = user().get("/api/devices/template");
  expect_download(res);
  expect_download_head(port_, user().sid(), "/api/devices/template",
                       "attachment; filename=\"devices-template.xlsx\"; "
                       "filename*=UTF-8''%E8%AE%BE%E5%A4%87%E5%AF%BC%E5%85%A5%E6%A8%A1%E6%9D%BF.xlsx");
  EXPECT_EQ(read_xlsx(res->body), Rows{kHeader});

  // The instruction sheet: nine rows, the sixth and eighth without cells.
  std::string instructions;
  for (const auto& entry : testing::unzip_all(res->body)) {
    if (entry.name == "xl/worksheets/sheet2.xml") instructions = entry.data;
  }
  ASSERT_FALSE(instructions.empty());
  EXPECT_NE(instructions.find(R"(<row r="6"></row>)"), std::string::npos);
  EXPECT_NE(instructions.find(R"(<row r="8"></row>)"), std::string::npos);
  EXPECT_NE(instructions.find(R"(<row r="9">)"), std::string::npos);
  EXPECT_EQ(instructions.find(R"(<row r="10")"), std::string::npos);
  const auto sheets = import_template_sheets();
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[1].name, "填写说明");
  ASSERT_EQ(sheets[1].rows.size(), 9u);
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(sheets[1].rows[i], (std::vector<std::string>{kHeader[i - 1], "必填；导入时超过 20 个字符会被截断"}));
  }
  EXPECT_EQ(sheets[1].rows[4], (std::vector<std::string>{"维护电话", "必填；仅数字、空格、短横线；导入时超过 20 "
                                                                      "个字符会被截断"}));

  // Uploaded unchanged, it imports nothing.
  auto imported = user().post_text("/api/devices/import", res->body, "application/octet-stream");
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->status, 200);
  EXPECT_EQ(imported->body, R"({"duplicates":0,"imported":0,"skipped_empty":0,"truncated":0})");
}

TEST_F(ApiTest, ExportRoundTripsThroughImport) {
  const char* disposition =
      "attachment; filename=\"devices.xlsx\"; filename*=UTF-8''%E8%AE%BE%E5%A4%87%E5%8F%B0%E8%B4%A6.xlsx";
  auto empty = user().get("/api/devices/export");
  expect_download(empty);
  expect_download_head(port_, user().sid(), "/api/devices/export", disposition);
  EXPECT_EQ(read_xlsx(empty->body), Rows{kHeader});

  add_device("泵 & <阀>", "地下室B1", "生活给水", "0755-123456");
  add_device("配电柜", "一层", "照明", "010-8888");
  const Rows ledger = ledger_rows(*state_);
  auto exported = user().get("/api/devices/export");
  expect_download(exported);
  Rows expected = {kHeader};
  expected.insert(expected.end(), ledger.begin(), ledger.end());
  EXPECT_EQ(read_xlsx(exported->body), expected);

  // Importing the export again stores every row a second time, as duplicates.
  auto imported = admin().post_text("/api/devices/import", exported->body);
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->status, 200) << imported->body;
  EXPECT_EQ(imported->body, R"({"duplicates":2,"imported":2,"skipped_empty":0,"truncated":0})");
  Rows twice = ledger;
  twice.insert(twice.end(), ledger.begin(), ledger.end());
  EXPECT_EQ(ledger_rows(*state_), twice);
  const auto audit = audit_rows();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "import");
  EXPECT_EQ(audit[0].actor, testing::kAdminName);
}

// Every value the ledger accepts comes back unchanged from its own export:
// twenty code points in every field, Chinese, Latin and digits mixed, and
// devices that differ only in their last characters stay distinct.
TEST_F(ApiTest, ExportOfTheLongestValuesImportsIntoAnEmptyLedgerUnchanged) {
  const std::string district = "青岚花园东区一号楼地下二层设备区";  // 16 code points
  const Rows ledger = {
      {district + "127A", district + "泵房b1", "Zone-A 1-30F 公共照明回路X", "0532-8888 6666 ext12"},
      {district + "1xxB", district + "泵房c1", "Zone-A 1-30F 公共照明回路X", "0532-8888 6666 ext13"},
      {"WWWWWWWWWWWWWWWWWWWW", "mmmmmmmmmmmmmmmmmmmm", "12345678901234567890", "13800001234138000012"},
      {"设备名称二十个字的设备名称二十个字的设备", "位置二十个字的位置二十个字的位置二十个字", "控制范围二十个字控制范围二十个字控制范围",
       "400 800 1234 5678 90"},
  };
  for (const auto& row : ledger) add_device(row[0], row[1], row[2], row[3]);
  ASSERT_EQ(ledger_rows(*state_), ledger);
  auto exported = user().get("/api/devices/export");
  expect_download(exported);

  for (const auto& d : state_->device_service->list(DeviceQuery{}).items) {
    state_->device_service->remove(d.id, d.version, AuditContext{});
  }
  ASSERT_TRUE(ledger_rows(*state_).empty());
  auto imported = user().post_text("/api/devices/import", exported->body);
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->status, 200) << imported->body;
  EXPECT_EQ(imported->body, R"({"duplicates":0,"imported":4,"skipped_empty":0,"truncated":0})");
  EXPECT_EQ(ledger_rows(*state_), ledger);
}

TEST_F(ApiTest, ImportsWorkbooksOfOtherPrograms) {
  const struct {
    const char* file;
    const char* report;
    Rows rows;
  } cases[] = {
      // Inline strings, phones as numbers, a row of styled empty cells, long
      // cells within the ledger's 20 code points, a row equal to an earlier
      // one.
      {"openpyxl_ledger.xlsx", R"({"duplicates":1,"imported":5,"skipped_empty":1,"truncated":0})",
       {{"1号水泵", "地下室B1", "生活给水", "13800000001"},
        {"配电柜", "一层", "照明", "010-8888"},
        {"风机 & <阀>", "屋顶", "排烟", "13900000002"},
        {"一二三四五六七八九十十一", "位置", "范围", "138-0000-0001-99"},
        {"1号水泵", "地下室B1", "生活给水", "13800000009"}}},
      // Shared strings, phones as numbers; the empty CSV line made no row.
      {"libreoffice_ledger.xlsx", R"({"duplicates":0,"imported":3,"skipped_empty":0,"truncated":0})",
       {{"1号水泵", "地下室B1", "生活给水", "13800000001"},
        {"配电柜", "一层", "照明", "010-8888"},
        {"风机 & <阀>", "屋顶", "排烟", "13900000002"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    for (const auto& d : state_->device_service->list(DeviceQuery{}).items) {
      state_->device_service->remove(d.id, d.version, AuditContext{});
    }
    const std::string bytes = fixture("server", c.file);
    ASSERT_FALSE(bytes.empty()) << "missing fixture";
    auto res = user().post_text("/api/devices/import", bytes);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->body, c.report);
    EXPECT_EQ(ledger_rows(*state_), c.rows);
  }
}

TEST_F(ApiTest, ImportRefusesWhatIsNoLedgerWorkbook) {
  add_device("水泵");
  const std::string exported = user().get("/api/devices/export")->body;
  const struct {
    const char* what;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"no bytes", "", 400, "bad_xlsx"},
      {"text", "设备名称,位置\n", 400, "bad_xlsx"},
      {"cut short", exported.substr(0, exported.size() / 2), 400, "bad_xlsx"},
      {"zip without a sheet", testing::make_zip({{"readme.txt", "x"}}), 400, "bad_xlsx"},
      {"sheet that is no XML",
       testing::make_zip({{"xl/worksheets/sheet1.xml", std::string("\0\xff<row><c", 9)}}), 400, "bad_header"},
      // openpyxl's workbook with the instruction tab first.
      {"wrong first sheet", fixture("ledger", "other_sheet_first.xlsx"), 400, "bad_header"},
      // LibreOffice's workbook with an empty control range: read, then
      // refused whole by the ledger.
      {"row without control range", fixture("ledger", "mixed_case_names.xlsx"), 400, "invalid_device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = user().post_text("/api/devices/import", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(json_of(res)["error"], c.error);
  }
  EXPECT_EQ(ledger_rows(*state_).size(), 1u);
  EXPECT_TRUE(audit_rows().empty());
}

// A ledger of more devices than one key page of the export: the workbook
// holds every one in id order, the gaps of deleted ids included, and the
// files it was built in are gone once it has been sent.
TEST_F(ApiTest, ExportOfManyPagesReadsBackEqualAndOrdered) {
  constexpr int kDevices = 2 * kExportPageRows + 345;
  add_devices(kDevices);
  for (const int64_t id : {int64_t{1}, int64_t{kExportPageRows}, int64_t{kExportPageRows + 1}}) {
    const Device d = state_->device_service->get(id);
    state_->device_service->remove(d.id, d.version, AuditContext{});
  }
  Rows expected = {kHeader};
  int64_t after = 0;
  for (;;) {
    DeviceQuery query;
    query.page_size = 1000;
    query.page = static_cast<int32_t>(after);
    const auto page = state_->device_service->list(query).items;
    if (page.empty()) break;
    for (const auto& d : page) expected.push_back({d.dev_name, d.location, d.control_range, d.phone});
    ++after;
  }
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kDevices - 3 + 1));

  auto exported = user().get("/api/devices/export");
  expect_download(exported);
  EXPECT_EQ(exported->get_header_value("Content-Length"), std::to_string(exported->body.size()));
  EXPECT_EQ(read_xlsx(exported->body), expected);
  // The ledger columns keep typed digits as text.
  std::string sheet_xml;
  for (const auto& entry : testing::unzip_all(exported->body)) {
    if (entry.name == "xl/worksheets/sheet1.xml") sheet_xml = entry.data;
  }
  EXPECT_NE(sheet_xml.find(R"(<cols><col min="1" max="4" width="9.140625" style="1"/></cols>)"), std::string::npos);
  EXPECT_NE(sheet_xml.find(R"(<c r="D2" s="1" t="inlineStr">)"), std::string::npos);

  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(state_->config.data_dir / kExportScratchFolder, ec)) << ec.message();
}

// A refused workbook names the row a spreadsheet shows: the header is row 1
// and row 40 lacks its location.
TEST_F(ApiTest, ImportErrorNamesTheSheetRow) {
  constexpr int kRows = 72;
  constexpr int kBadRow = 40;
  Rows rows = {kHeader};
  for (int r = 2; r <= kRows; ++r) {
    rows.push_back({"设备" + std::to_string(r), r == kBadRow ? "" : "一层", "照明", "0532" + std::to_string(r)});
  }
  auto res = user().post_text("/api/devices/import", export_devices_xlsx(rows));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"error":"invalid_device","message":"第 40 行：设备名称、位置、控制范围不能为空"})");

  // Rows numbered by the sheet: blank rows before it do not shift the number.
  const std::string sheet_xml =
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>设备名称</t></is></c>"
      "<c r=\"B1\" t=\"inlineStr\"><is><t>位置</t></is></c><c r=\"C1\" t=\"inlineStr\"><is><t>控制范围</t></is></c>"
      "<c r=\"D1\" t=\"inlineStr\"><is><t>维护电话</t></is></c></row><row r=\"2\"></row>"
      "<row r=\"40\"><c r=\"A40\" t=\"inlineStr\"><is><t>泵</t></is></c></row></sheetData></worksheet>";
  auto sparse = user().post_text("/api/devices/import", testing::make_zip({{"xl/worksheets/sheet1.xml", sheet_xml}}));
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->body, R"({"error":"invalid_device","message":"第 40 行：设备名称、位置、控制范围不能为空"})");
  EXPECT_TRUE(ledger_rows(*state_).empty());
}

}  // namespace
}  // namespace norvane
