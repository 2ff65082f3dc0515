// The Win32 forms of the OS layer, run under Wine: UTF-8 paths reaching the
// wide file calls, the error text, byte-range locks held per handle, the
// database's in-use mutex, the one-step replacement, the liveness of a
// process that has ended, the known-folder fallback, the adapter list, the
// program starts of the update chain with their quoted command lines, the
// folder opener, the options of a connection socket and the resident size.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;
using norvane::testing::read_file;
using norvane::testing::TempDir;
using norvane::testing::write_file;

constexpr DWORD kAccessDenied = 5;
// Whether the suite runs under Wine, which names itself through ntdll.
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// A child run of this suite that performs only the disabled helper test
// named, followed by `extra` arguments.
std::vector<std::string> self_run(const std::string& helper, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {utf8_from_path(program_file()), "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=Win32ChildProgram.DISABLED_" + helper};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Arguments that the command line must carry through unchanged.
const std::vector<std::string> kAwkwardArguments = {
    "plain", "with space", "quote\"inside", "trailing\\", "C:\\Program Files\\", "", "\\\\server\\share",
    "tab\there", "\u6570\u636e \u6587\u4ef6"};
// The separator of the arguments in the helper's report.
constexpr char kReportSeparator = '\x1e';
constexpr char kReportFile[] = "arguments.txt";

std::string read_all(const fs::path& file, std::error_code* ec) {
  std::string out;
  *ec = read_file_chunks(file, [&](const char* data, std::size_t size) { out.append(data, size); });
  return out;
}

TEST(Win32TextTest, Utf8PathsRoundTripThroughUtf16) {
  struct Case {
    const char* name;
    std::string text;
    std::wstring wide;
  };
  const Case cases[] = {
      {"ascii", "data\\devicedb.db", L"data\\devicedb.db"},
      {"hanzi", "数据\\初始账号密码.txt", L"\u6570\u636e\\\u521d\u59cb\u8d26\u53f7\u5bc6\u7801.txt"},
      {"astral", "a\xF0\x9F\x98\x80", L"a\U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = path_from_utf8(c.text);
    EXPECT_EQ(p.native(), c.wide);
    EXPECT_EQ(utf8_from_path(p), c.text);
  }
  // Ill-formed input is replaced, not refused.
  EXPECT_EQ(path_from_utf8("\xFF" "A").native(), L"\uFFFD" L"A");
  EXPECT_TRUE(path_from_utf8("").empty());
}

TEST(Win32TextTest, AFileWithAChineseNameIsWrittenAndReadByItsWideName) {
  TempDir temp;
  const fs::path file = temp.path() / path_from_utf8("设备台账.txt");
  ASSERT_FALSE(write_private_file(file, "内容"));
  std::error_code ec;
  EXPECT_EQ(read_all(file, &ec), "内容");
  EXPECT_FALSE(ec);
  EXPECT_TRUE(fs::exists(temp.path() / L"\u8bbe\u5907\u53f0\u8d26.txt"));

  read_all(temp.path(), &ec);
  EXPECT_EQ(ec, std::make_error_code(std::errc::is_a_directory));
}

TEST(Win32TextTest, TheErrorTextNamesWin32AndTheNumber) {
  SetLastError(kAccessDenied);
  EXPECT_EQ(last_error_text(), "Win32 错误 5");
}

TEST(Win32LockTest, AByteLockBelongsToItsHandleAndTheTextAfterItStaysReadable) {
  TempDir temp;
  const fs::path file = temp.path() / "norvane.lock";
  std::error_code ec;
  int first = open_lock_file(file, &ec);
  int second = open_lock_file(file, &ec);
  ASSERT_NE(first, kNoFile);
  ASSERT_NE(second, kNoFile);

  ASSERT_TRUE(try_lock_byte(first, 0));
  rewrite_file_from(first, 1, "PID 7，启动于 now");
  // Another handle of the same process is refused like another process.
  EXPECT_FALSE(try_lock_byte(second, 0));
  EXPECT_EQ(read_file_from(second, 1, 511), "PID 7，启动于 now");

  rewrite_file_from(first, 1, "x");
  EXPECT_EQ(read_file_from(second, 1, 511), "x");

  close_file(first);
  EXPECT_TRUE(try_lock_byte(second, 0));
  unlock_byte(second, 0);
  close_file(second);
  EXPECT_EQ(read_file(file).substr(1), "x");
}

TEST(Win32LockTest, TheInUseMutexFollowsTheFileNotItsPath) {
  TempDir temp;
  write_file(temp.path() / "real" / "devicedb.db", "");
  fs::create_directories(temp.path() / "other");
  ASSERT_TRUE(CreateHardLinkW((temp.path() / "other" / "devicedb.db").c_str(),
                              (temp.path() / "real" / "devicedb.db").c_str(), nullptr));
  std::uint64_t device[2] = {};
  std::uint64_t index[2] = {};
  ASSERT_TRUE(file_identity(temp.path() / "real" / "devicedb.db", &device[0], &index[0]));
  ASSERT_TRUE(file_identity(temp.path() / "other" / "devicedb.db", &device[1], &index[1]));
  EXPECT_EQ(device[0], device[1]);
  EXPECT_EQ(index[0], index[1]);
  EXPECT_FALSE(file_identity(temp.path() / "missing.db", &device[1], &index[1]));

  bool elsewhere = true;
  int mark = mark_file_in_use(device[0], index[0], &elsewhere);
  ASSERT_NE(mark, kNoFile);
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(mark_file_in_use(device[1], index[1], &elsewhere), kNoFile);
  EXPECT_TRUE(elsewhere);

  close_file(mark);
  mark = mark_file_in_use(device[1], index[1], &elsewhere);
  EXPECT_NE(mark, kNoFile);
  EXPECT_FALSE(elsewhere);
  close_file(mark);
}

TEST(Win32FileTest, ReplaceFileMovesOverAnExistingTarget) {
  TempDir temp;
  write_file(temp.path() / "state.json", "old");
  write_file(temp.path() / "state.json.tmp", "new");
  EXPECT_FALSE(replace_file(temp.path() / "state.json.tmp", temp.path() / "state.json"));
  EXPECT_EQ(read_file(temp.path() / "state.json"), "new");
  EXPECT_FALSE(fs::exists(temp.path() / "state.json.tmp"));

  EXPECT_TRUE(replace_file(temp.path() / "missing", temp.path() / "state.json"));
  EXPECT_EQ(read_file(temp.path() / "state.json"), "new");
}

TEST(Win32ProcessTest, AnEndedProcessIsNotAliveWhileItsHandleIsStillOpen) {
  EXPECT_TRUE(process_alive(process_id()));
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(-1));

  // This test program lists its tests and ends; the handle kept open keeps
  // the ended process's id in use, the case where only a wait tells.
  std::wstring command = L"\"" + program_file().native() + L"\" --gtest_list_tests";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup, &child));
  CloseHandle(child.hThread);
  ASSERT_EQ(WaitForSingleObject(child.hProcess, INFINITE), WAIT_OBJECT_0);
  EXPECT_FALSE(process_alive(child.dwProcessId));
  CloseHandle(child.hProcess);
}

