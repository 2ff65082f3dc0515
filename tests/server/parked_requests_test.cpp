// Requests of a route that waits for shared places are parked by the
// transport without a worker: however many wait, the others are served; a
// parked request runs once its place comes, is answered with the route's
// refusal when it finds no room or its wait runs out, and is answered
// after a stop once its place comes. A parked request whose client leaves
// gives its place up and never runs, while bytes pipelined behind it wait
// their turn; one that did not wait is answered to a client that shut its
// sending side behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/shared_places.h"
#include "server/http_server.h"
#include "server/http_util.h"
#include "tests/server/server_fixture.h"
#include "tests/support/held_stream.h"
#include "tests/support/held_work.h"
#include "tests/support/shared_places_wait.h"
#include "tests/support/socket_queues.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using testing::BareTransport;
using testing::kPlacesGuard;
using testing::patient_client;
using testing::places_reach;
using testing::settles;

// Fewer workers than the requests parked in the first test.
constexpr std::size_t kWorkers = 2;
constexpr int kRetryAfterSeconds = 7;
constexpr char kBusyMessage[] = "没有位置";
constexpr char kRefusal[] = R"({"error":"busy","message":"没有位置"})";
// The client that leaves, from an address of its own so that the kernel's
// table tells its connection apart.
constexpr char kGoneSource[] = "127.0.0.30";

// A transport of kWorkers workers whose gate lets everything through, with
// "/placed" (GET and POST) waiting for one unit of `places` and "/ok"
// answered at once; listening until destroyed or joined.
class Parking {
 public:
  explicit Parking(std::shared_ptr<SharedPlaces> places)
      : places_(std::move(places)),
        transport_([](HttpRequest&, HttpResponse&) { return HttpServer::HandlerResponse::Unhandled; }, kWorkers,
                   [this](HttpServer& server) { add_routes(server); }) {}

  void stop() { transport_.stop(); }
  void join() { transport_.join(); }
  bool ended() const { return transport_.ended(); }
  SharedPlaces& places() { return *places_; }
  // The request sent on a connection of its own, answered in the future.
  std::shared_future<httplib::Result> send(const std::string& method, std::string body = {}) {
    return std::async(std::launch::async, [port = transport_.port(), method, body = std::move(body)] {
      httplib::Client c = patient_client(port);
      return method == "GET" ? c.Get("/placed") : c.Post("/placed", body, "application/json");
    });
  }
  httplib::Result ok() { return patient_client(transport_.port()).Get("/ok"); }
  // A request of `path` on a connection of its own, answered in the future.
  std::future<httplib::Result> get(const char* path) {
    return std::async(std::launch::async, [port = transport_.port(), path] { return patient_client(port).Get(path); });
  }
  std::size_t waiting_steps() { return transport_.server().waiting_steps(); }
  int port() const { return transport_.port(); }
  testing::HeldWork& held() { return held_; }
  std::size_t memory_trims() { return transport_.server().memory_trims(); }
  // How many times the handler of "/placed" has run.
  int placed_runs() const { return placed_runs_; }

 private:
  void add_routes(HttpServer& server) {
    server.set_exception_handler(exception_to_json);
    HttpServer::Admission admission;
    admission.places = places_.get();
    admission.busy_message = kBusyMessage;
    admission.retry_after_seconds = kRetryAfterSeconds;
    auto ok = [](const HttpRequest& req, HttpResponse& res) {
      send_json(res, {{"ok", true}, {"body", req.body.size()}}, 200);
    };
    auto placed = [this, ok](const HttpRequest& req, HttpResponse& res) {
      ++placed_runs_;
      ok(req, res);
    };
    server.Get("/placed", Access::kPublic, placed, kMaxJsonBodyBytes, admission);
    server.Post("/placed", Access::kPublic, placed, kMaxBodyBytes, admission);
    server.Get("/ok", Access::kPublic, ok, kMaxJsonBodyBytes);
    // Holds a worker until let go.
    server.Get(
        "/busy", Access::kPublic,
        [this, ok](const HttpRequest& req, HttpResponse& res) {
          held_.start("busy", true);
          ok(req, res);
        },
        kMaxJsonBodyBytes);
    // Holds a thread of the event loop, which reads the streamed answer,
    // until let go.
    server.Get(
        "/stream", Access::kPublic,
        [this](const HttpRequest&, HttpResponse& res) { testing::answer_from_held_stream(res, &held_, 1); },
        kMaxJsonBodyBytes);
  }

