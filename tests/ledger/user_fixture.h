// A migrated database in a temporary folder for the account tests, with
// helpers to store accounts straight through the table (and, through
// expect_app_error.h, the check of a refusal's code and message).
#ifndef NORVANE_TESTS_LEDGER_USER_FIXTURE_H_
#define NORVANE_TESTS_LEDGER_USER_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/db.h"
#include "ledger/user.h"
#include "ledger/user_dao.h"
#include "tests/support/expect_app_error.h"
#include "tests/support/migrated_db.h"

namespace norvane::testing {

class UserDbTest : public MigratedDbTest {
 protected:
  // Stores an account without the service rules (and without hashing).
  void put(std::string name, std::string_view role, std::string hash = "$argon2id$not-a-real-hash",
           bool must_change = false) {
    User u;
    u.user_name = std::move(name);
    u.display_name = u.user_name;
    u.role = std::string(role);
    u.password_hash = std::move(hash);
    u.must_change_password = must_change;
    db.write([&](Tx& tx) { dao.insert(tx, u); });
  }

  User stored(std::string_view name) {
    User u;
    EXPECT_TRUE(dao.find(db, name, u)) << "no account " << name;
    return u;
  }

  bool present(std::string_view name) {
    User u;
    return dao.find(db, name, u);
  }

  // Raw SQL for a test's own setup or inspection.
  void exec(const char* sql) {
    db.write([&](Tx& tx) { exec_sql(tx, sql); });
  }

  UserDao dao;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_LEDGER_USER_FIXTURE_H_
