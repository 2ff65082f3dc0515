// The first-start accounts and the initial password file.
//
// Contract: on a database without accounts, seed_default_users creates "root"
// (admin) and "青岚物业" (user) in one transaction, each with a generated
// 12-character password and the forced-change flag, sets "local_user" to
// "root", and writes the names and passwords to "初始账号密码.txt" in the data
// directory (UTF-8, LF line ends, mode 0600, never through a symbolic link).
// That file may be the only record of the passwords: when it cannot be
// written, a line beginning "警告：" goes to standard error and the result
// says so; the accounts stay. On a database that has any account it does
// nothing at all, and never rewrites the file.
#ifndef NORVANE_LEDGER_SEED_H_
#define NORVANE_LEDGER_SEED_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.h"

namespace norvane {

inline constexpr std::string_view kInitialPasswordFileName = "初始账号密码.txt";

struct SeedResult {
  bool created = false;        // the accounts were created by this call
  std::filesystem::path file;  // set whenever created, written or not
  std::vector<std::pair<std::string, std::string>> accounts;  // user name, clear-text password
  // The file holds the passwords above. When false, a caller must not tell
  // anyone the passwords were written there.
  bool file_written = false;
};

// Errors of hashing and of the database propagate; the transaction is then
// rolled back and no file is written.
SeedResult seed_default_users(Db& db, const std::filesystem::path& data_dir);

// Removes the initial password file. A missing file or a failure to remove
// it is ignored without a message; never throws.
void delete_initial_password_file(const std::filesystem::path& data_dir);

}  // namespace norvane

#endif  // NORVANE_LEDGER_SEED_H_
