// Who may call each route: every route the server registered, asked by every
// kind of caller, through the transport's own route matching and the request
// gate. A route whose access changes, and a route added or removed without
// this table following, fails here. Then the handlers that act on the
// caller's account itself, which read it again: an account gone, demoted or
// put to a forced change since the gate ran.
#include <gtest/gtest.h>

#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/db.h"
#include "ledger/user.h"
#include "server/bootstrap_routes.h"
#include "server/company_routes.h"
#include "server/device_routes.h"
#include "server/gate.h"
#include "server/http_util.h"
#include "server/maintenance_routes.h"
#include "server/server_state.h"
#include "server/sessions.h"
#include "server/update_routes.h"
#include "server/user_routes.h"
#include "tests/server/auth_helpers.h"
#include "tests/server/server_fixture.h"

namespace norvane {
namespace {

using testing::add_account;

// The callers, in the order of the answers below. All but the first send the
// page's request header; the other computer is one of the office network.
enum Caller { kForeignPage, kNobody, kOtherComputer, kClerk, kClerkToChange, kAdministrator, kCallerCount };
constexpr const char* kCallerNames[kCallerCount] = {"another site's page", "nobody",   "another computer",
                                                   "clerk", "clerk to change password", "administrator"};

// What the gate does with a request: lets it through to the handler
// (status 0) or answers it itself.
struct Answer {
  int status;
  const char* code;
  const char* message;

