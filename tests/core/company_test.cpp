// The company service: the name as it is stored, and concurrent logo
// uploads and removals, which share the temporary file beside each target
// and must change file and settings as one pair, so every call succeeds and
// the end state is one whole logo that the settings name (or none at all),
// with no temporary file left.
#include "core/company.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/settings.h"
#include "tests/support/migrated_db.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 8;
constexpr int kRoundsPerThread = 12;

std::string logo_fixture(const std::string& name) {
  return testing::read_file(testing::source_dir() / "tests" / "fixtures" / "logos" / name);
}

class CompanyServiceTest : public testing::MigratedDbTest {};

// The name loses the blanks, tabs, CR and LF at its ends and nothing else;
// the limit counts what remains.
TEST_F(CompanyServiceTest, TheNameIsStoredTrimmedOfBlanks) {
  struct Case {
    const char* entered;
    const char* stored;
  };
  const Case cases[] = {
      {" \t青岚物业\r\n", "青岚物业"},
      {"\r\n", ""},
      {"青岚 物业", "青岚 物业"},
      {"\xE3\x80\x80青岚\xE3\x80\x80", "\xE3\x80\x80青岚\xE3\x80\x80"},
      {"  一二三四五六七八九十一二三四五六  ", "一二三四五六七八九十一二三四五六"},
  };
  CompanyService service(db, dir.path());
  for (const auto& c : cases) {
    service.set_name(c.entered);
    EXPECT_EQ(get_setting(db, kSettingCompanyName), c.stored) << c.entered;
  }
  try {
    service.set_name(" 一二三四五六七八九十一二三四五六七 ");
    ADD_FAILURE() << "17 code points stored";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "bad_company_name");
  }
}

TEST_F(CompanyServiceTest, ConcurrentUploadsAndRemovalsLeaveOneWholeLogoOrNone) {
  const fs::path data_dir = dir.path();
  CompanyService service(db, data_dir);
  const std::vector<std::string> uploads = {logo_fixture("logo-200x200.png"), logo_fixture("logo-300x100.jpg"),
                                            logo_fixture("logo-100x100.png")};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRoundsPerThread; ++round) {
        try {
          // One call in every few removes the logo; the others upload.
          const int pick = (t + round) % (static_cast<int>(uploads.size()) + 1);
          if (pick == static_cast<int>(uploads.size())) {
            service.remove_logo();
          } else {
            service.upload_logo(uploads[pick]);
          }
        } catch (const AppError&) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(data_dir / "assets")) files.push_back(entry.path().filename());
  const std::string stored = get_setting(db, kSettingCompanyLogoPath);
  if (stored.empty()) {
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(get_setting(db, kSettingCompanyLogoUpdatedAt), "");
    return;
  }
  ASSERT_EQ(files, std::vector<std::string>{fs::path(stored).filename().string()});
  const std::string bytes = testing::read_file(data_dir / stored);
  bool whole = false;
  for (const auto& upload : uploads) whole = whole || bytes == upload;
  EXPECT_TRUE(whole) << "the logo is not one of the uploads, " << bytes.size() << " bytes";
  EXPECT_EQ(sniff_image(bytes).kind == kImagePng, stored == kLogoPngPath);
}

}  // namespace
}  // namespace norvane
