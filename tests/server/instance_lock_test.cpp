// The instance lock file and the database's in-use marker, held twice in one
// process the way two servers would hold them.
#include "server/instance_lock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/text.h"
#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using norvane::testing::read_file;
using norvane::testing::TempDir;
using norvane::testing::write_file;

class InstanceLockTest : public ::testing::Test {
 protected:
  // Points XDG_RUNTIME_DIR at an owner-only folder inside the temp dir, which is where the
  // database marker is expected later.
  void SetUp() override {
    fs::create_directories(temp / "run");
    fs::permissions(temp / "run", fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (temp / "run").c_str(), 1);
  }

  TempDir temp;
};

TEST_F(InstanceLockTest, ASecondHolderIsRefusedWithTheHoldersText) {
  std::string message;
  bool in_use = true;
  // in_use starts out true, so the test can see a successful acquire set it back to false.
  auto first = acquire_instance_lock(temp / "data", &message, &in_use);
  ASSERT_TRUE(first);
  EXPECT_TRUE(message.empty());
  EXPECT_FALSE(in_use);
  EXPECT_EQ(first->path, fs::canonical(temp / "data") / "norvane.lock");
  // Appends the listening address to the lock text; the refusal message below must show this
  // rewritten text.
  rewrite_lock_content(*first, first->content + "，监听 127.0.0.1:18080");

  // A second acquire fails even from the same process, and in_use tells the caller the folder is
  // held rather than unusable.
  auto second = acquire_instance_lock(temp / "data", &message, &in_use);
  EXPECT_FALSE(second);
  EXPECT_TRUE(in_use);
  const std::string dir = platform::utf8_from_path(fs::canonical(temp / "data"));
  EXPECT_EQ(message, "数据目录已被另一个 Norvane 进程占用：" + dir + "\n占用者: " + first->content +
                         "\n如果确认没有其他实例，请先结束该进程；不要删除 devicedb.db 或 -wal/-shm。");
  // The lock text begins with the current process id.
  EXPECT_EQ(first->content.rfind("PID " + std::to_string(platform::process_id()) + "，启动于 ", 0), 0u);

  release_instance_lock(*first);
  // Once released, the folder can be taken again, and a null message pointer is accepted.
  EXPECT_TRUE(acquire_instance_lock(temp / "data", nullptr));
}

TEST_F(InstanceLockTest, ALinkedPathMeetsTheSameLockAndTheMessageNamesTheRealFolder) {
  auto first = acquire_instance_lock(temp / "real", nullptr);
  ASSERT_TRUE(first);
  fs::create_directory_symlink(temp / "real", temp / "alias");
  std::string message;
  // "alias/." resolves through the symlink to the same canonical folder, so the same lock file is
  // met and the message names "real".
  EXPECT_FALSE(acquire_instance_lock(temp / "alias" / "." , &message));
  EXPECT_NE(message.find("占用：" + platform::utf8_from_path(fs::canonical(temp / "real")) + "\n"), std::string::npos) << message;
}

TEST_F(InstanceLockTest, ALeftoverFileIsTakenAndItsTextReplacedFromByteOne) {
  write_file(temp / "data" / "norvane.lock", "QPID 1，启动于 很久以前的一段很长很长的文字");
  auto lock = acquire_instance_lock(temp / "data", nullptr);
  ASSERT_TRUE(lock);
  // The first byte of the old file stays. The new text is written from offset 1, and the rest of
  // the old, longer text is cut off.
  EXPECT_EQ(read_file(temp / "data" / "norvane.lock"), "Q" + lock->content);

  rewrite_lock_content(*lock, "x");
  EXPECT_EQ(read_file(temp / "data" / "norvane.lock"), "Qx");
  // Dropping the lock object leaves the file with its last text.
  lock.reset();
  // The file stays with its last text.
  EXPECT_EQ(read_file(temp / "data" / "norvane.lock"), "Qx");
}

TEST_F(InstanceLockTest, AHolderWithoutTextIsNamedUnknown) {
  fs::create_directories(temp / "data");
  std::error_code ec;
  // This holder locks byte 0 but writes nothing, so the lock file has no text to quote.
  int holder = platform::open_lock_file(temp / "data" / "norvane.lock", &ec);
  ASSERT_NE(holder, platform::kNoFile);
  ASSERT_TRUE(platform::try_lock_byte(holder, 0));
  std::string message;
  EXPECT_FALSE(acquire_instance_lock(temp / "data", &message));
  EXPECT_NE(message.find("\n占用者: 未知（锁文件无内容）\n"), std::string::npos) << message;
  platform::close_file(holder);
}

