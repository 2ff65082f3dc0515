// The operating-system layer: every call the system makes to the OS goes
// through these functions, implemented once for Linux (*_linux.cpp) and once
// for Windows (*_win32.cpp), so that the callers hold no system calls.
//
// Contract: functions report failure through their result (an empty text, a
// false, an error_code) unless stated; none of them prints. Every file
// descriptor this layer opens is close-on-exec.
#ifndef NORVANE_PLATFORM_PLATFORM_H_
#define NORVANE_PLATFORM_PLATFORM_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace norvane::platform {

// The running program's file and its folder.
std::filesystem::path program_file();
std::filesystem::path program_dir();

// The program's arguments after its name, as UTF-8: argv itself on Linux; on
// Windows argv holds them in the ANSI code page, so they are taken from the
// wide command line (CommandLineToArgvW) instead.
std::vector<std::string> program_arguments(int argc, char** argv);

// The id of the running process.
int64_t process_id();

// The host name, "" on failure.
std::string computer_name();

// The text that names the calling thread's last OS error for messages:
// "系统错误 " + errno on Linux, "Win32 错误 " + GetLastError() on Windows (the
// number only, no system message).
std::string last_error_text();
// The same text for an error number given (an errno value on Linux, a Win32
// error code on Windows).
std::string error_code_text(int code);

// An environment variable; nullopt when unset.
std::optional<std::string> get_env(const std::string& name);

// The folder for per-user application data: $LOCALAPPDATA when set and not
// empty, else $XDG_DATA_HOME, else $HOME/.local/share. Empty when none is known.
std::filesystem::path local_app_data_dir();

// Paths from UTF-8 text and back: byte copies on Linux; on Windows through
// the system's UTF-8 conversion to the UTF-16 of the path (ill-formed input
// becomes U+FFFD). Empty for empty input or a failed conversion.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_from_path(const std::filesystem::path& path);

// Broken-down local and UTC time of a time_t.
std::tm local_time(std::time_t t);
std::tm utc_time(std::time_t t);

// Fills the buffer from the system's random device (getrandom); throws
// std::system_error when the device fails.
void random_bytes(void* buffer, std::size_t size);

// A zeroed block of working memory straight from the system, in large pages
// where it grants them (a block of many megabytes then costs a few page
// faults instead of thousands); nullptr when none is left. Given back with
// release_working_memory and the same size.
void* reserve_working_memory(std::size_t size);
void release_working_memory(void* block, std::size_t size);

// Creates a folder (and missing parents) with mode 0700 for the new ones.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Writes a whole file with mode 0600, refusing to follow a symbolic link at
// the target. Existing files are truncated. Returns the error of open, write,
// fsync or close.
std::error_code write_private_file(const std::filesystem::path& file, const std::string& bytes);

// As write_private_file; *opened tells whether the file was opened (and may
// now hold partial content) before the failure.
std::error_code write_private_file(const std::filesystem::path& file, const std::string& bytes, bool* opened);

// Creates an empty file with mode 0600 when nothing exists at the path (a
// symbolic link there is left alone); an existing file is not touched.
std::error_code create_private_file(const std::filesystem::path& file);

// Creates a new empty file with mode 0600; fails with EEXIST when anything,
// a symbolic link included, is at the path already.
std::error_code create_new_private_file(const std::filesystem::path& file);

// Reads a file from start to end, handing each chunk to the sink in order.
// Returns the error of open or read; a folder fails with EISDIR.
std::error_code read_file_chunks(const std::filesystem::path& file,
                                 const std::function<void(const char*, std::size_t)>& sink);

// Flushes a folder's entries to disk (after a rename inside it).
std::error_code sync_dir(const std::filesystem::path& dir);

// Flushes a file's content to disk (one another writer filled, before it is
// renamed into place).
std::error_code sync_file(const std::filesystem::path& file);

// Moves a file over another in one step, replacing an existing target:
// rename(2) on Linux, MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH on Windows.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Files held for a byte-range lock (the instance lock file, the database's
// in-use marker). The lock is an open-file-description lock: it belongs to
// the open file, not to the process, so a second open of the same file in the
// same process is refused like another process, and it ends when the file is
// closed or the process ends in any way. A held file is an int descriptor;
// kNoFile stands for none.
inline constexpr int kNoFile = -1;

// Opens a file for reading and writing, creating it with mode 0600 when
// missing. kNoFile on failure, with *error set.
int open_lock_file(const std::filesystem::path& file, std::error_code* error);
// Locks one byte exclusively without waiting; false when another open file
// holds it or the lock cannot be taken.
bool try_lock_byte(int file, std::int64_t offset);
void unlock_byte(int file, std::int64_t offset);
// Cuts the file back to `offset`, writes the text from there and flushes it
// to disk. Failures are ignored.
void rewrite_file_from(int file, std::int64_t offset, const std::string& text);
// At most max_bytes from `offset`; "" when nothing can be read.
std::string read_file_from(int file, std::int64_t offset, std::size_t max_bytes);
void close_file(int file);

