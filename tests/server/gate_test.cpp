// The request gate: its address and Host rules on their own, then the whole
// order of checks over HTTP against a real server, in local and network
// mode.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "server/gate.h"
#include "server/http_util.h"
#include "server/sessions.h"
#include "server/user_routes.h"
#include "tests/server/auth_helpers.h"
#include "tests/server/server_fixture.h"

namespace norvane {
namespace {

using testing::add_account;
using testing::ApiClient;
using testing::json_of;
using testing::RawConnection;

TEST(GateAddressTest, PrivateIpv4) {
  for (const char* yes : {"10.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.1.5", "010.1.2.3"}) {
    EXPECT_TRUE(is_private_ipv4(yes)) << yes;
  }
  for (const char* no : {"172.15.0.1", "172.32.0.1", "192.169.0.1", "10.0.0.256", "10.0.0", "10.0.0.1.5", "10..0.1",
                         "10.0.0.1.", " 10.0.0.1", "10.0.0.1 ", "", "8.8.8.8", "127.0.0.1", "::ffff:10.0.0.5"}) {
    EXPECT_FALSE(is_private_ipv4(no)) << no;
  }
}

TEST(GateAddressTest, LoopbackAndMappedAddresses) {
  for (const char* yes : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(is_loopback_address(yes)) << yes;
  for (const char* no : {"127.0.0.20", "::2", "", "localhost"}) EXPECT_FALSE(is_loopback_address(no)) << no;
  // As a source, all of 127.0.0.0/8 is this computer.
  for (const char* yes : {"127.0.0.1", "127.0.0.2", "127.255.255.255", "::1", "::ffff:127.0.0.9", "::FFFF:127.1.2.3"}) {
    EXPECT_TRUE(is_loopback_source(yes)) << yes;
  }
  // The mapped prefix matches in either case. Anything outside 127/8, malformed, or carrying a
  // trailing blank is not a loopback source.
  for (const char* no : {"128.0.0.1", "126.255.255.255", "127.0.0.256", "127.0.0", "::2", "::ffff:10.0.0.1", "",
                         "localhost", "127.0.0.1 "}) {
    EXPECT_FALSE(is_loopback_source(no)) << no;
  }

  // Unmapping strips the ::ffff: prefix in either case, but only when an IPv4 address follows it.
  // Other text, plain IPv4 and native IPv6 come back unchanged.
  EXPECT_EQ(unmap_ipv4_address("::ffff:10.0.0.5"), "10.0.0.5");
  EXPECT_EQ(unmap_ipv4_address("::FFFF:192.168.1.5"), "192.168.1.5");
  EXPECT_EQ(unmap_ipv4_address("::ffff:zz"), "::ffff:zz");
  EXPECT_EQ(unmap_ipv4_address("::ffff:"), "::ffff:");
  EXPECT_EQ(unmap_ipv4_address("fe80::1"), "fe80::1");
  EXPECT_EQ(unmap_ipv4_address("10.0.0.5"), "10.0.0.5");
}

TEST(GateHostTest, LocalAndNetworkNames) {
  const std::vector<std::string> always = {"127.0.0.1:18080", "LOCALHOST", "[::1]:18080", "localhost", "[::1]"};
  const std::vector<std::string> network_only = {"192.168.1.10:18080", "front-desk", "FRONT-DESK:80", "ledger.office"};
  const std::vector<std::string> never = {"",          "localhost.",     "evil.example",  "[::1",
                                          "127.0.0.2", "ledger.office.", "front-desk.lan"};
  // The same config is checked in both modes, so each network-only name must follow the flag
  // exactly.
  for (bool network : {false, true}) {
    ServerConfig config;
    config.bind_host = "192.168.1.10";
    config.computer_name = "Front-Desk";
    config.allowed_hosts = {"Ledger.Office"};
    config.network_mode = network;
    const ServerState state(config);
    for (const auto& host : always) EXPECT_TRUE(is_allowed_host(state, host)) << host;
    for (const auto& host : network_only) EXPECT_EQ(is_allowed_host(state, host), network) << host;
    for (const auto& host : never) EXPECT_FALSE(is_allowed_host(state, host)) << host;
  }
}

// The mapped form of a private address is served in network mode: the test
// calls the gate directly, since no private address is at hand here.
TEST(GateHostTest, MappedPrivateSourcePassesInNetworkMode) {
  ServerConfig config;
  config.network_mode = true;
  ServerState state(config);
  HttpRequest req;
  req.method = "GET";
  req.path = "/";
  // A loopback Host passes the host check, so the source address is the only thing the gate can
  // refuse here.
  req.headers.emplace("Host", "127.0.0.1");
  for (const char* source :
       {"::ffff:10.0.0.5", "::ffff:192.168.3.4", "::ffff:127.0.0.1", "10.0.0.5", "127.0.0.2", "::ffff:127.8.0.1"}) {
    req.remote_addr = source;
    HttpResponse res;
    // Unhandled means the gate has no objection and the request goes on to its route.
    EXPECT_EQ(check_request(state, req, res), HttpServer::HandlerResponse::Unhandled) << source;
  }
  // Public IPv4, its mapped form, link-local IPv6, the first address past 127/8, and ::2 are all
  // refused. The message appends the source exactly as received, mapped prefix included.
  for (const char* source : {"::ffff:8.8.8.8", "8.8.8.8", "fe80::1", "128.0.0.1", "::2"}) {
    req.remote_addr = source;
    HttpResponse res;
    EXPECT_EQ(check_request(state, req, res), HttpServer::HandlerResponse::Handled) << source;
    EXPECT_EQ(res.status, 403) << source;
    const std::string message = "网络版只接受本机与内网（10/172.16–31/192.168）来源，当前来源 IP：";
    EXPECT_EQ(res.body, json_text(nlohmann::json{{"error", "forbidden_source"}, {"message", message + source}}));
  }
}

class GateServerTest : public testing::RunningServerTest {
 protected:
  // Creates a session straight in the shared store for an existing account and returns its token,
  // without signing in.
  std::string session_for(const std::string& name) {
    return create_session(state_->sessions, state_->user_service->get(name));
  }
};

// Which cookie a case sends: none, a token no session was made for, a normal account's, one that
// must change its password, or one whose account was deleted.
enum class Who { kNobody, kUnknownToken, kUser, kMustChange, kGone };

struct GateCase {
  const char* method;
  const char* path;
  bool request_header;
  Who who;
  int status;
  const char* error;    // "" for an answer past the gate
  const char* message;  // checked when not ""
};

TEST_F(GateServerTest, ChecksRunInOrderWithTheirAnswers) {
  add_account(*state_, "alice", "alice-password-1");
  // bob is the account with a forced password change, the kMustChange cases below.
  add_account(*state_, "bob", "bob-password-1", kRoleUser, true);
  add_account(*state_, "ghost", "ghost-password-1");
  const std::string alice = session_for("alice");
  const std::string bob = session_for("bob");
  const std::string ghost = session_for("ghost");
  // ghost's session exists, but its account row is deleted afterwards, so its requests find a
  // session with no account.
  state_->db->write([](Tx& tx) { UserDao().remove(tx, "ghost"); });

  // The cases follow the gate's order of checks. A method with no route, such as POST /api/health,
  // is 404. A must-change account may still reach the bootstrap, logout and the password route,
  // whose {} body lacks new_password and so gets bad_json.
  const GateCase cases[] = {
      // Public paths and paths outside the API.
      {"GET", "/api/health", false, Who::kNobody, 200, "", ""},
      {"HEAD", "/api/health", false, Who::kNobody, 200, "", ""},
      {"POST", "/api/health", false, Who::kNobody, 404, "not_found", "接口不存在"},
      {"GET", "/nothing", false, Who::kNobody, 404, "not_found", "接口不存在"},
      {"GET", "/api", false, Who::kNobody, 404, "not_found", "接口不存在"},
      // The request header comes before the session, on the sign-in paths too.
      {"POST", "/api/devices", false, Who::kNobody, 403, "csrf", "缺少 X-Requested-With: Norvane"},
      {"POST", "/api/devices", false, Who::kUser, 403, "csrf", ""},
      // Only a GET goes without the request header: a HEAD to the API is
      // asked for it too (its answer has no body to check here; the texts
      // are in the next test).
      {"HEAD", "/api/devices", true, Who::kUser, 200, "", ""},
      {"HEAD", "/api/devices", false, Who::kUser, 403, "", ""},
      {"HEAD", "/api/devices", false, Who::kNobody, 403, "", ""},
      {"HEAD", "/", false, Who::kNobody, 200, "", ""},
      {"DELETE", "/api/users", false, Who::kUser, 403, "csrf", ""},
      {"POST", "/api/session/login", false, Who::kNobody, 403, "csrf", ""},
      {"POST", "/api/session/logout", false, Who::kNobody, 403, "csrf", ""},
      {"POST", "/api/session/local", false, Who::kNobody, 403, "csrf", ""},
      {"POST", "/api/session/logout", true, Who::kNobody, 200, "", ""},
      // Sessions and accounts.
      {"GET", "/api/devices", false, Who::kNobody, 401, "unauthorized", "未登录或会话已过期"},
      {"POST", "/api/devices", true, Who::kNobody, 401, "unauthorized", "未登录或会话已过期"},
      {"GET", "/api/devices", false, Who::kUnknownToken, 401, "unauthorized", "未登录或会话已过期"},
      {"GET", "/api/devices", false, Who::kGone, 401, "unauthorized", "账号不存在"},
      {"GET", "/api/devices", false, Who::kUser, 200, "", ""},
      {"GET", "/api/nothing", false, Who::kUser, 404, "not_found", "接口不存在"},
      {"PATCH", "/api/devices", true, Who::kUser, 404, "not_found", "接口不存在"},
      // The forced password change.
      {"GET", "/api/devices", false, Who::kMustChange, 403, "must_change_password", "首次登录必须修改密码"},
      {"GET", "/api/users", false, Who::kMustChange, 403, "must_change_password", ""},
      {"GET", "/api/bootstrap", false, Who::kMustChange, 200, "", ""},
      {"POST", "/api/users/password", true, Who::kMustChange, 400, "bad_json", "new_password 不能为空"},
      {"POST", "/api/session/logout", true, Who::kMustChange, 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // A fresh client is used for each case, so no kept connection carries over between cases.
    httplib::Client client = testing::patient_client(port_);
    httplib::Headers headers;
    if (c.request_header) headers.emplace("X-Requested-With", "Norvane");
    std::string sid;
    switch (c.who) {
      case Who::kNobody:
        break;
      case Who::kUnknownToken:
        // A token that no session was created for.
        sid = "0123456789abcdef01234567";
        break;
      case Who::kUser:
        sid = alice;
        break;
      case Who::kMustChange:
        sid = bob;
        break;
      case Who::kGone:
        sid = ghost;
        break;
    }
    if (!sid.empty()) headers.emplace("Cookie", "sid=" + sid);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = headers;
    // Methods that carry a body send an empty JSON object, so routes that parse a body see valid
    // JSON.
    if (req.method != "GET" && req.method != "HEAD") req.body = "{}";
    auto res = client.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // An empty error or message means that part of the answer is not checked.
    if (*c.error) {
      EXPECT_EQ(json_of(res)["error"], c.error) << res->body;
    }
    if (*c.message) {
      EXPECT_EQ(json_of(res)["message"], c.message) << res->body;
    }
    // Every answer, refusals included, must carry these two headers.
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
  }
  // A refused account keeps its session: it may come back (a restore).
  EXPECT_EQ(state_->sessions.snapshot().count(session_key(ghost)), 1u);
}

// The request header by method and path: every method but a GET (exactly
// that text) needs it under "/api/", the public paths and the page's own
// files excepted; the refusal comes before the session is looked at.
TEST_F(GateServerTest, OnlyAGetGoesWithoutTheRequestHeader) {
  add_account(*state_, "alice", "alice-password-1");
  const std::string alice = "sid=" + session_for("alice");
  // The exact csrf refusal body that every refused case must equal.
  const std::string csrf = R"({"error":"csrf","message":"缺少 X-Requested-With: Norvane"})";
  // Lowercase get is refused, so the method is compared as exact text. The page's files and
  // /api/health pass even for HEAD, while HEAD or OPTIONS on any other /api path needs the header,
  // signed in or not.
  const struct {
    const char* method;
    const char* path;
    bool request_header;
    bool signed_in;
    const char* refusal;  // "" when the gate lets the request through
  } cases[] = {
      {"HEAD", "/api/devices", false, false, csrf.c_str()},
      {"HEAD", "/api/devices", false, true, csrf.c_str()},
      {"HEAD", "/api/devices", true, true, ""},
      {"HEAD", "/api/version", false, true, csrf.c_str()},
      {"HEAD", "/api/nothing", false, true, csrf.c_str()},
      {"HEAD", "/api/session/login", false, false, csrf.c_str()},
      {"HEAD", "/api/health", false, false, ""},
      {"HEAD", "/", false, false, ""},
      {"HEAD", "/app.js", false, false, ""},
      {"HEAD", "/fonts/NotoSansSC-Regular.subset.ttf", false, false, ""},
      {"GET", "/api/devices", false, true, ""},
      {"get", "/api/devices", false, true, csrf.c_str()},
      {"OPTIONS", "/api/devices", false, true, csrf.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + (c.request_header ? " with the header" : ""));
    HttpRequest req;
    req.method = c.method;
    req.path = c.path;
    req.target = req.path;
    // The request is built by hand with a loopback source and Host, so only the request-header
    // rule can refuse it.
    req.remote_addr = "127.0.0.1";
    req.headers.emplace("Host", "127.0.0.1");
    if (c.request_header) req.headers.emplace("X-Requested-With", "Norvane");
    if (c.signed_in) req.headers.emplace("Cookie", alice);
    // match runs before the gate, as in own_change below. Its result is not checked, since unknown
    // paths such as /api/nothing are cases too.
    state_->server.match(req);
    HttpResponse res;
    const auto handled = check_request(*state_, req, res);
    // Handled means the gate wrote a refusal; Unhandled means it passed the request on.
    if (*c.refusal) {
      EXPECT_EQ(handled, HttpServer::HandlerResponse::Handled);
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, c.refusal);
    } else {
      EXPECT_EQ(handled, HttpServer::HandlerResponse::Unhandled) << res.body;
    }
  }
}

TEST_F(GateServerTest, HostHeaderIsCheckedFirst) {
  // Even the public health path is refused with 421 for a Host that is not allowed. The computer's
  // name passes only in network mode, which this server is not started in. The case is skipped
  // when the name is empty.
  for (const char* host : {"evil.example", "localhost.", state_->config.computer_name.c_str()}) {
    if (!*host) continue;
    httplib::Client client = testing::patient_client(port_);
    auto res = client.Get("/api/health", {{"Host", host}});
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->status, 421) << host;
    EXPECT_EQ(res->body, json_text(nlohmann::json{
                             {"error", "bad_host"},
                             {"message", std::string("Host 头不在允许列表内（防 DNS rebinding）：") + host}}));
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  // An HTTP/1.0 request may come without a Host header: nothing follows the
  // colon. An HTTP/1.1 request without one, or any request with two, is
  // malformed: 400 and the connection closed. A body sent along is never
  // taken for a next request.
  const std::string missing =
      json_text(nlohmann::json{{"error", "bad_request"}, {"message", "请求缺少 Host 请求头"}});
  const std::string twice = json_text(nlohmann::json{{"error", "bad_request"}, {"message", "请求头 Host 重复"}});
  // Duplicate Host lines are caught whatever their case, and even when both hold the same allowed
  // value.
  const struct {
    std::string head;
    const char* status_line;
    std::string body;
  } cases[] = {
      {"POST /api/devices HTTP/1.0\r\nContent-Length: 2\r\n", "HTTP/1.1 421 ",
       json_text(nlohmann::json{{"error", "bad_host"},
                                {"message", "Host 头不在允许列表内（防 DNS rebinding）："}})},
      {"POST /api/devices HTTP/1.1\r\nContent-Length: 2\r\n", "HTTP/1.1 400 ", missing},
      {"POST /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nContent-Length: 2\r\n",
       "HTTP/1.1 400 ", twice},
      {"POST /api/devices HTTP/1.1\r\nHost: evil.example\r\nhost: 127.0.0.1\r\nContent-Length: 2\r\n",
       "HTTP/1.1 400 ", twice},
      {"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n", "HTTP/1.1 400 ",
       twice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    RawConnection raw(port_);
    ASSERT_TRUE(raw.connected());
    // Each head is followed by a blank line, the 2-byte body {} that Content-Length covers, and a
    // whole second request. A single response before the server closes shows the second request
    // was never read.
    raw.send_bytes(c.head + "\r\n{}GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string all = raw.read_to_close();
    EXPECT_TRUE(raw.closed_by_server());
    EXPECT_EQ(testing::count_responses(all), 1) << all;
    // rfind at position 0 checks that the reply starts with the expected status line.
    EXPECT_EQ(all.rfind(c.status_line, 0), 0u) << all;
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << all;
    // The body is everything after the first blank line and must equal the expected JSON.
    EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), c.body);
  }
}

TEST_F(GateServerTest, SessionOfAChangedPasswordIsRefused) {
  add_account(*state_, "alice", "alice-password-1");
  ApiClient alice(port_);
  alice.set_sid(session_for("alice"));
  ASSERT_EQ(alice.get("/api/devices")->status, 200);

  // As the console's --set-password would: the session signed in with the
  // old password may not even set the new one through the forced change.
  UserService(*state_->db, data_dir()).reset_password("alice", "console-password-2");
  // The session signed in before the reset is now refused 401 everywhere, including the bootstrap
  // and the password change.
  std::vector<httplib::Result> answers;
  answers.push_back(alice.get("/api/devices"));
  answers.push_back(alice.get("/api/bootstrap"));
  answers.push_back(alice.post("/api/users/password", {{"new_password", "mine-password-3"}}));
  for (const auto& res : answers) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(json_of(res)["error"], "unauthorized");
  }
  // The password the session tried to set was not stored; the console's password still verifies.
  EXPECT_TRUE(verify_password(state_->user_service->get("alice").password_hash, "console-password-2"));
}

// The gate finds a request's session before it reads the account: a change
// of the password through that very session may commit between the two
// reads, or commit and be adopted after both. Either way the session's
// request passes; a password changed by another road between the reads
// (the console) still refuses it. The gate's own step is driven here with
// the change run where it failed.
TEST_F(GateServerTest, ASessionsOwnChangeBetweenTheGatesReadsRefusesNothing) {
  constexpr char kOld[] = "old-password-1";
  constexpr char kNew[] = "new-password-2";
  // Builds a request that passes every rule except the session's: loopback source and Host, the
  // request header, and the given token.
  auto request = [](const std::string& token, const std::string& method, const std::string& path) {
    HttpRequest req;
    req.method = method;
    req.path = path;
    req.target = path;
    req.remote_addr = "127.0.0.1";
    req.headers.emplace("Host", "127.0.0.1");
    req.headers.emplace("X-Requested-With", "Norvane");
    req.headers.emplace("Cookie", "sid=" + token);
    return req;
  };
  // Changes the password as the session itself would. The request passes the gate, then the change
  // handler runs with the old and new passwords and must answer 200.
  auto own_change = [&](const std::string& token) {
    HttpRequest req = request(token, "POST", "/api/users/password");
    ASSERT_TRUE(state_->server.match(req));
    HttpResponse res;
    ASSERT_EQ(check_request(*state_, req, res), HttpServer::HandlerResponse::Unhandled) << res.body;
    req.body = nlohmann::json{{"old_password", kOld}, {"new_password", kNew}}.dump();
    handle_change_password(*state_, req, res);
    ASSERT_EQ(res.status, 200) << res.body;
  };
  // Changes the password outside any session, through a fresh UserService on the same database.
  auto console_reset = [&](const std::string& user_name) {
    UserService(*state_->db, data_dir()).reset_password(user_name, "console-password-3");
  };
  const struct {
    const char* when;
    bool by_the_session;  // else by the console
    bool before_the_read;
    bool passes;
  } cases[] = {
      {"own change between the find and the read", true, true, true},
      {"own change after the read", true, false, true},
      {"console reset between the find and the read", false, true, false},
  };
  // A fresh account per case, so a password changed in one case cannot affect the next.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    const std::string name = "user" + std::to_string(++n);
    add_account(*state_, name, kOld);
    const std::string token = session_for(name);
    auto change = [&] {
      if (c.by_the_session) {
        own_change(token);
      } else {
        console_reset(name);
      }
    };
    // session_account looks up the token's session, then reads the account through the function
    // given. This one runs the change before or after its own read, so the change lands between
    // the lookup and the read, or after both.
    const std::optional<User> account =
        session_account(state_->sessions, request(token, "GET", "/api/bootstrap"), [&](const std::string& user_name) {
          if (c.before_the_read) change();
          User read = state_->user_service->get(user_name);
          if (!c.before_the_read) change();
          return read;
        });
    // The session's own change passes in either place; only the console's reset between lookup and
    // read refuses it.
    ASSERT_EQ(account.has_value(), c.passes);
    if (c.passes) {
      EXPECT_EQ(account->user_name, name);
    }
  }
}

TEST_F(GateServerTest, AFailingAccountReadIsNotASignOut) {
  add_account(*state_, "alice", "alice-password-1");
  ApiClient alice(port_);
  alice.set_sid(session_for("alice"));
  // Renaming the accounts table makes the account read fail while the session itself still exists.
  state_->db->write([](Tx& tx) { exec_sql(tx, "ALTER TABLE app_user RENAME TO app_user_away"); });
  auto res = alice.get("/api/devices");
  ASSERT_TRUE(res);
  // The failed read is answered as 500 db_error, not 401 unauthorized.
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(json_of(res)["error"], "db_error");
}

TEST_F(GateServerTest, NetworkModeServesLoopbackAndPrivateSourcesOnly) {
  // The running server is stopped first, so the restart in network mode can take the same port and
  // data directory.
  handle_.reset();
  auto options = options_for(temp_ / "data", port_);
  options.network_mode = true;
  options.allowed_hosts = {"Ledger.Office"};
  handle_ = start_server(options);

  httplib::Client local = testing::patient_client(port_);
  // The allowed host matches whatever its case and with a port attached, while an unknown host
  // still gets 421.
  auto ok = local.Get("/api/health", {{"Host", "LEDGER.OFFICE:18080"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto other = local.Get("/api/health", {{"Host", "other.example"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 421);

  // Every address of 127.0.0.0/8 is this computer.
  for (const char* source : {"127.0.0.2", "127.0.0.20", "127.255.255.254"}) {
    // ApiClient is given the loopback source address to send from.
    ApiClient other_loopback(port_, source);
    auto res = other_loopback.get("/api/health");
    ASSERT_TRUE(res) << source;
    EXPECT_EQ(res->status, 200) << source;
  }
}

}  // namespace
}  // namespace norvane
