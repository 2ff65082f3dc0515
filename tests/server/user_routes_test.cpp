// User administration and password changes over HTTP: who may do what, the
// sessions each change ends or keeps, the throttle on password checks and
// the end of the initial password file.
#include <gtest/gtest.h>

#include <array>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/password.h"
#include "ledger/seed.h"
#include "ledger/user_service.h"
#include "server/gate.h"
#include "server/http_util.h"
#include "server/login_throttle.h"
#include "server/session_store.h"
#include "server/sessions.h"
#include "server/user_routes.h"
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

class UserRoutesTest : public testing::RunningServerTest {
 protected:
  std::filesystem::path password_file() const { return data_dir() / std::string(kInitialPasswordFileName); }

  // A client with a fresh session of the account.
  ApiClient as(const std::string& name, const std::string& source = "") {
    ApiClient api(port_, source);
    api.set_sid(create_session(state_->sessions, state_->user_service->get(name)));
    return api;
  }

  // Checks that the account has exactly the sessions of `clients`, both in
  // the server's table and in sessions.json. The gate's fingerprint check
  // already refuses a session of an older password; this is what shows that
  // the session itself is gone, and from the file that outlives a restart.
  void expect_sessions(const std::string& name, const std::vector<const ApiClient*>& clients,
                       const std::string& when) const {
    std::set<std::string> expected;
    for (const ApiClient* client : clients) expected.insert(session_key(client->sid()));
    std::set<std::string> table;
    for (const auto& [key, session] : state_->sessions.snapshot()) {
      if (session.user == name) table.insert(key);
    }
    std::set<std::string> saved;
    for (const auto& item : nlohmann::json::parse(testing::read_file(data_dir() / kSessionsFileName))) {
      if (item["user"] == name) saved.insert(item["token_sha256"].get<std::string>());
    }
    EXPECT_EQ(table, expected) << name << " " << when << ": the table";
    EXPECT_EQ(saved, expected) << name << " " << when << ": " << kSessionsFileName;
  }

  // A request of the session of `token` as the transport hands it to the
  // gate: from `source` (this computer unless given), with the page's
  // header.
  HttpRequest request_of(const std::string& token, const std::string& method, const std::string& path,
                         const std::string& source = "127.0.0.1") const {
    HttpRequest req;
    req.method = method;
    req.path = path;
    req.target = path;
    req.remote_addr = source;
    req.headers.emplace("Host", "127.0.0.1");
    req.headers.emplace("X-Requested-With", "Norvane");
    req.headers.emplace("Cookie", "sid=" + token);
    EXPECT_TRUE(state_->server.match(req)) << method << " " << path;
    return req;
  }

  // The status of the gate's refusal of the session's next page load, 0
  // when the gate lets it through.
  int bootstrap_refusal(const std::string& token) const {
    HttpRequest req = request_of(token, "GET", "/api/bootstrap");
    HttpResponse res;
    return check_request(*state_, req, res) == HttpServer::HandlerResponse::Handled ? res.status : 0;
  }

  // A password change of the session as the server serves it, on this
  // thread: the gate, then the handler, whose failure is answered as the
  // exception hook answers it.
  HttpResponse change_through(const std::string& token, const nlohmann::json& body,
                              const std::string& source = "127.0.0.1") const {
    HttpRequest req = request_of(token, "POST", "/api/users/password", source);
    HttpResponse res;
    if (check_request(*state_, req, res) == HttpServer::HandlerResponse::Handled) return res;
    req.body = body.dump();
    try {
      handle_change_password(*state_, req, res);
    } catch (...) {
      exception_to_json(req, res, std::current_exception());
    }
    return res;
  }
};

constexpr char kOldPassword[] = "old-password-1";
constexpr char kNewPassword[] = "new-password-2";

// One's own change by each road the route takes: with the old password,
// the forced change, and an administrator naming their own account.
struct OwnChangeCase {
  const char* name;
  std::string_view role;
  bool must_change;
  nlohmann::json body;
};

