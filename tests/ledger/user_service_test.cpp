// Account rules: validation, sign-in and lock-out, password changes,
// creation, profile changes, removal and the local account.
#include "ledger/user_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "core/text.h"
#include "ledger/password.h"
#include "ledger/seed.h"
#include "platform/platform.h"
#include "tests/ledger/user_fixture.h"
#include "tests/support/repeat.h"

namespace norvane {
namespace {

using testing::expect_app_error;
using testing::repeat;

// The messages a refused sign-in, a lock and a weak password must carry, compared in full.
constexpr std::string_view kBadCredentials = "用户名或密码错误";
constexpr std::string_view kLocked = "登录失败次数过多，账号已锁定，请稍后再试";
constexpr std::string_view kWeak = "密码长度需为 8–128 个字符";
// Nine characters, inside the 8 to 128 that validate_password accepts.
constexpr const char* kPassword = "password1";
// A time long past, used both as a stale updated_at marker and as a lock that has run out.
constexpr const char* kLongAgo = "2000-01-01 00:00:00";

// Accounts here get the one shared hash, so only tests that call the service pay for hashing.
class UserServiceTest : public testing::UserDbTest {
 protected:
  // One real hash of kPassword shared by every test, so that accounts can be
  // stored without paying for a hash each.
  static void SetUpTestSuite() { password_hash_ = new std::string(hash_password(kPassword)); }
  // Frees the shared hash once all tests of the suite have run.
  static void TearDownTestSuite() {
    delete password_hash_;
    password_hash_ = nullptr;
  }

  // Stores an account whose password is kPassword, bypassing the service's checks.
  void put_account(std::string name, std::string_view role, bool must_change = false) {
    put(std::move(name), role, *password_hash_, must_change);
  }

  // Writes a failure count and lock straight through the DAO, to set up states such as "four
  // failures" or "locked until now".
  void set_failures(std::string_view name, int count, std::string_view lock) {
    db.write([&](Tx& tx) { dao.record_failure(tx, name, count, lock); });
  }

  // A refused sign-in must carry the same code and message whatever the reason.
  void expect_wrong(std::string_view name, std::string_view password) {
    expect_app_error([&] { service.authenticate(name, password); }, "invalid_credentials", kBadCredentials);
  }

