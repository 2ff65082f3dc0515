// The plain record of one account, as the table app_user stores it.
//
// Contract: a value type with no behaviour, copied and moved freely between
// the table, the account rules, the first-start accounts and the JSON form.
// Texts are UTF-8; times are local "%Y-%m-%d %H:%M:%S" texts, which compare
// correctly as plain text. An empty locked_until means "not locked".
#ifndef NORVANE_LEDGER_USER_H_
#define NORVANE_LEDGER_USER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace norvane {

// The only two roles; letter case matters.
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleUser = "user";

struct User {
  std::string user_name;      // the key: 1 to 20 code points, no controls or path separators
  std::string password_hash;  // Argon2id encoded hash
  std::string display_name;   // at most 20 code points; the user name when none is given
  std::string role{kRoleUser};
  bool must_change_password = false;  // the next sign-in must set a new password
  int32_t failed_count = 0;           // consecutive wrong passwords since the last success or lock
  std::string locked_until;           // sign-in refused until this local time; "" when not locked
  std::string created_at;
  std::string updated_at;  // last change of the row
};

}  // namespace norvane

#endif  // NORVANE_LEDGER_USER_H_
