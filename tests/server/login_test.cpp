// Sign-in, sign-out and the login throttle: the throttle's steps on a
// throttle of its own, then the routes over HTTP from loopback and from 127.0.0.20 and
// its neighbours, which the server does not count as loopback.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/audit.h"
#include "core/error.h"
#include "server/login.h"
#include "server/login_throttle.h"
#include "tests/server/auth_helpers.h"
#include "tests/server/server_fixture.h"

namespace norvane {
namespace {

using testing::add_account;
using testing::ApiClient;
using testing::free_loopback_port;
using testing::initial_passwords;
using testing::json_of;
using testing::read_file;

constexpr char kFar[] = "127.0.0.20";

RateLimitSettings settings(int32_t max_failures, int32_t window_seconds, int32_t lock_seconds) {
  RateLimitSettings s;
  s.max_failures = max_failures;
  s.window_seconds = window_seconds;
  s.lock_seconds = lock_seconds;
  return s;
}

constexpr LoginFailure kWrong = LoginFailure::kWrongPassword;

TEST(ThrottleTest, TheFailureThatReachesTheLimitBlocksTheAddressAndTheNameForItsGuessers) {
  LoginThrottle throttle(settings(3, 300, 60));
  for (int i = 0; i < 2; ++i) throttle.record_failure(kFar, "root", kWrong);
  EXPECT_FALSE(throttle.check(kFar, "root").blocked);
  throttle.record_failure(kFar, "root", kWrong);

  // The address is blocked for every name; the name only for addresses that
  // guessed wrong for it.
  struct Case {
    const char* ip;
    const char* user;
    bool blocked;
  };
  const Case cases[] = {
      {kFar, "", true}, {kFar, "other", true}, {kFar, "root", true}, {"10.0.0.9", "root", false},
      {"10.0.0.9", "other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.user);
    ThrottleResult r = throttle.check(c.ip, c.user);
    EXPECT_EQ(r.blocked, c.blocked);
    if (c.blocked) {
      EXPECT_GE(r.seconds, 59);
      EXPECT_LE(r.seconds, 60);
    }
  }
  // The count starts again at the block.
  EXPECT_EQ(throttle.table(ThrottleKey::kAddress).at(kFar).failures, 0);

  // Both keys blocked: the longer wait is reported.
  throttle.set_blocked_until(ThrottleKey::kUserName, "root",
                             throttle.table(ThrottleKey::kAddress).at(kFar).blocked_until + 100);
  EXPECT_GE(throttle.check(kFar, "root").seconds, 159);

  throttle.reset(kFar, "root");
  EXPECT_FALSE(throttle.check(kFar, "root").blocked);
  EXPECT_TRUE(throttle.table(ThrottleKey::kAddress).empty());
  EXPECT_TRUE(throttle.table(ThrottleKey::kUserName).empty());
  EXPECT_TRUE(throttle.table(ThrottleKey::kPair).empty());
}

// Guesses spread over many addresses: once the name is blocked, each further
// address gets one wrong password before the block refuses it too, while an
// address that never guessed wrong keeps its way in.
TEST(ThrottleTest, ANameBlockEarnedFromManyAddressesRefusesOnlyItsGuessers) {
  LoginThrottle throttle(settings(3, 300, 60));
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) throttle.record_failure(ip, "root", kWrong);
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) EXPECT_TRUE(throttle.check(ip, "root").blocked) << ip;

  EXPECT_FALSE(throttle.check("10.0.0.4", "root").blocked);
  throttle.record_failure("10.0.0.4", "root", kWrong);
  EXPECT_TRUE(throttle.check("10.0.0.4", "root").blocked);
  EXPECT_FALSE(throttle.check("10.0.0.5", "root").blocked);

