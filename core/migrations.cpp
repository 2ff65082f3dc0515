// The built-in migrations and the runner that applies and checks them.
//
// The three SQL texts below are stored format: their SHA-256 digests are
// recorded in every database made so far and compared at every start. Keep
// every blank and line feed exactly as it is.
#include "core/migrations.h"

#include <string>

#include "core/error.h"
#include "core/sha256.h"
#include "core/text.h"

namespace norvane {

namespace {

constexpr const char kInitialSchema[] = R"SQL(
CREATE TABLE device (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  dev_name      TEXT    NOT NULL,
  location      TEXT    NOT NULL,
  control_range TEXT    NOT NULL,
  phone         TEXT    NOT NULL DEFAULT '',
  created_at    TEXT    NOT NULL,
  updated_at    TEXT    NOT NULL,
  CHECK (length(dev_name) BETWEEN 1 AND 20),
  CHECK (length(location) BETWEEN 1 AND 20),
  CHECK (length(control_range) BETWEEN 1 AND 20),
  CHECK (length(phone) <= 20)
);
CREATE INDEX idx_device_name ON device(dev_name);
CREATE INDEX idx_device_location ON device(location);
CREATE INDEX idx_device_triplet ON device(dev_name, location, control_range);

CREATE TABLE app_user (
  user_name            TEXT PRIMARY KEY,
  password_hash        TEXT NOT NULL,
  display_name         TEXT NOT NULL DEFAULT '',
  role                 TEXT NOT NULL DEFAULT 'admin',
  must_change_password INTEGER NOT NULL DEFAULT 0,
  failed_count         INTEGER NOT NULL DEFAULT 0,
  locked_until         TEXT,
  created_at           TEXT NOT NULL,
  updated_at           TEXT NOT NULL,
  CHECK (role IN ('admin','user'))
);

CREATE TABLE app_setting (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)SQL";

constexpr const char kNetworkAudit[] = R"SQL(
ALTER TABLE device ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE device ADD COLUMN updated_by TEXT NOT NULL DEFAULT '';

CREATE TABLE audit_log (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  at          TEXT    NOT NULL,
  actor       TEXT    NOT NULL,
  actor_ip    TEXT    NOT NULL,
  action      TEXT    NOT NULL,
  entity      TEXT    NOT NULL,
  entity_id   TEXT    NOT NULL DEFAULT '',
  summary     TEXT    NOT NULL DEFAULT '',
  before_json TEXT    NOT NULL DEFAULT '',
  after_json  TEXT    NOT NULL DEFAULT ''
);
CREATE INDEX idx_audit_at     ON audit_log(at);
CREATE INDEX idx_audit_entity ON audit_log(entity, entity_id);
CREATE INDEX idx_audit_actor  ON audit_log(actor);
)SQL";

constexpr const char kInstanceHeartbeat[] = R"SQL(
CREATE TABLE instance_heartbeat (
  id           INTEGER PRIMARY KEY CHECK (id = 1),
  instance_id  TEXT    NOT NULL,
  pid          INTEGER NOT NULL,
  host         TEXT    NOT NULL,
  listen       TEXT    NOT NULL DEFAULT '',
  started_at   TEXT    NOT NULL,
  heartbeat_at TEXT    NOT NULL
);
)SQL";

// A trigram index of the four text fields, kept in the very transaction of
// every change, so a keyword search reads the index instead of every row. It
// stores which column holds a trigram but not where, which keeps it small: a
// search confirms its candidates with the exact LIKE condition. Triggers keep
// it on updates and deletes; the statement that inserts devices also indexes
// them, because a trigger per inserted row made an import four times slower.
constexpr const char kDeviceSearch[] = R"SQL(
CREATE VIRTUAL TABLE device_search USING fts5(
  dev_name, location, control_range, phone,
  content='device', content_rowid='id', tokenize='trigram', detail='column'
);
INSERT INTO device_search(device_search) VALUES('rebuild');

CREATE TRIGGER device_search_delete AFTER DELETE ON device BEGIN
  INSERT INTO device_search(device_search, rowid, dev_name, location, control_range, phone)
  VALUES ('delete', old.id, old.dev_name, old.location, old.control_range, old.phone);
