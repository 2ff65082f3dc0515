// Rules of the transport that only an order of events shows, over real
// connections to a bare transport: the turn a route's admission names, the
// worker turn a request given its place at once goes on in, a parked
// request's connection kept when a new client needs a place, no wait left
// armed for a request decided before its wait was armed or while it was, a
// read that completes as its connection gives way running nothing, and a
// stop closing a head still arriving without waiting for its deadline.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <fstream>
#include <future>
#include <istream>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "core/shared_places.h"
#include "ledger/user.h"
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
using testing::HeldWork;
using testing::kPlacesGuard;
using testing::patient_client;
using testing::places_reach;
using testing::RawConnection;
using testing::settles;

// The header by which the test's gate names the request's account.
constexpr char kRuleAccountHeader[] = "X-Account";
// The streamed answer of "/loop-holder".
constexpr std::size_t kLoopHeldBytes = 16;
constexpr auto kRulePoll = 5ms;
// The workers of a transport whose test needs no particular number: two,
// so that one held request leaves the other free.
constexpr std::size_t kRuleWorkers = 2;
// The places of "/placed" and "/urgent" unless a test gives its own: one
// unit, so that a unit the test holds parks every request, and room for a
// few to wait.
constexpr std::size_t kRuleRunning = 1;
constexpr std::size_t kRuleWaiting = 4;

// A transport of `workers` workers serving at most `connection_cap`
// connections, whose gate lets every request through, as the account
// kRuleAccountHeader names when the request names one (its holder then),
// else as its client address. Its routes note their path in `runs` as they
// start:
//  - "/placed" (GET and POST) waits in line for a unit of `places`,
//    "/urgent" (GET) waits for one as the administrator's upkeep does;
//  - "/hold" waits in `runs` until the test lets it go;
//  - "/noted" (GET and POST) and "/ok" answer at once;
//  - "/loop-holder" answers a held stream noting in `loop_reads`.
// Listens from construction until destroyed or joined.
class RuleTransport {
 public:
  RuleTransport(std::size_t workers, std::size_t connection_cap,
                std::shared_ptr<SharedPlaces> places =
                    std::make_shared<SharedPlaces>(kRuleRunning, kRuleWaiting, kPlacesGuard))
      : places_(std::move(places)),
        transport_([](HttpRequest& req, HttpResponse&) { return gate(req); }, workers,
                   [this, connection_cap](HttpServer& server) { add_routes(server, connection_cap); }) {}
  // Lets every held work go first, so that the transport can end.
  ~RuleTransport() {
    runs.let_all_go();
    loop_reads.let_all_go();
  }
  RuleTransport(const RuleTransport&) = delete;
  RuleTransport& operator=(const RuleTransport&) = delete;

  bool bound() const { return transport_.bound(); }
  int port() const { return transport_.port(); }
  SharedPlaces& places() { return *places_; }
  // Stops accepting; the requests under way still finish.
  void stop() { transport_.stop(); }
  // Stops, and waits until the server has ended.
  void join() { transport_.join(); }
  bool ended() const { return transport_.ended(); }
  // Waits until `count` steps of requests wait for a worker.
  bool wait_waiting(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + HeldWork::kBound;
    while (transport_.server().waiting_steps() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(kRulePoll);
    }
    return true;
  }
  // How many requests of `path` started.
  std::size_t runs_of(const std::string& path) {
    const std::vector<std::string> started = runs.started();
    return static_cast<std::size_t>(std::count(started.begin(), started.end(), path));
  }
  // The request sent on a connection of its own from 127.0.0.1, answered
  // in the future.
  std::shared_future<httplib::Result> send(const std::string& method, const std::string& path,
                                           std::string body = {}) {
    return std::async(std::launch::async, [port = port(), method, path, body = std::move(body)] {
      httplib::Client c = patient_client(port);
      return method == "GET" ? c.Get(path) : c.Post(path, body, "application/json");
    });
  }

  HeldWork runs;
  HeldWork loop_reads;