  std::shared_ptr<SharedPlaces> places_;
  std::atomic<int> placed_runs_{0};
  testing::HeldWork held_;
  BareTransport transport_;
};

// More requests than workers wait for the one unit the test holds: none
// holds a worker, so a request of another route is answered meanwhile; the
// waiting body counts in the places' bytes; all run once the unit is free.
TEST(ParkedRequestsTest, RequestsWaitingForAPlaceHoldNoWorker) {
  constexpr std::size_t kParked = 3 * kWorkers;
  const std::string body(1000, 'x');
  Parking parking(std::make_shared<SharedPlaces>(1, 4 * kParked, kPlacesGuard));
  ASSERT_TRUE(parking.places().acquire("test"));
  std::vector<std::shared_future<httplib::Result>> parked;
  for (std::size_t i = 0; i + 1 < kParked; ++i) parked.push_back(parking.send("GET"));
  parked.push_back(parking.send("POST", body));
  ASSERT_TRUE(places_reach(parking.places(), 1, kParked));
  EXPECT_EQ(parking.places().waiting_bytes(), body.size());

  const httplib::Result other = parking.ok();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);

  EXPECT_FALSE(parking.places().release("test"));
  for (auto& answer : parked) {
    ASSERT_TRUE(settles(answer));
    const httplib::Result& res = answer.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
  }
  EXPECT_TRUE(places_reach(parking.places(), 0, 0));
}

// A request that finds no room to wait, or whose wait runs out, is
// answered with the route's refusal and leaves no place behind.
TEST(ParkedRequestsTest, ARefusedRequestGetsTheRoutesRefusal) {
  struct Case {
    const char* name;
    std::size_t max_waiting;
    std::chrono::milliseconds max_wait;
    std::size_t others_waiting;  // one-off requests already in the queue
  } cases[] = {
      {"its wait runs out", 4, 50ms, 0},
      {"no room to wait", 1, kPlacesGuard, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parking parking(std::make_shared<SharedPlaces>(1, c.max_waiting, c.max_wait));
    ASSERT_TRUE(parking.places().acquire("test"));
    testing::fill_waiting(parking.places(), c.others_waiting, "one-off ");
    auto answer = parking.send("GET");
    ASSERT_TRUE(settles(answer));
    const httplib::Result& res = answer.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, kRefusal);
    EXPECT_EQ(res->get_header_value("Retry-After"), std::to_string(kRetryAfterSeconds));
    EXPECT_EQ(parking.places().waiting(), c.others_waiting);
    parking.places().release("test");
    EXPECT_TRUE(places_reach(parking.places(), 0, 0));
  }
}

// A stop lets a parked request go on: it is answered once its place comes,
// and the server ends only after that.
TEST(ParkedRequestsTest, AStopAnswersAParkedRequestOnceItsPlaceComes) {
  Parking parking(std::make_shared<SharedPlaces>(1, 4, kPlacesGuard));
  ASSERT_TRUE(parking.places().acquire("test"));
  auto answer = parking.send("GET");
  ASSERT_TRUE(places_reach(parking.places(), 1, 1));
  parking.stop();
  EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(parking.ended());

  parking.places().release("test");
  ASSERT_TRUE(settles(answer));
  const httplib::Result& res = answer.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  parking.join();
  EXPECT_TRUE(parking.ended());
}

// The wait of the places whose parked request's client leaves: well past
// the test's polls, so that only the client's departure can free the place
// while they poll, never the wait running out.
constexpr auto kWaitPastThePolls = std::chrono::duration_cast<std::chrono::milliseconds>(3 * kPlacesGuard);

