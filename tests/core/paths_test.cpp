// Install form, the default data directory with its probe, and the font
// folder. Every test steers "local application data" through LOCALAPPDATA
// into its own temporary folder.
#include "core/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/text.h"
#include "platform/platform.h"
#include "tests/support/file_mode.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;
using testing::mode_of;

using testing::ScopedEnv;

// The process id in the probe name keeps parallel test processes from sharing one probe file.
// Tests use this name to check that no probe is left behind once default_data_dir or
// ensure_dir_writable returns.
std::string probe_name() { return ".norvane-write-probe-" + std::to_string(getpid()); }

// Runs fn, which must throw "data_dir_unwritable", and returns its message.
template <typename Fn>
std::string unwritable_message(Fn fn) {
  // If fn returns normally, control falls through to ADD_FAILURE. An exception that is not an
  // AppError passes through to the test unchanged.
  try {
    fn();
  } catch (const AppError& e) {
    // A wrong code records a failure, but the message is still returned so the caller's checks can
    // print it.
    EXPECT_EQ(e.code, "data_dir_unwritable");
    return e.what();
  }
  ADD_FAILURE() << "no data_dir_unwritable";
  return {};
}

// Each test gets a fresh temporary folder, and local_ points LOCALAPPDATA at its "local" subfolder
// for the test's lifetime.
class PathsTest : public ::testing::Test {
 protected:
  fs::path local() const { return dir_ / "local"; }

  TempDir dir_;
  // dir_ is declared above local_ and so is built first. This initializer reads dir_, so swapping
  // the two members would read an unbuilt object.
  ScopedEnv local_{"LOCALAPPDATA", (dir_ / "local").string()};
};

TEST(ExeDirTest, IsTheFolderOfTheRunningProgram) {
  // On Linux the running program is found through the /proc/self/exe link, so exe_dir must equal
  // the folder of its target.
  EXPECT_EQ(exe_dir(), fs::read_symlink("/proc/self/exe").parent_path());
}

TEST_F(PathsTest, StrictlyInsideIgnoresCaseAndRefusesSelfAndPrefixes) {
  const fs::path root = dir_ / "Programs" / "Norvane";
  struct Case {
    fs::path child;
    bool inside;
  } cases[] = {
      {root / "bin", true},
      {root / "bin" / "deeper", true},
      {dir_ / "programs" / "NORVANE" / "x", true},
      {root, false},
      {dir_ / "PROGRAMS" / "norvane", false},
      {dir_ / "Programs" / "NorvaneX", false},
      {dir_ / "Programs", false},
      {root / "sub" / ".." / ".." / "Other", false},
  };
  // Case is ignored per component, but whole components must match, so a sibling whose name merely
  // starts with the root's name is outside. The root itself, in any case, is not strictly inside.
  // The ".." steps are resolved before comparing, so root/sub/../../Other lands beside the root.
  for (const auto& c : cases) EXPECT_EQ(path_strictly_inside(c.child, root), c.inside) << c.child;
}

TEST_F(PathsTest, InstallForm) {
  const fs::path root = local() / "Programs" / "Norvane";
  fs::create_directories(dir_ / "elsewhere" / "with-uninstaller");
  // An empty file is enough: only its presence makes the folder count as installed.
  write_file(dir_ / "elsewhere" / "with-uninstaller" / "unins000.exe", "");
  struct Case {
    fs::path program_dir;
    bool installed;
  } cases[] = {
      {dir_ / "elsewhere" / "with-uninstaller", true},
      {root / "bin", true},
      {local() / "programs" / "NORVANE" / "bin", true},
      {root, false},
      {local() / "PROGRAMS" / "norvane", false},
      {dir_ / "elsewhere", false},
  };
  // A folder is installed if it holds the uninstaller file or lies strictly inside <local app
  // data>/Programs/<name> in any case. The install root itself and a folder with neither stay
  // portable.
  for (const auto& c : cases) EXPECT_EQ(is_installed_form(c.program_dir), c.installed) << c.program_dir;
}

TEST_F(PathsTest, InstallFormFallsBackToXdgDataHome) {
  // An empty LOCALAPPDATA counts as unset, so XDG_DATA_HOME supplies the base. The second check
  // shows that the LOCALAPPDATA folder then no longer counts.
  ScopedEnv no_local("LOCALAPPDATA", "");
  ScopedEnv xdg("XDG_DATA_HOME", (dir_ / "xdg").string());
  EXPECT_TRUE(is_installed_form(dir_ / "xdg" / "Programs" / "Norvane" / "bin"));
  EXPECT_FALSE(is_installed_form(local() / "Programs" / "Norvane" / "bin"));
}