  bool operator==(const Answer& other) const {
    return status == other.status && std::string(code) == other.code && std::string(message) == other.message;
  }
};

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  if (answer.status == 0) return out << "let through";
  return out << answer.status << " " << answer.code << " " << answer.message;
}

constexpr Answer kThrough{0, "", ""};
constexpr Answer kNoSession{401, "unauthorized", "未登录或会话已过期"};
constexpr Answer kToChange{403, "must_change_password", "首次登录必须修改密码"};
constexpr Answer kNotAdmin{403, "forbidden", "需要管理员权限"};
constexpr Answer kNotLocal{403, "forbidden", "本地会话只能从本机建立"};
constexpr Answer kForeign{403, "csrf", "缺少 X-Requested-With: Norvane"};

// One answer per Caller. A read (GET) needs no request header; a change
// does, on every route but the public ones.
using Answers = std::vector<Answer>;
//                          foreign page  nobody      other computer  clerk      clerk to change  administrator
const Answers kPage = {kThrough, kThrough, kThrough, kThrough, kThrough, kThrough};
const Answers kSignIn = {kForeign, kThrough, kThrough, kThrough, kThrough, kThrough};
const Answers kLocalSignIn = {kForeign, kThrough, kNotLocal, kThrough, kThrough, kThrough};
const Answers kRead = {kNoSession, kNoSession, kNoSession, kThrough, kToChange, kThrough};
const Answers kChange = {kForeign, kNoSession, kNoSession, kThrough, kToChange, kThrough};
const Answers kReadDuringChange = {kNoSession, kNoSession, kNoSession, kThrough, kThrough, kThrough};
const Answers kChangeDuringChange = {kForeign, kNoSession, kNoSession, kThrough, kThrough, kThrough};
const Answers kAdminRead = {kNoSession, kNoSession, kNoSession, kNotAdmin, kToChange, kThrough};
const Answers kAdminChange = {kForeign, kNoSession, kNoSession, kNotAdmin, kToChange, kThrough};

struct RouteCase {
  const char* method;
  const char* pattern;
  const Answers* answers;
};

const RouteCase kRoutes[] = {
    {"GET", "/api/health", &kPage},
    {"GET", "/api/version", &kRead},
    {"POST", "/api/session/local", &kLocalSignIn},
    {"POST", "/api/session/login", &kSignIn},
    {"POST", "/api/update/download", &kAdminChange},
    {"GET", "/api/update/download", &kAdminRead},
    {"POST", "/api/update/install", &kAdminChange},
    {"GET", "/api/update/install-result", &kAdminRead},
    {"POST", "/api/session/logout", &kSignIn},
    {"GET", "/api/bootstrap", &kReadDuringChange},
    {"GET", "/api/devices", &kRead},
    {"GET", "/api/devices/options", &kRead},
    {"POST", "/api/devices/import", &kChange},
    {"GET", "/api/devices/template", &kRead},
    {"GET", "/api/devices/export", &kRead},
    {"GET", "/api/fonts/coverage", &kRead},
    {"GET", "/api/print/cards", &kRead},
    {"GET", R"(/api/devices/(\d+))", &kRead},
    {"POST", "/api/devices", &kChange},
    {"PUT", R"(/api/devices/(\d+))", &kChange},
    {"POST", R"(/api/devices/(\d+)/force)", &kAdminChange},
    {"DELETE", R"(/api/devices/(\d+))", &kChange},
    {"POST", "/api/devices/dedupe", &kAdminChange},
    {"GET", "/api/users", &kAdminRead},
    {"POST", "/api/users", &kAdminChange},
    {"PUT", "/api/users", &kAdminChange},
    {"DELETE", "/api/users", &kAdminChange},
    {"POST", "/api/users/password", &kChangeDuringChange},
    {"PUT", "/api/system/company", &kAdminChange},
    {"POST", "/api/system/company-logo", &kAdminChange},
    {"DELETE", "/api/system/company-logo", &kAdminChange},
    {"GET", "/api/system/backups", &kAdminRead},
    {"POST", "/api/system/backup", &kAdminChange},
    {"POST", "/api/system/restore", &kAdminChange},
    {"POST", "/api/system/open-data-dir", &kAdminChange},
    {"GET", "/api/audit", &kAdminRead},
    {"GET", "/", &kPage},
    {"GET", "/styles.css", &kPage},
    {"GET", "/app.js", &kPage},
    {"GET", "/fonts/([A-Za-z0-9._-]+)", &kPage},
    {"GET", "/company-logo", &kPage},
    {"GET", "/logo.jpg", &kPage},
    {"GET", "/favicon.ico", &kPage},
    {"GET", "/favicon-16x16.png", &kPage},
    {"GET", "/favicon-32x32.png", &kPage},
    {"GET", "/favicon-48x48.png", &kPage},
    {"GET", "/apple-touch-icon.png", &kPage},
    {"GET", "/icons/pwa-192x192.png", &kPage},
    {"GET", "/icons/pwa-512x512.png", &kPage},
    {"GET", "/icons/pwa-maskable-192x192.png", &kPage},
    {"GET", "/icons/pwa-maskable-512x512.png", &kPage},
    {"GET", "/og-image.png", &kPage},
    {"GET", "/site.webmanifest", &kPage},
};

// A path the pattern matches: each group becomes a sample of what it takes.
std::string sample_path(const std::string& pattern) {
  static const std::regex group(R"(\([^)]*\))");
  std::string path;
  std::sregex_iterator it(pattern.begin(), pattern.end(), group);
  std::size_t at = 0;
  for (; it != std::sregex_iterator(); ++it) {
    path += pattern.substr(at, it->position() - at);
    path += it->str().find("\\d") != std::string::npos ? "7" : "NotoSansSC-Regular.subset.ttf";
    at = it->position() + it->length();
  }
  return path + pattern.substr(at);
}

class RouteAccessTest : public testing::RunningServerTest {
 protected:
  void SetUp() override {
    RunningServerTest::SetUp();
    add_account(*state_, "clerk", kPassword);
    add_account(*state_, "newcomer", kPassword, kRoleUser, true);
    add_account(*state_, "boss", kPassword, kRoleAdmin);
    names_[kClerk] = "clerk";
    names_[kClerkToChange] = "newcomer";
    names_[kAdministrator] = "boss";
    for (int caller = 0; caller < kCallerCount; ++caller) {
      if (!names_[caller].empty()) cookies_[caller] = cookie_of(names_[caller]);
    }
  }