END;
CREATE TRIGGER device_search_update AFTER UPDATE OF dev_name, location, control_range, phone ON device BEGIN
  INSERT INTO device_search(device_search, rowid, dev_name, location, control_range, phone)
  VALUES ('delete', old.id, old.dev_name, old.location, old.control_range, old.phone);
  INSERT INTO device_search(rowid, dev_name, location, control_range, phone)
  VALUES (new.id, new.dev_name, new.location, new.control_range, new.phone);
END;
)SQL";

// The keyword index again, without the size of every text it holds: only a
// ranking reads those sizes and no search ranks, while writing them was about
// a third of indexing an import. The triggers name the table, not its
// storage, and keep working on the new one.
constexpr const char kDeviceSearchWithoutSizes[] = R"SQL(
DROP TABLE device_search;
CREATE VIRTUAL TABLE device_search USING fts5(
  dev_name, location, control_range, phone,
  content='device', content_rowid='id', tokenize='trigram', detail='column', columnsize=0
);
INSERT INTO device_search(device_search) VALUES('rebuild');
)SQL";

// The history table is not a migration: it must exist before the first one.
constexpr const char kHistoryTable[] =
    "CREATE TABLE IF NOT EXISTS schema_migration (version INTEGER PRIMARY KEY,name TEXT NOT NULL,"
    "checksum TEXT NOT NULL,applied_at TEXT NOT NULL)";

constexpr const char kLegacyMessage[] =
    "检测到旧版数据库（无 schema 版本号）。新版本不再支持旧库导入，请先用旧版程序导出数据或改用新库。";

bool table_exists(Tx& tx, const char* name) {
  Stmt st(tx, "SELECT 1 FROM sqlite_master WHERE type='table' AND name = ?");
  st.bind_text(1, name);
  return st.step_row();
}

}  // namespace

const std::vector<Migration>& builtin_migrations() {
  static const std::vector<Migration> list = {
      {1, "initial_schema", kInitialSchema},
      {2, "network_audit", kNetworkAudit},
      {3, "instance_heartbeat", kInstanceHeartbeat},
      {4, "device_search", kDeviceSearch},
      {5, "device_search_without_sizes", kDeviceSearchWithoutSizes},
  };
  return list;
}

int latest_schema_version() {
  const auto& list = builtin_migrations();
  return list.empty() ? 0 : list.back().version;
}

void migrate(Db& db) { db.write([](Tx& tx) { run_migrations(tx); }); }

void run_migrations(Tx& tx) {
  const bool has_history = table_exists(tx, "schema_migration");
  const bool has_legacy = table_exists(tx, "tb_device") || table_exists(tx, "tb_user");
  if (has_legacy && !has_history) throw AppError(err::kLegacyDb, kLegacyMessage);

  exec_sql(tx, kHistoryTable);

  std::vector<int64_t> applied;
  {
    Stmt st(tx, "SELECT version FROM schema_migration ORDER BY version");
    while (st.step_row()) applied.push_back(st.column_int64(0));
  }
  if (!applied.empty() && applied.back() > latest_schema_version()) {
    throw AppError(err::kSchemaNewer, "数据库版本高于程序支持的版本，请升级程序");
  }

  for (const Migration& m : builtin_migrations()) {
    const std::string checksum = sha256_hex(m.sql);
    Stmt lookup(tx, "SELECT checksum FROM schema_migration WHERE version = ?");
    lookup.bind_int64(1, m.version);
    if (lookup.step_row()) {
      if (lookup.column_text(0) != checksum) {
        throw AppError(err::kMigrationChecksum,
                       "迁移 " + std::to_string(m.version) + " 的校验和与已应用记录不一致");
      }
      continue;
    }
    exec_sql(tx, m.sql);
    Stmt record(tx, "INSERT INTO schema_migration(version,name,checksum,applied_at) VALUES(?,?,?,?)");
    record.bind_int64(1, m.version).bind_text(2, m.name).bind_text(3, checksum).bind_text(4, now_local_text());
    record.step_done();
  }

  exec_sql(tx, "PRAGMA user_version = " + std::to_string(latest_schema_version()));
}

}  // namespace norvane