  // Refusals other than a wrong password (the password route's, an answer
  // of a lock) count for the address and the name, not for the pair.
  throttle.record_failure("10.0.0.6", "root", LoginFailure::kRefused);
  EXPECT_FALSE(throttle.check("10.0.0.6", "root").blocked);
  // A successful sign-in forgets the pair.
  throttle.reset("10.0.0.4", "root");
  EXPECT_FALSE(throttle.check("10.0.0.4", "root").blocked);
}

// The lock-out of network mode: kFailuresThatLock wrong passwords for one
// name from one address lock that name for that address alone, whatever the
// rate limit says and for loopback clients as well; in local mode the
// account's stored lock-out holds instead and the throttle locks nothing.
TEST(ThrottleTest, TheLockOutOfNetworkModeHoldsOnlyAgainstTheAddressThatEarnedIt) {
  RateLimitSettings disabled = settings(100, 300, 60);
  disabled.enabled = false;
  struct Case {
    const char* name;
    RateLimitSettings limits;
    bool per_address;
    const char* ip;
    bool locks;
  };
  const Case cases[] = {
      {"network mode", settings(100, 300, 60), true, kFar, true},
      {"network mode, loopback", settings(100, 300, 60), true, "127.0.0.1", true},
      {"network mode, rate limit off", disabled, true, kFar, true},
      {"local mode", settings(100, 300, 60), false, kFar, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginThrottle throttle(c.limits, c.per_address);
    for (int i = 0; i + 1 < kFailuresThatLock; ++i) throttle.record_failure(c.ip, "root", kWrong);
    throttle.record_failure(c.ip, "root", LoginFailure::kRefused);
    EXPECT_FALSE(throttle.locked_out(c.ip, "root"));
    throttle.record_failure(c.ip, "root", kWrong);
    EXPECT_EQ(throttle.locked_out(c.ip, "root"), c.locks);
    EXPECT_FALSE(throttle.locked_out("10.0.0.9", "root"));
    EXPECT_FALSE(throttle.locked_out(c.ip, "other"));
    if (c.locks) {
      const ThrottleEntry pair = throttle.table(ThrottleKey::kPair).at(throttle_pair_key(c.ip, "root"));
      EXPECT_EQ(pair.blocked_until - pair.window_start, kAccountLockSeconds);
    }
    throttle.reset(c.ip, "root");
    EXPECT_FALSE(throttle.locked_out(c.ip, "root"));
  }
}

TEST(ThrottleTest, LoopbackDisabledAndEmptyKeysCountNothing) {
  LoginThrottle throttle(settings(1, 300, 60));
  for (const char* ip : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) throttle.record_failure(ip, "root", kWrong);
  EXPECT_TRUE(throttle.table(ThrottleKey::kAddress).empty());
  EXPECT_TRUE(throttle.table(ThrottleKey::kUserName).empty());
  EXPECT_TRUE(throttle.table(ThrottleKey::kPair).empty());

  throttle.record_failure(kFar, "", kWrong);
  EXPECT_EQ(throttle.table(ThrottleKey::kAddress).size(), 1u);
  EXPECT_TRUE(throttle.table(ThrottleKey::kUserName).empty());

  RateLimitSettings disabled = settings(1, 300, 60);
  disabled.enabled = false;
  LoginThrottle off(disabled);
  off.record_failure(kFar, "root", kWrong);
  EXPECT_TRUE(off.table(ThrottleKey::kAddress).empty());
  EXPECT_FALSE(off.check(kFar, "root").blocked);
}

TEST(ThrottleTest, PrunesOnlyLargeTablesAndKeepsWhatIsRemembered) {
  ThrottleTable table;
  // A window of no length has always ended.
  const RateLimitSettings forgetful = settings(1000, 0, 60);
  for (std::size_t i = 0; i + 1 < kThrottlePruneThreshold; ++i)
    throttle_bump(table, "k" + std::to_string(i), forgetful);
  throttle_bump(table, "blocked", settings(1, 0, 60));
  throttle_prune(table, forgetful);
  EXPECT_EQ(table.size(), kThrottlePruneThreshold);

  throttle_bump(table, "one-more", forgetful);
  throttle_prune(table, forgetful);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.begin()->first, "blocked");
}

TEST(ThrottleTest, RacingFailuresLoseNoCount) {
  LoginThrottle throttle(settings(1000000, 300, 60));
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) throttle.record_failure(kFar, "root", kWrong);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(throttle.table(ThrottleKey::kAddress).at(kFar).failures, kThreads * kEach);
  EXPECT_EQ(throttle.table(ThrottleKey::kUserName).at("root").failures, kThreads * kEach);
}

