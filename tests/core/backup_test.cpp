// Backups and restore on a real migrated database: file names and modes,
// the listing rules, every refusal of a restore (each leaving the database
// and the backup folder as they were), and what a restore carries over.
#include "core/backup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/audit.h"
#include "core/db.h"
#include "core/migrations.h"
#include "core/text.h"
#include "platform/platform.h"
#include "tests/support/child_process.h"
#include "tests/support/damaged_file.h"
#include "tests/support/expect_app_error.h"
#include "tests/support/fifo_file.h"
#include "tests/support/file_mode.h"
#include "tests/support/migrated_db.h"
#include "tests/support/temp_dir.h"
#include "tests/support/query_int.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using testing::expect_app_error;
using testing::mode_of;
using testing::write_file;

// Rows of a query as "a|b|c" lines, on any database file.
std::vector<std::string> rows_of(Tx& tx, const char* sql, int columns) {
  std::vector<std::string> out;
  Stmt st(tx, sql);
  while (st.step_row()) {
    std::string row;
    for (int i = 0; i < columns; ++i) row += (i ? "|" : "") + st.column_text(i);
    out.push_back(row);
  }
  return out;
}

AuditEntry audit_row(const char* action) {
  AuditEntry entry;
  entry.actor = "root";
  entry.action = action;
  return entry;
}

constexpr char kDeviceRowsSql[] = "SELECT id,dev_name,location,control_range,phone,version,updated_by FROM device ORDER BY id";
constexpr char kUsers[] = "SELECT user_name,role,must_change_password FROM app_user ORDER BY user_name";
constexpr char kSettings[] = "SELECT key,value FROM app_setting ORDER BY key";
// The ledger's tables as a backup made before rows carried a version has
// them.
constexpr char kBackupSchemaBeforeVersions[] =
    "CREATE TABLE device(id INTEGER PRIMARY KEY, dev_name TEXT, location TEXT, control_range TEXT,"
    " phone TEXT, created_at TEXT, updated_at TEXT);"
    "CREATE TABLE app_user(user_name TEXT, password_hash TEXT, display_name TEXT, role TEXT,"
    " must_change_password INTEGER, failed_count INTEGER, locked_until TEXT, created_at TEXT,"
    " updated_at TEXT);"
    "CREATE TABLE app_setting(key TEXT, value TEXT);"
    "CREATE TABLE schema_migration(version INTEGER);";

class BackupTest : public testing::MigratedDbTest {
 protected:
  void exec(const std::string& sql) {
    db.write([&](Tx& tx) { exec_sql(tx, sql); });
  }

  std::vector<std::string> query(const char* sql, int columns) {
    std::vector<std::string> out;
    db.read([&](Tx& tx) { out = rows_of(tx, sql, columns); });
    return out;
  }

  void seed_ledger() {
    exec("INSERT INTO device(dev_name,location,control_range,phone,created_at,updated_at,version,updated_by) VALUES"
         "('水泵','B1','1-3','110','t','t',4,'root'),('电梯','A座','全楼','','t','t',2,'青岚物业')");
    // Rows stored past the device table's code must be added to its keyword
    // index, or deleting them later fails.
    exec("INSERT INTO device_search(device_search) VALUES('rebuild')");
    exec("INSERT INTO app_user(user_name,password_hash,display_name,role,must_change_password,failed_count,"
         "locked_until,created_at,updated_at) VALUES('root','h1','root','admin',0,0,'','t','t'),"
         "('青岚物业','h2','青岚物业','user',1,2,'','t','t')");
    exec("INSERT INTO app_setting(key,value) VALUES('company_name','青岚物业'),('local_user','root'),"
         "('company_logo_path','assets/company-logo.png'),('company_logo_updated_at','2024-01-01 08:00:00')");
    db.write([](Tx& tx) { insert_audit_row(tx, audit_row("create")); });
  }

  fs::path backups() const { return backups_dir(dir.path()); }

