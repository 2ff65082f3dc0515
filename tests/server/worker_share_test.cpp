// The worker pool's threads are shared between the holders of requests (a
// client address, or the account the gate found): a client that keeps every
// thread it may take busy and more of its requests queued does not hold up
// another client's request beyond the next thread that frees, in a pool too
// small to keep any, and not at all where a quarter is kept for those who
// run little; none of its own requests is refused for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ledger/user.h"
#include "server/http_server.h"
#include "server/http_util.h"
#include "tests/server/server_fixture.h"
#include "tests/support/held_work.h"
#include "tests/support/loopback_port.h"

namespace norvane {
namespace {

using norvane::testing::free_loopback_port;
using norvane::testing::BareTransport;
using norvane::testing::HeldWork;
using norvane::testing::RawConnection;

constexpr std::size_t kWorkers = 2;
// A pool with one worker kept (kept_worker_count), which a busy client
// never takes.
constexpr std::size_t kWorkersWithOneKept = 4;
// The busy client's requests beyond those that take every worker: queued.
constexpr std::size_t kBusyQueued = 8;
constexpr std::size_t kBusyRequests = kWorkers + kBusyQueued;
// The header by which the test's gate names the request's account.
constexpr char kAccountHeader[] = "X-Account";
constexpr auto kQueuePoll = std::chrono::milliseconds(5);

// A request for `path`, on behalf of `account` when it is not empty.
std::string request_for(const char* path, const std::string& account) {
  std::string head = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!account.empty()) head += std::string(kAccountHeader) + ": " + account + "\r\n";
  return head + "\r\n";
}

// A transport of `workers` workers whose gate lets everything through, as
// the account of kAccountHeader when the request names one, and notes the
// account in `gated`; with "/hold", which holds its worker until the test
// lets one request go, and "/ok", which answers at once; listening until
// destroyed or joined.
class Holds {
 public:
  explicit Holds(std::size_t workers = kWorkers)
      : transport_([this](HttpRequest& req, HttpResponse&) { return gate(req); }, workers,
                   [this](HttpServer& server) { add_routes(server); }) {}
  ~Holds() { work.let_all_go(); }
  Holds(const Holds&) = delete;
  Holds& operator=(const Holds&) = delete;

  bool bound() const { return transport_.bound(); }
  // Stops accepting; the requests under way still finish.
  void stop() { transport_.stop(); }
  // Stops, and waits until the server has ended: every request it took
  // has been answered or closed, and no gate runs any more.
  void join() { transport_.join(); }
  int port() const { return transport_.port(); }
  // Waits until `count` steps of requests wait for a worker.
  bool wait_waiting(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + HeldWork::kBound;
    while (transport_.server().waiting_steps() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(kQueuePoll);
    }
    return true;
  }

  // "/hold" and "/ok" note their start in it; "/hold" is held.
  HeldWork work;
  // The gate notes in it the account of every request it lets through
  // ("" for none), never held.
  HeldWork gated;

 private:
  HttpServer::HandlerResponse gate(HttpRequest& req) {
    gated.start(req.get_header_value(kAccountHeader), false);
    if (req.has_header(kAccountHeader)) {
      User account;
      account.user_name = req.get_header_value(kAccountHeader);
      req.caller = account;
    }
    return HttpServer::HandlerResponse::Unhandled;
  }
  void add_routes(HttpServer& server) {
    server.Get(
        "/hold", Access::kPublic,
        [this](const HttpRequest&, HttpResponse& res) {
          work.start("hold", true);
          send_json(res, {{"held", true}}, 200);
        },
        kMaxJsonBodyBytes);
    server.Get(
        "/ok", Access::kPublic,
        [this](const HttpRequest&, HttpResponse& res) {
          work.start("ok", false);
          send_json(res, {{"ok", true}}, 200);
        },
        kMaxJsonBodyBytes);
  }

