// Statements of backups and restores.
#include "core/backup_dao.h"

#include "core/db.h"

namespace norvane {

namespace {

// The restore keeps the target's columns for version and updated_by at
// their defaults, so a backup from before those columns restores as well.
constexpr const char* kCopyStatements[] = {
    "DELETE FROM device",
    "INSERT INTO device(id,dev_name,location,control_range,phone,created_at,updated_at) "
    "SELECT id,dev_name,location,control_range,phone,created_at,updated_at FROM restore_src.device",
    // The keyword index learns of inserted devices only from the statements
    // that insert them; this copy is one more, so the index is made anew.
    "INSERT INTO device_search(device_search) VALUES('rebuild')",
    "DELETE FROM app_user",
    "INSERT INTO app_user(user_name,password_hash,display_name,role,must_change_password,failed_count,locked_until,"
    "created_at,updated_at) SELECT user_name,password_hash,display_name,role,must_change_password,failed_count,"
    "locked_until,created_at,updated_at FROM restore_src.app_user",
    "DELETE FROM app_setting",
    "INSERT INTO app_setting(key,value) SELECT key,value FROM restore_src.app_setting",
};

void exec_ignoring_failure(sqlite3* db, const char* sql) {
  try {
    exec_sql(db, sql);
  } catch (...) {
    // Clean-up after a failure: the first failure is the one reported.
  }
}

}  // namespace

void BackupDao::vacuum_into(sqlite3* db, const std::string& file) const {
  Stmt st(db, "VACUUM INTO ?");
  st.bind_text(1, file);
  st.step_done();
}

bool BackupDao::has_table(sqlite3* db, const std::string& table) const {
  Stmt st(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name = ?");
  st.bind_text(1, table);
  return st.step_row();
}

std::string BackupDao::integrity_check(sqlite3* db) const {
  Stmt st(db, "PRAGMA integrity_check");
  return st.step_row() ? st.column_text(0) : std::string();
}

void BackupDao::copy_from(sqlite3* writer, const std::string& file, const std::function<void()>& under_lock) const {
  {
    Stmt attach(writer, "ATTACH DATABASE ? AS restore_src");
    attach.bind_text(1, file);
    attach.step_done();
  }
  try {
    exec_sql(writer, "BEGIN IMMEDIATE");
    if (under_lock) under_lock();
    for (const char* sql : kCopyStatements) exec_sql(writer, sql);
    exec_sql(writer, "COMMIT");
  } catch (...) {
    exec_ignoring_failure(writer, "ROLLBACK");
    exec_ignoring_failure(writer, "DETACH DATABASE restore_src");
    throw;
  }
  exec_sql(writer, "DETACH DATABASE restore_src");
}

}  // namespace norvane
