// Import rows, export rows and the merge of duplicates through the service.
#include "ledger/device_rows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/error.h"
#include "ledger/device_service.h"
#include "tests/ledger/device_fixture.h"
#include "tests/support/repeat.h"

namespace norvane {
namespace {

using testing::repeat;
using Rows = std::vector<std::vector<std::string>>;

const AuditContext kAlice{"alice", "10.0.0.5"};
const std::vector<std::string> kHeader = {"设备名称", "位置", "控制范围", "维护电话"};

class DeviceRowsTest : public testing::DeviceDbTest {
 protected:
  // The error code and message of an import that must fail.
  AppError import_error(const Rows& rows) {
    try {
      service.import_rows(rows, kAlice);
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "import succeeded";
    return AppError("", "");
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
  ImportReport r = service.import_rows({{" 设备名称\t", "位置", "控制范围 ", "维护电话", "备注"}}, kAlice);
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
  ImportReport r = service.import_rows(rows, kAlice);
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
  service.create(Device{0, "水泵", "B1", "1F", "110", "", "", 0, ""}, kAlice);
  ImportReport r = service.import_rows({kHeader, {"水泵", "B1", "1F", "120"}, {"水泵", "B1", "2F"}}, kAlice);
  EXPECT_EQ(r.imported, 2);
  EXPECT_EQ(r.duplicates, 1);
  EXPECT_EQ(device_count(), 3);
}

TEST_F(DeviceRowsTest, FailingRowRollsBackTheWholeFile) {
  service.create(Device{0, "旧", "B1", "1F", "110", "", "", 0, ""}, kAlice);
  const auto audit_before = audit_rows().size();
  AppError e = import_error({kHeader, {"泵", "B1", "1F"}, {"阀", "B2", "2F"}, {"", "", "", "110"}, {"灯", "B3", "3F"}});
  EXPECT_EQ(e.code, "invalid_device");
  EXPECT_STREQ(e.what(), "设备名称、位置、控制范围不能为空");
  EXPECT_EQ(device_count(), 1);
  EXPECT_EQ(audit_rows().size(), audit_before);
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
  EXPECT_EQ(service.import_rows({kHeader, {"泵", "B1", "1F", "", "\xFF"}}, kAlice).imported, 1);
}

TEST_F(DeviceRowsTest, ExportListsDevicesInIdOrderAcrossPages) {
  EXPECT_EQ(service.export_rows(), Rows{kHeader});

  constexpr int kDevices = 2500;
  Rows import = {kHeader};
  for (int i = 0; i < kDevices; ++i) import.push_back({"设备" + std::to_string(i), "B1", "1F", std::to_string(i)});
  service.import_rows(import, kAlice);
  Device d = service.get(2);
  service.remove(d.id, d.version, kAlice);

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
  service.import_rows(import, kAlice);

  std::atomic<bool> done{false};
  std::thread deleter([&] {
    for (int64_t id = 1; id <= kChurn; ++id) service.remove(id, 1, kAlice);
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
  for (const char* name : {"泵", "阀"}) service.create(Device{0, name, "B1", "1F", "110", "", "", 0, ""}, kAlice);
  DedupeReport none = service.dedupe(kAlice);
  EXPECT_EQ(none.removed, 0);
  EXPECT_EQ(none.remaining, 2);

  service.import_rows({kHeader, {"泵", "B1", "1F"}, {"泵", "B1", "1F", "120"}}, kAlice);
  DedupeReport merged = service.dedupe(kAlice);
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

}  // namespace
}  // namespace norvane
