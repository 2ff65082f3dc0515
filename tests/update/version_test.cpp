// Version texts, their comparison, the update view of a data directory and
// the start marker with the clean-up of leftover downloads.
#include "update/version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "platform/platform.h"
#include "tests/support/signed_manifest.h"
#include "tests/support/temp_dir.h"
#include "update/build_settings.h"
#include "update/manifest.h"
#include "update/start_marker.h"

namespace norvane {
namespace {

using nlohmann::json;
using testing::SigningKey;
using testing::TempDir;

// Each case pairs a text with whether parse_version_numbers accepts it and the groups it fills on
// success. Groups are plain decimal digits joined by single dots, and leading zeros are allowed
// ("01.2" gives 1, 2). 100000000 is still accepted while 100000001 is refused. Prefixes, suffixes,
// blanks, signs and empty groups all fail.
TEST(VersionTest, ParsesDottedDecimalGroups) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<int32_t> groups;
  } cases[] = {
      {"1.2.6", true, {1, 2, 6}},
      {"01.2", true, {1, 2}},
      {"7", true, {7}},
      {"100000000.0", true, {100000000, 0}},
      {"100000001", false, {}},
      {"", false, {}},
      {".1", false, {}},
      {"1.", false, {}},
      {"1..2", false, {}},
      {"v1.2", false, {}},
      {"1.2-beta", false, {}},
      {" 1.2", false, {}},
      {"-1", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> groups;
    // The output vector is compared only on success, because no case defines what it holds after a
    // refusal.
    EXPECT_EQ(parse_version_numbers(c.text, &groups), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(groups, c.groups) << c.text;
    }
  }
}

// compare_versions gives 1, -1 or 0. Groups compare as numbers, so "1.2.10" beats "1.2.9". A
// missing group counts as zero, so "1.2" equals "1.2.0". A side that does not parse ("v1.3", "")
// gives 0 instead of an order.
TEST(VersionTest, ComparesGroupByGroup) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"1.2.10", "1.2.9", 1}, {"1.2.9", "1.2.10", -1}, {"1.2", "1.2.0", 0}, {"1.3", "1.2.99", 1},
      {"v1.3", "1.2", 0},     {"1.3", "", 0},          {"2", "1.9.9", 1},   {"1.2.6", "1.2.6", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

// Each test gets a fresh temporary data directory and a fresh signing key. view() reads whatever
// manifest put_manifest last wrote and verifies it against that key's public hex.
class UpdateViewTest : public ::testing::Test {
 protected:
  // Writes the manifest under kManifestFileName, replacing any earlier one, so one test can try
  // several manifests in turn.
  void put_manifest(const json& manifest) { testing::write_file(dir_ / kManifestFileName, manifest.dump()); }
  UpdateView view() const { return load_update_view(dir_.path(), key_.public_hex()); }

  TempDir dir_;
  SigningKey key_;
};

// With no manifest file the view is not loaded and has no latest and no error. Checks stay enabled
// with the built-in endpoint, a 24-hour interval and no assets.
TEST_F(UpdateViewTest, NoManifestGivesTheDefaults) {
  const UpdateView v = view();
  EXPECT_FALSE(v.manifest_loaded);
  EXPECT_EQ(v.latest, "");
  EXPECT_EQ(v.error, "");
  EXPECT_TRUE(v.check_enabled);
  EXPECT_EQ(v.endpoint, kUpdateManifestUrl);
  EXPECT_EQ(v.interval_hours, 24);
  EXPECT_EQ(v.assets, json::array());
}

TEST_F(UpdateViewTest, VerifiedManifestGivesLatestAndAssets) {
  // The digest mixes lower- and upper-case hex, and the asset expected below must carry it
  // unchanged after "sha256:".
  const std::string sha = std::string(32, 'a') + std::string(32, 'B');
  put_manifest(testing::sign_manifest(testing::linux_manifest("1.3.0", "https://github.com/o/n-1.3.0.run", sha, 99),
                                      key_));
  const UpdateView v = view();
  EXPECT_TRUE(v.manifest_loaded);
  EXPECT_EQ(v.latest, "1.3.0");
  EXPECT_EQ(v.build, 7);
  // The asset name equals the URL's last segment, and the size and version are repeated per asset.
  EXPECT_EQ(v.assets, json::parse(R"([{"name":"n-1.3.0.run","browser_download_url":"https://github.com/o/n-1.3.0.run",
                                      "digest":"sha256:)" + sha + R"(","size":99,"version":"1.3.0"}])"));
  EXPECT_TRUE(v.check_enabled);
}

