// The admission of heavy requests over HTTP, where imports held on the
// database writer fill the places while light requests pass.
#include "server/heavy_limiter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ledger/password.h"
#include "ledger/xlsx_writer.h"
#include "tests/server/api_fixture.h"
#include "tests/server/auth_helpers.h"
#include "tests/support/shared_places_wait.h"
#include "tests/support/socket_queues.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using testing::ApiClient;
using testing::ApiTest;
using testing::kPlacesGuard;
using testing::places_reach;


// A server whose database writer the test can hold, so that an import or a
// backup that reaches the writer stays inside the limiter until the test
// lets the writer go. The fixture keeps a share of every request sent in
// the background, so that a failed assertion lets the writer go at
// tear-down before anything waits for those answers.
class HeavyRoutesTest : public ApiTest {
 protected:
  void TearDown() override {
    let_writer_go();
    sent_.clear();
    ApiTest::TearDown();
  }
  void hold_writer() {
    std::promise<void> held;
    holder_ = std::thread([this, &held] {
      state_->db->with_writer([&](Tx&) {
        held.set_value();
        release_.get_future().wait();
      });
    });
    held.get_future().wait();
  }
  void let_writer_go() {
    if (!holder_.joinable()) return;
    release_.set_value();
    holder_.join();
  }
  // The request sent by a client of the session in a thread of its own.
  std::shared_future<httplib::Result> in_background(const std::string& sid,
                                                    std::function<httplib::Result(ApiClient&)> send) {
    std::shared_future<httplib::Result> answer = std::async(std::launch::async, [this, sid, send = std::move(send)] {
      ApiClient c(port_);
      c.set_sid(sid);
      return send(c);
    });
    sent_.push_back(answer);
    return answer;
  }
  static std::string one_row_workbook() {
    return export_devices_xlsx({{"设备名称", "位置", "控制范围", "维护电话"}, {"风机", "屋顶", "排烟", "13900000002"}});
  }
  static int status_of(const httplib::Result& res) { return res ? res->status : 0; }

 private:
  std::promise<void> release_;
  std::thread holder_;
  std::vector<std::shared_future<httplib::Result>> sent_;
};

// Over HTTP: the test holds the database writer, so an import or a backup
// that reaches it stays inside the places. A clerk's import runs alone, two
// more wait, and the others' one-off requests fill the queue; the clerk's
// further heavy request is answered 503 at once, while the health check,
// the bootstrap and a page of the ledger answer as usual; the
// administrator's backup still takes the clerk's latest waiting place. Once
// the writer is free every admitted request completes.
TEST_F(HeavyRoutesTest, OneClerkCannotShutTheAdministratorsBackupOut) {
  add_device("水泵");
  const std::string workbook = one_row_workbook();
  ApiClient& clerk = user();
  const std::string clerk_sid = clerk.sid();
  const std::string admin_sid = admin().sid();
  SharedPlaces& limiter = *state_->heavy_limiter;
  hold_writer();

  auto import = [&](ApiClient& c) { return c.post_text("/api/devices/import", workbook); };
  std::vector<std::shared_future<httplib::Result>> imports;
  imports.push_back(in_background(clerk_sid, import));
  ASSERT_TRUE(places_reach(limiter, kImportUnits, 0));
  constexpr std::size_t kClerkWaiting = 2;
  // One after the other, so that the last is the latest in line.
  for (std::size_t i = 1; i <= kClerkWaiting; ++i) {
    imports.push_back(in_background(clerk_sid, import));
    ASSERT_TRUE(places_reach(limiter, kImportUnits, i));
  }
  testing::fill_waiting(limiter, kMaxHeavyWaiting - kClerkWaiting, "one-off clerk ");
  ASSERT_TRUE(places_reach(limiter, kImportUnits, kMaxHeavyWaiting));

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
  // The clerk's latest import gives its place to the backup.
  ASSERT_TRUE(testing::settles(imports.back()));
  EXPECT_EQ(status_of(imports.back().get()), 503);
  ASSERT_TRUE(places_reach(limiter, kImportUnits, kMaxHeavyWaiting));

  let_writer_go();
  EXPECT_EQ(status_of(backup.get()), 201);
  // The third import found the clerk's waiting place taken.
  std::vector<int> statuses;
  for (auto& f : imports) statuses.push_back(status_of(f.get()));
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 503}));
  EXPECT_TRUE(places_reach(limiter, 0, 0));
  EXPECT_EQ(clerk.get("/api/devices/export")->status, 200);
}

