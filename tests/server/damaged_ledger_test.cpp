// A ledger that turns out damaged while the server runs: the server says so
// in its own words, on its health probe and on every refused write, writes
// nothing more, and still serves what can be read.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/backup.h"
#include "core/db.h"
#include "tests/server/api_fixture.h"
#include "tests/support/damaged_file.h"
#include "tests/support/expect_app_error.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using testing::json_of;

// A table the server never reads: its pages lie at the end of the file, in
// no reader's cache. Rows of 1,000 bytes, four to a page.
constexpr int kUnreadRows = 64;
// The page damaged: well inside that table's pages.
constexpr std::uintmax_t kUnreadPagesFromEnd = 8;
// A reader still in a transaction holds the log; it ends soon.
constexpr int kCheckpointPolls = 600;
constexpr auto kCheckpointPollInterval = std::chrono::milliseconds(100);
// Enough devices that the keyword index spans more pages than its first
// few.
constexpr int kIndexedDevices = 30;

class DamagedLedgerRoutesTest : public testing::ApiTest {
 protected:
  // Copies the whole log into the database file, so that the file alone
  // holds every page.
  void copy_log_into_file() {
    for (int i = 0; i < kCheckpointPolls; ++i) {
      int64_t busy = 1;
      state_->db->with_writer([&](Tx& conn) {
        Stmt st(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
        if (st.step_row()) busy = st.column_int64(0);
      });
      if (busy == 0) return;
      std::this_thread::sleep_for(kCheckpointPollInterval);
    }
    FAIL() << "the log was never copied in";
  }
};

TEST_F(DamagedLedgerRoutesTest, DamageMetWhileRunningStopsWritesAndIsReportedNotHealthy) {
  add_device("水泵", "B1");
  const std::string backup = json_of(admin().post("/api/system/backup", nlohmann::json::object()))["name"];
  state_->db->write([](Tx& conn) {
    exec_sql(conn, "CREATE TABLE unread(v TEXT)");
    for (int i = 0; i < kUnreadRows; ++i) exec_sql(conn, "INSERT INTO unread VALUES(hex(zeroblob(500)))");
  });
  copy_log_into_file();
  const fs::path file = data_dir() / "devicedb.db";
  testing::damage_file_at(file, fs::file_size(file) - kUnreadPagesFromEnd * testing::kDamageBytes);

  auto healthy = httplib::Client("127.0.0.1", port_).Get("/api/health");
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->status, 200);

  // A request that reads the damaged page meets it.
  const std::string message = damaged_ledger_message(data_dir());
  testing::expect_app_error(
      [&] { state_->db->read([](Tx& conn) { Stmt(conn, "SELECT sum(length(v)) FROM unread").step_row(); }); },
      "ledger_damaged", message);

  auto health = httplib::Client("127.0.0.1", port_).Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, R"({"mode":"local","schema_version":)" + std::to_string(state_->db->schema_version()) +
                              R"(,"status":"damaged","version":")" + kVersionText + R"("})");

  // Writes are refused in the server's words, reads of what is whole go on.
  const std::string refusal = nlohmann::json{{"error", "ledger_damaged"}, {"message", message}}.dump();
  auto added = admin().post("/api/devices", {{"dev_name", "风机"}, {"location", "顶层"}, {"control_range", "全楼"}, {"phone", "120"}});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 503);
  EXPECT_EQ(added->body, refusal);
  auto listed = json_of(admin().get("/api/devices"));
  EXPECT_EQ(listed["total"], 1) << listed;
  EXPECT_EQ(message.find("malformed"), std::string::npos);
  EXPECT_NE(message.find("--restore " + backup), std::string::npos) << message;
  const std::string damaged_bytes = testing::read_file(file);

  // The administrator restores from the page: the damaged file is set
  // aside as it was, the backup takes its place, and writes work again.
  EXPECT_EQ(admin().post("/api/system/restore", {{"name", backup}, {"confirm", "restore"}})->status, 400);
  auto restored = admin().post("/api/system/restore", {{"name", backup}, {"confirm", "RESTORE"}});
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->status, 200) << restored->body;
  EXPECT_EQ(restored->body, R"({"ok":true,"reload":true})");
  auto after = httplib::Client("127.0.0.1", port_).Get("/api/health");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200) << after->body;
  EXPECT_NE(after->body.find(R"("status":"ok")"), std::string::npos) << after->body;
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(backups_dir(data_dir()))) {
    const std::string name = e.path().filename().string();
    if (name.rfind("damaged-", 0) == 0 && name.substr(name.size() - 3) == ".db") aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(testing::read_file(aside[0]) == damaged_bytes) << "the copy set aside differs";

  // The restore ended every session: the page signs in again.
  auto signed_in = testing::ApiClient(port_).post("/api/session/local", {{"token", state_->config.local_token}});
  ASSERT_TRUE(signed_in);
  ASSERT_EQ(signed_in->status, 200) << signed_in->body;
  admin().set_sid(testing::sid_of(signed_in));
  auto added_after = admin().post("/api/devices", {{"dev_name", "风机"}, {"location", "顶层"}, {"control_range", "全楼"}, {"phone", "120"}});
  ASSERT_TRUE(added_after);
  EXPECT_EQ(added_after->status, 201) << added_after->body;
  EXPECT_EQ(json_of(admin().get("/api/devices"))["total"], 2);
}

// A broken keyword index in a sound file: SQLite reports it as a malformed
// database, but the file's check finds nothing, so the ledger is not called
// damaged: the search that met it fails once, the index is rebuilt, and
// searches and writes go on.
TEST_F(DamagedLedgerRoutesTest, ABrokenKeywordIndexIsRebuiltNotReportedAsDamage) {
  add_devices(kIndexedDevices);
  // Index pages past the first few overwritten: the file stays sound.
  state_->db->write([](Tx& conn) { exec_sql(conn, "UPDATE device_search_data SET block = X'00' WHERE id > 10"); });
  const std::string search = "/api/devices?keyword=%E8%AE%BE%E5%A4%871";  // 设备1
  auto first = admin().get(search);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 500);
  EXPECT_EQ(first->body, R"({"error":"db_error","message":"关键字索引出错，正在重建，请稍后重试"})");
  EXPECT_FALSE(state_->db->damaged());

  bool searched = false;
  for (int i = 0; i < kCheckpointPolls && !searched; ++i) {
    auto res = admin().get(search);
    searched = res && res->status == 200;
    if (!searched) std::this_thread::sleep_for(kCheckpointPollInterval);
  }
  ASSERT_TRUE(searched) << "the index was never rebuilt";
  EXPECT_EQ(json_of(admin().get(search))["total"], 11);  // 设备1, 设备10..设备19
  auto health = httplib::Client("127.0.0.1", port_).Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto added = admin().post("/api/devices", {{"dev_name", "风机"}, {"location", "顶层"}, {"control_range", "全楼"}, {"phone", "120"}});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 201) << added->body;
}

}  // namespace
}  // namespace norvane
