// A real server in a temporary data directory with both first-start
// accounts signed in over HTTP, for the tests of the API routes.
//
// The administrator "root" signs in through the local token exchange of the
// page, the plain user "青岚物业" with the password sign-in; both first finish
// their forced password change through the account service, so the gate
// lets them through. ApiClient sends what the page sends: the session cookie
// and, on every call, "X-Requested-With: Norvane".
#ifndef NORVANE_TESTS_SERVER_API_FIXTURE_H_
#define NORVANE_TESTS_SERVER_API_FIXTURE_H_

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/audit.h"
#include "ledger/device.h"
#include "server/server_state.h"
#include "tests/server/server_fixture.h"

namespace norvane::testing {

inline constexpr char kAdminName[] = "root";
inline constexpr char kAdminPassword[] = "Admin-pass-2024";
inline constexpr char kUserName[] = "青岚物业";
inline constexpr char kUserPassword[] = "User-pass-2024";

// One signed-in browser (or none, with an empty cookie).
class ApiClient {
 public:
  ApiClient(int port, std::string sid) : client_("127.0.0.1", port), sid_(std::move(sid)) {
    client_.set_connection_timeout(5);
    client_.set_read_timeout(60);
  }

  httplib::Result get(const std::string& path) { return client_.Get(path, headers()); }
  httplib::Result post(const std::string& path, const std::string& body,
                       const char* content_type = "application/json") {
    return client_.Post(path, headers(), body, content_type);
  }
  httplib::Result put(const std::string& path, const std::string& body) {
    return client_.Put(path, headers(), body, "application/json");
  }
  httplib::Result del(const std::string& path) { return client_.Delete(path, headers()); }

  const std::string& sid() const { return sid_; }

 private:
  httplib::Headers headers() const {
    httplib::Headers h{{"X-Requested-With", "Norvane"}};
    if (!sid_.empty()) h.emplace("Cookie", "sid=" + sid_);
    return h;
  }

  httplib::Client client_;
  std::string sid_;
};

// The value of the sid cookie a sign-in answer sets; "" when none.
inline std::string sid_of(const httplib::Result& res) {
  if (!res) return {};
  for (const auto& [name, value] : res->headers) {
    if (name != "Set-Cookie" || value.rfind("sid=", 0) != 0) continue;
    return value.substr(4, value.find(';') - 4);
  }
  return {};
}

inline nlohmann::json body_json(const httplib::Result& res) {
  if (!res) return nlohmann::json();
  return nlohmann::json::parse(res->body, nullptr, false);
}

class ApiTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    port_ = free_loopback_port();
    handle_ = start(temp_ / "data", port_);
    state_ = handle_->server_state.get();
  }

  void TearDown() override { handle_.reset(); }

  // The administrator's browser, signed in on first use.
  ApiClient& admin() {
    if (!admin_) {
      state_->user_service->complete_forced_change(kAdminName, kAdminPassword);
      ApiClient anonymous(port_, "");
      const std::string token = nlohmann::json{{"token", state_->local_token}}.dump();
      auto res = anonymous.post("/api/session/local", token);
      EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
      admin_ = std::make_unique<ApiClient>(port_, sid_of(res));
    }
    return *admin_;
  }

  // The plain user's browser, signed in on first use.
  ApiClient& user() {
    if (!user_) {
      state_->user_service->complete_forced_change(kUserName, kUserPassword);
      ApiClient anonymous(port_, "");
      const std::string login = nlohmann::json{{"username", kUserName}, {"password", kUserPassword}}.dump();
      auto res = anonymous.post("/api/session/login", login);
      EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
      user_ = std::make_unique<ApiClient>(port_, sid_of(res));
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

  int port_ = 0;
  std::unique_ptr<ServerHandle> handle_;
  ServerState* state_ = nullptr;
  std::unique_ptr<ApiClient> admin_;
  std::unique_ptr<ApiClient> user_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SERVER_API_FIXTURE_H_
