// The migration texts and the statements over the schema history.
//
// Keep every blank and line feed of the texts below exactly as it is: their
// digests are recorded in the databases made so far.
#include "core/migration_dao.h"

#include <string>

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

// The longest text a device holds in any of its four fields, in the
// characters that LIKE and length() count, read from this index without a
// scan: a keyword longer than that cannot be in any row. Kept by SQLite on
// every write, whatever path stored the row; ifnull keeps a row of a
// foreign file that holds a NULL from hiding its other fields.
constexpr const char kDeviceLongestText[] = R"SQL(
CREATE INDEX idx_device_longest_text ON device(
  max(ifnull(length(dev_name), 0), ifnull(length(location), 0),
      ifnull(length(control_range), 0), ifnull(length(phone), 0))
);
)SQL";

// The history table is not a migration: it must exist before the first one.
constexpr const char kHistoryTable[] =
    "CREATE TABLE IF NOT EXISTS schema_migration (version INTEGER PRIMARY KEY,name TEXT NOT NULL,"
    "checksum TEXT NOT NULL,applied_at TEXT NOT NULL)";

}  // namespace

const std::vector<Migration>& builtin_migrations() {
  static const std::vector<Migration> list = {
      {1, "initial_schema", kInitialSchema},
      {2, "network_audit", kNetworkAudit},
      {3, "instance_heartbeat", kInstanceHeartbeat},
      {4, "device_search", kDeviceSearch},
      {5, "device_search_without_sizes", kDeviceSearchWithoutSizes},
      {6, "device_longest_text", kDeviceLongestText},
  };
  return list;
}

bool MigrationDao::table_exists(Tx& tx, std::string_view name) const {
  Stmt st(tx, "SELECT 1 FROM sqlite_master WHERE type='table' AND name = ?");
  st.bind_text(1, name);
  return st.step_row();
}

void MigrationDao::create_history(Tx& tx) const { exec_sql(tx, kHistoryTable); }

std::vector<int64_t> MigrationDao::applied_versions(Tx& tx) const {
  std::vector<int64_t> applied;
  Stmt st(tx, "SELECT version FROM schema_migration ORDER BY version");
  while (st.step_row()) applied.push_back(st.column_int64(0));
  return applied;
}

std::optional<std::string> MigrationDao::recorded_checksum(Tx& tx, int version) const {
  Stmt st(tx, "SELECT checksum FROM schema_migration WHERE version = ?");
  st.bind_int64(1, version);
  if (!st.step_row()) return std::nullopt;
  return st.column_text(0);
}

void MigrationDao::apply(Tx& tx, const Migration& migration, std::string_view checksum,
                         std::string_view applied_at) const {
  exec_sql(tx, migration.sql);
  Stmt record(tx, "INSERT INTO schema_migration(version,name,checksum,applied_at) VALUES(?,?,?,?)");
  record.bind_int64(1, migration.version)
      .bind_text(2, migration.name)
      .bind_text(3, checksum)
      .bind_text(4, applied_at);
  record.step_done();
}

void MigrationDao::set_user_version(Tx& tx, int version) const {
  exec_sql(tx, "PRAGMA user_version = " + std::to_string(version));
}

}  // namespace norvane