// A parked request whose client closes its connection leaves the places at
// once: its handler never runs, whether it is a sign-in's small body, an
// import's large one or an export without one, and the next request starts
// as soon as the place frees, with nothing run ahead of it.
TEST(ParkedRequestsTest, ARequestWhoseClientLeftWhileParkedNeverRuns) {
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"a sign-in", "POST /placed HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}"},
      {"an import", "POST /placed HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n" +
                        std::string(1 << 20, 'x')},
      {"an export", "GET /placed HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parking parking(std::make_shared<SharedPlaces>(1, 4, kWaitPastThePolls));
    ASSERT_TRUE(parking.places().acquire("test"));
    {
      testing::RawConnection gone(parking.port());
      ASSERT_TRUE(gone.send_bytes(c.request));
      ASSERT_TRUE(places_reach(parking.places(), 1, 1));
    }
    EXPECT_TRUE(places_reach(parking.places(), 1, 0));
    EXPECT_EQ(parking.places().waiting_bytes(), 0u);

    auto next = parking.send("GET");
    ASSERT_TRUE(places_reach(parking.places(), 1, 1));
    EXPECT_FALSE(parking.places().release("test"));
    ASSERT_TRUE(settles(next));
    ASSERT_TRUE(next.get());
    EXPECT_EQ(next.get()->status, 200);
    EXPECT_EQ(parking.placed_runs(), 1);
    EXPECT_TRUE(places_reach(parking.places(), 0, 0));
  }
}

