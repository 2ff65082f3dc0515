// Download requests, safe names, the curl transfer (through a fake curl),
// the package check and the copy to a chosen place.
#include "update/download.h"

#include <sys/stat.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "core/text.h"
#include "platform/platform.h"
#include "tests/support/expect_app_error.h"
#include "tests/support/fake_curl.h"
#include "tests/support/repeat.h"
#include "tests/support/temp_dir.h"
#include "update/build_settings.h"

namespace norvane {
namespace {

using testing::FakeCurl;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr char kUrl[] = "https://github.com/norvane/norvane/releases/download/v1.3.0/norvane-1.3.0.run";

// The request promises exactly this content's SHA256 and byte count (fields: version, file name,
// URL, digest, size); a test wanting a mismatch passes other content, e.g. content_ + "x" promises
// one byte more than is served.
UpdateDownloadRequest request_for(const std::string& content) {
  return {"1.3.0", "norvane-1.3.0.run", kUrl, sha256_hex(content), static_cast<int64_t>(content.size())};
}

// The record's states: one transfer at a time, none while an install is
// under way, and each outcome replacing the last.
TEST(UpdateDownloadRecordTest, OneTransferAtATimeAndNoneWhileInstalling) {
  TempDir dir;
  UpdateDownload record;
  EXPECT_EQ(record.status().state, "idle");
  EXPECT_FALSE(record.finished());

  // The part file is written after begin, yet status shows 1000 received, so the status counts the
  // part file's bytes as it grows.
  record.begin(5000, dir / "p.run.part");
  write_file(dir / "p.run.part", std::string(1000, 'x'));
  UpdateDownloadStatus s = record.status();
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.received, 1000);
  EXPECT_EQ(s.total, 5000);
  testing::expect_app_error([&] { record.begin(1, dir / "q.run.part"); }, "update_busy", "已有更新包正在下载，请稍候");

  UpdateDownloadResult failed;
  failed.code = err::kDownloadFailed;
  failed.message = "下载失败：curl 退出码 22";
  record.finish(failed);
  s = record.status();
  EXPECT_EQ(s.state, "failed");
  EXPECT_EQ(s.code, err::kDownloadFailed);
  EXPECT_EQ(s.error, "下载失败：curl 退出码 22");
  // A failure resets received to 0 and leaves finished() empty, so nothing is left to install.
  EXPECT_EQ(s.received, 0);
  EXPECT_FALSE(record.finished());

  record.begin(7, dir / "p.run.part");
  // A new begin clears the previous failure's code.
  EXPECT_FALSE(record.status().code);
  UpdateDownloadResult done;
  done.ok = true;
  done.path = platform::utf8_from_path(dir / "p.run");
  done.sha256 = sha256_hex("package");
  done.size = 7;
  record.finish(done);
  s = record.status();
  EXPECT_EQ(s.state, "done");
  // No part file exists here, so the 7 received comes from the result's size.
  EXPECT_EQ(s.received, 7);
  EXPECT_EQ(s.path, done.path);
  ASSERT_TRUE(record.finished());
  // finished() gives the path back as a filesystem path, though the result carried it as UTF-8
  // text.
  EXPECT_EQ(record.finished()->path, dir / "p.run");
  EXPECT_EQ(record.finished()->sha256, done.sha256);
  EXPECT_EQ(record.finished()->size, 7);

