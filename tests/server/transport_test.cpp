// The transport's limits over real connections: the size and line count of
// a request head, the length of its target, the time a head may take (and a
// stop closing one still arriving), the pace of a body, the connections of
// one client address and of all together (and which give way to a new
// client, an answer under way cut off when its connection does, with
// nothing pipelined behind it run), and the body limits of the routes.
// Each refusal is the JSON error body with the connection closed after it.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <istream>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/company.h"
#include "ledger/user.h"
#include "platform/platform.h"
#include "server/http_server.h"
#include "server/http_util.h"
#include "tests/server/server_fixture.h"
#include "tests/support/held_stream.h"
#include "tests/support/held_work.h"
#include "tests/support/socket_queues.h"

namespace norvane {
namespace {

using norvane::testing::BareTransport;
using norvane::testing::count_responses;
using norvane::testing::answer_from_held_stream;
using norvane::testing::HeldWork;
using norvane::testing::HookedServer;
using norvane::testing::RawConnection;
using norvane::testing::RunningServerTest;
using norvane::testing::wait_until_server_read_all_from;

constexpr char kOkBody[] = R"({"ok":true})";
// A client address of the loopback range that the server does not count as
// loopback, so the per-address cap applies to it.
constexpr char kOtherSource[] = "127.0.0.20";

// "/ok", and "/size", which answers the length of the body it was sent.
void add_ok_route(HttpServer& server) {
  server.Get(
      "/ok", Access::kPublic, [](const HttpRequest&, HttpResponse& res) { send_json(res, {{"ok", true}}, 200); }, kMaxJsonBodyBytes);
  server.Post(
      "/size", Access::kPublic,
      [](const HttpRequest& req, HttpResponse& res) { send_json(res, {{"size", req.body.size()}}, 200); },
      kMaxJsonBodyBytes);
}

std::string get_with_headers(const std::string& target, std::size_t extra_lines, std::size_t value_size) {
  std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (std::size_t i = 0; i < extra_lines; ++i) {
    head += "X-Fill-" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
  }
  return head + "\r\n";
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(server_.bound());
  }
  HookedServer server_{add_ok_route};
};

TEST_F(TransportTest, OversizedHeadsAndTargetsAreRefusedEarly) {
  const std::string long_target = "/ok?x=" + std::string(kMaxTargetBytes, 'a');
  struct Case {
    const char* name;
    std::string bytes;  // everything the client sends (heads left open end early)
    const char* status_line;
    const char* body;
  } cases[] = {
      {"101 header lines", get_with_headers("/ok", kMaxHeaderLines, 8), "HTTP/1.1 431 ",
       R"({"error":"header_too_large","message":"请求头超过 16 KiB 或 100 行"})"},
      {"one header over 16 KiB", get_with_headers("/ok", 1, kMaxHeadBytes), "HTTP/1.1 431 ",
       R"({"error":"header_too_large","message":"请求头超过 16 KiB 或 100 行"})"},
      // The head never ends: the refusal must not wait for it.
      {"a header flood", "GET /ok HTTP/1.1\r\n" + std::string(2 * kMaxHeadBytes, 'h'), "HTTP/1.1 431 ",
       R"({"error":"header_too_large","message":"请求头超过 16 KiB 或 100 行"})"},
      {"a long target", "GET " + long_target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 414 ",
       R"({"error":"uri_too_long","message":"请求地址超过 8 KiB"})"},
      {"a long target still arriving", "GET " + long_target, "HTTP/1.1 414 ",
       R"({"error":"uri_too_long","message":"请求地址超过 8 KiB"})"},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 ", R"({"error":"bad_request","message":"请求格式错误"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server_.port());
    ASSERT_TRUE(conn.connected());
    conn.send_bytes(c.bytes);
    const std::string raw = conn.read_to_close();
    EXPECT_TRUE(conn.closed_by_server());
    EXPECT_EQ(raw.rfind(c.status_line, 0), 0u) << raw;
    EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), c.body);
    EXPECT_EQ(count_responses(raw), 1) << raw;
  }

