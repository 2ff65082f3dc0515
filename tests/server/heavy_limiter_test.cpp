// The admission of heavy requests: the limiter on its own (running, waiting,
// refused, a wait that runs out, order of turns), and over HTTP, where
// imports held on the database writer fill it while light requests pass.
#include "server/heavy_limiter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ledger/xlsx_writer.h"
#include "tests/server/api_fixture.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using testing::ApiClient;
using testing::ApiTest;

// Long enough never to run out on a loaded machine; it only turns a hang
// into a failure.
constexpr auto kHeavyTestGuard = 20s;
constexpr auto kHeavyPoll = 5ms;

// Polls until the limiter shows the counts, or the guard runs out.
bool limiter_reaches(const HeavyLimiter& limiter, std::size_t running, std::size_t waiting) {
  const auto deadline = std::chrono::steady_clock::now() + kHeavyTestGuard;
  while (limiter.running() != running || limiter.waiting() != waiting) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kHeavyPoll);
  }
  return true;
}

// Waits in a thread of its own for the holder's turn.
std::future<bool> acquire_async(HeavyLimiter& limiter, std::string holder, std::size_t units = 1,
                                HeavyTurn turn = HeavyTurn::kInLine) {
  return std::async(std::launch::async, [&limiter, holder, units, turn] { return limiter.acquire(holder, units, turn); });
}

TEST(HeavyLimiterTest, RunsWaitsInOrderAndRefuses) {
  HeavyLimiter limiter(2, 2, kHeavyTestGuard);
  ASSERT_TRUE(limiter.acquire("a"));
  ASSERT_TRUE(limiter.acquire("b"));

  std::mutex order_mutex;
  std::vector<std::string> order;  // guarded by order_mutex
  auto waiter = [&](const std::string& holder) {
    return std::async(std::launch::async, [&, holder] {
      const bool admitted = limiter.acquire(holder);
      {
        std::lock_guard<std::mutex> lock(order_mutex);
        order.push_back(holder);
      }
      return admitted;
    });
  };
  auto first = waiter("c");
  ASSERT_TRUE(limiter_reaches(limiter, 2, 1));
  auto second = waiter("d");
  ASSERT_TRUE(limiter_reaches(limiter, 2, 2));
  // Two running, two waiting: the next is refused at once.
  EXPECT_FALSE(limiter.acquire("e"));

  EXPECT_FALSE(limiter.release("a"));
  EXPECT_TRUE(first.get());
  EXPECT_FALSE(limiter.release("b"));
  EXPECT_TRUE(second.get());
  EXPECT_EQ(order, (std::vector<std::string>{"c", "d"}));
  EXPECT_TRUE(limiter_reaches(limiter, 2, 0));
  // Only the last one out finds the limiter idle.
  EXPECT_FALSE(limiter.release("c"));
  EXPECT_TRUE(limiter.release("d"));
  EXPECT_TRUE(limiter_reaches(limiter, 0, 0));
}

TEST(HeavyLimiterTest, AWaitThatRunsOutIsRefusedAndLeavesTheQueue) {
  HeavyLimiter limiter(1, 1, 50ms);
  ASSERT_TRUE(limiter.acquire("a"));
  EXPECT_FALSE(limiter.acquire("b"));
  EXPECT_EQ(limiter.waiting(), 0u);
  EXPECT_TRUE(limiter.release("a"));
  EXPECT_TRUE(limiter.acquire("b"));
  EXPECT_TRUE(limiter.release("b"));
}

// An import takes every unit: it waits for the export before it, and a
// request after it waits its turn even while a unit is free.
TEST(HeavyLimiterTest, AnImportTakesEveryUnitAndKeepsItsTurn) {
  HeavyLimiter limiter(2, 2, kHeavyTestGuard);
  ASSERT_TRUE(limiter.acquire("a"));
  auto import = acquire_async(limiter, "b", kImportUnits);
  ASSERT_TRUE(limiter_reaches(limiter, 1, 1));
  auto later = acquire_async(limiter, "c");
  ASSERT_TRUE(limiter_reaches(limiter, 1, 2));

  EXPECT_FALSE(limiter.release("a"));
  EXPECT_TRUE(import.get());
  ASSERT_TRUE(limiter_reaches(limiter, 2, 1));
  EXPECT_FALSE(limiter.release("b", kImportUnits));
  EXPECT_TRUE(later.get());
  EXPECT_TRUE(limiter.release("c"));
  EXPECT_TRUE(limiter_reaches(limiter, 0, 0));
}

// One holder looping requests on many connections: one runs, one waits,
// the rest are refused at once, and a unit and a waiting place stay for
// everyone else. Its waiting request runs once its first one ends.
TEST(HeavyLimiterTest, OneHolderNeverTakesEveryPlace) {
  HeavyLimiter limiter(2, 2, kHeavyTestGuard);
  ASSERT_TRUE(limiter.acquire("clerk"));
  auto second = acquire_async(limiter, "clerk");
  ASSERT_TRUE(limiter_reaches(limiter, 1, 1));
  EXPECT_FALSE(limiter.acquire("clerk"));
  EXPECT_FALSE(limiter.acquire("clerk", kImportUnits));

  ASSERT_TRUE(limiter.acquire("admin"));
  EXPECT_EQ(limiter.running(), 2u);
  auto other = acquire_async(limiter, "colleague");
  ASSERT_TRUE(limiter_reaches(limiter, 2, 2));

  // The colleague, not the clerk's second request, takes the admin's unit:
  // the clerk still runs one.
  EXPECT_FALSE(limiter.release("admin"));
  EXPECT_TRUE(other.get());
  ASSERT_TRUE(limiter_reaches(limiter, 2, 1));
  EXPECT_FALSE(limiter.release("clerk"));
  EXPECT_TRUE(second.get());
  EXPECT_FALSE(limiter.release("colleague"));
  EXPECT_TRUE(limiter.release("clerk"));
  EXPECT_TRUE(limiter_reaches(limiter, 0, 0));
}

