// The SQL of the account table: what each statement stores and reads back.
#include "ledger/user_dao.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "tests/ledger/user_fixture.h"

namespace norvane {
namespace {

class UserDaoTest : public testing::UserDbTest {
 protected:
  // The User field shows an unlocked account as empty text, so this asks the column itself whether
  // it holds NULL rather than an empty string. A missing row fails the expectation and returns
  // false.
  bool lock_is_null(std::string_view name) {
    bool is_null = false;
    db.read([&](Tx& tx) {
      Stmt st(tx, "SELECT locked_until IS NULL FROM app_user WHERE user_name = ?");
      st.bind_text(1, name);
      EXPECT_TRUE(st.step_row());
      // "IS NULL" yields 1 or 0 in SQLite-style SQL, read back as an integer.
      is_null = st.column_int64(0) != 0;
    });
    return is_null;
  }

  // count_admins needs a transaction, so it runs inside a read; the -1 start shows up in a failed
  // comparison if the read never set n.
  int64_t admins() {
    int64_t n = -1;
    db.read([&](Tx& tx) { n = dao.count_admins(tx); });
    return n;
  }
};

TEST_F(UserDaoTest, EmptyTable) {
  // On an empty table list and count are empty, no account must change, and first_by_role gives
  // "".
  EXPECT_TRUE(dao.list(db).empty());
  EXPECT_EQ(dao.count(db), 0);
  EXPECT_EQ(admins(), 0);
  EXPECT_FALSE(dao.any_must_change(db));
  EXPECT_EQ(dao.first_by_role(db), "");
}

// find matches the name exactly, with no case folding and no trimming, and a failed find leaves
// out as it was.
TEST_F(UserDaoTest, FindIsExactAndLeavesOutAloneWhenMissing) {
  put("root", kRoleAdmin);
  User out;
  out.user_name = "untouched";
  EXPECT_FALSE(dao.find(db, "Root", out));
  EXPECT_FALSE(dao.find(db, " root", out));
  EXPECT_EQ(out.user_name, "untouched");
  ASSERT_TRUE(dao.find(db, "root", out));
  EXPECT_EQ(out.role, "admin");
  db.read([&](Tx& tx) {
    EXPECT_TRUE(dao.exists(tx, "root"));
    EXPECT_FALSE(dao.exists(tx, "ROOT"));
  });
}

// Byte order: 'Z' (0x5A) sorts before 'a' (0x61), and 青 starts with the UTF-8 byte 0xE9, after all
// ASCII.
TEST_F(UserDaoTest, ListOrdersByBytes) {
  for (const char* name : {"青岚物业", "root", "alice", "Zed"}) put(name, kRoleUser);
  std::vector<std::string> names;
  for (const User& u : dao.list(db)) names.push_back(u.user_name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "alice", "root", "青岚物业"}));
  EXPECT_EQ(dao.count(db), 4);
}

// alice is inserted with an empty created_at; the failure count and lock passed in are not stored.
TEST_F(UserDaoTest, InsertStoresEveryFieldAndStampsTimes) {
  User u;
  u.user_name = "alice";
  u.password_hash = "hash-a";
  u.display_name = "爱丽丝";
  u.role = "admin";
  u.must_change_password = true;
  u.failed_count = 3;                        // ignored: a new account has no failures
  u.locked_until = "2999-01-01 00:00:00";    // ignored likewise
  db.write([&](Tx& tx) { dao.insert(tx, u); });

  // bob is a copy with created_at set, which insert keeps as given.
  User kept = u;
  kept.user_name = "bob";
  kept.created_at = "2020-01-02 03:04:05";
  db.write([&](Tx& tx) { dao.insert(tx, kept); });

  const User a = stored("alice");
  EXPECT_EQ(a.password_hash, "hash-a");
  EXPECT_EQ(a.display_name, "爱丽丝");
  EXPECT_EQ(a.role, "admin");
  EXPECT_TRUE(a.must_change_password);
  EXPECT_EQ(a.failed_count, 0);
  EXPECT_EQ(a.locked_until, "");
  EXPECT_TRUE(lock_is_null("alice"));
  // 19 characters is the "YYYY-MM-DD HH:MM:SS" form.
  EXPECT_EQ(a.created_at.size(), 19u);
  // With no created_at given, both stamps get the same time.
  EXPECT_EQ(a.created_at, a.updated_at);

  const User b = stored("bob");
  EXPECT_EQ(b.created_at, "2020-01-02 03:04:05");
  // updated_at is stamped now even when created_at is given, so it is later than the 2020 text;
  // the fixed-width form lets text order stand for time order.
  EXPECT_GT(b.updated_at, b.created_at);
}

