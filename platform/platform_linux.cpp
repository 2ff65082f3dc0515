// Linux implementation of the OS layer.
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <limits>
#include <malloc.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace norvane::platform {

namespace {

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

}  // namespace

std::filesystem::path program_file() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::filesystem::path program_dir() { return program_file().parent_path(); }

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

int64_t process_id() { return static_cast<int64_t>(getpid()); }

std::string computer_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string last_error_text() { return error_code_text(errno); }

std::string error_code_text(int code) { return "系统错误 " + std::to_string(code); }

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::filesystem::path local_app_data_dir() {
  for (const char* var : {"LOCALAPPDATA", "XDG_DATA_HOME"}) {
    auto v = get_env(var);
    if (v && !v->empty()) return std::filesystem::path(*v);
  }
  auto home = get_env("HOME");
  if (home && !home->empty()) return std::filesystem::path(*home) / ".local" / "share";
  return {};
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string utf8_from_path(const std::filesystem::path& path) { return path.native(); }

std::tm local_time(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

std::tm utc_time(std::time_t t) {
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

void* reserve_working_memory(std::size_t size) {
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  // Only advice: without large pages the block still works.
  madvise(block, size, MADV_HUGEPAGE);
  return block;
}

void release_working_memory(void* block, std::size_t size) { munmap(block, size); }

void random_bytes(void* buffer, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno_code(), "getrandom");
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto pec = create_private_dirs(dir.parent_path())) return pec;
  }
  if (mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return errno_code();
  if (!std::filesystem::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code write_private_file(const std::filesystem::path& file, const std::string& bytes) {
  return write_private_file(file, bytes, nullptr);
}

std::error_code write_private_file(const std::filesystem::path& file, const std::string& bytes, bool* opened) {
  if (opened) *opened = false;
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) return errno_code();
  if (opened) *opened = true;
  // An existing file keeps its old mode through O_TRUNC; a secret must not.
  if (fchmod(fd, kPrivateFileMode) != 0) {
    auto ec = errno_code();
    close(fd);
    return ec;
  }
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = errno_code();
      close(fd);
      return ec;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) {
    auto ec = errno_code();
    close(fd);
    return ec;
  }
  if (close(fd) != 0) return errno_code();
  return {};
}

std::error_code create_private_file(const std::filesystem::path& file) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) return errno == EEXIST ? std::error_code() : errno_code();
  if (close(fd) != 0) return errno_code();
  return {};
}

std::error_code create_new_private_file(const std::filesystem::path& file) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) return errno_code();
  // The umask may have taken bits away that a 0600 file keeps anyway; it
  // cannot have added any, so no chmod is needed.
  if (close(fd) != 0) return errno_code();
  return {};
}

std::error_code read_file_chunks(const std::filesystem::path& file,
                                 const std::function<void(const char*, std::size_t)>& sink) {
  constexpr std::size_t kChunkSize = 1 << 16;
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_code();
  // The sink may throw; the descriptor must not leak then.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  std::vector<char> buf(kChunkSize);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_code();
    }
    if (n == 0) return {};
    sink(buf.data(), static_cast<std::size_t>(n));
  }
}

std::error_code sync_dir(const std::filesystem::path& dir) {
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_code();
  std::error_code ec;
  if (fsync(fd) != 0) ec = errno_code();
  close(fd);
  return ec;
}

std::error_code sync_file(const std::filesystem::path& file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_code();
  std::error_code ec;
  if (fsync(fd) != 0) ec = errno_code();
  close(fd);
  return ec;
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return errno_code();
  return {};
}

namespace {

constexpr mode_t kOthersMask = 077;

// One byte at offset as an open-file-description lock request.
struct flock byte_lock(short type, std::int64_t offset) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = 1;
  fl.l_pid = 0;  // must be 0 for F_OFD_* requests
  return fl;
}

// A folder of ours: no link, a directory, our uid, no access for others.
bool is_own_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & kOthersMask) == 0;
}

}  // namespace

int open_lock_file(const std::filesystem::path& file, std::error_code* error) {
  int fd;
  do {
    fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (error) *error = errno_code();
    return kNoFile;
  }
  return fd;
}

bool try_lock_byte(int file, std::int64_t offset) {
  struct flock fl = byte_lock(F_WRLCK, offset);
  return fcntl(file, F_OFD_SETLK, &fl) == 0;
}

void unlock_byte(int file, std::int64_t offset) {
  struct flock fl = byte_lock(F_UNLCK, offset);
  fcntl(file, F_OFD_SETLK, &fl);
}

