// The console server under the storage faults an office meets: killed in
// the middle of a backup, a ledger file damaged in place, started and run on
// a full disk (a small tmpfs mounted in a mount namespace of this test
// thread, which the server child inherits; skipped where that is not
// allowed), and a data directory on a read-only disk (a read-only bind
// mount, likewise).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/backup.h"
#include "core/db.h"
#include "tests/apps/server_program.h"
#include "tests/server/api_client.h"
#include "tests/support/damaged_file.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using norvane::testing::ApiClient;
using norvane::testing::ChildProcess;
using norvane::testing::free_loopback_port;
using norvane::testing::json_of;
using norvane::testing::read_file;

constexpr char kFaultsPassword[] = "Root-pass-2025";
// Rows of 1 MB of random bytes: a copy of the database that takes long
// enough to be caught half-written.
constexpr int kBallastMegabytes = 64;
constexpr auto kTempPoll = std::chrono::microseconds(200);
constexpr int kTempPolls = 50000;
constexpr char kFaultsTmpfsOptions[] = "size=8m,mode=0700";
constexpr int kMaxWritesUntilFull = 3000;
constexpr char kDiskFullBody[] = R"({"error":"disk_full","message":"磁盘空间不足，未保存"})";
// Devices enough for a ledger file of many pages, so that the page in its
// middle holds some of them.
constexpr int kDamagedLedgerDevices = 2000;

class StorageFaultsTest : public norvane::testing::ServerProgramTest {
 protected:
  fs::path data() const { return temp_ / "data"; }

  // An administrator "root" with a known password, its forced change done.
  void prepare_account() {
    ASSERT_EQ(run({"--data-dir", data().string(), "--set-password", "root"}, "Root-pass-2024\nRoot-pass-2024\n").code,
              0);
  }

  ChildProcess& start(int port) {
    ChildProcess& server = spawn({"--data-dir", data().string(), "--port", std::to_string(port)});
    EXPECT_TRUE(wait_healthy(server, port)) << read_file(server.err());
    return server;
  }

  // Signs in; the first sign-in after prepare_account finishes the forced
  // change.
  void sign_in(ApiClient& browser, bool first) {
    ASSERT_EQ(browser.login("root", first ? "Root-pass-2024" : kFaultsPassword)->status, 200);
    if (first) {
      ASSERT_EQ(browser.post("/api/users/password", {{"new_password", kFaultsPassword}})->status, 200);
    }
  }

  std::vector<std::string> temp_backups() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backups_dir(data()), ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("norvane-backup-", 0) == 0) names.push_back(name);
    }
    return names;
  }
};

TEST_F(StorageFaultsTest, ABackupKilledHalfWayIsNeverListedAndLeftoversGoAtTheNextStart) {
  prepare_account();
  {
    Db db(data() / "devicedb.db", 1);
    db.write([](Tx& tx) {
      exec_sql(tx, "CREATE TABLE ballast(b BLOB)");
      for (int i = 0; i < kBallastMegabytes; ++i) exec_sql(tx, "INSERT INTO ballast VALUES(randomblob(1048576))");
    });
  }
  const int port = free_loopback_port();
  ChildProcess& server = start(port);
  ApiClient browser(port);
  sign_in(browser, true);

  auto request = std::async(std::launch::async, [&] { return browser.post("/api/system/backup", nlohmann::json::object()); });
  bool caught = false;
  for (int i = 0; i < kTempPolls && !caught; ++i) {
    for (const auto& name : temp_backups()) {
      std::error_code ec;
      if (fs::file_size(backups_dir(data()) / name, ec) > 0) caught = true;
    }
    if (!caught) std::this_thread::sleep_for(kTempPoll);
  }
  kill(server.pid(), SIGKILL);
  server.wait_exit();
  request.wait();
  ASSERT_TRUE(caught) << "the backup was not seen while being written";

  // Half-written, under a name the list never shows.
  EXPECT_FALSE(temp_backups().empty());
  EXPECT_TRUE(list_backups(data()).empty());
  // What a logo upload killed before its rename leaves beside the logo.
  norvane::testing::write_file(data() / "assets" / "company-logo.png.tmp", "half a logo");

  start(port);
  ApiClient again(port);
  sign_in(again, false);
  EXPECT_EQ(json_of(again.get("/api/system/backups")), (nlohmann::json{{"items", nlohmann::json::array()}}));
  EXPECT_TRUE(temp_backups().empty());
  EXPECT_FALSE(fs::exists(data() / "assets" / "company-logo.png.tmp"));
  // Backups go on as before.
  auto made = again.post("/api/system/backup", nlohmann::json::object());
  ASSERT_EQ(made->status, 201) << made->body;
  auto restored = again.post("/api/system/restore", {{"name", json_of(made)["name"]}, {"confirm", "RESTORE"}});
  EXPECT_EQ(restored->status, 200) << restored->body;
}