  // claim_install succeeds once and then refuses until release_install; meanwhile begin is refused
  // with install_busy and the done status stays as it was.
  EXPECT_TRUE(record.claim_install());
  EXPECT_FALSE(record.claim_install());
  EXPECT_TRUE(record.installing());
  testing::expect_app_error([&] { record.begin(1, dir / "q.run.part"); }, "install_busy", "已在安装中，请稍候");
  EXPECT_EQ(record.status().state, "done");
  record.release_install();
  EXPECT_FALSE(record.installing());
  // After release a new begin is accepted and replaces the done outcome.
  record.begin(1, dir / "q.run.part");
  EXPECT_EQ(record.status().state, "running");
}

// Accepted cases expect "" for both the code and the message. Worked limits: 41 digits are too
// long a version; the URL of 19 + 2030 = 2049 characters is refused; size 0 gives the missing-size
// message while -1 gives the over-limit one; kMaxUpdatePackageBytes passes and one byte more
// fails. The host compares without case, the scheme does not, and a port, user, query, empty path
// or subdomain is refused.
TEST(UpdateRequestRulesTest, CodesAndMessagesInCheckingOrder) {
  const std::string sha(64, 'a');
  struct Case {
    UpdateDownloadRequest request;
    const char* code;
    const char* message;
  } cases[] = {
      {{"1.3.0", "n.run", kUrl, sha, 10}, "", ""},
      // The version is checked first, even when the URL is not allowed.
      {{testing::repeat("1", 41), "n.run", "http://evil/", sha, 10}, "manifest_invalid", "更新清单里的版本号不合法"},
      {{"1.3 .0", "n.run", kUrl, sha, 10}, "manifest_invalid", "更新清单里的版本号不合法"},
      {{"", "n.run", kUrl, sha, 10}, "manifest_invalid", "更新清单里的版本号不合法"},
      {{"v1.3.0-rc_1", "n.run", kUrl, sha, 10}, "", ""},
      {{"1.3.0", "n.run", "https://github.com:443/a", sha, 10}, "endpoint_not_allowed", "更新包地址不在允许的固定 HTTPS 域名内"},
      {{"1.3.0", "n.run", "https://user@github.com/a", sha, 10}, "endpoint_not_allowed", "更新包地址不在允许的固定 HTTPS 域名内"},
      {{"1.3.0", "n.run", "https://github.com?/a", sha, 10}, "endpoint_not_allowed", "更新包地址不在允许的固定 HTTPS 域名内"},
      {{"1.3.0", "n.run", "HTTPS://github.com/a", sha, 10}, "endpoint_not_allowed", "更新包地址不在允许的固定 HTTPS 域名内"},
      {{"1.3.0", "n.run", "https://github.com", sha, 10}, "endpoint_not_allowed", "更新包地址不在允许的固定 HTTPS 域名内"},
      {{"1.3.0", "n.run", "https://evil.github.com/a", sha, 10}, "endpoint_not_allowed", "更新包地址不在允许的固定 HTTPS 域名内"},
      {{"1.3.0", "n.run", "https://github.com/" + testing::repeat("a", 2030), sha, 10}, "endpoint_not_allowed",
       "更新包地址不在允许的固定 HTTPS 域名内"},
      {{"1.3.0", "n.run", "https://GitHub.COM/a", sha, 10}, "", ""},
      {{"1.3.0", "n.run", std::string("https://") + kUpdateServerHost + "/p.run", sha, 10}, "", ""},
      {{"1.3.0", "n.run", "https://objects.githubusercontent.com/x", sha, 10}, "", ""},
      {{"1.3.0", "n.run", kUrl, sha.substr(1), 10}, "manifest_invalid", "更新清单缺少合法的 SHA256"},
      {{"1.3.0", "n.run", kUrl, sha, 0}, "manifest_invalid", "更新清单缺少字节数"},
      {{"1.3.0", "n.run", kUrl, sha, -1}, "manifest_invalid", "更新包超过 300 MB 上限"},
      {{"1.3.0", "n.run", kUrl, sha, kMaxUpdatePackageBytes}, "", ""},
      {{"1.3.0", "n.run", kUrl, sha, kMaxUpdatePackageBytes + 1}, "manifest_invalid", "更新包超过 300 MB 上限"},
  };
  for (const auto& c : cases) {
    const std::optional<ErrorCode> code = validate_update_request(c.request);
    // A missing code compares as "", so a valid case checks that both functions agree nothing is
    // wrong.
    EXPECT_EQ(code ? code->text : "", c.code) << c.request.version << " " << c.request.url;
    EXPECT_EQ(update_request_error_message(c.request), c.message) << c.request.version << " " << c.request.url;
  }
}

// Each non-ASCII byte becomes "_" ("安装" is six UTF-8 bytes, so six underscores); folders are cut
// at either slash; an empty or all-dot name becomes update.bin; blanks turn into "_" and trailing
// dots go; long names are cut to 120 bytes, 116 + ".run" and "a." + 118, keeping ".run" in the
// first.
TEST(UpdateFileNameTest, SafeNames) {
  struct Case {
    std::string name;
    std::string safe;
  } cases[] = {
      {"norvane-1.3.0.run", "norvane-1.3.0.run"},
      {"安装.run", "______.run"},
      {"dir/sub\\pkg.run", "pkg.run"},
      {"...", "update.bin"},
      {"", "update.bin"},
      {"a b\tc.run..", "a_b_c.run"},
      {testing::repeat("x", 196) + ".run", testing::repeat("x", 116) + ".run"},
      {"a." + testing::repeat("x", 200), "a." + testing::repeat("x", 118)},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_update_file_name(c.name), c.safe) << c.name;
  // The part path is the sanitized name plus ".part" inside the given folder.
  EXPECT_EQ(update_part_path("/d/updates", "安装.run"), std::filesystem::path("/d/updates/______.run.part"));
}

class DownloadTest : public ::testing::Test {
 protected:
  // NORVANE_CURL points the download at the fake program, which serves package.run; TearDown
  // unsets it, including after a test points it elsewhere.
  void SetUp() override {
    write_file(dir_ / "package.run", content_);
    curl_ = std::make_unique<FakeCurl>(dir_ / "curl", dir_ / "package.run");
    setenv("NORVANE_CURL", curl_->program().c_str(), 1);
  }
  void TearDown() override { unsetenv("NORVANE_CURL"); }