// The two refusals differ. A signature failure turns checks off, while a verified manifest with a
// bad version keeps checks on and only drops latest and assets.
TEST_F(UpdateViewTest, BadManifestsTurnChecksOffButNotForABadVersion) {
  // Signed with another key: refused, checks off.
  put_manifest(testing::sign_manifest(testing::linux_manifest("1.3.0", "https://github.com/a.run", std::string(64, 'a'), 1),
                                      SigningKey()));
  // SigningKey() is a second fresh key, so verifying with key_'s public hex fails.
  UpdateView v = view();
  // manifest_loaded stays true because the file was read; only its verification failed.
  EXPECT_TRUE(v.manifest_loaded);
  EXPECT_EQ(v.error, "更新清单签名验证失败（公钥不匹配或清单被改动）");
  EXPECT_FALSE(v.check_enabled);
  EXPECT_EQ(v.latest, "");

  // Verified, but the version holds a suffix: no latest, no assets, checks
  // stay on.
  put_manifest(testing::sign_manifest(
      testing::linux_manifest("1.3.0-beta", "https://github.com/a.run", std::string(64, 'a'), 1), key_));
  v = view();
  EXPECT_EQ(v.error, "更新清单中的版本号不合法");
  EXPECT_EQ(v.latest, "");
  EXPECT_EQ(v.assets, json::array());
  EXPECT_TRUE(v.check_enabled);
}

