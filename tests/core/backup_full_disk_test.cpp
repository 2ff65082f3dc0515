// Backups and restore on a full file system: a small tmpfs mounted in a
// mount namespace of this test process (skipped where that is not allowed).
// Both fail with "disk_full" and its Chinese message, leave no partial file
// (not even a temporary one) in the backup folder and leave the database as
// it was.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/backup.h"
#include "core/db.h"
#include "core/error.h"
#include "core/migrations.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

constexpr char kTmpfsOptions[] = "size=2m,mode=0700";
constexpr int kDevices = 2000;
constexpr std::size_t kFillChunk = 4096;
constexpr char kDiskFull[] = "磁盘空间不足，未保存";

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = temp_ / "data";
    fs::create_directories(data_);
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", data_.c_str(), "tmpfs", 0, kTmpfsOptions) != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(data_.c_str(), MNT_DETACH);
  }

  std::vector<std::string> devices(Db& db) {
    std::vector<std::string> rows;
    db.read([&](Tx& tx) {
      Stmt st(tx, "SELECT id,dev_name FROM device ORDER BY id");
      while (st.step_row()) rows.push_back(std::to_string(st.column_int64(0)) + "|" + st.column_text(1));
    });
    return rows;
  }

  // Takes every free byte of the file system.
  void fill() {
    std::ofstream filler(data_ / "filler", std::ios::binary);
    const std::string chunk(kFillChunk, 'x');
    while (filler.write(chunk.data(), chunk.size())) filler.flush();
  }

  std::vector<std::string> backup_files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(backups_dir(data_))) names.push_back(e.path().filename().string());
    return names;
  }

  testing::TempDir temp_;
  fs::path data_;
  bool mounted_ = false;
};

TEST_F(FullDiskTest, BackupAndRestoreFailAndChangeNothing) {
  Db db(data_ / "devicedb.db", 1);
  migrate(db);
  db.write([](Tx& tx) {
    for (int i = 0; i < kDevices; ++i) {
      exec_sql(tx, "INSERT INTO device(dev_name,location,control_range,created_at,updated_at) VALUES('设备" +
                         std::to_string(i) + "','一层','照明','t','t')");
    }
    // Rows stored past the device table's code join its keyword index here.
    exec_sql(tx, "INSERT INTO device_search(device_search) VALUES('rebuild')");
  });
  db.checkpoint();
  const std::string kept = create_backup(db, data_, "manual").name;
  // A restore that went through would bring these back.
  db.write([](Tx& tx) { exec_sql(tx, "DELETE FROM device WHERE id > 1000"); });
  db.checkpoint();
  const auto before = devices(db);
  fill();

  try {
    create_backup(db, data_, "manual");
    ADD_FAILURE() << "a backup on a full disk succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "disk_full");
    EXPECT_EQ(std::string(e.what()), kDiskFull);
  }
  try {
    restore_backup(db, data_, kept);
    ADD_FAILURE() << "a restore on a full disk succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "disk_full");
    EXPECT_EQ(std::string(e.what()), kDiskFull);
  }
  EXPECT_EQ(backup_files(), std::vector<std::string>{kept});
  EXPECT_EQ(devices(db), before);
  db.read([](Tx& tx) {
    Stmt st(tx, "PRAGMA integrity_check");
    ASSERT_TRUE(st.step_row());
    EXPECT_EQ(st.column_text(0), "ok");
  });
}

}  // namespace
}  // namespace norvane
