// The server-wide hooks over real connections: exceptions of handlers, the
// body framing rules, the JSON 404 and the security headers. The routes are
// the test's own, so each hook is seen on its own.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>

#include "core/error.h"
#include "core/text.h"
#include "server/gate.h"
#include "server/http_util.h"
#include "tests/server/server_fixture.h"

namespace norvane {
namespace {

using norvane::testing::count_responses;
using norvane::testing::HookedServer;
using norvane::testing::patient_client;
using norvane::testing::RawConnection;

// Echoes what the handler saw of the request.
// "/echo" takes a body as large as the workbook import, the others a JSON
// body.
void add_echo_routes(HttpServer& server) {
  // The handler answers with the raw body, query parameter "a" and Content-Type header exactly as
  // they reached it. The last argument is the route's body limit; "/echo" gets
  // kMaxRequestBodyBytes, which the too-large and eight-mebibyte cases below test against.
  server.Post(
      "/echo", Access::kPublic,
      [](const HttpRequest& req, HttpResponse& res) {
        send_json(res,
                  nlohmann::json{{"body", req.body},
                                 {"param", req.get_param_value("a")},
                                 {"content_type", req.get_header_value("Content-Type")}},
                  200);
      },
      kMaxRequestBodyBytes);
  // Answers only the size of the body, under the smaller JSON limit.
  server.Post(
      "/json", Access::kPublic, [](const HttpRequest& req, HttpResponse& res) { send_json(res, {{"size", req.body.size()}}, 200); },
      kMaxJsonBodyBytes);
  server.Get(
      "/ok", Access::kPublic, [](const HttpRequest&, HttpResponse& res) { send_json(res, {{"ok", true}}, 200); }, kMaxJsonBodyBytes);
  // The only route that answers text/html, so the tests can tell which headers belong to HTML
  // answers alone.
  server.Get(
      "/page", Access::kPublic,
      [](const HttpRequest&, HttpResponse& res) { send_static_text(res, "<p>x</p>", "text/html; charset=utf-8"); },
      kMaxJsonBodyBytes);
  // Outside "/api/", so that the request gate lets it through without a
  // session.
  server.Delete(
      R"(/devices/(\d+))", Access::kPublic,
      [](const HttpRequest& req, HttpResponse&) {
        // The message carries the decoded "version" query value as it stands. A percent-encoded
        // byte that is not UTF-8 therefore ends up inside the AppError text, and the exception
        // hook has to turn that text into JSON.
        throw AppError(err::kBadVersion, "版本号无效: " + req.get_param_value("version"));
      },
      kMaxJsonBodyBytes);
  // Throws a value that is not a std::exception. This reaches the hook's catch-all case, where
  // there is no what() text to log.
  server.Get(
      "/throw-int", Access::kPublic, [](const HttpRequest&, HttpResponse&) { throw 42; }, kMaxJsonBodyBytes);
  // Throws a std::runtime_error. Its what() text is expected on standard error and never in the
  // answer body.
  server.Get(
      "/throw-runtime", Access::kPublic, [](const HttpRequest&, HttpResponse&) { throw std::runtime_error("坏了"); },
      kMaxJsonBodyBytes);
}

// Each test gets its own HookedServer with the echo routes. The member is built before SetUp runs,
// so SetUp can check whether it bound a port.
class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // When the server has already closed a connection, a later write to it would raise SIGPIPE and
    // end the test process. Ignoring the signal turns that write into an error return.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(server_.bound());
  }
  // Gives a fresh client on the fixture server's port each time it is called.
  httplib::Client client() { return patient_client(server_.port()); }

  HookedServer server_{add_echo_routes};
};

