// The SQL of backups and restores: copying the whole database into a new
// file, the checks a backup file (or the ledger itself) must pass, and replacing the ledger, the
// accounts and the settings with a backup's.
//
// Contract: every function runs on the connection it is given and reports
// SQLite's failures as AppError ("db_error" with its context, or "db_exec").
// vacuum_into and copy_from need a connection without an open transaction;
// copy_from opens its own and leaves the connection as it found it.
#ifndef NORVANE_CORE_BACKUP_DAO_H_
#define NORVANE_CORE_BACKUP_DAO_H_

#include <functional>
#include <string>

#include "core/db.h"

namespace norvane {

class BackupDao {
 public:
  // A complete, compacted copy of the main database into a file that does
  // not exist or is empty (UTF-8 path).
  void vacuum_into(Tx& tx, const std::string& file) const;

  // Whether the database holds a table of this name.
  bool has_table(Tx& tx, const std::string& table) const;

  // The first of the copied tables (device, app_user, app_setting) that
  // lacks a column the restore reads; "" when none does.
  std::string first_table_missing_columns(Tx& tx) const;

  // The first answer of "PRAGMA integrity_check"; "" without one.
  std::string integrity_check(Tx& tx) const;
  // The first answer of "PRAGMA quick_check" (the integrity check without
  // comparing indexes with their tables); "" without one.
  std::string quick_check(Tx& tx) const;

  // Attaches the backup file and, in one immediate transaction, replaces
  // device (no last editor, and on every row one version above the highest
  // the table held), app_user and app_setting (apart from the two logo
  // settings, which keep their values) with the backup's rows, then
  // detaches it. `under_lock` runs
  // inside that transaction before anything is deleted, while no other
  // connection can write; when it or the copy throws, the transaction is
  // rolled back, the file detached and the exception passed on.
  void copy_from(Tx& writer, const std::string& file, const std::function<void()>& under_lock) const;
};

}  // namespace norvane

#endif  // NORVANE_CORE_BACKUP_DAO_H_
