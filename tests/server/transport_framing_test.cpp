// The transport's message framing over real connections: the interim answer
// to "Expect: 100-continue", HTTP/1.0 connections kept open only when the
// client asks, HEAD answered with the GET's head and no body, and a long run
// of pipelined requests answered in order on one connection. Each exchange
// is compared byte for byte where the framing decides the bytes.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "server/http_server.h"
#include "server/http_util.h"
#include "tests/server/server_fixture.h"

namespace norvane {
namespace {

using norvane::testing::HookedServer;
using norvane::testing::RawConnection;

constexpr char kPlainText[] = "text/plain; charset=utf-8";
constexpr char kContinueAnswer[] = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr int kPipelinedRequests = 50;

// GET /n?n=X answers X; POST /echo answers its body. Both are outside
// "/api/", where the gate asks nothing but the Host header.
void add_framing_routes(HttpServer& server) {
  server.Get(
      "/n", Access::kPublic, [](const HttpRequest& req, HttpResponse& res) { res.set_content(req.get_param_value("n"), kPlainText); },
      kMaxJsonBodyBytes);
  server.Post(
      "/echo", Access::kPublic, [](const HttpRequest& req, HttpResponse& res) { res.set_content(req.body, kPlainText); },
      kMaxJsonBodyBytes);
}

std::string framing_get(const std::string& target, const std::string& extra_headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
}

std::string framing_echo(const std::string& body, const std::string& extra_headers = "") {
  return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra_headers + "\r\n" + body;
}

// The head of a whole answer, its blank line included, and its body.
std::string head_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n") + 4); }
std::string body_of(const std::string& answer) { return answer.substr(head_of(answer).size()); }

struct FramedAnswer {
  std::string head;
  std::string body;
};

// Cuts a stream of answers into heads and bodies by their Content-Length;
// bytes after the last whole answer come back in *rest.
std::vector<FramedAnswer> cut_answers(const std::string& raw, std::string* rest) {
  std::vector<FramedAnswer> answers;
  std::size_t at = 0;
  for (;;) {
    const std::size_t head_end = raw.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    const std::string head = raw.substr(at, head_end + 4 - at);
    const std::string length_name = "Content-Length: ";
    const std::size_t length_at = head.find(length_name);
    if (length_at == std::string::npos) break;
    const std::size_t length = std::stoul(head.substr(length_at + length_name.size()));
    if (head_end + 4 + length > raw.size()) break;
    answers.push_back({head, raw.substr(head_end + 4, length)});
    at = head_end + 4 + length;
  }
  *rest = raw.substr(at);
  return answers;
}

// Both sides write with MSG_NOSIGNAL, so a closed peer never raises SIGPIPE.
class TransportFramingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.bound()); }
  HookedServer server_{add_framing_routes};
};

