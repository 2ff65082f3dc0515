// The version and update routes over HTTP, on a real server whose manifest
// key is a test key.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "core/text.h"
#include "norvane_version.h"
#include "platform/platform.h"
#include "tests/server/api_fixture.h"
#include "tests/support/fake_curl.h"
#include "tests/support/scoped_env.h"
#include "tests/support/signed_manifest.h"
#include "tests/support/temp_dir.h"
#include "update/download.h"
#include "update/handoff.h"
#include "update/manifest.h"
#include "update/start_marker.h"
#include "update/version.h"

namespace norvane::testing {
namespace {

using nlohmann::json;

// Used both in download requests and in the manifests these tests sign. Its host has to be one the
// download route accepts, since the same request with a different host is refused with
// endpoint_not_allowed.
constexpr char kPackageUrl[] = "https://github.com/norvane/norvane/releases/download/v1.3.0/norvane-1.3.0.run";
// Bounds the wait for a download in the background; never reached when it
// works.
constexpr int kStatusPolls = 600;
// With 600 polls 50 ms apart, a wait for a background download gives up after about 30 seconds.
constexpr auto kStatusPollInterval = std::chrono::milliseconds(50);

// Starts the server with update_public_key set to the public hex of key_. Manifests signed with
// key_ therefore verify, and manifests signed with a fresh SigningKey() fail the signature check.
class UpdateApiTest : public ApiTest {
 protected:
  // One start only, with the test key (the plain fixture would start the
  // server first with the built-in key).
  void SetUp() override {
    // Goes straight to ServerTest::SetUp and not to ApiTest::SetUp, so the call below is the first
    // and only start of the server for each test.
    ServerTest::SetUp();
    restart_with_test_key();
  }

  // On the port of the first start, which draws it.
  void restart_with_test_key() {
    // The old handle is dropped before a new start that reuses port_.
    handle_.reset();
    ServerOptions options = options_for(data_dir(), port_);
    options.update_public_key = key_.public_hex();
    // A port_ of 0 means there has been no start yet. start_on_free_port writes the chosen port
    // back into options.port, and port_ keeps it so later restarts in the same test reuse it.
    if (port_ == 0) {
      handle_ = start_on_free_port(options);
      port_ = options.port;
    } else {
      handle_ = start_server(options);
    }
    // state_ points into the current handle, so it must be refreshed after every restart. The
    // cached admin_ and user_ clients belong to the previous start and are cleared.
    state_ = handle_->server_state.get();
    admin_.reset();
    user_.reset();
  }

  // The server reads this file on later requests, so a test can change the manifest while the
  // server keeps running.
  void put_manifest(const json& manifest) { write_file(data_dir() / kManifestFileName, manifest.dump()); }

  // A fresh key for each test. Only its public half reaches the server.
  SigningKey key_;
};

// Downloads through a fake curl that serves a local package.
class UpdateDownloadApiTest : public UpdateApiTest {
 protected:
  void SetUp() override {
    UpdateApiTest::SetUp();
    write_file(temp_ / "package.run", package_);
    // The fake program lives at temp_/curl and serves the bytes of package.run. NORVANE_CURL
    // carries the fake's path, and later checks use curl_->ran() to tell whether a request got as
    // far as starting it.
    curl_ = std::make_unique<FakeCurl>(temp_ / "curl", temp_ / "package.run");
    setenv("NORVANE_CURL", curl_->program().c_str(), 1);
  }
  void TearDown() override {
    // A fake left in stall mode would hold the download open. It is released first, and the wait
    // then lets any running download end before the environment variable is unset and the base
    // fixture tears down.
    if (curl_) curl_->release();
    wait_until_settled();
    unsetenv("NORVANE_CURL");
    UpdateApiTest::TearDown();
  }

