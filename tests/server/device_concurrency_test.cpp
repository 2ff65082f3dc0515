// Many browsers edit the same few devices at once over HTTP. Optimistic
// versions must lose no update: every edit answered 200 is in the audit log
// with the version it produced, every edit made at a version that someone
// else had already changed is answered 409, and each record ends with the
// value of its last successful edit.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/api_fixture.h"

namespace norvane {
namespace {

using nlohmann::json;
using testing::ApiClient;
using testing::ApiTest;
using testing::json_of;

constexpr int kDevices = 3;
constexpr int kClients = 12;
constexpr int kEditsPerClient = 12;

// One edit as a client saw it.
struct Attempt {
  int64_t id = 0;
  int64_t read_version = 0;  // the version sent
  int status = 0;
  int64_t new_version = 0;   // of a 200
  std::string value;         // the control range sent
};

TEST_F(ApiTest, ConcurrentEditsLoseNoUpdate) {
  for (int i = 1; i <= kDevices; ++i) add_device("设备" + std::to_string(i));
  const std::string sids[] = {admin().sid(), user().sid()};

  std::mutex attempts_mutex;  // guards attempts
  std::vector<Attempt> attempts;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      ApiClient client(port_);
      client.set_sid(sids[c % 2]);
      for (int e = 0; e < kEditsPerClient; ++e) {
        Attempt a;
        a.id = 1 + (c + e) % kDevices;
        const std::string path = "/api/devices/" + std::to_string(a.id);
        auto read = client.get(path);
        if (!read || read->status != 200) {
          ADD_FAILURE() << "read failed";
          return;
        }
        json device = json_of(read);
        a.read_version = device["version"].get<int64_t>();
        a.value = "c" + std::to_string(c) + "e" + std::to_string(e);
        device["control_range"] = a.value;
        auto saved = client.put_text(path, device.dump());
        if (!saved) {
          ADD_FAILURE() << "no answer";
          return;
        }
        a.status = saved->status;
        Attempt again = a;
        if (a.status == 200) {
          a.new_version = json_of(saved)["version"].get<int64_t>();
          // The same edit sent twice: the second is at a stale version.
          auto repeated = client.put_text(path, device.dump());
          again.status = repeated ? repeated->status : 0;
        }
        std::lock_guard<std::mutex> lock(attempts_mutex);
        attempts.push_back(a);
        if (a.status == 200) attempts.push_back(again);
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_GE(attempts.size(), static_cast<std::size_t>(kClients * kEditsPerClient));

  // Per device: the versions that 200s were given at, and the latest value.
  std::map<int64_t, std::set<int64_t>> won_at;
  std::map<int64_t, Attempt> last_win;
  int conflicts = 0;
  for (const auto& a : attempts) {
    ASSERT_TRUE(a.status == 200 || a.status == 409) << a.status;
    if (a.status == 409) {
      ++conflicts;
      continue;
    }
    EXPECT_EQ(a.new_version, a.read_version + 1);
    EXPECT_TRUE(won_at[a.id].insert(a.read_version).second) << "two edits won at version " << a.read_version;
    if (a.new_version > last_win[a.id].new_version) last_win[a.id] = a;
  }
  // A 409 is only right when another edit had already won at that version.
  for (const auto& a : attempts) {
    if (a.status == 409) {
      EXPECT_TRUE(won_at[a.id].contains(a.read_version)) << "409 at a current version";
    }
  }

  // The winners' versions run without gaps from 1, and the stored record is
  // the last winner's.
  for (const auto& [id, versions] : won_at) {
    const Device stored = state_->device_service->get(id);
    EXPECT_EQ(stored.version, static_cast<int64_t>(versions.size()) + 1);
    EXPECT_EQ(*versions.rbegin(), stored.version - 1);
    EXPECT_EQ(stored.control_range, last_win[id].value);
  }

  // Every 200 left exactly one audit row naming the version it produced.
  std::multiset<std::string> audited;
  for (const auto& row : audit_rows()) {
    ASSERT_EQ(row.action, "update");
    const json after = json::parse(row.after_json);
    audited.insert(row.entity_id + "@" + std::to_string(after["version"].get<int64_t>()));
  }
  std::multiset<std::string> answered;
  for (const auto& a : attempts) {
    if (a.status == 200) answered.insert(std::to_string(a.id) + "@" + std::to_string(a.new_version));
  }
  EXPECT_EQ(audited, answered);
  // At least the repeated edits were refused.
  EXPECT_GE(conflicts, static_cast<int>(answered.size()));
}

}  // namespace
}  // namespace norvane
