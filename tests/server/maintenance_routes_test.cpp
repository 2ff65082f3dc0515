// The backup, restore, data-folder and audit routes over HTTP on a real
// server. Opening the data directory runs a fake xdg-open placed first on
// PATH, which reports what it was given and what it inherited.
#include "server/maintenance_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "core/audit.h"
#include "core/backup.h"
#include "core/text.h"
#include "platform/platform.h"
#include "server/heartbeat_dao.h"
#include "tests/server/api_fixture.h"
#include "tests/support/fifo_file.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using testing::json_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

nlohmann::json error_body(const std::string& code, const std::string& message) {
  return {{"error", code}, {"message", message}};
}

constexpr char kClearedCookie[] = "sid=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0";
// How long a test waits for a fake opener to start or to be reaped, and how
// often it looks: generous, for a machine whose every core is busy.
constexpr auto kOpenerBound = std::chrono::seconds(120);
constexpr auto kOpenerPoll = std::chrono::milliseconds(50);
// Long enough never to run out on a loaded machine; it only turns a hang
// into a failure.
constexpr auto kRestoreWatchdog = std::chrono::seconds(60);

class MaintenanceRoutesTest : public testing::ApiTest {
 protected:
  nlohmann::json restore_body(const std::string& name, const std::string& confirm = "RESTORE") {
    return {{"name", name}, {"confirm", confirm}};
  }

  // A fake xdg-open with this body, first on PATH for the scope of the test.
  void fake_opener(const std::string& body) {
    const fs::path bin = temp_ / "bin";
    write_file(bin / "xdg-open", "#!/bin/sh\n" + body);
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    use_path(bin.string() + ":" + std::getenv("PATH"));
  }

  // The previous value goes back first, so that the new one is not undone
  // by the old one's restore.
  void use_path(const std::string& value) {
    path_.reset();
    path_ = std::make_unique<ScopedEnv>("PATH", value);
  }

  std::unique_ptr<ScopedEnv> path_;
};

TEST_F(MaintenanceRoutesTest, OnlyAdministratorsGetIn) {
  for (const auto& [post, path] : {std::pair<bool, const char*>{false, "/api/system/backups"},
                                   {true, "/api/system/backup"},
                                   {true, "/api/system/restore"},
                                   {true, "/api/system/open-data-dir"},
                                   {false, "/api/audit"}}) {
    auto res = post ? user().post(path, restore_body("x.db")) : user().get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 403) << path;
    EXPECT_EQ(json_of(res), error_body("forbidden", "需要管理员权限")) << path;
  }
  EXPECT_FALSE(fs::exists(backups_dir(data_dir())));
}

TEST_F(MaintenanceRoutesTest, BackupsAreMadeAndListedWithoutTheirPaths) {
  EXPECT_EQ(json_of(admin().get("/api/system/backups")), (nlohmann::json{{"items", nlohmann::json::array()}}));
  auto made = admin().post("/api/system/backup", nlohmann::json::object());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 201);
  nlohmann::json backup = json_of(made);
  ASSERT_TRUE(backup.is_object()) << made->body;
  EXPECT_EQ(backup.size(), 3u) << backup;
  const std::string name = backup["name"];
  EXPECT_EQ(name.rfind("norvane-", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 10), "-manual.db");
  EXPECT_EQ(backup["bytes"], fs::file_size(backups_dir(data_dir()) / name));
  EXPECT_EQ(backup["created_at"].get<std::string>().size(), 19u);

  auto listed = json_of(admin().get("/api/system/backups"));
  EXPECT_EQ(listed, (nlohmann::json{{"items", {backup}}}));
  // Making a backup is not audited.
  for (const auto& row : list_audit(*state_->db, kAuditListMax)) EXPECT_NE(row.entity, "system");
}