  // run_curl_download is the real transfer step, so the arguments and working folder the fake
  // records are the ones production would pass.
  UpdateDownloadResult download(const UpdateDownloadRequest& request) {
    return download_update(updates_, request, run_curl_download);
  }
  // Only .part and .log files count, the partial download and curl's stderr log; an absent folder
  // gives none.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(updates_)) return names;
    for (const auto& e : std::filesystem::directory_iterator(updates_)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".part") || name.ends_with(".log")) names.push_back(name);
    }
    return names;
  }

  TempDir dir_;
  std::filesystem::path updates_ = dir_ / "data" / "updates";
  std::string content_ = "#!/bin/sh\n# installer\n" + std::string(5000, 'p');
  std::unique_ptr<FakeCurl> curl_;
};

TEST_F(DownloadTest, CurlGetsTheFixedArgumentsAndThePackageIsVerified) {
  const UpdateDownloadResult r = download(request_for(content_));
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.path, platform::utf8_from_path(updates_ / "norvane-1.3.0.run"));
  EXPECT_EQ(r.size, static_cast<int64_t>(content_.size()));
  EXPECT_EQ(r.sha256, sha256_hex(content_));
  EXPECT_EQ(read_file(updates_ / "norvane-1.3.0.run"), content_);
  EXPECT_TRUE(leftovers().empty());
  // 314572800 is 300 × 1024 × 1024, the cap behind the 300 MB message; the output and log names
  // are relative because curl runs inside the updates folder, as the next check confirms.
  const std::vector<std::string> expected = {
      curl_->program().string(), "--fail", "--silent", "--show-error", "--location", "--proto", "=https",
      "--proto-redir", "=https", "--tlsv1.2", "--max-time", "900", "--max-filesize", "314572800", "--output",
      "norvane-1.3.0.run.part", "--stderr", "norvane-1.3.0.run.part.log", "--globoff", kUrl};
  EXPECT_EQ(curl_->arguments(), expected);
  EXPECT_EQ(curl_->working_folder(), std::filesystem::canonical(updates_).string());

  // A verified package of that name is reused without curl; the digest's
  // letter case does not matter.
  curl_->forget_run();
  UpdateDownloadRequest upper = request_for(content_);
  // Lowering and then uppercasing makes the digest all capitals whatever case sha256_hex gives.
  upper.sha256 = to_lower_ascii(upper.sha256);
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(download(upper).ok);
  EXPECT_FALSE(curl_->ran());

  // A different file of that name is replaced by a fresh download.
  write_file(updates_ / "norvane-1.3.0.run", "stale");
  EXPECT_TRUE(download(request_for(content_)).ok);
  EXPECT_TRUE(curl_->ran());
  EXPECT_EQ(read_file(updates_ / "norvane-1.3.0.run"), content_);
}