  // At the limits themselves the requests are served.
  const std::string at_limit[] = {
      get_with_headers("/ok", kMaxHeaderLines - 1, 8),
      "GET /ok?x=" + std::string(kMaxTargetBytes - 6, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
  };
  for (const auto& request : at_limit) {
    RawConnection conn(server_.port());
    conn.send_bytes(request);
    const std::string raw = conn.read_response();
    EXPECT_EQ(raw.rfind("HTTP/1.1 200 ", 0), 0u) << raw.substr(0, 200);
    EXPECT_NE(raw.find(kOkBody), std::string::npos);
  }
}

TEST_F(TransportTest, AHeadThatTricklesInPastItsDeadlineIsClosedUnanswered) {
  RawConnection conn(server_.port());
  ASSERT_TRUE(conn.connected());
  conn.send_bytes("GET /ok HTTP/1.1\r\n");
  // One header line a second would keep an inactivity time-out from ever
  // firing; the head's deadline counts from its first byte.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int i = 0; !done && i < 2 * kHeadSeconds && conn.send_bytes("X-Slow: 1\r\n"); ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  const std::string raw = conn.read_to_close();
  done = true;
  trickle.join();
  EXPECT_TRUE(conn.closed_by_server());
  EXPECT_EQ(raw, "");
}

// A head pipelined behind an answered request, still arriving when the
// server stops, is a head still arriving like any other: its connection is
// closed unanswered, and the rest of the head, sent after the stop, begins
// no request, wherever the head was cut.
TEST_F(TransportTest, AStopClosesAConnectionWhosePipelinedHeadIsStillArriving) {
  const struct {
    const char* name;
    const char* start;  // pipelined behind a whole request
    const char* rest;   // sent after the stop
  } cases[] = {
      {"in the request line", "GET /o", "k HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"in a header", "GET /ok HTTP/1.1\r\nHost: 127.0", ".0.1\r\n\r\n"},
      {"before the blank line", "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n", "\r\n"},
  };
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connections.push_back(std::make_unique<RawConnection>(server_.port()));
    ASSERT_TRUE(connections.back()->send_bytes(std::string("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") + c.start));
    const std::string first = connections.back()->read_response();
    ASSERT_EQ(first.rfind("HTTP/1.1 200 ", 0), 0u) << first;
  }
  server_.server().stop();
  for (std::size_t i = 0; i < connections.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The server may have closed the connection already: the send may fail.
    connections[i]->send_bytes(cases[i].rest);
    EXPECT_EQ(connections[i]->read_to_close(), "");
    EXPECT_TRUE(connections[i]->closed_by_server());
  }
}

class BodyLimitTest : public RunningServerTest {};

TEST(ConnectionCapTest, LeavesTheReserveBelowTheDescriptorLimit) {
  const struct {
    std::uint64_t descriptor_limit;
    std::size_t cap;
  } cases[] = {
      {1024, 768}, {4000, 3744}, {4352, 4096}, {20000, 4096}, {platform::kNoDescriptorLimit, 4096}, {300, 150}, {0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_cap_for(c.descriptor_limit), c.cap) << c.descriptor_limit;
}

TEST(BodyPaceTest, ATrickleRunsOutWhileAnImportOnASlowLinkArrives) {
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    std::uint64_t received;
    milliseconds allowed;
  } cases[] = {
      {"nothing yet", 0, milliseconds(20000)},
      {"two bytes of a trickle", 2, milliseconds(20004)},
      {"a whole sign-in", kMaxJsonBodyBytes, milliseconds(20000 + 131072)},
      {"an import half in", kMaxRequestBodyBytes / 2, milliseconds(300000)},
  };
  for (const auto& c : cases) EXPECT_EQ(body_time_allowed(c.received), c.allowed) << c.name;
  // 8 MiB over a link of 256 kbit/s takes 256 s, and at every moment its
  // bytes are ahead of the pace.
  constexpr std::uint64_t kSlowLinkBytesPerSecond = 32 * 1024;
  for (std::uint64_t second = 1; second * kSlowLinkBytesPerSecond <= kMaxRequestBodyBytes; ++second) {
    ASSERT_GT(body_time_allowed(second * kSlowLinkBytesPerSecond), std::chrono::seconds(second)) << second;
  }
}

TEST_F(TransportTest, ABodyBelowThePaceIsClosedUnanswered) {
  RawConnection conn(server_.port(), kOtherSource);
  ASSERT_TRUE(conn.send_bytes("POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n{"));
  // A byte a second never pauses long enough for the time-out between two
  // reads; only the pace ends it. The trickle outlasts the reads.
  constexpr int kReads = 4;
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int i = 0; !done && i < 2 * kReads * testing::kRawReadLimitSeconds && conn.send_bytes("\""); ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  std::string raw;
  for (int read = 0; read < kReads && !conn.closed_by_server(); ++read) raw += conn.read_to_close();
  done = true;
  trickle.join();
  EXPECT_TRUE(conn.closed_by_server());
  EXPECT_EQ(raw, "");
}

// A small total cap, loopback counted like every other client.
constexpr std::size_t kSmallCap = 6;
// Tries of a new client at the cap, a pause apart: some 10 s in all, room
// for a loaded machine and still below the transfer time-out (15 s), after
// which even an answer that could not give way would have ended.
constexpr int kCapRetries = 500;
constexpr auto kCapRetryPause = std::chrono::milliseconds(20);

// Requests of "/hold" stay in their handler, holding their connections
// busy, until the test lets them all go.
HeldWork* g_held = nullptr;

// "/hold": held in g_held until the test lets it go.
void add_hold_route(HttpServer& server) {
  server.Get(
      "/hold", Access::kPublic,
      [](const HttpRequest&, HttpResponse& res) {
        g_held->start("hold", true);
        send_json(res, {{"ok", true}}, 200);
      },
      kMaxJsonBodyBytes);
}

// An answer far larger than the socket buffers of a loopback connection
// hold, so that it stays under way while its client reads nothing.
constexpr std::size_t kLargeAnswerBytes = 64u * 1024 * 1024;

// The head of "/held-stream": four times what a loopback socket's send
// buffer grows to by default (4 MiB), so that the first write takes only
// part of it and the loop writes the rest.
constexpr std::size_t kLargeHeadBytes = 16u * 1024 * 1024;
constexpr std::size_t kStreamedBytes = 16;

// The streamed bodies of "/held-stream" and "/loop-holder" note their first
// read, which waits until the test lets it go ("read"), and their end
// ("gone"): the transport reads such a body on a thread of its event loop,
// which the first read holds meanwhile.
HeldWork* g_streams = nullptr;
HeldWork* g_loop_holders = nullptr;

void add_routes_under_small_cap(HttpServer& server) {
  add_ok_route(server);
  server.Get(
      "/large", Access::kPublic,
      [](const HttpRequest&, HttpResponse& res) {
        static const auto large = std::make_shared<const std::string>(kLargeAnswerBytes, 'x');
        res.shared_body = large;
      },
      kMaxJsonBodyBytes);
  // Its head alone goes out in the worker's first write.
  server.Get(
      "/streamed", Access::kPublic,
      [](const HttpRequest&, HttpResponse& res) {
        res.body_stream = std::make_shared<std::istringstream>(std::string(kLargeAnswerBytes, 's'));
        res.body_stream_size = kLargeAnswerBytes;
      },
      kMaxJsonBodyBytes);
  add_hold_route(server);
  server.Get(
      "/held-stream", Access::kPublic,
      [](const HttpRequest&, HttpResponse& res) { answer_from_held_stream(res, g_streams, kStreamedBytes, kLargeHeadBytes); },
      kMaxJsonBodyBytes);
  server.Get(
      "/loop-holder", Access::kPublic,
      [](const HttpRequest&, HttpResponse& res) { answer_from_held_stream(res, g_loop_holders, kStreamedBytes); },
      kMaxJsonBodyBytes);
  // Notes its run in g_held, never held.
  server.Get(
      "/noted", Access::kPublic,
      [](const HttpRequest&, HttpResponse& res) {
        g_held->start("noted", false);
        send_json(res, {{"ok", true}}, 200);
      },
      kMaxJsonBodyBytes);
  server.set_connection_cap(kSmallCap);
}

class TotalConnectionCapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    g_held = &held_requests_;
    g_streams = &streams_;
    g_loop_holders = &loop_holders_;
    ASSERT_TRUE(server_.bound());
  }
  void TearDown() override {
    held_requests_.let_all_go();
    streams_.let_all_go();
    loop_holders_.let_all_go();
    g_held = nullptr;
    g_streams = nullptr;
    g_loop_holders = nullptr;
  }
  HeldWork held_requests_;
  HeldWork streams_;
  HeldWork loop_holders_;
  HookedServer server_{add_routes_under_small_cap};
};

