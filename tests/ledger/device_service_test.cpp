// The device service: validation, duplicates, versioned edits, forced
// overwrites, deletes, audit rows and the clamps of the list.
#include "ledger/device_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/error.h"
#include "ledger/device_json.h"
#include "tests/ledger/device_fixture.h"
#include "tests/support/expect_app_error.h"
#include "tests/support/repeat.h"

namespace norvane {
namespace {

using testing::expect_app_error;
using testing::repeat;

// Context with a non-empty actor: changes made under it are expected to write audit rows and, on
// updates, to record the actor in updated_by.
const AuditContext kAlice{"alice", "10.0.0.5"};
// Context with an empty actor: EmptyActorChangesWithoutAuditRows expects no audit rows under it,
// and force_update refuses it with code forbidden.
const AuditContext kNobody{"", "10.0.0.9"};

// Sets only the four editable fields and leaves id, version and timestamps at their defaults, so
// tests set version before every edit; the default arguments already pass validate_device_fields.
Device make_device(std::string name, std::string location = "B1", std::string range = "1-3F",
                   std::string phone = "110") {
  Device d;
  d.dev_name = std::move(name);
  d.location = std::move(location);
  d.control_range = std::move(range);
  d.phone = std::move(phone);
  return d;
}

// audit_rows() and device_count() from the fixture read back what this service writes through the
// same db, which lets tests check audit rows and record counts.
class DeviceServiceTest : public testing::DeviceDbTest {
 protected:
  DeviceService service{db};
};

// Length is counted in characters, not bytes: twenty repeats of the three-byte character pass and
// twenty-one fail. A case with several empty fields reports only the first one in the order name,
// location, range, phone.
TEST(DeviceValidationTest, TrimsThenChecksInFieldOrder) {
  struct Case {
    Device input;
    std::string message;  // "" when valid
  } cases[] = {
      {make_device(repeat("泵", 20)), ""},
      {make_device(repeat("泵", 21)), "设备名称不能超过 20 个字符"},
      {make_device("泵", "B1", "1F", repeat("1", 21)), "维护电话不能超过 20 个字符"},
      {make_device(" \t\r\n\v\f "), "设备名称不能为空"},
      {make_device("", "B1", "1F", ""), "设备名称不能为空"},
      {make_device("泵", "", "", ""), "位置不能为空"},
      {make_device("泵", "B1", " "), "控制范围不能为空"},
      {make_device("泵", "B1", "1F", ""), "维护电话不能为空"},
      // An ideographic space is not trimmed and counts as a character.
      {make_device(repeat("泵", 19) + "\u3000"), ""},
      {make_device("\u3000" + repeat("泵", 20)), "设备名称不能超过 20 个字符"},
      {make_device("  " + repeat("泵", 20) + "\t"), ""},
  };
  // A case without an exception must expect an empty message; any AppError must carry
  // invalid_device and exactly the expected text.
  for (auto& c : cases) {
    // Copied before the call because validate_device_fields trims the fields in place, so the
    // trace shows the name as submitted.
    const std::string name = c.input.dev_name;
    try {
      validate_device_fields(c.input);
      EXPECT_EQ(c.message, "") << name;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code, "invalid_device");
      EXPECT_EQ(e.what(), c.message) << name;
    }
  }
  // Trimming strips ASCII whitespace from both ends of each of the four fields and writes the
  // result back into the Device.
  Device d = make_device("  泵 ", "\tB1", "1F\n", " 110 ");
  validate_device_fields(d);
  EXPECT_EQ(d.dev_name, "泵");
  EXPECT_EQ(d.location, "B1");
  EXPECT_EQ(d.control_range, "1F");
  EXPECT_EQ(d.phone, "110");
}

TEST(DeviceValidationTest, VersionAndConflictTexts) {
  // Only positive versions pass; zero and negatives raise bad_version with the long refresh hint.
  EXPECT_NO_THROW(require_version(1));
  for (int64_t v : {0, -1}) {
    SCOPED_TRACE(v);
    expect_app_error([&] { require_version(v); }, "bad_version",
                     "缺少 version（记录版本号）。请刷新列表后重新编辑，不要用过期页面覆盖别人的修改。");
  }
  // conflict_message is built from updated_by and updated_at of the stored record; an empty
  // updated_by is replaced by a fixed placeholder word.
  Device current = make_device("泵");
  current.updated_at = "2024-05-06 07:08:09";
  EXPECT_EQ(conflict_message(current), "这条记录已被 他人 于 2024-05-06 07:08:09 修改，你的修改未保存；请刷新后重填。");
  current.updated_by = "bob";
  EXPECT_EQ(conflict_message(current), "这条记录已被 bob 于 2024-05-06 07:08:09 修改，你的修改未保存；请刷新后重填。");

  Device submitted = make_device("泵", "B2", "1-3F", "120");
  // Location B1→B2 and phone 110→120 differ while name and range match, and names come back in
  // field order; equal records give an empty list.
  EXPECT_EQ(changed_fields(submitted, current), (std::vector<std::string>{"location", "phone"}));
  EXPECT_TRUE(changed_fields(current, current).empty());
}

// create discards the id, version and updated_by supplied by the caller: the record gets a new id
// and version 1, and updated_by stays empty even though kAlice made it.
TEST_F(DeviceServiceTest, CreateStoresVersionOneAndAudits) {
  Device submitted = make_device(" 水泵 ");
  submitted.id = 42;
  submitted.version = 7;
  submitted.updated_by = "mallory";
  Device d = service.create(submitted, kAlice);
  EXPECT_NE(d.id, 42);
  EXPECT_EQ(d.dev_name, "水泵");
  EXPECT_EQ(d.version, 1);
  EXPECT_EQ(d.updated_by, "");
  EXPECT_EQ(d.created_at, d.updated_at);
  // Equal snapshot JSON shows the stored row reads back exactly as create returned it, timestamps
  // included.
  EXPECT_EQ(device_snapshot_json(service.get(d.id)), device_snapshot_json(d));

  auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, "create");
  EXPECT_EQ(rows[0].entity, "device");
  EXPECT_EQ(rows[0].entity_id, std::to_string(d.id));
  EXPECT_EQ(rows[0].actor, "alice");
  EXPECT_EQ(rows[0].actor_ip, "10.0.0.5");
  EXPECT_EQ(rows[0].summary, "新增设备");
  // A create row has no before image and the new snapshot as its after image.
  EXPECT_EQ(rows[0].before_json, "");
  EXPECT_EQ(rows[0].after_json, device_snapshot_json(d));
}