// A request that waited runs only for a client still there, however its
// client's close meets the coming of its place: a close that reaches the
// server just before the place, while the event loop is held so that the
// decision finds the watch's read ended by the close or about to be; or a
// close while the request, its place given, waits for a worker and nothing
// watches it. Nothing of it runs, its place is given back unused, and the
// next request runs.
TEST(ParkedRequestsTest, AClientThatLeftBeforeItsRequestRanGetsNothingRun) {
  constexpr std::size_t kLoopThreads = 2;
  const struct {
    const char* name;
    const char* held_path;  // what holds the server meanwhile, and how often
    std::size_t held;
    bool close_first;  // the close reaches the server before the place comes
  } cases[] = {
      {"the close and the place meet while the loop is held", "/stream", kLoopThreads, true},
      {"the client leaves while its run waits for a worker", "/busy", kWorkers, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parking parking(std::make_shared<SharedPlaces>(1, 4, kWaitPastThePolls));
    ASSERT_TRUE(parking.places().acquire("test"));
    auto gone = std::make_unique<testing::RawConnection>(parking.port(), kGoneSource);
    ASSERT_TRUE(gone->send_bytes("GET /placed HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(places_reach(parking.places(), 1, 1));
    std::vector<std::future<httplib::Result>> holding;
    for (std::size_t i = 0; i < c.held; ++i) holding.push_back(parking.get(c.held_path));
    ASSERT_TRUE(parking.held().wait_started(c.held));

    auto leave = [&] {
      gone.reset();
      return testing::wait_until_server_saw_close_from(parking.port(), kGoneSource);
    };
    if (c.close_first) {
      ASSERT_TRUE(leave());
      parking.places().release("test");
    } else {
      parking.places().release("test");
      ASSERT_TRUE(places_reach(parking.places(), 1, 0));
      ASSERT_TRUE(testing::poll_until([&] { return parking.waiting_steps() == 1; }));
      ASSERT_TRUE(leave());
    }
    parking.held().let_all_go();
    for (auto& answer : holding) {
      ASSERT_TRUE(settles(answer));
      ASSERT_TRUE(answer.get());
    }
    EXPECT_TRUE(places_reach(parking.places(), 0, 0));
    EXPECT_EQ(parking.placed_runs(), 0);

    auto next = parking.send("GET");
    ASSERT_TRUE(settles(next));
    ASSERT_TRUE(next.get());
    EXPECT_EQ(next.get()->status, 200);
    EXPECT_EQ(parking.placed_runs(), 1);
  }
}

// Only a request that waited asks, before it runs, whether its client is
// still there. A request that did not wait is answered though its client
// shut its sending side right behind it, as `printf ... | nc -N` does: on a
// connection of its own, and on one kept alive after a request that waited,
// whether or not its route has places. The workers are held while the
// request is in line for one, until the shutdown has reached the server, so
// that its run finds the end of the stream.
TEST(ParkedRequestsTest, ARequestThatDidNotWaitIsAnsweredToAClientThatShutItsSendingSide) {
  const struct {
    const char* name;
    bool after_one_that_waited;  // on a connection kept alive after it
    const char* path;
  } cases[] = {
      {"given its place at once", false, "/placed"},
      {"given its place at once after one that waited", true, "/placed"},
      {"of a route without places after one that waited", true, "/ok"},
  };
  const std::string answered = R"({"body":0,"ok":true})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parking parking(std::make_shared<SharedPlaces>(1, 4, kPlacesGuard));
    testing::RawConnection conn(parking.port(), kGoneSource);
    if (c.after_one_that_waited) {
      ASSERT_TRUE(parking.places().acquire("test"));
      ASSERT_TRUE(conn.send_bytes("GET /placed HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      ASSERT_TRUE(places_reach(parking.places(), 1, 1));
      parking.places().release("test");
      const std::string first = conn.read_response();
      ASSERT_FALSE(first.empty());
      EXPECT_EQ(first.substr(first.find("\r\n\r\n") + 4), answered);
    }
    std::vector<std::future<httplib::Result>> holding;
    for (std::size_t i = 0; i < kWorkers; ++i) holding.push_back(parking.get("/busy"));
    ASSERT_TRUE(parking.held().wait_started(kWorkers));

    ASSERT_TRUE(conn.send_bytes(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(conn.shut_sending_side());
    ASSERT_TRUE(testing::poll_until([&] { return parking.waiting_steps() == 1; }));
    ASSERT_TRUE(testing::wait_until_server_saw_close_from(parking.port(), kGoneSource));
    parking.held().let_all_go();

    const std::string answer = conn.read_response();
    ASSERT_FALSE(answer.empty()) << "the connection closed unanswered";
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), answered);
    for (auto& busy : holding) {
      ASSERT_TRUE(settles(busy));
      ASSERT_TRUE(busy.get());
    }
    EXPECT_TRUE(places_reach(parking.places(), 0, 0));
  }
}

// What a client pipelines behind its parked request waits its turn: the
// next request is answered after the parked one, on the same connection.
TEST(ParkedRequestsTest, BytesPipelinedBehindAParkedRequestWaitTheirTurn) {
  Parking parking(std::make_shared<SharedPlaces>(1, 4, kPlacesGuard));
  ASSERT_TRUE(parking.places().acquire("test"));
  testing::RawConnection conn(parking.port());
  ASSERT_TRUE(conn.send_bytes("GET /placed HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(places_reach(parking.places(), 1, 1));
  ASSERT_TRUE(conn.send_bytes("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                              "GET /ok?second HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Taken in while the first still waits.
  ASSERT_TRUE(testing::wait_until_server_read_all_from(parking.port(), "127.0.0.1"));
  parking.places().release("test");
  const std::string first = conn.read_response();
  EXPECT_EQ(first.substr(first.find("\r\n\r\n") + 4), R"({"body":0,"ok":true})");
  for (int i = 0; i < 2; ++i) {
    const std::string next = conn.read_response();
    EXPECT_EQ(next.substr(next.find("\r\n\r\n") + 4), R"({"body":0,"ok":true})") << i;
  }
  EXPECT_TRUE(places_reach(parking.places(), 0, 0));
}

// The memory of a burst of placed requests with small answers is handed
// back once the last of them has ended.
TEST(ParkedRequestsTest, TheLastPlacedRequestOfABurstHandsTheMemoryBack) {
  Parking parking(std::make_shared<SharedPlaces>(1, 4, kPlacesGuard));
  auto answer = parking.send("GET");
  ASSERT_TRUE(settles(answer));
  ASSERT_TRUE(answer.get());
  EXPECT_EQ(answer.get()->status, 200);
  bool trimmed = false;
  for (int poll = 0; poll < 1000 && !trimmed; ++poll) {
    trimmed = parking.memory_trims() == 1;
    if (!trimmed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(trimmed);
}

}  // namespace
}  // namespace norvane
