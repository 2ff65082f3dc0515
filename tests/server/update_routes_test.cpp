// The version and update routes over HTTP, on a real server whose manifest
// key is a test key.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "tests/server/api_fixture.h"
#include "tests/support/signed_manifest.h"
#include "tests/support/temp_dir.h"
#include "update/start_marker.h"
#include "update/version.h"

namespace norvane::testing {
namespace {

using nlohmann::json;

class UpdateApiTest : public ApiTest {
 protected:
  // One start only, with the test key (the plain fixture would start the
  // server first with the built-in key).
  void SetUp() override {
    ServerTest::SetUp();
    port_ = free_loopback_port();
    restart_with_test_key();
  }

  void restart_with_test_key() {
    handle_.reset();
    ServerOptions options = options_for(data_dir(), port_);
    options.update_public_key = key_.public_hex();
    handle_ = start_server(options);
    state_ = handle_->server_state.get();
    admin_.reset();
    user_.reset();
  }

  void put_manifest(const json& manifest) { write_file(data_dir() / kManifestFileName, manifest.dump()); }

  SigningKey key_;
};

TEST_F(UpdateApiTest, VersionRouteForEverySignedInUser) {
  auto res = admin().get("/api/version");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json a = json_of(res);
  EXPECT_EQ(a["version"], "1.2.6");
  EXPECT_EQ(a["latest"], nullptr);
  EXPECT_EQ(a["update_available"], false);
  EXPECT_EQ(a["manifest"], nullptr);
  EXPECT_EQ(a["error"], nullptr);
  EXPECT_EQ(a["check"]["enabled"], true);
  EXPECT_EQ(a["schema_version"], state_->db->schema_version());

  // A manifest placed while the server runs counts from the next request.
  put_manifest(sign_manifest(linux_manifest("1.3.0", "https://github.com/o/n.run", std::string(64, 'c'), 10), key_));
  res = user().get("/api/version");
  ASSERT_EQ(res->status, 200);
  a = json_of(res);
  EXPECT_EQ(a["latest"], "1.3.0");
  EXPECT_EQ(a["update_available"], true);
  EXPECT_EQ(a["manifest"], path_to_utf8(data_dir() / kManifestFileName));
  EXPECT_EQ(a["assets"].size(), 1u);

  // A manifest signed with another key: 200 with the error, checks off.
  put_manifest(sign_manifest(linux_manifest("1.3.0", "https://github.com/o/n.run", std::string(64, 'c'), 10),
                             SigningKey()));
  a = json_of(admin().get("/api/version"));
  EXPECT_EQ(a["error"], "更新清单签名验证失败（公钥不匹配或清单被改动）");
  EXPECT_EQ(a["check"]["enabled"], false);
  EXPECT_EQ(a["latest"], nullptr);

  // Without a session the gate answers.
  ApiClient anonymous(port_);
  EXPECT_EQ(anonymous.get("/api/version")->status, 401);
}

TEST_F(UpdateApiTest, StartRemovesLeftoversAndWritesTheMarker) {
  const auto updates = data_dir() / kUpdatesFolderName;
  write_file(updates / "n.run.part", "x");
  write_file(updates / "n.run.part.log", "x");
  write_file(updates / "inno-install.log", "x");
  write_file(updates / "n.run", "package");
  std::filesystem::remove(data_dir() / kStartMarkerFileName);
  restart_with_test_key();
  EXPECT_FALSE(std::filesystem::exists(updates / "n.run.part"));
  EXPECT_FALSE(std::filesystem::exists(updates / "n.run.part.log"));
  EXPECT_FALSE(std::filesystem::exists(updates / "inno-install.log"));
  EXPECT_TRUE(std::filesystem::exists(updates / "n.run"));
  EXPECT_EQ(json::parse(read_file(data_dir() / kStartMarkerFileName))["version"], "1.2.6");
}

TEST_F(UpdateApiTest, UnwritableMarkerStopsTheStart) {
  handle_.reset();
  std::filesystem::remove(data_dir() / kStartMarkerFileName);
  std::filesystem::create_directories(data_dir() / kStartMarkerFileName / "blocker");
  try {
    start(data_dir(), port_);
    ADD_FAILURE() << "the start went on";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "app_started_marker");
    EXPECT_EQ(std::string(e.what()).rfind("无法写入启动标记 app-started.marker：无法替换 ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace norvane::testing