// "wrong size" promises content_.size() + 1 bytes while the fake serves content_.size(), so both
// numbers appear in the message; "wrong bytes" serves that many zero bytes, so the size passes and
// only the digest fails, with checksum_mismatch.
TEST_F(DownloadTest, FailuresNameTheirCauseAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    FakeCurl::Mode mode;
    std::string request_content;  // what the request promises
    const char* code;
    std::string message;
  } cases[] = {
      {"curl fails", FakeCurl::Mode::kFail, content_, "download_failed",
       "下载失败：curl 退出码 22：curl: (22) The requested URL returned error: 404  line two"},
      {"wrong size", FakeCurl::Mode::kServe, content_ + "x", "download_failed",
       "更新包校验失败，已删除残件：字节数不符：清单 " + std::to_string(content_.size() + 1) + "，实际 " +
           std::to_string(content_.size())},
      {"wrong bytes", FakeCurl::Mode::kWrongBytes, content_, "checksum_mismatch",
       "更新包校验失败，已删除残件：SHA256 不符：清单 " + sha256_hex(content_) + "，实际 " +
           sha256_hex(std::string(content_.size(), '\0'))},
  };
  for (const auto& c : cases) {
    curl_->set_mode(c.mode);
    UpdateDownloadRequest request = request_for(c.request_content);
    const UpdateDownloadResult r = download(request);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    // Each failure must remove the part file, its log and any final file.
    EXPECT_TRUE(leftovers().empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(updates_ / "norvane-1.3.0.run")) << c.name;
  }

  // A program that does not exist cannot be started, which gives download_failed with its own
  // message.
  setenv("NORVANE_CURL", (dir_ / "no-such-curl").c_str(), 1);
  const UpdateDownloadResult missing = download(request_for(content_));
  EXPECT_EQ(missing.code, "download_failed");
  EXPECT_EQ(missing.message, "下载失败：无法启动 curl（系统未提供或不可执行）");

  // The request rules come first: nothing is started.
  curl_->forget_run();
  UpdateDownloadRequest bad = request_for(content_);
  bad.url = "https://example.com/x.run";
  // A host outside the allowed list is refused before any transfer, so the fake never runs.
  const UpdateDownloadResult refused = download_update(updates_, bad, run_curl_download);
  EXPECT_EQ(refused.code, "endpoint_not_allowed");
  EXPECT_FALSE(curl_->ran());
}

// The file is 509 bytes; its last 10 are "a\tend\r\n  \n", which gives "a end": control characters
// turn into spaces and trailing blanks are trimmed. The whole file gives 500 'a' plus " end", 504
// bytes.
TEST(UpdateLogTailTest, LastBytesOnOneLine) {
  TempDir dir;
  write_file(dir / "log", std::string(500, 'a') + "\tend\r\n  \n");
  EXPECT_EQ(read_log_tail(dir / "log", 10), "a end");
  EXPECT_EQ(read_log_tail(dir / "log", 1000).size(), 504u);
  EXPECT_EQ(read_log_tail(dir / "missing", 400), "");
}

TEST(UpdateVerifyTest, MessagesOfTheCheck) {
  TempDir dir;
  write_file(dir / "p.run", "abc");
  // A malformed digest is refused with manifest_invalid, before the file is checked.
  UpdateVerifyResult r = verify_update_file(dir / "p.run", 3, "xyz");
  EXPECT_EQ(r.code, "manifest_invalid");
  EXPECT_EQ(r.message, "清单里的 SHA256 不合法");
  r = verify_update_file(dir / "missing.run", 3, sha256_hex("abc"));
  EXPECT_EQ(r.code, "download_failed");
  EXPECT_EQ(r.message.rfind("无法读取更新包大小：", 0), 0u);
  // A folder in place of the package also fails with download_failed.
  r = verify_update_file(dir.path(), 3, sha256_hex("abc"));
  EXPECT_EQ(r.code, "download_failed");
  r = verify_update_file(dir / "p.run", 3, sha256_hex("abc"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.size, 3);
  EXPECT_EQ(r.sha256, sha256_hex("abc"));
}

// The test a chosen save location must pass: once links and ".." are
// resolved it lies below the folder, never the folder itself nor a
// neighbour whose name begins alike.
TEST(LiesWithinFolderTest, ResolvesLinksAndPointsBeforeComparing) {
  TempDir temp;
  const auto folder = temp / "Downloads";
  std::filesystem::create_directories(folder / "sub");
  std::filesystem::create_directories(temp / "outside");
  std::filesystem::create_directory_symlink(temp / "outside", folder / "out-link");
  std::filesystem::create_directory_symlink(folder, temp / "folder-link");
  std::filesystem::create_symlink(temp / "outside" / "target.run", folder / "file-link.run");
  write_file(temp / "outside" / "target.run", "x");
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::filesystem::path folder;
    bool inside;
  };
  // An empty folder never contains anything, and the folder itself or folder/. is not below it.
  const Case cases[] = {
      {"a new file", folder / "pkg.run", folder, true},
      {"in a subfolder yet to be made", folder / "new" / "pkg.run", folder, true},
      {"through a link to the folder", temp / "folder-link" / "pkg.run", folder, true},
      {"the folder named through a link", folder / "pkg.run", temp / "folder-link", true},
      {"the folder itself", folder, folder, false},
      {"the folder with a trailing point", folder / ".", folder, false},
      {"up and out", folder / "sub" / ".." / ".." / "outside" / "pkg.run", folder, false},
      {"through a link out", folder / "out-link" / "pkg.run", folder, false},
      {"a file link out", folder / "file-link.run", folder, false},
      {"a neighbour sharing the name", temp / "Downloads2" / "pkg.run", folder, false},
      {"no folder known", folder / "pkg.run", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lies_within_folder(c.path, c.folder), c.inside);
  }
}