  // Declared last: it runs the routes above until it is destroyed, first.
  BareTransport transport_;
};

TEST(WorkerShareTest, AnotherClientIsServedByTheNextFreeWorkerAndTheBusyOneLosesNothing) {
  std::signal(SIGPIPE, SIG_IGN);
  // Each a client of the loopback range, which the transport counts as
  // other clients, and the account each asks as ("" for none).
  const struct {
    const char* label;
    const char* busy_source;
    std::string busy_account;
    const char* other_source;
    std::string other_account;
  } cases[] = {
      {"two addresses", "127.0.0.31", "", "127.0.0.32", ""},
      // As behind one router: the gate's account decides.
      {"one address, two accounts", "127.0.0.33", "busy", "127.0.0.33", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Holds holds;
    ASSERT_TRUE(holds.bound());

    std::vector<std::unique_ptr<RawConnection>> busy;
    for (std::size_t i = 0; i < kBusyRequests; ++i) {
      busy.push_back(std::make_unique<RawConnection>(holds.port(), c.busy_source));
      ASSERT_TRUE(busy.back()->connected());
      ASSERT_TRUE(busy.back()->send_bytes(request_for("/hold", c.busy_account)));
    }
    // Every worker is held and the busy queue waits; then the other
    // client's request joins the queue, after it.
    ASSERT_TRUE(holds.work.wait_started(kWorkers));
    ASSERT_TRUE(holds.wait_waiting(kBusyQueued));
    RawConnection other(holds.port(), c.other_source);
    ASSERT_TRUE(other.connected());
    ASSERT_TRUE(other.send_bytes(request_for("/ok", c.other_account)));
    ASSERT_TRUE(holds.wait_waiting(kBusyQueued + 1));
    // One worker frees and takes the other client's request; a pool that
    // shares nothing would come to it only after the whole busy queue.
    holds.work.let_go(1);
    ASSERT_TRUE(holds.work.wait_started(kWorkers + 1));
    holds.work.let_all_go();
    const std::string answer = other.read_response();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_NE(answer.find(R"({"ok":true})"), std::string::npos) << answer;
    EXPECT_EQ(holds.work.started_before("ok"), kWorkers) << "the other client waited for the busy queue";

    // The busy client's requests all run in turn and are answered.
    for (auto& conn : busy) {
      const std::string raw = conn->read_response();
      EXPECT_EQ(raw.rfind("HTTP/1.1 200 ", 0), 0u) << raw;
    }
    EXPECT_EQ(holds.work.started().size(), static_cast<std::size_t>(kBusyRequests) + 1);
  }
}

TEST(WorkerShareTest, ANewcomerIsServedAtOnceWhileABusyClientRunsEveryWorkerItMayTake) {
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(kept_worker_count(kWorkersWithOneKept), 1u);
  constexpr std::size_t kBusyRunning = kWorkersWithOneKept - 1;
  Holds holds(kWorkersWithOneKept);
  ASSERT_TRUE(holds.bound());
  std::vector<std::unique_ptr<RawConnection>> busy;
  for (std::size_t i = 0; i < kBusyRunning + kBusyQueued; ++i) {
    busy.push_back(std::make_unique<RawConnection>(holds.port(), "127.0.0.34"));
    ASSERT_TRUE(busy.back()->connected());
    ASSERT_TRUE(busy.back()->send_bytes(request_for("/hold", "busy")));
  }
  ASSERT_TRUE(holds.work.wait_started(kBusyRunning));
  ASSERT_TRUE(holds.wait_waiting(kBusyQueued));

  // No busy request ends before the other client has its answer.
  RawConnection other(holds.port(), "127.0.0.35");
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(other.send_bytes(request_for("/ok", "other")));
  const std::string answer = other.read_response();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  EXPECT_EQ(holds.work.started_before("ok"), kBusyRunning) << "the busy client took the kept worker";

  // The queued requests passed the gate on the kept worker and wait in the
  // busy account's turn; a stop now lets them finish.
  holds.stop();
  holds.work.let_all_go();
  for (auto& conn : busy) {
    const std::string raw = conn->read_response();
    EXPECT_EQ(raw.rfind("HTTP/1.1 200 ", 0), 0u) << raw;
  }
}

// A stop meets requests whose gate has run and which wait, or are being
// handed, to their account's turn, on workers and on the loop at the same
// moment. It answers every request whose head it had read, and so every
// request that passed the gate: whatever the turn it waits in, such a
// request is in hand, and only a connection still waiting for its request,
// or for the rest of its head, is closed unanswered. The thread sanitizer
// sees the hand-over and the stop touch the connection side by side.
TEST(WorkerShareTest, AStopAnswersEveryRequestThatPassedTheGateWhileRequestsChangeTurns) {
  std::signal(SIGPIPE, SIG_IGN);
  constexpr int kRounds = 10;
  constexpr std::size_t kRequests = 24;
  // Two addresses, so that a request whose gate ran often finds the other
  // address's gate waiting first, and is posted to its account's turn.
  const char* sources[] = {"127.0.0.36", "127.0.0.37"};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Holds holds;
    ASSERT_TRUE(holds.bound());
    std::vector<std::unique_ptr<RawConnection>> clients;
    std::vector<std::string> accounts;
    for (std::size_t i = 0; i < kRequests; ++i) {
      clients.push_back(std::make_unique<RawConnection>(holds.port(), sources[i % 2]));
      ASSERT_TRUE(clients.back()->connected());
      accounts.push_back("account " + std::to_string(i));
    }
    // The first half: some have been answered, the others are on their way
    // when the stop comes. The second half arrives with the stop, some
    // before it, some as the loop closes their connections.
    for (std::size_t i = 0; i < kRequests / 2; ++i) {
      ASSERT_TRUE(clients[i]->send_bytes(request_for("/ok", accounts[i])));
    }
    ASSERT_TRUE(holds.work.wait_started(kRequests / 4));
    for (std::size_t i = kRequests / 2; i < kRequests; ++i) {
      ASSERT_TRUE(clients[i]->send_bytes(request_for("/ok", accounts[i])));
    }
    holds.stop();
    std::vector<std::string> answers;
    for (auto& client : clients) answers.push_back(client->read_response());
    // Closed, so that the server's lingering after its last answers ends.
    clients.clear();
    holds.join();
    const std::vector<std::string> gated = holds.gated.started();
    for (std::size_t i = 0; i < kRequests; ++i) {
      SCOPED_TRACE(accounts[i]);
      if (std::find(gated.begin(), gated.end(), accounts[i]) != gated.end()) {
        EXPECT_EQ(answers[i].rfind("HTTP/1.1 200 ", 0), 0u) << "passed the gate, then got: " << answers[i];
      } else {
        EXPECT_EQ(answers[i], "") << "answered without passing the gate";
      }
    }
  }
}

}  // namespace
}  // namespace norvane
