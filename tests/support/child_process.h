// Programs run as child processes of a test, the way a calling script runs
// them: standard input from /dev/null or a file, standard output and error in files,
// the test's own environment with some variables replaced, and optionally
// another working folder.
//
// A ChildProcess still running when it is destroyed is killed (SIGKILL) and
// reaped, so a failing test leaves no program behind.
#ifndef NORVANE_TESTS_SUPPORT_CHILD_PROCESS_H_
#define NORVANE_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace norvane::testing {

struct ChildLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;      // after the program's own name
  std::filesystem::path out;          // standard output, created or truncated
  std::filesystem::path err;          // standard error, created or truncated
  std::vector<std::string> env;       // "NAME=value": replaces NAME of this process
  std::filesystem::path cwd;          // empty: this process's working folder
  std::filesystem::path in;           // standard input; empty: /dev/null
};

class ChildProcess {
 public:
  // Starts the program; spawn_error() tells whether that worked.
  explicit ChildProcess(ChildLaunch request);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // 0 once started, else the error number of posix_spawn.
  int spawn_error() const { return spawn_error_; }
  // The process id; -1 when it did not start.
  pid_t pid() const { return pid_; }
  const std::filesystem::path& out() const { return launch_.out; }
  const std::filesystem::path& err() const { return launch_.err; }

  // Waits for the end and reaps the child: its exit code, or -1 when it
  // ended by a signal or never started.
  int wait_exit();
  // Reaps the child if it has ended, without waiting; true when it had.
  bool ended();

 private:
  ChildLaunch launch_;
  pid_t pid_ = -1;
  int spawn_error_ = 0;
  bool reaped_ = false;
  int status_ = 0;  // the wait status, once reaped_
};

// The id of a process that has ended and been reaped: a pid that names no
// process of this test (until the system hands it out again).
std::int64_t reaped_pid();

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_CHILD_PROCESS_H_
