// Win32 implementation of the OS layer (the Windows build of the programs).
//
// Text crosses into Windows as UTF-16 and back through the system's UTF-8
// code-page conversion; paths are std::filesystem::path values built from
// UTF-16. The int handles of platform.h hold Win32 HANDLE values: Windows
// keeps only the low 32 bits of a handle significant, so a handle survives
// the trip through an int and back by sign extension, and
// INVALID_HANDLE_VALUE meets kNoFile.
//
// Windows forms of the Linux decisions: the folders and files made here keep
// the access rights they inherit from the user's profile (no mode bits);
// byte-range locks are LockFileEx locks, which belong to the file handle like
// an open-file-description lock; a database file is marked in use by the
// named mutex "Local\Norvane-Db-<volume serial>-<file index>"; a listening
// socket is exclusive (SO_EXCLUSIVEADDRUSE), never SO_REUSEADDR, which on
// Windows would let a second server take the port.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <iphlpapi.h>
#include <psapi.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdlib>
#include <malloc.h>
#include <cwchar>
#include <limits>

#include "platform/desktop_win32.h"
#include "platform/platform.h"

namespace norvane::platform {

namespace {

constexpr DWORD kModuleNameUnits = 260;
constexpr DWORD kComputerNameUnits = 256;
constexpr DWORD kMaxIoChunk = 1 << 20;
constexpr std::size_t kReadChunkSize = 1 << 16;
constexpr ULONG kMaxRandomDraw = std::numeric_limits<ULONG>::max();
constexpr wchar_t kDbMarkerPrefix[] = L"Local\\Norvane-Db-";
// The first size asked of the adapter list; it grows once to what the
// system reports when that is too small.
constexpr ULONG kAdapterBufferBytes = 16384;

std::error_code win32_code(DWORD code) { return std::error_code(static_cast<int>(code), std::system_category()); }
std::error_code last_code() { return win32_code(GetLastError()); }

}  // namespace

std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string utf8_from_wide(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

HANDLE as_handle(int file) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(file)); }
int as_int(HANDLE handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle)); }

// Closes a handle when the scope ends, also when a sink throws.
struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() {
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
  }
};

// An OVERLAPPED that names a file offset for a synchronous handle.
OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

bool is_reparse_point(const std::filesystem::path& file) {
  DWORD attributes = GetFileAttributesW(file.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Writes everything from the handle's current position; false on failure.
bool write_all(HANDLE handle, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD chunk = size > kMaxIoChunk ? kMaxIoChunk : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

}  // namespace

std::filesystem::path program_file() {
  std::wstring buffer(kModuleNameUnits, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A name that fills the buffer may have been cut.
    if (n < buffer.size() - 1) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path program_dir() { return program_file().parent_path(); }

std::vector<std::string> program_arguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return out;
  for (int i = 1; i < count; ++i) out.push_back(utf8_from_wide(wide[i]));
  LocalFree(wide);
  return out;
}

int64_t process_id() { return static_cast<int64_t>(GetCurrentProcessId()); }

std::string computer_name() {
  wchar_t buffer[kComputerNameUnits] = {};
  DWORD size = kComputerNameUnits;
  if (!GetComputerNameW(buffer, &size)) return {};
  return utf8_from_wide(std::wstring_view(buffer, size));
}

std::string last_error_text() { return error_code_text(static_cast<int>(GetLastError())); }

std::string error_code_text(int code) { return "Win32 错误 " + std::to_string(static_cast<unsigned long>(code)); }

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wide_name = wide_from_utf8(name);
  DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (needed == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(needed, L'\0');
  DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
  value.resize(n < needed ? n : 0);
  return utf8_from_wide(value);
}

std::filesystem::path local_app_data_dir() {
  auto named = get_env("LOCALAPPDATA");
  if (named && !named->empty()) return path_from_utf8(*named);
  PWSTR known = nullptr;
  std::filesystem::path result;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known))) result = std::filesystem::path(known);
  CoTaskMemFree(known);
  return result;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  return std::filesystem::path(wide_from_utf8(text));
}

std::string utf8_from_path(const std::filesystem::path& path) { return utf8_from_wide(path.native()); }

std::tm local_time(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

std::tm utc_time(std::time_t t) {
  std::tm out{};
  gmtime_s(&out, &t);
  return out;
}

void random_bytes(void* buffer, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ULONG chunk = size > kMaxRandomDraw ? kMaxRandomDraw : static_cast<ULONG>(size);
    NTSTATUS status = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      throw std::system_error(std::make_error_code(std::errc::io_error), "BCryptGenRandom");
    }
    p += chunk;
    size -= chunk;
  }
}

