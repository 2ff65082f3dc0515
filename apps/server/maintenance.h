// The maintenance commands of norvane-server: set a password, make a
// backup, restore a backup; each works on the database directly and ends
// the program.
//
// Contract: they open devicedb.db of the resolved data directory with a
// database handle of their own (creating, migrating and seeding it as a
// first start would, without printing the generated passwords: the initial
// password file is their only record) and take no lock file, in-use marker
// or heartbeat row, so they also run beside a server on the same data
// directory; the database's own locking orders their writes with the
// server's. Results go to `out`; failures are AppError values for run_main
// to report, apart from the password mismatch, which writes its own line
// and returns exit code 1. The database is closed when a command returns.
#ifndef NORVANE_APPS_SERVER_MAINTENANCE_H_
#define NORVANE_APPS_SERVER_MAINTENANCE_H_

#include <filesystem>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "core/db.h"

namespace norvane {

// The database of the data directory, checked (a damaged file stops the
// command with "ledger_damaged" before anything is written), migrated,
// with the first-start accounts created when it has none.
std::unique_ptr<Db> open_database_for_cli(const std::filesystem::path& data_dir);

// Writes the prompt (no newline), reads one line and drops the carriage
// returns and line feeds at its end; "" at the end of input. When `in` is
// the standard input and that is a terminal, the typed text is not echoed
// and the newline the Enter key would have shown is written instead.
std::string prompt_line(const std::string& prompt, std::istream& in, std::ostream& out);

// "--set-password USER": two prompts; an account that does not exist is
// created as an administrator. Returns the exit code (0, or 1 when the two
// texts differ).
int run_set_password(const std::filesystem::path& data_dir, const std::string& user, std::istream& in,
                     std::ostream& out, std::ostream& err);

// "--backup": a backup of kind "cli". Returns 0.
int run_backup(const std::filesystem::path& data_dir, std::ostream& out);

// "--restore NAME": restores the named backup of the backup folder (after
// the automatic safety backup). A damaged ledger is instead copied aside
// and replaced by the backup (restore_over_damaged_ledger), only while no
// server holds the data directory ("instance_in_use" otherwise). Returns 0.
int run_restore(const std::filesystem::path& data_dir, const std::string& name, std::ostream& out);

}  // namespace norvane

#endif  // NORVANE_APPS_SERVER_MAINTENANCE_H_