TEST_F(TransportFramingTest, ExpectContinueIsAnsweredOnlyWhenTheBodyIsAwaited) {
  // The head alone: the interim answer, then the body, then the answer.
  RawConnection waiting(server_.port());
  ASSERT_TRUE(waiting.send_bytes("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
                                 "Expect: 100-continue\r\n\r\n"));
  EXPECT_EQ(waiting.read_response(), kContinueAnswer);
  ASSERT_TRUE(waiting.send_bytes("hello"));
  const std::string answer = waiting.read_response();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(body_of(answer), "hello");
  // The connection stays open for the next request.
  ASSERT_TRUE(waiting.send_bytes(framing_get("/n?n=next")));
  EXPECT_EQ(body_of(waiting.read_response()), "next");

  // The body sent with the head: no interim answer.
  RawConnection eager(server_.port());
  ASSERT_TRUE(eager.send_bytes(framing_echo("hello", "Expect: 100-continue\r\n")));
  const std::string direct = eager.read_response();
  EXPECT_EQ(direct.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << direct;
  EXPECT_EQ(body_of(direct), "hello");

  // A body over the route's limit is refused at once: no interim answer,
  // the refusal, and the connection closed.
  RawConnection refused(server_.port());
  ASSERT_TRUE(refused.send_bytes("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                 std::to_string(kMaxJsonBodyBytes + 1) + "\r\nExpect: 100-continue\r\n\r\n"));
  const std::string raw = refused.read_to_close();
  EXPECT_TRUE(refused.closed_by_server());
  EXPECT_EQ(raw.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << raw;
  EXPECT_EQ(body_of(raw), R"({"error":"payload_too_large","message":"请求体超过 64 KiB"})");
}

TEST_F(TransportFramingTest, AnHttp10ConnectionStaysOpenOnlyWhenAskedTo) {
  RawConnection conn(server_.port());
  ASSERT_TRUE(conn.send_bytes("GET /n?n=1 HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"));
  const std::string kept = conn.read_response();
  EXPECT_EQ(kept.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << kept;
  EXPECT_NE(kept.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << kept;
  EXPECT_EQ(body_of(kept), "1");

  // Without the header the answer says it closes, and it does.
  ASSERT_TRUE(conn.send_bytes("GET /n?n=2 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string last = conn.read_to_close();
  EXPECT_TRUE(conn.closed_by_server());
  EXPECT_EQ(last.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << last;
  EXPECT_NE(last.find("\r\nConnection: close\r\n"), std::string::npos) << last;
  EXPECT_EQ(last.find("keep-alive"), std::string::npos) << last;
  EXPECT_EQ(body_of(last), "2");
}

TEST_F(TransportFramingTest, HeadAnswersTheGetsHeadWithoutItsBody) {
  // The GET answers first, for their heads; then the same targets as HEAD,
  // pipelined before a last GET: each HEAD answer is the GET's head alone,
  // so the next answer follows right after its blank line.
  RawConnection gets(server_.port());
  ASSERT_TRUE(gets.send_bytes(framing_get("/n?n=12345") + framing_get("/missing") +
                              framing_get("/n?n=6", "Connection: close\r\n")));
  const std::string found = gets.read_response();
  const std::string missing = gets.read_response();
  const std::string last = gets.read_response();
  ASSERT_EQ(body_of(found), "12345");
  ASSERT_EQ(missing.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << missing;

  RawConnection heads(server_.port());
  ASSERT_TRUE(heads.send_bytes("HEAD /n?n=12345 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                               "HEAD /missing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
                               framing_get("/n?n=6", "Connection: close\r\n")));
  EXPECT_EQ(heads.read_to_close(), head_of(found) + head_of(missing) + last);
  EXPECT_TRUE(heads.closed_by_server());
}

TEST_F(TransportFramingTest, FiftyPipelinedRequestsAreAnsweredInOrder) {
  // GETs and POSTs with bodies in turn, written at once, the last closing.
  std::string requests;
  std::vector<std::string> expected;
  for (int i = 0; i < kPipelinedRequests; ++i) {
    const std::string value = std::to_string(i);
    const std::string close = i + 1 == kPipelinedRequests ? "Connection: close\r\n" : "";
    requests += i % 2 == 0 ? framing_get("/n?n=" + value, close) : framing_echo("body " + value, close);
    expected.push_back(i % 2 == 0 ? value : "body " + value);
  }
  RawConnection conn(server_.port());
  ASSERT_TRUE(conn.send_bytes(requests));
  const std::string raw = conn.read_to_close();
  EXPECT_TRUE(conn.closed_by_server());

  std::string rest;
  const std::vector<FramedAnswer> answers = cut_answers(raw, &rest);
  EXPECT_EQ(rest, "");
  ASSERT_EQ(answers.size(), expected.size()) << raw;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answers[i].head;
    EXPECT_EQ(answers[i].body, expected[i]);
    const bool closing = answers[i].head.find("\r\nConnection: close\r\n") != std::string::npos;
    EXPECT_EQ(closing, i + 1 == answers.size());
  }
}

}  // namespace
}  // namespace norvane