// Large pages need a privilege that ordinary accounts lack on Windows, so the
// block is made of ordinary pages, which VirtualAlloc hands out zeroed.
void* reserve_working_memory(std::size_t size) {
  return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void release_working_memory(void* block, std::size_t) {
  if (block) VirtualFree(block, 0, MEM_RELEASE);
}

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto pec = create_private_dirs(dir.parent_path())) return pec;
  }
  if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return last_code();
  if (!std::filesystem::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code write_private_file(const std::filesystem::path& file, const std::string& bytes) {
  return write_private_file(file, bytes, nullptr);
}

std::error_code write_private_file(const std::filesystem::path& file, const std::string& bytes, bool* opened) {
  if (opened) *opened = false;
  if (is_reparse_point(file)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_code();
  if (opened) *opened = true;
  if (!write_all(handle, bytes.data(), bytes.size()) || !FlushFileBuffers(handle)) {
    auto ec = last_code();
    CloseHandle(handle);
    return ec;
  }
  if (!CloseHandle(handle)) return last_code();
  return {};
}

std::error_code create_private_file(const std::filesystem::path& file) {
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? std::error_code() : win32_code(code);
  }
  if (!CloseHandle(handle)) return last_code();
  return {};
}

std::error_code create_new_private_file(const std::filesystem::path& file) {
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return std::make_error_code(std::errc::file_exists);
    return win32_code(code);
  }
  if (!CloseHandle(handle)) return last_code();
  return {};
}

std::error_code read_file_chunks(const std::filesystem::path& file,
                                 const std::function<void(const char*, std::size_t)>& sink) {
  DWORD attributes = GetFileAttributesW(file.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::make_error_code(std::errc::is_a_directory);
  }
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_code();
  HandleCloser closer{handle};
  std::vector<char> buf(kReadChunkSize);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(handle, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) return last_code();
    if (got == 0) return {};
    sink(buf.data(), got);
  }
}

// Windows cannot flush a folder; replace_file's write-through move is what
// makes the new entry durable.
std::error_code sync_dir(const std::filesystem::path&) { return {}; }

std::error_code sync_file(const std::filesystem::path& file) {
  // FlushFileBuffers needs a handle opened for writing.
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_code();
  std::error_code ec;
  if (!FlushFileBuffers(handle)) ec = last_code();
  CloseHandle(handle);
  return ec;
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return last_code();
  return {};
}

int open_lock_file(const std::filesystem::path& file, std::error_code* error) {
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (error) *error = last_code();
    return kNoFile;
  }
  return as_int(handle);
}

bool try_lock_byte(int file, std::int64_t offset) {
  OVERLAPPED ov = at_offset(static_cast<std::uint64_t>(offset));
  return LockFileEx(as_handle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov) != 0;
}

void unlock_byte(int file, std::int64_t offset) {
  OVERLAPPED ov = at_offset(static_cast<std::uint64_t>(offset));
  UnlockFileEx(as_handle(file), 0, 1, 0, &ov);
}

void rewrite_file_from(int file, std::int64_t offset, const std::string& text) {
  HANDLE handle = as_handle(file);
  LARGE_INTEGER at{};
  at.QuadPart = offset;
  if (!SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) return;
  if (!write_all(handle, text.data(), text.size())) return;
  FlushFileBuffers(handle);
}