const OwnChangeCase kOwnChanges[] = {
    {"clerk", kRoleUser, false, {{"old_password", kOldPassword}, {"new_password", kNewPassword}}},
    {"novice", kRoleUser, true, {{"new_password", kNewPassword}}},
    {"boss",
     kRoleAdmin,
     false,
     {{"user_name", "boss"}, {"old_password", kOldPassword}, {"new_password", kNewPassword}}},
    {"chief", kRoleAdmin, true, {{"user_name", "chief"}, {"new_password", kNewPassword}}},
};

void expect_error(const httplib::Result& res, int status, const std::string& code, const std::string& message = "") {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, status) << res->body;
  EXPECT_EQ(json_of(res)["error"], code) << res->body;
  if (!message.empty()) {
    EXPECT_EQ(json_of(res)["message"], message);
  }
}

TEST_F(UserRoutesTest, FirstStartAccountsChangeTheirPasswordsAndTheFileGoes) {
  const auto passwords = initial_passwords(data_dir());
  ASSERT_EQ(passwords.size(), 2u);
  ApiClient root(port_);
  ASSERT_EQ(root.login("root", passwords.at("root"))->status, 200);
  expect_error(root.get("/api/users"), 403, "must_change_password");

  // The forced change needs no old password and keeps this session.
  auto changed = root.post("/api/users/password", {{"new_password", "Root-pass-0001"}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_EQ(changed->body, R"({"ok":true,"user_name":"root"})");
  EXPECT_EQ(root.get("/api/users")->status, 200);
  EXPECT_TRUE(std::filesystem::exists(password_file()));

  // Without the flag the old password is required and checked.
  expect_error(root.post("/api/users/password", {{"new_password", "Root-pass-0002"}}), 400, "old_password_required",
               "请输入原密码");
  expect_error(root.post("/api/users/password", {{"new_password", "Root-pass-0002"}, {"old_password", "nope-nope"}}),
               401, "invalid_credentials", "原密码错误");
  expect_error(root.post("/api/users/password", nlohmann::json::object()), 400, "bad_json", "new_password 不能为空");
  expect_error(root.raw().Post("/api/users/password",
                               {{"X-Requested-With", "Norvane"}, {"Cookie", "sid=" + root.sid()}}, "{", "text/plain"),
               400, "bad_json", "请求体不是合法 JSON");

  const std::string user = "青岚物业";
  ApiClient staff(port_);
  ASSERT_EQ(staff.login(user, passwords.at(user))->status, 200);
  auto done = staff.post("/api/users/password", {{"new_password", "Staff-pass-0001"}});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_FALSE(std::filesystem::exists(password_file()));
}

TEST_F(UserRoutesTest, AdministratorsManageAccounts) {
  add_account(*state_, "admin2", "admin2-password", kRoleAdmin);
  add_account(*state_, "alice", "alice-password-1");
  ApiClient admin = as("admin2");
  ApiClient alice = as("alice");

  auto list = admin.get("/api/users");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200);
  const auto items = json_of(list)["items"];
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["user_name"], "admin2");
  EXPECT_EQ(items[1]["user_name"], "alice");
  EXPECT_EQ(items[0].count("password_hash"), 0u);

  expect_error(alice.get("/api/users"), 403, "forbidden", "需要管理员权限");
  expect_error(alice.post("/api/users", {{"user_name", "x"}}), 403, "forbidden");
  expect_error(alice.del("/api/users?name=admin2"), 403, "forbidden");

  auto created = admin.post("/api/users", {{"user_name", "carol"}, {"password", "carol-password-1"}});
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201);
  EXPECT_EQ(json_of(created)["user"]["role"], "user");
  EXPECT_EQ(json_of(created)["user"]["display_name"], "carol");
  EXPECT_EQ(json_of(created)["user"]["must_change_password"], true);
  expect_error(admin.post("/api/users", {{"user_name", "carol"}, {"password", "carol-password-1"}}), 409, "duplicate");
  expect_error(admin.post("/api/users", {{"user_name", "dave"}, {"password", "short"}}), 400, "weak_password");

  // An update without "role" sets the role "user".
  auto updated = admin.put("/api/users", {{"user_name", "alice"}, {"display_name", "Alice A"}, {"role", "admin"}});
  ASSERT_TRUE(updated);
  EXPECT_EQ(json_of(updated)["user"]["role"], "admin");
  EXPECT_EQ(alice.get("/api/users")->status, 200);
  updated = admin.put("/api/users", {{"user_name", "alice"}, {"display_name", "Alice A"}});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->status, 200);
  EXPECT_EQ(json_of(updated)["user"]["role"], "user");
  EXPECT_EQ(json_of(updated)["user"]["display_name"], "Alice A");
  expect_error(alice.get("/api/users"), 403, "forbidden");
  // Characters that XML cannot hold are refused, naming the field.
  expect_error(admin.put("/api/users", {{"user_name", "alice"}, {"display_name", std::string("Alice") + '\0'}}), 400,
               "invalid_user", "显示名含有无法保存的字符（控制字符或 U+FFFE、U+FFFF），请删除后重试");
  expect_error(admin.post("/api/users", {{"user_name", "dave\xEF\xBF\xBF"}, {"password", "dave-password-1"}}),
               400, "invalid_user", "用户名含有无法保存的字符（控制字符或 U+FFFE、U+FFFF），请删除后重试");

  expect_error(admin.del("/api/users"), 404, "not_found", "用户不存在");
  expect_error(admin.del("/api/users?name=admin2"), 409, "self_delete");
  ASSERT_EQ(admin.del("/api/users?name=root")->status, 200);
  expect_error(admin.put("/api/users", {{"user_name", "admin2"}, {"display_name", "A2"}}), 409, "last_admin");

  // Deleting a signed-in account ends all of its sessions at once.
  ApiClient carol1 = as("carol"), carol2 = as("carol"), carol3 = as("carol");
  auto gone = admin.del("/api/users?name=carol");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->body, R"({"ok":true})");
  for (ApiClient* c : {&carol1, &carol2, &carol3}) {
    expect_error(c->get("/api/bootstrap"), 401, "unauthorized", "未登录或会话已过期");
  }
  for (const auto& [key, session] : state_->sessions.snapshot()) EXPECT_NE(session.user, "carol");
}