 private:
  static HttpServer::HandlerResponse gate(HttpRequest& req) {
    if (req.has_header(kRuleAccountHeader)) {
      User account;
      account.user_name = req.get_header_value(kRuleAccountHeader);
      req.caller = account;
    }
    return HttpServer::HandlerResponse::Unhandled;
  }

  void add_routes(HttpServer& server, std::size_t connection_cap) {
    server.set_exception_handler(exception_to_json);
    server.set_connection_cap(connection_cap);
    HttpServer::Admission in_line;
    in_line.places = places_.get();
    HttpServer::Admission urgent = in_line;
    urgent.turn = PlaceTurn::kUrgent;
    auto noted = [this](const HttpRequest& req, HttpResponse& res) {
      runs.start(req.path, req.path == "/hold");
      send_json(res, {{"ok", true}, {"body", req.body.size()}}, 200);
    };
    server.Get("/placed", Access::kPublic, noted, kMaxJsonBodyBytes, in_line);
    server.Post("/placed", Access::kPublic, noted, kMaxJsonBodyBytes, in_line);
    server.Get("/urgent", Access::kPublic, noted, kMaxJsonBodyBytes, urgent);
    server.Get("/hold", Access::kPublic, noted, kMaxJsonBodyBytes);
    server.Get("/noted", Access::kPublic, noted, kMaxJsonBodyBytes);
    server.Post("/noted", Access::kPublic, noted, kMaxJsonBodyBytes);
    server.Get("/ok", Access::kPublic, noted, kMaxJsonBodyBytes);
    server.Get(
        "/loop-holder", Access::kPublic,
        [this](const HttpRequest&, HttpResponse& res) {
          testing::answer_from_held_stream(res, &loop_reads, kLoopHeldBytes);
        },
        kMaxJsonBodyBytes);
  }

  std::shared_ptr<SharedPlaces> places_;
  // Declared last: it runs the routes above until it is destroyed, first.
  BareTransport transport_;
};

bool is_ok_answer(const std::string& raw) { return raw.rfind("HTTP/1.1 200 ", 0) == 0; }

class TransportRulesTest : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

// The transport asks for places in the turn the route's admission names:
// an urgent request (the administrator's upkeep) that comes after an
// in-line one starts before it once a unit frees.
TEST_F(TransportRulesTest, AnUrgentRequestStartsBeforeAnInLineOneThatWaitedLonger) {
  RuleTransport transport(kRuleWorkers, kMaxConnections);
  ASSERT_TRUE(transport.bound());
  ASSERT_TRUE(transport.places().acquire("test"));
  auto in_line = transport.send("GET", "/placed");
  ASSERT_TRUE(places_reach(transport.places(), 1, 1));
  auto urgent = transport.send("GET", "/urgent");
  ASSERT_TRUE(places_reach(transport.places(), 1, 2));

  transport.places().release("test");
  for (auto* answer : {&in_line, &urgent}) {
    ASSERT_TRUE(settles(*answer));
    const httplib::Result& res = answer->get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
  }
  EXPECT_EQ(transport.runs.started(), (std::vector<std::string>{"/urgent", "/placed"}));
}