// The second create differs in a leading space and the phone yet is refused, so the phone takes no
// part in duplicate detection and the name is compared after trimming; a different control range
// at 4F is accepted as a new device.
TEST_F(DeviceServiceTest, CreateRefusesTheSameDeviceTwice) {
  service.create(make_device("水泵"), kAlice);
  try {
    service.create(make_device(" 水泵", "B1", "1-3F", "999"), kAlice);
    ADD_FAILURE() << "duplicate accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "duplicate");
    EXPECT_STREQ(e.what(), "你要添加的设备己经存在，请重新输入");
  }
  service.create(make_device("水泵", "B1", "4F"), kAlice);
  // The refused create added neither a record nor an audit row.
  EXPECT_EQ(device_count(), 2);
  EXPECT_EQ(audit_rows().size(), 2u);
}

// update accepts the stored version, raises it by one, stamps the actor into updated_by and keeps
// created_at.
TEST_F(DeviceServiceTest, UpdateRaisesVersionAndAuditsBeforeAndAfter) {
  Device d = service.create(make_device("水泵"), kAlice);
  Device edit = make_device("水泵", "B2");
  edit.version = 1;
  Device after = service.update(d.id, edit, kAlice);
  EXPECT_EQ(after.version, 2);
  EXPECT_EQ(after.location, "B2");
  EXPECT_EQ(after.updated_by, "alice");
  EXPECT_EQ(after.created_at, d.created_at);

  // No duplicate check on update, and an unchanged edit still counts.
  service.create(make_device("阀"), kAlice);
  // The next edit must carry version 2, the value returned by the first update; the old value 1
  // would now conflict.
  edit.version = 2;
  edit.location = "B1";
  Device same = service.update(d.id, edit, kAlice);
  EXPECT_EQ(same.version, 3);

  auto rows = audit_rows();
  // Rows are create, update, create of the second device, update, so rows[1] is the first update.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].action, "update");
  EXPECT_EQ(rows[1].summary, "修改设备");
  EXPECT_EQ(rows[1].before_json, device_snapshot_json(d));
  EXPECT_EQ(rows[1].after_json, device_snapshot_json(after));
}

