// Import rows, export rows and the merge of duplicates through the service.
#include "ledger/device_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "core/error.h"
#include "core/text.h"
#include "ledger/device_service.h"
#include "tests/ledger/device_fixture.h"
#include "tests/support/repeat.h"
#include "tests/support/zip_archive.h"

namespace norvane {
namespace {

using testing::repeat;
using Rows = std::vector<std::vector<std::string>>;

const AuditContext kImporter{"alice", "10.0.0.5"};
const std::vector<std::string> kHeader = {"设备名称", "位置", "控制范围", "维护电话"};

class DeviceRowsTest : public testing::DeviceDbTest {
 protected:
  // The error code and message of an import that must fail.
  AppError import_error(const Rows& rows) {
    try {
      service.import_rows(rows, kImporter);
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "import succeeded";
    return AppError(err::kInternal, "");
  }

  std::vector<Device> all_devices() {
    DeviceQuery q;
    q.page_size = kMaxDevicePageSize;
    return dao.list(db, q);
  }

  DeviceService service{db};
};

TEST(DeviceSheetTest, HeaderAndJoinedCells) {
  EXPECT_EQ(device_sheet_header(), kHeader);
  EXPECT_EQ(&device_sheet_header(), &device_sheet_header());
  EXPECT_EQ(join_header_cells({"位置", "", "控制范围", ""}, " / "), "位置 / （空） / 控制范围 / （空）");
  EXPECT_EQ(join_header_cells({}, " / "), "");
}

TEST_F(DeviceRowsTest, HeaderOnlyImportsNothingAndAuditsZeros) {
  ImportReport r = service.import_rows({{" 设备名称\t", "位置", "控制范围 ", "维护电话", "备注"}}, kImporter);
  EXPECT_EQ(r.imported + r.skipped_empty + r.duplicates + r.truncated, 0);
  auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, "import");
  EXPECT_EQ(rows[0].entity, "device");
  EXPECT_EQ(rows[0].entity_id, "");
  EXPECT_EQ(rows[0].summary, "导入 0 行（跳过空行 0，重复 0，截断 0）");
}

TEST_F(DeviceRowsTest, WrongOrEmptyHeaderIsRefused) {
  AppError empty = import_error({});
  EXPECT_EQ(empty.code, "bad_header");
  EXPECT_STREQ(empty.what(), "导入文件是空的：第 1 行必须是表头");

  AppError swapped = import_error({{"位置", "设备名称", " 控制范围"}, {"泵", "B1", "1F", "110"}});
  EXPECT_EQ(swapped.code, "bad_header");
  EXPECT_STREQ(swapped.what(),
               "导入文件的表头与要求不一致：第 1 行应为「设备名称 / 位置 / 控制范围 / 维护电话」，"
               "实际为「位置 / 设备名称 / 控制范围 / （空）」。请调整列顺序后重试，导入不会自动错位对齐。");
  EXPECT_EQ(device_count(), 0);
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(DeviceRowsTest, RowsAreTrimmedCutSkippedAndCounted) {
  // Twenty code points, the ledger's own limit, in every column: kept whole.
  const std::vector<std::string> longest = {repeat("泵", 20), "B1" + repeat("位", 18), repeat("c", 20),
                                            repeat("9", 20)};
  Rows rows = {
      kHeader,
      {" 水泵 ", "B1", "1-3F", "13800000000"},                      // stored as is
      {"\t", "  ", "", "\r\n"},                                      // empty after trimming
      {},                                                            // no cells at all
      {repeat("泵", 22), "B1", "1F", repeat("1", 21)},              // name and phone cut: counted once
      {repeat("a", 21), repeat("位", 21), repeat("c", 21), repeat("9", 22)},  // all four cut: once
      {"水泵", "B1", "1-3F"},                                        // same as row 2: duplicate, stored
      {"灯", "B2", "2F", "", "ignored", "cells"},
      longest,
  };
  ImportReport r = service.import_rows(rows, kImporter);
  EXPECT_EQ(r.imported, 6);
  EXPECT_EQ(r.skipped_empty, 2);
  EXPECT_EQ(r.duplicates, 1);
  EXPECT_EQ(r.truncated, 2);

  auto devices = all_devices();
  ASSERT_EQ(devices.size(), 6u);
  EXPECT_EQ(devices[0].dev_name, "水泵");
  EXPECT_EQ(devices[0].phone, "13800000000");
  EXPECT_EQ(devices[1].dev_name, repeat("泵", 20));  // 60 bytes: no character split
  EXPECT_EQ(devices[1].phone, repeat("1", 20));
  EXPECT_EQ(devices[2].dev_name, repeat("a", 20));
  EXPECT_EQ(devices[2].location, repeat("位", 20));
  EXPECT_EQ(devices[2].control_range, repeat("c", 20));
  EXPECT_EQ(devices[2].phone, repeat("9", 20));
  EXPECT_EQ(devices[3].phone, "");
  EXPECT_EQ(devices[4].dev_name, "灯");
  EXPECT_EQ((std::vector<std::string>{devices[5].dev_name, devices[5].location, devices[5].control_range,
                                      devices[5].phone}),
            longest);
  for (const auto& d : devices) {
    EXPECT_EQ(d.version, 1);
    EXPECT_EQ(d.updated_by, "");
  }
  EXPECT_EQ(audit_rows().back().summary, "导入 6 行（跳过空行 2，重复 1，截断 2）");
}

TEST_F(DeviceRowsTest, RowEqualToAStoredRecordCountsAsDuplicate) {
  service.create(Device{0, "水泵", "B1", "1F", "110", "", "", 0, ""}, kImporter);
  ImportReport r = service.import_rows({kHeader, {"水泵", "B1", "1F", "120"}, {"水泵", "B1", "2F"}}, kImporter);
  EXPECT_EQ(r.imported, 2);
  EXPECT_EQ(r.duplicates, 1);
  EXPECT_EQ(device_count(), 3);
}

TEST_F(DeviceRowsTest, FailingRowRollsBackTheWholeFile) {
  service.create(Device{0, "旧", "B1", "1F", "110", "", "", 0, ""}, kImporter);
  const auto audit_before = audit_rows().size();
  AppError e = import_error({kHeader, {"泵", "B1", "1F"}, {"阀", "B2", "2F"}, {"", "", "", "110"}, {"灯", "B3", "3F"}});
  EXPECT_EQ(e.code, "invalid_device");
  EXPECT_STREQ(e.what(), "第 4 行：设备名称、位置、控制范围不能为空");
  EXPECT_EQ(device_count(), 1);
  EXPECT_EQ(audit_rows().size(), audit_before);
}

// Rows are named by the numbers their sheet shows, which skip the blank
// rows the reader left out; those count as skipped empty rows.
TEST_F(DeviceRowsTest, RowsAreNamedAndCountedAsTheirSheetPlacesThem) {
  const Rows rows = {kHeader, {"泵", "B1", "1F"}, {"阀", "", "2F"}};
  try {
    service.import_rows(rows, kImporter, SheetPlace{{1, 5, 40}, 36});
    ADD_FAILURE() << "imported";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "invalid_device");
    EXPECT_STREQ(e.what(), "第 40 行：设备名称、位置、控制范围不能为空");
  }
  EXPECT_EQ(device_count(), 0);

  const ImportReport report = service.import_rows({kHeader, {"泵", "B1", "1F"}, {}}, kImporter, SheetPlace{{1, 2, 9}, 6});
  EXPECT_EQ(report.imported, 1);
  EXPECT_EQ(report.skipped_empty, 7);
}

TEST_F(DeviceRowsTest, CellThatIsNotUtf8IsRefusedNamingTheRow) {
  struct Case {
    Rows rows;
    std::string row_and_column;
  } cases[] = {
      {{kHeader, {"泵", "B1", "1F"}, {"阀", "B\xFF", "2F"}}, "第 3 行的「位置」"},
      {{kHeader, {"泵", "B1", "1F", std::string("\xE6\xB3", 2)}}, "第 2 行的「维护电话」"},
      {{{"设备名称\xC0\x80", "位置", "控制范围", "维护电话"}}, "第 1 行的「设备名称」"},
  };
  for (const auto& c : cases) {
    AppError e = import_error(c.rows);
    EXPECT_EQ(e.code, "bad_xlsx");
    EXPECT_NE(std::string(e.what()).find(c.row_and_column), std::string::npos) << e.what();
  }
  EXPECT_EQ(device_count(), 0);
  EXPECT_TRUE(audit_rows().empty());

  // Bytes past the fourth cell are never read, so they do not matter.
  EXPECT_EQ(service.import_rows({kHeader, {"泵", "B1", "1F", "", "\xFF"}}, kImporter).imported, 1);
}

// A character that XML cannot hold would make every later export a file no
// spreadsheet program opens; the file is refused, naming row and column.
TEST_F(DeviceRowsTest, CellThatXmlCannotHoldIsRefusedNamingRowAndColumn) {
  const std::string unstorable =
      "含有无法保存的字符（控制字符或 U+FFFE、U+FFFF），整个文件未导入。请修正该单元格后重试。";
  struct Case {
    Rows rows;
    std::string row_and_column;
  } cases[] = {
      {{kHeader, {"泵", "B1", "1F"}, {std::string(1, '\0'), "B2", "2F"}}, "导入文件第 3 行的「设备名称」"},
      {{kHeader, {"泵", std::string("B\0", 2) + "1", "1F"}}, "导入文件第 2 行的「位置」"},
      {{kHeader, {"泵", "B1", "1\x0B" "F"}}, "导入文件第 2 行的「控制范围」"},
      {{kHeader, {"泵", "B1", "1F", "138\xEF\xBF\xBE"}}, "导入文件第 2 行的「维护电话」"},
      {{kHeader, {"泵\xEF\xBF\xBF", "B1", "1F"}}, "导入文件第 2 行的「设备名称」"},
  };
  for (const auto& c : cases) {
    AppError e = import_error(c.rows);
    EXPECT_EQ(e.code, "bad_xlsx");
    EXPECT_EQ(std::string(e.what()), c.row_and_column + unstorable);
  }
  EXPECT_EQ(device_count(), 0);
  EXPECT_TRUE(audit_rows().empty());
}

// Past kMaxImportRows rows to store, the file is refused before anything of
// it is stored; rows skipped as empty do not count.
TEST_F(DeviceRowsTest, FileOfMoreRowsThanTheLimitStoresNothing) {
  Rows rows = {kHeader};
  for (std::size_t i = 0; i < kMaxImportRows; ++i) rows.push_back({"泵" + std::to_string(i), "B1", "1F"});
  rows.push_back({" ", "", ""});
  Rows over = rows;
  over.push_back({"阀", "B2", "2F"});

  AppError e = import_error(over);
  EXPECT_EQ(e.code, "bad_xlsx");
  EXPECT_STREQ(e.what(), "导入文件超过 100000 行数据的上限，整个文件未导入。请分成几个文件分别导入。");
  EXPECT_EQ(device_count(), 0);
  EXPECT_TRUE(audit_rows().empty());

  const ImportReport report = service.import_rows(rows, kImporter);
  EXPECT_EQ(report.imported, static_cast<int32_t>(kMaxImportRows));
  EXPECT_EQ(report.skipped_empty, 1);
  EXPECT_EQ(device_count(), static_cast<int64_t>(kMaxImportRows));
}

// A workbook imported as it is read: the same rows, numbers and counts as
// its rows handed over whole, and the same refusals naming its rows.
TEST_F(DeviceRowsTest, WorkbookImportsAsItsRows) {
  const std::string sheet =
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>设备名称</t></is></c>"
      "<c t=\"inlineStr\"><is><t>位置</t></is></c><c t=\"inlineStr\"><is><t>控制范围</t></is></c>"
      "<c t=\"inlineStr\"><is><t>维护电话</t></is></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>泵</v></c><c r=\"B2\"><v>B1</v></c><c r=\"C2\"><v>1F</v></c></row>"
      "<row r=\"3\"></row><row r=\"4\"><c r=\"A4\"><v> </v></c></row>"
      "<row r=\"7\"><c r=\"A7\"><v>泵</v></c><c r=\"B7\"><v>B1</v></c><c r=\"C7\"><v>1F</v></c>"
      "<c r=\"D7\"><v>13800000001</v></c><c r=\"E7\"><v>ignored</v></c></row>"
      "%s</sheetData></worksheet>";
  auto workbook = [&](const std::string& extra) {
    std::string xml = sheet;
    xml.replace(xml.find("%s"), 2, extra);
    return testing::make_zip({{"xl/worksheets/sheet1.xml", xml}});
  };
  const ImportReport report = service.import_workbook(workbook(""), kImporter);
  EXPECT_EQ(report.imported, 2);
  EXPECT_EQ(report.skipped_empty, 2);
  EXPECT_EQ(report.duplicates, 1);
  EXPECT_EQ(device_count(), 2);

  const struct {
    std::string extra;
    std::string code;
    std::string message;
  } refusals[] = {
      {"<row r=\"9\"><c r=\"A9\"><v>阀</v></c><c r=\"C9\"><v>2F</v></c></row>", "invalid_device",
       "第 9 行：设备名称、位置、控制范围不能为空"},
      {"<row r=\"12\"><c r=\"A12\"><v>阀_x0000_</v></c><c r=\"B12\"><v>B</v></c><c r=\"C12\"><v>2F</v></c></row>",
       "bad_xlsx",
       "导入文件第 12 行的「设备名称」含有无法保存的字符（控制字符或 U+FFFE、U+FFFF），整个文件未导入。"
       "请修正该单元格后重试。"},
  };
  for (const auto& r : refusals) {
    try {
      service.import_workbook(workbook(r.extra), kImporter);
      ADD_FAILURE() << "imported " << r.extra;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code, r.code);
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
  EXPECT_EQ(device_count(), 2);

  try {
    service.import_workbook(testing::make_zip({{"xl/worksheets/sheet1.xml", "<worksheet><sheetData/></worksheet>"}}),
                            kImporter);
    ADD_FAILURE() << "imported a sheet without rows";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "bad_header");
    EXPECT_STREQ(e.what(), "导入文件是空的：第 1 行必须是表头");
  }
}

// A cell far longer than any field: the import of the workbook, whose
// reader keeps only a short stand-in of it, answers and stores what the
// import of the whole row does, wherever the text stands in the part and
// whatever it holds past the part that is kept.
TEST_F(DeviceRowsTest, LongCellsAnswerAsTheirWholeRows) {
  const std::string many_x(100'000, 'x');
  const std::string blanks(50'000, ' ');
  const std::vector<std::string> fine = {"泵", "B1", "1F", "110"};
  auto with = [&](std::size_t column, const std::string& text) {
    std::vector<std::string> row = fine;
    row[column] = text;
    return row;
  };
  const struct {
    const char* what;
    std::vector<std::string> row;
  } cases[] = {
      {"cut", with(0, many_x)},
      {"blanks around a short text", with(0, blanks + "阀" + blanks)},
      {"blanks inside, cut among them", with(0, "阀" + blanks + "门")},
      {"twenty characters, then blanks", with(1, repeat("位", 20) + blanks)},
      {"the twenty-first character a blank", with(1, repeat("位", 20) + " " + many_x)},
      {"the twentieth character a blank", with(1, repeat("位", 19) + " " + many_x)},
      {"a control character past the cut", with(2, many_x + "\x01")},
      {"a control character before the cut", with(2, "1\x02" + many_x)},
      {"U+FFFF past the cut", with(2, many_x + "\xEF\xBF\xBF")},
      {"not UTF-8 past the cut", with(3, many_x + "\xFF" + many_x)},
      {"not UTF-8 at the start", with(3, "\xC0\x80" + many_x)},
      {"a sequence cut off at the end", with(3, "泵" + many_x + "\xE6\xB3")},
      {"a vertical tab among the trailing blanks", with(3, "110\v" + blanks)},
      {"a vertical tab inside", with(3, "110\v" + blanks + "1")},
      {"a vertical tab past the cut", with(3, many_x + "\v1")},
      {"a long text, then a vertical tab and blanks", with(3, many_x + "\v" + blanks)},
      {"a form feed before the text", with(0, "\f" + blanks + many_x)},
      {"only blanks", {blanks, blanks, blanks, blanks}},
      {"no device name", with(0, blanks)},
      {"not UTF-8 in one cell, a control character in an earlier one", {"泵", many_x + "\x01", many_x + "\xFF", "1"}},
      {"a fifth cell is not read", [&] {
         std::vector<std::string> row = fine;
         row.push_back(many_x + "\xFF");
         return row;
       }()},
  };
  // The texts hold no markup or escapes, so they stand in the part as they are.
  enum class Place { kInline, kShared, kValue };
  auto workbook = [](const Rows& rows, Place place) {
    std::string sheet = "<worksheet><sheetData>";
    std::string shared = "<sst>";
    std::size_t items = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      sheet += "<row r=\"" + std::to_string(r + 1) + "\">";
      for (std::size_t i = 0; i < rows[r].size(); ++i) {
        const std::string ref = std::string(1, static_cast<char>('A' + i)) + std::to_string(r + 1);
        const std::string& text = rows[r][i];
        switch (place) {
          case Place::kInline:
            sheet += "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
            break;
          case Place::kShared:
            sheet += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(items++) + "</v></c>";
            shared += "<si><t>" + text + "</t></si>";
            break;
          case Place::kValue:
            sheet += "<c r=\"" + ref + "\" t=\"str\"><v>" + text + "</v></c>";
            break;
        }
      }
      sheet += "</row>";
    }
    return testing::make_zip({{"xl/sharedStrings.xml", shared + "</sst>"},
                              {"xl/worksheets/sheet1.xml", sheet + "</sheetData></worksheet>"}});
  };
  // What an import answered and stored; the ledger is emptied after it.
  struct Outcome {
    std::string error;
    std::vector<int32_t> counts;
    Rows stored;
  };
  auto outcome_of = [&](const std::function<ImportReport()>& import) {
    Outcome out;
    try {
      const ImportReport r = import();
      out.counts = {r.imported, r.skipped_empty, r.duplicates, r.truncated};
    } catch (const AppError& e) {
      out.error = e.code + ": " + e.what();
    }
    const std::vector<Device> devices = all_devices();
    for (const Device& d : devices) out.stored.push_back({d.dev_name, d.location, d.control_range, d.phone});
    db.write([&](Tx& tx) {
      for (const Device& d : devices) dao.remove(tx, d.id, d.version);
    });
    return out;
  };
  for (const auto& c : cases) {
    const Outcome whole = outcome_of([&] { return service.import_rows({kHeader, c.row}, kImporter); });
    for (const Place place : {Place::kInline, Place::kShared, Place::kValue}) {
      SCOPED_TRACE(std::string(c.what) + ", place " + std::to_string(static_cast<int>(place)));
      const Outcome read =
          outcome_of([&] { return service.import_workbook(workbook({kHeader, c.row}, place), kImporter); });
      EXPECT_EQ(read.error, whole.error);
      EXPECT_EQ(read.counts, whole.counts);
      EXPECT_EQ(read.stored, whole.stored);
    }
  }

  // A long header cell is shown in the refusal as far as it is kept.
  const Outcome header = outcome_of([&] {
    return service.import_workbook(workbook({{"设备名称" + many_x, "位置", "控制范围", "维护电话"}}, Place::kInline),
                                   kImporter);
  });
  EXPECT_EQ(header.error,
            "bad_header: 导入文件的表头与要求不一致：第 1 行应为「设备名称 / 位置 / 控制范围 / 维护电话」，实际为「设备名称" +
                std::string(17, 'x') + "… / 位置 / 控制范围 / 维护电话」。请调整列顺序后重试，导入不会自动错位对齐。");
}

TEST_F(DeviceRowsTest, ExportListsDevicesInIdOrderAcrossPages) {
  EXPECT_EQ(service.export_rows(), Rows{kHeader});

  constexpr int kDevices = 2500;
  Rows import = {kHeader};
  for (int i = 0; i < kDevices; ++i) import.push_back({"设备" + std::to_string(i), "B1", "1F", std::to_string(i)});
  service.import_rows(import, kImporter);
  Device d = service.get(2);
  service.remove(d.id, d.version, kImporter);

  Rows out = service.export_rows();
  ASSERT_EQ(out.size(), static_cast<std::size_t>(kDevices));  // header + 2499
  EXPECT_EQ(out[0], kHeader);
  EXPECT_EQ(out[1], (std::vector<std::string>{"设备0", "B1", "1F", "0"}));
  EXPECT_EQ(out[2][0], "设备2");
  EXPECT_EQ(out.back(), (std::vector<std::string>{"设备2499", "B1", "1F", "2499"}));
}

// Deleting records from the first page while an export runs must neither drop
// nor repeat any record that stays in the ledger throughout.
TEST_F(DeviceRowsTest, ExportSeesOneStateDespiteConcurrentDeletes) {
  constexpr int kChurn = 1000;
  constexpr int kStable = 2000;
  Rows import = {kHeader};
  for (int i = 0; i < kChurn; ++i) import.push_back({"临时" + std::to_string(i), "B1", "1F"});
  for (int i = 0; i < kStable; ++i) import.push_back({"固定" + std::to_string(i), "B1", "1F"});
  service.import_rows(import, kImporter);

  std::atomic<bool> done{false};
  std::thread deleter([&] {
    for (int64_t id = 1; id <= kChurn; ++id) service.remove(id, 1, kImporter);
    done = true;
  });
  int exports = 0;
  do {
    Rows out = service.export_rows();
    ++exports;
    std::set<std::string> seen;
    int stable = 0;
    for (std::size_t i = 1; i < out.size(); ++i) {
      if (!seen.insert(out[i][0]).second) ADD_FAILURE() << "repeated " << out[i][0];
      if (out[i][0].rfind("固定", 0) == 0) ++stable;
    }
    if (stable != kStable) {
      ADD_FAILURE() << "export " << exports << " holds " << stable << " of the lasting records";
      break;
    }
  } while (!done);
  deleter.join();
  EXPECT_EQ(service.export_rows().size(), static_cast<std::size_t>(kStable + 1));
}

TEST_F(DeviceRowsTest, MergeReportsAndAudits) {
  for (const char* name : {"泵", "阀"}) service.create(Device{0, name, "B1", "1F", "110", "", "", 0, ""}, kImporter);
  DedupeReport none = service.dedupe(kImporter);
  EXPECT_EQ(none.removed, 0);
  EXPECT_EQ(none.remaining, 2);

  service.import_rows({kHeader, {"泵", "B1", "1F"}, {"泵", "B1", "1F", "120"}}, kImporter);
  DedupeReport merged = service.dedupe(kImporter);
  EXPECT_EQ(merged.removed, 2);
  EXPECT_EQ(merged.remaining, 2);
  EXPECT_EQ(service.get(1).phone, "110");

  auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[2].action, "dedupe");
  EXPECT_EQ(rows[2].entity_id, "");
  EXPECT_EQ(rows[2].summary, "合并重复设备：删除 0 条");
  EXPECT_EQ(rows[4].summary, "合并重复设备：删除 2 条");
  EXPECT_EQ(rows[4].before_json, "");
  EXPECT_EQ(rows[4].after_json, "");

  service.dedupe(AuditContext{});
  EXPECT_EQ(audit_rows().size(), 5u);
}

// What an import leaves behind, read back through the table: every record in
// id order, the schema, and whether the keyword index agrees with the rows.
class ImportOutcome {
 public:
  static std::vector<Device> records(const Db& db, DeviceQuery query = {}) {
    const DeviceDao dao;
    query.page_size = kMaxDevicePageSize;
    std::vector<Device> out;
    for (query.page = 0;; ++query.page) {
      std::vector<Device> page = dao.list(db, query);
      out.insert(out.end(), page.begin(), page.end());
      if (page.size() < static_cast<std::size_t>(kMaxDevicePageSize)) return out;
    }
  }