TEST(Win32FolderTest, LocalAppDataComesFromTheVariableElseTheKnownFolder) {
  const auto saved = get_env("LOCALAPPDATA");
  ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", L"D:\\\u6570\u636e"));
  EXPECT_EQ(local_app_data_dir(), fs::path(L"D:\\\u6570\u636e"));

  ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr));
  const fs::path known = local_app_data_dir();
  EXPECT_TRUE(known.is_absolute()) << utf8_from_path(known);
  EXPECT_TRUE(fs::is_directory(known)) << utf8_from_path(known);

  if (saved) SetEnvironmentVariableW(L"LOCALAPPDATA", path_from_utf8(*saved).c_str());
}

// A chosen save location of an update package must lie in this folder: the
// profile's Downloads (whose name on disk is not translated), never the
// profile itself.
TEST(Win32FolderTest, TheDownloadFolderIsTheProfilesDownloads) {
  const fs::path downloads = user_download_dir();
  EXPECT_TRUE(downloads.is_absolute()) << utf8_from_path(downloads);
  EXPECT_EQ(downloads.filename(), fs::path(L"Downloads")) << utf8_from_path(downloads);
}

TEST(Win32ProgramTest, TheProgramFileIsThisExecutable) {
  EXPECT_EQ(program_file().filename(), fs::path(L"tests_platform.exe"));
  EXPECT_EQ(program_dir(), program_file().parent_path());
  EXPECT_FALSE(computer_name().empty());

  std::vector<unsigned char> a(32), b(32);
  random_bytes(a.data(), a.size());
  random_bytes(b.data(), b.size());
  EXPECT_NE(a, b);
}