TEST(SaveUpdateCopyTest, MovesButNeverReplaces) {
  TempDir dir;
  write_file(dir / "updates" / "p.run", "package");
  std::string error;
  // An empty destination and a missing source are refused first, each with its own message.
  EXPECT_FALSE(save_update_copy(dir / "updates" / "p.run", "", &error));
  EXPECT_EQ(error, "更新包保存失败：路径为空");
  EXPECT_FALSE(save_update_copy(dir / "updates" / "none.run", dir / "x.run", &error));
  EXPECT_EQ(error, "更新包保存失败：源文件不存在");

  write_file(dir / "taken.run", "someone else's file");
  // An existing target is never overwritten: its contents stay and the source is kept.
  EXPECT_FALSE(save_update_copy(dir / "updates" / "p.run", dir / "taken.run", &error));
  EXPECT_EQ(error, "更新包保存失败：目标已存在，不会覆盖：" + platform::utf8_from_path(dir / "taken.run"));
  EXPECT_EQ(read_file(dir / "taken.run"), "someone else's file");
  EXPECT_TRUE(std::filesystem::exists(dir / "updates" / "p.run"));

  EXPECT_TRUE(save_update_copy(dir / "updates" / "p.run", dir / "saved.run", &error)) << error;
  EXPECT_EQ(read_file(dir / "saved.run"), "package");
  // Success moves the package: the source is gone afterwards.
  EXPECT_FALSE(std::filesystem::exists(dir / "updates" / "p.run"));
}

// A destination on another file system is reached through a copy beside it;
// a file that already holds the copy's first name is someone else's.
TEST(SaveUpdateCopyTest, ACopyToAnotherFileSystemLeavesForeignFilesAlone) {
  TempDir dir;
  write_file(dir / "updates" / "p.run", "package");
  // /dev/shm serves as a second file system; the test is skipped when it is missing or, by st_dev,
  // the same device as the temporary folder.
  std::string shm_template = "/dev/shm/norvane-save-XXXXXX";
  if (!mkdtemp(shm_template.data())) GTEST_SKIP() << "no /dev/shm here";
  const std::filesystem::path other = shm_template;
  struct stat a {}, b {};
  if (stat(dir.path().c_str(), &a) != 0 || stat(other.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    std::filesystem::remove_all(other);
    GTEST_SKIP() << "/dev/shm is on the same file system as the temporary folder";
  }
  // The user's own saved.run.part must keep its text, and no saved.run.part-2 may be left behind.
  write_file(other / "saved.run.part", "a half-downloaded file of the user");
  std::string error;
  EXPECT_TRUE(save_update_copy(dir / "updates" / "p.run", other / "saved.run", &error)) << error;
  EXPECT_EQ(read_file(other / "saved.run"), "package");
  EXPECT_EQ(read_file(other / "saved.run.part"), "a half-downloaded file of the user");
  EXPECT_FALSE(std::filesystem::exists(other / "saved.run.part-2"));
  EXPECT_FALSE(std::filesystem::exists(dir / "updates" / "p.run"));
  // This folder is not a TempDir, so it is removed here, as in the skip path above.
  std::filesystem::remove_all(other);
}

}  // namespace
}  // namespace norvane
