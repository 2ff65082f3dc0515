// Sign-in, sign-out and the login throttle: the throttle's steps on a
// throttle of its own, then the routes over HTTP from loopback and from 127.0.0.20 and
// its neighbours, which the server does not count as loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "core/audit.h"
#include "core/error.h"
#include "core/text.h"
#include "ledger/password.h"
#include "ledger/user_dao.h"
#include "ledger/user_service.h"
#include "server/http_util.h"
#include "server/sessions.h"
#include "server/login.h"
#include "server/login_throttle.h"
#include "tests/server/auth_helpers.h"
#include "tests/server/server_fixture.h"
#include "tests/support/password_slots.h"
#include "tests/support/shared_places_wait.h"

namespace norvane {
namespace {

using testing::add_account;
using testing::ApiClient;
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

TEST(ThrottleTest, TheFailureThatReachesTheLimitBlocksBothKeys) {
  LoginThrottle throttle(settings(3, 300, 60));
  for (int i = 0; i < 2; ++i) throttle.record_failure(kFar, "root");
  EXPECT_FALSE(throttle.check(kFar, "root").blocked);
  throttle.record_failure(kFar, "root");

  // The address is blocked for every name, the name from every address.
  for (const auto& [ip, user] : {std::pair{kFar, ""}, std::pair{"10.0.0.9", "root"}, std::pair{kFar, "other"}}) {
    ThrottleResult r = throttle.check(ip, user);
    EXPECT_TRUE(r.blocked) << ip << " " << user;
    EXPECT_GE(r.seconds, 59);
    EXPECT_LE(r.seconds, 60);
  }
  EXPECT_FALSE(throttle.check("10.0.0.9", "other").blocked);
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
}

// A name longer than any account's is counted under its cut form, never
// whole; names that differ only past the cut share one key.
TEST(ThrottleTest, ALongNameIsKeyedByItsCutForm) {
  LoginThrottle throttle(settings(2, 300, 60));
  const std::string long_a = std::string(60000, 'x') + "a";
  const std::string long_b = std::string(60000, 'x') + "b";
  throttle.record_failure(kFar, long_a);
  throttle.record_failure("10.0.0.9", long_b);
  const ThrottleTable names = throttle.table(ThrottleKey::kUserName);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names.begin()->first, recorded_user_name(long_a));
  EXPECT_TRUE(throttle.check("10.0.0.8", long_b).blocked);
  throttle.reset("10.0.0.8", long_a);
  EXPECT_TRUE(throttle.table(ThrottleKey::kUserName).empty());
}

// Of a block's refusals only the first is to be recorded; the number of the
// others comes with the first refusal of the key's next block.
TEST(ThrottleTest, TheFirstRefusalOfABlockIsRecordedAndTheRestCounted) {
  LoginThrottle throttle(settings(1, 300, 60));
  throttle.record_failure(kFar, "");
  struct Step {
    const char* user;
    bool record;
    int32_t earlier;
  };
  const Step first_block[] = {{"", true, 0}, {"", false, 0}, {"x", false, 0}, {"y", false, 0}};
  for (const Step& step : first_block) {
    const ThrottleResult r = throttle.check(kFar, step.user);
    EXPECT_TRUE(r.blocked);
    EXPECT_EQ(r.record, step.record);
    EXPECT_EQ(r.earlier_refusals, step.earlier);
  }
  // A new block of the address (its end moves), and a first block of a name.
  const int64_t end = throttle.table(ThrottleKey::kAddress).at(kFar).blocked_until;
  throttle.set_blocked_until(ThrottleKey::kAddress, kFar, end + 1);
  const ThrottleResult next = throttle.check(kFar, "");
  EXPECT_TRUE(next.record);
  EXPECT_EQ(next.earlier_refusals, 3);
  throttle.set_blocked_until(ThrottleKey::kUserName, "root", end);
  const ThrottleResult name = throttle.check(kFar, "root");
  EXPECT_TRUE(name.record);
  EXPECT_EQ(name.earlier_refusals, 0);
  EXPECT_FALSE(throttle.check(kFar, "root").record);
}

TEST(ThrottleTest, LoopbackDisabledAndEmptyKeysCountNothing) {
  LoginThrottle throttle(settings(1, 300, 60));
  for (const char* ip : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) throttle.record_failure(ip, "root");
  EXPECT_TRUE(throttle.table(ThrottleKey::kAddress).empty());
  EXPECT_TRUE(throttle.table(ThrottleKey::kUserName).empty());

  throttle.record_failure(kFar, "");
  EXPECT_EQ(throttle.table(ThrottleKey::kAddress).size(), 1u);
  EXPECT_TRUE(throttle.table(ThrottleKey::kUserName).empty());

  RateLimitSettings disabled = settings(1, 300, 60);
  disabled.enabled = false;
  LoginThrottle off(disabled);
  off.record_failure(kFar, "root");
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
      for (int i = 0; i < kEach; ++i) throttle.record_failure(kFar, "root");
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
  void start_with(const RateLimitSettings& limits, bool network_mode = false) {
    handle_.reset();
    auto options = options_for(temp_ / "data", 0);
    options.rate_limit = limits;
    options.network_mode = network_mode;
    handle_ = start_on_free_port(options);
    port_ = options.port;
    state_ = handle_->server_state.get();
  }
  // The newest audit row.
  AuditEntry last_row() const {
    auto rows = list_audit(*state_->db, 1);
    return rows.empty() ? AuditEntry{} : rows.front();
  }

  // A client with a fresh session of the account.
  ApiClient as(const std::string& name, const std::string& source = "") {
    ApiClient api(port_, source);
    api.set_sid(create_session(state_->sessions, state_->user_service->get(name)));
    return api;
  }
  // The bytes of the ledger: the database file and its write-ahead log.
  std::uintmax_t ledger_bytes() const {
    std::uintmax_t total = 0;
    for (const char* name : {"devicedb.db", "devicedb.db-wal"}) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(temp_ / "data" / name, ec);
      if (!ec) total += size;
    }
    return total;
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

  // The name is blocked from every other address; other names are not.
  ApiClient neighbour(port_, "127.0.0.21");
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

// Five wrong passwords lock the account, the empty one among them: a
// sign-in answered before any wait counts against the account as one that
// waited for its computation.
TEST_F(LoginServerTest, RepeatedWrongPasswordsLockTheAccountForEveryone) {
  start_with(RateLimitSettings{});
  for (const char* wrong : {"wrong-password", ""}) {
    SCOPED_TRACE(*wrong ? "wrong passwords" : "empty passwords");
    const std::string name = *wrong ? "alice" : "bob";
    add_account(*state_, name, name + "-password-1");
    ApiClient local(port_);
    for (int i = 0; i < kFailuresThatLock; ++i) EXPECT_EQ(local.login(name, wrong)->status, 401) << i;
    auto locked = local.login(name, name + "-password-1");
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->status, 423);
    EXPECT_EQ(locked->body, R"({"error":"locked","message":"登录失败次数过多，账号已锁定，请稍后再试"})");
    EXPECT_EQ(last_row().action, "login_failed");
    EXPECT_EQ(last_row().actor, name);
    EXPECT_EQ(last_row().summary, "登录失败次数过多，账号已锁定，请稍后再试");
    EXPECT_TRUE(state_->throttle.table(ThrottleKey::kAddress).empty());
  }
}

// Five wrong passwords lock the account itself, stored in its row, for
// every client, in local and in network mode: the administrator's list shows
// the lock, a stored lock is honoured, and the administrator's reset lifts it.
TEST_F(LoginServerTest, FiveWrongPasswordsLockTheAccountForEveryClientUntilAReset) {
  for (const bool network_mode : {false, true}) {
    SCOPED_TRACE(network_mode ? "network mode" : "local mode");
    std::filesystem::remove_all(temp_ / "data");
    // A throttle that never blocks within this test: the lock is the account's.
    start_with(settings(100, 300, 60), network_mode);
    add_account(*state_, "admin2", "admin2-password", kRoleAdmin);
    add_account(*state_, "alice", "alice-password-1");
    ApiClient far(port_, kFar);
    for (int i = 0; i < kFailuresThatLock; ++i) EXPECT_EQ(far.login("alice", "wrong-password")->status, 401) << i;
    const User locked = state_->user_service->get("alice");
    EXPECT_EQ(locked.failed_count, 0);
    EXPECT_GT(locked.locked_until, now_local_text());

    for (const char* source : {kFar, "127.0.0.21", "127.0.0.1"}) {
      auto res = ApiClient(port_, source).login("alice", "alice-password-1");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 423) << source;
      EXPECT_EQ(res->body, R"({"error":"locked","message":"登录失败次数过多，账号已锁定，请稍后再试"})");
    }

    ApiClient admin = as("admin2");
    auto listed_alice = [&] {
      const nlohmann::json list = json_of(admin.get("/api/users"));
      for (const auto& item : list["items"]) {
        if (item["user_name"] == "alice") return item;
      }
      return nlohmann::json();
    };
    EXPECT_EQ(listed_alice()["locked_until"], locked.locked_until);
    auto reset = admin.post("/api/users/password", {{"user_name", "alice"}, {"new_password", "alice-password-2"}});
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->status, 200);
    EXPECT_EQ(listed_alice()["locked_until"], "");
    EXPECT_EQ(far.login("alice", "alice-password-2")->status, 200);

