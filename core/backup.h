// Backups of the database and restoring from one.
//
// A backup is a complete, consistent copy of devicedb.db made with SQLite's
// VACUUM INTO while the server runs, stored as an ordinary database file
// "norvane-<local %Y%m%d-%H%M%S>-<kind>.db" in the folder backups of the
// data directory; when that name is taken the time is read again and "-2",
// "-3", ... goes before ".db". The kind keeps ASCII letters, digits and "-"
// and turns every other byte into "-" ("" becomes "auto"). Backups hold
// password hashes: the folder is made 0700 and every file 0600. The system
// never deletes a backup.
//
// A backup is written under a temporary name of its writing process
// ("norvane-backup-<process id>-<n>.tmp"), flushed to disk and only then
// renamed to its backup name, never over an existing file; so a file under
// a backup name is always complete. Only names of that pattern are listed
// or restored. What an ended writer left behind is removed by the start of
// a server (remove_backup_leftovers), which holds the data directory's
// instance lock; the console commands never remove anything, since a
// server beside them may be writing a backup.
//
// Restoring checks the chosen file first (not empty, opens read-only as a
// database, holds device, app_user, app_setting and schema_migration with
// the columns the copy reads, integrity_check "ok"); every refusal is
// "bad_backup" with a Chinese message and leaves the database as it was.
// Then, under one hold of the writer and one immediate transaction, it
// backs up the current database (kind "pre-restore") and replaces the ledger, the accounts and the
// settings with the backup's: no write, of this process or another, can land
// between the safety copy and the replacement and be lost without being in
// any backup. Every restored device has no last editor and one version
// above the highest the table held before, so that a form opened before the
// restore meets a version conflict instead of saving over the restored row.
// The audit log, the schema history, the heartbeat row and the two settings
// of the company logo stay: the logo's file lies beside the database, not
// in any backup, and must keep matching its settings.
//
// A damaged ledger (core/db.h) is never restored into: its file is kept as
// SQLite left it. The start of a server and every console command check the
// file first (check_ledger) and stop with the damage message, which names
// the newest backup and the console command that restores it; that command
// then sets the damaged file and its log aside, byte for byte, into the
// backup folder as "damaged-<%Y%m%d-%H%M%S>-devicedb.db" (and "...-wal";
// never listed, since they are no backups) and puts a copy of the checked
// backup in the ledger's place (restore_over_damaged_ledger). What only the
// damaged file held (the audit log, changes after the backup) stays in the
// copy set aside, for whoever salvages it.
//
// Concurrency: the free name is chosen and the copy written under the
// writer mutex, so two backups of one process in the same second get two
// names; reads go on meanwhile. A Db::write callback must not call these.
#ifndef NORVANE_CORE_BACKUP_H_
#define NORVANE_CORE_BACKUP_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"

namespace norvane {

// The ledger's file in the data directory.
inline constexpr char kLedgerFileName[] = "devicedb.db";

struct BackupEntry {
  std::string name;      // file name, UTF-8
  std::string path;      // full path, UTF-8
  int64_t size = 0;      // bytes; 0 when it cannot be read
  std::string modified;  // local "%Y-%m-%d %H:%M:%S"; "" when it cannot be read
};

// The folder "backups" of the data directory.
std::filesystem::path backups_dir(const std::filesystem::path& data_dir);

// The kind as it goes into a file name.
std::string sanitize_backup_kind(std::string_view kind);

// Makes a backup. Throws "backup_failed" when the folder or the file cannot
// be created, "db_error" when the copy fails (no file is left behind then).
BackupEntry create_backup(Db& db, const std::filesystem::path& data_dir, std::string_view kind);

// Whether a file name is a backup's: "norvane-" + 8 digits + "-" + 6 digits
// + "-" + one or more kind bytes (ASCII letters, digits, "-") + ".db".
bool is_backup_name(std::string_view name);

// The regular files (links followed) of the backup folder with a backup
// name and at least one byte, newest first; empty when the folder is
// missing or cannot be listed.
std::vector<BackupEntry> list_backups(const std::filesystem::path& data_dir);

// Restores the backup of this file name (UTF-8, inside the backup folder).
// Throws "bad_backup" (not a backup name, or not a complete ledger),
// "not_found", "ledger_damaged" (the Db is damaged, or the safety copy met
// the damage), and the failures of the safety copy and of the copy
// ("disk_full" among them), after each of which nothing has changed.
void restore_backup(Db& db, const std::filesystem::path& data_dir, std::string_view name);

// The message of a damaged ledger in this data directory: what is damaged,
// that nothing more is saved, and the newest backup with the console
// command that restores it (or, without any backup, to keep the file for
// salvage).
std::string damaged_ledger_message(const std::filesystem::path& data_dir);

// SQLite's quick_check over the whole file: anything but "ok" marks the Db
// damaged and throws its "ledger_damaged" error.
void check_ledger(const Db& db);

// Puts the named backup (checked as restore_backup checks it, with the same
// refusals) in the place of a damaged ledger, after copying the ledger and
// its log aside; returns the copy of the ledger. The caller holds the data
// directory: no connection of any process may be open on the ledger. A
// failure before the replacement ("backup_failed", "disk_full") leaves the
// ledger as it was.
std::filesystem::path restore_over_damaged_ledger(const std::filesystem::path& data_dir, std::string_view name);

// Removes from the backup folder what interrupted backups left: temporary
// files whose process has ended (or carries this process's id), and, from
// earlier programs, a backup name beside its journal or of zero bytes.
// Failures are ignored. Only for the start of a server, before any backup
// of its own.
void remove_backup_leftovers(const std::filesystem::path& data_dir);

BackupEntry backup_entry_from_path(const std::filesystem::path& file);

// The replacement step alone, on the writer with no transaction open.
void copy_from_backup(const std::filesystem::path& file, Tx& writer);

}  // namespace norvane

#endif  // NORVANE_CORE_BACKUP_H_
