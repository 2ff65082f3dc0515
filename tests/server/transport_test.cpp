// The transport's limits over real connections: the size and line count of
// a request head, the length of its target, the time a head may take, the
// connections of one client address and of all together, and the body
// limits of the routes.
// Each refusal is the JSON error body with the connection closed after it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/company.h"
#include "platform/platform.h"
#include "server/http_server.h"
#include "server/http_util.h"
#include "tests/server/server_fixture.h"

namespace norvane {
namespace {

using norvane::testing::count_responses;
using norvane::testing::HookedServer;
using norvane::testing::RawConnection;
using norvane::testing::RunningServerTest;

constexpr char kOkBody[] = R"({"ok":true})";
// A client address of the loopback range that the server does not count as
// loopback, so the per-address cap applies to it.
constexpr char kOtherSource[] = "127.0.0.20";

void add_ok_route(HttpServer& server) {
  server.Get(
      "/ok", Access::kPublic, [](const HttpRequest&, HttpResponse& res) { send_json(res, {{"ok", true}}, 200); }, kMaxJsonBodyBytes);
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

TEST_F(TransportTest, OneAddressHoldsAtMostItsShareOfConnections) {
  const std::string request = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < kMaxConnectionsPerAddress; ++i) {
    held.push_back(std::make_unique<RawConnection>(server_.port(), kOtherSource));
    held.back()->send_bytes(request);
    ASSERT_NE(held.back()->read_response().find(kOkBody), std::string::npos) << i;
  }
  RawConnection refused(server_.port(), kOtherSource);
  ASSERT_TRUE(refused.connected());
  const std::string raw = refused.read_to_close();
  EXPECT_EQ(raw.rfind("HTTP/1.1 503 ", 0), 0u) << raw;
  EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4),
            R"({"error":"too_many_connections","message":"来自同一地址的连接过多（上限 32）"})");

  // The held connections still work, and loopback itself has no cap.
  held.front()->send_bytes(request);
  EXPECT_NE(held.front()->read_response().find(kOkBody), std::string::npos);
  std::vector<std::unique_ptr<RawConnection>> local;
  for (std::size_t i = 0; i <= kMaxConnectionsPerAddress; ++i) {
    local.push_back(std::make_unique<RawConnection>(server_.port()));
    local.back()->send_bytes(request);
    ASSERT_NE(local.back()->read_response().find(kOkBody), std::string::npos) << i;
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

// A small total cap, loopback counted like every other client.
constexpr std::size_t kSmallCap = 6;
void add_ok_route_under_small_cap(HttpServer& server) {
  add_ok_route(server);
  server.set_connection_cap(kSmallCap);
}

TEST(TotalConnectionCapTest, PastTheCapANewConnectionGets503AndIsClosed) {
  HookedServer server(add_ok_route_under_small_cap);
  ASSERT_TRUE(server.bound());
  const std::string request = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < kSmallCap; ++i) {
    held.push_back(std::make_unique<RawConnection>(server.port(), i % 2 ? kOtherSource : nullptr));
    held.back()->send_bytes(request);
    ASSERT_NE(held.back()->read_response().find(kOkBody), std::string::npos) << i;
  }
  for (const char* source : {static_cast<const char*>(nullptr), kOtherSource}) {
    RawConnection refused(server.port(), source);
    ASSERT_TRUE(refused.connected());
    const std::string raw = refused.read_to_close();
    EXPECT_TRUE(refused.closed_by_server());
    EXPECT_EQ(raw.rfind("HTTP/1.1 503 ", 0), 0u) << raw;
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
  held.front()->send_bytes(request);
  EXPECT_NE(held.front()->read_response().find(kOkBody), std::string::npos);

  // A place freed is a place for the next connection.
  held.pop_back();
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    RawConnection next(server.port());
    next.send_bytes(request);
    served = next.read_response().find(kOkBody) != std::string::npos;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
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