// A manifest is a few kilobytes: a verified one padded with blanks to the
// limit is still read, one byte more is refused without being read.
TEST_F(UpdateViewTest, AManifestAboveTheLimitIsRefused) {
  // The signed text is padded with trailing blanks up to each size, so the JSON stays valid and
  // only the byte count changes. c.size - text.size() relies on the signed text being shorter than
  // the limit.
  const std::string text =
      testing::sign_manifest(testing::linux_manifest("1.3.0", "https://github.com/a.run", std::string(64, 'a'), 1), key_)
          .dump();
  struct Case {
    const char* name;
    std::size_t size;
    std::string latest;
    std::string error;
  };
  const Case cases[] = {
      {"at the limit", kMaxManifestBytes, "1.3.0", ""},
      {"one byte above", kMaxManifestBytes + 1, "", "更新清单超过 256 KB 上限"},
      {"fifty megabytes", 50 * 1024 * 1024, "", "更新清单超过 256 KB 上限"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At the limit the file is exactly kMaxManifestBytes long and must still verify. At
    // kMaxManifestBytes + 1 it must be refused with the size message.
    testing::write_file(dir_ / kManifestFileName, text + std::string(c.size - text.size(), ' '));
    const UpdateView v = view();
    EXPECT_TRUE(v.manifest_loaded);
    EXPECT_EQ(v.latest, c.latest);
    EXPECT_EQ(v.error, c.error);
    // Checks stay enabled exactly when there is no error, so a size refusal switches checks off
    // just as a bad signature does.
    EXPECT_EQ(v.check_enabled, c.error.empty());
    // read_update_manifest given the same padded text reports the same error, so the limit holds
    // for the text itself and not only for the file loader.
    EXPECT_EQ(read_update_manifest(text + std::string(c.size - text.size(), ' '), key_.public_hex()).error, c.error);
  }
}

TEST_F(UpdateViewTest, VersionAnswer) {
  put_manifest(testing::sign_manifest(testing::linux_manifest("1.2.6", "https://github.com/a.run", std::string(64, 'a'), 1),
                                      key_));
  // The override is cleared first so a value left in the environment cannot change download_page.
  unsetenv("NORVANE_DOWNLOAD_PAGE");
  // The schema number passed in comes back unchanged as schema_version. update_available compares
  // the manifest's latest with the running version passed here.
  json a = version_answer(view(), dir_.path(), "1.2.6", 3);
  EXPECT_EQ(a["latest"], "1.2.6");
  // Manifest 1.2.6 against running 1.2.6 is no update. Running 1.2.5 against the same manifest, at
  // the next call, is one.
  EXPECT_EQ(a["update_available"], false);
  EXPECT_EQ(a["schema_version"], 3);
  EXPECT_EQ(a["manifest"], platform::utf8_from_path(dir_ / kManifestFileName));
  EXPECT_EQ(a["error"], nullptr);
  EXPECT_EQ(a["download_page"], kUpdateDownloadPage);
  // checked_at is a date and time separated by a space, unlike the start marker's "T".
  EXPECT_TRUE(std::regex_match(a["checked_at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

  EXPECT_EQ(version_answer(view(), dir_.path(), "1.2.5", 3)["update_available"], true);

  // An empty override counts as unset and falls back to kUpdateDownloadPage, while any non-empty
  // value replaces it.
  setenv("NORVANE_DOWNLOAD_PAGE", "", 1);
  EXPECT_EQ(version_answer(view(), dir_.path(), "1.2.6", 3)["download_page"], kUpdateDownloadPage);
  setenv("NORVANE_DOWNLOAD_PAGE", "https://intranet.example/norvane", 1);
  EXPECT_EQ(version_answer(view(), dir_.path(), "1.2.6", 3)["download_page"], "https://intranet.example/norvane");
  unsetenv("NORVANE_DOWNLOAD_PAGE");

  // Without the file, latest and manifest become null, assets is empty, and the check block
  // carries the defaults.
  std::filesystem::remove(dir_ / kManifestFileName);
  a = version_answer(view(), dir_.path(), "1.2.6", 3);
  EXPECT_EQ(a["latest"], nullptr);
  EXPECT_EQ(a["manifest"], nullptr);
  EXPECT_EQ(a["assets"], json::array());
  EXPECT_EQ(a["check"], json({{"enabled", true}, {"endpoint", kUpdateManifestUrl}, {"interval_hours", 24}}));
}

// The marker is JSON with the version and a start time without zone. A successful write must leave
// no .tmp file behind.
TEST(StartMarkerTest, RecordsVersionAndLocalStartTime) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(write_app_started_marker(dir.path(), "1.2.6", &error)) << error;
  const json marker = json::parse(testing::read_file(dir / kStartMarkerFileName));
  EXPECT_EQ(marker["version"], "1.2.6");
  EXPECT_TRUE(std::regex_match(marker["started_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  EXPECT_FALSE(std::filesystem::exists(dir / "app-started.marker.tmp"));

  // A folder in the marker's place cannot be replaced.
  TempDir blocked;
  // A non-empty directory at the marker's name cannot be replaced, so the write must fail. The
  // rfind(..., 0) == 0 test checks that the error starts with the replace-failure prefix.
  std::filesystem::create_directories(blocked / kStartMarkerFileName / "x");
  EXPECT_FALSE(write_app_started_marker(blocked.path(), "1.2.6", &error));
  EXPECT_EQ(error.rfind("无法替换 ", 0), 0u) << error;
}

// Every entry whose name ends in lower-case ".part" or ".log" is removed, including a bare ".part"
// and the directory "empty.part". Upper- or mixed-case endings, ".part" in the middle and names
// without the dot stay.
TEST(LeftoverCleanupTest, RemovesPartAndLogEntriesOnly) {
  TempDir dir;
  const auto updates = dir / "updates";
  for (const char* name : {"a.run.part", "a.run.part.log", "a.run", "inno-install.log", ".part", "b.PART", "c.Log",
                           "partial", "d.part.bak"}) {
    testing::write_file(updates / name, "x");
  }
  std::filesystem::create_directories(updates / "empty.part");
  cleanup_update_leftovers(updates);
  std::vector<std::string> left;
  // directory_iterator gives no fixed order, hence the sort before comparing.
  for (const auto& e : std::filesystem::directory_iterator(updates)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.run", "b.PART", "c.Log", "d.part.bak", "partial"}));

  // A missing folder is no error.
  EXPECT_NO_THROW(cleanup_update_leftovers(dir / "missing"));
}

}  // namespace
}  // namespace norvane
