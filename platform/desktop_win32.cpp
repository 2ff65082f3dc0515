// The desktop program's Windows calls (see desktop_win32.h); the text
// conversion lies with the rest of the OS layer in platform_win32.cpp.
#include "platform/desktop_win32.h"

#include <windows.h>
#include <winspool.h>

#include <vector>

#include "platform/platform.h"

namespace norvane::platform {
namespace {

// The environment variable is read into a buffer of this many characters.
constexpr std::size_t kProfileBufferChars = MAX_PATH;
// The spooler's default printer name is asked for with this many characters.
constexpr DWORD kDefaultPrinterChars = 512;
constexpr DWORD kPrinterInfoLevel = 4;

}  // namespace

std::filesystem::path choose_download_dir(const std::optional<std::filesystem::path>& known,
                                          const std::optional<std::wstring>& profile) {
  if (known) return *known;
  if (profile && !profile->empty() && profile->size() < kProfileBufferChars) {
    return std::filesystem::path(*profile) / L"Downloads";
  }
  return {};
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
