// The first-start accounts and the initial password file.
#include "ledger/seed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/settings.h"
#include "core/text.h"
#include "ledger/password.h"
#include "platform/platform.h"
#include "tests/ledger/user_fixture.h"

namespace norvane {
namespace {

using testing::read_file;
using testing::write_file;

// The mask keeps only the read, write and execute bits of owner, group and others, so the mode
// check below ignores the file-type bits that stat also puts in st_mode.
constexpr mode_t kPermissionBits = 0777;
// Read and write for the owner, nothing for group or others.
constexpr mode_t kPrivateMode = 0600;

// Gets db, dao, the temporary folder dir and the put, stored, present and exec helpers from
// UserDbTest; each test starts on a migrated, empty account table.
class SeedTest : public testing::UserDbTest {
 protected:
  // Where the seed is expected to write the initial password file: the fixture's folder plus the
  // UTF-8 file name turned into a path by the platform layer.
  std::filesystem::path file() const { return dir.path() / platform::path_from_utf8(kInitialPasswordFileName); }

  // Checks only the shape of a generated password: exactly 12 chars, each found in
  // kPasswordAlphabet. "abc" fails on length, and any 12-char string with a '0' in it fails on the
  // alphabet.
  static bool generated(const std::string& password) {
    if (password.size() != 12) return false;
    for (char c : password) {
      if (kPasswordAlphabet.find(c) == std::string_view::npos) return false;
    }
    return true;
  }

  // Seeds and returns what went to standard error meanwhile.
  std::string seed_capturing_stderr(const std::filesystem::path& data_dir, SeedResult& result) {
    ::testing::internal::CaptureStderr();
    // Assigned through the reference so the caller gets both the result and the captured text from
    // one call.
    result = seed_default_users(db, data_dir);
    return ::testing::internal::GetCapturedStderr();
  }
};

// The file already exists with stale text and mode 0644, so the checks below show that seeding
// replaces the content and leaves the mode at 0600 rather than keeping either.
TEST_F(SeedTest, NewDatabaseGetsBothAccountsAndTheirFile) {
  write_file(file(), "stale content of an earlier run\n");
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);

  SeedResult r;
  // An empty capture shows that a successful seed writes nothing to standard error, passwords
  // included.
  EXPECT_EQ(seed_capturing_stderr(dir.path(), r), "");
  EXPECT_TRUE(r.created);
  EXPECT_TRUE(r.file_written);
  EXPECT_EQ(r.file, file());
  ASSERT_EQ(r.accounts.size(), 2u);
  // The accounts come back in a fixed order, root first, and the file below lists them in that
  // same order.
  EXPECT_EQ(r.accounts[0].first, "root");
  EXPECT_EQ(r.accounts[1].first, "青岚物业");
  const std::string& root_password = r.accounts[0].second;
  const std::string& other_password = r.accounts[1].second;
  EXPECT_TRUE(generated(root_password)) << root_password;
  EXPECT_TRUE(generated(other_password)) << other_password;
  EXPECT_NE(root_password, other_password);

  // The stored hashes must verify against the very passwords returned in the result, and both
  // accounts are flagged to change their password.
  const User root = stored("root");
  EXPECT_EQ(root.role, "admin");
  EXPECT_EQ(root.display_name, "root");
  EXPECT_TRUE(root.must_change_password);
  EXPECT_TRUE(verify_password(root.password_hash, root_password));
  const User other = stored("青岚物业");
  EXPECT_EQ(other.role, "user");
  EXPECT_EQ(other.display_name, "青岚物业");
  EXPECT_TRUE(other.must_change_password);
  EXPECT_TRUE(verify_password(other.password_hash, other_password));
  // Exactly the two seeded accounts exist, and the local-user setting names root.
  EXPECT_EQ(dao.count(db), 2);
  EXPECT_EQ(get_setting(db, kSettingLocalUser), "root");

  // The whole file is compared byte for byte: a title line, one "name：password" line per account,
  // a blank line and a closing line.
  EXPECT_EQ(read_file(file()), "Norvane 初始账号（首次登录必须修改密码）\n"
                               "root：" + root_password + "\n"
                               "青岚物业：" + other_password + "\n"
                               "\n"
                               "修改完成后本文件会自动删除。\n");
  // Zero-initialised so a failed stat leaves no garbage, though the assertion stops the test
  // first.
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & kPermissionBits, kPrivateMode);
}

