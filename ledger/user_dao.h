// The table app_user: every SQL statement over it, and nothing else.
//
// Contract: no rules, no validation, no hashing. The members that take a
// const Db& open a read transaction of their own on a borrowed reader and may
// run on any thread at once; every member that takes a Tx runs inside the
// transaction its caller opened (Db::write for changes) and
// never opens one itself, so a service can check and change in one
// transaction. Names are compared byte for byte (letter case matters, nothing
// is trimmed here). Writers stamp updated_at with now_local_text, taken once
// per call, and store a missing lock as NULL, which reads back as "".
// Failures of SQLite propagate as AppError "db_error" from Stmt.
#ifndef NORVANE_LEDGER_USER_DAO_H_
#define NORVANE_LEDGER_USER_DAO_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "ledger/user.h"

namespace norvane {

class UserDao {
 public:
  // Own read transaction.
  int64_t count(const Db& db) const;
  // Fills out only when found.
  bool find(const Db& db, std::string_view user_name, User& out) const;
  // Ordered by the bytes of user_name.
  std::vector<User> list(const Db& db) const;
  // True when some account must change its password at its next sign-in.
  bool any_must_change(const Db& db) const;
  // The account a local session falls back to: the administrators first, each
  // group by user_name; "" when there is no account.
  std::string first_by_role(const Db& db) const;

  // On the caller's transaction.
  bool find_row(Tx& tx, std::string_view user_name, User& out) const;
  bool exists(Tx& tx, std::string_view user_name) const;
  // Stores failed_count 0 and no lock whatever the record holds; created_at
  // comes from the record, or is the current time when it is empty.
  void insert(Tx& tx, const User& user) const;
  void remove(Tx& tx, std::string_view user_name) const;
  int64_t count_admins(Tx& tx) const;
  void clear_failures(Tx& tx, std::string_view user_name) const;
  // An empty locked_until is stored as NULL.
  void record_failure(Tx& tx, std::string_view user_name, int failed_count,
                      std::string_view locked_until) const;
  // Also clears the failure count and the lock.
  void set_password(Tx& tx, std::string_view user_name, std::string_view password_hash,
                    bool must_change_password) const;
  void update_profile(Tx& tx, std::string_view user_name, std::string_view display_name,
                      std::string_view role) const;
};

}  // namespace norvane

#endif  // NORVANE_LEDGER_USER_DAO_H_