TEST_F(UserRoutesTest, OwnChangeKeepsThisSessionAndResetEndsAllOfTheTargets) {
  add_account(*state_, "admin2", "admin2-password", kRoleAdmin);
  add_account(*state_, "alice", "alice-password-1");
  add_account(*state_, "bob", "bob-password-1");
  ApiClient alice1 = as("alice"), alice2 = as("alice");
  ApiClient bob = as("bob");

  auto own = alice1.post("/api/users/password", {{"old_password", "alice-password-1"}, {"new_password", "alice-pw-2"}});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  expect_sessions("alice", {&alice1}, "after an own change");
  expect_sessions("bob", {&bob}, "after alice's own change");
  EXPECT_EQ(alice1.get("/api/bootstrap")->status, 200);
  expect_error(alice2.get("/api/bootstrap"), 401, "unauthorized");

  // A user may not name another account, and that attempt is not counted.
  ApiClient far_alice = as("alice", "127.0.0.20");
  expect_error(far_alice.post("/api/users/password", {{"user_name", "bob"}, {"new_password", "bob-password-2"}}), 403,
               "forbidden", "需要管理员权限");
  EXPECT_EQ(state_->throttle.table(ThrottleKey::kUserName).count("alice"), 0u);

  // The administrator's reset ends every session of the target, which must
  // then change the password again.
  ApiClient admin = as("admin2");
  auto reset = admin.post("/api/users/password", {{"user_name", "alice"}, {"new_password", "alice-reset-3"}});
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->body, R"({"ok":true,"user_name":"alice"})");
  expect_sessions("alice", {}, "after a reset");
  expect_sessions("admin2", {&admin}, "after resetting alice");
  expect_sessions("bob", {&bob}, "after alice's reset");
  expect_error(alice1.get("/api/bootstrap"), 401, "unauthorized");
  expect_error(far_alice.get("/api/bootstrap"), 401, "unauthorized");
  EXPECT_TRUE(state_->user_service->get("alice").must_change_password);
  EXPECT_EQ(admin.get("/api/users")->status, 200);
  // A reset leaves an account that must change: the file stays.
  EXPECT_TRUE(std::filesystem::exists(password_file()));
  expect_error(admin.post("/api/users/password", {{"user_name", "nobody"}, {"new_password", "nobody-pass-1"}}), 404,
               "not_found");
}

