// Child processes for tests: posix_spawn with the standard streams in files.
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

extern char** environ;

namespace norvane::testing {

namespace {

constexpr mode_t kOutputFileMode = 0600;

// The exit code of a wait status; -1 when the child did not exit normally.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(ChildLaunch request) : launch_(std::move(request)) {
  std::vector<std::string> argv_text = {launch_.program.string()};
  argv_text.insert(argv_text.end(), launch_.args.begin(), launch_.args.end());
  std::vector<char*> argv = pointers(argv_text);

  // The replacements first, then every variable of ours they do not name.
  std::vector<std::string> env_text = launch_.env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& own : launch_.env) {
      const std::string name = own.substr(0, own.find('=') + 1);
      if (entry.rfind(name, 0) == 0) replaced = true;
    }
    if (!replaced) env_text.push_back(entry);
  }
  std::vector<char*> envp = pointers(env_text);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const char* input = launch_.in.empty() ? "/dev/null" : launch_.in.c_str();
  posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, launch_.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kOutputFileMode);
  posix_spawn_file_actions_addopen(&actions, 2, launch_.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kOutputFileMode);
  // After the opens, so that relative output paths are the test's own.
  if (!launch_.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch_.cwd.c_str());
  spawn_error_ = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error_ != 0) pid_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int ChildProcess::wait_exit() {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
  return exit_code(status_);
}

bool ChildProcess::ended() {
  if (pid_ <= 0 || reaped_) return true;
  if (waitpid(pid_, &status_, WNOHANG) != pid_) return false;
  reaped_ = true;
  return true;
}

std::int64_t reaped_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

}  // namespace norvane::testing