  std::vector<std::string> backup_names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backups(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A database file in the backup folder made by `make` on a fresh handle,
  // left in rollback-journal mode like the files VACUUM INTO writes.
  void make_backup_file(const std::string& name, const std::function<void(Db&)>& make) {
    fs::create_directories(backups());
    {
      Db other(backups() / name, 1);
      make(other);
      other.with_writer([](Tx& tx) { exec_sql(tx, "PRAGMA journal_mode=DELETE"); });
    }
    // The handle keeps its log files when it closes; a backup has none.
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(backups() / (name + suffix));
  }
};

// Long enough never to run out on a loaded machine; it only turns a hang
// into a failure.
constexpr auto kRestoreWatchdog = std::chrono::seconds(60);

// "norvane-YYYYMMDD-HHMMSS": the part of a backup name that its second sets.
constexpr std::size_t kStampedPrefix = 23;
constexpr int kSameSecondTries = 5;

TEST_F(BackupTest, NamesKindsModesAndContent) {
  seed_ledger();
  const std::regex manual_name(R"(norvane-\d{8}-\d{6}-manual\.db)");
  BackupEntry first = create_backup(db, dir.path(), "manual");
  EXPECT_TRUE(std::regex_match(first.name, manual_name)) << first.name;
  EXPECT_EQ(first.path, platform::utf8_from_path(backups() / first.name));
  EXPECT_EQ(first.size, static_cast<int64_t>(fs::file_size(backups() / first.name)));
  EXPECT_EQ(first.modified.size(), 19u);
  EXPECT_EQ(mode_of(backups()), 0700u);
  EXPECT_EQ(mode_of(backups() / first.name), 0600u);

  // While the first name is taken, the next one of the same kind ends in
  // "-2" (with the time read again). The two names meet only within one
  // second: when a slow run crosses into the next, the newer backup becomes
  // the one whose name is taken.
  BackupEntry second = create_backup(db, dir.path(), "manual");
  for (int i = 0; i < kSameSecondTries && second.name.substr(0, kStampedPrefix) != first.name.substr(0, kStampedPrefix);
       ++i) {
    first = second;
    second = create_backup(db, dir.path(), "manual");
  }
  EXPECT_TRUE(std::regex_match(second.name, std::regex(R"(norvane-\d{8}-\d{6}-manual-2\.db)"))) << second.name;

  // Three bytes for each hanzi, one for the blank.
  EXPECT_EQ(create_backup(db, dir.path(), "手工 备份").name.substr(24), std::string(13, '-') + ".db");
  EXPECT_EQ(sanitize_backup_kind(""), "auto");
  EXPECT_EQ(sanitize_backup_kind("pre-restore"), "pre-restore");
  EXPECT_EQ(sanitize_backup_kind("a_b.c/d\\E9"), "a-b-c-d-E9");

  ReadOnlyConnection copy(backups() / first.name, false);
  EXPECT_EQ(rows_of(copy.tx(), kDeviceRowsSql, 7), query(kDeviceRowsSql, 7));
  EXPECT_EQ(rows_of(copy.tx(), "PRAGMA integrity_check", 1), std::vector<std::string>{"ok"});
}

TEST_F(BackupTest, ListingTakesRegularFilesWithBackupNamesNewestFirst) {
  EXPECT_TRUE(list_backups(dir.path()).empty());
  const auto now = fs::file_time_type::clock::now();
  struct File {
    const char* name;
    int minutes_ago;
  } files[] = {{"norvane-20240101-080000-manual.db", 60},
               {"norvane-20240101-090000-cli-2.db", 1},
               {"norvane-20240101-083000-pre-restore.db", 30},
               // Not backup names: never listed.
               {"old.db", 0},
               {"norvane-20240101-090000-manual.DB", 0},
               {"norvane-20240101-090000-manual.db-journal", 0},
               {"norvane-20240101-090000-manual.db-wal", 0},
               {"norvane-2024010-090000-manual.db", 0},
               {"norvane-20240101-090000-.db", 0},
               {"norvane-20240101-090000-手工.db", 0},
               {"norvane-backup-12-0.tmp", 0},
               {"norvane-20240101-090000-empty.db", 0},
               {".db", 0},
               {"note.txt", 0}};
  for (const auto& f : files) {
    write_file(backups() / f.name, std::string(f.name).find("-empty") == std::string::npos ? "bytes" : "");
    fs::last_write_time(backups() / f.name, now - std::chrono::minutes(f.minutes_ago));
  }
  fs::create_directories(backups() / "norvane-20240101-090000-folder.db");
  fs::create_symlink("norvane-20240101-083000-pre-restore.db", backups() / "norvane-20240101-083000-link.db");
  fs::create_symlink("gone", backups() / "norvane-20240101-083000-dangling.db");

  std::vector<std::string> names;
  for (const auto& e : list_backups(dir.path())) names.push_back(e.name);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "norvane-20240101-090000-cli-2.db");
  EXPECT_EQ(names[3], "norvane-20240101-080000-manual.db");
  EXPECT_EQ(std::set<std::string>(names.begin() + 1, names.begin() + 3),
            (std::set<std::string>{"norvane-20240101-083000-pre-restore.db", "norvane-20240101-083000-link.db"}));
  EXPECT_EQ(list_backups(dir.path())[0].size, 5);
}

