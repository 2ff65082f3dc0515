// The Windows calls of the desktop program that the Linux program reaches
// through its toolkit instead, and the text conversion of every Windows
// call: UTF-8 to and from UTF-16, the rule of the Downloads folder over what
// the system answered, whether a printer exists, and the browser runtime's
// loader taken from beside the program. Windows only.
//
// Contract: none of these functions throws; failures give the documented
// fallback, an empty result or false.
#ifndef NORVANE_PLATFORM_DESKTOP_WIN32_H_
#define NORVANE_PLATFORM_DESKTOP_WIN32_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::platform {

// Text for a Windows call and back, through the system's UTF-8 code-page
// conversion (the one of path_from_utf8 and utf8_from_path): ill-formed
// input becomes U+FFFD; empty for empty input or a failed conversion.
std::wstring wide_from_utf8(std::string_view text);
std::string utf8_from_wide(std::wstring_view text);

// The rule of user_download_dir over what the system answered: the known
// folder when there is one; else `profile` (the variable USERPROFILE,
// nullopt when unset) + "Downloads" when it is not empty and shorter than
// MAX_PATH characters, the buffer the desktop program reads it into; else
// empty.
std::filesystem::path choose_download_dir(const std::optional<std::filesystem::path>& known,
                                          const std::optional<std::wstring>& profile);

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