class FullDiskProgramTest : public StorageFaultsTest {
 protected:
  void SetUp() override {
    StorageFaultsTest::SetUp();
    fs::create_directories(data());
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", data().c_str(), "tmpfs", 0, kFaultsTmpfsOptions) != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(data().c_str(), MNT_DETACH);
  }

  // Takes every free byte of the file system.
  void fill() {
    std::ofstream filler(data() / "filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    while (filler.write(chunk.data(), chunk.size())) filler.flush();
  }

  bool mounted_ = false;
};

TEST_F(FullDiskProgramTest, TheLedgerStaysReadableAndWritesSayTheDiskIsFull) {
  prepare_account();
  const int port = free_loopback_port();
  ChildProcess& first = start(port);
  {
    ApiClient browser(port);
    sign_in(browser, true);
    ASSERT_EQ(browser.post("/api/devices", {{"dev_name", "水泵"}, {"location", "B1"}, {"control_range", "1-3"}, {"phone", "110"}})
                  ->status,
              201);
  }
  kill(first.pid(), SIGKILL);
  first.wait_exit();
  // A console command closes the database in order, as a stopped server
  // would.
  ASSERT_EQ(run({"--data-dir", data().string(), "--backup"}).code, 0);
  fill();

  ChildProcess& server = start(port);
  const std::string out = banner(server);
  EXPECT_NE(out.find("警告：数据目录所在磁盘已满，未写入"), std::string::npos) << out;
  EXPECT_NE(out.find("启动标记 app-started.marker"), std::string::npos) << out;

  ApiClient browser(port);
  sign_in(browser, false);
  auto wrong = browser.post("/api/session/login", {{"username", "root"}, {"password", "Wrong-pass-0000"}});
  EXPECT_EQ(wrong->status, 401) << wrong->body;
  auto listed = json_of(browser.get("/api/devices"));
  EXPECT_EQ(listed["total"], 1) << listed;

  // The log may still have room for a few changes; it runs out soon.
  int refused = 0;
  for (int i = 0; i < kMaxWritesUntilFull && refused == 0; ++i) {
    auto made = browser.post("/api/devices", {{"dev_name", "设备" + std::to_string(i)}, {"location", "一层"},
                                              {"control_range", "照明"}, {"phone", "110"}});
    ASSERT_TRUE(made);
    if (made->status == 507) {
      EXPECT_EQ(made->body, kDiskFullBody);
      ++refused;
    } else {
      ASSERT_EQ(made->status, 201) << made->body;
    }
  }
  EXPECT_EQ(refused, 1);
  const std::string logo = read_file(norvane::testing::source_dir() / "tests" / "fixtures" / "logos" / "logo-200x200.png");
  auto upload = browser.post_text("/api/system/company-logo", logo, "image/png");
  EXPECT_EQ(upload->status, 507);
  EXPECT_EQ(upload->body, kDiskFullBody);
  EXPECT_EQ(browser.post("/api/session/login", {{"username", "root"}, {"password", "Wrong-pass-0000"}})->status, 401);
  // The right password after wrong ones: their count cannot be cleared now.
  sign_in(browser, false);
  EXPECT_EQ(browser.get("/api/devices")->status, 200);

  fs::remove(data() / "filler");
  auto made = browser.post("/api/devices", {{"dev_name", "风机"}, {"location", "顶层"}, {"control_range", "全楼"}, {"phone", "110"}});
  EXPECT_EQ(made->status, 201) << made->body;
  EXPECT_EQ(browser.post_text("/api/system/company-logo", logo, "image/png")->status, 200);
  EXPECT_EQ(browser.post("/api/system/backup", nlohmann::json::object())->status, 201);
  EXPECT_FALSE(server.ended());
}

// Adds `count` devices to the closed ledger of the folder.
void add_ledger_devices(const fs::path& dir, int count) {
  Db db(dir / "devicedb.db", 1);
  norvane::testing::add_ledger_devices(db, count);
  // No free pages (the index rebuilt above leaves some), so that every
  // page is in use; and the file alone holds them, as after a checkpoint.
  db.with_writer([](Tx& conn) {
    exec_sql(conn, "VACUUM");
    exec_sql(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
  });
}

// The copies of damaged ledgers set aside in the backup folder.
std::vector<fs::path> damaged_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(backups_dir(dir), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("damaged-", 0) == 0 && name.size() > 3 && name.substr(name.size() - 3) == ".db") out.push_back(e.path());
  }
  return out;
}

