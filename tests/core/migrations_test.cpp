// The schema migrations: the stored texts, a new database, upgrades from
// older versions and the refusals that must leave a database as it was.
#include "core/migrations.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/db.h"
#include "core/error.h"
#include "core/sha256.h"
#include "tests/support/temp_dir.h"
#include "tests/support/query_int.h"

namespace norvane {
namespace {

using testing::TempDir;

// The history table as every version of the program has created it.
constexpr const char kHistoryTable[] =
    "CREATE TABLE IF NOT EXISTS schema_migration (version INTEGER PRIMARY KEY,name TEXT NOT NULL,"
    "checksum TEXT NOT NULL,applied_at TEXT NOT NULL)";
// Rows written by apply_up_to carry this fixed time, while migrate stamps the current time. That
// lets the tests tell which history rows migrate wrote itself.
constexpr const char kOldAppliedAt[] = "2001-02-03 04:05:06";

// Builds the database an earlier program left behind at the given version.
void apply_up_to(Db& db, int version) {
  // Builds the whole older database in one write transaction. It walks the built-in list in order
  // and stops at the first version past the target, which relies on the list being sorted
  // ascending, as the text test pins. Each history row gets the SHA-256 of its text, which is the
  // checksum migrate compares.
  db.write([&](Tx& tx) {
    exec_sql(tx, kHistoryTable);
    for (const Migration& m : builtin_migrations()) {
      if (m.version > version) break;
      exec_sql(tx, m.sql);
      Stmt st(tx, "INSERT INTO schema_migration VALUES(?,?,?,?)");
      st.bind_int64(1, m.version).bind_text(2, m.name).bind_text(3, sha256_hex(m.sql)).bind_text(4, kOldAppliedAt);
      st.step_done();
    }
    // Sets user_version to match the history, so schema_version() reads the version the older
    // program would have left.
    exec_sql(tx, "PRAGMA user_version = " + std::to_string(version));
  });
}

// Collects the first column of every row as text, inside a read transaction.
std::vector<std::string> column_texts(const Db& db, const std::string& sql) {
  std::vector<std::string> out;
  db.read([&](Tx& tx) {
    Stmt st(tx, sql);
    while (st.step_row()) out.push_back(st.column_text(0));
  });
  return out;
}

// Everything a refused migration must leave alone: schema objects, history,
// user_version and the rows of the tables that hold data.
std::string snapshot(const Db& db) {
  std::string out = "user_version=" + std::to_string(db.schema_version()) + "\n";
  // Every schema object is listed with its full SQL, in a fixed order. Any created, dropped or
  // altered table, index or trigger therefore changes the snapshot.
  for (const auto& line : column_texts(db, "SELECT type || ' ' || name || ' ' || ifnull(sql,'') FROM sqlite_master "
                                           "ORDER BY type, name")) {
    out += line + "\n";
  }
  // Takes only the fixed table names below. It checks for existence first, because counting rows
  // of a missing table would fail the query.
  auto has = [&](const char* table) {
    return testing::query_int(db, std::string("SELECT count(*) FROM sqlite_master WHERE name='") + table + "'") > 0;
  };
  // Legacy-only databases have no history table, so its rows are read only when it exists.
  if (has("schema_migration")) {
    for (const auto& line : column_texts(db, "SELECT version || name || checksum || applied_at FROM schema_migration "
                                             "ORDER BY version")) {
      out += line + "\n";
    }
  }
  // Counts rows in the current data table and in both legacy tables, so a refusal that dropped or
  // filled any of them shows up.
  for (const char* table : {"device", "tb_device", "tb_user"}) {
    if (has(table)) out += std::string(table) + " rows " + std::to_string(testing::query_int(db, std::string("SELECT count(*) FROM ") + table)) + "\n";
  }
  return out;
}

class MigrationsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // dir_ is declared before db_, so the folder exists when the database opens in it, and db_ is
  // destroyed before its folder.
  Db db_{dir_ / "devicedb.db", 2};
};

// Checksums of these texts are stored in every migrated database, and migrate refuses a database
// whose stored checksum differs. The length, newline and whitespace checks guard against edits
// such as line-ending conversion that would change the checksum.
TEST(MigrationTextTest, StoredTextsKeepTheirExactForm) {
  struct Expected {
    int version;
    const char* name;
    std::size_t length;
    const char* checksum;
  } expected[] = {
      {1, "initial_schema", 1175, "96ed52a6cc2b81fe64f9093830ede15f95fc2a567389a94c5efe9cf3eae39019"},
      {2, "network_audit", 705, "7349c1c8aba9aa1c9aa2b91cbf8dfab8aadb7302eff8534ed505b1e2c97fa562"},
      {3, "instance_heartbeat", 297, "aca0c627ce513a08ce33329e7ba57eaff9fe2714af4e251c782dc22cda993440"},
      {4, "device_search", 928, "1bc7ee22c463b814677bd0e1cd3b1227c69bbb91a182810ddd708fdde43d7b50"},
      {5, "device_search_without_sizes", 271, "c6d1b91f0e57a51fa415df24a060fc35ac834ebe3c387fbbc2e688b3a4915f53"},
      {6, "device_longest_text", 182, "bd650beb1c5f2e13cd24ef3f7bc753bf38f7ae24582f75a27c69bbc1edc9a461"},
  };
  const auto& list = builtin_migrations();
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string sql = list[i].sql;
    SCOPED_TRACE(list[i].name);
    EXPECT_EQ(list[i].version, expected[i].version);
    EXPECT_STREQ(list[i].name, expected[i].name);
    EXPECT_EQ(sql.size(), expected[i].length);
    EXPECT_EQ(sql.front(), '\n');
    EXPECT_EQ(sql.back(), '\n');
    EXPECT_EQ(sql.find_first_of("\r\t"), std::string::npos);
    EXPECT_EQ(sql.find(" \n"), std::string::npos);
    EXPECT_EQ(sha256_hex(sql), expected[i].checksum);
  }
  EXPECT_EQ(latest_schema_version(), 6);
}