std::string read_file_from(int file, std::int64_t offset, std::size_t max_bytes) {
  std::string out(max_bytes, '\0');
  std::size_t got = 0;
  while (got < max_bytes) {
    OVERLAPPED ov = at_offset(static_cast<std::uint64_t>(offset) + got);
    DWORD n = 0;
    DWORD want = max_bytes - got > kMaxIoChunk ? kMaxIoChunk : static_cast<DWORD>(max_bytes - got);
    if (!ReadFile(as_handle(file), out.data() + got, want, &n, &ov) || n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

void close_file(int file) {
  if (file != kNoFile) CloseHandle(as_handle(file));
}

bool file_identity(const std::filesystem::path& file, std::uint64_t* device, std::uint64_t* inode) {
  HANDLE handle = CreateFileW(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  HandleCloser closer{handle};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return false;
  *device = info.dwVolumeSerialNumber;
  *inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) + info.nFileIndexLow;
  return true;
}

int mark_file_in_use(std::uint64_t device, std::uint64_t inode, bool* held_elsewhere) {
  if (held_elsewhere) *held_elsewhere = false;
  const std::wstring name =
      kDbMarkerPrefix + std::to_wstring(static_cast<std::uint32_t>(device)) + L"-" + std::to_wstring(inode);
  // Never waited for: its existence in the session's namespace is the mark.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) return kNoFile;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    if (held_elsewhere) *held_elsewhere = true;
    return kNoFile;
  }
  return as_int(mutex);
}

bool process_alive(std::int64_t pid) {
  if (pid < 1 || pid > std::numeric_limits<DWORD>::max()) return false;
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  HandleCloser closer{process};
  return WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

// Windows has no SIGPIPE: a send on a closed connection fails with an error.
void ignore_broken_pipe() {}

void use_utf8_console() { SetConsoleOutputCP(CP_UTF8); }

void configure_listen_socket(int socket) {
  const auto sock = static_cast<SOCKET>(static_cast<intptr_t>(socket));
  SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
  BOOL on = TRUE;
  setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

void configure_connection_socket(int socket) {
  const auto sock = static_cast<SOCKET>(static_cast<intptr_t>(socket));
  SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
  BOOL on = TRUE;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// The Windows heap has no per-thread arenas to bound.
void limit_allocator_arenas(int) {}

std::size_t resident_memory_bytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

// The C runtime hands the free blocks of its heap back to the system.
void release_free_memory() { _heapmin(); }

std::uint64_t raise_descriptor_limit() { return kNoDescriptorLimit; }

std::vector<std::string> interface_ipv4_addresses() {
  std::vector<std::string> out;
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = kAdapterBufferBytes;
  std::vector<unsigned char> buffer(size);
  auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  ULONG rc = GetAdaptersAddresses(AF_INET, kFlags, nullptr, adapters, &size);
  if (rc == ERROR_BUFFER_OVERFLOW) {
    buffer.resize(size);
    adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    rc = GetAdaptersAddresses(AF_INET, kFlags, nullptr, adapters, &size);
  }
  if (rc != NO_ERROR) return out;
  for (const IP_ADAPTER_ADDRESSES* adapter = adapters; adapter; adapter = adapter->Next) {
    // Whether the adapter is up is not looked at, as on Linux.
    if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (const IP_ADAPTER_UNICAST_ADDRESS* address = adapter->FirstUnicastAddress; address;
         address = address->Next) {
      const SOCKADDR* raw = address->Address.lpSockaddr;
      if (!raw || raw->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(raw);
      char text[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
    }
  }
  return out;
}

namespace {

// The command line of an argument list, the program first.
std::wstring command_line(const std::vector<std::string>& args) {
  std::wstring command;
  for (const auto& arg : args) {
    if (!command.empty()) command += L' ';
    const std::wstring wide = wide_from_utf8(arg);
    const std::u16string quoted = quote_command_line_arg(std::u16string(wide.begin(), wide.end()));
    command.append(quoted.begin(), quoted.end());
  }
  return command;
}

// Starts a command line with the creation flags given, with `input` as its
// standard input and this process's standard output and error. Only those
// handles pass to the child, whatever else of this process is inheritable
// (accepted sockets, the lock file). 0 with *child filled, or the Win32
// error code of the failed start.
DWORD launch(std::wstring command, const std::filesystem::path& cwd, HANDLE input, DWORD flags,
             PROCESS_INFORMATION* child) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE error_output = GetStdHandle(STD_ERROR_HANDLE);
  // The list may name a handle once only: output and error are often the
  // same console.
  std::vector<HANDLE> passed;
  for (HANDLE h : {input, output, error_output}) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    if (std::find(passed.begin(), passed.end(), h) != passed.end()) continue;
    if (SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) passed.push_back(h);
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = error_output;
  std::vector<unsigned char> attribute_block;
  if (!passed.empty()) {
    SIZE_T attribute_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
    attribute_block.resize(attribute_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_block.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) return GetLastError();
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, passed.data(),
                                   passed.size() * sizeof(HANDLE), nullptr, nullptr)) {
      const DWORD code = GetLastError();
      DeleteProcThreadAttributeList(attributes);
      return code;
    }
    startup.lpAttributeList = attributes;
  }
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, passed.empty() ? FALSE : TRUE,
                                      flags | EXTENDED_STARTUPINFO_PRESENT,
                                      nullptr, cwd.empty() ? nullptr : cwd.c_str(), &startup.StartupInfo, child);
  const DWORD code = started ? 0 : GetLastError();
  if (startup.lpAttributeList) DeleteProcThreadAttributeList(startup.lpAttributeList);
  if (started) CloseHandle(child->hThread);
  return code;
}

// Opens a folder or address with the system's program for it.
bool shell_open(const std::wstring& target, void* owner_window) {
  // The shell may hand the target to a COM server of the file manager or
  // browser.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const HINSTANCE result =
      ShellExecuteW(static_cast<HWND>(owner_window), L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(com)) CoUninitialize();
  // ShellExecuteW reports success by a value above 32.
  constexpr INT_PTR kLastShellError = 32;
  return reinterpret_cast<INT_PTR>(result) > kLastShellError;
}

}  // namespace

bool open_folder(const std::filesystem::path& dir, void* owner_window) {
  return shell_open(dir.native(), owner_window);
}

bool open_link(const std::string& url, void* owner_window) { return shell_open(wide_from_utf8(url), owner_window); }

bool is_plain_directory(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool stdin_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

namespace {

// The console mode before hide_terminal_echo; restored by
// restore_terminal_echo. cmd.exe resets the console's mode at its next
// prompt, so an interrupted process needs no handler for it.
DWORD saved_console_mode = 0;
bool console_mode_saved = false;

}  // namespace

bool hide_terminal_echo() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(input, &mode)) return false;
  if (!SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) return false;
  saved_console_mode = mode;
  console_mode_saved = true;
  return true;
}

void restore_terminal_echo() {
  if (!console_mode_saved) return;
  SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_console_mode);
  console_mode_saved = false;
}

ProgramRun run_program_and_wait(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  ProgramRun run;
  if (args.empty()) {
    run.error = ERROR_INVALID_PARAMETER;
    return run;
  }
  PROCESS_INFORMATION child{};
  run.error =
      static_cast<int>(launch(command_line(args), cwd, GetStdHandle(STD_INPUT_HANDLE), CREATE_NO_WINDOW, &child));
  if (run.error != 0) return run;
  run.started = true;
  HandleCloser closer{child.hProcess};
  DWORD code = 0;
  if (WaitForSingleObject(child.hProcess, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(child.hProcess, &code)) {
    run.exit_code = static_cast<int>(code);
  }
  return run;
}

int start_detached_program(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           std::int64_t* pid) {
  if (args.empty()) return ERROR_INVALID_PARAMETER;
  PROCESS_INFORMATION child{};
  const DWORD code =
      launch(command_line(args), cwd, GetStdHandle(STD_INPUT_HANDLE), CREATE_NEW_PROCESS_GROUP, &child);
  if (code != 0) return static_cast<int>(code);
  // Windows ends no child with its parent: letting go of the handle is all.
  CloseHandle(child.hProcess);
  if (pid) *pid = child.dwProcessId;
  return 0;
}

bool wait_for_process_end(std::int64_t pid, int timeout_ms) {
  if (pid < 1 || pid > std::numeric_limits<DWORD>::max()) return false;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  HandleCloser closer{process};
  return WaitForSingleObject(process, static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0;
}

std::vector<std::string> own_arguments() { return program_arguments(0, nullptr); }

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move refuses an existing target.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return std::make_error_code(std::errc::file_exists);
    return win32_code(code);
  }
  return {};
}

std::error_code make_owner_executable(const std::filesystem::path&) { return {}; }

bool path_taken(const std::filesystem::path& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string program_version_resource(const std::filesystem::path& program) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(program.c_str(), 0, size, block.data())) return {};
  // The first language and code page of the block name its string table.
  struct Translation {
    WORD language;
    WORD code_page;
  };
  Translation* translations = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                      &length) ||
      length < sizeof(Translation)) {
    return {};
  }
  constexpr std::size_t kTableNameUnits = 9;
  wchar_t table[kTableNameUnits] = {};
  std::swprintf(table, kTableNameUnits, L"%04x%04x", translations->language, translations->code_page);
  const std::wstring query = std::wstring(L"\\StringFileInfo\\") + table + L"\\ProductVersion";
  wchar_t* value = nullptr;
  if (!VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) || length == 0) {
    return {};
  }
  // Whether the length counts the closing null character differs between
  // resource compilers; the text ends at the first null either way.
  return utf8_from_wide(std::wstring_view(value, wcsnlen(value, length)));
}

// The download folder and the console of a relaunched program.

std::filesystem::path user_download_dir() {
  std::optional<std::filesystem::path> known;
  PWSTR folder = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &folder)) && folder) known.emplace(folder);
  CoTaskMemFree(folder);
  std::optional<std::wstring> profile;
  if (const std::optional<std::string> value = get_env("USERPROFILE")) profile = wide_from_utf8(*value);
  return choose_download_dir(known, profile);
}

void accept_console_interrupt() { SetConsoleCtrlHandler(nullptr, FALSE); }

}  // namespace norvane::platform