// The DAO stores whatever it is given; the duplicate name and the role "Admin" are refused by the
// table itself and surface as AppError.
TEST_F(UserDaoTest, TableRefusesDuplicateNameAndUnknownRole) {
  put("root", kRoleAdmin);
  User dup;
  dup.user_name = "root";
  dup.password_hash = "x";
  EXPECT_THROW(db.write([&](Tx& tx) { dao.insert(tx, dup); }), AppError);
  User bad;
  bad.user_name = "bad";
  bad.password_hash = "x";
  bad.role = "Admin";
  try {
    db.write([&](Tx& tx) { dao.insert(tx, bad); });
    ADD_FAILURE() << "role Admin stored";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "db_error");
  }
  EXPECT_EQ(dao.count(db), 1);
}

// record_failure stores the count and lock exactly as passed: an empty lock becomes NULL, and a
// count of 0 can go with a lock.
TEST_F(UserDaoTest, FailuresLocksAndPasswordChanges) {
  put("alice", kRoleUser, "old-hash", true);

  db.write([&](Tx& tx) { dao.record_failure(tx, "alice", 3, ""); });
  EXPECT_EQ(stored("alice").failed_count, 3);
  EXPECT_EQ(stored("alice").locked_until, "");
  EXPECT_TRUE(lock_is_null("alice"));

  db.write([&](Tx& tx) { dao.record_failure(tx, "alice", 0, "2999-01-01 00:00:00"); });
  EXPECT_EQ(stored("alice").locked_until, "2999-01-01 00:00:00");

  // clear_failures sets the count to 0 and the lock back to NULL.
  db.write([&](Tx& tx) { dao.clear_failures(tx, "alice"); });
  EXPECT_EQ(stored("alice").failed_count, 0);
  EXPECT_TRUE(lock_is_null("alice"));

  // set_password clears count and lock whatever the flag becomes.
  for (bool must_change : {false, true}) {
    db.write([&](Tx& tx) { dao.record_failure(tx, "alice", 4, "2999-01-01 00:00:00"); });
    db.write([&](Tx& tx) { dao.set_password(tx, "alice", "new-hash", must_change); });
    const User u = stored("alice");
    EXPECT_EQ(u.password_hash, "new-hash");
    EXPECT_EQ(u.must_change_password, must_change);
    EXPECT_EQ(u.failed_count, 0);
    EXPECT_TRUE(lock_is_null("alice"));
  }
  // True because the last loop pass set the flag.
  EXPECT_TRUE(dao.any_must_change(db));

  // update_profile changes only display name and role; the hash stays.
  db.write([&](Tx& tx) { dao.update_profile(tx, "alice", "新名字", "admin"); });
  const User u = stored("alice");
  EXPECT_EQ(u.display_name, "新名字");
  EXPECT_EQ(u.role, "admin");
  EXPECT_EQ(u.password_hash, "new-hash");
  EXPECT_EQ(admins(), 1);
}

// Every statement on an unknown name changes no row and does not throw; alice is left as she was.
TEST_F(UserDaoTest, ChangesOfMissingNameDoNothing) {
  put("alice", kRoleUser);
  const User before = stored("alice");
  db.write([&](Tx& tx) {
    dao.remove(tx, "nobody");
    dao.clear_failures(tx, "nobody");
    dao.record_failure(tx, "nobody", 2, "2999-01-01 00:00:00");
    dao.set_password(tx, "nobody", "h", true);
    dao.update_profile(tx, "nobody", "n", "admin");
  });
  EXPECT_EQ(dao.count(db), 1);
  const User after = stored("alice");
  EXPECT_EQ(after.password_hash, before.password_hash);
  EXPECT_EQ(after.failed_count, 0);
  EXPECT_EQ(after.role, "user");

  db.write([&](Tx& tx) { dao.remove(tx, "alice"); });
  EXPECT_EQ(dao.count(db), 0);
}

// Administrators come before users whatever their names, ordered by name among themselves: mia
// before zed, though aaa sorts first overall.
TEST_F(UserDaoTest, FirstByRolePutsAdministratorsFirst) {
  put("aaa", kRoleUser);
  put("zed", kRoleAdmin);
  put("mia", kRoleAdmin);
  EXPECT_EQ(dao.first_by_role(db), "mia");
  EXPECT_EQ(admins(), 2);
  exec("DELETE FROM app_user WHERE role = 'admin'");
  // With no administrator left, the first user by name is returned.
  EXPECT_EQ(dao.first_by_role(db), "aaa");
  EXPECT_FALSE(dao.any_must_change(db));
}

}  // namespace
}  // namespace norvane