// Over HTTP, with the database writer held: a clerk's import runs and a
// second one waits, a colleague's export waits too, and every place is
// taken once one-off requests fill the queue. A third clerk, who holds
// none, still gets a place: the clerk's
// waiting import, the latest request of the one holding two, is answered
// 503 and the third clerk's export is served once the others end.
TEST_F(HeavyRoutesTest, AClerkHoldingNoPlaceIsServedWhileAnotherHoldsTwo) {
  const std::string workbook = one_row_workbook();
  const std::string clerk_sid = user().sid();
  const std::string colleague_sid = admin().sid();
  testing::add_account(*state_, "第三位", "Third-pass-2024");
  ApiClient third_client(port_);
  ASSERT_EQ(third_client.login("第三位", "Third-pass-2024")->status, 200);
  const std::string third_sid = third_client.sid();
  SharedPlaces& limiter = *state_->heavy_limiter;
  hold_writer();
  auto import = [&](ApiClient& c) { return c.post_text("/api/devices/import", workbook); };
  auto export_all = [](ApiClient& c) { return c.get("/api/devices/export"); };

  auto running = in_background(clerk_sid, import);
  ASSERT_TRUE(places_reach(limiter, kImportUnits, 0));
  auto waiting = in_background(clerk_sid, import);
  ASSERT_TRUE(places_reach(limiter, kImportUnits, 1));
  auto colleague = in_background(colleague_sid, export_all);
  ASSERT_TRUE(places_reach(limiter, kImportUnits, 2));
  testing::fill_waiting(limiter, kMaxHeavyWaiting - 2, "one-off clerk ");
  ASSERT_TRUE(places_reach(limiter, kImportUnits, kMaxHeavyWaiting));
  auto third = in_background(third_sid, export_all);

  ASSERT_TRUE(testing::settles(waiting));
  const httplib::Result& refused = waiting.get();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, R"({"error":"busy","message":"服务器正忙，请稍后重试"})");
  ASSERT_TRUE(places_reach(limiter, kImportUnits, kMaxHeavyWaiting));

  let_writer_go();
  for (auto* answer : {&running, &colleague, &third}) {
    const httplib::Result& res = answer->get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
  }
  EXPECT_TRUE(places_reach(limiter, 0, 0));
}

// The heavy places keep a unit for another holder, even while nobody else
// waits: the administrator runs a backup, held on the database writer, and
// a second one waits beside it instead of taking the last unit, so that a
// clerk's export, asked for after both, starts at once and is answered
// while the writer is still held. Once it is free both backups complete.
TEST_F(HeavyRoutesTest, AClerksExportStartsWhileAnotherAccountAsksForTwoHeavyRequests) {
  add_device("水泵");
  const std::string admin_sid = admin().sid();
  ApiClient& clerk = user();
  SharedPlaces& limiter = *state_->heavy_limiter;
  hold_writer();

  auto backup = [](ApiClient& c) { return c.post("/api/system/backup", nlohmann::json::object()); };
  auto first = in_background(admin_sid, backup);
  ASSERT_TRUE(places_reach(limiter, 1, 0));
  auto second = in_background(admin_sid, backup);
  // Counted in the places, whether it runs or waits.
  ASSERT_TRUE(testing::poll_until([&] { return limiter.running() + limiter.waiting() == 2; }));

  auto exported = clerk.get("/api/devices/export");
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200) << exported->body;
  EXPECT_TRUE(places_reach(limiter, 1, 1));

  let_writer_go();
  for (auto* answer : {&first, &second}) {
    const httplib::Result& res = answer->get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201) << res->body;
  }
  EXPECT_TRUE(places_reach(limiter, 0, 0));
}

