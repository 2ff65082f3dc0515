// Device records, the conflict error and the JSON forms of a device.
#include "ledger/device.h"
#include "ledger/device_json.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

// Gives every field a distinct non-default value, so each JSON test can tell which members a form
// writes, reads or leaves out.
Device sample_device() {
  Device d;
  d.id = 7;
  d.dev_name = "水泵";
  d.location = "B1";
  d.control_range = "1-3F";
  d.phone = "110";
  d.created_at = "2024-01-02 03:04:05";
  d.updated_at = "2024-05-06 07:08:09";
  d.version = 2;
  d.updated_by = "admin";
  return d;
}

// Pins the starting state that the JSON readers fall back on: id and version 0 and all texts
// empty. A default query asks for page 0 of 200 rows sorted by id, ascending.
TEST(DeviceRecordsTest, Defaults) {
  Device d;
  EXPECT_EQ(d.id, 0);
  EXPECT_EQ(d.version, 0);
  EXPECT_TRUE(d.dev_name.empty() && d.location.empty() && d.control_range.empty() && d.phone.empty() &&
              d.created_at.empty() && d.updated_at.empty() && d.updated_by.empty());
  DeviceQuery q;
  EXPECT_EQ(q.page, 0);
  EXPECT_EQ(q.page_size, 200);
  EXPECT_EQ(q.sort, "id");
  EXPECT_FALSE(q.desc);
}

// Built from a message and a ConflictDetail, the error exposes the current record and the names of
// the clashing fields. A copy keeps both, and it still matches a catch of AppError with code
// "conflict".
TEST(DeviceRecordsTest, ConflictErrorCarriesDetailThroughCopies) {
  ConflictError original("stale", ConflictDetail{sample_device(), {"location", "phone"}});
  ConflictError copy = original;
  for (const ConflictError* e : {&original, &copy}) {
    EXPECT_EQ(e->code, "conflict");
    EXPECT_STREQ(e->what(), "stale");
    EXPECT_EQ(e->current.id, 7);
    EXPECT_EQ(e->current.updated_by, "admin");
    EXPECT_EQ(e->fields, (std::vector<std::string>{"location", "phone"}));
  }
  try {
    throw copy;
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "conflict");
  }
}

// nlohmann::json keeps object keys sorted, so dump() lists the members alphabetically rather than
// in declaration order.
TEST(DeviceJsonTest, ToJsonHasNineMembersInSortedWireOrder) {
  nlohmann::json j = device_to_json(sample_device());
  EXPECT_EQ(j.size(), 9u);
  EXPECT_EQ(j.dump(),
            R"({"control_range":"1-3F","created_at":"2024-01-02 03:04:05","dev_name":"水泵","id":7,)"
            R"("location":"B1","phone":"110","updated_at":"2024-05-06 07:08:09","updated_by":"admin","version":2})");
}

// Only the four editable texts and version are taken. id, updated_by, created_at and unknown keys
// such as "extra" are dropped, and values are not trimmed.
TEST(DeviceJsonTest, FromJsonReadsOnlyEditableMembers) {
  Device d = device_from_json(nlohmann::json::parse(
      R"({"dev_name":" 泵 ","location":"B1","control_range":"1F","phone":"1","version":3,)"
      R"("id":99,"updated_by":"mallory","created_at":"x","extra":[1]})"));
  EXPECT_EQ(d.dev_name, " 泵 ");  // not trimmed here
  EXPECT_EQ(d.location, "B1");
  EXPECT_EQ(d.control_range, "1F");
  EXPECT_EQ(d.phone, "1");
  EXPECT_EQ(d.version, 3);
  EXPECT_EQ(d.id, 0);
  EXPECT_TRUE(d.updated_by.empty());
  EXPECT_TRUE(d.created_at.empty());

  // Missing keys leave the Device defaults, so an empty object gives an all-empty record with
  // version 0.
  Device empty = device_from_json(nlohmann::json::object());
  EXPECT_TRUE(empty.dev_name.empty() && empty.location.empty() && empty.control_range.empty() &&
              empty.phone.empty());
  EXPECT_EQ(empty.version, 0);
}

// A quoted number, a null, a number given for a text, and a non-object body all throw nlohmann's
// type_error instead of being converted.
TEST(DeviceJsonTest, FromJsonRaisesTypeErrorOnWrongTypes) {
  for (const char* body : {R"({"version":"3"})", R"({"dev_name":null})", R"({"phone":110})", R"([1,2])",
                           R"("text")"}) {
    EXPECT_THROW(device_from_json(nlohmann::json::parse(body)), nlohmann::json::type_error) << body;
  }
}

// The snapshot keeps a fixed member order, leaves out created_at and adds no spaces. The byte
// count pins that text exactly.
TEST(DeviceJsonTest, SnapshotIsExactCompactText) {
  const std::string expected =
      R"({"id":7,"dev_name":"水泵","location":"B1","control_range":"1-3F","phone":"110",)"
      R"("updated_at":"2024-05-06 07:08:09","version":2,"updated_by":"admin"})";
  EXPECT_EQ(device_snapshot_json(sample_device()), expected);
  EXPECT_EQ(expected.size(), 149u);
}

// Quotes, backslashes and newlines are escaped as JSON requires. The negative id and version keep
// their minus signs, and unset texts are written as "".
TEST(DeviceJsonTest, SnapshotEscapesTextsAndWritesNegativeNumbers) {
  Device d;
  d.id = -1;
  d.dev_name = "a\"b\\c\n";
  d.version = -5;
  EXPECT_EQ(device_snapshot_json(d),
            R"({"id":-1,"dev_name":"a\"b\\c\n","location":"","control_range":"","phone":"",)"
            R"("updated_at":"","version":-5,"updated_by":""})");
  // The snapshot stays valid JSON that reads back to the same texts.
  EXPECT_EQ(nlohmann::json::parse(device_snapshot_json(d))["dev_name"], d.dev_name);
}

}  // namespace
}  // namespace norvane