// The device and inode numbers of a file (links followed); false when its
// status cannot be read.
bool file_identity(const std::filesystem::path& file, std::uint64_t* device, std::uint64_t* inode);

// Marks a file, named by its identity (file_identity), as in use on this
// computer for as long as the returned handle stays open; close_file ends the
// mark, and so does the end of the process. On Linux the mark is a locked
// file "Norvane-Db-<device>-<inode>" in this user's private run-time folder
// ($XDG_RUNTIME_DIR/norvane, else /tmp/norvane-<uid>; mode 0700, owned by
// this user and no link, or no mark is made); on Windows the named mutex
// "Local\Norvane-Db-<volume serial>-<file index>". kNoFile with
// *held_elsewhere true when another open mark (of any process, this one
// included) has it; kNoFile with false when no mark can be made.
int mark_file_in_use(std::uint64_t device, std::uint64_t inode, bool* held_elsewhere);

// Whether a process id names a running process. kill(pid, 0) decides, a
// denied permission counting as alive; a process whose /proc/<pid>/stat
// state is Z (zombie) or X (dead) has ended although kill still finds it.
bool process_alive(std::int64_t pid);

// Makes a write to a closed socket or pipe fail with EPIPE instead of ending
// the process with SIGPIPE.
void ignore_broken_pipe();

// Makes the console show the program's UTF-8 output: the console's output
// code page becomes UTF-8 on Windows; Linux terminals need nothing.
void use_utf8_console();

// The options of a listening socket: close-on-exec and SO_REUSEADDR on (a
// restarted server may bind while old connections linger), never
// SO_REUSEPORT, which would let a second server bind the same port and take
// half of the connections. Results are ignored.
void configure_listen_socket(int socket);
// The options of an accepted connection: close-on-exec, and TCP_NODELAY, so
// that an answer written in pieces does not wait for the client's delayed
// acknowledgement (about 40 ms). Results are ignored.
void configure_connection_socket(int socket);

// Bounds the allocator's arenas and the free memory each keeps: without a
// bound every thread that meets contention gets an arena of its own, and
// an arena keeps freed memory that neither a free nor release_free_memory
// hands back to the system. Large blocks are mapped on their own, so
// freeing one returns it at once.
void limit_allocator_arenas(int arenas);
// The resident memory of this process in bytes; 0 when it cannot be read.
std::size_t resident_memory_bytes();
// Hands freed heap memory back to the system. Walks the whole heap: call it
// after large exchanges, not after every one.
void release_free_memory();

// Open descriptors. kNoDescriptorLimit stands for a system that sets no
// limit a server would meet.
inline constexpr std::uint64_t kNoDescriptorLimit = UINT64_MAX;
// Raises this process's soft limit of open descriptors to its hard limit
// (RLIMIT_NOFILE on Linux; children started later inherit it) and returns
// the soft limit in force afterwards: the raised one, or the old one when
// the raise is refused. Windows counts no descriptors of sockets, files or
// handles against such a limit: nothing changes there and the result is
// kNoDescriptorLimit.
std::uint64_t raise_descriptor_limit();

// Whether standard input is a terminal.
bool stdin_is_terminal();
// Stops the terminal on standard input from echoing typed characters (for
// a password); false when it is no terminal or the change failed. Until
// restore_terminal_echo, an interrupt, hang-up, quit or terminate signal
// first puts the terminal's settings back and then ends the process as it
// would have, so the shell is not left without echo.
bool hide_terminal_echo();
// Puts back the settings and signal actions of hide_terminal_echo.
void restore_terminal_echo();

// Shows a folder in the desktop's file manager on this computer, or a web
// address in the default browser: through xdg-open on Linux, waited for at
// most two seconds (an opener that fails, with no desktop or no file
// manager, does so at once; one still running then has handed the target
// on and is reaped in the background); through ShellExecuteW with the verb
// "open", no parameters, no working folder and shown normally on Windows,
// with `owner_window` (a window handle, or null) as the owner of anything
// the system asks (Linux has no use for it). False when the opener could not
// start or reported a failure (on Windows a result of 32 or less).
bool open_folder(const std::filesystem::path& dir, void* owner_window = nullptr);
bool open_link(const std::string& url, void* owner_window = nullptr);

// Whether the path names an existing folder itself: not a file, not a
// symbolic link and not a junction (Linux: lstat; Windows: no reparse
// point).
bool is_plain_directory(const std::filesystem::path& path);

// The IPv4 addresses of the computer's network interfaces as dotted texts,
// in the order the system lists them (getifaddrs), whether an interface is
// up or not; loopback interfaces are left out, and so is everything when
// the list cannot be read. An address may appear more than once.
std::vector<std::string> interface_ipv4_addresses();