  // A record as one comparable line, without its time stamps.
  static std::string line(const Device& d) {
    return std::to_string(d.id) + "|" + d.dev_name + "|" + d.location + "|" + d.control_range + "|" + d.phone +
           "|" + std::to_string(d.version) + "|" + d.updated_by;
  }

  static std::vector<std::string> lines(const std::vector<Device>& devices) {
    std::vector<std::string> out;
    for (const Device& d : devices) out.push_back(line(d));
    return out;
  }

  static std::vector<std::string> schema(const Db& db) {
    std::vector<std::string> out;
    db.read([&](Tx& tx) {
      Stmt st(tx, "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master ORDER BY type, name");
      while (st.step_row()) out.push_back(st.column_text(0));
    });
    return out;
  }

  // FTS5's own check that the index holds exactly the rows of the table.
  static void expect_search_index_matches_rows(Db& db) {
    EXPECT_NO_THROW(db.write([](Tx& tx) {
      exec_sql(tx, "INSERT INTO device_search(device_search, rank) VALUES('integrity-check', 1)");
    }));
  }
};

// The rows of a generated sheet: short values from a small alphabet, so that
// many rows repeat earlier ones, some differ only in letter case or in where
// one field ends and the next begins, and a few are empty or too long.
Rows generated_sheet(std::mt19937& rng, std::size_t count) {
  static const std::array<std::string, 6> alphabet = {"a", "A", "b", "泵", "%", "é"};
  constexpr std::size_t kMaxChars = 3;
  constexpr unsigned kOneIn = 50;
  constexpr std::size_t kTooLong = kMaxDeviceFieldLength + 2;
  auto text = [&](std::size_t min_chars) {
    std::string out;
    for (std::size_t n = min_chars + rng() % (kMaxChars - min_chars + 1); n > 0; --n) {
      out += alphabet[rng() % alphabet.size()];
    }
    return out;
  };
  Rows rows = {kHeader};
  for (std::size_t i = 0; i < count; ++i) {
    if (rng() % kOneIn == 0) {
      rows.push_back({"", " ", "", ""});
    } else if (rng() % kOneIn == 0) {
      rows.push_back({repeat("长", kTooLong), text(1), text(1), text(0)});
    } else {
      rows.push_back({text(1), text(1), text(1), text(0)});
    }
  }
  return rows;
}

// The plain reading of the keyword rule: part of the value (of the field, when
// one is named) when ASCII letters are compared without case.
bool holds_keyword(const Device& d, const std::string& keyword, const std::string& field) {
  const std::array<std::pair<const char*, const std::string*>, 4> values = {
      {{"dev_name", &d.dev_name}, {"location", &d.location}, {"control_range", &d.control_range},
       {"phone", &d.phone}}};
  return std::any_of(values.begin(), values.end(), [&](const auto& v) {
    return (field.empty() || field == v.first) &&
           to_lower_ascii(*v.second).find(to_lower_ascii(keyword)) != std::string::npos;
  });
}

// A sheet large enough for the paths of many rows even when a tenth of its
// rows are empty, and files small enough to be stored row by row.
constexpr std::size_t kRows = kBulkImportMinRows + kBulkImportMinRows / 5;
constexpr std::size_t kSmallFile = kBulkImportMinRows / 4;

// The ledger that both imports start from.
struct SeedCase {
  const char* name;
  std::size_t stored;     // devices imported before
  bool drop_newest;       // deletes the highest id, which AUTOINCREMENT never reuses
  ImportPath large_path;  // the path an import of kRows rows takes then
};

// The rows of a generated sheet that an import stores.
std::size_t data_rows(const Rows& sheet) {
  return static_cast<std::size_t>(std::count_if(sheet.begin() + 1, sheet.end(),
                                                [](const auto& row) { return !trim_spaces(row[0]).empty(); }));
}

void PrintTo(const SeedCase& c, std::ostream* os) { *os << c.name; }

class ImportPathTest : public DeviceRowsTest, public ::testing::WithParamInterface<SeedCase> {
 protected:
  static constexpr int kKeywords = 40;