TEST_F(PathsTest, PortableDataDirIsBesideTheProgramAndPrivate) {
  const fs::path program = dir_ / "app";
  fs::create_directories(program);
  // Here the program is not installed: there is no uninstaller and it is not under local app data.
  // Its data folder is created beside it with mode 0700, and the local app data folder is never
  // created.
  const fs::path data = default_data_dir(program);
  EXPECT_EQ(data, program / "data");
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_FALSE(fs::exists(data / probe_name()));
  EXPECT_FALSE(fs::exists(local()));
}

TEST_F(PathsTest, InstalledDataDirIsUnderLocalAppData) {
  const fs::path program = local() / "Programs" / "Norvane" / "bin";
  fs::create_directories(program);
  // An installed program's data goes under <local>/<name>/data. Both the new data folder and its
  // parent are created owner-only, and nothing is created beside the program.
  const fs::path data = default_data_dir(program);
  EXPECT_EQ(data, local() / "Norvane" / "data");
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(local() / "Norvane"), 0700u);
  EXPECT_FALSE(fs::exists(program / "data"));
}

TEST_F(PathsTest, InstalledWithoutLocalAppDataStops) {
  // std::nullopt removes each variable rather than emptying it. With no base left, an installed
  // program gets an error instead of a data folder. The message shows the target in %LOCALAPPDATA%
  // form and names that variable as missing.
  ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  const fs::path program = dir_ / "app";
  // The uninstaller file alone makes dir_/app count as installed, even though it lies outside
  // local app data.
  write_file(program / "unins000.exe", "");
  const std::string msg = unwritable_message([&] { default_data_dir(program); });
  EXPECT_NE(msg.find("  目标目录: %LOCALAPPDATA%/Norvane/data\n"), std::string::npos) << msg;
  EXPECT_NE(msg.find("  原因: 环境变量 LOCALAPPDATA 未设置\n"), std::string::npos) << msg;
  EXPECT_NE(msg.find("  形态: 安装版（程序目录 " + platform::utf8_from_path(program) + "）"), std::string::npos) << msg;
}

TEST_F(PathsTest, EarlyDataDirIsOnlyPointedOut) {
  const fs::path program = dir_ / "app";
  write_file(program / "unins000.exe", "");
  const fs::path early = local() / "Velt" / "Norvane";
  // An older location holding devicedb.db only earns one stderr notice. The returned data folder
  // is still the new one, and the old file keeps its content.
  write_file(early / "devicedb.db", "old");
  const std::string notice = "提示：检测到早期默认数据目录 " + platform::utf8_from_path(early) +
                             " 内有 devicedb.db；本次不会自动使用。如需沿用，请加 --data-dir 指向该目录。\n";

  ::testing::internal::CaptureStderr();
  const fs::path data = default_data_dir(program);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), notice);
  EXPECT_EQ(data, local() / "Norvane" / "data");

  // Once the new data folder holds its own devicedb.db, the notice is no longer printed.
  write_file(data / "devicedb.db", "new");
  ::testing::internal::CaptureStderr();
  default_data_dir(program);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::read_file(early / "devicedb.db"), "old");
}

TEST_F(PathsTest, UnwritableDirectoryReasons) {
  const fs::path program = dir_ / "app";
  // A file in the way of a parent folder.
  write_file(dir_ / "blocked", "");
  // A file standing where a parent folder must go makes creating the directory fail. This is
  // reported as a creation failure, not a probe failure.
  std::string msg = unwritable_message([&] { ensure_dir_writable(dir_ / "blocked" / "data", false, program); });
  EXPECT_NE(msg.find("  原因: 无法创建目录："), std::string::npos) << msg;

  // A folder where the probe file should go.
  fs::create_directories(dir_ / "busy" / probe_name());
  // A directory already at the probe's name makes creating the probe file fail, even though the
  // folder itself is writable.
  msg = unwritable_message([&] { ensure_dir_writable(dir_ / "busy", false, program); });
  EXPECT_NE(msg.find("  原因: 无法创建探测文件\n"), std::string::npos) << msg;
}

