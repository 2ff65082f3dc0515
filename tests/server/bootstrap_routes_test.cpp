// The bootstrap and health answers over HTTP, byte for byte where the page
// depends on the form ("company_name_max_width" written as 13.0).
#include "server/bootstrap_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "core/settings.h"
#include "core/text.h"
#include "ledger/user_json.h"
#include "norvane_version.h"
#include "platform/platform.h"
#include "tests/server/api_fixture.h"

namespace norvane {
namespace {

using nlohmann::json;
using testing::ApiClient;
using testing::ApiTest;
using testing::json_of;
using testing::ServerTest;

// Each setting goes in its own write transaction, so the next request reads it.
void store_setting(Db& db, const char* key, const std::string& value) {
  db.write([&](Tx& tx) { set_setting(tx, key, value); });
}

TEST_F(ApiTest, BootstrapAnswersAccountVersionsAndCompanySettings) {
  auto res = admin().get("/api/bootstrap");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // Keys are listed in the order the answer's dump() writes them, which is sorted, so the
  // byte-for-byte comparison on the next lines holds.
  const json expected = {
      {"company_logo_updated_at", ""},
      {"company_logo_url", "/company-logo"},
      {"company_name", "深圳市青岚物业管理有限公司"},
      {"company_name_is_default", true},
      {"company_name_max_width", 13.0},
      {"company_name_print", "深圳市青岚物业管理有限公司"},
      {"data_dir", platform::utf8_from_path(temp_ / "data")},
      {"schema_version", state_->db->schema_version()},
      {"user", user_to_json(state_->user_service->get(testing::kAdminName))},
      {"version", kVersionText},
  };
  EXPECT_EQ(res->body, expected.dump());
  // Checked on its own because the width must keep its decimal point: 13 and 13.0 would compare
  // equal as JSON but not as text.
  EXPECT_NE(res->body.find(R"("company_name_max_width":13.0,)"), std::string::npos);
  // The account is answered without its password hash.
  EXPECT_EQ(json_of(res)["user"].count("password_hash"), 0u);

  // A stored name is no longer the default and prints cut to 13 units.
  store_setting(*state_->db, kSettingCompanyName, "青岚物业管理有限公司（南山区第一分公司）");
  // Thirteen units here are ten hanzi, the full-width parenthesis and 南山, which is where the print
  // form is cut.
  store_setting(*state_->db, kSettingCompanyLogoUpdatedAt, "2024-05-01 08:00:00");
  const json named = json_of(admin().get("/api/bootstrap"));
  EXPECT_EQ(named["company_name"], "青岚物业管理有限公司（南山区第一分公司）");
  EXPECT_EQ(named["company_name_print"], "青岚物业管理有限公司（南山");
  EXPECT_EQ(named["company_name_is_default"], false);
  EXPECT_EQ(named["company_logo_updated_at"], "2024-05-01 08:00:00");
}

TEST_F(ApiTest, BootstrapServesAnAccountThatMustChangeItsPassword) {
  // root still carries the forced-change flag of the first start.
  ApiClient anonymous(port_);
  // Signs in with the local token, which lands on root, the account still flagged from the first
  // start.
  auto signed_in = anonymous.post_text("/api/session/local", json{{"token", state_->config.local_token}}.dump());
  ASSERT_TRUE(signed_in);
  ASSERT_EQ(signed_in->status, 200);
  ApiClient browser(port_);
  browser.set_sid(testing::sid_of(signed_in));

  // Bootstrap is still answered for a flagged account, while the device list below is refused with
  // 403.
  auto boot = browser.get("/api/bootstrap");
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->status, 200);
  EXPECT_EQ(json_of(boot)["user"]["must_change_password"], true);

  auto other = browser.get("/api/devices");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 403);
  EXPECT_EQ(json_of(other)["error"], "must_change_password");
}

TEST_F(ApiTest, BootstrapNeedsASession) {
  ApiClient anonymous(port_);
  // With no session at all, bootstrap is refused with 401 rather than answered empty.
  auto res = anonymous.get("/api/bootstrap");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(json_of(res)["error"], "unauthorized");
}

TEST_F(ApiTest, HealthAnswersWithoutSessionOrHeader) {
  // A plain client, not ApiClient, so the request carries neither a session nor a header.
  auto c = client(port_);
  auto res = c->Get("/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // A server started without network mode reports "local".
  EXPECT_EQ(res->body, R"({"mode":"local","schema_version":)" + std::to_string(state_->db->schema_version()) +
                           R"(,"status":"ok","version":")" + kVersionText + R"("})");
}

TEST_F(ServerTest, HealthNamesNetworkMode) {
  ServerOptions options = options_for(temp_ / "data", 0);
  // Network mode is set before the server starts, and health then names it.
  options.network_mode = true;
  auto handle = start_on_free_port(options);
  auto res = client(options.port)->Get("/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json_of(res)["mode"], "network");
}

}  // namespace
}  // namespace norvane
