// The OS layer: what a program started by the system may inherit from it.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

using testing::ChildProcess;
using testing::ChildLaunch;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Enough starts that a descriptor held open for a good part of every loop
// of the busy thread is all but certain to be caught at least once.
constexpr int kStarts = 60;
// Several read chunks, so that each read keeps its file open a while.
constexpr std::size_t kChunkedFileSize = 1 << 20;

// Every descriptor the layer opens is close-on-exec: a program started while
// another thread is inside a platform call must not find that call's file
// among its own descriptors.
TEST(CloseOnExecTest, StartedProgramsInheritNoDescriptorOfTheLayer) {
  // An unreaped child, so that process_alive reads its /proc stat file.
  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  const std::string stat_file = "/proc/" + std::to_string(zombie) + "/stat";

  TempDir dir;
  const auto chunked = dir / "chunked";
  testing::write_file(chunked, std::string(kChunkedFileSize, 'x'));

  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) {
      EXPECT_FALSE(platform::process_alive(zombie));
      platform::read_file_chunks(chunked, [](const char*, std::size_t) {});
    }
  });

  std::string leaked;
  for (int i = 0; i < kStarts && leaked.empty(); ++i) {
    ChildProcess child(ChildLaunch{"/bin/sh",
                                 {"-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done; exit 0"},
                                 dir / "fds.txt",
                                 dir / "err.txt",
                                 {},
                                 {},
                                 {}});
    // The thread must be joined before the test ends, so no ASSERT here.
    if (child.spawn_error() != 0 || child.wait_exit() != 0) {
      ADD_FAILURE() << "the listing program failed: " << read_file(dir / "err.txt");
      break;
    }
    const std::string fds = read_file(dir / "fds.txt");
    for (const std::string& own : {stat_file, chunked.string()}) {
      if (fds.find(own) != std::string::npos) leaked = own;
    }
  }
  stop = true;
  busy.join();
  waitpid(zombie, nullptr, 0);
  EXPECT_EQ(leaked, "") << "a started program inherited " << leaked;
}

// The download folder as `xdg-user-dir DOWNLOAD` finds it, except that a
// folder holding the whole home (a switched-off directory) gives way to
// ~/Downloads: a save confined to it would otherwise be confined to nothing.
TEST(UserDownloadDirTest, FollowsUserDirsAndFallsBackToDownloads) {
  TempDir temp;
  const std::filesystem::path home = temp / "home";
  const std::filesystem::path config = temp / "config";
  struct Case {
    const char* name;
    const char* config_home;  // nullptr: unset
    const char* user_dirs;    // in the config folder in use; nullptr: none
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"no user-dirs.dirs", nullptr, nullptr, home / "Downloads"},
      {"under home", nullptr, "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", home / "下载"},
      {"absolute, unquoted, indented", nullptr, "  XDG_DOWNLOAD_DIR=/srv/dl\n", "/srv/dl"},
      {"escaped blank, last line wins", nullptr,
       "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/My\\ Files\"\r\n", home / "My Files"},
      {"commented out", nullptr, "# XDG_DOWNLOAD_DIR=\"$HOME/x\"\n", home / "Downloads"},
      {"switched off: the home itself", nullptr, "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home / "Downloads"},
      {"a folder holding the home", nullptr, "XDG_DOWNLOAD_DIR=\"/\"\n", home / "Downloads"},
      {"neither $HOME nor absolute", nullptr, "XDG_DOWNLOAD_DIR=\"Downloads\"\n", home / "Downloads"},
      {"in XDG_CONFIG_HOME", "config", "XDG_DOWNLOAD_DIR=\"$HOME/from-config\"\n", home / "from-config"},
      {"relative XDG_CONFIG_HOME is passed over", "relative", nullptr, home / "Downloads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(config);
    const bool own_config = c.config_home != nullptr && std::string(c.config_home) == "config";
    if (c.user_dirs) write_file((own_config ? config : home / ".config") / "user-dirs.dirs", c.user_dirs);
    ScopedEnv home_env("HOME", home.string());
    ScopedEnv config_env("XDG_CONFIG_HOME", c.config_home == nullptr ? std::nullopt
                                            : own_config              ? std::optional<std::string>(config.string())
                                                                      : std::optional<std::string>(c.config_home));
    EXPECT_EQ(platform::user_download_dir(), c.expected);
  }
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_TRUE(platform::user_download_dir().empty());
}

// Only a folder itself is one: a link to a folder, a file or nothing is not.
TEST(PlainDirectoryTest, OnlyAFolderItselfCounts) {
  TempDir temp;
  const std::filesystem::path folder = temp / "folder";
  std::filesystem::create_directories(folder);
  write_file(temp / "file", "x");
  std::filesystem::create_directory_symlink(folder, temp / "link");
  std::filesystem::create_directory_symlink(temp / "nowhere", temp / "dangling");
  const struct {
    const char* name;
    bool plain;
  } cases[] = {{"folder", true}, {"file", false}, {"link", false}, {"dangling", false}, {"missing", false}};
  for (const auto& c : cases) EXPECT_EQ(platform::is_plain_directory(temp / c.name), c.plain) << c.name;
}

}  // namespace
}  // namespace norvane
