// The Windows calls of the desktop program that are neither window, browser
// control nor COM calls: opening a folder or a web address with the system's
// program for it, telling a plain folder from a link or junction, finding
// the user's Downloads folder, asking whether a printer exists and loading
// the browser runtime's loader beside the program. Windows only; the Linux
// shell reaches the same things through its toolkit.
//
// Contract: none of these functions throws; failures give the documented
// fallback or false.
#ifndef NORVANE_PLATFORM_DESKTOP_WIN32_H_
#define NORVANE_PLATFORM_DESKTOP_WIN32_H_

#include <filesystem>
#include <optional>
#include <string>

namespace norvane::platform {

// Opens a folder or a web address the way the system opens it (ShellExecuteW
// with the verb "open", no parameters, no working folder, shown normally),
// with `owner_window` (a window handle, or null) as the owner of anything
// the system asks. False when the system reports a failure (a result of 32
// or less).
bool shell_open(const std::wstring& target, void* owner_window);

// Whether the path names an existing folder itself: not a file, not a
// symbolic link and not a junction (no reparse point).
bool is_plain_directory(const std::filesystem::path& path);

// The current user's Downloads folder: the known folder; when that fails
// %USERPROFILE%\Downloads; without that variable the current folder.
std::filesystem::path downloads_dir();

// The rule of downloads_dir over what the system answered: the known folder
// when there is one; else `profile` (the variable USERPROFILE, nullopt when
// unset) + "Downloads" when it is shorter than MAX_PATH characters, the
// buffer it is read into; else `current`.
std::filesystem::path choose_downloads_dir(const std::optional<std::filesystem::path>& known,
                                           const std::optional<std::wstring>& profile,
                                           const std::filesystem::path& current);

// Whether the system knows a printer: one or more local or connected
// printers (EnumPrintersW, level 4), or else a default printer.
bool has_any_printer();

// A library from the program's own folder, loaded by its full path
// (LoadLibraryExW, the DLLs it needs searched in that folder and the
// system's), never from anywhere else; null when it is missing or cannot be
// loaded. It stays loaded until the process ends.
void* load_program_library(const std::wstring& file_name);

// The address of an exported function of such a library; null when the
// library or the function is missing.
void* library_entry(void* library, const char* name);

}  // namespace norvane::platform

#endif  // NORVANE_PLATFORM_DESKTOP_WIN32_H_
