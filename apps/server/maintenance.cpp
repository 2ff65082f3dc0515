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

namespace norvane {

namespace {

constexpr char kDbFileName[] = "devicedb.db";
constexpr int kCliReaderCount = 2;
constexpr int kExitOk = 0;
constexpr int kExitMismatch = 1;
constexpr char kCliBackupKind[] = "cli";

// Turns the terminal's echo off for one scope and back on afterwards.
class HiddenInput {
 public:
  HiddenInput() : hidden_(platform::hide_terminal_echo()) {}
  ~HiddenInput() {
    if (hidden_) platform::restore_terminal_echo();
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  bool hidden_;
};

}  // namespace

std::unique_ptr<Db> open_database_for_cli(const std::filesystem::path& data_dir) {
  auto db = std::make_unique<Db>(data_dir / kDbFileName, kCliReaderCount);
  migrate(*db);
  seed_default_users(*db, data_dir);
  return db;
}

std::string prompt_line(const std::string& prompt, std::istream& in, std::ostream& out) {
  out << prompt << std::flush;
  std::string line;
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
  if (password != again) {
    err << "两次输入不一致，未修改" << std::endl;
    return kExitMismatch;
  }
  validate_password(password);

  UserService users(*db);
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
  std::unique_ptr<Db> db = open_database_for_cli(data_dir);
  restore_backup(*db, data_dir, name);
  out << "已从备份 " << name << " 恢复（恢复前已自动备份当前库）" << std::endl;
  return kExitOk;
}

}  // namespace norvane