// The second actor moves the record to version 2, so every later edit at version 1 is stale and
// must leave version and audit untouched.
TEST_F(DeviceServiceTest, StaleUpdateRaisesConflictWithDifferingFields) {
  Device d = service.create(make_device("水泵"), kAlice);
  Device bob_edit = make_device("水泵", "B2", "1-3F", "120");
  bob_edit.version = 1;
  Device current = service.update(d.id, bob_edit, AuditContext{"bob", "10.0.0.6"});
  const auto audit_before = audit_rows().size();

  struct Case {
    Device edit;
    std::vector<std::string> fields;
  } cases[] = {
      {make_device("水泵", "B3"), {"location", "phone"}},
      {make_device("水泵", "B2", "1-3F", "120"), {}},
      {make_device(" 水阀 ", "B2", "9F", "120"), {"dev_name", "control_range"}},
  };
  // Fields are computed against the trimmed edit: case one differs in location and phone (default
  // 110 against 120), case two matches the stored record and still conflicts with an empty list,
  // case three differs in the trimmed name and the range.
  for (auto& c : cases) {
    c.edit.version = 1;
    try {
      service.update(d.id, c.edit, kAlice);
      ADD_FAILURE() << "stale edit accepted";
    } catch (const ConflictError& e) {
      EXPECT_EQ(e.code, "conflict");
      EXPECT_EQ(e.what(), conflict_message(current));
      EXPECT_NE(std::string(e.what()).find("bob"), std::string::npos);
      EXPECT_EQ(e.fields, c.fields);
      // The exception carries the current stored record, so a caller can show it without a second
      // read.
      EXPECT_EQ(device_snapshot_json(e.current), device_snapshot_json(current));
    }
  }
  EXPECT_EQ(service.get(d.id).version, 2);
  EXPECT_EQ(audit_rows().size(), audit_before);
}

TEST_F(DeviceServiceTest, ChangesOfMissingRecordsAndBadVersions) {
  Device d = service.create(make_device("水泵"), kAlice);
  service.remove(d.id, 1, kAlice);
  Device edit = make_device("水泵");
  edit.version = 1;

  // ConflictError is caught before AppError so it is reported by its type, not by a code; returns
  // an empty string when nothing throws.
  auto code_of = [](const std::function<void()>& fn) -> std::string {
    try {
      fn();
    } catch (const ConflictError&) {
      return "ConflictError";
    } catch (const AppError& e) {
      if (e.code == "not_found") {
        EXPECT_STREQ(e.what(), "设备不存在");
      }
      return e.code;
    }
    return "";
  };
  EXPECT_EQ(code_of([&] { service.update(d.id, edit, kAlice); }), "not_found");
  EXPECT_EQ(code_of([&] { service.force_update(d.id, edit, kAlice); }), "not_found");
  EXPECT_EQ(code_of([&] { service.remove(d.id, 1, kAlice); }), "not_found");
  EXPECT_EQ(code_of([&] { service.get(d.id); }), "not_found");
  // Version 0 gives bad_version although the record is gone, so the version is checked before the
  // record is looked up.
  edit.version = 0;
  EXPECT_EQ(code_of([&] { service.update(d.id, edit, kAlice); }), "bad_version");
  EXPECT_EQ(code_of([&] { service.remove(d.id, 0, kAlice); }), "bad_version");
  // Field validation comes before the version check.
  edit.phone = "";
  EXPECT_EQ(code_of([&] { service.update(d.id, edit, kAlice); }), "invalid_device");
}

