// The Windows calls of the desktop program, run under Wine: links and
// junctions take a download name and are no plain folder, the Downloads
// folder with its fallbacks, the printer check, and the loader that takes a
// library only from the program's own folder.
//
// Wine cannot make a link itself (CreateSymbolicLinkW succeeds without
// making one, and it refuses junctions); there the Wine test script makes
// Unix links, which Wine shows as reparse points, in a folder it names in
// NORVANE_TEST_LINK_DIR: "dirlink" to a folder beside it. On Windows the
// test makes its own links.
#include <windows.h>
#include <winspool.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_win32.h"
#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;
using norvane::testing::TempDir;
using norvane::testing::write_file;

constexpr DWORD kPrinterListLevel = 2;

// A folder holding "dirlink", a link to a folder, and, where the system can
// make one, "dangling", a link to nothing; empty when neither can be had.
struct Links {
  fs::path folder;
  bool dangling = false;
};

Links links_in(const fs::path& own) {
  if (const auto named = get_env("NORVANE_TEST_LINK_DIR")) return Links{path_from_utf8(*named), false};
  fs::create_directories(own / "real");
  const DWORD unprivileged = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  CreateSymbolicLinkW((own / "dirlink").c_str(), (own / "real").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged);
  CreateSymbolicLinkW((own / "dangling").c_str(), (own / "nowhere").c_str(), unprivileged);
  if (GetFileAttributesW((own / "dirlink").c_str()) == INVALID_FILE_ATTRIBUTES) return Links{};
  return Links{own, GetFileAttributesW((own / "dangling").c_str()) != INVALID_FILE_ATTRIBUTES};
}

TEST(Win32DesktopTest, LinksTakeTheirNameAndAreNoPlainFolder) {
  TempDir temp;
  const Links links = links_in(temp.path());
  if (links.folder.empty()) GTEST_SKIP() << "no link can be made here and none was given";
  const fs::path dirlink = links.folder / "dirlink";
  EXPECT_TRUE(path_taken(dirlink));
  EXPECT_FALSE(is_plain_directory(dirlink));
  if (links.dangling) {
    // The case the runtime library's status call misses: a link to nothing.
    EXPECT_TRUE(path_taken(links.folder / "dangling"));
  }

  write_file(temp.path() / "file.txt", "x");
  EXPECT_TRUE(path_taken(temp.path() / "file.txt"));
  EXPECT_FALSE(is_plain_directory(temp.path() / "file.txt"));
  EXPECT_TRUE(path_taken(temp.path()));
  EXPECT_TRUE(is_plain_directory(temp.path()));
  EXPECT_FALSE(path_taken(temp.path() / "missing"));
  EXPECT_FALSE(is_plain_directory(temp.path() / "missing"));
}

// The known folder itself is the platform suite's (user_download_dir).
TEST(Win32DesktopTest, DownloadsFolderFallbacks) {
  const std::wstring long_profile(MAX_PATH, L'p');
  const struct {
    const char* name;
    std::optional<fs::path> known;
    std::optional<std::wstring> profile;
    fs::path expected;
  } cases[] = {
      {"known folder", fs::path(L"D:\\\u4e0b\u8f7d"), std::wstring(L"C:\\Users\\a"), fs::path(L"D:\\\u4e0b\u8f7d")},
      {"profile", std::nullopt, std::wstring(L"C:\\Users\\\u7532"), fs::path(L"C:\\Users\\\u7532\\Downloads")},
      {"profile too long for its buffer", std::nullopt, long_profile, fs::path()},
      {"empty profile", std::nullopt, std::wstring(), fs::path()},
      {"no profile", std::nullopt, std::nullopt, fs::path()},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_download_dir(c.known, c.profile), c.expected) << c.name;
}

TEST(Win32DesktopTest, PrinterCheckAgreesWithTheSpooler) {
  DWORD needed = 0;
  DWORD count = 0;
  const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  EnumPrintersW(flags, nullptr, kPrinterListLevel, nullptr, 0, &needed, &count);
  std::vector<BYTE> buffer(needed > 0 ? needed : 1);
  count = 0;
  if (needed > 0) EnumPrintersW(flags, nullptr, kPrinterListLevel, buffer.data(), needed, &needed, &count);
  DWORD length = 0;
  GetDefaultPrinterW(nullptr, &length);
  const bool default_printer = length > 0;
  EXPECT_EQ(has_any_printer(), count > 0 || default_printer) << count << " printers listed";
}

TEST(Win32DesktopTest, LibrariesComeOnlyFromTheProgramsFolder) {
  // The loader lies beside the desktop program, not beside this one, and
  // is not searched for elsewhere.
  EXPECT_EQ(load_program_library(L"WebView2Loader.dll"), nullptr);
  EXPECT_EQ(load_program_library(L"missing.dll"), nullptr);
  EXPECT_EQ(library_entry(nullptr, "CreateCoreWebView2EnvironmentWithOptions"), nullptr);

  // A copy of the browser runtime's loader beside the program is taken by
  // its full path, with its entry points.
  const fs::path copy = program_dir() / L"norvane-test-library.dll";
  std::error_code ec;
  fs::copy_file(norvane::testing::build_dir() / "apps" / "desktop" / "WebView2Loader.dll", copy,
                fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
  void* library = load_program_library(L"norvane-test-library.dll");
  ASSERT_NE(library, nullptr);
  wchar_t loaded[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(static_cast<HMODULE>(library), loaded, MAX_PATH), 0u);
  EXPECT_TRUE(fs::equivalent(fs::path(loaded), copy));
  EXPECT_NE(library_entry(library, "CreateCoreWebView2EnvironmentWithOptions"), nullptr);
  EXPECT_NE(library_entry(library, "GetAvailableCoreWebView2BrowserVersionString"), nullptr);
  EXPECT_EQ(library_entry(library, "NoSuchEntry"), nullptr);
  FreeLibrary(static_cast<HMODULE>(library));
  fs::remove(copy, ec);
}

}  // namespace
}  // namespace norvane::platform