// The page loads again as soon as its change is answered, and may have
// other requests of the same session under way while the change commits:
// none of them may be refused for a password the session itself set. The
// service tells of the commit on the changing thread, so the gate is asked
// at the very moment the account holds the new password and the route has
// done nothing since.
TEST_F(UserRoutesTest, OwnChangeNeverRefusesItsSessionAtTheCommit) {
  struct AtCommit {
    int commits = 0;
    int own = -1;    // the gate's refusal of the calling session, 0 for none
    int other = -1;  // of another session of the account
  } seen;
  std::string own_token;
  std::string other_token;
  // The handlers run on this thread, so no worker of the server meets the
  // service being replaced.
  state_->user_service =
      std::make_unique<UserService>(*state_->db, data_dir(), verify_password, [&](std::string_view) {
        ++seen.commits;
        seen.own = bootstrap_refusal(own_token);
        seen.other = bootstrap_refusal(other_token);
      });

  for (const auto& c : kOwnChanges) {
    SCOPED_TRACE(c.name);
    add_account(*state_, c.name, kOldPassword, c.role, c.must_change);
    own_token = create_session(state_->sessions, state_->user_service->get(c.name));
    other_token = create_session(state_->sessions, state_->user_service->get(c.name));
    seen = AtCommit{};

    const HttpResponse res = change_through(own_token, c.body);
    ASSERT_EQ(res.status, 200) << res.body;
    ASSERT_EQ(seen.commits, 1);
    EXPECT_EQ(seen.own, 0) << "at the commit";
    EXPECT_EQ(seen.other, 401) << "at the commit";

    EXPECT_EQ(bootstrap_refusal(own_token), 0);
    EXPECT_EQ(bootstrap_refusal(other_token), 401);
    // Bound to the new password alone: it expects no other any more.
    const SessionTable table = state_->sessions.snapshot();
    ASSERT_EQ(table.count(session_key(own_token)), 1u);
    const Session& own = table.at(session_key(own_token));
    EXPECT_EQ(own.password_fingerprint, password_fingerprint(state_->user_service->get(c.name).password_hash));
    EXPECT_TRUE(own.expected_fingerprints.empty());
    EXPECT_EQ(table.count(session_key(other_token)), 0u);
  }
}