    // A lock found in the row (written by another server, or restored) holds.
    state_->db->write([&](Tx& tx) { UserDao().record_failure(tx, "alice", 0, lock_until_text(kLockMinutes)); });
    EXPECT_EQ(ApiClient(port_, "127.0.0.22").login("alice", "alice-password-2")->status, 423);
    handle_.reset();
  }
}

// Sign-in names longer than any account's, and a flood of short ones, from
// one address: each is answered as a wrong password or a block, the audit
// rows keep no more than a cut form of a name, a block is recorded once, and
// the ledger hardly grows.
TEST_F(LoginServerTest, AFloodOfLongAndDistinctNamesHardlyGrowsTheLedger) {
  start_with(RateLimitSettings{});
  constexpr int kLongNames = 300;
  constexpr int kShortNames = 3000;
  constexpr std::size_t kLongNameLength = 60000;
  constexpr std::uintmax_t kMostGrowth = 4u * 1024 * 1024;
  constexpr std::size_t kMostNameInARow = 1000;
  const std::uintmax_t before = ledger_bytes();

  ApiClient far(port_, kFar);
  const std::string long_name(kLongNameLength, 'n');
  for (int i = 0; i < kLongNames; ++i) {
    auto res = far.login(long_name + std::to_string(i), "wrong-password");
    ASSERT_TRUE(res);
    ASSERT_TRUE(res->status == 401 || res->status == 429) << res->status;
    if (res->status == 401) {
      EXPECT_EQ(res->body, R"({"error":"invalid_credentials","message":"用户名或密码错误"})");
    }
  }
  for (int i = 0; i < kShortNames; ++i) {
    auto res = far.login("guess" + std::to_string(i), "wrong-password");
    ASSERT_TRUE(res);
    ASSERT_TRUE(res->status == 401 || res->status == 429) << res->status;
  }
  EXPECT_LT(ledger_bytes() - before, kMostGrowth);

  const auto rows = list_audit(*state_->db, kAuditListMax);
  EXPECT_LT(rows.size(), static_cast<std::size_t>(kAuditListMax));
  int failed = 0;
  int blocked = 0;
  for (const AuditEntry& row : rows) {
    EXPECT_LE(row.actor.size(), kMostNameInARow);
    EXPECT_LE(row.entity_id.size(), kMostNameInARow);
    if (row.action == "login_failed" && row.actor.rfind("guess", 0) != 0) {
      ++failed;
      EXPECT_EQ(row.actor.substr(0, 20), std::string(20, 'n'));
      EXPECT_EQ(row.actor.find("…（已截断，共 6000"), 20u) << row.actor;
      EXPECT_EQ(row.entity_id, row.actor);
      EXPECT_EQ(row.summary, "用户名或密码错误");
    } else if (row.action == "login_blocked") {
      ++blocked;
    }
  }
  EXPECT_GE(failed, 1);
  EXPECT_GE(blocked, 1);
}