void rewrite_file_from(int file, std::int64_t offset, const std::string& text) {
  if (ftruncate(file, static_cast<off_t>(offset)) != 0) return;
  const char* p = text.data();
  std::size_t left = text.size();
  off_t at = static_cast<off_t>(offset);
  while (left > 0) {
    ssize_t n = pwrite(file, p, left, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  fsync(file);
}

std::string read_file_from(int file, std::int64_t offset, std::size_t max_bytes) {
  std::string out(max_bytes, '\0');
  std::size_t got = 0;
  while (got < max_bytes) {
    ssize_t n = pread(file, out.data() + got, max_bytes - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

void close_file(int file) {
  if (file != kNoFile) close(file);
}

bool file_identity(const std::filesystem::path& file, std::uint64_t* device, std::uint64_t* inode) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return false;
  *device = static_cast<std::uint64_t>(st.st_dev);
  *inode = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

namespace {

// This user's private folder for the in-use marks: $XDG_RUNTIME_DIR/norvane
// when XDG_RUNTIME_DIR is set and not empty, else /tmp/norvane-<uid>.
// Created with mode 0700 when missing, and accepted only as a real folder (no
// link) owned by this user that nobody else may read, write or enter. Empty,
// with *error set, otherwise.
std::filesystem::path user_runtime_dir(std::error_code* error) {
  std::filesystem::path dir;
  auto xdg = get_env("XDG_RUNTIME_DIR");
  if (xdg && !xdg->empty()) {
    dir = std::filesystem::path(*xdg) / "norvane";
  } else {
    dir = std::filesystem::path("/tmp") / ("norvane-" + std::to_string(geteuid()));
  }
  if (mkdir(dir.c_str(), kPrivateDirMode) == 0) {
    // The umask may have taken bits away; the folder must be usable by us.
    chmod(dir.c_str(), kPrivateDirMode);
  } else if (errno != EEXIST) {
    if (error) *error = errno_code();
    return {};
  }
  if (!is_own_private_dir(dir)) {
    if (error) *error = std::make_error_code(std::errc::permission_denied);
    return {};
  }
  return dir;
}

}  // namespace

int mark_file_in_use(std::uint64_t device, std::uint64_t inode, bool* held_elsewhere) {
  if (held_elsewhere) *held_elsewhere = false;
  std::error_code ec;
  auto dir = user_runtime_dir(&ec);
  if (dir.empty()) return kNoFile;
  const std::string name = "Norvane-Db-" + std::to_string(device) + "-" + std::to_string(inode);
  int marker = open_lock_file(dir / name, &ec);
  if (marker == kNoFile) return kNoFile;
  constexpr std::int64_t kMarkedByte = 0;
  if (!try_lock_byte(marker, kMarkedByte)) {
    close_file(marker);
    if (held_elsewhere) *held_elsewhere = true;
    return kNoFile;
  }
  return marker;
}

bool process_alive(std::int64_t pid) {
  if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0) return errno == EPERM;
  // kill also finds a zombie, which has ended and only waits for its parent.
  // Read through read_file_chunks, whose descriptor is close-on-exec: a
  // standard stream's is not, and a program started meanwhile would keep it.
  std::string line;
  auto ec = read_file_chunks("/proc/" + std::to_string(pid) + "/stat",
                             [&](const char* data, std::size_t size) { line.append(data, size); });
  if (ec || line.empty()) return true;
  // The state follows the command name, which is in parentheses and may
  // itself hold blanks and parentheses.
  auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return true;
  char state = line[close_paren + 2];
  return state != 'Z' && state != 'X';
}

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

void use_utf8_console() {}

void configure_listen_socket(int socket) {
  int flags = fcntl(socket, F_GETFD);
  if (flags >= 0) fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
  int on = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void configure_connection_socket(int socket) {
  int flags = fcntl(socket, F_GETFD);
  if (flags >= 0) fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
  int on = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void limit_allocator_arenas(int arenas) {
  // Fixed thresholds, because glibc's own move with the largest block
  // freed: after one buffer of some MiB, blocks up to 32 MiB came from the
  // arenas, and each arena but the main one kept up to twice that free at
  // its top, out of reach of malloc_trim. Blocks from kMmapThreshold up are
  // mapped and unmapped on their own; an arena keeps at most
  // kTrimThreshold free at its top.
  constexpr int kMmapThreshold = 1 << 20;
  constexpr int kTrimThreshold = 4 << 20;
  mallopt(M_ARENA_MAX, arenas);
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void release_free_memory() { malloc_trim(0); }

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return kNoDescriptorLimit;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? kNoDescriptorLimit : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::size_t resident_memory_bytes() {
  // /proc/self/statm: total and resident size in pages.
  std::string text;
  if (read_file_chunks("/proc/self/statm", [&](const char* data, std::size_t size) { text.append(data, size); })) {
    return 0;
  }
  unsigned long long total = 0;
  unsigned long long resident = 0;
  if (std::sscanf(text.c_str(), "%llu %llu", &total, &resident) != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::vector<std::string> interface_ipv4_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (entry->ifa_flags & IFF_LOOPBACK) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

namespace {

constexpr int kFirstInheritedDescriptor = 3;
constexpr auto kWaitPollInterval = std::chrono::milliseconds(10);
constexpr int kSignalledExitCode = -1;
// The desktop's opener of folders and links.
constexpr char kDesktopOpener[] = "xdg-open";
// An opener that fails (no desktop, no file manager) does so at once; one
// still running after this has handed the folder on and is left to finish.
constexpr auto kOpenerWait = std::chrono::milliseconds(2000);

// The exit code of a wait status.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : kSignalledExitCode; }

// The opener's start, wait and reaping. The opener gets standard input from
// /dev/null, shares standard output and error with this process and inherits
// no other descriptor, so it never holds a browser's connection or the lock
// file; its arguments reach it exactly as given, with no shell between.
// Starts `program` (searched on PATH when the name holds no "/"); the process
// id, or -1 with *error set when it could not start.
std::int64_t start_process(const std::string& program, const std::vector<std::string>& args,
                           std::error_code* error) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, kFirstInheritedDescriptor);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (error) *error = std::error_code(rc, std::generic_category());
    return -1;
  }
  return static_cast<std::int64_t>(pid);
}

// Waits at most `limit` for the child to end, and reaps it. Its exit code; -1
// when a signal ended it or it is no child to wait for; nothing when it still
// runs (it is then not reaped).
std::optional<int> wait_process(std::int64_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    if (done == static_cast<pid_t>(pid)) return exit_code_of(status);
    if (done < 0 && errno != EINTR) return kSignalledExitCode;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kWaitPollInterval);
  }
}

// Reaps the child whenever it ends, from a detached thread of its own.
void reap_in_background(std::int64_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool open_with_desktop(const std::string& target) {
  std::error_code ec;
  const std::int64_t pid = start_process(kDesktopOpener, {target}, &ec);
  if (pid < 0) return false;
  const std::optional<int> code = wait_process(pid, kOpenerWait);
  if (!code) {
    reap_in_background(pid);
    return true;
  }
  return *code == 0;
}

}  // namespace

bool open_folder(const std::filesystem::path& dir, void*) { return open_with_desktop(dir.string()); }

bool open_link(const std::string& url, void*) { return open_with_desktop(url); }

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

namespace {

constexpr int kEchoSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kEchoSignalCount = sizeof kEchoSignals / sizeof kEchoSignals[0];

// The terminal's settings before hide_terminal_echo, for the signal handler.
termios g_saved_terminal{};
volatile sig_atomic_t g_echo_hidden = 0;
struct sigaction g_previous_actions[kEchoSignalCount];

void restore_terminal_and_reraise(int signal_number) {
  // Only async-signal-safe calls here.
  if (g_echo_hidden) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void restore_signal_actions() {
  for (std::size_t i = 0; i < kEchoSignalCount; ++i) sigaction(kEchoSignals[i], &g_previous_actions[i], nullptr);
}

}  // namespace

bool hide_terminal_echo() {
  termios settings{};
  if (g_echo_hidden || tcgetattr(STDIN_FILENO, &settings) != 0) return false;
  g_saved_terminal = settings;
  struct sigaction action {};
  action.sa_handler = restore_terminal_and_reraise;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kEchoSignalCount; ++i) sigaction(kEchoSignals[i], &action, &g_previous_actions[i]);
  g_echo_hidden = 1;
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &settings) != 0) {
    g_echo_hidden = 0;
    restore_signal_actions();
    return false;
  }
  return true;
}

void restore_terminal_echo() {
  if (!g_echo_hidden) return;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
  g_echo_hidden = 0;
  restore_signal_actions();
}

// The download folder and the console of a relaunched program.

namespace {

constexpr char kDownloadDirKey[] = "XDG_DOWNLOAD_DIR=";
constexpr char kHomePrefix[] = "$HOME";

// Whether `folder` is `path` itself or one of its parents, lexically.
bool holds_or_is(const std::filesystem::path& folder, const std::filesystem::path& path) {
  const auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

// The folder a user-dirs.dirs value names: "$HOME", "$HOME/..." or an
// absolute path, in quotation marks or not, with backslash escapes; empty
// for anything else.
std::filesystem::path user_dir_value(std::string value, const std::filesystem::path& home) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    text.push_back(value[i]);
  }
  const std::string_view home_prefix = kHomePrefix;
  if (text.compare(0, home_prefix.size(), home_prefix) == 0) {
    const std::string rest = text.substr(home_prefix.size());
    if (rest.empty()) return home;
    if (rest.front() != '/') return {};
    return home / rest.substr(1);
  }
  if (!text.empty() && text.front() == '/') return std::filesystem::path(text);
  return {};
}

}  // namespace

std::filesystem::path user_download_dir() {
  const auto home_text = get_env("HOME");
  if (!home_text || home_text->empty() || home_text->front() != '/') return {};
  const std::filesystem::path home = *home_text;
  std::filesystem::path config = home / ".config";
  if (const auto xdg = get_env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') config = *xdg;
  std::string text;
  (void)read_file_chunks(config / "user-dirs.dirs",
                         [&](const char* data, std::size_t size) { text.append(data, size); });

  std::filesystem::path named;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line.compare(first, sizeof kDownloadDirKey - 1, kDownloadDirKey) != 0) continue;
    named = user_dir_value(line.substr(first + sizeof kDownloadDirKey - 1), home);
  }
  if (!named.empty() && !holds_or_is(named, home)) return named;
  return home / "Downloads";
}

void accept_console_interrupt() {}

}  // namespace norvane::platform