// A request whose gate found an account and whose places are free at once
// still goes on in that account's turn of the workers: behind the account's
// own request that waits for a worker, not on the worker that ran its gate.
// Two workers, none kept: the account runs one "/hold" on each and a third
// waits for its gate; its "/placed" comes after. One worker frees: it runs
// the third's gate, then the gate of "/placed", then the account's oldest
// step, the third "/hold".
TEST_F(TransportRulesTest, ARequestGivenItsPlaceAtOnceGoesOnInItsAccountsTurn) {
  constexpr std::size_t kTurnWorkers = 2;
  ASSERT_EQ(kept_worker_count(kTurnWorkers), 0u);
  RuleTransport transport(kTurnWorkers, kMaxConnections);
  ASSERT_TRUE(transport.bound());
  const std::string account = std::string(kRuleAccountHeader) + ": busy\r\n";
  std::vector<std::unique_ptr<RawConnection>> holds;
  for (std::size_t i = 0; i <= kTurnWorkers; ++i) {
    holds.push_back(std::make_unique<RawConnection>(transport.port(), "127.0.0.51"));
    ASSERT_TRUE(holds.back()->send_bytes("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n" + account + "\r\n"));
    if (i + 1 == kTurnWorkers) {
      ASSERT_TRUE(transport.runs.wait_started(kTurnWorkers));
    }
  }
  ASSERT_TRUE(transport.wait_waiting(1));
  RawConnection placed(transport.port(), "127.0.0.51");
  ASSERT_TRUE(placed.send_bytes("GET /placed HTTP/1.1\r\nHost: 127.0.0.1\r\n" + account + "\r\n"));
  ASSERT_TRUE(transport.wait_waiting(2));

  transport.runs.let_go(1);
  ASSERT_TRUE(transport.runs.wait_started(kTurnWorkers + 1));
  EXPECT_EQ(transport.runs.started()[kTurnWorkers], "/hold") << "it ran on the worker of its gate";

  transport.runs.let_all_go();
  const std::string answer = placed.read_response();
  EXPECT_TRUE(is_ok_answer(answer)) << answer;
  for (auto& hold : holds) {
    const std::string raw = hold->read_response();
    EXPECT_TRUE(is_ok_answer(raw)) << raw;
  }
}

// Tries of a new client at the cap while it is refused, a pause apart: the
// connection that is to give way may still be finishing its answer, which
// keeps it from giving way for that moment. Some 10 s in all.
constexpr int kRuleCapRetries = 500;
constexpr auto kRuleCapRetryPause = 20ms;
constexpr int kRuleClosePolls = 1000;
constexpr auto kRuleClosePoll = 20ms;
constexpr char kRuleGetOk[] = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// "/ok" from a new client, read to the close: tried again while refused
// 503.
std::string ok_once_admitted(int port) {
  std::string raw;
  for (int attempt = 0; attempt < kRuleCapRetries; ++attempt) {
    RawConnection client(port);
    client.send_bytes("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    raw = client.read_to_close();
    if (raw.rfind("HTTP/1.1 503 ", 0) != 0) break;
    std::this_thread::sleep_for(kRuleCapRetryPause);
  }
  return raw;
}

// Whether the server closes the connection within kRuleClosePolls polls.
bool closed_soon(RawConnection& conn) {
  for (int poll = 0; poll < kRuleClosePolls; ++poll) {
    if (conn.closed_yet()) return true;
    std::this_thread::sleep_for(kRuleClosePoll);
  }
  return false;
}

// Longer than the few milliseconds of credit the parked body's two bytes
// earn at kMinBodyBytesPerSecond: a connection whose phase begins after
// this pause is behind later than the parked one, so the parked one would
// be the first to give way if it could.
constexpr auto kPastTheParkedBodysCredit = 100ms;

// At the total cap, a new client takes the place of a connection waiting
// for its next request, never that of a request parked with its body,
// although the parked one's phase began first: the parked request is
// answered once its place comes, and its connection stays open for the
// next request.
TEST_F(TransportRulesTest, AParkedRequestWithABodyKeepsItsConnectionWhenANewClientNeedsAPlace) {
  constexpr std::size_t kTwoConnections = 2;
  RuleTransport transport(kRuleWorkers, kTwoConnections);
  ASSERT_TRUE(transport.bound());
  ASSERT_TRUE(transport.places().acquire("test"));
  RawConnection parked(transport.port());
  ASSERT_TRUE(parked.send_bytes("POST /placed HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}"));
  ASSERT_TRUE(places_reach(transport.places(), 1, 1));
  std::this_thread::sleep_for(kPastTheParkedBodysCredit);
  RawConnection idle(transport.port());
  ASSERT_TRUE(idle.send_bytes(kRuleGetOk));
  const std::string first = idle.read_response();
  ASSERT_TRUE(is_ok_answer(first)) << first;

  const std::string newcomer = ok_once_admitted(transport.port());
  EXPECT_TRUE(is_ok_answer(newcomer)) << newcomer;
  EXPECT_TRUE(closed_soon(idle));
  EXPECT_EQ(idle.unread(), "");
  EXPECT_FALSE(parked.closed_yet());

  transport.places().release("test");
  const std::string answer = parked.read_response();
  ASSERT_TRUE(is_ok_answer(answer)) << answer;
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), R"({"body":2,"ok":true})");
  ASSERT_TRUE(parked.send_bytes(kRuleGetOk));
  const std::string next = parked.read_response();
  EXPECT_TRUE(is_ok_answer(next)) << "the parked request's connection gave way: " << next;
}