// With every password check taken and the queue full, a sign-in and a
// password change are answered 503 at once, each with its own message,
// counted nowhere and not recorded; other requests are served meanwhile,
// and the sign-ins in the queue are answered once the checks come free.
TEST_F(LoginServerTest, AFullPasswordQueueAnswersBusyAndCountsNothing) {
  start_with(settings(1, 300, 60));
  const std::string password = initial_passwords(temp_ / "data").at("root");
  // The queued sign-ins name an account: only those wait for a computation.
  add_account(*state_, "clerk", "clerk-password-1");
  std::vector<std::optional<PasswordSlot>> held(kMaxConcurrentHashes);
  for (std::size_t i = 0; i < held.size(); ++i) held[i].emplace("holder " + std::to_string(i));

  constexpr std::size_t kQueuedSignIns = 2;
  std::vector<std::future<int>> queued;
  for (std::size_t i = 0; i < kQueuedSignIns; ++i) {
    const std::string source = "127.0.0.4" + std::to_string(i);
    queued.push_back(std::async(std::launch::async, [this, source] {
      auto res = ApiClient(port_, source).login("clerk", "wrong-password");
      return res ? res->status : 0;
    }));
  }
  ASSERT_TRUE(testing::password_slots_reach(kMaxConcurrentHashes, kQueuedSignIns));
  testing::fill_waiting(password_places(), kMaxWaitingHashes - kQueuedSignIns, "one-off client ");
  ASSERT_TRUE(testing::password_slots_reach(kMaxConcurrentHashes, kMaxWaitingHashes));

  ApiClient session = as("root", "127.0.0.31");
  const struct {
    httplib::Result res;
    const char* body;
  } answers[] = {
      {ApiClient(port_, "127.0.0.30").login("root", password),
       R"({"error":"busy","message":"登录请求过多，请稍后重试"})"},
      {session.post("/api/users/password", {{"new_password", "Root-pass-0001"}}),
       R"({"error":"busy","message":"服务器正忙，请稍后重试"})"},
  };
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer.res);
    EXPECT_EQ(answer.res->status, 503);
    EXPECT_EQ(answer.res->body, answer.body);
    EXPECT_EQ(answer.res->get_header_value("Retry-After"), "1");
  }
  EXPECT_EQ(ApiClient(port_, "127.0.0.32").get("/api/health")->status, 200);
  EXPECT_EQ(session.get("/api/bootstrap")->status, 200);
  for (const char* source : {"127.0.0.30", "127.0.0.31"}) {
    EXPECT_EQ(state_->throttle.table(ThrottleKey::kAddress).count(source), 0u) << source;
    for (const AuditEntry& row : list_audit(*state_->db, kAuditListMax)) EXPECT_NE(row.actor_ip, source);
  }
  EXPECT_EQ(state_->throttle.table(ThrottleKey::kUserName).count("root"), 0u);
  EXPECT_EQ(state_->user_service->get("root").failed_count, 0);

  for (auto& slot : held) slot.reset();
  for (auto& status : queued) EXPECT_EQ(status.get(), 401);
  EXPECT_EQ(ApiClient(port_, "127.0.0.33").login("root", password)->status, 200);
}