// force_update ignores the submitted version (0 and 99 both succeed) and still raises the stored
// version by one.
TEST_F(DeviceServiceTest, ForceUpdateOverwritesAnyVersion) {
  Device d = service.create(make_device("水泵"), kAlice);
  Device edit = make_device("水泵", "B9");
  edit.version = 0;
  Device after = service.force_update(d.id, edit, AuditContext{"root", "127.0.0.1"});
  EXPECT_EQ(after.version, 2);
  EXPECT_EQ(after.location, "B9");
  EXPECT_EQ(after.updated_by, "root");

  edit.location = "B8";
  edit.version = 99;
  Device again = service.force_update(d.id, edit, AuditContext{"root", "127.0.0.1"});
  EXPECT_EQ(again.version, 3);

  auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].action, "force_overwrite");
  // The summary names whoever saved the overwritten version, using a placeholder when that
  // version's updated_by was empty, as it is after create, then the old and new version numbers.
  EXPECT_EQ(rows[1].summary, "强制覆盖：抹掉 未知用户 于 " + d.updated_at + " 保存的 v1，生成 v2");
  EXPECT_EQ(rows[1].before_json, device_snapshot_json(d));
  EXPECT_EQ(rows[1].after_json, device_snapshot_json(after));
  EXPECT_EQ(rows[2].summary, "强制覆盖：抹掉 root 于 " + after.updated_at + " 保存的 v2，生成 v3");
}

// Invalid fields with an empty actor report invalid_device, so fields are validated before the
// actor check; valid fields with an empty actor are refused and change nothing.
TEST_F(DeviceServiceTest, ForceUpdateNeedsAnActorAfterValidFields) {
  Device d = service.create(make_device("水泵"), kAlice);
  Device bad = make_device("");
  try {
    service.force_update(d.id, bad, kNobody);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "invalid_device");
  }
  try {
    service.force_update(d.id, make_device("水泵", "B9"), kNobody);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "forbidden");
    EXPECT_STREQ(e.what(), "强制覆盖必须带明确的操作人");
  }
  EXPECT_EQ(service.get(d.id).location, "B1");
}

TEST_F(DeviceServiceTest, RemoveAtStaleVersionKeepsTheRecord) {
  Device d = service.create(make_device("水泵"), kAlice);
  Device edit = make_device("水泵", "B2");
  edit.version = 1;
  Device current = service.update(d.id, edit, kAlice);
  // A stale delete raises ConflictError with no field list, since no edit is submitted, and keeps
  // the record.
  try {
    service.remove(d.id, 1, kAlice);
    ADD_FAILURE();
  } catch (const ConflictError& e) {
    EXPECT_TRUE(e.fields.empty());
    EXPECT_EQ(e.current.version, 2);
    EXPECT_EQ(e.what(), conflict_message(current));
  }
  EXPECT_EQ(service.get(d.id).version, 2);

  service.remove(d.id, 2, kAlice);
  EXPECT_EQ(device_count(), 0);
  auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].action, "delete");
  EXPECT_EQ(rows[2].summary, "删除设备");
  // A delete row holds the last stored snapshot as before_json and an empty after image.
  EXPECT_EQ(rows[2].before_json, device_snapshot_json(current));
  EXPECT_EQ(rows[2].after_json, "");
}

// Each operation succeeds with an empty actor, yet no audit row is written and updated_by stays
// empty.
TEST_F(DeviceServiceTest, EmptyActorChangesWithoutAuditRows) {
  Device d = service.create(make_device("水泵"), kNobody);
  Device edit = make_device("水泵", "B2");
  edit.version = 1;
  Device after = service.update(d.id, edit, kNobody);
  EXPECT_EQ(after.updated_by, "");
  EXPECT_EQ(after.version, 2);
  service.remove(d.id, 2, kNobody);
  EXPECT_EQ(device_count(), 0);
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(DeviceServiceTest, ListClampsAndCountsTheWholeTableUnderAFilter) {
  for (const char* name : {"泵一", "泵二", "阀"}) service.create(make_device(name), kAlice);

  // page_size 0 is raised to 1 and page −4 to 0; page 0 still returns an item, so pages start at
  // zero.
  DeviceQuery q;
  q.page_size = 0;
  q.page = -4;
  DevicePage p = service.list(q);
  EXPECT_EQ(p.page_size, 1);
  EXPECT_EQ(p.page, 0);
  EXPECT_EQ(p.items.size(), 1u);
  EXPECT_EQ(p.total, 3);
  EXPECT_EQ(p.total_all, 3);

  q = DeviceQuery{};
  // page_size 5000 is cut to 1000. total counts the filtered rows and total_all the whole table.
  q.page_size = 5000;
  q.keyword = "泵";
  p = service.list(q);
  EXPECT_EQ(p.page_size, 1000);
  EXPECT_EQ(p.items.size(), 2u);
  EXPECT_EQ(p.total, 2);
  EXPECT_EQ(p.total_all, 3);

  q = DeviceQuery{};
  // A field without a keyword filters nothing.
  q.field = "location";
  p = service.list(q);
  EXPECT_EQ(p.total, 3);
  EXPECT_EQ(p.total_all, 3);

  q = DeviceQuery{};
  q.name = "阀";
  p = service.list(q);
  EXPECT_EQ(p.total, 1);
  EXPECT_EQ(p.total_all, 3);

  // The unsupported field is refused even alongside a name filter.
  q.keyword = "x";
  q.field = "updated_by";
  try {
    service.list(q);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "bad_field");
    EXPECT_STREQ(e.what(), "不支持的关键字字段");
  }
}