// Any existing account makes seeding a no-op: nothing is created, the existing file keeps its
// content, and the local-user setting stays unset, which reads back as "".
TEST_F(SeedTest, LaterCallsDoNothing) {
  put("someone", kRoleUser);
  write_file(file(), "kept");
  const SeedResult r = seed_default_users(db, dir.path());
  EXPECT_FALSE(r.created);
  EXPECT_FALSE(r.file_written);
  EXPECT_TRUE(r.file.empty());
  EXPECT_TRUE(r.accounts.empty());
  EXPECT_EQ(dao.count(db), 1);
  EXPECT_FALSE(present("root"));
  EXPECT_EQ(read_file(file()), "kept");
  EXPECT_EQ(get_setting(db, kSettingLocalUser), "");
}

// The file may be the only record of the passwords, so a failure to write it
// must be said, and a symbolic link planted at its name must not be followed.
TEST_F(SeedTest, FileThatCannotBeWrittenIsReportedAndAccountsStay) {
  // The symbolic link points here; its content must still be "original" once both cases have run.
  const std::filesystem::path victim = dir / "victim.txt";
  write_file(victim, "original");
  // Created once and left in place for both cases; in the second case the data directory does not
  // exist, so the file path is somewhere else entirely.
  std::filesystem::create_symlink(victim, file());

  struct Case {
    std::string what;
    std::filesystem::path data_dir;
  } cases[] = {
      {"symbolic link at the file name", dir.path()},
      {"missing data directory", dir / "missing"},
  };
  // Each case empties app_user first, so the seed sees a new database and creates both accounts
  // again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM app_user");
    SeedResult r;
    const std::string err = seed_capturing_stderr(c.data_dir, r);
    // rfind with position 0 only matches at the start, so this checks that standard error begins
    // with the warning prefix.
    EXPECT_EQ(err.rfind("警告：", 0), 0u) << err;
    EXPECT_NE(err.find(platform::utf8_from_path(r.file)), std::string::npos) << err;
    // at(0) rather than [0], so an empty account list fails the test with an exception instead of
    // reading out of range.
    EXPECT_EQ(err.find(r.accounts.at(0).second), std::string::npos) << "password on standard error";
    EXPECT_TRUE(r.created);
    EXPECT_FALSE(r.file_written);
    // The result names the file it tried to write even when writing failed.
    EXPECT_EQ(r.file, c.data_dir / platform::path_from_utf8(kInitialPasswordFileName));
    EXPECT_EQ(r.accounts.size(), 2u);
    EXPECT_EQ(dao.count(db), 2);
  }
  // The link was not followed: the target is unchanged and the link itself is still there.
  EXPECT_EQ(read_file(victim), "original");
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
}

// Without app_setting the local-user setting cannot be stored, so the seed's transaction fails; no
// account may remain and no file may have been written.
TEST_F(SeedTest, FailedTransactionLeavesNoAccountsAndNoFile) {
  exec("DROP TABLE app_setting");
  try {
    seed_default_users(db, dir.path());
    ADD_FAILURE() << "seeding succeeded without the settings table";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "db_error");
  }
  EXPECT_EQ(dao.count(db), 0);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// Removal, a second removal of a file that is already gone, and a removal in a missing folder all
// succeed quietly.
TEST_F(SeedTest, DeletingTheFileNeverFails) {
  write_file(file(), "x");
  ::testing::internal::CaptureStderr();
  delete_initial_password_file(dir.path());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_NO_THROW(delete_initial_password_file(dir.path()));
  EXPECT_NO_THROW(delete_initial_password_file(dir / "missing"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A file that cannot be removed (here a folder with something in it stands
// at its path) stays, and nothing is said or thrown.
TEST_F(SeedTest, AFailedRemovalIsIgnoredWithoutAMessage) {
  // A non-empty folder at the file's path makes removal fail.
  std::filesystem::create_directories(file() / "inside");
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(delete_initial_password_file(dir.path()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(std::filesystem::exists(file() / "inside"));
}

}  // namespace
}  // namespace norvane