// Every answer of the password routes that needs no password computation
// comes before any wait, the same with every check taken and the queue full
// (a request that waited would be refused 503 at once) as with the checks
// idle: the body, the throttle (with the sign-in's audit row), the
// account's lock-out, a sign-in's empty password or name that no account
// has, the caller's rights and what is wrong with the new password or
// account, each counted by the throttle as its route counts it.
// Each row comes from an address of its own, so its throttle entry and its
// audit rows are its own. (An own change that names its old password waits
// whatever its new one is: the old one is verified first, and a request
// wrong in both is told of the old one.)
TEST_F(LoginServerTest, ThePasswordRoutesGiveTheirAnswersBeforeAnyWait) {
  constexpr int32_t kLockSeconds = 60;
  const std::string bad_json = R"({"error":"bad_json","message":"请求体不是合法 JSON"})";
  const std::string weak = R"({"error":"weak_password","message":"密码长度需为 8–128 个字符"})";
  const std::string forbidden = R"({"error":"forbidden","message":"需要管理员权限"})";
  const std::string locked = R"({"error":"locked","message":"登录失败次数过多，账号已锁定，请稍后再试"})";
  const std::string wrong = R"({"error":"invalid_credentials","message":"用户名或密码错误"})";
  const nlohmann::json sign_in{{"username", "clerk"}, {"password", "clerk-password-1"}};
  enum class Caller { kNobody, kClerk, kNovice, kBoss };
  constexpr char kSignIn[] = "/api/session/login";
  constexpr char kChange[] = "/api/users/password";
  constexpr char kCreate[] = "/api/users";
  const struct {
    const char* name;
    Caller caller;
    const char* path;
    std::string body;
    bool blocked;        // the address is blocked beforehand
    int status;
    std::string answer;  // "" for a block's, which names its Retry-After
    const char* audit;   // the action of the address's one audit row, "" for none
    bool counted;        // a failure of the address
  } rows[] = {
      {"sign-in, body not JSON", Caller::kNobody, kSignIn, "{", false, 400, bad_json, "", false},
      {"sign-in from a blocked address", Caller::kNobody, kSignIn, sign_in.dump(), true, 429, "", "login_blocked",
       false},
      {"sign-in to a locked account", Caller::kNobody, kSignIn,
       nlohmann::json{{"username", "locked"}, {"password", "locked-password-1"}}.dump(), false, 423, locked,
       "login_failed", true},
      {"sign-in with an empty password", Caller::kNobody, kSignIn,
       nlohmann::json{{"username", "clerk"}, {"password", ""}}.dump(), false, 401, wrong, "login_failed", true},
      {"sign-in of no account with an empty password", Caller::kNobody, kSignIn,
       nlohmann::json{{"username", "nobody"}, {"password", ""}}.dump(), false, 401, wrong, "login_failed", true},
      // A name no account has costs no computation either, whatever it is.
      {"sign-in of the empty name", Caller::kNobody, kSignIn,
       nlohmann::json{{"username", ""}, {"password", "clerk-password-1"}}.dump(), false, 401, wrong, "login_failed",
       true},
      {"sign-in of a name longer than any account's", Caller::kNobody, kSignIn,
       nlohmann::json{{"username", std::string(kMaxUserNameLength + 1, 'n')}, {"password", "clerk-password-1"}}.dump(),
       false, 401, wrong, "login_failed", true},
      {"sign-in of a name with a slash", Caller::kNobody, kSignIn,
       nlohmann::json{{"username", "a/b"}, {"password", "clerk-password-1"}}.dump(), false, 401, wrong,
       "login_failed", true},
      {"sign-in of a name no account has", Caller::kNobody, kSignIn,
       nlohmann::json{{"username", "nobody"}, {"password", "clerk-password-1"}}.dump(), false, 401, wrong,
       "login_failed", true},
      {"change from a blocked address", Caller::kClerk, kChange,
       nlohmann::json{{"old_password", "clerk-password-1"}, {"new_password", "clerk-password-2"}}.dump(), true, 429,
       "", "", false},
      {"change, body not JSON", Caller::kClerk, kChange, "{", false, 400, bad_json, "", true},
      {"change without a new password", Caller::kClerk, kChange,
       nlohmann::json{{"old_password", "clerk-password-1"}}.dump(), false, 400,
       R"({"error":"bad_json","message":"new_password 不能为空"})", "", true},
      {"own change without the old password", Caller::kClerk, kChange,
       nlohmann::json{{"new_password", "clerk-password-2"}}.dump(), false, 400,
       R"({"error":"old_password_required","message":"请输入原密码"})", "", true},
      {"forced change to a weak password", Caller::kNovice, kChange, nlohmann::json{{"new_password", "short"}}.dump(),
       false, 400, weak, "", true},
      {"a clerk naming another account", Caller::kClerk, kChange,
       nlohmann::json{{"user_name", "boss"}, {"new_password", "boss-password-2"}}.dump(), false, 403, forbidden, "",
       false},
      {"a reset of no account", Caller::kBoss, kChange,
       nlohmann::json{{"user_name", "nobody"}, {"new_password", "nobody-password-1"}}.dump(), false, 404,
       R"({"error":"not_found","message":"用户不存在"})", "", false},
      {"a clerk creating an account", Caller::kClerk, kCreate,
       nlohmann::json{{"user_name", "carol"}, {"password", "carol-password-1"}}.dump(), false, 403, forbidden, "",
       false},
      {"an account without a name", Caller::kBoss, kCreate,
       nlohmann::json{{"user_name", " "}, {"password", "carol-password-1"}}.dump(), false, 400,
       R"({"error":"invalid_user","message":"用户名不能为空"})", "", false},
      {"an account with a weak password", Caller::kBoss, kCreate,
       nlohmann::json{{"user_name", "carol"}, {"password", "short"}}.dump(), false, 400, weak, "", false},
      {"an account of a taken name", Caller::kBoss, kCreate,
       nlohmann::json{{"user_name", "clerk"}, {"password", "carol-password-1"}}.dump(), false, 409,
       R"({"error":"duplicate","message":"用户名已存在"})", "", false},
  };

  for (const bool queue_full : {true, false}) {
    SCOPED_TRACE(queue_full ? "the password queue full" : "the password checks idle");
    std::filesystem::remove_all(temp_ / "data");
    // A throttle that blocks nobody by counting: the rows' blocks are set.
    start_with(settings(100, 300, kLockSeconds));
    add_account(*state_, "clerk", "clerk-password-1");
    add_account(*state_, "novice", "novice-password-1", kRoleUser, true);
    add_account(*state_, "boss", "boss-password-1", kRoleAdmin);
    add_account(*state_, "locked", "locked-password-1");
    state_->db->write([](Tx& tx) { UserDao().record_failure(tx, "locked", 0, lock_until_text(kLockMinutes)); });
    const std::map<Caller, std::string> sessions = {
        {Caller::kNobody, ""},
        {Caller::kClerk, create_session(state_->sessions, state_->user_service->get("clerk"))},
        {Caller::kNovice, create_session(state_->sessions, state_->user_service->get("novice"))},
        {Caller::kBoss, create_session(state_->sessions, state_->user_service->get("boss"))},
    };
    const std::size_t accounts = state_->user_service->list().size();

    std::vector<std::optional<PasswordSlot>> held(queue_full ? kMaxConcurrentHashes : 0);
    if (queue_full) {
      for (std::size_t i = 0; i < held.size(); ++i) held[i].emplace("holder " + std::to_string(i));
      testing::fill_waiting(password_places(), kMaxWaitingHashes, "one-off client ");
      ASSERT_TRUE(testing::password_slots_reach(kMaxConcurrentHashes, kMaxWaitingHashes));
    }

    int n = 0;
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const std::string source = "127.0.0." + std::to_string(60 + n++);
      if (row.blocked) {
        const int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        state_->throttle.set_blocked_until(ThrottleKey::kAddress, source, now + kLockSeconds);
      }
      ApiClient api(port_, source);
      api.set_sid(sessions.at(row.caller));
      const auto res = api.post_text(row.path, row.body);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, row.status);

      std::string answer = row.answer;
      std::string blocked_summary;
      const std::string retry = res->get_header_value("Retry-After");
      if (row.blocked) {
        ASSERT_FALSE(retry.empty());
        EXPECT_GE(std::stoi(retry), kLockSeconds - 1);
        EXPECT_LE(std::stoi(retry), kLockSeconds);
        answer = json_text(
            nlohmann::json{{"error", "too_many_requests"}, {"message", "失败次数过多，请 " + retry + " 秒后重试"}});
        blocked_summary = "失败次数过多，429 拒绝（" + retry + " 秒后可重试）";
      } else {
        EXPECT_EQ(retry, "");
      }
      EXPECT_EQ(res->body, answer);

      std::vector<AuditEntry> audit;
      for (AuditEntry& entry : list_audit(*state_->db, kAuditListMax)) {
        if (entry.actor_ip == source) audit.push_back(std::move(entry));
      }
      if (*row.audit) {
        ASSERT_EQ(audit.size(), 1u);
        EXPECT_EQ(audit[0].action, row.audit);
        EXPECT_EQ(audit[0].summary, row.blocked ? blocked_summary : json_of(res)["message"].get<std::string>());
      } else {
        EXPECT_TRUE(audit.empty()) << audit.front().action;
      }
      const ThrottleTable addresses = state_->throttle.table(ThrottleKey::kAddress);
      const auto entry = addresses.find(source);
      EXPECT_EQ(entry == addresses.end() ? 0 : entry->second.failures, row.counted ? 1 : 0);
    }
    for (auto& slot : held) slot.reset();
    ASSERT_TRUE(testing::password_slots_reach(0, 0));
    // The empty name counts against its address alone.
    EXPECT_EQ(state_->throttle.table(ThrottleKey::kUserName).count(""), 0u);
    EXPECT_EQ(state_->user_service->list().size(), accounts);
    EXPECT_TRUE(verify_password(state_->user_service->get("clerk").password_hash, "clerk-password-1"));
  }
}