  // Seeds both ledgers alike.
  void seed(std::mt19937& rng) {
    const Rows rows = generated_sheet(rng, GetParam().stored);
    for (DeviceService* s : {&service, &other_service}) s->import_rows(rows, kImporter);
    if (!GetParam().drop_newest) return;
    for (Db* d : {&db, &other}) {
      const Device newest = ImportOutcome::records(*d).back();
      DeviceService(*d).remove(newest.id, newest.version, kImporter);
    }
  }

  // The rows of `sheet` in files of kSmallFile rows each, all stored row by
  // row; the reports added up.
  ImportReport import_in_small_files(const Rows& sheet) {
    ImportReport sum;
    for (std::size_t first = 1; first < sheet.size(); first += kSmallFile) {
      Rows file = {kHeader};
      file.insert(file.end(), sheet.begin() + static_cast<std::ptrdiff_t>(first),
                  sheet.begin() + static_cast<std::ptrdiff_t>(std::min(sheet.size(), first + kSmallFile)));
      const ImportReport r = other_service.import_rows(file, kImporter);
      sum.imported += r.imported;
      sum.skipped_empty += r.skipped_empty;
      sum.duplicates += r.duplicates;
      sum.truncated += r.truncated;
    }
    return sum;
  }

  ImportPathTest() { migrate(other); }