// The keyword is trimmed before the ledger is searched, and one longer than
// every stored text is answered empty; the whole-ledger count stays.
TEST_F(DeviceServiceTest, ListAnswersEachKindOfKeyword) {
  service.create(make_device("泵一", "B1", "1-3F", "0532-1234"), kAlice);  // longest text: 9 characters
  service.create(make_device("阀"), kAlice);
  struct Case {
    const char* label;
    std::string keyword, field, name;
    int64_t total;
  } cases[] = {
      {"no keyword", "", "", "", 2},
      {"name filter", "", "", "阀", 1},
      {"blanks alone", " \t ", "phone", "", 2},
      {"longer than every text", repeat("泵", 10), "", "", 0},
      {"longer than every text, in a field", "0532-12345", "phone", "", 0},
      {"one character", "泵", "", "", 1},
      {"as long as the longest text", "0532-1234", "", "", 1},
      {"a field shorter than the longest text", "0532-1234", "dev_name", "", 0},
  };
  // items.size() equals total because the default page size holds both records.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DeviceQuery q;
    q.keyword = c.keyword;
    q.field = c.field;
    q.name = c.name;
    const DevicePage p = service.list(q);
    EXPECT_EQ(p.total, c.total);
    EXPECT_EQ(static_cast<int64_t>(p.items.size()), c.total);
    EXPECT_EQ(p.total_all, 2);
  }

  DeviceQuery q;
  q.keyword = "泵";
  q.field = "updated_by";
  expect_app_error([&] { service.list(q); }, "bad_field", "不支持的关键字字段");
}

// Values come back deduplicated and not in insertion order: the second name, created first, is
// listed after the first, and B1 appears once.
TEST_F(DeviceServiceTest, OptionsListDistinctValues) {
  EXPECT_TRUE(service.options().names.empty());
  service.create(make_device("阀", "B2"), kAlice);
  service.create(make_device("泵", "B1"), kAlice);
  service.create(make_device("泵", "B1", "9F"), kAlice);
  DeviceOptions o = service.options();
  EXPECT_EQ(o.names, (std::vector<std::string>{"泵", "阀"}));
  EXPECT_EQ(o.locations, (std::vector<std::string>{"B1", "B2"}));
}

// Eight threads update at version 1 and create the same name at once; exactly one of each may
// succeed, so the version check and the duplicate check must be atomic with their writes.
TEST_F(DeviceServiceTest, ConcurrentEditsAtOneVersionLetExactlyOneWin) {
  constexpr int kThreads = 8;
  Device d = service.create(make_device("水泵"), kAlice);
  std::atomic<int> wins{0}, conflicts{0}, created{0}, duplicates{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Device edit = make_device("水泵", "B" + std::to_string(i));
      edit.version = 1;
      try {
        service.update(d.id, edit, AuditContext{"u" + std::to_string(i), ""});
        ++wins;
      } catch (const ConflictError&) {
        ++conflicts;
      }
      try {
        service.create(make_device("同一设备"), kAlice);
        ++created;
      } catch (const AppError& e) {
        if (e.code == "duplicate") ++duplicates;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(conflicts, kThreads - 1);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(duplicates, kThreads - 1);
  EXPECT_EQ(service.get(d.id).version, 2);
}

}  // namespace
}  // namespace norvane