  // The version defaults to 1.3.0, which these tests treat as newer than the built version. The
  // hash and size are taken from package_, so the request matches what the fake serves.
  json request(const std::string& version = "1.3.0") const {
    return {{"version", version},
            {"file_name", "norvane-1.3.0.run"},
            {"url", kPackageUrl},
            {"sha256", sha256_hex(package_)},
            {"size", static_cast<int64_t>(package_.size())}};
  }
  // Lists the same URL, hash and size that request() sends, and is signed with key_, so a default
  // request matches it.
  json listing_manifest() const {
    return sign_manifest(linux_manifest("1.3.0", kPackageUrl, sha256_hex(package_), static_cast<int64_t>(package_.size())),
                         key_);
  }
  json status() { return json_of(admin().get("/api/update/download")); }
  // The status once the download is no longer running.
  json wait_until_settled() {
    json s;
    // If no admin client was ever made, no download was requested, and an empty json is returned
    // without any polling.
    if (!admin_) return s;
    for (int i = 0; i < kStatusPolls; ++i) {
      s = json_of(admin_->get("/api/update/download"));
      // Stops as soon as the state is anything other than running, including a body that is not an
      // object. After kStatusPolls tries, the last status is returned even if it still says
      // running.
      if (!s.is_object() || s["state"] != "running") return s;
      std::this_thread::sleep_for(kStatusPollInterval);
    }
    return s;
  }

  // The package is 10 + 7 + 20000 = 20017 bytes. That is more than the 1000 bytes the stalling
  // fake writes first, so the received count falls short of total while it stalls.
  std::string package_ = "#!/bin/sh\nexit 0\n" + std::string(20000, '#');
  std::unique_ptr<FakeCurl> curl_;
  // The only folder a copy may be saved in: the download folder of a home
  // of the test's own, without a user-dirs.dirs.
  ScopedEnv home_{"HOME", (temp_ / "home").string()};
  // XDG_CONFIG_HOME is unset, so the XDG lookup falls back to $HOME/.config. That is where a later
  // test writes user-dirs.dirs.
  ScopedEnv config_home_{"XDG_CONFIG_HOME", std::nullopt};
  std::filesystem::path downloads_ = temp_ / "home" / "Downloads";
};

void expect_error(const httplib::Result& res, int status, const std::string& code, const std::string& message) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, status) << res->body;
  // Parsing without exceptions yields a discarded value on a body that is not JSON. The field
  // checks below then fail instead of throwing.
  const json body = json::parse(res->body, nullptr, false);
  EXPECT_EQ(body["error"], code);
  EXPECT_EQ(body["message"], message);
}

TEST_F(UpdateApiTest, VersionRouteForEverySignedInUser) {
  auto res = admin().get("/api/version");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // With no manifest, the current version is reported, nothing is newer, and checks stay enabled.
  json a = json_of(res);
  EXPECT_EQ(a["version"], kVersionText);
  EXPECT_EQ(a["latest"], nullptr);
  EXPECT_EQ(a["update_available"], false);
  EXPECT_EQ(a["manifest"], nullptr);
  EXPECT_EQ(a["error"], nullptr);
  EXPECT_EQ(a["check"]["enabled"], true);
  EXPECT_EQ(a["schema_version"], state_->db->schema_version());

  // A manifest placed while the server runs counts from the next request.
  put_manifest(sign_manifest(linux_manifest("1.3.0", "https://github.com/o/n.run", std::string(64, 'c'), 10), key_));
  // A signed-in user who is not an admin also gets the version route.
  res = user().get("/api/version");
  ASSERT_EQ(res->status, 200);
  a = json_of(res);
  EXPECT_EQ(a["latest"], "1.3.0");
  EXPECT_EQ(a["update_available"], true);
  EXPECT_EQ(a["manifest"], platform::utf8_from_path(data_dir() / kManifestFileName));
  EXPECT_EQ(a["assets"].size(), 1u);

  // A manifest signed with another key: 200 with the error, checks off.
  put_manifest(sign_manifest(linux_manifest("1.3.0", "https://github.com/o/n.run", std::string(64, 'c'), 10),
                             SigningKey()));
  a = json_of(admin().get("/api/version"));
  // Even though the manifest lists 1.3.0, latest is null once the signature fails.
  EXPECT_EQ(a["error"], "更新清单签名验证失败（公钥不匹配或清单被改动）");
  EXPECT_EQ(a["check"]["enabled"], false);
  EXPECT_EQ(a["latest"], nullptr);

  // Without a session the gate answers.
  ApiClient anonymous(port_);
  // A client that has not signed in is stopped with 401.
  EXPECT_EQ(anonymous.get("/api/version")->status, 401);
}

