// Backups and a restore while eight browsers add devices over HTTP. No
// acknowledged write may be lost: each one is in the safety backup that the
// restore took or in the database after it; each write that was answered
// before the restore was asked for is in the safety backup; no device row
// exists without its audit row or the other way round; and every file
// involved passes SQLite's integrity check.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/backup.h"
#include "core/db.h"
#include "tests/server/api_fixture.h"

namespace norvane {
namespace {

using testing::ApiClient;
using testing::ApiTest;
using testing::json_of;

constexpr int kWriters = 8;
constexpr int kMaxWritesEach = 400;
constexpr auto kWriteTimeBeforeRestore = std::chrono::milliseconds(400);

std::set<int64_t> ids_of(Tx& tx, const char* sql) {
  std::set<int64_t> ids;
  Stmt st(tx, sql);
  while (st.step_row()) ids.insert(st.column_int64(0));
  return ids;
}

std::string integrity(Tx& tx) {
  Stmt st(tx, "PRAGMA integrity_check");
  return st.step_row() ? st.column_text(0) : std::string();
}

constexpr char kDeviceIds[] = "SELECT id FROM device";
constexpr char kCreateRows[] = "SELECT CAST(entity_id AS INTEGER) FROM audit_log WHERE action='create'";

class BackupConcurrencyTest : public ApiTest {
 protected:
  // Eight browsers of the administrator add devices until their session
  // ends or they have added kMaxWritesEach each.
  void start_writers() {
    const std::string sid = admin().sid();
    for (int w = 0; w < kWriters; ++w) {
      writers_.emplace_back([this, sid, w] {
        ApiClient browser(port_);
        browser.set_sid(sid);
        for (int i = 0; i < kMaxWritesEach && !stop_; ++i) {
          auto res = browser.post("/api/devices", {{"dev_name", "w" + std::to_string(w) + "-" + std::to_string(i)},
                                                   {"location", "一层"},
                                                   {"control_range", "照明"},
                                                   {"phone", "110"}});
          if (!res || res->status != 201) break;
          const int64_t id = json_of(res)["id"].get<int64_t>();
          std::lock_guard<std::mutex> lock(mutex_);
          acknowledged_.insert(id);
          if (!restore_asked_) acknowledged_before_restore_.insert(id);
        }
      });
    }
  }

  void join_writers() {
    stop_ = true;
    for (auto& t : writers_) t.join();
    writers_.clear();
  }

  std::vector<std::thread> writers_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  bool restore_asked_ = false;  // guarded by mutex_
  std::set<int64_t> acknowledged_;
  std::set<int64_t> acknowledged_before_restore_;
};

TEST_F(BackupConcurrencyTest, ABackupTakenWhileClientsWriteIsConsistent) {
  start_writers();
  std::this_thread::sleep_for(kWriteTimeBeforeRestore);
  ApiClient admin_browser(port_);
  admin_browser.set_sid(admin().sid());
  auto made = admin_browser.post("/api/system/backup", nlohmann::json::object());
  join_writers();
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 201) << made->body;

  ReadOnlyConnection copy(backups_dir(data_dir()) / json_of(made)["name"].get<std::string>(), false);
  EXPECT_EQ(integrity(copy.tx()), "ok");
  const std::set<int64_t> devices = ids_of(copy.tx(), kDeviceIds);
  EXPECT_FALSE(devices.empty());
  // Each device change and its audit row are in the copy together or not.
  EXPECT_EQ(ids_of(copy.tx(), kCreateRows), devices);
}

TEST_F(BackupConcurrencyTest, ARestoreWhileClientsWriteLosesNoAcknowledgedWrite) {
  add_device("备份前的设备");
  ApiClient admin_browser(port_);
  admin_browser.set_sid(admin().sid());
  const std::string name = json_of(admin_browser.post("/api/system/backup", nlohmann::json::object()))["name"];

  start_writers();
  std::this_thread::sleep_for(kWriteTimeBeforeRestore);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    restore_asked_ = true;
  }
  auto restored = admin_browser.post("/api/system/restore", {{"name", name}, {"confirm", "RESTORE"}});
  // The writers stop at the first refusal of their ended session.
  for (auto& t : writers_) t.join();
  writers_.clear();
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->status, 200) << restored->body;

  std::string safety;
  for (const auto& entry : list_backups(data_dir())) {
    if (entry.name.find("-pre-restore") != std::string::npos) safety = entry.path;
  }
  ASSERT_FALSE(safety.empty());
  ReadOnlyConnection before(safety, false);
  EXPECT_EQ(integrity(before.tx()), "ok");
  const std::set<int64_t> in_safety = ids_of(before.tx(), kDeviceIds);

  std::set<int64_t> after;
  std::set<int64_t> created;
  std::string live_integrity;
  state_->db->read([&](Tx& tx) {
    after = ids_of(tx, kDeviceIds);
    created = ids_of(tx, kCreateRows);
    live_integrity = integrity(tx);
  });
  EXPECT_EQ(live_integrity, "ok");
  EXPECT_EQ(after.count(1), 1u);  // the device of the restored backup

  ASSERT_FALSE(acknowledged_before_restore_.empty());
  for (int64_t id : acknowledged_before_restore_) EXPECT_EQ(in_safety.count(id), 1u) << id;
  for (int64_t id : acknowledged_) EXPECT_TRUE(in_safety.count(id) || after.count(id)) << id;
  // Every create that committed left its row in one of the two databases,
  // and every client device there has its audit row.
  std::set<int64_t> client_devices;
  for (int64_t id : in_safety) {
    if (id != 1) client_devices.insert(id);
  }
  for (int64_t id : after) {
    if (id != 1) client_devices.insert(id);
  }
  EXPECT_EQ(created, client_devices);
}

}  // namespace
}  // namespace norvane