TEST_F(HooksTest, ThrowingHandlersAnswerJsonAndTheServerStaysUp) {
  auto c = client();
  // A lone %FF byte in the message: before the replacement rule, building
  // this answer threw inside the hook and ended the process.
  auto res = c.Delete("/devices/1?version=%FF");
  // %FF decodes to a lone 0xFF byte. The kBadVersion code gives status 400, and the body must
  // still be valid UTF-8 that parses as JSON.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(is_valid_utf8(res->body));
  auto body = nlohmann::json::parse(res->body);
  EXPECT_EQ(body["error"], "bad_version");

  // An unexpected exception's text stays on the server's standard error.
  ::testing::internal::CaptureStderr();
  auto unknown = c.Get("/throw-int");
  auto runtime = c.Get("/throw-runtime");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 500);
  // Both unexpected kinds get the same fixed body. The runtime_error text must not appear in it.
  EXPECT_EQ(unknown->body, R"({"error":"internal","message":"服务器内部错误"})");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->status, 500);
  EXPECT_EQ(runtime->body, R"({"error":"internal","message":"服务器内部错误"})");
  // Each log line names the method and the path. The int has no text, so a fixed phrase stands in
  // its place.
  EXPECT_EQ(err,
            "警告：处理请求 GET /throw-int 时出错：未知异常\n"
            "警告：处理请求 GET /throw-runtime 时出错：坏了\n");

  // After three throwing handlers, the same client still gets a 200, so the server kept serving.
  auto ok = c.Get("/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(HooksTest, UnmatchedPathsAndMethodsGetTheJson404) {
  auto c = client();
  // A bare "/api", an unregistered path, and a path that only extends the device pattern all match
  // no GET route, and each gets the fixed JSON 404.
  for (const char* path : {"/api", "/nothing/here", "/devices/12/force"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, R"({"error":"not_found","message":"接口不存在"})") << path;
  }
  // The path exists, but only for GET. A method no route has still gets the same JSON 404 rather
  // than a different status.
  auto patch = c.Patch("/ok", "{}", "application/json");
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->status, 404);
  EXPECT_EQ(patch->body, R"({"error":"not_found","message":"接口不存在"})");
}

TEST_F(HooksTest, SecurityHeadersOnEveryAnswerAndCspOnHtml) {
  auto c = client();
  // "/missing" checks that the 404 built by the hook also carries the headers sent on every
  // answer.
  for (const char* path : {"/ok", "/page", "/missing"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer") << path;
    // Content-Security-Policy and X-Frame-Options must be on the text/html answer and absent from
    // the JSON answers, the 404 included.
    bool html = std::string(path) == "/page";
    EXPECT_EQ(res->has_header("Content-Security-Policy"), html) << path;
    EXPECT_EQ(res->has_header("X-Frame-Options"), html) << path;
    if (html) {
      EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
                "default-src 'self'; connect-src 'self' https: http:; img-src 'self' data:; style-src 'self'; "
                "frame-ancestors 'none'");
      EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
    }
  }
}