  static std::string* password_hash_;
  // Built over the fixture's database with an empty second argument; tests that check the initial
  // password file build their own service with dir.path().
  UserService service{db, {}};
};

std::string* UserServiceTest::password_hash_ = nullptr;

// Spaces and tabs at either end are trimmed, and the limit counts characters, not bytes: 20 × 设 is
// 60 bytes and passes. A tab inside the name is refused, as are slash, backslash, DEL and NUL.
TEST(ValidateUserNameTest, TrimsAndChecksLengthAndCharacters) {
  EXPECT_EQ(validate_user_name("  alice  "), "alice");
  EXPECT_EQ(validate_user_name("\talice\t"), "alice");
  EXPECT_EQ(validate_user_name(repeat("设", 20)), repeat("设", 20));
  struct Case {
    std::string name;
    std::string_view message;
  } refused[] = {
      {"   ", "用户名不能为空"},
      {"", "用户名不能为空"},
      {repeat("设", 21), "用户名不能超过 20 个字符"},
      {"a/b", "用户名不能包含控制字符或路径分隔符"},
      {"a\\b", "用户名不能包含控制字符或路径分隔符"},
      {"a\tb", "用户名不能包含控制字符或路径分隔符"},
      {"a\x7f" "b", "用户名不能包含控制字符或路径分隔符"},
      {std::string("a\0b", 3), "用户名不能包含控制字符或路径分隔符"},
  };
  // Each refusal must carry code invalid_user and its own message.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    expect_app_error([&] { validate_user_name(c.name); }, "invalid_user", c.message);
  }
}

// A name longer than any account's is kept cut, with a mark that says so;
// shorter names, and the empty one, are kept as posted.
TEST(RecordedUserNameTest, CutsWhatNoAccountCanBeNamed) {
  // The cut keeps the first 20 characters untrimmed and appends the full length. Example: 30
  // spaces plus "root" is 34 characters, so 20 spaces are kept and the mark says 34.
  struct Case {
    std::string posted;
    std::string recorded;
  } cases[] = {
      {"", ""},
      {"root", "root"},
      {"  root  ", "  root  "},
      {repeat("设", 20), repeat("设", 20)},
      {repeat("设", 21), repeat("设", 20) + "…（已截断，共 21 个字符）"},
      {repeat("a", 60000), repeat("a", 20) + "…（已截断，共 60000 个字符）"},
      {repeat(" ", 30) + "root", repeat(" ", 20) + "…（已截断，共 34 个字符）"},
      {repeat("a", 19) + "设设", repeat("a", 19) + "设…（已截断，共 21 个字符）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.posted.substr(0, 40));
    EXPECT_EQ(recorded_user_name(c.posted), c.recorded);
  }
}

// The limits count characters on the untrimmed text: "   a    " is 3 + 1 + 4 = 8 characters and
// passes, though only one of them is a letter. 7 × 密 fails even at 21 bytes.
TEST(ValidatePasswordTest, CountsCodePointsUntrimmed) {
  for (const std::string& ok : {repeat("a", 8), repeat("a", 128), repeat("密", 8), std::string("   a    ")}) {
    EXPECT_NO_THROW(validate_password(ok)) << ok;
  }
  for (const std::string& bad : {repeat("a", 7), repeat("a", 129), repeat("密", 7), std::string("")}) {
    SCOPED_TRACE(bad);
    expect_app_error([&] { validate_password(bad); }, "weak_password", kWeak);
  }
}

// Exact match only: capitals, a trailing space, the empty string or any other word are refused.
TEST(ValidateRoleTest, ExactlyAdminOrUser) {
  EXPECT_NO_THROW(validate_role("admin"));
  EXPECT_NO_THROW(validate_role("user"));
  for (std::string_view bad : {"Admin", "", "admin ", "root"}) {
    expect_app_error([&] { validate_role(bad); }, "invalid_user", "角色只能是 admin 或 user");
  }
}

// The result is local time in the fixed 19-character form, so comparing the strings compares
// times; 15 minutes ahead is later than now, and 0 is no earlier.
TEST(LockUntilTextTest, LocalTimeTextAhead) {
  const std::string now = now_local_text();
  const std::string later = lock_until_text(15);
  EXPECT_TRUE(std::regex_match(later, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << later;
  EXPECT_GT(later, now);
  EXPECT_GE(lock_until_text(0), now);
}

// Neither an unknown name nor a case variant of a real one touches any row, so the untouched
// updated_at and the zero count show that nothing was written.
TEST_F(UserServiceTest, UnknownAccountLooksLikeWrongPasswordAndWritesNothing) {
  put_account("alice", kRoleUser);
  exec("UPDATE app_user SET updated_at = '2000-01-01 00:00:00'");
  expect_wrong("nobody", kPassword);
  expect_wrong("Alice", kPassword);
  EXPECT_EQ(stored("alice").updated_at, kLongAgo);
  EXPECT_EQ(stored("alice").failed_count, 0);
}

// Only an account that exists and is not locked costs a verification: a
// name without an account (any name, the ones no account can have among
// them) and a locked account are refused without any computation, as the
// server answers them before a sign-in waits for one. The checks on their
// own (check_sign_in) decide exactly as authenticate does.
TEST_F(UserServiceTest, OnlyAnExistingUnlockedAccountCostsAVerification) {
  // The third argument replaces the verification, so each call to the real verify_password is
  // counted.
  std::size_t verifications = 0;
  UserService counted(db, {}, [&](std::string_view hash, std::string_view password) {
    ++verifications;
    return verify_password(hash, password);
  });
  put_account("alice", kRoleUser);
  put_account("locked", kRoleUser);
  // A lock in the future.
  set_failures("locked", 0, lock_until_text(kLockMinutes));
  put_account("lapsed", kRoleUser);
  // A lock set to this second, which the cases expect to have run out already.
  set_failures("lapsed", 0, now_local_text());

  struct Case {
    const char* name;
    std::string user;
    const char* password;
    const char* code;  // nullptr: signed in
    bool has_account;
    std::size_t verifications;
  };
  // For each case: whether check_sign_in reports an account, the code authenticate fails with, and
  // how many verifications it costs.
  const Case cases[] = {
      {"unknown name", "nobody", kPassword, "invalid_credentials", false, 0},
      {"another case of a name", "Alice", kPassword, "invalid_credentials", false, 0},
      {"the empty name", "", kPassword, "invalid_credentials", false, 0},
      {"a name longer than any account's", repeat("a", 21), kPassword, "invalid_credentials", false, 0},
      {"a name with a slash", "a/b", kPassword, "invalid_credentials", false, 0},
      {"wrong password", "alice", "wrong-password", "invalid_credentials", true, 1},
      {"right password", "alice", kPassword, nullptr, true, 1},
      {"locked account", "locked", kPassword, "locked", true, 0},
      {"a lock that has run out", "lapsed", kPassword, nullptr, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    verifications = 0;
    // For the locked account check_sign_in itself refuses; for every other case it returns whether
    // an account of exactly that name exists.
    if (std::string_view(c.code ? c.code : "") == "locked") {
      expect_app_error([&] { counted.check_sign_in(c.user); }, "locked", kLocked);
    } else {
      EXPECT_EQ(counted.check_sign_in(c.user), c.has_account);
    }
    // A null code means sign-in must succeed and return the named account.
    if (c.code == nullptr) {
      EXPECT_EQ(counted.authenticate(c.user, c.password).user_name, c.user);
    } else {
      expect_app_error([&] { counted.authenticate(c.user, c.password); }, c.code,
                       std::string_view(c.code) == "locked" ? kLocked : kBadCredentials);
    }
    // Only alice with either password and the lapsed account reach the verifier, once each.
    EXPECT_EQ(verifications, c.verifications);
  }
}

// Sign-in does not write when there is no count or lock to clear: updated_at keeps the old marker.
// The change-password flag does not stop sign-in.
TEST_F(UserServiceTest, RightPasswordReturnsAccountAndWritesOnlyWhenThereIsSomethingToClear) {
  put_account("alice", kRoleUser, true);
  exec("UPDATE app_user SET updated_at = '2000-01-01 00:00:00'");
  const User u = service.authenticate("alice", kPassword);
  EXPECT_EQ(u.user_name, "alice");
  EXPECT_TRUE(u.must_change_password);  // the gate limits the session, not sign-in
  EXPECT_EQ(stored("alice").updated_at, kLongAgo);
}

// Each wrong password raises the stored count by one, 1 to 4, and a right one then puts it back to
// 0.
TEST_F(UserServiceTest, FourWrongThenRightClearsTheCount) {
  put_account("alice", kRoleUser);
  for (int i = 1; i <= 4; ++i) {
    expect_wrong("alice", "wrong-password");
    EXPECT_EQ(stored("alice").failed_count, i);
  }
  const User u = service.authenticate("alice", kPassword);
  EXPECT_EQ(u.failed_count, 0);
  EXPECT_EQ(u.locked_until, "");
  EXPECT_EQ(stored("alice").failed_count, 0);
}

// Starting from four failures, the fifth locks the account: the count goes back to 0 and the lock
// lies between the two times read around the attempt.
TEST_F(UserServiceTest, FifthWrongPasswordLocksForFifteenMinutes) {
  put_account("alice", kRoleUser);
  set_failures("alice", 4, "");
  const std::string earliest = lock_until_text(15);
  expect_wrong("alice", "wrong-password");
  const std::string latest = lock_until_text(15);
  const User locked = stored("alice");
  EXPECT_EQ(locked.failed_count, 0);
  EXPECT_GE(locked.locked_until, earliest);
  EXPECT_LE(locked.locked_until, latest);

  // While locked even the right password is refused, and nothing changes.
  expect_app_error([&] { service.authenticate("alice", kPassword); }, "locked", kLocked);
  // Once locked, a wrong password is answered "locked" too, and adds no failure.
  expect_app_error([&] { service.authenticate("alice", "wrong-password"); }, "locked", kLocked);
  EXPECT_EQ(stored("alice").locked_until, locked.locked_until);
  EXPECT_EQ(stored("alice").failed_count, 0);
}

// A lock long past blocks nothing: the wrong password is counted from 1 and the stale lock is
// cleared.
TEST_F(UserServiceTest, LockThatHasRunOutNoLongerBlocks) {
  put_account("alice", kRoleUser);
  set_failures("alice", 0, kLongAgo);
  expect_wrong("alice", "wrong-password");
  EXPECT_EQ(stored("alice").failed_count, 1);
  EXPECT_EQ(stored("alice").locked_until, "");

  // A lock time of this very second no longer blocks either.
  set_failures("alice", 2, now_local_text());
  // With count 2 and a lock of this second, the right password signs in and clears both.
  const User u = service.authenticate("alice", kPassword);
  EXPECT_EQ(u.failed_count, 0);
  EXPECT_EQ(u.locked_until, "");
  EXPECT_EQ(stored("alice").locked_until, "");
  EXPECT_EQ(stored("alice").failed_count, 0);
}

// Wrong passwords arriving together must each count: with a read in one
// transaction and the write in another, they would all store the same count
// and the lock-out could be beaten by sending guesses in parallel.
// Lets a number of threads go on together once all have arrived. A mutex
// and a condition variable rather than std::latch: the atomic wait under
// std::latch in the Windows build's libstdc++ can miss its wake-up, and the
// threads then wait for ever.
class StartGate {
 public:
  // count must be the exact number of threads that will call arrive_and_wait; with fewer, the
  // others wait for ever.
  explicit StartGate(int count) : waiting_(count) {}

  // The last thread to arrive brings the counter to 0, wakes the others and returns at once; the
  // rest wait.
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--waiting_ == 0) {
      all_arrived_.notify_all();
      return;
    }
    // The predicate is rechecked after each wake-up, so a spurious wake-up cannot let a thread
    // through early.
    all_arrived_.wait(lock, [this] { return waiting_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_arrived_;
  // Number of threads still to arrive.
  int waiting_;  // guarded by mutex_
};

TEST_F(UserServiceTest, ParallelWrongPasswordsAllCount) {
  constexpr int kThreads = 4;
  put_account("alice", kRoleUser);
  // Runs the given number of threads that all try a wrong password for alice at the same moment
  // and counts each one's refusal.
  auto attack = [&](int threads) {
    StartGate start(threads);
    std::vector<std::thread> pool;
    // Counts only refusals of a checked attempt, invalid_credentials or locked, not "busy".
    std::atomic<int> refused{0};
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&] {
        start.arrive_and_wait();
        // A full password queue checks nothing; the attempt is made again.
        for (bool busy = true; busy;) {
          busy = false;
          try {
            service.authenticate("alice", "wrong-password");
          } catch (const AppError& e) {
            busy = e.code == "busy";
            if (e.code == "invalid_credentials" || e.code == "locked") ++refused;
          }
        }
      });
    }
    for (auto& t : pool) t.join();
    // Every thread got exactly one real refusal.
    EXPECT_EQ(refused.load(), threads);
  };

  // Four failures, one short of a lock, so the count must be exactly 4 with no lock.
  attack(kThreads);
  EXPECT_EQ(stored("alice").failed_count, kThreads);
  EXPECT_EQ(stored("alice").locked_until, "");

  // Twice as many as a lock needs: the fifth locks, and attempts still in
  // flight must neither restart the count nor lift the lock.
  set_failures("alice", 0, "");
  // With eight threads the fifth failure locks; the three later attempts are answered "locked", so
  // the count stays 0 and the lock stays in the future.
  attack(2 * kThreads);
  const User u = stored("alice");
  EXPECT_EQ(u.failed_count, 0);
  EXPECT_GT(u.locked_until, now_local_text());
  expect_app_error([&] { service.authenticate("alice", kPassword); }, "locked", kLocked);
}

// A wrong old password is refused without raising the failure count, since it is not a failed
// sign-in. An unknown name gives not_found.
TEST_F(UserServiceTest, ChangePasswordNeedsTheOldOne) {
  put_account("alice", kRoleUser, true);
  set_failures("alice", 2, "");
  expect_app_error([&] { service.change_password("alice", "wrong-password", "new-password"); }, "invalid_credentials",
                   "原密码错误");
  EXPECT_EQ(stored("alice").failed_count, 2);  // not a failed sign-in
  expect_app_error([&] { service.change_password("alice", kPassword, "short"); }, "weak_password", kWeak);
  // Wrong in both: the old password is the first fault.
  expect_app_error([&] { service.change_password("alice", "wrong-password", "short"); }, "invalid_credentials",
                   "原密码错误");
  expect_app_error([&] { service.change_password("nobody", kPassword, "new-password"); }, "not_found", "用户不存在");

  // A successful change clears the flag and the failure count, and the old password no longer
  // verifies.
  service.change_password("alice", kPassword, "new-password");
  const User u = stored("alice");
  EXPECT_FALSE(u.must_change_password);
  EXPECT_EQ(u.failed_count, 0);
  EXPECT_TRUE(verify_password(u.password_hash, "new-password"));
  EXPECT_FALSE(verify_password(u.password_hash, kPassword));
}

// complete_forced_change needs no old password, but only while the account is flagged; otherwise
// it asks for the old one.
TEST_F(UserServiceTest, ForcedChangeOnlyWhileFlaggedAndResetFlagsAgain) {
  put_account("alice", kRoleUser, false);
  expect_app_error([&] { service.complete_forced_change("alice", "new-password"); }, "old_password_required",
                   "请输入原密码");
  expect_app_error([&] { service.complete_forced_change("nobody", "new-password"); }, "not_found", "用户不存在");
  // check_reset and reset_password must refuse the same input with the same faults.
  for (const bool on_its_own : {true, false}) {
    SCOPED_TRACE(on_its_own ? "check_reset" : "reset_password");
    auto reset = [&](std::string_view user, std::string_view password) {
      if (on_its_own) {
        service.check_reset(user, password);
      } else {
        service.reset_password(user, password);
      }
    };
    expect_app_error([&] { reset("nobody", "x"); }, "not_found", "用户不存在");
    expect_app_error([&] { reset("alice", "short"); }, "weak_password", kWeak);
  }
  EXPECT_NO_THROW(service.check_reset("alice", "reset-password"));

  set_failures("alice", 0, "2999-01-01 00:00:00");
  // A reset flags the account again and lifts its lock.
  service.reset_password("alice", "reset-password");
  User u = stored("alice");
  EXPECT_TRUE(u.must_change_password);
  EXPECT_EQ(u.locked_until, "");
  EXPECT_TRUE(service.any_must_change());

  // The forced change still checks the new password's length.
  expect_app_error([&] { service.complete_forced_change("alice", "short"); }, "weak_password", kWeak);
  service.complete_forced_change("alice", "own-password");
  u = stored("alice");
  EXPECT_FALSE(u.must_change_password);
  EXPECT_TRUE(verify_password(u.password_hash, "own-password"));
  EXPECT_FALSE(service.any_must_change());
}

// The first start's passwords stay on disk exactly while some account still
// has to replace its own: a reset flags the account again and keeps the file.
TEST_F(UserServiceTest, TheInitialPasswordFileGoesOnceNoAccountMustChange) {
  // The file holds arbitrary text; only whether it exists is checked.
  const std::filesystem::path file = dir.path() / platform::path_from_utf8(kInitialPasswordFileName);
  testing::write_file(file, "root 1\n");
  // This service is given the data directory, so it can remove the file there.
  UserService keeper(db, dir.path());
  put_account("root", kRoleAdmin, true);
  put_account("clerk", kRoleUser, true);
  struct Step {
    const char* what;
    std::function<void()> change;
    bool file_stays;
  };
  // Trace: after root's change clerk is still flagged, so the file stays; the reset keeps clerk
  // flagged, so it stays; clerk's own change leaves no flagged account, so it goes.
  const Step steps[] = {
      {"root's own change", [&] { keeper.complete_forced_change("root", "root-password-2"); }, true},
      {"clerk reset", [&] { keeper.reset_password("clerk", "reset-password"); }, true},
      {"clerk's own change", [&] { keeper.complete_forced_change("clerk", "clerk-password-2"); }, false},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(std::filesystem::exists(file), step.file_stays) << step.what;
  }
}

// A change that has committed has happened: a failure of what follows (the
// look for accounts that must still change, here a table gone from under
// it) fails nothing, and the initial password file waits for a later change.
TEST_F(UserServiceTest, ACommittedChangeStandsWhateverFollowsFails) {
  const std::filesystem::path file = dir.path() / platform::path_from_utf8(kInitialPasswordFileName);
  testing::write_file(file, "root 1\n");
  put_account("root", kRoleAdmin, true);
  put_account("clerk", kRoleUser);
  // The fourth argument is a hook taking a string_view; this one renames app_user away so that
  // whatever reads the table after the change fails.
  UserService shaken(db, dir.path(), verify_password,
                     [&](std::string_view) { exec("ALTER TABLE app_user RENAME TO app_user_away"); });
  const struct {
    const char* what;
    const char* user;
    const char* password;
    std::function<void()> change;
  } changes[] = {
      {"forced change", "root", "root-password-2", [&] { shaken.complete_forced_change("root", "root-password-2"); }},
      {"own change", "clerk", "clerk-password-2",
       [&] { shaken.change_password("clerk", kPassword, "clerk-password-2"); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    // The change must not throw even though what follows it fails.
    EXPECT_NO_THROW(c.change());
    // The table is put back before the stored hash is read.
    exec("ALTER TABLE app_user_away RENAME TO app_user");
    EXPECT_TRUE(verify_password(stored(c.user).password_hash, c.password));
    // The look for flagged accounts failed, so the file is kept for a later change.
    EXPECT_TRUE(std::filesystem::exists(file));
  }
}

// The name is trimmed, a blank display name falls back to the name, and every new account is
// flagged to change its password.
TEST_F(UserServiceTest, CreateStoresTrimmedNameAndForcesAChange) {
  const User u = service.create("  bob  ", "bobs-password", "  ", "admin");
  EXPECT_EQ(u.user_name, "bob");
  EXPECT_EQ(u.display_name, "bob");
  EXPECT_EQ(u.role, "admin");
  EXPECT_TRUE(u.must_change_password);
  EXPECT_EQ(u.failed_count, 0);
  EXPECT_EQ(u.created_at, u.updated_at);
  EXPECT_TRUE(verify_password(u.password_hash, "bobs-password"));

  const User named = service.create("carol", "carols-password", " 卡萝 ", "user");
  EXPECT_EQ(named.display_name, "卡萝");
  EXPECT_TRUE(named.must_change_password);

  const std::string hash_before = stored("bob").password_hash;
  // A taken name is refused and the existing account keeps its hash and role.
  expect_app_error([&] { service.create("bob", "other-password", "x", "user"); }, "duplicate", "用户名已存在");
  EXPECT_EQ(stored("bob").password_hash, hash_before);
  EXPECT_EQ(stored("bob").role, "admin");
  EXPECT_EQ(service.list().size(), 2u);
}

// The checks before the hash, on their own and inside create, report the
// same first fault; a taken name comes last.
TEST_F(UserServiceTest, CreateReportsTheFirstFault) {
  // Each case is faulty in everything after its first fault, so the order of checks is fixed:
  // name, password, role, display name, and only then a taken name. "taken" with a short password
  // reports the password; " taken " is trimmed before the duplicate is found.
  put_account("taken", kRoleUser);
  struct Case {
    std::string name, password, display, role;
    std::string_view code, message;
  } cases[] = {
      {" ", "short", std::string(30, 'x'), "boss", "invalid_user", "用户名不能为空"},
      {"bob", "short", std::string(30, 'x'), "boss", "weak_password", kWeak},
      {"bob", "long-enough", std::string(30, 'x'), "boss", "invalid_user", "角色只能是 admin 或 user"},
      {"bob", "long-enough", repeat("名", 21), "user", "invalid_user", "显示名不能超过 20 个字符"},
      {"taken", "short", "", "user", "weak_password", kWeak},
      {" taken ", "long-enough", "", "user", "duplicate", "用户名已存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expect_app_error([&] { service.check_new_account(c.name, c.password, c.display, c.role); }, c.code, c.message);
    expect_app_error([&] { service.create(c.name, c.password, c.display, c.role); }, c.code, c.message);
  }
  EXPECT_EQ(dao.count(db), 1);

  // The check returns the account that would be created, trimmed, with display fallback and flag,
  // but with no hash, and stores nothing.
  const User checked = service.check_new_account(" bob ", "long-enough", " ", "admin");
  EXPECT_EQ(checked.user_name, "bob");
  EXPECT_EQ(checked.display_name, "bob");
  EXPECT_EQ(checked.role, "admin");
  EXPECT_TRUE(checked.must_change_password);
  EXPECT_EQ(checked.password_hash, "");
  EXPECT_FALSE(present("bob"));
}

// alice has three failures so the promotion below can show that update_profile leaves count, lock
// and hash alone.
TEST_F(UserServiceTest, UpdateProfileKeepsTheLastAdministrator) {
  put_account("root", kRoleAdmin);
  put_account("alice", kRoleUser);
  set_failures("alice", 3, "");

  // Demoting the only administrator is refused and the role stays.
  expect_app_error([&] { service.update_profile("root", "", "user"); }, "last_admin", "至少保留一个管理员账号");
  EXPECT_EQ(stored("root").role, "admin");
  // The display name is trimmed; an empty one falls back to the user name.
  EXPECT_EQ(service.update_profile("root", " 管理员 ", "admin").display_name, "管理员");
  EXPECT_EQ(service.update_profile("root", "", "admin").display_name, "root");

  expect_app_error([&] { service.update_profile("nobody", "", "user"); }, "not_found", "用户不存在");
  // An unknown role is reported before the missing account.
  expect_app_error([&] { service.update_profile("nobody", "", "Admin"); }, "invalid_user", "角色只能是 admin 或 user");
  expect_app_error([&] { service.update_profile("root", repeat("名", 21), "admin"); }, "invalid_user",
                   "显示名不能超过 20 个字符");

  const User promoted = service.update_profile("alice", "爱丽丝", "admin");
  EXPECT_EQ(promoted.role, "admin");
  EXPECT_EQ(promoted.failed_count, 3);  // password, count and lock are untouched
  EXPECT_EQ(promoted.password_hash, *password_hash_);
  // With alice now an administrator root may step down; then alice is the last one and cannot.
  EXPECT_EQ(service.update_profile("root", "", "user").role, "user");
  expect_app_error([&] { service.update_profile("alice", "", "user"); }, "last_admin", "至少保留一个管理员账号");
}

TEST_F(UserServiceTest, RemoveRefusesSelfAndLastAdministrator) {
  put_account("root", kRoleAdmin);
  put_account("alice", kRoleUser);
  // Argument order is target, then acting user; removing oneself is refused even for a name that
  // has no account.
  expect_app_error([&] { service.remove("ghost", "ghost"); }, "self_delete", "不能删除当前登录账号");
  expect_app_error([&] { service.remove("root", "root"); }, "self_delete", "不能删除当前登录账号");
  expect_app_error([&] { service.remove("nobody", "root"); }, "not_found", "用户不存在");
  // root is the only administrator, so alice cannot remove it.
  expect_app_error([&] { service.remove("root", "alice"); }, "last_admin", "至少保留一个管理员账号");
  EXPECT_TRUE(present("root"));

  put_account("second", kRoleAdmin);
  service.remove("root", "second");
  EXPECT_FALSE(present("root"));
  service.remove("alice", "second");
  EXPECT_FALSE(present("alice"));
  // The acting user need not exist; the last administrator still cannot be removed.
  expect_app_error([&] { service.remove("second", "other"); }, "last_admin", "至少保留一个管理员账号");
}

TEST_F(UserServiceTest, GetAndListFollowTheTable) {
  expect_app_error([&] { service.get("root"); }, "not_found", "用户不存在");
  put_account("root", kRoleAdmin);
  put_account("Admin2", kRoleAdmin);
  EXPECT_EQ(service.get("root").role, "admin");
  const auto users = service.list();
  ASSERT_EQ(users.size(), 2u);
  // list uses the table's byte order: "Admin2" comes before "root" because 'A' sorts before 'r'.
  EXPECT_EQ(users[0].user_name, "Admin2");
  EXPECT_EQ(users[1].user_name, "root");
  EXPECT_FALSE(service.any_must_change());
}

// The setting wins only if it names an account exactly; otherwise administrators come first by
// name, then users.
TEST_F(UserServiceTest, LocalUserPrefersSettingThenAdministratorsThenUsers) {
  EXPECT_EQ(service.local_user(), "");
  put_account("root", kRoleAdmin);
  put_account("zed", kRoleAdmin);
  put_account("amy", kRoleUser);
  put_account("bob", kRoleUser);
  db.write([&](Tx& tx) { set_setting(tx, kSettingLocalUser, "zed"); });
  EXPECT_EQ(service.local_user(), "zed");

  db.write([&](Tx& tx) { set_setting(tx, kSettingLocalUser, "Zed"); });
  // "Zed" matches no account, so the fallback picks root, which sorts before zed among the
  // administrators.
  EXPECT_EQ(service.local_user(), "root");  // no account of exactly that name

  db.write([&](Tx& tx) { set_setting(tx, kSettingLocalUser, "root"); });
  exec("DELETE FROM app_user WHERE user_name = 'root'");
  // The setting now names a removed account; zed is the only administrator left, and after it goes
  // the first user, amy.
  EXPECT_EQ(service.local_user(), "zed");
  exec("DELETE FROM app_user WHERE user_name = 'zed'");
  EXPECT_EQ(service.local_user(), "amy");
}

}  // namespace
}  // namespace norvane