TEST_F(BackupTest, EveryRefusedRestoreChangesNothing) {
  seed_ledger();
  make_backup_file("norvane-20240101-000001-no-settings.db", [](Db& other) {
    other.write([](Tx& tx) {
      exec_sql(tx, "CREATE TABLE device(id); CREATE TABLE app_user(x); CREATE TABLE schema_migration(x)");
    });
  });
  make_backup_file("norvane-20240101-000002-no-phone.db", [](Db& other) {
    other.write([](Tx& tx) {
      exec_sql(tx,
               "CREATE TABLE device(id INTEGER PRIMARY KEY, dev_name TEXT, location TEXT, control_range TEXT,"
               " created_at TEXT, updated_at TEXT);"
               "CREATE TABLE app_user(x); CREATE TABLE app_setting(key, value); CREATE TABLE schema_migration(x)");
    });
  });
  make_backup_file("norvane-20240101-000003-broken-index.db", [](Db& other) {
    migrate(other);
    other.write([](Tx& tx) {
      exec_sql(tx, "CREATE TABLE t(a TEXT); CREATE INDEX ti ON t(a)");
      for (int i = 0; i < 50; ++i) exec_sql(tx, "INSERT INTO t VALUES('v" + std::to_string(i) + "')");
    });
    // The index's definition no longer matches its content.
    other.with_writer([](Tx& tx) {
      exec_sql(tx, "PRAGMA writable_schema=ON");
      exec_sql(tx, "UPDATE sqlite_master SET sql='CREATE INDEX ti ON t(a DESC)' WHERE name='ti'");
    });
  });
  // Readable, complete, but holding a device name longer than the ledger
  // allows.
  make_backup_file("norvane-20240101-000010-unfit.db", [](Db& other) {
    other.write([](Tx& tx) {
      exec_sql(tx, std::string(kBackupSchemaBeforeVersions) +
                         "INSERT INTO device VALUES(1,'一二三四五六七八九十一二三四五六七八九十一','B1','1-3','','t','t');");
    });
  });
  // A complete backup cut to half its length, as a killed copy left it.
  const BackupEntry whole = create_backup(db, dir.path(), "whole");
  const std::string whole_bytes = testing::read_file(whole.path);
  write_file(backups() / "norvane-20240101-000004-truncated.db", whole_bytes.substr(0, whole_bytes.size() / 2));
  write_file(backups() / "norvane-20240101-000005-random.db", std::string(4096, 'j'));
  write_file(backups() / "norvane-20240101-000006-empty.db", "");
  // A page in its middle torn, as a failing disk leaves it.
  write_file(backups() / "norvane-20240101-000011-torn-page.db", whole_bytes);
  testing::damage_file(backups() / "norvane-20240101-000011-torn-page.db", testing::DamageAt::kMiddle);
  write_file(backups() / "norvane-20240101-000007-manual.db-journal", whole_bytes.substr(0, 512));
  write_file(backups() / "old-style.db", whole_bytes);
  fs::create_directories(backups() / "norvane-20240101-000008-folder.db");

  const auto devices = query(kDeviceRowsSql, 7);
  const auto before = backup_names();
  const std::string damaged = "备份文件已损坏或不是 Norvane 数据库，无法恢复";
  // The integrity check's first answer follows the message.
  const std::string failed_check = "备份完整性检查失败: ";
  struct Case {
    std::string name;
    const char* code;
    std::string message;
  } cases[] = {
      {"", "bad_backup", "非法的备份文件名"},
      {".", "bad_backup", "非法的备份文件名"},
      {"..", "bad_backup", "非法的备份文件名"},
      {"../devicedb.db", "bad_backup", "非法的备份文件名"},
      {"norvane-20240101-000000-a\\b.db", "bad_backup", "非法的备份文件名"},
      {"old-style.db", "bad_backup", "非法的备份文件名"},
      {"norvane-20240101-000007-manual.db-journal", "bad_backup", "非法的备份文件名"},
      {"norvane-20240101-000009-missing.db", "not_found", "备份不存在"},
      {"norvane-20240101-000008-folder.db", "bad_backup", damaged},
      {"norvane-20240101-000005-random.db", "bad_backup", damaged},
      {"norvane-20240101-000004-truncated.db", "bad_backup", damaged},
      {"norvane-20240101-000006-empty.db", "bad_backup", "备份文件是空的，不是完整的备份"},
      {"norvane-20240101-000001-no-settings.db", "bad_backup", "备份缺少表 app_setting"},
      {"norvane-20240101-000002-no-phone.db", "bad_backup", "备份中的表 device 缺少恢复所需的列"},
      {"norvane-20240101-000003-broken-index.db", "bad_backup", failed_check + "row 1 missing from index ti"},
      {"norvane-20240101-000011-torn-page.db", "bad_backup", failed_check + "*** in database main ***\nPage 12: btreeInitPage() returns error code 11"},
      {"norvane-20240101-000010-unfit.db", "bad_backup", "备份中的数据不符合台账的规则，无法恢复"},
  };
  for (const auto& c : cases) {
    expect_app_error([&] { restore_backup(db, dir.path(), c.name); }, c.code, c.message);
    EXPECT_EQ(query(kDeviceRowsSql, 7), devices) << c.name;
    // Only a copy refused after the checks leaves its safety copy behind.
    std::vector<std::string> names = backup_names();
    const auto safety = std::remove_if(names.begin(), names.end(), [](const std::string& name) {
      return name.find("-pre-restore") != std::string::npos;
    });
    EXPECT_EQ(names.end() - safety, c.name.find("unfit") != std::string::npos ? 1 : 0) << c.name;
    names.erase(safety, names.end());
    EXPECT_EQ(names, before) << c.name;
  }
}