TEST_F(HooksTest, FormAndMultipartBodiesReachTheHandlerRaw) {
  auto c = client();
  // The form body is not parsed into parameters: "a" reads empty, and the handler sees the body
  // unchanged.
  auto form = c.Post("/echo", "a=1&b=2", "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  auto body = nlohmann::json::parse(form->body);
  EXPECT_EQ(body["body"], "a=1&b=2");
  EXPECT_EQ(body["param"], "");
  EXPECT_EQ(body["content_type"], "");

  const std::string multipart =
      "--XX\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.xlsx\"\r\n\r\nPK\r\n--XX--\r\n";
  // The multipart body comes back byte for byte, so nothing split it into parts or files before
  // the handler.
  auto upload = c.Post("/echo", multipart, "multipart/form-data; boundary=XX");
  ASSERT_TRUE(upload);
  body = nlohmann::json::parse(upload->body);
  EXPECT_EQ(body["body"], multipart);
}

TEST_F(HooksTest, BodyWithoutLengthIsEmptyAtOnce) {
  // Without the rule the library waits for a body until the client closes
  // or its read time-out, and then answers 400.
  RawConnection conn(server_.port());
  ASSERT_TRUE(conn.connected());
  // A POST with neither Content-Length nor Transfer-Encoding. The server must treat the body as
  // empty and answer at once.
  conn.send_bytes("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string first = conn.read_response();
  // rfind with position 0 tests whether the answer starts with the given status line.
  EXPECT_EQ(first.rfind("HTTP/1.1 200 ", 0), 0u) << first;
  EXPECT_NE(first.find(R"("body":"")"), std::string::npos) << first;
  // The connection goes on.
  conn.send_bytes("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string second = conn.read_response();
  EXPECT_NE(second.find(R"({"ok":true})"), std::string::npos) << second;
}

TEST_F(HooksTest, UnframedBodiesAreRefusedAndTheConnectionClosed) {
  // For each case, the raw request, the status-line prefix expected, and the error code expected
  // in the JSON body.
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
    const char* code;
  } cases[] = {
      {"chunked",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 411 ", "length_required"},
      {"gzip",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 413 ", "unsupported_encoding"},
      {"too large", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8388609\r\n\r\nabcd",
       "HTTP/1.1 413 ", "payload_too_large"},
  };
  // Each case opens a new connection, because every refusal closes its connection.
  for (const auto& c : cases) {
    RawConnection conn(server_.port());
    ASSERT_TRUE(conn.connected());
    conn.send_bytes(c.request);
    // read_to_close reads until the server closes. A count of one proves nothing after the
    // refusal, such as the chunk data or the trailing bytes, was answered as a further request.
    std::string raw = conn.read_to_close();
    EXPECT_EQ(raw.rfind(c.status_line, 0), 0u) << c.name << ": " << raw;
    EXPECT_NE(raw.find(std::string("\"error\":\"") + c.code + "\""), std::string::npos) << c.name << ": " << raw;
    EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << c.name << ": " << raw;
    EXPECT_EQ(count_responses(raw), 1) << c.name << ": " << raw;
  }
  // After the refusals, a new client still gets a 200.
  auto ok = client().Get("/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(HooksTest, IdentityEncodingAndAnEightMebibyteBodyPass) {
  RawConnection conn(server_.port());
  ASSERT_TRUE(conn.connected());
  // "identity" is taken as no encoding, unlike the gzip case above, and the two-byte body reaches
  // the handler.
  conn.send_bytes(
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: identity\r\nContent-Length: 2\r\n\r\nhi");
  std::string raw = conn.read_response();
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 ", 0), 0u) << raw;
  EXPECT_NE(raw.find(R"("body":"hi")"), std::string::npos) << raw;

  // A body of exactly kMaxRequestBodyBytes passes; one byte more is the 413 case above.
  auto res = client().Post("/echo", std::string(kMaxRequestBodyBytes, 'x'), "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// No route is served without the request gate: a transport is built with
// it, and a route cannot be registered without an access.
static_assert(!std::is_default_constructible_v<HttpServer>);
// Access has no default and no conversion from int, so each route registration must name one of
// its values.
static_assert(!std::is_default_constructible_v<Access>);
static_assert(!std::is_constructible_v<Access, int>);

TEST(RequestGateTest, ATransportWithoutItsGateIsRefused) {
  // An empty HookHandler passed as the gate makes the constructor throw std::invalid_argument.
  EXPECT_THROW(HttpServer(HttpServer::HookHandler()), std::invalid_argument);
}

// The gate refuses a change without the page's request header before the
// body is read.
TEST(CloseIfBodyUnreadTest, AnAnswerBeforeRoutingClosesAConnectionWithABody) {
  // This test has no fixture, so it sets the SIGPIPE handling itself.
  std::signal(SIGPIPE, SIG_IGN);
  // Adds a signed-in route under "/api/", so the request gate checks it before routing.
  HookedServer server([](HttpServer& routes) {
    add_echo_routes(routes);
    routes.Post(
        "/api/echo", Access::kSignedIn, [](const HttpRequest&, HttpResponse& res) { send_json(res, {{"ok", true}}, 200); },
        kMaxJsonBodyBytes);
  });
  ASSERT_TRUE(server.bound());
  {
    RawConnection conn(server.port());
    // The 20-byte body is itself a complete request: "GET /ok HTTP/1.1" is 16 bytes and the two
    // CRLFs add 4. If the connection stayed open with the body unread, that body would be answered
    // as a second request.
    conn.send_bytes("POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20\r\n\r\nGET /ok HTTP/1.1\r\n\r\n");
    std::string raw = conn.read_to_close();
    EXPECT_EQ(raw.rfind("HTTP/1.1 403 ", 0), 0u) << raw;
    EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
    // The refusal is a 403 with code "csrf", because the request lacks the X-Requested-With
    // header.
    EXPECT_NE(raw.find(R"({"error":"csrf","message":"缺少 X-Requested-With: Norvane"})"), std::string::npos) << raw;
    EXPECT_EQ(count_responses(raw), 1) << raw;
  }
  // Without a body the connection stays usable.
  RawConnection conn(server.port());
  // With Content-Length 0 no body is left unread, so the 403 comes without Connection: close, and
  // the connection still answers the next request.
  conn.send_bytes("POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  std::string refused = conn.read_response();
  EXPECT_EQ(refused.rfind("HTTP/1.1 403 ", 0), 0u) << refused;
  EXPECT_EQ(refused.find("Connection: close"), std::string::npos) << refused;
  conn.send_bytes("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(conn.read_response().find(R"({"ok":true})"), std::string::npos);
}

}  // namespace
}  // namespace norvane