// The bytes a holder's waiting request keeps: all the places allow.
constexpr std::uint64_t kHogBytes = 100;
// The places' wait: longer than the test waits for the server to end, so
// that a wait armed for a request already decided would still hold the
// server then.
constexpr auto kWaitBeyondTheGuard = std::chrono::duration_cast<std::chrono::milliseconds>(3 * kPlacesGuard);

// Stops the transport; whether the server then ends before kPlacesGuard
// passes.
bool ends_once_stopped(RuleTransport& transport) {
  transport.stop();
  const auto deadline = std::chrono::steady_clock::now() + kPlacesGuard;
  while (!transport.ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kRulePoll);
  return transport.ended();
}

// A request whose places are given before the transport arms its wait
// leaves no wait armed: once it is answered, a stop ends the server at
// once, not when that wait would have run out. The request takes the place
// of a waiting request of "hog", which holds the unit and, told that it
// lost its place, gives the unit back; all that happens inside the
// request's own asking, before the transport learns that it waits.
TEST_F(TransportRulesTest, ARequestStartedBeforeItsWaitIsArmedLeavesNoWaitBehind) {
  auto places = std::make_shared<SharedPlaces>(kRuleRunning, kRuleWaiting, kWaitBeyondTheGuard, kHogBytes);
  RuleTransport transport(kRuleWorkers, kMaxConnections, places);
  ASSERT_TRUE(transport.bound());
  ASSERT_TRUE(places->acquire("hog"));
  SharedPlaces::Ticket ticket = 0;
  ASSERT_EQ(places->enter({"hog", 1, PlaceTurn::kInLine, kHogBytes},
                          [raw = places.get()](bool) { raw->release("hog"); }, ticket),
            PlaceAnswer::kWaiting);

  auto answer = transport.send("POST", "/placed", "{}");
  ASSERT_TRUE(settles(answer));
  const httplib::Result& res = answer.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(places_reach(*places, 0, 0));

  EXPECT_TRUE(ends_once_stopped(transport)) << "a wait armed after the decision holds the server";
}