// A change that fails, before or after its new hash was made, leaves the
// calling session exactly as it was: bound to the old password alone, and
// the account's other sessions go on.
TEST_F(UserRoutesTest, AFailedOwnChangeLeavesTheSessionOnTheOldPassword) {
  const struct {
    const char* what;
    bool must_change;
    nlohmann::json body;
    bool write_fails;
    int status;
    const char* error;
  } cases[] = {
      {"wrong old password", false, {{"old_password", "wrong-old-1"}, {"new_password", kNewPassword}}, false, 401,
       "invalid_credentials"},
      {"weak new password", false, {{"old_password", kOldPassword}, {"new_password", "short"}}, false, 400,
       "weak_password"},
      {"database error", false, {{"old_password", kOldPassword}, {"new_password", kNewPassword}}, true, 500,
       "db_error"},
      {"forced, weak new password", true, {{"new_password", "short"}}, false, 400, "weak_password"},
      {"forced, database error", true, {{"new_password", kNewPassword}}, true, 500, "db_error"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "user" + std::to_string(++n);
    add_account(*state_, name, kOldPassword, kRoleUser, c.must_change);
    const std::string stored_hash = state_->user_service->get(name).password_hash;
    const std::string own_token = create_session(state_->sessions, state_->user_service->get(name));
    const std::string other_token = create_session(state_->sessions, state_->user_service->get(name));
    const Session before = state_->sessions.snapshot().at(session_key(own_token));

    if (c.write_fails) {
      state_->db->write([](Tx& tx) {
        exec_sql(tx,
                 "CREATE TEMP TRIGGER fail_password BEFORE UPDATE ON main.app_user "
                 "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
      });
    }
    const HttpResponse res = change_through(own_token, c.body);
    if (c.write_fails) state_->db->write([](Tx& tx) { exec_sql(tx, "DROP TRIGGER temp.fail_password"); });

    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(nlohmann::json::parse(res.body, nullptr, false)["error"], c.error) << res.body;
    EXPECT_EQ(state_->user_service->get(name).password_hash, stored_hash);
    const Session after = state_->sessions.snapshot().at(session_key(own_token));
    EXPECT_EQ(after.password_fingerprint, before.password_fingerprint);
    EXPECT_EQ(after.expected_fingerprints, before.expected_fingerprints);
    EXPECT_EQ(bootstrap_refusal(own_token), 0);
    EXPECT_EQ(bootstrap_refusal(other_token), 0);
  }
}

// A change that has committed stands, whatever fails after it (here the
// look for accounts that must still change, the table gone from under it):
// the answer is 200, the calling session is on the new password alone, the
// account's other sessions have ended, and nothing counts against the
// caller.
TEST_F(UserRoutesTest, ACommittedOwnChangeStandsWhateverFailsAfterIt) {
  constexpr char kFar[] = "127.0.0.20";
  auto move_table = [this](const char* sql) { state_->db->write([sql](Tx& tx) { exec_sql(tx, sql); }); };
  state_->user_service = std::make_unique<UserService>(
      *state_->db, data_dir(), verify_password,
      [&](std::string_view) { move_table("ALTER TABLE app_user RENAME TO app_user_away"); });

  for (const auto& c : kOwnChanges) {
    SCOPED_TRACE(c.name);
    add_account(*state_, c.name, kOldPassword, c.role, c.must_change);
    const std::string own_token = create_session(state_->sessions, state_->user_service->get(c.name));
    const std::string other_token = create_session(state_->sessions, state_->user_service->get(c.name));

    const HttpResponse res = change_through(own_token, c.body, kFar);
    move_table("ALTER TABLE app_user_away RENAME TO app_user");

    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, json_text(nlohmann::json{{"ok", true}, {"user_name", c.name}}));
    const User account = state_->user_service->get(c.name);
    EXPECT_TRUE(verify_password(account.password_hash, kNewPassword));
    const SessionTable table = state_->sessions.snapshot();
    ASSERT_EQ(table.count(session_key(own_token)), 1u);
    EXPECT_EQ(table.at(session_key(own_token)).password_fingerprint, password_fingerprint(account.password_hash));
    EXPECT_TRUE(table.at(session_key(own_token)).expected_fingerprints.empty());
    EXPECT_EQ(table.count(session_key(other_token)), 0u);
    EXPECT_EQ(bootstrap_refusal(own_token), 0);
    EXPECT_EQ(state_->throttle.table(ThrottleKey::kAddress).count(kFar), 0u);
  }
}

// The same own change sent twice through one session (a double click) and
// two different ones (two tabs), parked behind the password checks and let
// go at the same moment, so that the account alone may run both: they run
// one after the other, the second judged against the password the first
// has set. Not both are 200, the second is told its old password is wrong,
// and the session stays signed in on the password that won, round after
// round.
TEST_F(UserRoutesTest, OneSessionsChangesSentTogetherRunOneAfterTheOther) {
  constexpr int kRounds = 8;
  const std::string wrong_old = R"({"error":"invalid_credentials","message":"原密码错误"})";
  add_account(*state_, "clerk", kOldPassword);
  ApiClient page = as("clerk");
  std::array<ApiClient, 2> tabs{ApiClient(port_), ApiClient(port_)};
  for (ApiClient& tab : tabs) tab.set_sid(page.sid());

  std::string current = kOldPassword;
  for (int round = 0; round < kRounds; ++round) {
    const bool double_click = round % 2 == 0;
    SCOPED_TRACE(std::to_string(round) + (double_click ? ": a double click" : ": two tabs"));
    const std::array<std::string, 2> new_passwords = {
        "clerk-pass-" + std::to_string(round) + "a",
        "clerk-pass-" + std::to_string(round) + (double_click ? "a" : "b")};
    // Declared before the slots, so that a failed assertion lets the slots
    // go before it waits for the answers.
    std::array<std::future<httplib::Result>, 2> answers;
    std::vector<std::optional<PasswordSlot>> held(kMaxConcurrentHashes);
    for (std::size_t i = 0; i < held.size(); ++i) held[i].emplace("holder " + std::to_string(i));
    for (std::size_t i = 0; i < answers.size(); ++i) {
      answers[i] = std::async(std::launch::async, [&, i] {
        return tabs[i].post("/api/users/password", {{"old_password", current}, {"new_password", new_passwords[i]}});
      });
    }
    ASSERT_TRUE(testing::password_slots_reach(kMaxConcurrentHashes, answers.size()));
    for (auto& slot : held) slot.reset();

    std::optional<std::size_t> winner;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      ASSERT_TRUE(testing::settles(answers[i]));
      const httplib::Result res = answers[i].get();
      ASSERT_TRUE(res);
      if (res->status == 200) {
        EXPECT_FALSE(winner) << "both changes answered 200";
        winner = i;
      } else {
        EXPECT_EQ(res->status, 401);
        EXPECT_EQ(res->body, wrong_old);
      }
    }
    ASSERT_TRUE(winner);
    current = new_passwords[*winner];
    ASSERT_EQ(page.get("/api/bootstrap")->status, 200);
    const Session session = state_->sessions.snapshot().at(session_key(page.sid()));
    EXPECT_EQ(session.password_fingerprint, password_fingerprint(state_->user_service->get("clerk").password_hash));
    EXPECT_TRUE(session.expected_fingerprints.empty());
  }
  EXPECT_TRUE(verify_password(state_->user_service->get("clerk").password_hash, current));
}