TEST_F(UpdateApiTest, StartRemovesLeftoversAndWritesTheMarker) {
  const auto updates = data_dir() / kUpdatesFolderName;
  write_file(updates / "n.run.part", "x");
  write_file(updates / "n.run.part.log", "x");
  write_file(updates / "inno-install.log", "x");
  write_file(updates / "n.run", "package");
  // The marker is removed first, so its presence after the restart shows that the start itself
  // wrote it.
  std::filesystem::remove(data_dir() / kStartMarkerFileName);
  // On restart, partial downloads and install logs are removed, while the finished package n.run
  // is kept.
  restart_with_test_key();
  EXPECT_FALSE(std::filesystem::exists(updates / "n.run.part"));
  EXPECT_FALSE(std::filesystem::exists(updates / "n.run.part.log"));
  EXPECT_FALSE(std::filesystem::exists(updates / "inno-install.log"));
  EXPECT_TRUE(std::filesystem::exists(updates / "n.run"));
  EXPECT_EQ(json::parse(read_file(data_dir() / kStartMarkerFileName))["version"], kVersionText);
}

TEST_F(UpdateApiTest, UnwritableMarkerStopsTheStart) {
  handle_.reset();
  std::filesystem::remove(data_dir() / kStartMarkerFileName);
  // The marker path becomes a directory with a child inside it, so the start cannot replace it
  // with a file.
  std::filesystem::create_directories(data_dir() / kStartMarkerFileName / "blocker");
  try {
    start(data_dir(), port_);
    // Reached only if the start did not throw.
    ADD_FAILURE() << "the start went on";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "app_started_marker");
    // rfind(prefix, 0) == 0 checks only the start of the message. The rest depends on the system's
    // error text.
    EXPECT_EQ(std::string(e.what()).rfind("无法写入启动标记 app-started.marker：无法替换 ", 0), 0u) << e.what();
  }
}

TEST_F(UpdateDownloadApiTest, WithoutManifestANewerVersionOnAnAllowedHostDownloads) {
  auto res = admin().post("/api/update/download", request());
  // Without a manifest, the route answers 202 at once with running and the expected total, and the
  // download goes on in the background.
  ASSERT_EQ(res->status, 202) << res->body;
  EXPECT_EQ(json_of(res), json({{"state", "running"}, {"total", package_.size()}}));
  const json done = wait_until_settled();
  EXPECT_EQ(done["state"], "done") << done.dump();
  // The package is stored under the data folder's updates directory, named after the request's
  // file_name.
  EXPECT_EQ(done["path"], platform::utf8_from_path(data_dir() / "updates" / "norvane-1.3.0.run"));
  EXPECT_EQ(done["received"], package_.size());
  EXPECT_EQ(done["total"], package_.size());
  EXPECT_EQ(done["sha256"], sha256_hex(package_));
  EXPECT_EQ(done["code"], "");
  EXPECT_EQ(read_file(data_dir() / "updates" / "norvane-1.3.0.run"), package_);
}