TEST(ThrottleTest, TooManyRequestsCarriesRetryAfter) {
  for (const auto& [seconds, text] : {std::pair{0, "1"}, std::pair{42, "42"}}) {
    HttpResponse res;
    try {
      throw_too_many_requests(res, ThrottleResult{true, seconds});
      FAIL();
    } catch (const AppError& e) {
      EXPECT_EQ(e.code, "too_many_requests");
      EXPECT_EQ(std::string(e.what()), std::string("失败次数过多，请 ") + text + " 秒后重试");
    }
    EXPECT_EQ(res.get_header_value("Retry-After"), text);
  }
}

class LoginServerTest : public testing::ServerTest {
 protected:
  void start_with(const RateLimitSettings& limits) {
    port_ = free_loopback_port();
    auto options = options_for(temp_ / "data", port_);
    options.rate_limit = limits;
    handle_ = start_server(options);
    state_ = handle_->server_state.get();
  }
  // The newest audit row.
  AuditEntry last_row() const {
    auto rows = list_audit(*state_->db, 1);
    return rows.empty() ? AuditEntry{} : rows.front();
  }

  int port_ = 0;
  std::unique_ptr<ServerHandle> handle_;
  ServerState* state_ = nullptr;
};

TEST_F(LoginServerTest, SignInAndSignOutWithAuditRows) {
  start_with(RateLimitSettings{});
  const std::string password = initial_passwords(temp_ / "data").at("root");
  ApiClient api(port_);

  auto wrong = api.login("root", "not-the-password");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(wrong->body, R"({"error":"invalid_credentials","message":"用户名或密码错误"})");
  EXPECT_EQ(wrong->get_header_value("Set-Cookie"), "");
  AuditEntry row = last_row();
  EXPECT_EQ(row.action, "login_failed");
  EXPECT_EQ(row.actor, "root");
  EXPECT_EQ(row.actor_ip, "127.0.0.1");
  EXPECT_EQ(row.entity, "user");
  EXPECT_EQ(row.entity_id, "root");
  EXPECT_EQ(row.summary, "用户名或密码错误");

  EXPECT_EQ(api.login("", "x")->status, 401);
  row = last_row();
  EXPECT_EQ(row.actor, "anonymous");
  EXPECT_EQ(row.entity_id, "");

  auto ok = api.login("root", password);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200);
  EXPECT_EQ(json_of(ok)["user"]["user_name"], "root");
  EXPECT_EQ(json_of(ok)["user"]["must_change_password"], true);
  row = last_row();
  EXPECT_EQ(row.action, "login");
  EXPECT_EQ(row.actor, "root");
  EXPECT_EQ(row.summary, "登录成功");
  EXPECT_EQ(row.before_json, "");
  EXPECT_EQ(api.get("/api/bootstrap")->status, 200);

  auto out = api.post("/api/session/logout", nlohmann::json::object());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->body, R"({"ok":true})");
  EXPECT_EQ(out->get_header_value("Set-Cookie"), "sid=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  EXPECT_EQ(api.get("/api/bootstrap")->status, 401);
  EXPECT_EQ(read_file(temp_ / "data" / "sessions.json"), "[]");
  EXPECT_EQ(list_audit(*state_->db, 100).size(), 3u);

  // Again with the ended token, and with none at all.
  EXPECT_EQ(api.post("/api/session/logout", nlohmann::json::object())->status, 200);
  api.set_sid("");
  auto bare = api.post("/api/session/logout", nlohmann::json::object());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 200);
  EXPECT_EQ(bare->get_header_value("Set-Cookie"), "sid=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
}