// What lies in the backup folder under a backup name but is no regular
// file (after following links) is refused before it is opened: opening a
// named pipe would wait for a writer for ever. The restore runs beside a
// watchdog that, should the code under test open the pipe, releases it and
// fails the case instead of hanging.
TEST_F(BackupTest, WhatIsNoRegularFileIsRefusedUnopened) {
  seed_ledger();
  fs::create_directories(backups());
  ASSERT_TRUE(testing::make_fifo(backups() / "norvane-20260101-000001-manual.db"));
  fs::create_symlink("norvane-20260101-000001-manual.db", backups() / "norvane-20260101-000002-link.db");
  fs::create_symlink("/dev/null", backups() / "norvane-20260101-000003-device.db");
  const std::string refusal = "备份文件已损坏或不是 Norvane 数据库，无法恢复";
  const auto devices = query(kDeviceRowsSql, 7);
  for (const char* name :
       {"norvane-20260101-000001-manual.db", "norvane-20260101-000002-link.db", "norvane-20260101-000003-device.db"}) {
    auto restore = std::async(std::launch::async, [&] { restore_backup(db, dir.path(), name); });
    if (restore.wait_for(kRestoreWatchdog) != std::future_status::ready) {
      ADD_FAILURE() << name << ": the restore never answered";
      testing::release_fifo_readers(backups() / "norvane-20260101-000001-manual.db");
    }
    expect_app_error([&] { restore.get(); }, "bad_backup", refusal);
    EXPECT_EQ(query(kDeviceRowsSql, 7), devices) << name;
  }
  EXPECT_TRUE(list_backups(dir.path()).empty());
  EXPECT_NO_THROW(create_backup(db, dir.path(), "manual"));
}