TEST_F(UpdateDownloadApiTest, Refusals) {
  // The same hash in upper-case hex. It is refused only once a manifest is present, which shows
  // that the comparison with the manifest is exact.
  const json sha_in_capitals = [&] {
    json r = request();
    std::string sha = r["sha256"];
    for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    r["sha256"] = sha;
    return r;
  }();
  json bad_host = request();
  bad_host["url"] = "https://example.com/norvane-1.3.0.run";
  json relative_save = request();
  relative_save["save_path"] = "saved/norvane.run";

  // A non-admin user is stopped with 403 before any other check.
  expect_error(user().post("/api/update/download", request()), 403, "forbidden", "需要管理员权限");
  expect_error(admin().post("/api/update/download", bad_host), 400, "endpoint_not_allowed",
               "更新包地址不在允许的固定 HTTPS 域名内");
  // A version written with a leading v is refused as not newer, the same as the current version.
  expect_error(admin().post("/api/update/download", request("v1.3.0")), 400, "no_update", "没有可用的新版本");
  expect_error(admin().post("/api/update/download", request(kVersionText)), 400, "no_update", "没有可用的新版本");
  expect_error(admin().post("/api/update/download", relative_save), 400, "invalid_path", "保存位置必须是绝对路径");

  put_manifest(listing_manifest());
  const std::string not_listed = "下载信息与更新清单不一致（清单可能已更新，请重新检查更新）";
  expect_error(admin().post("/api/update/download", sha_in_capitals), 400, "not_in_manifest", not_listed);
  // The listed package cannot be claimed as another version.
  expect_error(admin().post("/api/update/download", request("1.4.0")), 400, "not_in_manifest", not_listed);

  // A manifest signed with another key turns checks off, and downloads are then refused with 403.
  // The following checks show that none of these refusals started the fake or changed the idle
  // state.
  put_manifest(sign_manifest(linux_manifest("1.3.0", kPackageUrl, sha256_hex(package_), 1), SigningKey()));
  expect_error(admin().post("/api/update/download", request()), 403, "update_disabled", "更新检查已关闭，不提供下载");
  EXPECT_FALSE(curl_->ran());
  EXPECT_EQ(status()["state"], "idle");
}

TEST_F(UpdateDownloadApiTest, OneDownloadAtATimeWithProgress) {
  put_manifest(listing_manifest());
  // In stall mode the fake writes 1000 bytes and then waits until release() is called.
  curl_->set_mode(FakeCurl::Mode::kStall);
  ASSERT_EQ(admin().post("/api/update/download", request())->status, 202);
  // The fake writes 1,000 bytes and waits: the status shows the part file.
  json s;
  // The assignment inside the condition keeps the latest status in s. The loop ends when 1000
  // bytes are reported or the polls run out.
  for (int i = 0; i < kStatusPolls && (s = status())["received"] != 1000; ++i) {
    std::this_thread::sleep_for(kStatusPollInterval);
  }
  EXPECT_EQ(s["state"], "running");
  EXPECT_EQ(s["received"], 1000);
  EXPECT_EQ(s["total"], package_.size());
  // While one download runs, a second request gets 409.
  expect_error(admin().post("/api/update/download", request()), 409, "update_busy", "已有更新包正在下载，请稍候");
  curl_->release();
  EXPECT_EQ(wait_until_settled()["state"], "done");

  // A failed download may be followed by a new one.
  std::filesystem::remove(data_dir() / "updates" / "norvane-1.3.0.run");
  curl_->set_mode(FakeCurl::Mode::kFail);
  // In fail mode the fake exits with code 22. The failure message carries that exit code and the
  // fake's output.
  ASSERT_EQ(admin().post("/api/update/download", request())->status, 202);
  s = wait_until_settled();
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["code"], "download_failed");
  EXPECT_EQ(s["error"], "下载失败：curl 退出码 22：curl: (22) The requested URL returned error: 404  line two");
  // A failed download does not block a new one, and serve mode lets it complete.
  curl_->set_mode(FakeCurl::Mode::kServe);
  ASSERT_EQ(admin().post("/api/update/download", request())->status, 202);
  EXPECT_EQ(wait_until_settled()["state"], "done");
}

