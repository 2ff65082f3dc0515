// Atomic JSON files: the written form, replacement, and failures that must
// keep the old target and leave no temporary file.
#include "core/json_file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/text.h"
#include "platform/platform.h"
#include "tests/support/file_mode.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;
using testing::kHasModeBits;
using testing::mode_of;

fs::path temp_of(const fs::path& target) { return fs::path(target.string() + ".tmp"); }

class JsonFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(JsonFileTest, WritesSortedIndentedUtf8WithoutFinalLineEnd) {
  const fs::path target = dir_ / "updates" / "apply-state.json";
  std::string error = "unchanged";
  ASSERT_TRUE(write_json_atomic(target, {{"state", "done"}, {"detail", ""}, {"名称", {1, "设备"}}}, &error));
  EXPECT_EQ(error, "unchanged");
  EXPECT_EQ(read_file(target),
            "{\n"
            "  \"detail\": \"\",\n"
            "  \"state\": \"done\",\n"
            "  \"名称\": [\n"
            "    1,\n"
            "    \"设备\"\n"
            "  ]\n"
            "}");
  if (kHasModeBits) {
    EXPECT_EQ(mode_of(dir_ / "updates"), 0700u);
    EXPECT_EQ(mode_of(target), 0600u);
  }
}

TEST_F(JsonFileTest, IllFormedUtf8IsReplacedNotThrown) {
  const fs::path target = dir_ / "x.json";
  ASSERT_TRUE(write_json_atomic(target, {{"k", std::string("a\xFF")}}, nullptr));
  EXPECT_EQ(read_file(target), "{\n  \"k\": \"a\xEF\xBF\xBD\"\n}");
}

TEST_F(JsonFileTest, ReplacesTargetAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "install-result.json";
  write_file(target, "old");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  ASSERT_TRUE(write_json_replace(target, {{"ok", true}}));
  EXPECT_EQ(read_file(target), "{\n  \"ok\": true\n}");
  if (kHasModeBits) {
    EXPECT_EQ(mode_of(target), 0600u);
  }
  EXPECT_FALSE(fs::exists(temp_of(target)));

  ASSERT_TRUE(write_json_atomic(target, {{"ok", false}}, nullptr));
  EXPECT_EQ(read_file(target), "{\n  \"ok\": false\n}");
  EXPECT_FALSE(fs::exists(temp_of(target)));
}

TEST_F(JsonFileTest, FailedRenameKeepsOldTargetAndRemovesTemporary) {
  // A non-empty folder cannot be replaced by a file.
  const fs::path target = dir_ / "app-started.marker";
  write_file(target / "keep", "old");
  std::string error;
  EXPECT_FALSE(write_json_atomic(target, {{"v", 1}}, &error));
  EXPECT_EQ(error.rfind("无法替换 " + platform::utf8_from_path(target) + "：", 0), 0u) << error;
  EXPECT_GT(error.size(), ("无法替换 " + platform::utf8_from_path(target) + "：").size()) << "no system text";
  EXPECT_EQ(read_file(target / "keep"), "old");
  EXPECT_FALSE(fs::exists(temp_of(target)));
  EXPECT_FALSE(write_json_replace(target, {{"v", 1}}));
  EXPECT_FALSE(fs::exists(temp_of(target)));
}

TEST_F(JsonFileTest, UnopenableTemporaryKeepsTarget) {
  const fs::path target = dir_ / "state.json";
  write_file(target, "old");
  fs::create_directories(temp_of(target));
  std::string error;
  EXPECT_FALSE(write_json_atomic(target, {{"v", 1}}, &error));
  EXPECT_EQ(error, "无法写入 " + platform::utf8_from_path(temp_of(target)));
  EXPECT_EQ(read_file(target), "old");
  EXPECT_FALSE(write_json_replace(target, {{"v", 1}}));
  EXPECT_EQ(read_file(target), "old");
}

TEST_F(JsonFileTest, SymbolicLinkAtTemporaryNameIsNotFollowed) {
  const fs::path target = dir_ / "sessions.json";
  const fs::path victim = dir_ / "victim";
  write_file(victim, "precious");
  std::error_code link_error;
  fs::create_symlink(victim, temp_of(target), link_error);
  // Wine makes no symbolic links; Windows makes them only with a privilege.
  if (link_error) GTEST_SKIP() << "no symbolic link can be made here: " << link_error.message();
  std::string error;
  EXPECT_FALSE(write_file_atomic(target, "[]", &error));
  EXPECT_EQ(error, "无法写入 " + platform::utf8_from_path(temp_of(target)));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(JsonFileTest, ReaderNeverSeesAPartialFile) {
  const fs::path target = dir_ / "state.json";
  const std::string big(64 * 1024, 'x');
  ASSERT_TRUE(write_json_atomic(target, {{"n", 0}, {"pad", big}}, nullptr));
  std::atomic<bool> done{false};
  std::atomic<int> failed_writes{0};
  std::thread writer([&] {
    for (int i = 1; i <= 50; ++i) {
      if (!write_json_atomic(target, {{"n", i}, {"pad", big}}, nullptr)) ++failed_writes;
    }
    done = true;
  });
  int reads = 0;
  bool partial = false;
  while (!partial && (!done || reads == 0)) {
    std::ifstream in(target, std::ios::binary);
#ifdef _WIN32
    // While the move replaces the target it holds it for deletion, and a
    // reader without delete sharing (a standard stream) cannot open it then:
    // that is no read, not a partial one.
    if (!in) continue;
#endif
    std::ostringstream text;
    text << in.rdbuf();
    const auto j = nlohmann::json::parse(text.str(), nullptr, false);
    partial = j.is_discarded() || !j.contains("pad") || j["pad"] != big;
    ++reads;
  }
  writer.join();
  EXPECT_FALSE(partial) << "partial content after " << reads << " reads";
#ifndef _WIN32
  // On Windows a replacement fails while a reader holds the target open
  // without delete sharing, as a standard stream does; only Linux always
  // replaces.
  EXPECT_EQ(failed_writes, 0);
#endif
}

}  // namespace
}  // namespace norvane