TEST_F(LoginServerTest, ThrottleByAddressAndByNameNeverOnLoopback) {
  start_with(settings(3, 300, 60));
  const std::string password = initial_passwords(temp_ / "data").at("root");
  ApiClient far(port_, kFar);
  for (int i = 0; i < 3; ++i) {
    auto res = far.login("nobody", "wrong-password");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << i;
  }

  // Blocked before the password is looked at, even the right one.
  auto blocked = far.login("root", password);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, 429);
  const int retry = std::stoi(blocked->get_header_value("Retry-After"));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 60);
  EXPECT_EQ(json_of(blocked)["error"], "too_many_requests");
  EXPECT_EQ(json_of(blocked)["message"], "失败次数过多，请 " + std::to_string(retry) + " 秒后重试");
  AuditEntry row = last_row();
  EXPECT_EQ(row.action, "login_blocked");
  EXPECT_EQ(row.actor, "root");
  EXPECT_EQ(row.actor_ip, kFar);
  EXPECT_EQ(row.summary, "失败次数过多，429 拒绝（" + std::to_string(retry) + " 秒后可重试）");
  EXPECT_EQ(state_->user_service->get("root").failed_count, 0);

  // The name's block refuses another address only once that address has
  // guessed wrong for it too; other names are not blocked.
  ApiClient neighbour(port_, "127.0.0.21");
  EXPECT_EQ(neighbour.login("nobody", "wrong-password")->status, 401);
  EXPECT_EQ(neighbour.login("nobody", "wrong-password")->status, 429);
  EXPECT_EQ(neighbour.login("root", "wrong-password")->status, 401);

  // Loopback is never throttled.
  ApiClient local(port_);
  EXPECT_EQ(local.login("nobody", "wrong-password")->status, 401);
  EXPECT_EQ(local.login("root", password)->status, 200);

  // The password route is throttled like a sign-in.
  ApiClient far_session(port_, kFar);
  far_session.set_sid(local.sid());
  auto change = far_session.post("/api/users/password", {{"new_password", "whatever-pass-1"}});
  ASSERT_TRUE(change);
  EXPECT_EQ(change->status, 429);
  EXPECT_FALSE(change->get_header_value("Retry-After").empty());

  // A success forgets its address and its posted name.
  ApiClient other(port_, "127.0.0.22");
  EXPECT_EQ(other.login("root", "wrong-password")->status, 401);
  ASSERT_TRUE(state_->throttle.table(ThrottleKey::kAddress).count("127.0.0.22"));
  EXPECT_EQ(other.login("root", password)->status, 200);
  EXPECT_EQ(state_->throttle.table(ThrottleKey::kAddress).count("127.0.0.22"), 0u);
  EXPECT_EQ(state_->throttle.table(ThrottleKey::kUserName).count("root"), 0u);
}

TEST_F(LoginServerTest, RepeatedWrongPasswordsLockTheAccountForEveryone) {
  start_with(RateLimitSettings{});
  add_account(*state_, "alice", "alice-password-1");
  ApiClient local(port_);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(local.login("alice", "wrong-password")->status, 401) << i;
  auto locked = local.login("alice", "alice-password-1");
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->status, 423);
  EXPECT_EQ(json_of(locked)["error"], "locked");
  EXPECT_EQ(last_row().action, "login_failed");
  EXPECT_EQ(last_row().summary, json_of(locked)["message"]);
  EXPECT_TRUE(state_->throttle.table(ThrottleKey::kAddress).empty());
}

}  // namespace
}  // namespace norvane