TEST_F(MigrationsTest, NewDatabaseGetsWholeSchemaAndHistory) {
  // A fresh file reads user_version 0 before any migration.
  EXPECT_EQ(db_.schema_version(), 0);
  migrate(db_);

  EXPECT_EQ(column_texts(db_, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                              "ORDER BY name"),
            (std::vector<std::string>{"app_setting", "app_user", "audit_log", "device", "device_search",
                                      "device_search_config", "device_search_data", "device_search_idx",
                                      "instance_heartbeat", "schema_migration"}));
  EXPECT_EQ(column_texts(db_, "SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%' "
                              "ORDER BY name"),
            (std::vector<std::string>{"idx_audit_actor", "idx_audit_at", "idx_audit_entity", "idx_device_location",
                                      "idx_device_longest_text", "idx_device_name", "idx_device_triplet"}));
  EXPECT_EQ(column_texts(db_, "SELECT name FROM sqlite_master WHERE type IN ('trigger','view') ORDER BY name"),
            (std::vector<std::string>{"device_search_delete", "device_search_update"}));

  std::vector<std::string> history;
  for (const Migration& m : builtin_migrations()) {
    history.push_back(std::to_string(m.version) + " " + m.name + " " + sha256_hex(m.sql));
  }
  EXPECT_EQ(column_texts(db_, "SELECT version || ' ' || name || ' ' || checksum FROM schema_migration ORDER BY version"),
            history);
  // applied_at holds the current time here, so only its 19-character shape can be checked.
  for (const auto& at : column_texts(db_, "SELECT applied_at FROM schema_migration")) {
    EXPECT_EQ(at.size(), std::strlen("2024-05-06 07:08:09")) << at;
  }
  EXPECT_EQ(db_.schema_version(), 6);
}

TEST_F(MigrationsTest, OlderDatabasesGetOnlyMissingMigrationsAndKeepRows) {
  // Each starting version gets its own folder and database, so no upgrade sees another's state.
  for (int from : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(from);
    TempDir dir;
    Db db(dir / "devicedb.db", 1);
    apply_up_to(db, from);
    db.write([](Tx& tx) {
      // The row names only the columns listed here. After the upgrade, the columns it leaves out
      // must read back as version 1 and an empty updated_by, not NULL, since NULL would null the
      // whole concatenation.
      exec_sql(tx, "INSERT INTO device(dev_name,location,control_range,phone,created_at,updated_at) "
                     "VALUES('水泵','B1','全楼','110','2020-01-01 00:00:00','2020-01-01 00:00:00')");
    });

    migrate(db);

    EXPECT_EQ(db.schema_version(), 6);
    EXPECT_EQ(column_texts(db, "SELECT dev_name || '|' || version || '|' || updated_by FROM device"),
              std::vector<std::string>{"水泵|1|"});
    // The search index holds the rows stored before it was made.
    EXPECT_NO_THROW(db.write([](Tx& tx) {
      // This is the full-text table's integrity-check command, which fails if the index disagrees
      // with the rows stored in device.
      exec_sql(tx, "INSERT INTO device_search(device_search) VALUES('integrity-check')");
    }));
    // Rows of migrations applied earlier keep their time; new ones get now.
    auto applied = column_texts(db, "SELECT applied_at FROM schema_migration ORDER BY version");
    ASSERT_EQ(applied.size(), 6u);
    for (int v = 1; v <= 6; ++v) {
      // With from = 3, for example, rows 1 to 3 keep the old fixed time and rows 4 to 6 carry the
      // new one.
      EXPECT_EQ(applied[v - 1] == kOldAppliedAt, v <= from) << "version " << v;
    }
  }
}