TEST(Win32AdapterTest, TheAdapterListHoldsDottedIpv4AddressesAndNoLoopback) {
  constexpr unsigned char kLoopbackFirstByte = 127;
  for (const std::string& address : interface_ipv4_addresses()) {
    SCOPED_TRACE(address);
    in_addr parsed{};
    ASSERT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1);
    EXPECT_NE(reinterpret_cast<const unsigned char*>(&parsed)[0], kLoopbackFirstByte);
  }
}

TEST(Win32CommandLineTest, QuotedArgumentsComeBackFromTheSystemParser) {
  for (const std::string& arg : kAwkwardArguments) {
    SCOPED_TRACE(arg);
    const std::wstring wide = path_from_utf8(arg).native();
    const std::u16string quoted = quote_command_line_arg(std::u16string(wide.begin(), wide.end()));
    const std::wstring line = L"program.exe " + std::wstring(quoted.begin(), quoted.end());
    int count = 0;
    LPWSTR* parsed = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::wstring(parsed[1]), wide);
    LocalFree(parsed);
  }
}

// Run by the tests below as a child program: writes the arguments it got,
// in its current folder.
TEST(Win32ChildProgram, DISABLED_WritesItsArguments) {
  std::string report;
  for (const std::string& arg : own_arguments()) report += arg + kReportSeparator;
  ASSERT_FALSE(write_private_file(kReportFile, report));
}

TEST(Win32ProgramRunTest, AChildGetsItsArgumentsUnchangedInTheFolderGiven) {
  TempDir temp;
  const ProgramRun run = run_program_and_wait(self_run("WritesItsArguments", kAwkwardArguments), temp.path());
  ASSERT_TRUE(run.started) << error_code_text(run.error);
  EXPECT_EQ(run.exit_code, 0);

  std::vector<std::string> got;
  const std::string report = read_file(temp.path() / kReportFile);
  for (std::size_t start = 0, end; (end = report.find(kReportSeparator, start)) != std::string::npos; start = end + 1) {
    got.push_back(report.substr(start, end - start));
  }
  const std::size_t own = self_run("WritesItsArguments", {}).size() - 1;
  ASSERT_EQ(got.size(), own + kAwkwardArguments.size());
  EXPECT_EQ(std::vector<std::string>(got.begin() + own, got.end()), kAwkwardArguments);
}

