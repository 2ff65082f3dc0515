// Named pipes in a folder where a regular file is expected, for the tests of
// code that must never open one.
//
// make_fifo makes a named pipe (mode 0600) at the path; release_fifo_readers
// opens it for writing without waiting and closes it again, which lets a
// reader blocked in opening it go on (to the end of its input), so that a
// test whose code under test wrongly opened the pipe can end and fail
// instead of hanging. Linux only.
#ifndef NORVANE_TESTS_SUPPORT_FIFO_FILE_H_
#define NORVANE_TESTS_SUPPORT_FIFO_FILE_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace norvane::testing {

inline bool make_fifo(const std::filesystem::path& path) { return mkfifo(path.c_str(), S_IRUSR | S_IWUSR) == 0; }

inline void release_fifo_readers(const std::filesystem::path& path) {
  // Fails with ENXIO when no reader waits: nothing to release then.
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_FIFO_FILE_H_
