// A real server in a temporary data directory with both first-start
// accounts signed in over HTTP, for the tests of the API routes.
//
// The administrator "root" signs in through the local token exchange of the
// page, the plain user "青岚物业" with the password sign-in; both first finish
// their forced password change through the account service, so the gate
// lets them through. Their clients (api_client.h) send what the page sends.
#ifndef NORVANE_TESTS_SERVER_API_FIXTURE_H_
#define NORVANE_TESTS_SERVER_API_FIXTURE_H_

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/audit.h"
#include "ledger/device.h"
#include "server/server_state.h"
#include "tests/server/api_client.h"
#include "tests/server/server_fixture.h"

namespace norvane::testing {

inline constexpr char kAdminName[] = "root";
inline constexpr char kAdminPassword[] = "Admin-pass-2024";
inline constexpr char kUserName[] = "青岚物业";
inline constexpr char kUserPassword[] = "User-pass-2024";

// The ids of the items of a list answer, in order.
inline std::vector<int64_t> ids_of(const nlohmann::json& answer) {
  std::vector<int64_t> ids;
  for (const auto& item : answer["items"]) ids.push_back(item["id"].get<int64_t>());
  return ids;
}

class ApiTest : public RunningServerTest {
 protected:
  // The administrator's browser, signed in on first use.
  ApiClient& admin() {
    if (!admin_) {
      state_->user_service->complete_forced_change(kAdminName, kAdminPassword);
      ApiClient anonymous(port_);
      auto res = anonymous.post("/api/session/local", {{"token", state_->config.local_token}});
      EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
      admin_ = std::make_unique<ApiClient>(port_);
      admin_->set_sid(sid_of(res));
    }
    return *admin_;
  }

  // The plain user's browser, signed in on first use.
  ApiClient& user() {
    if (!user_) {
      state_->user_service->complete_forced_change(kUserName, kUserPassword);
      ApiClient anonymous(port_);
      auto res = anonymous.post("/api/session/login", {{"username", kUserName}, {"password", kUserPassword}});
      EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
      user_ = std::make_unique<ApiClient>(port_);
      user_->set_sid(sid_of(res));
    }
    return *user_;
  }

  // Devices stored through the service without an actor (no audit rows).
  Device add_device(const std::string& name, const std::string& location = "一层",
                    const std::string& range = "照明", const std::string& phone = "13800000001") {
    Device d;
    d.dev_name = name;
    d.location = location;
    d.control_range = range;
    d.phone = phone;
    return state_->device_service->create(d, AuditContext{});
  }

  // n devices "设备1" ... in one transaction (an import of that many rows).
  void add_devices(int n) {
    std::vector<std::vector<std::string>> rows = {{"设备名称", "位置", "控制范围", "维护电话"}};
    for (int i = 1; i <= n; ++i) rows.push_back({"设备" + std::to_string(i), "一层", "照明", "13800000001"});
    state_->device_service->import_rows(rows, AuditContext{});
  }

  // The audit rows of the ledger (not those of the sign-ins), newest first.
  std::vector<AuditEntry> audit_rows() const {
    std::vector<AuditEntry> rows;
    for (auto& row : list_audit(*state_->db, kAuditListMax)) {
      if (row.entity == "device") rows.push_back(std::move(row));
    }
    return rows;
  }

  std::unique_ptr<ApiClient> admin_;
  std::unique_ptr<ApiClient> user_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SERVER_API_FIXTURE_H_
