// Linux implementation of the OS layer.
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string computer_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

int last_error_code() { return errno; }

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
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) return errno_code();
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

std::error_code sync_dir(const std::filesystem::path& dir) {
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_code();
  std::error_code ec;
  if (fsync(fd) != 0) ec = errno_code();
  close(fd);
  return ec;
}

}  // namespace norvane::platform