  std::string cookie_of(const std::string& name) {
    return "sid=" + create_session(state_->sessions, state_->user_service->get(name));
  }

  // What the gate does with this caller's request for the route.
  Answer ask(const HttpServer::RouteEntry& route, Caller caller) {
    HttpRequest req;
    req.method = route.method;
    req.path = sample_path(route.pattern);
    req.target = req.path;
    req.remote_addr = caller == kOtherComputer ? "192.168.1.5" : "127.0.0.1";
    req.headers.emplace("Host", "127.0.0.1");
    if (caller != kForeignPage) req.headers.emplace("X-Requested-With", "Norvane");
    if (!cookies_[caller].empty()) req.headers.emplace("Cookie", cookies_[caller]);
    EXPECT_TRUE(state_->server.match(req)) << route.method << " " << req.path;
    EXPECT_EQ(req.access, route.access) << route.method << " " << req.path;
    HttpResponse res;
    if (check_request(*state_, req, res) == HttpServer::HandlerResponse::Unhandled) {
      // What the handler is given: the caller's account on a route that
      // needs a session, and nobody on any other.
      if (route.access.needs_session()) {
        EXPECT_TRUE(req.caller && req.caller->user_name == names_[caller]) << route.method << " " << req.path;
      } else {
        EXPECT_FALSE(req.caller) << route.method << " " << req.path;
      }
      return kThrough;
    }
    EXPECT_FALSE(req.caller) << route.method << " " << req.path;
    const auto body = nlohmann::json::parse(res.body);
    codes_.push_back(body.at("error").get<std::string>());
    messages_.push_back(body.at("message").get<std::string>());
    return Answer{res.status, codes_.back().c_str(), messages_.back().c_str()};
  }

