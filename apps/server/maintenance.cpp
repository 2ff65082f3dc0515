// The maintenance commands of the console program.
#include "apps/server/maintenance.h"

#include <iostream>

#include "core/backup.h"
#include "core/error.h"
#include "core/migrations.h"
#include "core/text.h"
#include "ledger/seed.h"
#include "ledger/user.h"
#include "ledger/user_service.h"
#include "platform/platform.h"
#include "server/instance_lock.h"

namespace norvane {

namespace {

constexpr int kCliReaderCount = 2;
constexpr int kExitOk = 0;
// The only nonzero code a command returns itself; every other failure leaves as a thrown AppError.
constexpr int kExitMismatch = 1;
constexpr char kCliBackupKind[] = "cli";

// Turns the terminal's echo off for one scope and back on afterwards.
class HiddenInput {
 public:
  // Remembers whether hiding the echo worked, so the destructor restores only what it changed.
  HiddenInput() : hidden_(platform::hide_terminal_echo()) {}
  ~HiddenInput() {
    if (hidden_) platform::restore_terminal_echo();
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  bool hidden_;
};

// Restores over a damaged ledger, holding the data directory as a server
// would, so that no server has the file open while it is replaced.
void restore_damaged(const std::filesystem::path& data_dir, const std::string& name, std::ostream& out) {
  std::string refusal;
  bool in_use = false;
  // When no lock is returned, `in_use` tells a running instance apart from a directory that cannot
  // be written, and each gets its own error.
  std::unique_ptr<InstanceLock> lock = acquire_instance_lock(data_dir, &refusal, &in_use);
  if (!lock) {
    if (!in_use) throw AppError(err::kDataDirUnwritable, refusal);
    throw AppError(err::kInstanceInUse, refusal + "\n恢复损坏的台账前，请先关闭正在运行的 Norvane。");
  }
  if (!claim_db_mutex(*lock, data_dir / kLedgerFileName, &refusal)) throw AppError(err::kInstanceInUse, refusal);
  // Keeps the damaged file under the returned path before the backup takes its place; that path is
  // printed below.
  const std::filesystem::path aside = restore_over_damaged_ledger(data_dir, name);
  // Brings the backup's schema up to date, as any console command would.
  open_database_for_cli(data_dir);
  out << "台账文件已损坏，已原样另存为 " << platform::utf8_from_path(aside) << "\n已从备份 " << name << " 恢复" << std::endl;
}

}  // namespace

std::unique_ptr<Db> open_database_for_cli(const std::filesystem::path& data_dir) {
  // The lambda captures `data_dir` by value, so the damage message can still be built after this
  // call returns.
  auto db = std::make_unique<Db>(data_dir / kLedgerFileName, kCliReaderCount,
                                 [data_dir] { return damaged_ledger_message(data_dir); });
  // Checking comes before migrating and seeding, so a damaged file stops the command before
  // anything is written.
  check_ledger(*db);
  migrate(*db);
  seed_default_users(*db, data_dir);
  return db;
}

std::string prompt_line(const std::string& prompt, std::istream& in, std::ostream& out) {
  out << prompt << std::flush;
  std::string line;
  // Echo is hidden only for the real standard input on a terminal; pipes and other streams are
  // read as they are.
  if (&in == &std::cin && platform::stdin_is_terminal()) {
    {
      HiddenInput hidden;
      std::getline(in, line);
    }
    out << '\n' << std::flush;
  } else {
    std::getline(in, line);
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

int run_set_password(const std::filesystem::path& data_dir, const std::string& user, std::istream& in,
                     std::ostream& out, std::ostream& err) {
  std::unique_ptr<Db> db = open_database_for_cli(data_dir);
  const std::string password = prompt_line("新密码（8–128 个字符）: ", in, out);
  const std::string again = prompt_line("再次输入新密码: ", in, out);
  // The two entries are compared before validation, so a mismatch returns 1 instead of throwing.
  if (password != again) {
    err << "两次输入不一致，未修改" << std::endl;
    return kExitMismatch;
  }
  validate_password(password);

  UserService users(*db, data_dir);
  bool exists = true;
  try {
    users.get(user);
  } catch (const AppError& e) {
    // Only a missing account is created; a failing database must not turn
    // into a new administrator.
    if (!e.is(err::kNotFound)) throw;
    exists = false;
  }
  if (exists) {
    users.reset_password(user, password);
  } else {
    // The new account's display name is the user name itself.
    users.create(user, password, user, std::string(kRoleAdmin));
    out << "账号不存在，已创建管理员账号 " << user << std::endl;
  }
  out << "已重置 " << user << " 的密码，下次登录必须修改" << std::endl;
  return kExitOk;
}

int run_backup(const std::filesystem::path& data_dir, std::ostream& out) {
  std::unique_ptr<Db> db = open_database_for_cli(data_dir);
  BackupEntry entry = create_backup(*db, data_dir, kCliBackupKind);
  out << "备份完成: " << entry.path << " (" << entry.size << " 字节)" << std::endl;
  return kExitOk;
}

int run_restore(const std::filesystem::path& data_dir, const std::string& name, std::ostream& out) {
  try {
    // If restore_backup throws, unwinding closes this handle before the catch replaces the file.
    std::unique_ptr<Db> db = open_database_for_cli(data_dir);
    restore_backup(*db, data_dir, name);
  } catch (const AppError& e) {
    // Only a damaged ledger switches to the locked replacement; every other error propagates
    // unchanged.
    if (!is_ledger_damaged(e)) throw;
    restore_damaged(data_dir, name, out);
    return kExitOk;
  }
  out << "已从备份 " << name << " 恢复（恢复前已自动备份当前库）" << std::endl;
  return kExitOk;
}

}  // namespace norvane