TEST_F(StorageFaultsTest, ADamagedLedgerStopsTheStartAndTheConsoleRestoresIt) {
  struct Case {
    const char* label;
    norvane::testing::DamageAt at;
  } cases[] = {
      {"middle", norvane::testing::DamageAt::kMiddle},
      {"header", norvane::testing::DamageAt::kStart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dir = temp_ / c.label;
    const std::string dir_arg = dir.string();
    ASSERT_EQ(run({"--data-dir", dir_arg, "--set-password", "root"}, "Root-pass-2024\nRoot-pass-2024\n").code, 0);
    add_ledger_devices(dir, kDamagedLedgerDevices);
    ASSERT_EQ(run({"--data-dir", dir_arg, "--backup"}).code, 0);
    const std::string name = list_backups(dir).at(0).name;
    add_ledger_devices(dir, 1);
    const fs::path ledger = dir / "devicedb.db";
    const std::string damaged = norvane::testing::damage_file(ledger, c.at);

    // The start stops, says what is wrong and the way back, and leaves the
    // file as it found it; so do the console commands.
    const std::string said = "启动失败[ledger_damaged]: " + damaged_ledger_message(dir) + "\n";
    EXPECT_NE(said.find("最新的备份是 " + name + "（"), std::string::npos) << said;
    EXPECT_NE(said.find("--restore " + name + "\n"), std::string::npos) << said;
    const int refused_port = free_loopback_port();
    ChildProcess& refused_start = spawn({"--data-dir", dir_arg, "--port", std::to_string(refused_port)});
    if (wait_healthy(refused_start, refused_port)) {
      ADD_FAILURE() << "the server started on a damaged ledger";
      kill(refused_start.pid(), SIGKILL);
    }
    EXPECT_EQ(refused_start.wait_exit(), 1);
    EXPECT_EQ(read_file(refused_start.err()), said);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--backup"}, {"--set-password", "root"}}) {
      std::vector<std::string> full = {"--data-dir", dir_arg};
      full.insert(full.end(), args.begin(), args.end());
      const Result refused = run(full, "Root-pass-2025\nRoot-pass-2025\n");
      EXPECT_EQ(refused.code, 1) << args[0];
      EXPECT_EQ(refused.err, said) << args[0];
    }
    EXPECT_TRUE(read_file(ledger) == damaged) << "the damaged file was changed";
    EXPECT_EQ(list_backups(dir).size(), 1u);

    const Result restored = run({"--data-dir", dir_arg, "--restore", name});
    ASSERT_EQ(restored.code, 0) << restored.err;
    const std::vector<fs::path> copies = damaged_copies(dir);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(restored.out, "台账文件已损坏，已原样另存为 " + copies[0].string() + "\n已从备份 " + name + " 恢复\n");
    EXPECT_TRUE(read_file(copies[0]) == damaged) << "the copy set aside differs";

    // The server starts on the backup's ledger.
    const int port = free_loopback_port();
    ChildProcess& server = spawn({"--data-dir", dir_arg, "--port", std::to_string(port)});
    ASSERT_TRUE(wait_healthy(server, port)) << read_file(server.err());
    ApiClient browser(port);
    sign_in(browser, true);
    EXPECT_EQ(json_of(browser.get("/api/devices"))["total"], kDamagedLedgerDevices);
    kill(server.pid(), SIGKILL);
    server.wait_exit();
  }
}

class ReadOnlyDataDirTest : public StorageFaultsTest {
 protected:
  void SetUp() override {
    StorageFaultsTest::SetUp();
    prepare_account();
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(data().c_str(), data().c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "cannot bind-mount the data directory: " << std::strerror(errno);
    }
    mounted_ = true;
    if (mount(nullptr, data().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      GTEST_SKIP() << "cannot make the data directory read-only: " << std::strerror(errno);
    }
  }
  void TearDown() override {
    if (mounted_) umount2(data().c_str(), MNT_DETACH);
  }

  bool mounted_ = false;
};

TEST_F(ReadOnlyDataDirTest, TheStartSaysTheFolderCannotBeWrittenNotThatItIsInUse) {
  const Result start = run({"--data-dir", data().string(), "--port", std::to_string(free_loopback_port())});
  EXPECT_EQ(start.code, 1);
  EXPECT_EQ(start.err, "启动失败[data_dir_unwritable]: 数据目录无法写入：" + fs::canonical(data()).string() +
                           "（所在磁盘是只读的）\n请检查该文件夹的权限和所在磁盘，或用 --data-dir 指定一个可写的目录。\n");
  EXPECT_EQ(start.out, "");
}

}  // namespace
}  // namespace norvane