TEST(Win32ProgramRunTest, AMissingProgramIsNotStartedAndItsErrorIsNamed) {
  TempDir temp;
  const std::string missing = utf8_from_path(temp.path() / "missing.exe");
  const ProgramRun run = run_program_and_wait({missing}, {});
  EXPECT_FALSE(run.started);
  EXPECT_EQ(run.error, static_cast<int>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(error_code_text(run.error), "Win32 错误 2");
  EXPECT_EQ(start_detached_program({missing}, {}, nullptr), static_cast<int>(ERROR_FILE_NOT_FOUND));
}

TEST(Win32ProgramRunTest, ADetachedChildIsWaitedForByItsId) {
  TempDir temp;
  std::int64_t pid = 0;
  ASSERT_EQ(start_detached_program(self_run("WritesItsArguments", {"detached"}), temp.path(), &pid), 0);
  ASSERT_GT(pid, 0);
  constexpr int kChildLimitMs = 60000;
  EXPECT_TRUE(wait_for_process_end(pid, kChildLimitMs));
  EXPECT_NE(read_file(temp.path() / kReportFile).find(std::string("detached") + kReportSeparator),
            std::string::npos);
  // This process runs on: the wait ends at its limit.
  EXPECT_FALSE(wait_for_process_end(process_id(), 0));
}

// Run by the test below as a child program: writes whether its console has
// a window, in its current folder.
TEST(Win32ChildProgram, DISABLED_ReportsItsConsoleWindow) {
  ASSERT_FALSE(write_private_file(kReportFile, GetConsoleWindow() != nullptr ? "window" : "none"));
}

// The update assistant and the relaunched console server are detached
// programs: their console must have a window (this program's, or a new one
// when this program has none) to show their output in and to take Ctrl+C
// from; the helpers run to their end (curl, the installer) must show none.
TEST(Win32ProgramRunTest, DetachedProgramsShowAConsoleAndHelpersNone) {
  TempDir temp;
  const ProgramRun run = run_program_and_wait(self_run("ReportsItsConsoleWindow", {}), temp.path());
  ASSERT_TRUE(run.started) << error_code_text(run.error);
  EXPECT_EQ(read_file(temp.path() / kReportFile), "none");

  if (under_wine()) {
    GTEST_SKIP() << "headless Wine gives no console a window, and none to the child of a program without one";
  }
  fs::remove(temp.path() / kReportFile);
  std::int64_t pid = 0;
  ASSERT_EQ(start_detached_program(self_run("ReportsItsConsoleWindow", {}), temp.path(), &pid), 0);
  constexpr int kChildLimitMs = 60000;
  ASSERT_TRUE(wait_for_process_end(pid, kChildLimitMs));
  EXPECT_EQ(read_file(temp.path() / kReportFile), "window");
}

TEST(Win32FileTest, RenameNoReplaceRefusesAnExistingTarget) {
  TempDir temp;
  write_file(temp.path() / "a.part", "new");
  write_file(temp.path() / "a.exe", "old");
  EXPECT_EQ(rename_no_replace(temp.path() / "a.part", temp.path() / "a.exe"), std::errc::file_exists);
  EXPECT_EQ(read_file(temp.path() / "a.exe"), "old");
  fs::remove(temp.path() / "a.exe");
  EXPECT_FALSE(rename_no_replace(temp.path() / "a.part", temp.path() / "a.exe"));
  EXPECT_EQ(read_file(temp.path() / "a.exe"), "new");
}

TEST(Win32FolderTest, TheOpenerRefusesAMissingFolderAndOpensAnExistingOne) {
  TempDir temp;
  EXPECT_FALSE(open_folder(temp.path() / "missing"));
  if (under_wine()) {
    GTEST_SKIP() << "headless Wine has no file manager to hand a folder to";
  }
  EXPECT_TRUE(open_folder(temp.path()));
}

TEST(Win32SocketTest, AConnectionSocketSendsSmallWritesAtOnceAndIsNotInherited) {
  WSADATA wsa{};
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  const SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(sock, INVALID_SOCKET);
  configure_connection_socket(static_cast<int>(sock));
  BOOL no_delay = FALSE;
  int size = sizeof no_delay;
  ASSERT_EQ(getsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&no_delay), &size), 0);
  EXPECT_TRUE(no_delay);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(sock), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  closesocket(sock);
  WSACleanup();
}

TEST(Win32MemoryTest, TheResidentSizeCountsAWrittenBlock) {
  constexpr std::size_t kBlockBytes = 64u << 20;
  const std::size_t before = resident_memory_bytes();
  ASSERT_GT(before, 0u);
  std::vector<char> block(kBlockBytes, 1);
  EXPECT_GE(resident_memory_bytes(), before + kBlockBytes / 2);
  EXPECT_EQ(block.back(), 1);
}

}  // namespace
}  // namespace norvane::platform