// A new client's "/ok" at the cap, its answer read to the close: tried
// again while refused 503, as a refusal may come in the moment before the
// loop takes over writing an answer under way.
std::string get_ok_at_the_cap(int port) {
  std::string raw;
  for (int attempt = 0; attempt < kCapRetries; ++attempt) {
    RawConnection client(port, "127.0.0.30");
    client.send_bytes("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    raw = client.read_to_close();
    if (raw.rfind("HTTP/1.1 503 ", 0) != 0) break;
    std::this_thread::sleep_for(kCapRetryPause);
  }
  return raw;
}

// A new client from `source` at the cap that sends `request` and stays
// connected, with the head of its answer in *head: tried again while
// refused 503, as a connection that has closed may keep its place a moment
// longer, until the worker that answered it has let it go.
std::unique_ptr<RawConnection> admitted_at_the_cap(int port, const char* source, const std::string& request,
                                                   std::string* head) {
  std::unique_ptr<RawConnection> client;
  for (int attempt = 0; attempt < kCapRetries; ++attempt) {
    client = std::make_unique<RawConnection>(port, source);
    client->send_bytes(request);
    *head = client->read_head();
    if (head->rfind("HTTP/1.1 503 ", 0) != 0) break;
    std::this_thread::sleep_for(kCapRetryPause);
  }
  return client;
}

// Past the cap, with every connection being served, a new client from any
// address is refused with the time to try again after and closed.
TEST_F(TotalConnectionCapTest, PastTheCapWithEveryConnectionServedANewOneGets503AndIsClosed) {
  HookedServer& server = server_;
  const std::string request = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < kSmallCap; ++i) {
    held.push_back(std::make_unique<RawConnection>(server.port(), i % 2 ? kOtherSource : nullptr));
    held.back()->send_bytes("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  ASSERT_TRUE(held_requests_.wait_started(kSmallCap));
  for (const char* source : {static_cast<const char*>(nullptr), kOtherSource}) {
    RawConnection refused(server.port(), source);
    ASSERT_TRUE(refused.connected());
    const std::string raw = refused.read_to_close();
    EXPECT_TRUE(refused.closed_by_server());
    EXPECT_EQ(raw.rfind("HTTP/1.1 503 ", 0), 0u) << raw;
    EXPECT_NE(raw.find("Retry-After: 1\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4),
              R"({"error":"too_many_connections",)"
              R"("message":"服务器连接数已满（上限 6），请稍后重试"})");
  }
  // A flood past the cap is refused or dropped, never served; the held
  // connections go on working.
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 100; ++i) flood.push_back(std::make_unique<RawConnection>(server.port()));
  for (auto& conn : flood) {
    conn->send_bytes(request);
    const std::string raw = conn->read_to_close();
    EXPECT_TRUE(raw.empty() || raw.rfind("HTTP/1.1 503 ", 0) == 0) << raw;
  }
  // Once answered, the held connections wait for their next request: the
  // next client takes the place of one of them, which the server closes.
  held_requests_.let_all_go();
  for (auto& conn : held) ASSERT_NE(conn->read_response().find(kOkBody), std::string::npos);
  RawConnection next(server.port());
  next.send_bytes(request);
  EXPECT_NE(next.read_response().find(kOkBody), std::string::npos);
  bool one_closed = false;
  for (int poll = 0; poll < 1000 && !one_closed; ++poll) {
    for (auto& conn : held) one_closed = one_closed || conn->closed_yet();
    if (!one_closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(one_closed);
}

// The share of one client address: its own routes, with "/hold" held in
// the fixture's work and "/upload" taking a body of any size the transport
// reads.
class AddressShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    g_held = &held_;
    ASSERT_TRUE(server_.bound());
  }
  void TearDown() override {
    held_.let_all_go();
    g_held = nullptr;
  }
  static void add_routes(HttpServer& server) {
    add_ok_route(server);
    add_hold_route(server);
    server.Post(
        "/upload", Access::kPublic,
        [](const HttpRequest& req, HttpResponse& res) { send_json(res, {{"size", req.body.size()}}, 200); },
        kMaxBodyBytes);
  }
  // Connections from `source`, each with `request` sent and, when
  // `answered`, its answer read and expected to be the "/ok" one.
  void open_from(const char* source, std::size_t count, const std::string& request, bool answered,
                 std::vector<std::unique_ptr<RawConnection>>& into) {
    for (std::size_t i = 0; i < count; ++i) {
      into.push_back(std::make_unique<RawConnection>(server_.port(), source));
      into.back()->send_bytes(request);
      if (answered) {
        EXPECT_NE(into.back()->read_response().find(kOkBody), std::string::npos) << i;
      }
    }
  }
  HeldWork held_;
  HookedServer server_{add_routes};
};

constexpr char kGetOk[] = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::string upload_head(std::uint64_t length) {
  return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The refusal of an address that holds its whole share, read to the close.
void expect_address_refusal(RawConnection& conn, const std::string& body) {
  const std::string raw = conn.read_to_close();
  EXPECT_TRUE(conn.closed_by_server());
  EXPECT_EQ(raw.rfind("HTTP/1.1 503 ", 0), 0u) << raw;
  EXPECT_NE(raw.find("Retry-After: 1\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), body);
}

// An office behind one address: at its cap, a newcomer from that address
// takes the place of one of the address's idle keep-alive connections, and
// another address's connections, idle longer, keep theirs. Loopback itself
// has no cap.
TEST_F(AddressShareTest, AtItsCapAnAddressGivesWayWithItsOwnIdleConnection) {
  std::vector<std::unique_ptr<RawConnection>> other;
  open_from("127.0.0.21", 4, kGetOk, true, other);
  std::vector<std::unique_ptr<RawConnection>> office;
  open_from(kOtherSource, kMaxConnectionsPerAddress, kGetOk, true, office);

  RawConnection newcomer(server_.port(), kOtherSource);
  newcomer.send_bytes(kGetOk);
  EXPECT_NE(newcomer.read_response().find(kOkBody), std::string::npos);
  std::size_t closed = 0;
  for (int poll = 0; poll < 1000 && closed == 0; ++poll) {
    for (auto& conn : office) closed += conn->closed_yet() ? 1 : 0;
    if (closed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(closed, 1u);
  for (auto& conn : other) {
    conn->send_bytes(kGetOk);
    EXPECT_NE(conn->read_response().find(kOkBody), std::string::npos);
  }

  std::vector<std::unique_ptr<RawConnection>> local;
  open_from(nullptr, kMaxConnectionsPerAddress + 1, kGetOk, true, local);
}

// Only when every connection of the address is being served is a newcomer
// refused, with Retry-After; the served ones are answered all the same.
TEST_F(AddressShareTest, AnAddressWhoseConnectionsAreAllServedIsRefusedWithRetryAfter) {
  std::vector<std::unique_ptr<RawConnection>> held;
  open_from(kOtherSource, kMaxConnectionsPerAddress, "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, held);
  // Every request is being served once each runs its handler or waits for
  // a worker to.
  bool all_served = false;
  for (int poll = 0; poll < 5000 && !all_served; ++poll) {
    all_served = held_.started().size() + server_.server().waiting_steps() == kMaxConnectionsPerAddress;
    if (!all_served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(all_served);

  RawConnection refused(server_.port(), kOtherSource);
  ASSERT_TRUE(refused.connected());
  expect_address_refusal(refused, R"({"error":"too_many_connections","message":"来自同一地址的连接过多（上限 256）"})");

  held_.let_all_go();
  for (auto& conn : held) EXPECT_NE(conn->read_response().find(kOkBody), std::string::npos);
}

// The large bodies one address reads at once are bounded by their
// announced bytes, not by its many connections: past the budget an upload
// is refused with Retry-After before any of its body is sent, while another
// address uploads and the address's own small bodies are read; a body that
// ends, and a connection that closes, give their bytes back.
TEST_F(AddressShareTest, TheBodiesOneAddressSendsAtOnceAreBoundedByTheirBytes) {
  constexpr std::size_t kLargest = 32;
  static_assert(kLargest * kMaxBodyBytes == kMaxBodyBytesPerAddress);
  std::vector<std::unique_ptr<RawConnection>> uploads;
  open_from(kOtherSource, kLargest, upload_head(kMaxBodyBytes) + "x", false, uploads);
  ASSERT_TRUE(wait_until_server_read_all_from(server_.port(), kOtherSource));

  constexpr std::uint64_t kLarge = kMaxSmallBodyBytes + 1;
  const std::string large = upload_head(kLarge) + std::string(kLarge, 'x');
  const std::string large_answer = R"({"size":)" + std::to_string(kLarge) + "}";
  const std::string refusal =
      R"({"error":"too_many_connections","message":"来自同一地址正在上传的请求体过多，请稍后重试"})";
  auto expect_refused_unsent = [&](RawConnection& conn) {
    conn.send_bytes(upload_head(kLarge));
    const std::string raw = conn.read_response();
    EXPECT_EQ(raw.rfind("HTTP/1.1 503 ", 0), 0u) << raw;
    EXPECT_NE(raw.find("Retry-After: 1\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), refusal);
  };
  RawConnection refused(server_.port(), kOtherSource);
  expect_refused_unsent(refused);
  RawConnection small(server_.port(), kOtherSource);
  small.send_bytes(upload_head(2) + "{}");
  EXPECT_NE(small.read_response().find(R"({"size":2})"), std::string::npos);
  RawConnection elsewhere(server_.port(), "127.0.0.21");
  elsewhere.send_bytes(large);
  EXPECT_NE(elsewhere.read_response().find(large_answer), std::string::npos);

  // One body arrives whole: its bytes are free again once it is read.
  ASSERT_TRUE(uploads.front()->send_bytes(std::string(kMaxBodyBytes - 1, 'x')));
  EXPECT_NE(uploads.front()->read_response().find(R"({"size":8388608})"), std::string::npos);
  RawConnection after_body(server_.port(), kOtherSource);
  after_body.send_bytes(large);
  EXPECT_NE(after_body.read_response().find(large_answer), std::string::npos);

  // The budget is full again; a client that leaves mid-body gives its
  // bytes back once its connection ends.
  RawConnection refill(server_.port(), kOtherSource);
  refill.send_bytes(upload_head(kMaxBodyBytes) + "x");
  ASSERT_TRUE(wait_until_server_read_all_from(server_.port(), kOtherSource));
  RawConnection refused_again(server_.port(), kOtherSource);
  expect_refused_unsent(refused_again);
  // Waited for in the server's count, not by retrying: the other uploads
  // would meanwhile end by their idle limit and give their bytes back too.
  const std::uint64_t left = kMaxBodyBytesPerAddress - kMaxBodyBytes;
  uploads.back().reset();
  ASSERT_TRUE(testing::poll_until([&] { return server_.server().body_bytes_under_way() <= left; }));
  RawConnection retry(server_.port(), kOtherSource);
  retry.send_bytes(large);
  EXPECT_NE(retry.read_response().find(large_answer), std::string::npos);
}

// The gate of the body-budget tests finds the account a request names, as
// the session gate would; "/upload" answers the size of the body it got.
class BodyBudgetTest : public ::testing::Test {
 protected:
  // Free of the per-address cap, as loopback is in a real server.
  static constexpr char kExemptSource[] = "127.0.3.1";

  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(transport_.bound());
  }
  void TearDown() override { held_.let_all_go(); }

  static std::string head(const std::string& account, std::uint64_t length) {
    return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Account: " + account +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  // Bodies of the largest size, each with `sent` of its bytes sent, from
  // an address of its own so that no address's bound is met.
  void open_bodies(const std::string& account, std::uint64_t count, std::size_t sent,
                   std::vector<std::unique_ptr<RawConnection>>& into) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::string source = "127.0.1." + std::to_string(++next_address_);
      into.push_back(std::make_unique<RawConnection>(transport_.port(), source.c_str()));
      ASSERT_TRUE(into.back()->send_bytes(head(account, kMaxBodyBytes) + std::string(sent, 'x')));
    }
  }
  bool bytes_reach(std::uint64_t bytes) {
    return testing::poll_until([&] { return transport_.server().body_bytes_under_way() == bytes; });
  }
  // A whole upload of `length` bytes and its answer.
  std::string upload(const std::string& account, std::uint64_t length, const char* source = "127.0.2.1") {
    RawConnection conn(transport_.port(), source);
    conn.send_bytes(head(account, length) + std::string(length, 'x'));
    return conn.read_response();
  }
  // The answer to a head that announces a large body, none of which is
  // sent: a refusal must come before the body.
  std::string announce(const std::string& account, const char* source) {
    RawConnection conn(transport_.port(), source);
    conn.send_bytes(head(account, kMaxBodyBytes));
    return conn.read_response();
  }
  static void expect_refused(const std::string& raw, const std::string& message) {
    EXPECT_EQ(raw.rfind("HTTP/1.1 503 ", 0), 0u) << raw;
    EXPECT_NE(raw.find("Retry-After: 1\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4),
              R"({"error":"too_many_connections","message":")" + message + R"("})");
  }
  static void expect_served(const std::string& raw, std::uint64_t length) {
    EXPECT_NE(raw.find(R"({"size":)" + std::to_string(length) + "}"), std::string::npos) << raw;
  }

  static constexpr std::uint64_t kPerAccount = kMaxBodyBytesPerAccount / kMaxBodyBytes;
  static constexpr std::uint64_t kLarge = kMaxSmallBodyBytes + 1;
  static constexpr char kAccountBodies[] = "同一账号正在上传的请求体过多，请稍后重试";
  static constexpr char kServerBodies[] = "服务器正在接收的请求体过多，请稍后重试";

  HeldWork held_;
  BareTransport transport_{
      [](HttpRequest& req, HttpResponse&) {
        const std::string account = req.get_header_value("X-Account");
        if (!account.empty()) {
          User caller;
          caller.user_name = account;
          req.caller = caller;
        }
        return HttpServer::HandlerResponse::Unhandled;
      },
      4, [this](HttpServer& server) {
        server.set_exception_handler(exception_to_json);
        server.set_connection_cap_exemption([](const std::string& address) { return address == kExemptSource; });
        server.Post(
            "/upload", Access::kPublic,
            [](const HttpRequest& req, HttpResponse& res) { send_json(res, {{"size", req.body.size()}}, 200); },
            kMaxBodyBytes);
        server.Get(
            "/hold", Access::kPublic,
            [this](const HttpRequest&, HttpResponse& res) {
              held_.start("hold", true);
              send_json(res, {{"ok", true}}, 200);
            },
            kMaxJsonBodyBytes);
      }};
  int next_address_ = 0;
};

// One account's large bodies are bounded by their announced bytes, whatever
// addresses send them, an address free of the cap among them: past the
// bound its next large upload is refused before any of it is sent, while
// its small ones and another account's uploads are read. The bytes come
// back when a client leaves mid-body.
TEST_F(BodyBudgetTest, AnAccountsLargeBodiesAreBoundedByTheirBytes) {
  std::vector<std::unique_ptr<RawConnection>> flood;
  open_bodies("甲", kPerAccount, kMaxSmallBodyBytes, flood);
  ASSERT_TRUE(bytes_reach(kMaxBodyBytesPerAccount));
  for (const char* source : {"127.0.2.1", kExemptSource}) {
    SCOPED_TRACE(source);
    expect_refused(announce("甲", source), kAccountBodies);
  }
  expect_served(upload("甲", 2), 2);
  expect_served(upload("乙", kLarge), kLarge);
  flood.back().reset();
  ASSERT_TRUE(bytes_reach(kMaxBodyBytesPerAccount - kMaxBodyBytes));
  expect_served(upload("甲", kLarge), kLarge);
}

// A large body read whole still counts while its request waits for a
// worker: bodies a busy pool has not yet taken stay within the bounds.
TEST_F(BodyBudgetTest, ABodyReadWholeCountsUntilAWorkerTakesIt) {
  RawConnection upload(transport_.port(), "127.0.2.1");
  ASSERT_TRUE(upload.send_bytes(head("乙", kLarge) + "x"));
  ASSERT_TRUE(bytes_reach(kLarge));
  // Every worker held, each by an account of its own.
  constexpr std::size_t kWorkers = 4;
  std::vector<std::unique_ptr<RawConnection>> holding;
  for (std::size_t i = 0; i < kWorkers; ++i) {
    holding.push_back(std::make_unique<RawConnection>(transport_.port()));
    ASSERT_TRUE(holding.back()->send_bytes("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Account: 持有" +
                                           std::to_string(i) + "\r\n\r\n"));
  }
  ASSERT_TRUE(held_.wait_started(kWorkers));
  ASSERT_TRUE(upload.send_bytes(std::string(kLarge - 1, 'x')));
  ASSERT_TRUE(testing::poll_until([&] { return transport_.server().waiting_steps() == 1; }));
  EXPECT_EQ(transport_.server().body_bytes_under_way(), kLarge);
  held_.let_all_go();
  expect_served(upload.read_response(), kLarge);
  EXPECT_TRUE(bytes_reach(0));
}

// All large bodies together are bounded, and the bound is shared: while
// eight accounts fill it, small bodies are read for anyone, and an account
// with nothing under way gets its upload in by taking the room of the
// slowest body of the account holding the most, which is refused as it
// stands and never runs. That account cannot take the room back from those
// holding less.
TEST_F(BodyBudgetTest, TheServersBoundIsSharedBetweenAccounts) {
  // 甲 holds the most and its first body is the slowest: it has sent half
  // a small body's worth, every other body a whole one, each far ahead of
  // the body's pace. The others each hold a byte less than 甲.
  std::vector<std::unique_ptr<RawConnection>> first;
  std::vector<std::unique_ptr<RawConnection>> flood;
  open_bodies("甲", 1, kMaxSmallBodyBytes / 2, first);
  open_bodies("甲", kPerAccount - 1, kMaxSmallBodyBytes, flood);
  constexpr std::uint64_t kOthers = kMaxBodyBytesInFlight / kMaxBodyBytesPerAccount - 1;
  const std::uint64_t filled = kMaxBodyBytesInFlight - kOthers;
  for (std::uint64_t account = 1; account <= kOthers; ++account) {
    const std::string name = "账号" + std::to_string(account);
    open_bodies(name, kPerAccount - 1, kMaxSmallBodyBytes, flood);
    flood.push_back(std::make_unique<RawConnection>(transport_.port(), "127.0.4.1"));
    ASSERT_TRUE(flood.back()->send_bytes(head(name, kMaxBodyBytes - 1) + std::string(kMaxSmallBodyBytes, 'x')));
  }
  ASSERT_TRUE(bytes_reach(filled));
  ASSERT_GT(filled + kLarge, kMaxBodyBytesInFlight);

  for (const std::string account : {"乙", "甲", ""}) expect_served(upload(account, 2), 2);
  std::vector<std::unique_ptr<RawConnection>> newcomer;
  open_bodies("乙", 1, 1, newcomer);
  expect_refused(first.front()->read_response(), kServerBodies);
  ASSERT_TRUE(bytes_reach(filled));
  expect_refused(announce("甲", "127.0.2.1"), kServerBodies);
  ASSERT_TRUE(newcomer.front()->send_bytes(std::string(kMaxBodyBytes - 1, 'x')));
  expect_served(newcomer.front()->read_response(), kMaxBodyBytes);
  for (auto& conn : flood) EXPECT_FALSE(conn->closed_yet());
}

// Sign-ins from many addresses that announce a body and send it a byte at a
// time fill every place; a client from yet another address must still be
// served, each time, and the trickles give way before a body that keeps
// pace.
TEST_F(TotalConnectionCapTest, SlowBodiesGiveWayToNewClientsBeforeABodyThatKeepsPace) {
  constexpr std::size_t kAnnounced = 60000;
  constexpr std::size_t kSentAtOnce = 59000;
  const std::string head = "POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kAnnounced) +
                           "\r\n\r\n";
  // Each connection waits until the server has taken in what it sent: a
  // connection whose bytes the server has not yet read looks as if it had
  // sent nothing.
  RawConnection upload(server_.port(), "127.0.0.21");
  ASSERT_TRUE(upload.send_bytes(head + std::string(kSentAtOnce, 'u')));
  ASSERT_TRUE(wait_until_server_read_all_from(server_.port(), "127.0.0.21"));
  std::vector<std::unique_ptr<RawConnection>> trickles;
  for (std::size_t i = 1; i < kSmallCap; ++i) {
    const std::string source = "127.0.0." + std::to_string(21 + i);
    trickles.push_back(std::make_unique<RawConnection>(server_.port(), source.c_str()));
    ASSERT_TRUE(trickles.back()->send_bytes(head + "{"));
    ASSERT_TRUE(wait_until_server_read_all_from(server_.port(), source.c_str()));
  }
  // New clients from one more address, each kept open once answered.
  std::vector<std::unique_ptr<RawConnection>> clients;
  auto all_trickles_closed = [&] {
    for (auto& t : trickles) {
      if (!t->closed_yet()) return false;
    }
    return true;
  };
  for (int probe = 0; probe < 100 && !all_trickles_closed(); ++probe) {
    SCOPED_TRACE(probe);
    clients.push_back(std::make_unique<RawConnection>(server_.port(), "127.0.0.30"));
    clients.back()->send_bytes("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string raw = clients.back()->read_response();
    ASSERT_EQ(raw.rfind("HTTP/1.1 200 ", 0), 0u) << raw;
  }
  for (auto& t : trickles) {
    EXPECT_TRUE(t->closed_yet());
    EXPECT_EQ(t->unread(), "");
  }
  ASSERT_TRUE(upload.send_bytes(std::string(kAnnounced - kSentAtOnce, 'u')));
  const std::string raw = upload.read_response();
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 ", 0), 0u) << raw;
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), R"({"size":60000})");
}

// The other connections that are not being served give way as well: one
// that has sent nothing, a head still arriving, one waiting for its next
// request, and one whose answer its client does not read.
TEST_F(TotalConnectionCapTest, ConnectionsWaitingOnTheirClientGiveWayToANewClient) {
  enum class Then { kNothing, kReadAnswer, kAwaitAnswer };
  const struct Case {
    const char* name;
    const char* sent;
    Then then;
  } cases[] = {
      {"nothing sent", "", Then::kNothing},
      {"a head still arriving", "GET /ok HTTP/1.1\r\nHost: 127.0", Then::kNothing},
      {"waiting for the next request", "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Then::kReadAnswer},
      {"an answer not read", "GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Then::kAwaitAnswer},
      {"a streamed answer not read", "GET /streamed HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Then::kAwaitAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookedServer server(add_routes_under_small_cap);
    ASSERT_TRUE(server.bound());
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (std::size_t i = 0; i < kSmallCap; ++i) {
      const std::string source = "127.0.0." + std::to_string(21 + i);
      waiting.push_back(std::make_unique<RawConnection>(server.port(), source.c_str()));
      waiting.back()->send_bytes(c.sent);
      if (c.then == Then::kReadAnswer) {
        ASSERT_NE(waiting.back()->read_response().find(kOkBody), std::string::npos);
      } else if (c.then == Then::kAwaitAnswer) {
        ASSERT_TRUE(waiting.back()->wait_readable());
      }
    }
    // An answer that could not give way would keep its place for the whole
    // transfer time-out instead.
    const std::string raw = get_ok_at_the_cap(server.port());
    EXPECT_EQ(raw.rfind("HTTP/1.1 200 ", 0), 0u) << raw;
    bool one_closed = false;
    for (int poll = 0; poll < 1000 && !one_closed; ++poll) {
      for (auto& conn : waiting) one_closed = one_closed || conn->closed_yet();
      if (!one_closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(one_closed);
  }
}

// An answer that gives way is cut off, not finished first: its client,
// reading at last, gets fewer bytes than the answer announced before the
// connection ends. The other places are held by requests being served,
// which never give way, so the unread answer is the one that must; its
// client offers a small window, so that all but a few MiB of the answer are
// still to be written when it gives way.
TEST_F(TotalConnectionCapTest, AnAnswerThatGivesWayIsCutOff) {
  constexpr int kSmallWindow = 4096;
  std::vector<std::unique_ptr<RawConnection>> served;
  for (std::size_t i = 1; i < kSmallCap; ++i) {
    served.push_back(std::make_unique<RawConnection>(server_.port(), kOtherSource));
    ASSERT_TRUE(served.back()->send_bytes("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  ASSERT_TRUE(held_requests_.wait_started(kSmallCap - 1));
  RawConnection unread(server_.port(), "127.0.0.21", kSmallWindow);
  ASSERT_TRUE(unread.send_bytes("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(unread.wait_readable());
  const std::string raw = get_ok_at_the_cap(server_.port());
  ASSERT_EQ(raw.rfind("HTTP/1.1 200 ", 0), 0u) << raw;

  const std::string answer = unread.read_to_close();
  EXPECT_TRUE(unread.closed_by_server());
  const std::string_view head_end = "\r\n\r\n";
  const std::size_t body_start = answer.find(head_end);
  ASSERT_NE(body_start, std::string::npos) << answer.size() << " bytes";
  const std::string head = answer.substr(0, body_start);
  ASSERT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kLargeAnswerBytes)), std::string::npos) << head;
  EXPECT_LT(answer.size() - body_start - head_end.size(), kLargeAnswerBytes);
}

// A head pipelined behind an answered request is a head still arriving like
// any other: its connection gives way to a new client, and the rest of the
// head, sent afterwards, begins no request. The other places are held by
// requests being served, so the pipelined head is the one that must give
// way.
TEST_F(TotalConnectionCapTest, APipelinedHeadStillArrivingGivesWayToANewClient) {
  std::vector<std::unique_ptr<RawConnection>> served;
  for (std::size_t i = 1; i < kSmallCap; ++i) {
    served.push_back(std::make_unique<RawConnection>(server_.port(), kOtherSource));
    ASSERT_TRUE(served.back()->send_bytes("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  ASSERT_TRUE(held_requests_.wait_started(kSmallCap - 1));
  RawConnection pipelined(server_.port(), "127.0.0.21");
  ASSERT_TRUE(pipelined.send_bytes("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /ok HTTP/1.1\r\nHost: 127.0"));
  const std::string first = pipelined.read_response();
  ASSERT_EQ(first.rfind("HTTP/1.1 200 ", 0), 0u) << first;
  const std::string raw = get_ok_at_the_cap(server_.port());
  ASSERT_EQ(raw.rfind("HTTP/1.1 200 ", 0), 0u) << raw;

  // The server may have closed the connection already: the send may fail.
  pipelined.send_bytes(".0.1\r\n\r\n");
  EXPECT_EQ(pipelined.read_to_close(), "");
  EXPECT_TRUE(pipelined.closed_by_server());
}

// A request pipelined behind an answer that gives way never runs, even when
// the answer's last write completes just as its connection is closed. The
// answer's head, larger than the socket takes at once, leaves the answer to
// the loop, so that the connection may give way (its other places are held
// by requests being served); its body waits in its stream's first read,
// holding one loop thread, while a new client takes the place, so that the
// body's write completes after the close. Another such stream then holds
// the other loop thread, so that a probe answered once the body's stream is
// gone was answered after the loop's last step for the connection.
TEST_F(TotalConnectionCapTest, ARequestPipelinedBehindAnAnswerThatGivesWayNeverRuns) {
  std::vector<std::unique_ptr<RawConnection>> served;
  for (std::size_t i = 1; i < kSmallCap; ++i) {
    served.push_back(std::make_unique<RawConnection>(server_.port(), kOtherSource));
    ASSERT_TRUE(served.back()->send_bytes("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  ASSERT_TRUE(held_requests_.wait_started(kSmallCap - 1));
  RawConnection giving_way(server_.port(), "127.0.0.21");
  ASSERT_TRUE(giving_way.send_bytes("GET /held-stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                    "GET /noted HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string head = giving_way.read_head();
  ASSERT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head.substr(0, head.find("\r\n"));
  // The head is out, and the body's first read holds a loop thread.
  ASSERT_TRUE(streams_.wait_started(1));
  const std::string raw = get_ok_at_the_cap(server_.port());
  ASSERT_EQ(raw.rfind("HTTP/1.1 200 ", 0), 0u) << raw;

  std::string holder_head;
  const auto loop_holder = admitted_at_the_cap(server_.port(), "127.0.0.22",
                                               "GET /loop-holder HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &holder_head);
  ASSERT_EQ(holder_head.rfind("HTTP/1.1 200 ", 0), 0u) << holder_head;
  ASSERT_TRUE(loop_holders_.wait_started(1));
  streams_.let_all_go();
  // "gone": the stream went with the answer or with the connection.
  ASSERT_TRUE(streams_.wait_started(2));
  // Answered or refused, by the one loop thread left.
  RawConnection probe(server_.port(), "127.0.0.23");
  ASSERT_TRUE(probe.send_bytes("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  ASSERT_NE(probe.read_to_close(), "");

  loop_holders_.let_all_go();
  held_requests_.let_all_go();
  server_.stop_and_join();
  const std::vector<std::string> started = held_requests_.started();
  EXPECT_EQ(std::count(started.begin(), started.end(), "noted"), 0);
}

TEST_F(BodyLimitTest, EachRouteRefusesALargerBodyBeforeReadingIt) {
  // Only the heads are sent: an answer proves that no body was waited for.
  struct Case {
    const char* name;
    const char* path;
    std::size_t length;
    const char* status_line;
    const char* body;
  } cases[] = {
      {"sign-in", "/api/session/login", kMaxJsonBodyBytes + 1, "HTTP/1.1 413 ",
       R"({"error":"payload_too_large","message":"请求体超过 64 KiB"})"},
      {"device", "/api/devices", kMaxJsonBodyBytes + 1, "HTTP/1.1 413 ",
       R"({"error":"payload_too_large","message":"请求体超过 64 KiB"})"},
      {"no route", "/nothing", kMaxJsonBodyBytes + 1, "HTTP/1.1 413 ",
       R"({"error":"payload_too_large","message":"请求体超过 64 KiB"})"},
      {"import", "/api/devices/import", kMaxRequestBodyBytes + 1, "HTTP/1.1 413 ",
       R"({"error":"payload_too_large","message":"请求体超过 8 MiB"})"},
      // The logo's limit leaves room for a file a little too large to reach
      // the logo check.
      {"logo", "/api/system/company-logo", kLogoMaxBytes + kMaxJsonBodyBytes + 1, "HTTP/1.1 413 ",
       R"({"error":"payload_too_large","message":"请求体超过 2112 KiB"})"},
      {"logo within", "/api/system/company-logo", kLogoMaxBytes + 1, "HTTP/1.1 401 ",
       R"({"error":"unauthorized","message":"未登录或会话已过期"})"},
      // Within its limit the import still meets the gate first.
      {"import within", "/api/devices/import", kMaxRequestBodyBytes, "HTTP/1.1 401 ",
       R"({"error":"unauthorized","message":"未登录或会话已过期"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port_);
    conn.send_bytes(std::string("POST ") + c.path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Requested-With: Norvane\r\nContent-Length: " +
                    std::to_string(c.length) + "\r\n\r\n");
    const std::string raw = conn.read_to_close();
    EXPECT_TRUE(conn.closed_by_server());
    EXPECT_EQ(raw.rfind(c.status_line, 0), 0u) << raw;
    EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), c.body);
  }

  // A client that sends a refused body anyway (as a browser does with an
  // upload) reads the refusal, not a reset; one far too large to wait for
  // still gets the refusal when it only sends the head.
  for (const auto& c : {cases[1], cases[3]}) {
    SCOPED_TRACE(std::string(c.name) + " sent whole");
    RawConnection conn(port_);
    ASSERT_TRUE(conn.send_bytes(std::string("POST ") + c.path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Requested-With: Norvane\r\nContent-Length: " +
                                std::to_string(c.length) + "\r\n\r\n" + std::string(c.length, 'b')));
    const std::string raw = conn.read_to_close();
    EXPECT_EQ(raw.rfind(c.status_line, 0), 0u) << raw.substr(0, 200);
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), c.body);
  }

  // A JSON body at the limit is read and reaches its handler.
  RawConnection conn(port_);
  const std::string body = R"({"username":"nobody","password":")" + std::string(kMaxJsonBodyBytes - 35, 'p') + "\"}";
  ASSERT_EQ(body.size(), kMaxJsonBodyBytes);
  conn.send_bytes("POST /api/session/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Requested-With: Norvane\r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string raw = conn.read_response();
  EXPECT_EQ(raw.rfind("HTTP/1.1 401 ", 0), 0u) << raw;
  EXPECT_NE(raw.find(R"("error":"invalid_credentials")"), std::string::npos) << raw;
}

}  // namespace
}  // namespace norvane
