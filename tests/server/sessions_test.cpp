// Sessions: tokens, the sid cookie, idle expiry, sessions.json (digests
// only, 0600, kept across a restart) and the local sign-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/audit.h"
#include "core/db.h"
#include "core/error.h"
#include "core/sha256.h"
#include "server/device_routes.h"
#include "server/gate.h"
#include "server/sessions.h"
#include "server/user_routes.h"
#include "tests/server/auth_helpers.h"
#include "tests/server/server_fixture.h"
#include "tests/support/query_int.h"

namespace norvane {
namespace {

using testing::add_account;
using testing::ApiClient;
using testing::initial_passwords;
using testing::json_of;
using testing::read_file;
using testing::sid_of;
using testing::TempDir;
using testing::write_file;

bool is_lower_hex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

// Every place from a draw of its own makes a token 96 random bits: two of
// kTokens tokens agree with a chance of about kTokens^2 / 2^97, below 1e-18.
// A token made of fewer bits repeats, though each place alone looks fair
// (the tests below): places read from overlapping windows of one 32-bit
// draw (27 bits in all) give some kTokens^2 / 2^28, 335, agreeing pairs on
// average, and a generator seeded by one draw (32 bits) some 10, none with
// a chance below 3e-5.
TEST(SessionTokenTest, TwentyFourLowercaseHexDigitsThatNeverRepeat) {
  constexpr std::size_t kTokens = 300'000;
  std::vector<std::string> tokens;
  tokens.reserve(kTokens);
  for (std::size_t i = 0; i < kTokens; ++i) {
    tokens.push_back(random_hex_token());
    ASSERT_EQ(tokens.back().size(), kTokenLength);
    ASSERT_TRUE(is_lower_hex(tokens.back())) << tokens.back();
  }
  std::sort(tokens.begin(), tokens.end());
  std::size_t repeats = 0;
  for (std::size_t i = 1; i < tokens.size(); ++i) repeats += tokens[i] == tokens[i - 1] ? 1 : 0;
  EXPECT_EQ(repeats, 0u);
  EXPECT_EQ(session_key("abc"), sha256_hex("abc"));
}

// Each place is a draw of its own over all sixteen digits: a token drawn
// from fewer digits, or with a place that never changes, misses some digit
// at some place. One digit stays away from one place in all these tokens
// with a chance of (15/16)^1000, below 1e-28.
TEST(SessionTokenTest, EveryDigitTurnsUpAtEveryPlace) {
  constexpr int kTokens = 1000;
  const std::set<char> all_digits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                     '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::vector<std::set<char>> at_place(kTokenLength);
  for (int i = 0; i < kTokens; ++i) {
    const std::string token = random_hex_token();
    ASSERT_EQ(token.size(), kTokenLength);
    for (std::size_t place = 0; place < kTokenLength; ++place) at_place[place].insert(token[place]);
  }
  for (std::size_t place = 0; place < kTokenLength; ++place) EXPECT_EQ(at_place[place], all_digits) << place;
}

// Nor is a token one 32-bit draw spread over its places, which passes the
// test above: the draw's eight hex digits, or functions of them, would come
// back eight places on. Two places drawn apart agree in one token of 16, so
// over kTokens tokens the agreements of places i and i + 8 are binomial:
// mean kTokens / 16 = 62.5, standard deviation sqrt(kTokens * 1/16 * 15/16),
// about 7.65. Eight standard deviations either side leaves 2 to 123
// agreements; an honest source falls outside with a chance below 6e-13 for
// one pair (the exact tail above; the one below is far smaller), below
// 1e-11 for all sixteen. Digits repeated agree 1,000 times; digits shuffled
// by a fixed permutation with no fixed point agree never.
TEST(SessionTokenTest, PlacesEightApartAreDrawnApart) {
  constexpr int kTokens = 1000;
  constexpr std::size_t kDigitsPerDraw = 8;  // hex digits in a 32-bit draw
  constexpr double kDigits = 16;
  constexpr double kStandardDeviations = 8;
  const double mean = kTokens / kDigits;
  const double margin = kStandardDeviations * std::sqrt(kTokens * (1 / kDigits) * (1 - 1 / kDigits));
  std::vector<int> agreements(kTokenLength - kDigitsPerDraw, 0);
  for (int i = 0; i < kTokens; ++i) {
    const std::string token = random_hex_token();
    ASSERT_EQ(token.size(), kTokenLength);
    for (std::size_t place = 0; place < agreements.size(); ++place) {
      if (token[place] == token[place + kDigitsPerDraw]) ++agreements[place];
    }
  }
  for (std::size_t place = 0; place < agreements.size(); ++place) {
    EXPECT_NEAR(agreements[place], mean, margin) << "places " << place << " and " << place + kDigitsPerDraw;
  }
}

TEST(SessionCookieTest, FirstMatchingPieceOfTheFirstCookieHeader) {
  struct Case {
    const char* header;
    const char* sid;
  };
  const Case cases[] = {
      {"theme=dark; sid=abc", "abc"},
      {"sidx=1; sid=abc", "abc"},
      {"a=1;\t\r\n sid=abc ;b=2", "abc "},
      {"sid=first; sid=second", "first"},
      {"x=1;; sid=q=r", "q=r"},
      {"sid=", ""},
      {"a=1", ""},
      {" sid", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.headers.emplace("Cookie", c.header);
    EXPECT_EQ(get_cookie(req, "sid"), c.sid) << c.header;
  }
  HttpRequest two;
  two.headers.emplace("Cookie", "a=1");
  two.headers.emplace("Cookie", "sid=late");
  EXPECT_EQ(get_cookie(two, "sid"), "");
  EXPECT_EQ(get_cookie(HttpRequest(), "sid"), "");
}

TEST(SessionCookieTest, SetAndClearHeaders) {
  HttpResponse set;
  set_session_cookie(set, "0123456789abcdef01234567");
  EXPECT_EQ(set.get_header_value("Set-Cookie"),
            "sid=0123456789abcdef01234567; Path=/; HttpOnly; SameSite=Lax; Max-Age=43200");
  HttpResponse clear;
  clear_session_cookie(clear);
  EXPECT_EQ(clear.get_header_value("Set-Cookie"), "sid=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
}

TEST(SessionFileTest, LoadKeepsOnlyCompleteLiveEntries) {
  TempDir temp;
  SessionStore store;
  const int64_t now = std::time(nullptr);
  const std::string a(64, 'a'), b(64, 'b');
  nlohmann::json file = nlohmann::json::array({
      {{"token_sha256", a}, {"user", "root"}, {"last_seen", now - 10}, {"password_fingerprint", "f1"}},
      {{"token_sha256", b}, {"user", "old"}, {"last_seen", now - 10}, {"password_fingerprint", "f2"}},
      {{"token_sha256", b}, {"user", "new"}, {"last_seen", now - 5}, {"password_fingerprint", "f3"}},
      {{"token_sha256", "c"}, {"last_seen", now}, {"password_fingerprint", "f"}},
      {{"token_sha256", "d"}, {"user", "u"}, {"last_seen", 0}, {"password_fingerprint", "f"}},
      {{"token_sha256", "e"}, {"user", "u"}, {"last_seen", now - 43201}, {"password_fingerprint", "f"}},
      {{"token_sha256", "f"}, {"user", "u"}, {"last_seen", "1"}, {"password_fingerprint", "f"}},
      {{"token_sha256", "g"}, {"user", "u"}, {"last_seen", now}},
      // A file of an older build that kept the token itself.
      {{"token", "0123456789abcdef01234567"}, {"user", "u"}, {"last_seen", now}},
      "not an object",
  });
  write_file(temp / "sessions.json", file.dump());
  store.load(temp / "sessions.json");
  SessionTable sessions = store.snapshot();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[a].user, "root");
  EXPECT_EQ(sessions[a].last_seen, now - 10);
  EXPECT_EQ(sessions[a].password_fingerprint, "f1");
  EXPECT_EQ(sessions[b].user, "new");
  // Files written before the creation order was kept have none.
  EXPECT_EQ(sessions[a].created_seq, 0);

  // The creation order is read back; one of another type drops its element.
  const std::string h(64, 'h'), k(64, 'k');
  const nlohmann::json ordered_file = nlohmann::json::array({
      {{"token_sha256", h}, {"user", "u"}, {"last_seen", now}, {"password_fingerprint", "f"}, {"created_seq", 7}},
      {{"token_sha256", k}, {"user", "u"}, {"last_seen", now}, {"password_fingerprint", "f"}, {"created_seq", "7"}},
  });
  write_file(temp / "sessions.json", ordered_file.dump());
  SessionStore ordered;
  ordered.load(temp / "sessions.json");
  SessionTable ordered_sessions = ordered.snapshot();
  ASSERT_EQ(ordered_sessions.size(), 1u);
  EXPECT_EQ(ordered_sessions[h].created_seq, 7);

  for (const char* text : {"{}", "[1", "", "{\"token_sha256\": \"x\"}"}) {
    SessionStore other;
    write_file(temp / "sessions.json", text);
    other.load(temp / "sessions.json");
    EXPECT_TRUE(other.snapshot().empty()) << text;
  }
  SessionStore missing;
  missing.load(temp / "nowhere" / "sessions.json");
  EXPECT_TRUE(missing.snapshot().empty());
}

// Sign-ins of several accounts from many workers at once: each account
// keeps exactly its newest kMaxSessionsPerAccount sessions, every session has
// a creation order of its own, and the file written last names exactly the
// sessions of the table.
TEST(SessionStoreTest, ConcurrentSignInsKeepEachAccountsNewestAndTheFileMatchesTheTable) {
  TempDir temp;
  SessionStore store;
  store.load(temp / "sessions.json");
  constexpr int kAccounts = 8;
  constexpr std::size_t kExtra = 5;
  constexpr std::size_t kEach = kMaxSessionsPerAccount + kExtra;
  std::vector<std::vector<std::string>> tokens(kAccounts);
  std::vector<std::thread> workers;
  for (int a = 0; a < kAccounts; ++a) {
    workers.emplace_back([&store, &tokens, a] {
      for (std::size_t i = 0; i < kEach; ++i) {
        tokens[a].push_back(store.create("user" + std::to_string(a), "f"));
        store.find(tokens[a].front());
      }
    });
  }
  for (auto& worker : workers) worker.join();

  const SessionTable table = store.snapshot();
  ASSERT_EQ(table.size(), kAccounts * kMaxSessionsPerAccount);
  for (int a = 0; a < kAccounts; ++a) {
    for (std::size_t i = 0; i < kEach; ++i) {
      EXPECT_EQ(table.count(session_key(tokens[a][i])), i < kExtra ? 0u : 1u) << "account " << a << " sign-in " << i;
    }
  }
  std::set<int64_t> orders;
  std::set<std::string> table_keys;
  for (const auto& [key, session] : table) {
    orders.insert(session.created_seq);
    table_keys.insert(key);
  }
  EXPECT_EQ(orders.size(), table.size());
  EXPECT_EQ(*orders.rbegin(), static_cast<int64_t>(kAccounts * kEach));

  std::set<std::string> file_keys;
  for (const auto& item : nlohmann::json::parse(read_file(temp / "sessions.json"))) {
    file_keys.insert(item["token_sha256"].get<std::string>());
  }
  EXPECT_EQ(file_keys, table_keys);
}

class SessionServerTest : public testing::RunningServerTest {
 protected:
  nlohmann::json saved() const { return nlohmann::json::parse(read_file(data_dir() / "sessions.json")); }
};

TEST_F(SessionServerTest, SignInSavesOnlyTheTokensDigest) {
  const std::string password = initial_passwords(data_dir()).at("root");
  ApiClient api(port_);
  auto res = api.login("root", password);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string token = sid_of(res);
  EXPECT_EQ(token.size(), 24u);
  EXPECT_TRUE(is_lower_hex(token));
  EXPECT_EQ(res->get_header_value("Set-Cookie"), "sid=" + token + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=43200");

  const std::string text = read_file(data_dir() / "sessions.json");
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const User root = state_->user_service->get("root");
  const nlohmann::json expected =
      nlohmann::json::array({{{"created_seq", 1},
                              {"last_seen", state_->sessions.snapshot().at(session_key(token)).last_seen},
                              {"password_fingerprint", password_fingerprint(root.password_hash)},
                              {"token_sha256", sha256_hex(token)},
                              {"user", "root"}}});
  EXPECT_EQ(text, expected.dump());
  struct stat info {};
  ASSERT_EQ(stat((data_dir() / "sessions.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "sessions.json.tmp"));

  // The digest itself is no cookie.
  ApiClient thief(port_);
  thief.set_sid(sha256_hex(token));
  EXPECT_EQ(thief.get("/api/bootstrap")->status, 401);
  EXPECT_EQ(api.get("/api/bootstrap")->status, 200);
}

TEST_F(SessionServerTest, IdleSessionsExpireAndRefreshesStayInMemory) {
  add_account(*state_, "alice", "alice-password-1");
  const User alice = state_->user_service->get("alice");
  const std::string recent = create_session(state_->sessions, alice);
  const std::string stale = create_session(state_->sessions, alice);
  const std::string saved_text = read_file(data_dir() / "sessions.json");
  const int64_t now = std::time(nullptr);
  // One second inside the limit, so that a clock tick during the request
  // cannot push it over.
  ASSERT_TRUE(state_->sessions.set_last_seen(session_key(recent), now - (kSessionIdleSeconds - 1)));
  ASSERT_TRUE(state_->sessions.set_last_seen(session_key(stale), now - (kSessionIdleSeconds + 1)));
  ApiClient a(port_), b(port_);
  a.set_sid(recent);
  b.set_sid(stale);
  EXPECT_EQ(a.get("/api/devices")->status, 200);
  auto refused = b.get("/api/devices");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(json_of(refused)["message"], "未登录或会话已过期");
  const SessionTable after = state_->sessions.snapshot();
  EXPECT_GE(after.at(session_key(recent)).last_seen, now);
  EXPECT_EQ(after.count(session_key(stale)), 0u);
  // Neither the refresh nor the removal wrote the file.
  EXPECT_EQ(read_file(data_dir() / "sessions.json"), saved_text);
}

TEST_F(SessionServerTest, LiveSessionsSurviveARestart) {
  add_account(*state_, "alice", "alice-password-1");
  const User alice = state_->user_service->get("alice");
  const std::string kept = create_session(state_->sessions, alice);
  const std::string aging = create_session(state_->sessions, alice);
  ASSERT_TRUE(state_->sessions.set_last_seen(session_key(aging), std::time(nullptr) - (kSessionIdleSeconds + 1)));
  state_->sessions.save();
  ASSERT_EQ(saved().size(), 1u);
  restart();
  EXPECT_EQ(state_->sessions.snapshot().size(), 1u);
  ApiClient a(port_);
  a.set_sid(kept);
  EXPECT_EQ(a.get("/api/devices")->status, 200);
  a.set_sid(aging);
  EXPECT_EQ(a.get("/api/devices")->status, 401);
}

// The device routes serve the caller the gate found: an account removed
// while its request waits for the handler (the console's restore replaces
// the accounts under a running server) is served as the gate read it, the
// write keeping that author, and only the next request meets the gone
// account, answered by the gate's text for it. (The handlers that act on
// the account itself read it again: route_access_test.)
TEST_F(SessionServerTest, TheHandlerServesTheCallerTheGateFound) {
  add_account(*state_, "alice", "alice-password-1");
  const std::string token = create_session(state_->sessions, state_->user_service->get("alice"));
  auto request = [&] {
    HttpRequest req;
    req.method = "POST";
    req.path = "/api/devices";
    req.target = req.path;
    req.remote_addr = "127.0.0.1";
    req.headers.emplace("Host", "127.0.0.1");
    req.headers.emplace("X-Requested-With", "Norvane");
    req.headers.emplace("Cookie", "sid=" + token);
    EXPECT_TRUE(state_->server.match(req));
    return req;
  };
  HttpRequest req = request();
  HttpResponse gate_answer;
  ASSERT_EQ(check_request(*state_, req, gate_answer), HttpServer::HandlerResponse::Unhandled) << gate_answer.body;
  ASSERT_TRUE(req.caller);
  EXPECT_EQ(req.caller->user_name, "alice");

  state_->db->write([](Tx& tx) { exec_sql(tx, "DELETE FROM app_user WHERE user_name = 'alice'"); });
  req.body = R"({"dev_name":"水泵","location":"地下室","control_range":"全楼","phone":"13800000001"})";
  HttpResponse res;
  handle_create_device(*state_, caller_of(req), req, res);
  EXPECT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(testing::query_int(*state_->db, "SELECT count(*) FROM audit_log WHERE actor = 'alice' AND action = 'create'"), 1);

  HttpRequest next = request();
  HttpResponse refused;
  EXPECT_EQ(check_request(*state_, next, refused), HttpServer::HandlerResponse::Handled);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"unauthorized","message":"账号不存在"})");
  EXPECT_FALSE(next.caller);
}

// A handler that needs a caller refuses a request that carries none, as the
// gate refuses one without a session.
TEST(CallerTest, ARequestWithoutACallerIsRefused) {
  HttpRequest req;
  try {
    caller_of(req);
    ADD_FAILURE() << "a caller out of nothing";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "unauthorized");
    EXPECT_STREQ(e.what(), kNoSessionMessage);
  }
}

TEST_F(SessionServerTest, LocalSignInAnswersLoopbackClientsWithTheToken) {
  const std::string token = state_->config.local_token;
  ASSERT_EQ(token.size(), 24u);

  ApiClient outside(port_, "127.0.0.20");
  auto far = outside.post("/api/session/local", {{"token", token}});
  ASSERT_TRUE(far);
  EXPECT_EQ(far->status, 403);
  EXPECT_EQ(far->body, R"({"error":"forbidden","message":"本地会话只能从本机建立"})");

  ApiClient local(port_);
  for (const nlohmann::json& body : {nlohmann::json{{"token", "0123456789abcdef01234567"}}, nlohmann::json::object(),
                                     nlohmann::json{{"token", ""}}}) {
    auto wrong = local.post("/api/session/local", body);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401) << body;
    EXPECT_EQ(wrong->body, R"({"error":"invalid_credentials","message":"本地会话令牌无效"})");
  }
  auto bad = local.raw().Post("/api/session/local", {{"X-Requested-With", "Norvane"}}, "{tok", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  auto ok = local.post("/api/session/local", {{"token", token}});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200);
  EXPECT_EQ(json_of(ok)["user"]["user_name"], "root");
  EXPECT_EQ(json_of(ok)["user"].count("password_hash"), 0u);
  local.set_sid(sid_of(ok));
  EXPECT_EQ(local.get("/api/bootstrap")->status, 200);
  EXPECT_TRUE(list_audit(*state_->db, 10).empty());

  // Without any account there is nobody to sign in as.
  state_->db->write([](Tx& tx) { exec_sql(tx, "DELETE FROM app_user"); });
  auto nobody = local.post("/api/session/local", {{"token", token}});
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->status, 409);
  EXPECT_EQ(json_of(nobody)["error"], "no_user");
}

TEST_F(SessionServerTest, LocalSignInKeepsThePagesLiveSessionOfTheLocalAccount) {
  const nlohmann::json body{{"token", state_->config.local_token}};
  ApiClient page(port_);
  auto first = page.post("/api/session/local", body);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  page.set_sid(sid_of(first));
  const std::string saved_text = read_file(data_dir() / "sessions.json");

  // A reload sends the cookie along: same session, cookie renewed, no write.
  auto reload = page.post("/api/session/local", body);
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 200);
  EXPECT_EQ(sid_of(reload), page.sid());
  EXPECT_EQ(reload->get_header_value("Set-Cookie"),
            "sid=" + page.sid() + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=43200");
  EXPECT_EQ(state_->sessions.snapshot().size(), 1u);
  EXPECT_EQ(read_file(data_dir() / "sessions.json"), saved_text);

  // A session that is not the local account's as it is now is not reused.
  add_account(*state_, "alice", "alice-password-1");
  const std::string alices = create_session(state_->sessions, state_->user_service->get("alice"));
  struct Case {
    const char* name;
    std::string sid;
  } cases[] = {
      {"no cookie", ""},
      {"unknown token", "0123456789abcdef01234567"},
      {"another account", alices},
  };
  for (const auto& c : cases) {
    ApiClient other(port_);
    other.set_sid(c.sid);
    auto res = other.post("/api/session/local", body);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
    EXPECT_NE(sid_of(res), c.sid) << c.name;
    EXPECT_NE(sid_of(res), page.sid()) << c.name;
  }
  // After a password change of the local account the old session is no
  // longer its own.
  state_->user_service->complete_forced_change("root", "Root-pass-2024");
  auto changed = page.post("/api/session/local", body);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_NE(sid_of(changed), page.sid());
}

// A page that loads again while its own password change commits signs in
// locally with its cookie: its session expects the new password by then,
// so it is kept rather than replaced by a session of the password it leaves
// behind. The service tells of the commit on the changing thread, where the
// local sign-in runs at that very moment.
TEST_F(SessionServerTest, LocalSignInDuringThePagesOwnChangeKeepsThePagesSession) {
  const nlohmann::json local_body{{"token", state_->config.local_token}};
  ApiClient page(port_);
  auto first = page.post("/api/session/local", local_body);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  page.set_sid(sid_of(first));
  auto request = [&](const std::string& path, const nlohmann::json& body) {
    HttpRequest req;
    req.method = "POST";
    req.path = path;
    req.target = path;
    req.remote_addr = "127.0.0.1";
    req.headers.emplace("Host", "127.0.0.1");
    req.headers.emplace("X-Requested-With", "Norvane");
    req.headers.emplace("Cookie", "sid=" + page.sid());
    req.body = body.dump();
    EXPECT_TRUE(state_->server.match(req)) << path;
    return req;
  };

  std::string cookie_at_commit;
  std::size_t sessions_at_commit = 0;
  // The handlers run on this thread, so no worker of the server meets the
  // service being replaced.
  state_->user_service =
      std::make_unique<UserService>(*state_->db, data_dir(), verify_password, [&](std::string_view) {
        const HttpRequest reload = request("/api/session/local", local_body);
        HttpResponse res;
        handle_local_session(*state_, reload, res);
        cookie_at_commit = res.get_header_value("Set-Cookie");
        sessions_at_commit = state_->sessions.snapshot().size();
      });
  HttpRequest change = request("/api/users/password", {{"new_password", "Root-pass-2024"}});
  HttpResponse changed;
  ASSERT_EQ(check_request(*state_, change, changed), HttpServer::HandlerResponse::Unhandled) << changed.body;
  handle_change_password(*state_, change, changed);
  ASSERT_EQ(changed.status, 200) << changed.body;

  EXPECT_EQ(cookie_at_commit, "sid=" + page.sid() + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=43200");
  EXPECT_EQ(sessions_at_commit, 1u);
  EXPECT_EQ(page.get("/api/bootstrap")->status, 200);
}

// Sign-ins of one account in quick succession share their last_seen second:
// the cap must end the oldest by creation order, never whichever ties sort
// first, and using an old session does not save it. The order survives a
// restart.
TEST_F(SessionServerTest, AnAccountKeepsItsNewestSessionsByCreationOrder) {
  constexpr std::size_t kSignIns = kMaxSessionsPerAccount + 6;
  add_account(*state_, "alice", "alice-password-1");
  add_account(*state_, "bob", "bob-password-1");
  const User alice = state_->user_service->get("alice");
  const std::string bobs = create_session(state_->sessions, state_->user_service->get("bob"));
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < kSignIns; ++i) {
    tokens.push_back(create_session(state_->sessions, alice));
    if (i == 0) {
      // The first is used last of all: recent use keeps no session.
      ASSERT_TRUE(state_->sessions.set_last_seen(session_key(tokens[0]), std::time(nullptr) + 1));
    }
  }
  const std::vector<std::string> newest(tokens.end() - kMaxSessionsPerAccount, tokens.end());
  auto live = [&](const std::string& token) { return state_->sessions.snapshot().count(session_key(token)) == 1; };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(live(tokens[i]), i >= kSignIns - kMaxSessionsPerAccount) << "sign-in " << i;
  }
  EXPECT_TRUE(live(bobs));
  ApiClient page(port_);
  for (const std::string& token : newest) {
    page.set_sid(token);
    EXPECT_EQ(page.get("/api/devices")->status, 200);
  }
  EXPECT_EQ(saved().size(), kMaxSessionsPerAccount + 1);