TEST_F(MaintenanceRoutesTest, RefusedRestoresChangeNothing) {
  add_device("水泵");
  const std::string name = json_of(admin().post("/api/system/backup", nlohmann::json::object()))["name"];
  add_device("电梯");
  struct Case {
    std::string body;
    int status;
    nlohmann::json answer;
  } cases[] = {
      {restore_body(name, "restore").dump(), 400, error_body("bad_json", "恢复操作需要 confirm=RESTORE")},
      {R"({"name": "x.db"})", 400, error_body("bad_json", "恢复操作需要 confirm=RESTORE")},
      {"{name}", 400, error_body("bad_json", "请求体不是合法 JSON")},
      {"[1]", 400, error_body("bad_json", "请求体必须是 JSON 对象")},
      {R"({"confirm": "RESTORE", "name": 7})", 400, error_body("bad_json", "字段 name 必须是文本")},
      {R"({"confirm": "RESTORE"})", 400, error_body("bad_backup", "非法的备份文件名")},
      {restore_body("../devicedb.db").dump(), 400, error_body("bad_backup", "非法的备份文件名")},
      {restore_body("gone.db").dump(), 400, error_body("bad_backup", "非法的备份文件名")},
      {restore_body(name + "-journal").dump(), 400, error_body("bad_backup", "非法的备份文件名")},
      {restore_body("norvane-20240101-000000-manual.db").dump(), 404, error_body("not_found", "备份不存在")},
      {restore_body("norvane-20240101-000001-manual.db").dump(), 400,
       error_body("bad_backup", "备份文件是空的，不是完整的备份")},
      {restore_body("norvane-20240101-000002-manual.db").dump(), 400,
       error_body("bad_backup", "备份文件已损坏或不是 Norvane 数据库，无法恢复")},
  };
  write_file(backups_dir(data_dir()) / "norvane-20240101-000001-manual.db", "");
  write_file(backups_dir(data_dir()) / "norvane-20240101-000002-manual.db", "SQLite format 3");
  for (const auto& c : cases) {
    auto res = admin().post_text("/api/system/restore", c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(json_of(res), c.answer) << c.body;
  }
  // The empty file is not listed; the damaged one cannot be told apart by
  // its name and size.
  EXPECT_EQ(list_backups(data_dir()).size(), 2u);
  EXPECT_EQ(admin().get("/api/devices")->status, 200);
  EXPECT_EQ(json_of(admin().get("/api/devices"))["total"], 2);
}

// A named pipe under a backup name is refused before it is opened, twice in
// a row, and the heavy routes stay free: a backup right after is made. A
// watchdog releases the pipe should a restore have opened it, so that the
// test fails instead of hanging.
TEST_F(MaintenanceRoutesTest, ANamedPipeUnderABackupNameIsRefusedUnopened) {
  add_device("水泵");
  const fs::path fifo = backups_dir(data_dir()) / "norvane-20260101-000001-manual.db";
  fs::create_directories(fifo.parent_path());
  ASSERT_TRUE(testing::make_fifo(fifo));
  const std::string sid = admin().sid();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto restore = std::async(std::launch::async, [&] {
      testing::ApiClient c(port_);
      c.set_sid(sid);
      return c.post("/api/system/restore", restore_body(fifo.filename().string()));
    });
    if (restore.wait_for(kRestoreWatchdog) != std::future_status::ready) {
      ADD_FAILURE() << "the restore never answered";
      testing::release_fifo_readers(fifo);
    }
    auto res = restore.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(json_of(res), error_body("bad_backup", "备份文件已损坏或不是 Norvane 数据库，无法恢复"));
  }
  auto backup = admin().post("/api/system/backup", nlohmann::json::object());
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->status, 201) << backup->body;
  EXPECT_EQ(json_of(admin().get("/api/devices"))["total"], 1);
}