// Where each route waits before its handler runs: the heavy routes in the
// heavy places (an import on every unit, the administrator's upkeep as
// urgent), the routes that check passwords among the password checks, and
// every other route nowhere. A heavy route left out would run with no bound
// on its memory; upkeep in line would wait behind the bulk work.
TEST_F(HeavyRoutesTest, EachRouteWaitsWhereItsWorkIsBounded) {
  const SharedPlaces* heavy = state_->heavy_limiter.get();
  const SharedPlaces* checks = &password_places();
  struct Expected {
    const SharedPlaces* places;
    std::size_t units;
    PlaceTurn turn;
  };
  const std::map<std::pair<std::string, std::string>, Expected> admitted = {
      {{"POST", "/api/devices/import"}, {heavy, kImportUnits, PlaceTurn::kInLine}},
      {{"GET", "/api/devices/template"}, {heavy, 1, PlaceTurn::kInLine}},
      {{"GET", "/api/devices/export"}, {heavy, 1, PlaceTurn::kInLine}},
      {{"GET", "/api/print/cards"}, {heavy, 1, PlaceTurn::kInLine}},
      {{"POST", "/api/system/company-logo"}, {heavy, 1, PlaceTurn::kUrgent}},
      {{"POST", "/api/system/backup"}, {heavy, 1, PlaceTurn::kUrgent}},
      {{"POST", "/api/system/restore"}, {heavy, 1, PlaceTurn::kUrgent}},
      {{"POST", "/api/session/login"}, {checks, 1, PlaceTurn::kInLine}},
      {{"POST", "/api/users"}, {checks, 1, PlaceTurn::kInLine}},
      {{"POST", "/api/users/password"}, {checks, 1, PlaceTurn::kInLine}},
  };
  std::size_t seen = 0;
  for (const HttpServer::RouteEntry& route : state_->server.routes()) {
    SCOPED_TRACE(route.method + " " + route.pattern);
    const auto expected = admitted.find({route.method, route.pattern});
    if (expected == admitted.end()) {
      EXPECT_EQ(route.admission.places, nullptr);
      continue;
    }
    ++seen;
    EXPECT_EQ(route.admission.places, expected->second.places);
    EXPECT_EQ(route.admission.units, expected->second.units);
    EXPECT_EQ(route.admission.turn, expected->second.turn);
    EXPECT_GT(route.admission.retry_after_seconds, 0);
  }
  EXPECT_EQ(seen, admitted.size());
}

// The heavy places of a server hold, while both units run, eight imports of
// the largest body waiting, 64 MiB, and not a byte more: beside them an
// export waits, while a clerk's body of one byte more is refused (every
// waiting holder holds as much as it does) and the administrator's upkeep
// of one byte takes the latest import's place.
TEST(HeavyPlacesTest, TheWaitingBodiesAreBoundedAt64MiB) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t kWaitingBodies = 64 * kMiB;
  constexpr std::size_t kImports = kWaitingBodies / kMaxBodyBytes;
  struct Case {
    const char* name;
    std::uint64_t bytes;
    PlaceTurn turn;
    PlaceAnswer answer;
    bool latest_import_refused;
  } cases[] = {
      {"an export", 0, PlaceTurn::kInLine, PlaceAnswer::kWaiting, false},
      {"a body of one byte more", 1, PlaceTurn::kInLine, PlaceAnswer::kRefused, false},
      {"another import", kMaxBodyBytes, PlaceTurn::kInLine, PlaceAnswer::kRefused, false},
      {"the administrator's upkeep", 1, PlaceTurn::kUrgent, PlaceAnswer::kWaiting, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<SharedPlaces> places = make_heavy_places();
    SharedPlaces::Ticket ticket = 0;
    for (const char* running : {"exporting", "printing"}) {
      ASSERT_EQ(places->enter({running}, nullptr, ticket), PlaceAnswer::kStarted);
    }
    bool latest_import_refused = false;
    for (std::size_t i = 0; i < kImports; ++i) {
      const bool latest = i + 1 == kImports;
      auto decided = [&latest_import_refused, latest](bool started) { latest_import_refused = latest && !started; };
      ASSERT_EQ(places->enter({"clerk " + std::to_string(i), kImportUnits, PlaceTurn::kInLine, kMaxBodyBytes},
                              decided, ticket),
                PlaceAnswer::kWaiting)
          << i;
    }
    EXPECT_EQ(places->enter({"newcomer", 1, c.turn, c.bytes}, [](bool) {}, ticket), c.answer);
    EXPECT_EQ(latest_import_refused, c.latest_import_refused);
    EXPECT_LE(places->waiting_bytes(), kWaitingBodies);
  }
}

}  // namespace
}  // namespace norvane