  restart();
  const std::string after_restart = create_session(state_->sessions, alice);
  EXPECT_FALSE(live(newest.front()));
  for (std::size_t i = 1; i < newest.size(); ++i) EXPECT_TRUE(live(newest[i])) << "newest " << i;
  EXPECT_TRUE(live(after_restart));
  EXPECT_TRUE(live(bobs));
}

// A sessions.json written before the creation order was kept still loads;
// its sessions count as older than any made since, and among themselves the
// least recently used goes first.
TEST_F(SessionServerTest, SessionsOfAnOlderFileLoadAndGoBeforeNewerOnes) {
  add_account(*state_, "alice", "alice-password-1");
  const User alice = state_->user_service->get("alice");
  const int64_t now = std::time(nullptr);
  nlohmann::json file = nlohmann::json::array();
  std::vector<std::string> old_tokens;
  for (std::size_t i = 0; i < kMaxSessionsPerAccount; ++i) {
    old_tokens.push_back(random_hex_token());
    // The first is the least recently used.
    file.push_back({{"last_seen", now - 100 + static_cast<int64_t>(i)},
                    {"password_fingerprint", password_fingerprint(alice.password_hash)},
                    {"token_sha256", session_key(old_tokens.back())},
                    {"user", "alice"}});
  }
  handle_.reset();
  write_file(data_dir() / "sessions.json", file.dump());
  restart();
  ASSERT_EQ(state_->sessions.snapshot().size(), kMaxSessionsPerAccount);

  const std::string first_new = create_session(state_->sessions, alice);
  const std::string second_new = create_session(state_->sessions, alice);
  const SessionTable sessions = state_->sessions.snapshot();
  EXPECT_EQ(sessions.count(session_key(old_tokens[0])), 0u);
  EXPECT_EQ(sessions.count(session_key(old_tokens[1])), 0u);
  for (std::size_t i = 2; i < old_tokens.size(); ++i) {
    EXPECT_EQ(sessions.count(session_key(old_tokens[i])), 1u) << "old " << i;
  }
  EXPECT_EQ(sessions.count(session_key(first_new)), 1u);
  EXPECT_EQ(sessions.count(session_key(second_new)), 1u);
  EXPECT_LT(sessions.at(session_key(first_new)).created_seq, sessions.at(session_key(second_new)).created_seq);
}

}  // namespace
}  // namespace norvane