TEST_F(InstanceLockTest, UnusableDirectoryAndFileAreReported) {
  write_file(temp / "plain-file", "x");
  std::string message;
  // The parent is a plain file, so the data folder cannot be created. The message shows the path
  // as given, since it cannot be made canonical.
  EXPECT_FALSE(acquire_instance_lock(temp / "plain-file" / "data", &message));
  EXPECT_EQ(message.rfind("无法创建数据目录: " + platform::utf8_from_path(temp / "plain-file" / "data") + "（", 0), 0u) << message;

  // Not in use: the folder cannot be written.
  fs::create_directories(temp / "data" / "norvane.lock");
  bool in_use = true;
  EXPECT_FALSE(acquire_instance_lock(temp / "data", &message, &in_use));
  EXPECT_FALSE(in_use);
  const std::string dir = platform::utf8_from_path(fs::canonical(temp / "data"));
  EXPECT_EQ(message, "数据目录无法写入：" + dir + "（无法创建实例锁文件 " + dir + "/norvane.lock：" +
                         std::make_error_code(std::errc::is_a_directory).message() +
                         "）\n请检查该文件夹的权限和所在磁盘，或用 --data-dir 指定一个可写的目录。");
}

TEST_F(InstanceLockTest, TheDatabaseMarkerCatchesASecondPathToOneFile) {
  // Two different data folders let both instance locks succeed; only the database marker can
  // notice that "alias" and "real" reach the same file.
  write_file(temp / "real" / "devicedb.db", "");
  fs::create_directory_symlink(temp / "real", temp / "alias");
  auto first = acquire_instance_lock(temp / "one", nullptr);
  auto second = acquire_instance_lock(temp / "two", nullptr);
  ASSERT_TRUE(first && second);

  std::string message;
  EXPECT_TRUE(claim_db_mutex(*first, temp / "real" / "devicedb.db", &message));
  EXPECT_NE(first->db_mutex, platform::kNoFile);
  EXPECT_FALSE(claim_db_mutex(*second, temp / "alias" / "devicedb.db", &message));
  EXPECT_EQ(message, "数据库文件已被另一个 Norvane 进程以另一个路径打开：" + platform::utf8_from_path(temp / "alias" / "devicedb.db") +
                         "\n请确认只有一个 server 在写这个库；不要同时用两个 --data-dir 指向同一份 devicedb.db。");
  // A failed claim leaves db_mutex unset.
  EXPECT_EQ(second->db_mutex, platform::kNoFile);

  // The marker lives in the private run-time folder, never beside the database.
  EXPECT_TRUE(fs::exists(temp / "run" / "norvane"));
  EXPECT_FALSE(fs::exists(temp / "real" / "norvane.lock"));

  // Releasing the first lock frees its marker, so the second holder can now claim the database.
  release_instance_lock(*first);
  EXPECT_TRUE(claim_db_mutex(*second, temp / "alias" / "devicedb.db", nullptr));
}

TEST_F(InstanceLockTest, AMissingDatabaseOrRunTimeFolderHoldsNoMarkerButPasses) {
  auto lock = acquire_instance_lock(temp / "data", nullptr);
  ASSERT_TRUE(lock);
  // No database file exists yet, so the claim passes without holding a marker.
  EXPECT_TRUE(claim_db_mutex(*lock, temp / "data" / "devicedb.db", nullptr));
  EXPECT_EQ(lock->db_mutex, platform::kNoFile);

  // A run-time folder open to others is not ours to use.
  write_file(temp / "data" / "devicedb.db", "");
  fs::create_directories(temp / "open" / "norvane");
  // Permissions open to all make the run-time folder unusable for the marker; the claim still
  // passes but holds none.
  fs::permissions(temp / "open" / "norvane", fs::perms::all);
  setenv("XDG_RUNTIME_DIR", (temp / "open").c_str(), 1);
  EXPECT_TRUE(claim_db_mutex(*lock, temp / "data" / "devicedb.db", nullptr));
  EXPECT_EQ(lock->db_mutex, platform::kNoFile);
}

TEST(DisplayPathTest, DropsExtendedLengthPrefixes) {
  EXPECT_EQ(display_path("\\\\?\\C:\\data"), "C:\\data");
  EXPECT_EQ(display_path("\\\\?\\UNC\\server\\share\\data"), "\\\\server\\share\\data");
  EXPECT_EQ(display_path("/srv/norvane/data"), "/srv/norvane/data");
}

}  // namespace
}  // namespace norvane