// A request decided while its wait is armed disarms it: once it is
// answered, a stop ends the server at once, not when that wait would have
// run out. The request parks behind the unit the test holds. What its
// client pipelines behind it is taken in only by the read that watches a
// parked client, which begins once the wait is armed: the unit is given
// back only after the server has read those bytes.
TEST_F(TransportRulesTest, ARequestDecidedWhileItsWaitIsArmedLeavesNoWaitBehind) {
  auto places = std::make_shared<SharedPlaces>(kRuleRunning, kRuleWaiting, kWaitBeyondTheGuard);
  RuleTransport transport(kRuleWorkers, kMaxConnections, places);
  ASSERT_TRUE(transport.bound());
  ASSERT_TRUE(places->acquire("test"));
  RawConnection conn(transport.port());
  ASSERT_TRUE(conn.send_bytes("GET /placed HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(places_reach(*places, 1, 1));
  ASSERT_TRUE(conn.send_bytes(kRuleGetOk));
  ASSERT_TRUE(testing::wait_until_server_read_all_from(transport.port(), "127.0.0.1"));

  places->release("test");
  for (const char* path : {"/placed", "/ok"}) {
    const std::string answer = conn.read_response();
    EXPECT_TRUE(is_ok_answer(answer)) << path << ": " << answer;
  }
  EXPECT_TRUE(places_reach(*places, 0, 0));

  EXPECT_TRUE(ends_once_stopped(transport)) << "the wait armed before the decision holds the server";
}

// A row of /proc/net/tcp, which writes addresses and ports in hexadecimal
// (an address as the bytes of memory read as one number).
struct TcpRow {
  std::string local;
  std::string remote;
  std::string state;
  // For a listening socket, the connections waiting to be accepted; for
  // another, the bytes received and not yet read.
  unsigned long unread = 0;
};

std::vector<TcpRow> tcp_rows() {
  std::vector<TcpRow> rows;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, queues;
    TcpRow row;
    fields >> slot >> row.local >> row.remote >> row.state >> queues;
    row.unread = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    rows.push_back(row);
  }
  return rows;
}

constexpr char kTcpListening[] = "0A";

std::string hex_address(const char* address) {
  in_addr in{};
  inet_pton(AF_INET, address, &in);
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(in.s_addr));
  return text;
}

std::string hex_endpoint(const char* address, int port) {
  char text[8];
  std::snprintf(text, sizeof text, ":%04X", static_cast<unsigned>(port));
  return hex_address(address) + text;
}

// Polls /proc/net/tcp until `seen` holds for the rows of the server on
// `port`; false after HeldWork::kBound.
template <typename Seen>
bool server_sockets_reach(int port, Seen seen) {
  const std::string local = hex_endpoint("127.0.0.1", port);
  const auto deadline = std::chrono::steady_clock::now() + HeldWork::kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<TcpRow> rows = tcp_rows();
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const TcpRow& r) { return r.local != local; }),
               rows.end());
    if (seen(rows)) return true;
    std::this_thread::sleep_for(kRulePoll);
  }
  return false;
}

// A connection waits in the listening socket's queue, not yet accepted.
bool one_waits_to_be_accepted(int port) {
  return server_sockets_reach(port, [](const std::vector<TcpRow>& rows) {
    return std::any_of(rows.begin(), rows.end(),
                       [](const TcpRow& r) { return r.state == kTcpListening && r.unread == 1; });
  });
}

// The server's socket of the connection from `source` holds bytes it has
// not read.
bool bytes_wait_from(int port, const char* source) {
  const std::string remote = hex_address(source) + ":";
  return server_sockets_reach(port, [&](const std::vector<TcpRow>& rows) {
    return std::any_of(rows.begin(), rows.end(),
                       [&](const TcpRow& r) { return r.remote.rfind(remote, 0) == 0 && r.unread > 0; });
  });
}