  testing::TempDir other_dir;
  Db other{other_dir / "devicedb.db", testing::kTestReaders};
  DeviceService other_service{other};
};

TEST_P(ImportPathTest, StoresCountsAndFindsWhatRowByRowImportsDo) {
  std::mt19937 rng(20261213);
  seed(rng);
  const Rows sheet = generated_sheet(rng, kRows);
  const int64_t stored_before = device_count();
  ASSERT_EQ(import_path(stored_before, data_rows(sheet)), GetParam().large_path);
  ASSERT_EQ(import_path(stored_before, kSmallFile), ImportPath::kRowByRow);

  const ImportReport large = service.import_rows(sheet, kImporter);
  const ImportReport by_row = import_in_small_files(sheet);
  EXPECT_EQ(large.imported, by_row.imported);
  EXPECT_EQ(large.skipped_empty, by_row.skipped_empty);
  EXPECT_EQ(large.duplicates, by_row.duplicates);
  EXPECT_EQ(large.truncated, by_row.truncated);
  EXPECT_GT(large.duplicates, 0);
  EXPECT_GT(large.truncated, 0);
  EXPECT_EQ(audit_rows().back().summary,
            "导入 " + std::to_string(large.imported) + " 行（跳过空行 " + std::to_string(large.skipped_empty) +
                "，重复 " + std::to_string(large.duplicates) + "，截断 " + std::to_string(large.truncated) + "）");

  const std::vector<Device> all = ImportOutcome::records(db);
  EXPECT_EQ(static_cast<int64_t>(all.size()), stored_before + large.imported);
  EXPECT_EQ(ImportOutcome::lines(all), ImportOutcome::lines(ImportOutcome::records(other)));
  EXPECT_EQ(ImportOutcome::schema(db), ImportOutcome::schema(other));
  ImportOutcome::expect_search_index_matches_rows(db);

  // Keywords of one to six characters (the short ones bypass the index), in
  // every field.
  const std::array<std::string, 5> fields = {"", "dev_name", "location", "control_range", "phone"};
  for (int k = 0; k < kKeywords; ++k) {
    const Device& source = all[rng() % all.size()];
    std::string keyword = (k % 2 == 0) ? source.dev_name : source.location + source.control_range;
    if (k % 3 == 0) keyword = to_lower_ascii(keyword);
    for (const std::string& field : fields) {
      SCOPED_TRACE("keyword [" + keyword + "] field [" + field + "]");
      DeviceQuery q;
      q.keyword = keyword;
      q.field = field;
      std::vector<std::string> expected;
      for (const Device& d : all) {
        if (holds_keyword(d, keyword, field)) expected.push_back(ImportOutcome::line(d));
      }
      EXPECT_EQ(ImportOutcome::lines(ImportOutcome::records(db, q)), expected);
      EXPECT_EQ(ImportOutcome::lines(ImportOutcome::records(other, q)), expected);
    }
  }
}

// A failure in the middle of storing (here a trigger of the test's own on the
// writer connection) must leave the ledger as it was on every path: rows,
// indexes, keyword index and audit log; the same file then imports cleanly.
// Each ledger meets a small file, then a large one.
TEST_P(ImportPathTest, FailureWhileStoringLeavesTheLedgerAsItWas) {
  std::mt19937 rng(7);
  seed(rng);
  for (const std::size_t rows : {kSmallFile, kRows}) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    Rows sheet = generated_sheet(rng, rows);
    sheet[sheet.size() / 2] = {"故障", "B1", "1F"};
    EXPECT_EQ(import_path(device_count(), data_rows(sheet)),
              rows == kRows ? GetParam().large_path : ImportPath::kRowByRow);
    const auto records_before = ImportOutcome::lines(ImportOutcome::records(db));
    const auto schema_before = ImportOutcome::schema(db);
    const auto audit_before = audit_rows().size();

    db.write([](Tx& tx) {
      exec_sql(tx,
               "CREATE TEMP TRIGGER fail_import BEFORE INSERT ON main.device WHEN new.dev_name = '故障' "
               "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    });
    AppError e = import_error(sheet);
    db.write([](Tx& tx) { exec_sql(tx, "DROP TRIGGER temp.fail_import"); });
    EXPECT_EQ(e.code, "db_error");
    EXPECT_NE(std::string(e.what()).find("injected failure"), std::string::npos) << e.what();

    EXPECT_EQ(ImportOutcome::lines(ImportOutcome::records(db)), records_before);
    EXPECT_EQ(ImportOutcome::schema(db), schema_before);
    EXPECT_EQ(audit_rows().size(), audit_before);
    ImportOutcome::expect_search_index_matches_rows(db);

    const ImportReport r = service.import_rows(sheet, kImporter);
    EXPECT_EQ(device_count(), static_cast<int64_t>(records_before.size()) + r.imported);
    ImportOutcome::expect_search_index_matches_rows(db);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ImportPathTest,
                         ::testing::Values(SeedCase{"EmptyLedger", 0, false, ImportPath::kBulk},
                                           SeedCase{"StoredRows", kSmallFile, false, ImportPath::kBulk},
                                           SeedCase{"NewestDeleted", kSmallFile, true, ImportPath::kBulk},
                                           SeedCase{"LargerLedger", 2 * kRows, true, ImportPath::kDeferredSearchIndex}),
                         [](const ::testing::TestParamInfo<SeedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace norvane