TEST_F(UpdateDownloadApiTest, SaveCopyNeverReplacesAFile) {
  write_file(downloads_ / "taken.run", "not a package");
  json r = request();
  r["save_path"] = (downloads_ / "taken.run").string();
  // The copy's target already exists. The download still returns 202, and the refusal shows up
  // later in the status as save_failed.
  ASSERT_EQ(admin().post("/api/update/download", r)->status, 202);
  json s = wait_until_settled();
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["code"], "save_failed");
  EXPECT_EQ(s["error"], "更新包保存失败：目标已存在，不会覆盖：" + (downloads_ / "taken.run").string());
  EXPECT_EQ(read_file(downloads_ / "taken.run"), "not a package");
  // Although the copy failed, the package itself was still stored in the updates folder, and the
  // existing file was left untouched.
  EXPECT_EQ(read_file(data_dir() / "updates" / "norvane-1.3.0.run"), package_);

  r["save_path"] = (downloads_ / "saved.run").string();
  ASSERT_EQ(admin().post("/api/update/download", r)->status, 202);
  s = wait_until_settled();
  EXPECT_EQ(s["state"], "done");
  // For a copy, the reported path is the save location.
  EXPECT_EQ(s["path"], (downloads_ / "saved.run").string());
  EXPECT_EQ(read_file(downloads_ / "saved.run"), package_);
}

