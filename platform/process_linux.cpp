// Linux implementation of the program starts, waits and file moves of the
// update chain.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

// The environment the children inherit: posix_spawnp passes this process's own environment through
// unchanged.
extern char** environ;

namespace norvane::platform {

namespace {

// Descriptors from this number up are closed in each child, so only standard input, output and
// error (0, 1 and 2) pass to it.
constexpr int kFirstClosedDescriptor = 3;
// Read, write and execute for the owner, and no bits at all for group or others.
constexpr mode_t kOwnerAll = 0700;

// posix_spawn with its file actions and attributes, released on every path.
class Spawner {
 public:
  // With own_session the child becomes the leader of a new session, so it is not in this process's
  // session or process group.
  explicit Spawner(bool own_session) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_addclosefrom_np(&actions_, kFirstClosedDescriptor);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_session) flags |= POSIX_SPAWN_SETSID;
    // The child starts with no blocked signals and default handlers (the
    // server ignores SIGPIPE; curl and an installer must not inherit that).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~Spawner() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // 0 with the child's id, or the errno of the failed start.
  int spawn(const std::vector<std::string>& args, const std::filesystem::path& cwd, pid_t* pid) {
    if (args.empty()) return EINVAL;
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions_, cwd.c_str());
    std::vector<char*> argv;
    // The pointers point into args, which must outlive the call; the const_cast only fits the
    // char* const[] that posix_spawnp takes.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // posix_spawnp searches PATH when argv[0] holds no slash, and returns the error number rather
    // than setting errno.
    return posix_spawnp(pid, argv[0], &actions_, &attr_, argv.data(), environ);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

// On a failed start, started stays false and error holds the errno. exit_code is set only when the
// child exited normally. A child killed by a signal, or a waitpid failure other than EINTR,
// returns started true with exit_code left as ProgramRun sets it.
ProgramRun run_program_and_wait(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  ProgramRun run;
  pid_t pid = -1;
  Spawner spawner(false);
  run.error = spawner.spawn(args, cwd, &pid);
  if (run.error != 0) return run;
  run.started = true;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return run;
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

// The child is neither waited for nor reaped here; pid may be null when the caller does not need
// the id.
int start_detached_program(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           std::int64_t* pid) {
  pid_t child = -1;
  Spawner spawner(true);
  const int error = spawner.spawn(args, cwd, &child);
  if (error == 0 && pid) *pid = child;
  return error;
}

// A pidfd becomes readable once the process ends. A pid that names no process makes pidfd_open
// fail, and that returns false, as does a timeout; a negative timeout_ms waits without limit.
bool wait_for_process_end(std::int64_t pid, int timeout_ms) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int ready;
  // Each retry after EINTR starts the full timeout again.
  do {
    ready = poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  close(fd);
  return ready > 0;
}

// /proc/self/cmdline holds the arguments, each followed by a NUL. For "prog\0-a\0" (8 bytes): the
// first NUL at 4 gives "prog" and start becomes 5; the next NUL at 7 gives "-a" and start becomes
// 8, which ends the loop. A failed read leaves the text empty and yields no arguments.
std::vector<std::string> own_arguments() {
  std::string all;
  (void)read_file_chunks("/proc/self/cmdline", [&](const char* data, std::size_t size) { all.append(data, size); });
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  // Drops argv[0], the program's own name, leaving only its arguments.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // With RENAME_NOREPLACE, an existing target makes the rename fail with EEXIST instead of
  // replacing it, in one step with no gap between check and move.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::error_code(errno, std::generic_category());
  }
  return {};
}

bool path_taken(const std::filesystem::path& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling symlink still counts as taken.
  return lstat(path.c_str(), &info) == 0;
}

bool is_plain_directory(const std::filesystem::path& path) {
  struct stat info {};
  // A symlink to a directory is not a plain directory here, because lstat reports the link itself.
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::error_code make_owner_executable(const std::filesystem::path& file) {
  // Sets the mode to exactly 0700, clearing any group and other bits the file had.
  if (chmod(file.c_str(), kOwnerAll) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

// Linux programs carry no version resource.
std::string program_version_resource(const std::filesystem::path&) { return {}; }

}  // namespace norvane::platform