// A read of a head or a body that had completed, its bytes taken from the
// socket, when its connection gave way to a new client runs no request:
// there is no way left to answer it. The order is set up so: a connection
// waits for its client's bytes, two "/loop-holder" answers hold both
// threads of the event loop and fill the cap with it, and meanwhile a new
// client connects and then the bytes come. One loop thread is let go; it
// finds the new client and the bytes at once, accepts the client, which
// hands the waiting connection its eviction, and reads the bytes, whose
// request then waits behind that eviction. Whatever the order, a request
// runs only if its client is answered. Each round on a new transport.
TEST_F(TransportRulesTest, ARequestWhoseBytesCameAsItsConnectionGaveWayNeverRuns) {
  constexpr std::size_t kThreeConnections = 3;
  constexpr int kRounds = 5;
  constexpr char kSource[] = "127.0.0.61";
  constexpr char kNewcomerSource[] = "127.0.0.64";
  const char* loop_holder_sources[] = {"127.0.0.62", "127.0.0.63"};
  const struct {
    const char* name;
    const char* first;         // sent before the loop is held
    const char* first_answer;  // what the server sends back to it at once
    const char* rest;          // sent while the loop is held
  } cases[] = {
      {"a head read", "", "", "GET /noted HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"a body read", "POST /noted HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\n", "{}"},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      RuleTransport transport(kRuleWorkers, kThreeConnections);
      ASSERT_TRUE(transport.bound());
      RawConnection waiting(transport.port(), kSource);
      ASSERT_TRUE(waiting.send_bytes(c.first));
      if (*c.first_answer) {
        ASSERT_EQ(waiting.read_head(), c.first_answer);
      }
      std::vector<std::unique_ptr<RawConnection>> loop_holders;
      for (const char* source : loop_holder_sources) {
        loop_holders.push_back(std::make_unique<RawConnection>(transport.port(), source));
        ASSERT_TRUE(loop_holders.back()->send_bytes("GET /loop-holder HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      }
      ASSERT_TRUE(transport.loop_reads.wait_started(loop_holders.size()));
      // It only connects: its place must come from the waiting connection.
      RawConnection newcomer(transport.port(), kNewcomerSource);
      ASSERT_TRUE(one_waits_to_be_accepted(transport.port()));
      ASSERT_TRUE(waiting.send_bytes(c.rest));
      ASSERT_TRUE(bytes_wait_from(transport.port(), kSource));

      transport.loop_reads.let_go(1);
      const std::string answer = waiting.read_response();
      // The newcomer's request is read by the one loop thread let go after
      // whatever that thread had to do for the waiting connection, so its
      // answer (or refusal) comes after any request of those bytes has
      // begun: the stop below cannot come first and keep it from running.
      ASSERT_TRUE(newcomer.send_bytes(kRuleGetOk));
      ASSERT_NE(newcomer.read_response(), "");
      transport.loop_reads.let_all_go();
      transport.join();
      if (answer.empty()) {
        EXPECT_TRUE(waiting.closed_by_server());
        EXPECT_EQ(transport.runs_of("/noted"), 0u) << "it ran with its connection closed";
      } else {
        EXPECT_TRUE(is_ok_answer(answer)) << answer;
        EXPECT_EQ(transport.runs_of("/noted"), 1u);
      }
    }
  }
}

// A head still arriving when the server stops, its client sending nothing
// more, is closed by the stop, unanswered. Its deadline would close it as
// well, but never before kHeadSeconds after the server had its first byte:
// a close sooner than that after the client sent it is the stop's. The
// head is begun on a new connection, or pipelined behind an answered
// request, and the server has read what was sent of it when it stops.
TEST_F(TransportRulesTest, AStopClosesAHeadStillArrivingWhoseClientSendsNothingMore) {
  const struct {
    const char* name;
    const char* sent;
    int answers;  // whole requests before the head
  } cases[] = {
      {"a new connection's head", "GET /ok HTTP/1.1\r\nHost: 127.0", 0},
      {"a pipelined head", "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /ok HTTP/1.1\r\nHost: 127.0", 1},
  };
  constexpr char kSource[] = "127.0.0.65";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuleTransport transport(kRuleWorkers, kMaxConnections);
    ASSERT_TRUE(transport.bound());
    RawConnection conn(transport.port(), kSource);
    const auto first_byte = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn.send_bytes(c.sent));
    for (int i = 0; i < c.answers; ++i) ASSERT_TRUE(is_ok_answer(conn.read_response()));
    ASSERT_TRUE(server_sockets_reach(transport.port(), [&](const std::vector<TcpRow>& rows) {
      const std::string remote = hex_address(kSource) + ":";
      return std::all_of(rows.begin(), rows.end(),
                         [&](const TcpRow& r) { return r.remote.rfind(remote, 0) != 0 || r.unread == 0; });
    }));

    transport.stop();
    EXPECT_EQ(conn.read_to_close(), "");
    EXPECT_TRUE(conn.closed_by_server());
    EXPECT_LT(std::chrono::steady_clock::now() - first_byte, std::chrono::seconds(kHeadSeconds))
        << "closed by its deadline, not by the stop";
  }
}

}  // namespace
}  // namespace norvane
