// The desktop program's Windows calls (see desktop_win32.h).
#include "platform/desktop_win32.h"

#include <windows.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <winspool.h>

#include <system_error>
#include <vector>

#include "platform/platform.h"

namespace norvane::platform {
namespace {

// ShellExecuteW reports success with a value above this.
constexpr INT_PTR kShellExecuteFailureLimit = 32;
// The environment variable is read into a buffer of this many characters.
constexpr DWORD kProfileBufferChars = MAX_PATH;
// The spooler's default printer name is asked for with this many characters.
constexpr DWORD kDefaultPrinterChars = 512;
constexpr DWORD kPrinterInfoLevel = 4;

}  // namespace

bool shell_open(const std::wstring& target, void* owner_window) {
  const HINSTANCE result = ShellExecuteW(static_cast<HWND>(owner_window), L"open", target.c_str(), nullptr,
                                         nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > kShellExecuteFailureLimit;
}

bool is_plain_directory(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

std::filesystem::path downloads_dir() {
  std::optional<std::filesystem::path> known;
  PWSTR folder = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &folder)) && folder) known.emplace(folder);
  if (folder) CoTaskMemFree(folder);
  std::optional<std::wstring> profile;
  // The variable's length with its end, or 0 when it is unset.
  const DWORD needed = GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
  if (needed > 0) {
    std::wstring value(needed, L'\0');
    const DWORD length = GetEnvironmentVariableW(L"USERPROFILE", value.data(), needed);
    value.resize(length < needed ? length : 0);
    profile = value;
  }
  std::error_code ec;
  return choose_downloads_dir(known, profile, std::filesystem::current_path(ec));
}

std::filesystem::path choose_downloads_dir(const std::optional<std::filesystem::path>& known,
                                           const std::optional<std::wstring>& profile,
                                           const std::filesystem::path& current) {
  if (known) return *known;
  if (profile && !profile->empty() && profile->size() < kProfileBufferChars) {
    return std::filesystem::path(*profile) / L"Downloads";
  }
  return current;
}

bool has_any_printer() {
  const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  DWORD needed = 0;
  DWORD count = 0;
  EnumPrintersW(flags, nullptr, kPrinterInfoLevel, nullptr, 0, &needed, &count);
  if (needed > 0) {
    std::vector<BYTE> buffer(needed);
    if (EnumPrintersW(flags, nullptr, kPrinterInfoLevel, buffer.data(), needed, &needed, &count) && count > 0) {
      return true;
    }
  }
  wchar_t name[kDefaultPrinterChars];
  DWORD length = kDefaultPrinterChars;
  return GetDefaultPrinterW(name, &length) != FALSE;
}

void* load_program_library(const std::wstring& file_name) {
  const std::filesystem::path file = program_dir() / file_name;
  return LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void* library_entry(void* library, const char* name) {
  if (!library) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace norvane::platform
