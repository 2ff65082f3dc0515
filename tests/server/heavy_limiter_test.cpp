// The admission of heavy requests: the limiter on its own (running, waiting,
// refused, a wait that runs out, order of turns), and over HTTP, where
// imports held on the database writer fill it while light requests pass.
#include "server/heavy_limiter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

TEST(HeavyLimiterTest, RunsWaitsInOrderAndRefuses) {
  HeavyLimiter limiter(2, 2, kHeavyTestGuard);
  ASSERT_TRUE(limiter.acquire());
  ASSERT_TRUE(limiter.acquire());

  std::mutex order_mutex;
  std::vector<int> order;  // guarded by order_mutex
  auto waiter = [&](int id) {
    return std::async(std::launch::async, [&, id] {
      const bool admitted = limiter.acquire();
      {
        std::lock_guard<std::mutex> lock(order_mutex);
        order.push_back(id);
      }
      return admitted;
    });
  };
  auto first = waiter(1);
  ASSERT_TRUE(limiter_reaches(limiter, 2, 1));
  auto second = waiter(2);
  ASSERT_TRUE(limiter_reaches(limiter, 2, 2));
  // Two running, two waiting: the next is refused at once.
  EXPECT_FALSE(limiter.acquire());

  EXPECT_FALSE(limiter.release());
  EXPECT_TRUE(first.get());
  EXPECT_FALSE(limiter.release());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(limiter_reaches(limiter, 2, 0));
  // Only the last one out finds the limiter idle.
  EXPECT_FALSE(limiter.release());
  EXPECT_TRUE(limiter.release());
  EXPECT_TRUE(limiter_reaches(limiter, 0, 0));
}

TEST(HeavyLimiterTest, AWaitThatRunsOutIsRefusedAndLeavesTheQueue) {
  HeavyLimiter limiter(1, 1, 50ms);
  ASSERT_TRUE(limiter.acquire());
  EXPECT_FALSE(limiter.acquire());
  EXPECT_EQ(limiter.waiting(), 0u);
  EXPECT_TRUE(limiter.release());
  EXPECT_TRUE(limiter.acquire());
  EXPECT_TRUE(limiter.release());
}

// An import takes every unit: it waits for the export before it, and a
// request after it waits its turn even while a unit is free.
TEST(HeavyLimiterTest, AnImportTakesEveryUnitAndKeepsItsTurn) {
  HeavyLimiter limiter(2, 2, kHeavyTestGuard);
  ASSERT_TRUE(limiter.acquire());
  auto import = std::async(std::launch::async, [&] { return limiter.acquire(kImportUnits); });
  ASSERT_TRUE(limiter_reaches(limiter, 1, 1));
  auto later = std::async(std::launch::async, [&] { return limiter.acquire(); });
  ASSERT_TRUE(limiter_reaches(limiter, 1, 2));

  EXPECT_FALSE(limiter.release());
  EXPECT_TRUE(import.get());
  ASSERT_TRUE(limiter_reaches(limiter, 2, 1));
  EXPECT_FALSE(limiter.release(kImportUnits));
  EXPECT_TRUE(later.get());
  EXPECT_TRUE(limiter.release());
  EXPECT_TRUE(limiter_reaches(limiter, 0, 0));
}

// Over HTTP: the test holds the database writer, so an import that reaches
// it stays inside the limiter. An import runs alone, two more wait, the
// fourth heavy request (an export) is answered 503 at once, while the
// health check, the bootstrap and a page of the ledger answer as usual.
// Once the writer is free every import completes.
TEST_F(ApiTest, SaturatedHeavyRequestsAnswerBusyWhileLightOnesPass) {
  add_device("水泵");
  const std::string workbook =
      export_devices_xlsx({{"设备名称", "位置", "控制范围", "维护电话"}, {"风机", "屋顶", "排烟", "13900000002"}});
  ApiClient& client = user();
  const std::string sid = client.sid();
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

  std::vector<std::future<int>> imports;
  auto start_import = [&] {
    imports.push_back(std::async(std::launch::async, [&, sid] {
      ApiClient c(port_);
      c.set_sid(sid);
      auto res = c.post_text("/api/devices/import", workbook);
      return res ? res->status : 0;
    }));
  };
  start_import();
  ASSERT_TRUE(limiter_reaches(limiter, kImportUnits, 0));
  start_import();
  start_import();
  ASSERT_TRUE(limiter_reaches(limiter, kImportUnits, 2));

  auto busy = client.get("/api/devices/export");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, R"({"error":"busy","message":"服务器正忙，请稍后重试"})");
  EXPECT_EQ(busy->get_header_value("Retry-After"), std::to_string(kBusyRetryAfterSeconds));

  for (const char* light : {"/api/health", "/api/bootstrap", "/api/devices?page_size=20"}) {
    auto res = client.get(light);
    ASSERT_TRUE(res) << light;
    EXPECT_EQ(res->status, 200) << light << " " << res->body;
  }
  EXPECT_EQ(limiter.running(), kImportUnits);
  EXPECT_EQ(limiter.waiting(), 2u);

  release_writer.set_value();
  holder.join();
  for (auto& f : imports) EXPECT_EQ(f.get(), 200);
  EXPECT_TRUE(limiter_reaches(limiter, 0, 0));
  EXPECT_EQ(client.get("/api/devices/export")->status, 200);
}

}  // namespace
}  // namespace norvane