// A regular file that cannot be opened: "backup_invalid" with SQLite's
// reason. The process is left no free file handle for the open.
TEST_F(BackupTest, ABackupThatCannotBeOpenedIsInvalid) {
  seed_ledger();
  const std::string name = create_backup(db, dir.path(), "manual").name;
  const auto devices = query(kDeviceRowsSql, 7);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // The lowest free descriptor: below it none is free, so the limit leaves
  // no descriptor to open.
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  bool refused = false;
  try {
    restore_backup(db, dir.path(), name);
  } catch (const AppError& e) {
    refused = true;
    EXPECT_EQ(e.code, "backup_invalid");
    EXPECT_EQ(std::string(e.what()), "无法打开备份文件: unable to open database file");
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_TRUE(refused);
  EXPECT_EQ(query(kDeviceRowsSql, 7), devices);
}

TEST_F(BackupTest, RestoreReplacesLedgerAccountsAndSettingsButNotTheLogo) {
  seed_ledger();
  const std::string name = create_backup(db, dir.path(), "manual").name;
  const auto users = query(kUsers, 3);

  exec("DELETE FROM device WHERE dev_name='电梯'");
  exec("INSERT INTO device(dev_name,location,control_range,created_at,updated_at,version,updated_by) "
       "VALUES('新设备','C座','3楼','t','t',1,'root')");
  exec("INSERT INTO device_search(device_search) VALUES('rebuild')");
  exec("UPDATE app_user SET role='user' WHERE user_name='root'");
  exec("UPDATE app_setting SET value='别家' WHERE key='company_name'");
  // A logo uploaded after the backup: its file is the one served, so its
  // settings must stay.
  exec("UPDATE app_setting SET value='assets/company-logo.jpg' WHERE key='company_logo_path'");
  exec("UPDATE app_setting SET value='2024-02-02 09:00:00' WHERE key='company_logo_updated_at'");
  db.write([](Tx& tx) { insert_audit_row(tx, audit_row("delete")); });
  const auto changed = query(kDeviceRowsSql, 7);
  const auto audit = query("SELECT id,action FROM audit_log ORDER BY id", 2);

  restore_backup(db, dir.path(), name);

  // One version above the highest before the restore (4), on every row.
  EXPECT_EQ(query(kDeviceRowsSql, 7), (std::vector<std::string>{"1|水泵|B1|1-3|110|5|", "2|电梯|A座|全楼||5|"}));
  EXPECT_EQ(query(kUsers, 3), users);
  EXPECT_EQ(query(kSettings, 2), (std::vector<std::string>{"company_logo_path|assets/company-logo.jpg",
                                                           "company_logo_updated_at|2024-02-02 09:00:00",
                                                           "company_name|青岚物业", "local_user|root"}));
  EXPECT_EQ(query("SELECT id,action FROM audit_log ORDER BY id", 2), audit);
  EXPECT_EQ(db.schema_version(), latest_schema_version());
  // The keyword index holds the restored rows.
  EXPECT_EQ(query("SELECT rowid FROM device_search WHERE device_search MATCH '\"1-3\"'", 1),
            std::vector<std::string>{"1"});

  // The safety copy holds the state the restore replaced.
  std::vector<BackupEntry> all = list_backups(dir.path());
  ASSERT_EQ(all.size(), 2u);
  const auto pre = std::find_if(all.begin(), all.end(), [](const BackupEntry& e) {
    return e.name.find("-pre-restore") != std::string::npos;
  });
  ASSERT_NE(pre, all.end());
  EXPECT_EQ(mode_of(pre->path), 0600u);
  ReadOnlyConnection copy(pre->path, false);
  EXPECT_EQ(rows_of(copy.tx(), kDeviceRowsSql, 7), changed);
  // Nothing but finished backups is left in the folder.
  EXPECT_EQ(backup_names().size(), 2u);
}

TEST_F(BackupTest, BackupsFromBeforeTheVersionColumnRestoreAboveTheCurrentVersions) {
  seed_ledger();
  make_backup_file("norvane-20230101-000000-manual.db", [](Db& other) {
    other.write([](Tx& tx) {
      exec_sql(tx, std::string(kBackupSchemaBeforeVersions) +
                         "INSERT INTO device VALUES(7,'旧泵','B3','4-6','','t','t');"
                         "INSERT INTO app_user VALUES('root','h0','root','admin',0,0,NULL,'t','t');");
    });
  });
  restore_backup(db, dir.path(), "norvane-20230101-000000-manual.db");
  EXPECT_EQ(query(kDeviceRowsSql, 7), std::vector<std::string>{"7|旧泵|B3|4-6||5|"});
}

// Devices enough for a ledger file of many pages, so that the page in its
// middle holds some of them.
constexpr int kDamagedLedgerDevices = 2000;

int64_t device_count(const Db& db) { return testing::query_int(db, "SELECT count(*) FROM device"); }

TEST(DamagedLedgerTest, TheMessageNamesTheNewestBackupAndTheCommandThatRestoresIt) {
  testing::TempDir dir;
  const fs::path data = dir / "data";
  const std::string head = "台账数据库文件已损坏：" + platform::utf8_from_path(data / "devicedb.db") + "\n已停止保存任何修改，损坏的文件保持原样。";
  EXPECT_EQ(damaged_ledger_message(data),
            head + "\n备份文件夹里没有备份，无法恢复：请不要删除或改动 devicedb.db 及其 -wal 文件，交给技术人员从中挽救数据。");

  const auto now = fs::file_time_type::clock::now();
  for (const auto& [name, age] : {std::pair<const char*, int>{"norvane-20240101-000000-manual.db", 2},
                                  {"norvane-20231231-000000-cli.db", 1},
                                  {"norvane-20240102-000000-pre-restore.db", 3}}) {
    write_file(backups_dir(data) / name, "x");
    fs::last_write_time(backups_dir(data) / name, now - std::chrono::hours(age));
  }
  const BackupEntry newest = list_backups(data).at(0);
  ASSERT_EQ(newest.name, "norvane-20231231-000000-cli.db");
  EXPECT_EQ(damaged_ledger_message(data),
            head + "\n最新的备份是 norvane-20231231-000000-cli.db（" + newest.modified +
                "）。恢复方法：关闭 Norvane，在命令行运行\n  norvane-server --data-dir \"" + platform::utf8_from_path(data) +
                "\" --restore norvane-20231231-000000-cli.db\n恢复前会先把损坏的文件原样另存到 backups 文件夹。");
}

TEST(DamagedLedgerTest, ARestoreSetsTheDamagedFileAsideAndPutsTheBackupInItsPlace) {
  testing::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path ledger = data / "devicedb.db";
  std::string name;
  {
    Db db(ledger, 2);
    migrate(db);
    testing::add_ledger_devices(db, kDamagedLedgerDevices);
    name = create_backup(db, data, "manual").name;
    testing::add_ledger_devices(db, 1);
    // No free pages (the index rebuilt above leaves some), so that every
    // page is in use; and the file alone holds them, as after a checkpoint.
    db.with_writer([](Tx& conn) {
      exec_sql(conn, "VACUUM");
      exec_sql(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
    });
  }
  const std::string backup_bytes = testing::read_file(backups_dir(data) / name);
  const std::string damaged = testing::damage_file(ledger, testing::DamageAt::kMiddle);
  {
    // A server's checks: the start's, and the one of a restore into the
    // ledger, which must not write into a damaged file.
    Db db(ledger, 2, [] { return std::string("坏了"); });
    expect_app_error([&] { check_ledger(db); }, "ledger_damaged", "坏了");
    expect_app_error([&] { restore_backup(db, data, name); }, "ledger_damaged", "坏了");
  }
  EXPECT_EQ(list_backups(data).size(), 1u);
  EXPECT_TRUE(testing::read_file(ledger) == damaged) << "the damaged file was changed";
  // Frames of a log that the file itself does not hold.
  write_file(data / "devicedb.db-wal", "the damaged file's log");
  write_file(data / "devicedb.db-shm", "its index");

  // Refusals move nothing.
  write_file(backups_dir(data) / "norvane-20240101-000000-torn.db", std::string(4096, 'j'));
  expect_app_error([&] { restore_over_damaged_ledger(data, "norvane-20240101-000000-torn.db"); }, "bad_backup",
                   "备份文件已损坏或不是 Norvane 数据库，无法恢复");
  expect_app_error([&] { restore_over_damaged_ledger(data, "norvane-20240101-000001-gone.db"); }, "not_found", "备份不存在");
  EXPECT_TRUE(testing::read_file(ledger) == damaged) << "the damaged file was changed";
  EXPECT_EQ(testing::read_file(data / "devicedb.db-wal"), "the damaged file's log");

  const fs::path aside = restore_over_damaged_ledger(data, name);
  EXPECT_EQ(aside.parent_path(), backups_dir(data));
  EXPECT_TRUE(std::regex_match(aside.filename().string(), std::regex(R"(damaged-\d{8}-\d{6}-devicedb\.db)")))
      << aside;
  EXPECT_TRUE(testing::read_file(aside) == damaged) << "the copy set aside differs";
  EXPECT_EQ(testing::read_file(aside.string() + "-wal"), "the damaged file's log");
  EXPECT_EQ(mode_of(aside), 0600u);
  EXPECT_TRUE(testing::read_file(ledger) == backup_bytes) << "the ledger is not the backup";
  EXPECT_FALSE(fs::exists(data / "devicedb.db-wal"));
  EXPECT_FALSE(fs::exists(data / "devicedb.db-shm"));
  // The copies set aside are no backups.
  EXPECT_EQ(list_backups(data).size(), 2u);

  Db restored(ledger, 2);
  EXPECT_NO_THROW(check_ledger(restored));
  EXPECT_EQ(device_count(restored), kDamagedLedgerDevices);
}

TEST_F(BackupTest, LeftoversOfEndedWritersAreRemovedAndNothingElse) {
  const BackupEntry whole = create_backup(db, dir.path(), "manual");
  const std::string own = std::to_string(platform::process_id());
  const std::string ended = std::to_string(testing::reaped_pid());
  const std::string running = std::to_string(getppid());
  const std::vector<std::string> removed = {
      "norvane-backup-" + ended + "-0.tmp",
      "norvane-backup-" + ended + "-0.tmp-journal",
      "norvane-backup-" + own + "-3.tmp",
      // Left by an earlier program that wrote in place.
      "norvane-20240101-000000-manual.db",
      "norvane-20240101-000000-manual.db-journal",
      "norvane-20240101-000001-cli.db",
  };
  const std::vector<std::string> kept = {
      whole.name,
      "norvane-backup-" + running + "-0.tmp",
      "norvane-backup-x-0.tmp",
      "old.db-journal",
      "notes.txt",
  };
  for (const auto& name : removed) write_file(backups() / name, name.find("-cli") == std::string::npos ? "x" : "");
  for (const auto& name : kept) {
    if (name != whole.name) write_file(backups() / name, "x");
  }

  remove_backup_leftovers(dir.path());
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(backup_names(), expected);
}

}  // namespace
}  // namespace norvane