TEST_F(MaintenanceRoutesTest, ARestoreEndsEverySessionAndIsAudited) {
  const Device pump = add_device("水泵");
  Device moved = pump;
  moved.location = "二层";
  state_->device_service->update(pump.id, moved, AuditContext{"root", "127.0.0.1"});
  const std::string name = json_of(admin().post("/api/system/backup", nlohmann::json::object()))["name"];
  add_device("电梯");
  user();  // a second browser, signed in

  // The heartbeat row is taken by another server in the meantime; the
  // restore writes this server's own again.
  state_->db->write([](Tx& tx) { HeartbeatDao().write_own(tx, "someone-else", 1, "other-pc", "x"); });

  auto res = admin().post("/api/system/restore", restore_body(name));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json_of(res), (nlohmann::json{{"ok", true}, {"reload", true}}));
  EXPECT_EQ(res->get_header_value("Set-Cookie"), kClearedCookie);

  EXPECT_EQ(admin().get("/api/devices")->status, 401);
  EXPECT_EQ(user().get("/api/devices")->status, 401);
  EXPECT_EQ(read_file(data_dir() / "sessions.json"), "[]");

  auto devices = state_->device_service->list(DeviceQuery{});
  ASSERT_EQ(devices.items.size(), 1u);
  EXPECT_EQ(devices.items[0].location, "二层");
  // Above the 2 the pump had reached before the restore.
  EXPECT_EQ(devices.items[0].version, 3);
  EXPECT_EQ(devices.items[0].updated_by, "");

  HeartbeatRow row;
  state_->db->read([&](Tx& tx) { ASSERT_TRUE(HeartbeatDao().read(tx, row)); });
  EXPECT_EQ(row.instance_id, state_->config.instance_id);

  AuditEntry last = list_audit(*state_->db, 1).at(0);
  EXPECT_EQ(last.actor, "root");
  EXPECT_EQ(last.actor_ip, "127.0.0.1");
  EXPECT_EQ(last.action, "restore");
  EXPECT_EQ(last.entity, "system");
  EXPECT_EQ(last.entity_id, "");
  EXPECT_EQ(last.summary, "从备份恢复：" + name);
  EXPECT_EQ(last.before_json, "");
  EXPECT_EQ(list_backups(data_dir()).size(), 2u);
}

TEST_F(MaintenanceRoutesTest, TheLogoAndItsSettingsOutlastARestore) {
  const std::string logo_a = read_file(testing::source_dir() / "tests" / "fixtures" / "logos" / "logo-200x200.png");
  const std::string logo_b = read_file(testing::source_dir() / "tests" / "fixtures" / "logos" / "logo-300x100.jpg");
  ASSERT_EQ(admin().post_text("/api/system/company-logo", logo_a, "image/png")->status, 200);
  const std::string name = json_of(admin().post("/api/system/backup", nlohmann::json::object()))["name"];
  // B's upload time must differ from A's, to tell which one the settings name.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto uploaded = json_of(admin().post_text("/api/system/company-logo", logo_b, "image/jpeg"));
  ASSERT_EQ(uploaded["format"], "jpeg") << uploaded;

  ASSERT_EQ(admin().post("/api/system/restore", restore_body(name))->status, 200);

  // The restore signed everyone out: a new sign-in of the page.
  testing::ApiClient page(port_);
  auto signed_in = page.post("/api/session/local", {{"token", state_->config.local_token}});
  ASSERT_EQ(signed_in->status, 200) << signed_in->body;
  page.set_sid(testing::sid_of(signed_in));
  auto served = page.get("/company-logo");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, logo_b);
  EXPECT_EQ(served->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(json_of(page.get("/api/bootstrap"))["company_logo_updated_at"], uploaded["updated_at"]);
}