// Any account of the computer can reach a loopback server: the copy must not
// land anywhere the server's user may write, only in its download folder,
// and neither ".." nor a link may lead out of it.
TEST_F(UpdateDownloadApiTest, ACopyIsSavedOnlyInsideTheDownloadFolder) {
  std::filesystem::create_directories(downloads_);
  std::filesystem::create_directories(temp_ / "home" / ".config" / "autostart");
  // A link inside the download folder points to .config outside it, so a path through the link
  // ends up outside the folder.
  std::filesystem::create_directory_symlink(temp_ / "home" / ".config", downloads_ / "config-link");
  const std::string refused = "保存位置必须在下载文件夹内";
  struct Case {
    const char* name;
    std::filesystem::path save_path;
  };
  // Each case must be refused with invalid_path. Downloads2 shares the folder's name as a prefix,
  // so a plain string-prefix test would wrongly let it through.
  const Case cases[] = {
      {"autostart entry", temp_ / "home" / ".config" / "autostart" / "norvane.desktop"},
      {"up and out", downloads_ / ".." / ".config" / "autostart" / "norvane.desktop"},
      {"through a link", downloads_ / "config-link" / "autostart" / "norvane.desktop"},
      {"the folder itself", downloads_},
      {"a neighbour sharing its name", temp_ / "home" / "Downloads2" / "norvane.run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json r = request();
    r["save_path"] = c.save_path.string();
    expect_error(admin().post("/api/update/download", r), 400, "invalid_path", refused);
  }

  // The folder user-dirs.dirs names takes the place of ~/Downloads.
  write_file(temp_ / "home" / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  json r = request();
  r["save_path"] = (downloads_ / "norvane.run").string();
  expect_error(admin().post("/api/update/download", r), 400, "invalid_path", refused);
  // None of the refused requests ran the fake or changed the idle state.
  EXPECT_FALSE(curl_->ran());
  EXPECT_EQ(status()["state"], "idle");

  r["save_path"] = (temp_ / "home" / "下载" / "norvane.run").string();
  std::filesystem::create_directories(temp_ / "home" / "下载");
  ASSERT_EQ(admin().post("/api/update/download", r)->status, 202);
  EXPECT_EQ(wait_until_settled()["state"], "done");
  EXPECT_EQ(read_file(temp_ / "home" / "下载" / "norvane.run"), package_);
}

// The assistant runs the package up to two minutes after the install route
// checked it: no download may replace it meanwhile.
TEST_F(UpdateDownloadApiTest, NoDownloadWhileAnInstallIsUnderWay) {
  // Setting the install flag directly is enough to make a download request fail with 409
  // install_busy.
  ASSERT_TRUE(state_->update.download()->claim_install());
  expect_error(admin().post("/api/update/download", request()), 409, "install_busy", "已在安装中，请稍候");
  EXPECT_FALSE(curl_->ran());
  EXPECT_EQ(status()["state"], "idle");
}

TEST_F(UpdateApiTest, InstallFromAPortableCopyIsRefusedFirst) {
  // The test program does not lie in an installed layout; the body (which
  // would fail later) is not looked at.
  expect_error(admin().post("/api/update/install", json::array({1})), 501, "install_unsupported",
               "绿色版不提供自动安装：请退出后手动替换程序目录。");
  // A non-admin user gets 403 on the install route.
  expect_error(user().post("/api/update/install", json::object()), 403, "forbidden", "需要管理员权限");
}

// The test program made an installed copy: $LOCALAPPDATA/Programs/Norvane
// is a link to the build folder that holds it.
class InstalledUpdateApiTest : public UpdateApiTest {
 protected:
  void SetUp() override {
    UpdateApiTest::SetUp();
    std::filesystem::create_directories(temp_ / "lad" / "Programs");
    // The link makes the build folder appear as the installed program folder under LOCALAPPDATA.
    std::filesystem::create_directory_symlink(build_dir(), temp_ / "lad" / "Programs" / "Norvane");
    setenv("LOCALAPPDATA", (temp_ / "lad").c_str(), 1);
  }
  void TearDown() override {
    // The variable is unset before the base teardown.
    unsetenv("LOCALAPPDATA");
    UpdateApiTest::TearDown();
  }
  json with_path(const std::filesystem::path& package, const std::string& content) const {
    // The sha256 and size describe content, which may differ from the file's bytes. This is how
    // the mismatch cases are built.
    return {{"path", package.string()}, {"sha256", sha256_hex(content)}, {"size", content.size()}};
  }
  // A manifest signed with `key` that lists "..update.run" and "pkg.run",
  // each with `content`.
  static json listing(const std::string& content, const SigningKey& key) {
    // Lists one installer artifact whose name starts with two dots, and a portable artifact
    // pkg.run, both with content's hash and size.
    json manifest = linux_manifest("1.3.0", "https://github.com/o/n/..update.run", sha256_hex(content),
                                   static_cast<int64_t>(content.size()));
    manifest["platforms"]["linux"]["artifacts"]["portable"] = {
        {"url", "https://github.com/o/n/pkg.run"}, {"sha256", sha256_hex(content)}, {"size", content.size()}};
    return sign_manifest(manifest, key);
  }
};

TEST_F(InstalledUpdateApiTest, InstallChecksThePackage) {
  const auto updates = data_dir() / "updates";
  put_manifest(listing("package", key_));
  write_file(updates / "pkg.run", "package");
  write_file(updates / "pkg.RUN", "package");
  write_file(updates / "..update.run", "package");
  write_file(temp_ / "outside.run", "package");
  std::filesystem::create_directories(updates / "folder.run");
  const std::string outside = "安装包必须位于数据目录 updates/ 下";

  // An empty body with no finished download on record means there is no package to install.
  expect_error(admin().post("/api/update/install", json::object()), 400, "update_package_missing",
               "还没有已下载并校验的更新包");
  // A path given without sha256 and size is refused with 502 manifest_invalid.
  expect_error(admin().post("/api/update/install", {{"path", (updates / "pkg.run").string()}}), 502,
               "manifest_invalid", "指定安装包时必须同时给出 sha256 与字节数");
  // A file outside updates, a path that climbs out with "..", and the updates folder itself all
  // get the same refusal.
  expect_error(admin().post("/api/update/install", with_path(temp_ / "outside.run", "package")), 400,
               "install_package_invalid", outside);
  expect_error(admin().post("/api/update/install", with_path(updates / ".." / "outside.run", "package")), 400,
               "install_package_invalid", outside);
  expect_error(admin().post("/api/update/install", with_path(updates, "package")), 400, "install_package_invalid",
               outside);
  // The extension check is case-sensitive, so .RUN is refused.
  expect_error(admin().post("/api/update/install", with_path(updates / "pkg.RUN", "package")), 400,
               "install_package_invalid", "只接受 .run 安装包");
  // A directory named like a package is reported as missing, using the canonical path.
  expect_error(admin().post("/api/update/install", with_path(updates / "folder.run", "package")), 400,
               "update_package_missing", "安装包不存在：" + (std::filesystem::canonical(updates) / "folder.run").string());
  // The size is checked before the hash. "other" is 5 bytes against the file's 7, so the size
  // message comes out. "PACKAGE" is also 7 bytes, so it reaches the hash check.
  expect_error(admin().post("/api/update/install", with_path(updates / "pkg.run", "other")), 502, "download_failed",
               "字节数不符：清单 5，实际 7");
  expect_error(admin().post("/api/update/install", with_path(updates / "pkg.run", "PACKAGE")), 502,
               "checksum_mismatch",
               "SHA256 不符：清单 " + sha256_hex("PACKAGE") + "，实际 " + sha256_hex("package"));

  // A name that merely begins with two points lies inside the folder. The
  // test program has no console program beside it, so the hand-off fails
  // after the checks, and the failure leaves the install flag clear.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Both attempts fail with 500. If the first failure had left the install flag set, the second
    // would get 409 instead.
    auto res = admin().post("/api/update/install", with_path(updates / "..update.run", "package"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500) << res->body;
    EXPECT_EQ(json_of(res)["error"], "install_failed");
    EXPECT_EQ(json_of(res)["message"].get<std::string>().rfind("无法准备更新协助程序：", 0), 0u) << res->body;
  }
  EXPECT_FALSE(state_->update.download()->installing());
  // Once the flag has been claimed, install requests get 409.
  ASSERT_TRUE(state_->update.download()->claim_install());
  expect_error(admin().post("/api/update/install", with_path(updates / "pkg.run", "package")), 409, "install_busy",
               "已在安装中，请稍候");
}

// A download needs no manifest, but nothing runs a package that a verified
// manifest does not list by name, size and SHA-256. The listed package gets
// as far as the hand-off, which fails here for want of a console program
// beside the test program.
TEST_F(InstalledUpdateApiTest, InstallRunsOnlyAPackageTheSignedManifestLists) {
  const auto updates = data_dir() / "updates";
  write_file(updates / "pkg.run", "package");
  write_file(updates / "other.run", "package");
  const std::string unlisted = "安装包不在已签名的更新清单中（文件名、字节数与 SHA256 须与清单一致），不安装";
  const std::string refused = "更新清单未通过校验，不安装任何更新包：";
  struct Case {
    const char* name;
    std::optional<std::string> manifest;  // none: no manifest.json
    std::filesystem::path package;
    int status;
    std::string code;
    std::string message;  // the start of it for the hand-off's failure
  };
  // The signed text listing both package names. Several cases reuse it.
  const std::string listed = listing("package", key_).dump();
  // "too large" appends kMaxManifestBytes spaces to a valid manifest, which goes past the cap
  // whatever the manifest's own size. "other bytes listed" and "other.run" are refused because
  // either the hash or the name does not match the manifest.
  const Case cases[] = {
      {"no manifest", std::nullopt, updates / "pkg.run", 403, "unsigned_package",
       "没有经过签名验证的更新清单（manifest.json），不安装任何更新包"},
      {"signed with another key", listing("package", SigningKey()).dump(), updates / "pkg.run", 403,
       "unsigned_package", refused + "更新清单签名验证失败（公钥不匹配或清单被改动）"},
      {"too large", listed + std::string(kMaxManifestBytes, ' '), updates / "pkg.run", 403, "unsigned_package",
       refused + "更新清单超过 256 KB 上限"},
      {"other bytes listed", listing("PACKAGE", key_).dump(), updates / "pkg.run", 403, "unsigned_package",
       unlisted},
      {"listed bytes under another name", listed, updates / "other.run", 403, "unsigned_package", unlisted},
      {"listed", listed, updates / "pkg.run", 500, "install_failed", "无法准备更新协助程序："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no manifest file and writes one only if the case supplies it.
    std::filesystem::remove(data_dir() / kManifestFileName);
    if (c.manifest) write_file(data_dir() / kManifestFileName, *c.manifest);
    auto res = admin().post("/api/update/install", with_path(c.package, "package"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(json_of(res)["error"], c.code);
    EXPECT_EQ(json_of(res)["message"].get<std::string>().rfind(c.message, 0), 0u) << res->body;
    // A 403 is decided before the hand-off, so neither the assistant file nor the apply-state file
    // may appear.
    if (c.status == 403) {
      // Refused before anything of the hand-off.
      EXPECT_FALSE(std::filesystem::exists(updates / kAssistantFileName));
      EXPECT_FALSE(std::filesystem::exists(updates / kApplyStateFileName));
    }
  }

  // The finished download of the record is held to the same rule.
  std::filesystem::remove(data_dir() / kManifestFileName);
  UpdateDownloadResult finished;
  finished.ok = true;
  finished.path = platform::utf8_from_path(updates / "pkg.run");
  finished.sha256 = sha256_hex("package");
  finished.size = 7;
  // A finished download is recorded directly through begin and finish. An install request with an
  // empty body then picks up that recorded download and is still refused without a manifest.
  state_->update.download()->begin(finished.size, updates / "pkg.run.part");
  state_->update.download()->finish(finished);
  expect_error(admin().post("/api/update/install", json::object()), 403, "unsigned_package",
               "没有经过签名验证的更新清单（manifest.json），不安装任何更新包");
}

TEST_F(UpdateApiTest, InstallResultStates) {
  const auto updates = data_dir() / "updates";
  // With no apply state and no result file, the state is none, and only admins may ask.
  EXPECT_EQ(json_of(admin().get("/api/update/install-result")), json({{"state", "none"}}));
  expect_error(user().get("/api/update/install-result"), 403, "forbidden", "需要管理员权限");

  ASSERT_TRUE(write_apply_state(data_dir(), ApplyStep::kInstalling, "安装接口已受理，等待协助器接管", nullptr));
  const ApplyState written = read_apply_state(data_dir());
  // While installing, the answer carries the updated_at written into the apply-state file.
  EXPECT_EQ(json_of(admin().get("/api/update/install-result")),
            json({{"state", "installing"}, {"updated_at", written.updated_at}}));

  // Exactly 300 seconds is not stale yet; 301 is.
  const auto file = updates / "apply-state.json";
  // Moving the file's modification time back 301 seconds turns installing into interrupted, and
  // age_seconds reports at least that.
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(301));
  json a = json_of(admin().get("/api/update/install-result"));
  EXPECT_EQ(a["state"], "interrupted");
  EXPECT_EQ(a["detail"], "升级被中断：协助器未完成安装");
  EXPECT_EQ(a["updated_at"], written.updated_at);
  EXPECT_GE(a["age_seconds"].get<int64_t>(), 301);

  ASSERT_TRUE(write_apply_state(data_dir(), ApplyStep::kFailed, "安装器退出码 2", nullptr));
  // A failed apply state is reported as none.
  EXPECT_EQ(json_of(admin().get("/api/update/install-result")), json({{"state", "none"}}));

  write_file(updates / "install-result.json", R"({"exit_code": 0, "state": "written", "version_after": "1.3.0"})");
  // A result file whose state is written is reported as done, together with its exit code and
  // version_after.
  EXPECT_EQ(json_of(admin().get("/api/update/install-result")),
            json({{"exit_code", 0}, {"state", "done"}, {"version_after", "1.3.0"}}));
  // A result file holding JSON that is not an object gives 500 io_error.
  write_file(updates / "install-result.json", "[1]");
  expect_error(admin().get("/api/update/install-result"), 500, "io_error", "安装结果文件不是合法 JSON");
}

}  // namespace
}  // namespace norvane::testing
