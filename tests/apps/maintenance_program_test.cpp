// The maintenance commands as an operator runs them: exact output lines and
// exit codes, passwords from a pipe, and the commands beside a running
// server on the same data directory.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/backup.h"
#include "core/db.h"
#include "core/error.h"
#include "ledger/seed.h"
#include "ledger/user_service.h"
#include "tests/apps/server_program.h"
#include "tests/server/api_client.h"
#include "tests/support/fifo_file.h"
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

// Long enough never to run out on a loaded machine; it only turns a hang
// into a failure.
constexpr auto kProgramWatchdog = std::chrono::seconds(60);
constexpr auto kProgramPoll = std::chrono::milliseconds(50);

constexpr char kPrompts[] = "新密码（8–128 个字符）: 再次输入新密码: ";

class MaintenanceProgramTest : public norvane::testing::ServerProgramTest {
 protected:
  fs::path data() const { return temp_ / "data"; }

  Result command(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), {"--data-dir", data().string()});
    return run(args, input);
  }

  User account(const std::string& name) {
    Db db(data() / "devicedb.db", 1);
    return UserService(db, {}).get(name);
  }
};

TEST_F(MaintenanceProgramTest, SetPasswordResetsOrCreatesAnAdministrator) {
  auto reset = command({"--set-password", "root"}, "Root-pass-2024\r\nRoot-pass-2024\r\n");
  EXPECT_EQ(reset.code, 0) << reset.err;
  EXPECT_EQ(reset.out, std::string(kPrompts) + "已重置 root 的密码，下次登录必须修改\n");
  EXPECT_EQ(reset.err, "");
  // The first-start accounts were made on the way, their passwords only in
  // the file.
  EXPECT_TRUE(fs::exists(data() / std::string(kInitialPasswordFileName)));
  {
    Db db(data() / "devicedb.db", 1);
    UserService users(db, {});
    EXPECT_TRUE(users.get("root").must_change_password);
    EXPECT_NO_THROW(users.authenticate("root", "Root-pass-2024"));
  }

  auto created = command({"--set-password", "值班员"}, "Duty-pass-2024\nDuty-pass-2024\n");
  EXPECT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(created.out, std::string(kPrompts) +
                             "账号不存在，已创建管理员账号 值班员\n已重置 值班员 的密码，下次登录必须修改\n");
  User duty = account("值班员");
  EXPECT_EQ(duty.role, "admin");
  EXPECT_EQ(duty.display_name, "值班员");
  EXPECT_TRUE(duty.must_change_password);
}

TEST_F(MaintenanceProgramTest, RefusedPasswordsChangeNothing) {
  ASSERT_EQ(command({"--set-password", "root"}, "Root-pass-2024\nRoot-pass-2024\n").code, 0);
  const std::string hash = account("root").password_hash;
  struct Case {
    const char* input;
    std::string err;
  } cases[] = {
      {"Root-pass-2025\nRoot-pass-2026\n", "两次输入不一致，未修改\n"},
      {"", "启动失败[weak_password]: 密码长度需为 8–128 个字符\n"},
      {"Short12\nShort12\n", "启动失败[weak_password]: 密码长度需为 8–128 个字符\n"},
  };
  for (const auto& c : cases) {
    auto r = command({"--set-password", "root"}, c.input);
    EXPECT_EQ(r.code, 1) << c.input;
    EXPECT_EQ(r.out, kPrompts) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
  }
  EXPECT_EQ(account("root").password_hash, hash);
  auto nobody = command({"--set-password", "someone"}, "a\nb\n");
  EXPECT_EQ(nobody.code, 1);
  EXPECT_THROW(account("someone"), AppError);
}

TEST_F(MaintenanceProgramTest, BackupAndRestoreLines) {
  // A data directory without a database: created, migrated, seeded, copied.
  auto backup = command({"--backup"});
  EXPECT_EQ(backup.code, 0) << backup.err;
  auto entries = list_backups(data());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name.substr(entries[0].name.size() - 7), "-cli.db");
  EXPECT_EQ(backup.out, "备份完成: " + entries[0].path + " (" + std::to_string(entries[0].size) + " 字节)\n");
  EXPECT_TRUE(fs::exists(data() / std::string(kInitialPasswordFileName)));

  auto restored = command({"--restore", entries[0].name});
  EXPECT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(restored.out, "已从备份 " + entries[0].name + " 恢复（恢复前已自动备份当前库）\n");
  EXPECT_EQ(list_backups(data()).size(), 2u);

  auto missing = command({"--restore", "norvane-20240101-000000-cli.db"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "启动失败[not_found]: 备份不存在\n");
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(list_backups(data()).size(), 2u);
}