TEST_F(MaintenanceRoutesTest, AuditListClampsItsLimit) {
  state_->db->write([](Tx& tx) {
    AuditEntry entry;
    entry.actor = "root";
    entry.action = "update";
    entry.entity = "device";
    entry.entity_id = "7";
    entry.summary = "修改";
    entry.before_json = R"({"dev_name":"水泵"})";
    entry.after_json = R"({"dev_name":"水泵2"})";
    for (int i = 0; i < 1005; ++i) insert_audit_row(tx, entry);
  });
  for (const auto& [query, count] : {std::pair<const char*, std::size_t>{"", 200}, {"?limit=0", 1},
                                     {"?limit=-3", 1}, {"?limit=5000", 1000}, {"?limit=abc", 200},
                                     {"?limit=12", 12}}) {
    auto res = admin().get(std::string("/api/audit") + query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << query;
    EXPECT_EQ(json_of(res)["items"].size(), count) << query;
  }
  nlohmann::json newest = json_of(admin().get("/api/audit?limit=1"))["items"][0];
  EXPECT_EQ(newest["before"], R"({"dev_name":"水泵"})");
  EXPECT_EQ(newest["after"], R"({"dev_name":"水泵2"})");
  EXPECT_EQ(newest["entity_id"], "7");
  EXPECT_EQ(newest["actor_ip"], "");
  EXPECT_EQ(newest.size(), 10u) << newest;
  EXPECT_TRUE(newest["id"].is_number_integer());
}

TEST_F(MaintenanceRoutesTest, OpeningTheDataDirectoryRunsTheOpener) {
  const std::string dir = platform::utf8_from_path(data_dir());
  const fs::path report = temp_ / "opener.txt";
  // Its arguments one per line, then what it holds open; renamed into place
  // once whole, as the answer may come before the opener ends.
  const std::string part = report.string() + ".part";
  fake_opener("for a in \"$@\"; do echo \"arg:$a\"; done >" + part + "\nls -l /proc/$$/fd >>" + part + "\nmv " +
              part + " " + report.string() + "\n");
  auto res = admin().post("/api/system/open-data-dir", nlohmann::json::object());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json_of(res), (nlohmann::json{{"ok", true}, {"path", dir}}));
  const auto deadline = std::chrono::steady_clock::now() + kOpenerBound;
  while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kOpenerPoll);
  const std::string seen = read_file(report);
  EXPECT_EQ(seen.substr(0, seen.find('\n')), "arg:" + dir) << seen;
  EXPECT_EQ(seen.find("arg:", 1), std::string::npos) << seen;
  // Neither the browser's connection nor the database came along.
  EXPECT_EQ(seen.find("socket:"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("devicedb"), std::string::npos) << seen;

  const nlohmann::json failed = error_body("bad_request", "无法打开数据目录：" + dir);
  fake_opener("exit 3\n");
  EXPECT_EQ(json_of(admin().post("/api/system/open-data-dir", nlohmann::json::object())), failed);
  use_path((temp_ / "empty").string());
  auto missing = admin().post("/api/system/open-data-dir", nlohmann::json::object());
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(json_of(missing), failed);
}

TEST_F(MaintenanceRoutesTest, AnOpenerThatKeepsRunningIsReapedLater) {
  const fs::path pid_file = temp_ / "opener.pid";
  const fs::path release = temp_ / "release";
  // The opener runs until the test lets it end; its id is written whole
  // (renamed into place) for the test to find.
  fake_opener("echo $$ >" + pid_file.string() + ".part && mv " + pid_file.string() + ".part " + pid_file.string() +
              "\nwhile [ ! -e " + release.string() + " ]; do sleep 0.05; done\n");
  auto res = admin().post("/api/system/open-data-dir", nlohmann::json::object());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const auto deadline = std::chrono::steady_clock::now() + kOpenerBound;
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kOpenerPoll);
  }
  ASSERT_TRUE(fs::exists(pid_file)) << "the opener never started";
  const fs::path proc = "/proc/" + trim_spaces(read_file(pid_file));
  // Still running after the answer; once it ends no zombie stays behind.
  EXPECT_TRUE(fs::exists(proc));
  write_file(release, "");
  while (fs::exists(proc) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kOpenerPoll);
  EXPECT_FALSE(fs::exists(proc));
}

}  // namespace
}  // namespace norvane