// The checks before the wait run again once the place is given: an address
// blocked while its request waited is refused then, before any password is
// checked, with the sign-in's audit row written once.
TEST_F(LoginServerTest, ABlockThatComesWhileTheRequestWaitsRefusesIt) {
  constexpr int32_t kLockSeconds = 60;
  start_with(settings(100, 300, kLockSeconds));
  add_account(*state_, "clerk", "clerk-password-1");
  const std::string clerk_hash = state_->user_service->get("clerk").password_hash;
  const struct {
    const char* name;
    const char* source;
    bool signed_in;
    const char* path;
    nlohmann::json body;
    const char* audit;  // the action of the address's one audit row, "" for none
  } cases[] = {
      {"sign-in", "127.0.0.80", false, "/api/session/login",
       {{"username", "clerk"}, {"password", "clerk-password-1"}}, "login_blocked"},
      {"password change", "127.0.0.81", true, "/api/users/password",
       {{"old_password", "clerk-password-1"}, {"new_password", "clerk-password-2"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared in this order so that a failed assertion lets the checks go
    // before it waits for the answer, and the client outlives both.
    ApiClient api = c.signed_in ? as("clerk", c.source) : ApiClient(port_, c.source);
    std::future<httplib::Result> answer;
    std::vector<std::optional<PasswordSlot>> held(kMaxConcurrentHashes);
    for (std::size_t i = 0; i < held.size(); ++i) held[i].emplace("holder " + std::to_string(i));
    answer = std::async(std::launch::async, [&] { return api.post(c.path, c.body); });
    ASSERT_TRUE(testing::password_slots_reach(kMaxConcurrentHashes, 1));
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    state_->throttle.set_blocked_until(ThrottleKey::kAddress, c.source, now + kLockSeconds);
    for (auto& slot : held) slot.reset();

    ASSERT_TRUE(testing::settles(answer));
    const httplib::Result res = answer.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 429);
    const std::string retry = res->get_header_value("Retry-After");
    ASSERT_FALSE(retry.empty());
    EXPECT_EQ(res->body, json_text(nlohmann::json{{"error", "too_many_requests"},
                                                  {"message", "失败次数过多，请 " + retry + " 秒后重试"}}));
    std::vector<std::string> actions;
    for (const AuditEntry& entry : list_audit(*state_->db, kAuditListMax)) {
      if (entry.actor_ip == c.source) actions.push_back(entry.action);
    }
    EXPECT_EQ(actions, *c.audit ? std::vector<std::string>{c.audit} : std::vector<std::string>{});
    EXPECT_EQ(state_->throttle.table(ThrottleKey::kAddress).at(c.source).failures, 0);
    EXPECT_EQ(state_->user_service->get("clerk").password_hash, clerk_hash);
  }
  EXPECT_EQ(state_->sessions.snapshot().size(), 1u);
}

// An office's busy minute: with both checks taken, PCs signing in at the
// same moment and colleagues behind one address all wait their turn, far
// more than the few a queue of threads could hold, and each is let in once
// the checks come free. (Few enough that the last of them, one check at a
// time behind one address, starts well within the wait limit on a loaded
// machine.)
TEST_F(LoginServerTest, ABurstOfSignInsWaitsItsTurn) {
  start_with(settings(5, 300, 60));
  const auto passwords = initial_passwords(temp_ / "data");
  const std::string plain_account = "青岚物业";
  constexpr int kPcs = 8;
  constexpr int kBehindOneAddress = 4;
  static_assert(kPcs + kBehindOneAddress <= static_cast<int>(kMaxWaitingHashes));
  std::vector<std::optional<PasswordSlot>> held(kMaxConcurrentHashes);
  for (std::size_t i = 0; i < held.size(); ++i) held[i].emplace("holder " + std::to_string(i));

  std::vector<std::future<int>> sign_ins;
  auto sign_in = [&](std::string source) {
    sign_ins.push_back(std::async(std::launch::async, [this, source, &passwords, &plain_account] {
      auto res = ApiClient(port_, source).login(plain_account, passwords.at(plain_account));
      return res ? res->status : 0;
    }));
  };
  for (int i = 0; i < kPcs; ++i) sign_in("127.0.0." + std::to_string(100 + i));
  for (int i = 0; i < kBehindOneAddress; ++i) sign_in("127.0.0.99");
  ASSERT_TRUE(testing::password_slots_reach(kMaxConcurrentHashes, kPcs + kBehindOneAddress));
  EXPECT_EQ(ApiClient(port_, "127.0.0.98").get("/api/health")->status, 200);

  for (auto& slot : held) slot.reset();
  for (auto& status : sign_ins) EXPECT_EQ(status.get(), 200);
}

// A client holding a running check and a waiting one (a PC signing in on
// many connections, keyed by its address whatever names it posts; an
// account changing its password or an administrator creating accounts on
// many, keyed by the account) loses its waiting place to a PC that holds none: its latest request is
// answered 503 as for a full queue and changes nothing, and the newcomer's
// sign-in waits its turn and is let in.
TEST_F(LoginServerTest, APcHoldingNoChecksTakesTheWaitingPlaceOfOneHoldingTwo) {
  start_with(settings(5, 300, 60));
  const auto passwords = initial_passwords(temp_ / "data");
  const std::string plain_account = "青岚物业";
  HttpRequest from_flooding_pc;
  from_flooding_pc.remote_addr = "127.0.0.50";
  HttpRequest from_root;
  from_root.caller = state_->user_service->get("root");
  testing::add_account(*state_, "管理员二", "Second-admin-2024", kRoleAdmin);
  HttpRequest from_second_admin;
  from_second_admin.caller = state_->user_service->get("管理员二");
  const std::string root_hash = state_->user_service->get("root").password_hash;
  const std::size_t accounts = state_->user_service->list().size();
  struct Case {
    const char* name;
    std::string holder;
    const char* refusal;
    std::function<httplib::Result()> send;
  } cases[] = {
      {"sign-ins from one address", request_holder(from_flooding_pc),
       R"({"error":"busy","message":"登录请求过多，请稍后重试"})",
       [&] { return ApiClient(port_, "127.0.0.50").login("root", passwords.at("root")); }},
      // One share, whatever names it posts.
      {"sign-ins of other names from one address", request_holder(from_flooding_pc),
       R"({"error":"busy","message":"登录请求过多，请稍后重试"})",
       [&] { return ApiClient(port_, "127.0.0.50").login("管理员二", "guessed-password"); }},
      {"password changes of one account", request_holder(from_root),
       R"({"error":"busy","message":"服务器正忙，请稍后重试"})",
       [&] { return as("root", "127.0.0.60").post("/api/users/password", {{"new_password", "Root-pass-0001"}}); }},
      {"account creations of one administrator", request_holder(from_second_admin),
       R"({"error":"busy","message":"服务器正忙，请稍后重试"})",
       [&] {
         return as("管理员二", "127.0.0.61")
             .post("/api/users", {{"user_name", "新同事"}, {"password", "New-pass-2024"}, {"role", "user"}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the slots, so that a failed assertion lets the slots
    // go before it waits for the answers.
    std::future<httplib::Result> flood_waiting;
    std::future<int> second, newcomer;
    std::optional<PasswordSlot> flood_running(std::in_place, c.holder);
    std::optional<PasswordSlot> other_running(std::in_place, "another client");
    flood_waiting = std::async(std::launch::async, c.send);
    ASSERT_TRUE(testing::password_slots_reach(kMaxConcurrentHashes, 1));
    auto sign_in = [&](const char* source) {
      return std::async(std::launch::async, [this, source, &passwords, &plain_account] {
        auto res = ApiClient(port_, source).login(plain_account, passwords.at(plain_account));
        return res ? res->status : 0;
      });
    };
    second = sign_in("127.0.0.51");
    ASSERT_TRUE(testing::password_slots_reach(kMaxConcurrentHashes, 2));
    testing::fill_waiting(password_places(), kMaxWaitingHashes - 2, "one-off client ");
    ASSERT_TRUE(testing::password_slots_reach(kMaxConcurrentHashes, kMaxWaitingHashes));
    newcomer = sign_in("127.0.0.52");

    ASSERT_TRUE(testing::settles(flood_waiting));
    const httplib::Result refused = flood_waiting.get();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, c.refusal);
    EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
    ASSERT_TRUE(testing::password_slots_reach(kMaxConcurrentHashes, kMaxWaitingHashes));
    flood_running.reset();
    other_running.reset();
    EXPECT_EQ(second.get(), 200);
    EXPECT_EQ(newcomer.get(), 200);
    EXPECT_EQ(state_->user_service->get("root").password_hash, root_hash);
    EXPECT_EQ(state_->user_service->list().size(), accounts);
  }
}

}  // namespace
}  // namespace norvane
