// The version blocks of the built norvane-server.exe and Norvane.exe, read
// back with the system's calls and through the platform call the update
// chain reads a program's version with (GetFileVersionInfoW).
#include <windows.h>

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "norvane_version.h"
#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

// The version text as the block's UTF-16 strings hold it (its characters are ASCII).
const std::wstring kWideVersionText(std::begin(kVersionText), std::end(kVersionText) - 1);

// The value of one string of the block's Simplified Chinese, Unicode table.
std::wstring version_string(const std::vector<char>& block, const wchar_t* name) {
  std::wstring query = std::wstring(L"\\StringFileInfo\\080404b0\\") + name;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), query.c_str(), &value, &length) || length == 0) return {};
  return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

TEST(VersionResourceTest, EachProgramNamesItsVersionAndItself) {
  const struct {
    const char* folder;
    const wchar_t* file;
  } programs[] = {
      {"server", L"norvane-server.exe"},
      {"desktop", L"Norvane.exe"},
  };
  for (const auto& p : programs) {
    const auto program = testing::build_dir() / "apps" / p.folder / p.file;
    SCOPED_TRACE(program.string());
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, block.data()));

    const struct {
      const char* label;
      const wchar_t* name;
      const wchar_t* value;
    } cases[] = {
        {"ProductVersion", L"ProductVersion", kWideVersionText.c_str()},
        {"FileVersion", L"FileVersion", kWideVersionText.c_str()},
        {"ProductName", L"ProductName", L"Norvane"},
        {"CompanyName", L"CompanyName", L"Velt"},
        {"OriginalFilename", L"OriginalFilename", p.file},
    };
    for (const auto& c : cases) EXPECT_EQ(version_string(block, c.name), c.value) << c.label;

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(HIWORD(fixed->dwProductVersionMS), kVersionMajor);
    EXPECT_EQ(LOWORD(fixed->dwProductVersionMS), kVersionMinor);
    EXPECT_EQ(HIWORD(fixed->dwProductVersionLS), kVersionPatch);
    EXPECT_EQ(platform::program_version_resource(program), kVersionText);
  }
  // The desktop program's own texts.
  const auto desktop = testing::build_dir() / "apps" / "desktop" / "Norvane.exe";
  std::vector<char> block(GetFileVersionInfoSizeW(desktop.c_str(), nullptr));
  ASSERT_FALSE(block.empty());
  ASSERT_TRUE(GetFileVersionInfoW(desktop.c_str(), 0, static_cast<DWORD>(block.size()), block.data()));
  EXPECT_EQ(version_string(block, L"FileDescription"), L"Norvane");
  EXPECT_EQ(version_string(block, L"InternalName"), L"Norvane.exe");
}

TEST(VersionResourceTest, ThePlatformReadsTheProductVersionOfAProgramThatHasOne) {
  EXPECT_EQ(platform::program_version_resource(testing::build_dir() / "apps" / "server" / "norvane-server.exe"),
            kVersionText);
  // This suite's own program carries no version block.
  EXPECT_EQ(platform::program_version_resource(platform::program_file()), "");
  EXPECT_EQ(platform::program_version_resource(testing::build_dir() / "missing.exe"), "");
}

}  // namespace
}  // namespace norvane
