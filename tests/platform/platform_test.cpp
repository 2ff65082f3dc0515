// The OS layer: what a program started by the system may inherit from it.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

using testing::ChildProcess;
using testing::ChildLaunch;
using testing::read_file;
using testing::TempDir;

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

}  // namespace
}  // namespace norvane