TEST_F(MigrationsTest, RunningAgainChangesNothingButUserVersion) {
  migrate(db_);
  // Clearing user_version shows that migrate restores it from the history without rerunning
  // migrations or rewriting history rows.
  db_.write([](Tx& tx) { exec_sql(tx, "PRAGMA user_version = 0"); });
  const auto history = column_texts(db_, "SELECT version || applied_at FROM schema_migration ORDER BY version");

  migrate(db_);

  EXPECT_EQ(db_.schema_version(), 6);
  EXPECT_EQ(column_texts(db_, "SELECT version || applied_at FROM schema_migration ORDER BY version"), history);
}

TEST_F(MigrationsTest, RefusalsLeaveDatabaseUntouched) {
  struct Case {
    const char* label;
    const char* setup;  // run on top of a database at version 6 unless fresh
    bool fresh;
    const char* code;
    const char* message;
  } cases[] = {
      {"legacy device table", "CREATE TABLE tb_device(id INTEGER); INSERT INTO tb_device VALUES(7);", true, "legacy_db",
       "检测到旧版数据库（无 schema 版本号）。新版本不再支持旧库导入，请先用旧版程序导出数据或改用新库。"},
      {"legacy user table only", "CREATE TABLE tb_user(name TEXT);", true, "legacy_db",
       "检测到旧版数据库（无 schema 版本号）。新版本不再支持旧库导入，请先用旧版程序导出数据或改用新库。"},
      {"newer program", "INSERT INTO schema_migration VALUES(7,'future','x','2030-01-01 00:00:00');", false,
       "schema_newer", "数据库版本高于程序支持的版本，请升级程序"},
      {"altered text of 2", "UPDATE schema_migration SET checksum = upper(checksum) WHERE version = 2;", false,
       "migration_checksum", "迁移 2 的校验和与已应用记录不一致"},
      {"altered text of 1", "UPDATE schema_migration SET checksum = '' WHERE version = 1;", false,
       "migration_checksum", "迁移 1 的校验和与已应用记录不一致"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    Db db(dir / "devicedb.db", 1);
    // Non-fresh cases start from a fully migrated database at version 6. Fresh ones have only the
    // legacy table from setup, with no history.
    if (!c.fresh) migrate(db);
    db.write([&](Tx& tx) {
      exec_sql(tx, c.setup);
      // Setting user_version to 2, which matches no case, in the same transaction as the setup
      // means the snapshot would catch migrate rewriting it before refusing.
      exec_sql(tx, "PRAGMA user_version = 2");
    });
    const std::string before = snapshot(db);

    try {
      migrate(db);
      ADD_FAILURE() << "migrate did not throw";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_STREQ(e.what(), c.message);
    }
    // An unchanged snapshot shows the refusal came before anything was committed.
    EXPECT_EQ(snapshot(db), before);
  }
}

// An existing history table, even an empty one, marks the database as current-format, so tb_device
// is not taken as a legacy database. All six migrations run and the legacy row stays.
TEST_F(MigrationsTest, LegacyTableBesideHistoryIsLeftAlone) {
  db_.write([](Tx& tx) {
    exec_sql(tx, kHistoryTable);
    exec_sql(tx, "CREATE TABLE tb_device(id INTEGER); INSERT INTO tb_device VALUES(7);");
  });
  migrate(db_);
  EXPECT_EQ(db_.schema_version(), 6);
  EXPECT_EQ(testing::query_int(db_, "SELECT count(*) FROM tb_device"), 1);
  EXPECT_EQ(testing::query_int(db_, "SELECT count(*) FROM schema_migration"), 6);
}

TEST_F(MigrationsTest, FailingMigrationRollsBackTheWholeRun) {
  apply_up_to(db_, 1);
  // A table in the way of migration 2 makes its text fail half-way.
  db_.write([](Tx& tx) { exec_sql(tx, "CREATE TABLE audit_log(x INTEGER)"); });
  const std::string before = snapshot(db_);

  try {
    migrate(db_);
    ADD_FAILURE() << "migrate did not throw";
  } catch (const AppError& e) {
    // The failure surfaces as a db_exec error whose message names the conflicting table.
    EXPECT_EQ(e.code, "db_exec");
    EXPECT_NE(std::string(e.what()).find("audit_log"), std::string::npos) << e.what();
  }
  EXPECT_EQ(snapshot(db_), before);
  // After a full upgrade from version 1, device has a version column. Its absence here, together
  // with the unchanged snapshot, shows nothing from the failed run was kept.
  EXPECT_EQ(testing::query_int(db_, "SELECT count(*) FROM pragma_table_info('device') WHERE name = 'version'"), 0);
}

}  // namespace
}  // namespace norvane