// "--restore" of a named pipe under a backup name ends with the refusal
// instead of waiting for a writer; a backup right after is made. A watchdog
// releases the pipe should the program have opened it, so that the test
// fails instead of hanging.
TEST_F(MaintenanceProgramTest, RestoringANamedPipeEndsWithARefusal) {
  ASSERT_EQ(command({"--backup"}).code, 0);
  const fs::path fifo = backups_dir(data()) / "norvane-20260101-000001-manual.db";
  ASSERT_TRUE(norvane::testing::make_fifo(fifo));
  ChildProcess& restore = spawn({"--data-dir", data().string(), "--restore", fifo.filename().string()});
  const auto guard = std::chrono::steady_clock::now() + kProgramWatchdog;
  while (!restore.ended() && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(kProgramPoll);
  if (!restore.ended()) {
    ADD_FAILURE() << "the restore never ended";
    norvane::testing::release_fifo_readers(fifo);
  }
  EXPECT_EQ(restore.wait_exit(), 1);
  EXPECT_EQ(read_file(restore.err()), "启动失败[bad_backup]: 备份文件已损坏或不是 Norvane 数据库，无法恢复\n");
  EXPECT_EQ(read_file(restore.out()), "");

  auto backup = command({"--backup"});
  EXPECT_EQ(backup.code, 0) << backup.err;
  EXPECT_EQ(list_backups(data()).size(), 2u);
}

TEST_F(MaintenanceProgramTest, CommandsBesideARunningServer) {
  ASSERT_EQ(command({"--set-password", "root"}, "Root-pass-2024\nRoot-pass-2024\n").code, 0);
  const int port = free_loopback_port();
  ChildProcess& server = spawn({"--data-dir", data().string(), "--port", std::to_string(port)});
  ASSERT_TRUE(wait_healthy(server, port)) << read_file(server.err());

  ApiClient browser(port);
  ASSERT_EQ(browser.login("root", "Root-pass-2024")->status, 200);
  auto changed = browser.post("/api/users/password", {{"new_password", "Root-pass-2025"}});
  ASSERT_EQ(changed->status, 200) << changed->body;
  const nlohmann::json pump = {{"dev_name", "水泵"}, {"location", "B1"}, {"control_range", "1-3"}, {"phone", "110"}};
  auto made = browser.post("/api/devices", pump);
  ASSERT_EQ(made->status, 201) << made->body;
  auto edited = json_of(browser.put("/api/devices/1", {{"dev_name", "水泵"},
                                                        {"location", "B2"},
                                                        {"control_range", "1-3"},
                                                        {"phone", "110"},
                                                        {"version", 1}}));
  ASSERT_EQ(edited["version"], 2) << edited;

  const nlohmann::json lift = {{"dev_name", "电梯"}, {"location", "A座"}, {"control_range", "全楼"}, {"phone", "119"}};
  ASSERT_EQ(browser.post("/api/devices", lift)->status, 201);

  auto backup = command({"--backup"});
  ASSERT_EQ(backup.code, 0) << backup.err;
  const std::string name = list_backups(data()).at(0).name;
  ASSERT_EQ(browser.post("/api/devices", {{"dev_name", "风机"}, {"location", "顶层"}, {"control_range", "全楼"}, {"phone", "120"}})->status,
            201);
  // Forms opened before the restore: the lift was never edited (version 1).
  nlohmann::json pump_form = pump;
  pump_form["location"] = "B9";
  pump_form["version"] = 2;
  nlohmann::json lift_form = lift;
  lift_form["phone"] = "122";
  lift_form["version"] = 1;

  auto restored = command({"--restore", name});
  ASSERT_EQ(restored.code, 0) << restored.err;
  // The server goes on and serves the restored ledger, every row one version
  // above the 2 the table held before.
  auto devices = json_of(browser.get("/api/devices?sort=id&order=asc"));
  ASSERT_EQ(devices["total"], 2) << devices;
  for (const auto& item : devices["items"]) {
    EXPECT_EQ(item["version"], 3) << item;
    EXPECT_EQ(item["updated_by"], "") << item;
  }
  // Saving either form meets the version conflict instead of overwriting the
  // restored row.
  for (const auto& [id, form] : {std::pair<std::string, nlohmann::json>{"1", pump_form}, {"2", lift_form}}) {
    auto saved = browser.put("/api/devices/" + id, form);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 409) << saved->body;
    EXPECT_EQ(json_of(saved)["current_version"], 3) << saved->body;
  }
  auto unchanged = json_of(browser.get("/api/devices/1"));
  EXPECT_EQ(unchanged["location"], "B2") << unchanged;

  // A password set at the console ends the browser's session.
  ASSERT_EQ(command({"--set-password", "root"}, "Root-pass-2026\nRoot-pass-2026\n").code, 0);
  EXPECT_EQ(browser.get("/api/devices")->status, 401);
  EXPECT_FALSE(server.ended());
}

}  // namespace
}  // namespace norvane
