// The operating-system layer: every call the system makes to the OS goes
// through these functions, so that another implementation (Win32) can sit
// beside the Linux one without touching the callers.
//
// Contract: functions report failure through their result (an empty text, a
// false, an error_code) unless stated; none of them prints. Every file
// descriptor this layer opens is close-on-exec.
#ifndef NORVANE_PLATFORM_PLATFORM_H_
#define NORVANE_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace norvane::platform {

// The running program's file and its folder.
std::filesystem::path program_file();
std::filesystem::path program_dir();

// The host name, "" on failure.
std::string computer_name();

// The calling thread's last OS error number and its text.
int last_error_code();

// An environment variable; nullopt when unset.
std::optional<std::string> get_env(const std::string& name);

// The folder for per-user application data: $LOCALAPPDATA when set and not
// empty, else $XDG_DATA_HOME, else $HOME/.local/share. Empty when none is known.
std::filesystem::path local_app_data_dir();

// Broken-down local and UTC time of a time_t.
std::tm local_time(std::time_t t);
std::tm utc_time(std::time_t t);

// Fills the buffer from the system's random device (getrandom); throws
// std::system_error when the device fails.
void random_bytes(void* buffer, std::size_t size);

// Creates a folder (and missing parents) with mode 0700 for the new ones.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Writes a whole file with mode 0600, refusing to follow a symbolic link at
// the target. Existing files are truncated. Returns the error of open, write,
// fsync or close.
std::error_code write_private_file(const std::filesystem::path& file, const std::string& bytes);

// Flushes a folder's entries to disk (after a rename inside it).
std::error_code sync_dir(const std::filesystem::path& dir);

}  // namespace norvane::platform

#endif  // NORVANE_PLATFORM_PLATFORM_H_
