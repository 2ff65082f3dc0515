// The first-start accounts and their password file.
#include "ledger/seed.h"

#include <future>
#include <iostream>
#include <system_error>

#include "core/settings.h"
#include "core/text.h"
#include "ledger/password.h"
#include "ledger/user.h"
#include "ledger/user_dao.h"
#include "platform/platform.h"

namespace norvane {

namespace {

constexpr std::size_t kGeneratedPasswordLength = 12;

struct BuiltinAccount {
  std::string_view user_name;
  std::string_view role;
};

constexpr BuiltinAccount kBuiltinAccounts[] = {
    {"root", kRoleAdmin},
    {"青岚物业", kRoleUser},
};

std::string password_file_text(const std::vector<std::pair<std::string, std::string>>& accounts) {
  std::string text = "Norvane 初始账号（首次登录必须修改密码）\n";
  for (const auto& [name, password] : accounts) text += name + "：" + password + "\n";
  text += "\n修改完成后本文件会自动删除。\n";
  return text;
}

std::filesystem::path password_file_path(const std::filesystem::path& data_dir) {
  return data_dir / platform::path_from_utf8(kInitialPasswordFileName);
}

}  // namespace

SeedResult seed_default_users(Db& db, const std::filesystem::path& data_dir) {
  const UserDao dao;
  SeedResult result;
  if (dao.count(db) > 0) return result;

  // The hashes are independent and each takes a core for a tenth of a
  // second, so they run side by side: each as a client of its own, so that
  // both start even when another client waits for the password checks (a
  // client runs a second computation only while nobody else waits).
  std::vector<std::future<std::string>> hashes;
  for (const auto& account : kBuiltinAccounts) {
    std::string password = generate_password(kGeneratedPasswordLength);
    hashes.push_back(std::async(std::launch::async, [password, name = std::string(account.user_name)] {
      const PasswordClient client("first start:" + name);
      return hash_password(password);
    }));
    result.accounts.emplace_back(account.user_name, std::move(password));
  }
  std::vector<User> users;
  for (std::size_t i = 0; i < std::size(kBuiltinAccounts); ++i) {
    User user;
    user.user_name = kBuiltinAccounts[i].user_name;
    user.display_name = kBuiltinAccounts[i].user_name;
    user.role = kBuiltinAccounts[i].role;
    user.must_change_password = true;
    user.password_hash = hashes[i].get();
    users.push_back(std::move(user));
  }

  db.write([&](Tx& tx) {
    for (const User& user : users) dao.insert(tx, user);
    set_setting(tx, kSettingLocalUser, kBuiltinAccounts[0].user_name);
  });

  result.created = true;
  result.file = password_file_path(data_dir);
  const std::error_code ec = platform::write_private_file(result.file, password_file_text(result.accounts));
  result.file_written = !ec;
  if (ec) {
    std::cerr << "警告：无法写入初始账号密码文件 " << platform::utf8_from_path(result.file) << "：" << ec.message()
              << "。初始密码未保存到文件，可用 --set-password 为账号设置新密码。" << std::endl;
  }
  return result;
}

void delete_initial_password_file(const std::filesystem::path& data_dir) {
  // A missing file, or one that cannot be removed, is left as it is and told
  // to nobody: the caller's password change has committed and stands.
  std::error_code ignored;
  std::filesystem::remove(password_file_path(data_dir), ignored);
}

}  // namespace norvane