TEST_F(PathsTest, ReadOnlyDirectoryKeepsNoProbe) {
  // Root passes permission checks, so the read-only folder would be writable and the test would
  // prove nothing.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const fs::path ro = dir_ / "ro";
  fs::create_directories(ro);
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  const std::string msg = unwritable_message([&] { ensure_dir_writable(ro, false, dir_ / "app"); });
  EXPECT_NE(msg.find("  原因: 无法创建探测文件\n"), std::string::npos) << msg;
  fs::permissions(ro, fs::perms::owner_all);
  // The folder is still empty: the failed probe left nothing behind.
  EXPECT_TRUE(fs::is_empty(ro));
}

TEST(DataDirMessageTest, NamesTargetReasonFormAndSources) {
  struct Case {
    bool installed;
    const char* form;
    const char* default_text;
  } cases[] = {
      {true, "安装版", "%LOCALAPPDATA%\\Norvane\\data"},
      {false, "便携版", "<exe 同级>\\data"},
  };
  for (const auto& c : cases) {
    const std::string msg =
        unwritable_message([&] { throw_data_dir_unwritable("原因X", "/t/数据", c.installed, "/p/程序"); });
    EXPECT_EQ(msg, std::string("数据目录不可用，已停止启动（不会自动改用其他目录，避免出现空台账）：\n"
                               "  目标目录: /t/数据\n"
                               "  原因: 原因X\n"
                               "  形态: ") +
                       c.form +
                       "（程序目录 /p/程序）\n"
                       "请修正该目录权限，或显式指定以下任一来源：\n"
                       "  1) 命令行 --data-dir <目录>\n"
                       "  2) 环境变量 NORVANE_DATA_DIR=<目录>\n"
                       "  3) 配置文件 norvane-server.json 的 data_dir\n"
                       "  形态默认: " +
                       c.default_text);
  }
}

class FontDirTest : public ::testing::Test {
 protected:
  // The program folder sits one level below "install", so a candidate beside it
  // (install/resources/fonts) can be tested.
  fs::path program() const { return dir_ / "install" / "bin"; }
  // Only the marker file's presence decides whether a candidate counts; its content is irrelevant.
  void put_marker(const fs::path& folder) { write_file(folder / "NotoSansSC-Regular.subset.ttf", "x"); }

  TempDir dir_;
  // The font-folder variable is removed for every test, so a value from the surrounding
  // environment cannot leak in.
  ScopedEnv no_font_env_{"NORVANE_FONT_DIR", std::nullopt};
};

TEST_F(FontDirTest, NamedFolderIsTakenUnchecked) {
  ScopedEnv named("NORVANE_FONT_DIR", (dir_ / "missing" / "..").string());
  // A named folder is returned exactly as given: not canonicalized, and not checked for existence
  // or a marker.
  EXPECT_EQ(font_dir(program()), dir_ / "missing" / "..");
}

TEST_F(FontDirTest, EmptyVariableCountsAsUnset) {
  ScopedEnv named("NORVANE_FONT_DIR", "");
  // An empty variable with no marker anywhere yields the fallback folder, which is not created.
  EXPECT_EQ(font_dir(program()), program() / "fonts");
}

TEST_F(FontDirTest, FirstCandidateHoldingTheMarkerWins) {
  fs::create_directories(program());
  put_marker(dir_ / "install" / "resources" / "fonts");
  // Canonical: the ".." step is gone.
  EXPECT_EQ(font_dir(program()), fs::weakly_canonical(dir_ / "install" / "resources" / "fonts"));

  put_marker(program() / "resources" / "fonts");
  EXPECT_EQ(font_dir(program()), fs::weakly_canonical(program() / "resources" / "fonts"));

  put_marker(program() / "fonts");
  // Priority runs program/fonts, then program/resources/fonts, then ../resources/fonts. Each
  // marker placed in a higher candidate takes over, and a found folder is returned weakly
  // canonical.
  EXPECT_EQ(font_dir(program()), fs::weakly_canonical(program() / "fonts"));
}

TEST_F(FontDirTest, NoMarkerGivesFontsBesideTheProgram) {
  fs::create_directories(program() / "fonts");  // a folder without the marker does not count
  fs::create_directories(program() / "resources" / "fonts");
  // The fallback is a plain join, not canonicalized, and is returned even though these folders
  // exist.
  EXPECT_EQ(font_dir(program()), program() / "fonts");
}

}  // namespace
}  // namespace norvane
