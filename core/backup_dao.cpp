// Statements of backups and restores.
#include "core/backup_dao.h"

#include <cstdint>
#include <string>

#include "core/db.h"
#include "core/error.h"
#include "core/settings.h"

namespace norvane {

namespace {

// A table the restore copies and the columns it reads from the backup.
struct CopiedTable {
  const char* table;
  const char* columns;
};

// The device columns leave out version and updated_by, so that a backup
// from before those columns restores as well.
constexpr CopiedTable kDeviceCopy{"device", "id,dev_name,location,control_range,phone,created_at,updated_at"};
constexpr CopiedTable kUserCopy{"app_user",
                                "user_name,password_hash,display_name,role,must_change_password,failed_count,"
                                "locked_until,created_at,updated_at"};
constexpr CopiedTable kSettingCopy{"app_setting", "key,value"};
constexpr const CopiedTable* kCopiedTables[] = {&kDeviceCopy, &kUserCopy, &kSettingCopy};

// The two settings of the company logo name a file beside the database that
// no backup holds, so they stay with that file.
constexpr char kKeptSettings[] = "key NOT IN (?,?)";

void exec_ignoring_failure(Tx& tx, const char* sql) {
  try {
    exec_sql(tx, sql);
  } catch (...) {
    // Clean-up after a failure: the first failure is the one reported.
  }
}

Stmt& bind_kept_settings(Stmt& st) {
  return st.bind_text(1, kSettingCompanyLogoPath).bind_text(2, kSettingCompanyLogoUpdatedAt);
}

void copy_devices(Tx& writer) {
  int64_t highest = 0;
  {
    Stmt st(writer, "SELECT COALESCE(MAX(version),0) FROM device");
    if (st.step_row()) highest = st.column_int64(0);
  }
  exec_sql(writer, "DELETE FROM device");
  Stmt insert(writer, std::string("INSERT INTO device(") + kDeviceCopy.columns + ",version) SELECT " +
                          kDeviceCopy.columns + ",? FROM restore_src.device");
  insert.bind_int64(1, highest + 1);
  insert.step_done();
  // The keyword index learns of inserted devices only from the statements
  // that insert them; this copy is one more, so the index is made anew.
  exec_sql(writer, "INSERT INTO device_search(device_search) VALUES('rebuild')");
}

void copy_users(Tx& writer) {
  exec_sql(writer, "DELETE FROM app_user");
  exec_sql(writer, std::string("INSERT INTO app_user(") + kUserCopy.columns + ") SELECT " + kUserCopy.columns +
                       " FROM restore_src.app_user");
}

void copy_settings(Tx& writer) {
  Stmt clear(writer, std::string("DELETE FROM app_setting WHERE ") + kKeptSettings);
  bind_kept_settings(clear).step_done();
  Stmt insert(writer, std::string("INSERT INTO app_setting(") + kSettingCopy.columns + ") SELECT " +
                          kSettingCopy.columns + " FROM restore_src.app_setting WHERE " + kKeptSettings);
  bind_kept_settings(insert).step_done();
}

}  // namespace

void BackupDao::vacuum_into(Tx& tx, const std::string& file) const {
  Stmt st(tx, "VACUUM INTO ?");
  st.bind_text(1, file);
  st.step_done();
}

bool BackupDao::has_table(Tx& tx, const std::string& table) const {
  Stmt st(tx, "SELECT 1 FROM sqlite_master WHERE type='table' AND name = ?");
  st.bind_text(1, table);
  return st.step_row();
}

std::string BackupDao::integrity_check(Tx& tx) const {
  Stmt st(tx, "PRAGMA integrity_check");
  return st.step_row() ? st.column_text(0) : std::string();
}

std::string BackupDao::quick_check(Tx& tx) const {
  Stmt st(tx, "PRAGMA quick_check");
  return st.step_row() ? st.column_text(0) : std::string();
}

std::string BackupDao::first_table_missing_columns(Tx& tx) const {
  for (const CopiedTable* copied : kCopiedTables) {
    try {
      Stmt st(tx, std::string("SELECT ") + copied->columns + " FROM " + copied->table + " LIMIT 0");
    } catch (const AppError& e) {
      // A file that cannot be read at all fails the same way; its own
      // failure is the one to report.
      if (e.is(err::kDiskFull)) throw;
      return copied->table;
    }
  }
  return {};
}

void BackupDao::copy_from(Tx& writer, const std::string& file, const std::function<void()>& under_lock) const {
  {
    Stmt attach(writer, "ATTACH DATABASE ? AS restore_src");
    attach.bind_text(1, file);
    attach.step_done();
  }
  try {
    exec_sql(writer, "BEGIN IMMEDIATE");
    if (under_lock) under_lock();
    copy_devices(writer);
    copy_users(writer);
    copy_settings(writer);
    exec_sql(writer, "COMMIT");
  } catch (...) {
    exec_ignoring_failure(writer, "ROLLBACK");
    exec_ignoring_failure(writer, "DETACH DATABASE restore_src");
    throw;
  }
  exec_sql(writer, "DETACH DATABASE restore_src");
}

}  // namespace norvane