  static constexpr char kPassword[] = "Route-pass-2024";
  std::string names_[kCallerCount];
  std::string cookies_[kCallerCount];
  // The texts the answers point into.
  std::deque<std::string> codes_;
  std::deque<std::string> messages_;
};

TEST_F(RouteAccessTest, EveryRouteAnswersEachCallerAsItsAccessSays) {
  std::map<std::string, const Answers*> expected;
  for (const auto& c : kRoutes) expected[std::string(c.method) + " " + c.pattern] = c.answers;

  const std::vector<HttpServer::RouteEntry> routes = state_->server.routes();
  std::set<std::string> seen;
  for (const auto& route : routes) {
    const std::string name = route.method + " " + route.pattern;
    seen.insert(name);
    auto it = expected.find(name);
    if (it == expected.end()) {
      ADD_FAILURE() << name << ": a route this table does not know";
      continue;
    }
    for (int caller = 0; caller < kCallerCount; ++caller) {
      EXPECT_EQ(ask(route, static_cast<Caller>(caller)), (*it->second)[caller]) << name << " as " << kCallerNames[caller];
    }
  }
  for (const auto& [name, answers] : expected) EXPECT_EQ(seen.count(name), 1u) << name << ": not registered";
  EXPECT_EQ(routes.size(), std::size(kRoutes));
}

using Handler = std::function<void(ServerState&, const HttpRequest&, HttpResponse&)>;

// The routes whose handlers read the caller's account again: every route
// open to an account with a forced change pending, and every
// administrator's route.
struct RereadCase {
  const char* method;
  const char* pattern;
  Handler handler;
};

const RereadCase kRereadRoutes[] = {
    {"GET", "/api/bootstrap", [](ServerState& s, const HttpRequest& q, HttpResponse& r) { handle_bootstrap(s, 1, q, r); }},
    {"POST", "/api/users/password", handle_change_password},
    {"GET", "/api/users", handle_list_users},
    {"POST", "/api/users", handle_create_user},
    {"PUT", "/api/users", handle_update_user},
    {"DELETE", "/api/users", handle_delete_user},
    {"PUT", "/api/system/company", handle_set_company},
    {"POST", "/api/system/company-logo", handle_upload_logo},
    {"DELETE", "/api/system/company-logo", handle_delete_logo},
    {"GET", "/api/system/backups", handle_list_backups},
    {"POST", "/api/system/backup", handle_create_backup},
    {"POST", "/api/system/restore", handle_restore_backup},
    {"POST", "/api/system/open-data-dir", handle_open_data_dir},
    {"GET", "/api/audit", handle_list_audit},
    {"POST", "/api/update/download", handle_update_download},
    {"GET", "/api/update/download", handle_update_download_status},
    {"POST", "/api/update/install", handle_update_install},
    {"GET", "/api/update/install-result", handle_install_result},
    {"POST", R"(/api/devices/(\d+)/force)", handle_force_update_device},
    {"POST", "/api/devices/dedupe", handle_dedupe_devices},
};

// The handler's answer to a request that the gate admitted for `caller`,
// as the exception hook writes a failure.
HttpResponse answer_of(ServerState& state, const RereadCase& route, const User& caller) {
  HttpRequest req;
  req.method = route.method;
  req.path = sample_path(route.pattern);
  req.target = req.path;
  req.remote_addr = "127.0.0.1";
  req.body = "{}";
  req.caller = caller;
  HttpResponse res;
  try {
    route.handler(state, req, res);
  } catch (...) {
    exception_to_json(req, res, std::current_exception());
  }
  return res;
}

TEST_F(RouteAccessTest, TheHandlersActingOnTheAccountReadItAgain) {
  // Every route that needs more than a plain session is in the table.
  std::set<std::string> listed;
  for (const auto& c : kRereadRoutes) listed.insert(std::string(c.method) + " " + c.pattern);
  for (const auto& route : state_->server.routes()) {
    if (route.access == Access::kAdmin || route.access == Access::kForcedChangeOpen) {
      EXPECT_EQ(listed.count(route.method + " " + route.pattern), 1u) << route.method << " " << route.pattern;
    }
  }

  // The gate found the administrator; the account is gone by the time the
  // handler runs (the console's restore replaced the accounts).
  add_account(*state_, "leaving", kPassword, kRoleAdmin);
  const User leaving = state_->user_service->get("leaving");
  state_->db->write([](Tx& tx) { exec_sql(tx, "DELETE FROM app_user WHERE user_name = 'leaving'"); });
  for (const auto& route : kRereadRoutes) {
    const HttpResponse res = answer_of(*state_, route, leaving);
    EXPECT_EQ(res.status, 401) << route.method << " " << route.pattern;
    EXPECT_EQ(res.body, R"({"error":"unauthorized","message":"账号已不存在，请重新登录"})")
        << route.method << " " << route.pattern;
  }

  // An administrator demoted since the gate ran is one no more; a clerk put
  // to a forced change is shown as such.
  const User boss = state_->user_service->get("boss");
  const User clerk = state_->user_service->get("clerk");
  state_->db->write([](Tx& tx) {
    exec_sql(tx, "UPDATE app_user SET role = 'user' WHERE user_name = 'boss'");
    exec_sql(tx, "UPDATE app_user SET must_change_password = 1 WHERE user_name = 'clerk'");
  });
  for (const auto& route : kRereadRoutes) {
    if (std::string(route.pattern) == "/api/bootstrap" || std::string(route.pattern) == "/api/users/password") continue;
    const HttpResponse res = answer_of(*state_, route, boss);
    EXPECT_EQ(res.status, 403) << route.method << " " << route.pattern;
    EXPECT_EQ(res.body, R"({"error":"forbidden","message":"需要管理员权限"})") << route.method << " " << route.pattern;
  }
  const HttpResponse bootstrap = answer_of(*state_, kRereadRoutes[0], clerk);
  ASSERT_EQ(bootstrap.status, 200) << bootstrap.body;
  EXPECT_EQ(nlohmann::json::parse(bootstrap.body).at("user").at("must_change_password"), true);
}

}  // namespace
}  // namespace norvane