// Programs of the update chain (curl, the update assistant, the installer
// and the relaunched program). On Linux each starts through posix_spawn
// with an argument list, never a shell; a program name without "/" is
// searched in PATH. On Windows each starts through CreateProcessW with a
// command line made of the arguments by quote_command_line_arg; a name
// without a folder is searched the way CreateProcessW searches. The helpers
// that are run to their end (curl, the installer) start without a window of
// their own (CREATE_NO_WINDOW); the detached programs (the update assistant,
// the relaunched program) start without it, so a console program among them
// shares this program's console, or gets one when this program has none,
// and shows its output there. The child keeps standard input, output and
// error and nothing else, so it never holds the server's listening socket or
// lock file.

// The outcome of running a program to its end.
struct ProgramRun {
  bool started = false;
  int exit_code = -1;  // -1 until it ended normally; -1 too after a signal
  int error = 0;       // the failed start's errno (Linux) or Win32 error code
};

// Starts args[0] with args in the folder `cwd` (the current one when empty)
// and waits for it without a time limit, reaping it.
ProgramRun run_program_and_wait(const std::vector<std::string>& args, const std::filesystem::path& cwd);

// Starts args[0] with args in `cwd` in a session of its own, so that it
// outlives this process and no signal to this process's group reaches it
// (Windows: a process group of its own, CREATE_NEW_PROCESS_GROUP, so a
// Ctrl+C for this console's group passes it by, and no other creation flag;
// such a child and the children it starts ignore Ctrl+C until one of them
// calls accept_console_interrupt); does not wait. Returns the
// error number of a failed start as ProgramRun::error holds it (0 on
// success) and the child's id in *pid when given.
int start_detached_program(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           std::int64_t* pid);

// Waits for the process to end, at most `timeout_ms`, through a process
// file descriptor (Linux) or process handle (Windows,
// WaitForSingleObject), so a process id that was handed to another program
// in the meantime is never waited for. False when the process cannot be
// opened (it has ended, or belongs to nobody we may watch) or is still
// running at the time limit.
bool wait_for_process_end(std::int64_t pid, int timeout_ms);

// This process's arguments after the program name, as given.
std::vector<std::string> own_arguments();

// Moves a file within a file system without ever replacing the target
// (EEXIST when something is there).
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether something is at the path itself, without following a link: a
// file, a folder, a symbolic link or junction even when its target is
// missing (Linux: lstat; Windows: GetFileAttributesW, which answers for a
// reparse point itself). A path whose state cannot be read counts as free.
bool path_taken(const std::filesystem::path& path);

// Makes a file readable, writable and executable by its owner only (0700).
// Windows runs a program by its name's ending and keeps the rights the file
// inherited, so there it does nothing.
std::error_code make_owner_executable(const std::filesystem::path& file);

// The product version in a program file's version resource
// (GetFileVersionInfoW, the "ProductVersion" text of its first translation)
// on Windows; "" when the file has none and always on Linux, whose programs
// carry no such resource.
std::string program_version_resource(const std::filesystem::path& program);

// One argument in the form in which the Windows command-line parser (the C
// runtime's, and CommandLineToArgvW) gives it back unchanged: as it is when
// it is not empty and holds no blank, tab, line feed, vertical tab or
// quotation mark; otherwise in quotation marks, with each quotation mark
// inside escaped by a backslash and the backslashes before an escaped mark
// or before the closing mark doubled. Pure text work, on every system.
std::u16string quote_command_line_arg(const std::u16string& arg);

// Where a downloaded update package may be saved, and the console of a
// relaunched program.

// The user's download folder: on Linux the XDG download directory as
// `xdg-user-dir DOWNLOAD` finds it (the last XDG_DOWNLOAD_DIR line of
// user-dirs.dirs in $XDG_CONFIG_HOME, else in $HOME/.config; its value
// "$HOME/..." or absolute, in quotation marks or not), else $HOME/Downloads.
// A configured folder that is the home folder itself or holds it (the way a
// desktop switches the directory off) counts as none, since a save "into the
// download folder" could then reach every file of the account. On Windows
// the Downloads known folder (SHGetKnownFolderPath, FOLDERID_Downloads),
// else %USERPROFILE%\Downloads (choose_download_dir of desktop_win32.h).
// Links are not resolved and the folder need not exist. Empty when none is
// known (no absolute $HOME; no known folder and no usable USERPROFILE). The
// one rule of the system: the server's save paths and the desktop
// program's downloads both take it.
std::filesystem::path user_download_dir();

// Lets Ctrl+C in this program's console end it again, as it does for a
// program started by hand, when the program that started it ignored Ctrl+C
// and passed that on (Windows: SetConsoleCtrlHandler(nullptr, FALSE); the
// update assistant, in a process group of its own, ignores it). Nothing on
// Linux, where a signal ignored by the parent stays the parent's choice.
void accept_console_interrupt();

}  // namespace norvane::platform

#endif  // NORVANE_PLATFORM_PLATFORM_H_