// An urgent request (the administrator's backup) with every unit taken and
// every waiting place filled takes the place of the latest waiting request,
// which is refused, and runs as soon as one running request ends, before the
// requests that waited longer.
TEST(HeavyLimiterTest, AnUrgentRequestWaitsOnlyForTheRunningOnes) {
  HeavyLimiter limiter(2, 2, kHeavyTestGuard);
  ASSERT_TRUE(limiter.acquire("a"));
  ASSERT_TRUE(limiter.acquire("b"));
  auto c = acquire_async(limiter, "c");
  ASSERT_TRUE(limiter_reaches(limiter, 2, 1));
  auto d = acquire_async(limiter, "d");
  ASSERT_TRUE(limiter_reaches(limiter, 2, 2));

  auto backup = acquire_async(limiter, "admin", 1, HeavyTurn::kUrgent);
  EXPECT_FALSE(d.get());
  ASSERT_TRUE(limiter_reaches(limiter, 2, 2));

  EXPECT_FALSE(limiter.release("a"));
  EXPECT_TRUE(backup.get());
  ASSERT_TRUE(limiter_reaches(limiter, 2, 1));
  EXPECT_FALSE(limiter.release("admin"));
  EXPECT_TRUE(c.get());
  EXPECT_FALSE(limiter.release("b"));
  EXPECT_TRUE(limiter.release("c"));
}

// Over HTTP: the test holds the database writer, so an import or a backup
// that reaches it stays inside the limiter. A clerk's import runs alone, a
// second one waits, and the clerk's further heavy requests are answered 503
// at once, while the health check, the bootstrap and a page of the ledger
// answer as usual; the administrator's backup still finds a waiting place.
// Once the writer is free every admitted request completes.
TEST_F(ApiTest, OneClerkCannotShutTheAdministratorsBackupOut) {
  add_device("水泵");
  const std::string workbook =
      export_devices_xlsx({{"设备名称", "位置", "控制范围", "维护电话"}, {"风机", "屋顶", "排烟", "13900000002"}});
  ApiClient& clerk = user();
  const std::string clerk_sid = clerk.sid();
  const std::string admin_sid = admin().sid();
  HeavyLimiter& limiter = *state_->heavy_limiter;

  std::promise<void> release_writer;
  std::promise<void> writer_held;
  std::thread holder([&] {
    state_->db->with_writer([&](Tx&) {
      writer_held.set_value();
      release_writer.get_future().wait();
    });
  });
  writer_held.get_future().wait();

  auto in_background = [&](const std::string& sid, std::function<httplib::Result(ApiClient&)> send) {
    return std::async(std::launch::async, [this, sid, send] {
      ApiClient c(port_);
      c.set_sid(sid);
      auto res = send(c);
      return res ? res->status : 0;
    });
  };
  auto import = [&](ApiClient& c) { return c.post_text("/api/devices/import", workbook); };
  std::vector<std::future<int>> imports;
  imports.push_back(in_background(clerk_sid, import));
  ASSERT_TRUE(limiter_reaches(limiter, kImportUnits, 0));
  for (int i = 0; i < 2; ++i) imports.push_back(in_background(clerk_sid, import));
  // Both later imports stand in line or have been answered.
  auto settled = [&] {
    std::size_t answered = 0;
    for (std::size_t i = 1; i < imports.size(); ++i) answered += imports[i].wait_for(0s) == std::future_status::ready;
    return limiter.waiting() + answered == 2;
  };
  const auto guard = std::chrono::steady_clock::now() + kHeavyTestGuard;
  while (!settled()) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the imports never settled";
    std::this_thread::sleep_for(kHeavyPoll);
  }
  EXPECT_EQ(limiter.waiting(), 1u);

  const std::string busy_body = R"({"error":"busy","message":"服务器正忙，请稍后重试"})";
  auto busy = clerk.get("/api/devices/export");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, busy_body);
  EXPECT_EQ(busy->get_header_value("Retry-After"), std::to_string(kBusyRetryAfterSeconds));
  for (const char* light : {"/api/health", "/api/bootstrap", "/api/devices?page_size=20"}) {
    auto res = clerk.get(light);
    ASSERT_TRUE(res) << light;
    EXPECT_EQ(res->status, 200) << light << " " << res->body;
  }

  auto backup = in_background(admin_sid, [](ApiClient& c) { return c.post("/api/system/backup", nlohmann::json::object()); });
  // Refused on the spot, or in line beside the clerk's second import.
  const auto backup_guard = std::chrono::steady_clock::now() + kHeavyTestGuard;
  while (backup.wait_for(0s) != std::future_status::ready && limiter.waiting() != 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), backup_guard) << "the backup never arrived";
    std::this_thread::sleep_for(kHeavyPoll);
  }

  release_writer.set_value();
  holder.join();
  EXPECT_EQ(backup.get(), 201);
  // The third import found the clerk's waiting place taken.
  std::vector<int> statuses;
  for (auto& f : imports) statuses.push_back(f.get());
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 503}));
  EXPECT_TRUE(limiter_reaches(limiter, 0, 0));
  EXPECT_EQ(clerk.get("/api/devices/export")->status, 200);
}

}  // namespace
}  // namespace norvane