// The gate let the change through, then another session's change of the
// account ended the calling session while the request waited: in its turn
// the change finds the session gone and changes nothing, so it cannot end
// the session that did change the password.
TEST_F(UserRoutesTest, AnOwnChangeWhoseSessionEndedWhileItWaitedChangesNothing) {
  add_account(*state_, "clerk", kOldPassword);
  const std::string stored_hash = state_->user_service->get("clerk").password_hash;
  const std::string ended = create_session(state_->sessions, state_->user_service->get("clerk"));
  const std::string other = create_session(state_->sessions, state_->user_service->get("clerk"));
  HttpRequest req = request_of(ended, "POST", "/api/users/password");
  HttpResponse res;
  ASSERT_EQ(check_request(*state_, req, res), HttpServer::HandlerResponse::Unhandled) << res.body;
  req.body = nlohmann::json{{"old_password", kOldPassword}, {"new_password", kNewPassword}}.dump();
  state_->sessions.revoke_user("clerk", other);
  try {
    handle_change_password(*state_, req, res);
  } catch (...) {
    exception_to_json(req, res, std::current_exception());
  }
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, R"({"error":"unauthorized","message":"未登录或会话已过期"})");
  EXPECT_EQ(state_->user_service->get("clerk").password_hash, stored_hash);
  EXPECT_EQ(bootstrap_refusal(other), 0);
}

TEST_F(UserRoutesTest, WrongOldPasswordsFromTheNetworkBlockTheName) {
  add_account(*state_, "bob", "bob-password-1");
  ApiClient far_bob = as("bob", "127.0.0.20");
  for (int i = 0; i < 5; ++i) {
    expect_error(far_bob.post("/api/users/password", {{"old_password", "wrong-old-1"}, {"new_password", "bob-pass-2"}}),
                 401, "invalid_credentials");
  }
  auto blocked =
      far_bob.post("/api/users/password", {{"old_password", "bob-password-1"}, {"new_password", "bob-pass-2"}});
  expect_error(blocked, 429, "too_many_requests");
  EXPECT_FALSE(blocked->get_header_value("Retry-After").empty());
  ApiClient neighbour(port_, "127.0.0.21");
  expect_error(neighbour.login("bob", "bob-password-1"), 429, "too_many_requests");

  // From the server machine itself the change goes through.
  ApiClient local_bob = as("bob");
  auto ok = local_bob.post("/api/users/password", {{"old_password", "bob-password-1"}, {"new_password", "bob-pass-2"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  expect_error(far_bob.get("/api/bootstrap"), 401, "unauthorized");
}

}  // namespace
}  // namespace norvane
