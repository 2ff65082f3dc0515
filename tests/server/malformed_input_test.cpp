// Malformed input over HTTP on every route that reads a JSON body or a
// number from its path: a table of exact refusals, then a seeded sweep of
// wrong types, non-objects and mangled bodies in which no answer may be a
// server error or carry a library's text.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/server/api_fixture.h"

namespace norvane::testing {
namespace {

using nlohmann::json;

// Picks the client that sends a request: kAdmin and kUser use the fixture's admin() and user()
// clients, and kAnonymous uses a client of this test's own that never signs in.
enum class Caller { kAnonymous, kUser, kAdmin };

// One route in the sweep. Each member of sound_body is swapped in turn for every odd value, and
// the whole body is also mangled byte by byte, so the members listed here decide which fields are
// probed.
struct JsonRoute {
  const char* method;
  const char* path;
  Caller caller;
  // A body the route accepts (or refuses for its own rules), whose members
  // are those the route reads.
  json sound_body;
};

// Every route that reads a JSON body and runs as far as the read here (the
// install route refuses a portable copy before it reads its body).
const std::vector<JsonRoute>& json_routes() {
  // Built once on first call and only read afterwards. Paths with id 1 name the device that SetUp
  // adds; the second test reads that device's version back as 1.
  static const std::vector<JsonRoute> routes = {
      {"POST", "/api/session/local", Caller::kAnonymous, {{"token", "0"}}},
      {"POST", "/api/session/login", Caller::kAnonymous, {{"username", "无此人"}, {"password", "x"}}},
      {"POST",
       "/api/devices",
       Caller::kUser,
       {{"dev_name", "水泵"}, {"location", "一层"}, {"control_range", "给水"}, {"phone", "138"}, {"version", 0}}},
      {"PUT",
       "/api/devices/1",
       Caller::kUser,
       {{"dev_name", "水泵"}, {"location", "一层"}, {"control_range", "给水"}, {"phone", "138"}, {"version", 1}}},
      {"POST",
       "/api/devices/1/force",
       Caller::kAdmin,
       {{"dev_name", "水泵"}, {"location", "一层"}, {"control_range", "给水"}, {"phone", "138"}, {"version", 1}}},
      {"POST", "/api/devices/dedupe", Caller::kAdmin, {{"confirm", "NO"}}},
      {"POST",
       "/api/users",
       Caller::kAdmin,
       {{"user_name", ""}, {"password", "x"}, {"display_name", "x"}, {"role", "user"}}},
      {"PUT", "/api/users", Caller::kAdmin, {{"user_name", "无此人"}, {"display_name", "x"}, {"role", "user"}}},
      {"POST", "/api/users/password", Caller::kUser, {{"user_name", "无此人"}, {"new_password", ""}}},
      {"PUT", "/api/system/company", Caller::kAdmin, {{"company_name", std::string(200, 'x')}}},
      {"POST", "/api/system/restore", Caller::kAdmin, {{"confirm", "NO"}, {"name", "x.db"}}},
      {"POST",
       "/api/update/download",
       Caller::kAdmin,
       {{"version", "0.0.1"}, {"file_name", "x"}, {"url", "x"}, {"sha256", "x"}, {"size", 1}, {"save_path", ""}}},
  };
  return routes;
}

// The exact refusal body, compared byte for byte with the response. nlohmann's default object
// keeps its keys sorted, so "error" always comes before "message" here.
std::string error_text(const std::string& code, const std::string& message) {
  return json{{"error", code}, {"message", message}}.dump();
}

class MalformedInputTest : public ApiTest {
 protected:
  // Each test starts with one device, so routes on device 1 get past the lookup and reach their
  // body checks. WrongShapesAreRefusedNamingTheMember checks at the end that device 1 is still at
  // version 1.
  void SetUp() override {
    ApiTest::SetUp();
    add_device("水泵");
  }

  // The anonymous client is created on first use and then reused for the rest of the test. Since
  // it never signs in, routes that need a session would refuse it.
  ApiClient& client_for(Caller caller) {
    if (caller == Caller::kAdmin) return admin();
    if (caller == Caller::kUser) return user();
    if (!anonymous_) anonymous_ = std::make_unique<ApiClient>(port_);
    return *anonymous_;
  }

  // DELETE and GET send no body, so the body argument is dropped for them. Any method other than
  // POST, PUT or DELETE falls through to GET.
  httplib::Result send(const std::string& method, const std::string& path, Caller caller, const std::string& body) {
    ApiClient& c = client_for(caller);
    if (method == "POST") return c.post_text(path, body);
    if (method == "PUT") return c.put_text(path, body);
    if (method == "DELETE") return c.del(path);
    return c.get(path);
  }

  std::unique_ptr<ApiClient> anonymous_;
};

// Each case checks its exact status. The body is compared only when the case gives an answer; the
// last case only needs its 200, because thirty leading zeros before 1 still parse to device 1.
TEST_F(MalformedInputTest, WrongShapesAreRefusedNamingTheMember) {
  const std::string not_object = error_text("bad_json", "请求体必须是 JSON 对象");
  const std::string not_json = error_text("bad_json", "请求体不是合法 JSON");
  auto not_text = [](const char* member) {
    return error_text("bad_json", std::string("字段 ") + member + " 必须是文本");
  };
  auto not_integer = [](const char* member) {
    return error_text("bad_json", std::string("字段 ") + member + " 必须是整数");
  };
  const std::string no_device = error_text("not_found", "设备不存在");
  // Twenty nines is above both the signed 64-bit maximum (19 digits, 9223372036854775807) and the
  // unsigned maximum (18446744073709551615), so no parse to either type can hold it.
  const std::string huge = std::string(20, '9');
  struct Case {
    const char* method;
    std::string path;
    Caller caller;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/api/session/login", Caller::kAnonymous, "[]", 400, not_object},
      {"POST", "/api/session/login", Caller::kAnonymous, "null", 400, not_object},
      {"POST", "/api/session/login", Caller::kAnonymous, "1", 400, not_object},
      {"POST", "/api/session/login", Caller::kAnonymous, R"("root")", 400, not_object},
      {"POST", "/api/session/login", Caller::kAnonymous, R"({"username":1})", 400, not_text("username")},
      {"POST", "/api/session/login", Caller::kAnonymous, R"({"username":"root","password":null})", 400,
       not_text("password")},
      {"POST", "/api/session/login", Caller::kAnonymous, "{", 400, not_json},
      {"POST", "/api/session/local", Caller::kAnonymous, R"({"token":["x"]})", 400, not_text("token")},
      {"POST", "/api/session/local", Caller::kAnonymous, "true", 400, not_object},
      {"POST", "/api/devices", Caller::kUser, R"({"dev_name":1})", 400, not_text("dev_name")},
      {"POST", "/api/devices", Caller::kUser, R"({"dev_name":"泵","phone":13800000000})", 400, not_text("phone")},
      {"POST", "/api/devices", Caller::kUser, R"({"dev_name":"泵","version":"1"})", 400, not_integer("version")},
      {"POST", "/api/devices", Caller::kUser, "[1]", 400, not_object},
      {"PUT", "/api/devices/1", Caller::kUser, R"({"location":{}})", 400, not_text("location")},
      {"PUT", "/api/devices/1", Caller::kUser, R"({"dev_name":"泵","version":1.5})", 400, not_integer("version")},
      {"PUT", "/api/devices/1", Caller::kUser, R"({"dev_name":"泵","version":9223372036854775808})", 400,
       not_integer("version")},
      {"PUT", "/api/devices/1", Caller::kUser, "null", 400, not_object},
      {"POST", "/api/devices/1/force", Caller::kAdmin, R"({"control_range":true})", 400, not_text("control_range")},
      {"POST", "/api/devices/dedupe", Caller::kAdmin, R"({"confirm":1})", 400, not_text("confirm")},
      {"POST", "/api/devices/dedupe", Caller::kAdmin, "[]", 400, not_object},
      {"POST", "/api/users", Caller::kAdmin, R"({"user_name":1})", 400, not_text("user_name")},
      {"POST", "/api/users", Caller::kAdmin, R"({"user_name":"amy","role":null})", 400, not_text("role")},
      {"PUT", "/api/users", Caller::kAdmin, R"({"user_name":"root","display_name":[]})", 400, not_text("display_name")},
      {"POST", "/api/users/password", Caller::kUser, R"({"new_password":1})", 400, not_text("new_password")},
      {"POST", "/api/users/password", Caller::kUser, "[]", 400, not_object},
      {"PUT", "/api/system/company", Caller::kAdmin, R"({"company_name":5})", 400, not_text("company_name")},
      {"PUT", "/api/system/company", Caller::kAdmin, "[]", 400, not_object},
      {"POST", "/api/system/restore", Caller::kAdmin, R"({"confirm":"RESTORE","name":7})", 400, not_text("name")},
      {"POST", "/api/system/restore", Caller::kAdmin, "[1]", 400, not_object},
      {"POST", "/api/update/download", Caller::kAdmin, R"({"version":"9.0.0","size":"12"})", 400, not_integer("size")},
      {"POST", "/api/update/download", Caller::kAdmin, R"({"url":1})", 400, not_text("url")},
      // Ids past the 64-bit range belong to no device.
      {"GET", "/api/devices/" + huge, Caller::kUser, "", 404, no_device},
      {"PUT", "/api/devices/" + huge, Caller::kUser, R"({"dev_name":"泵","version":1})", 404, no_device},
      {"POST", "/api/devices/" + huge + "/force", Caller::kAdmin, R"({"dev_name":"泵"})", 404, no_device},
      {"DELETE", "/api/devices/" + huge + "?version=1", Caller::kUser, "", 404, no_device},
      {"GET", "/api/devices/9223372036854775808", Caller::kUser, "", 404, no_device},
      {"GET", "/api/devices/" + std::string(30, '0') + "1", Caller::kUser, "", 200, ""},
  };
  // Names the method, path and body in any failure from this case, since one loop covers many
  // routes.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    auto res = send(c.method, c.path, c.caller, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // An empty answer means the test only checks the status.
    if (!c.answer.empty()) {
      EXPECT_EQ(res->body, c.answer);
    }
  }
  // Nothing was changed by the refusals.
  EXPECT_EQ(state_->device_service->get(1).version, 1);
  // The user count is still 2 after the cases, so no refused /api/users request created an
  // account.
  EXPECT_EQ(state_->user_service->list().size(), 2u);
}

// Values of every JSON type but text and integer, and text, for each member
// a route reads; every JSON value but an object as a whole body; and sound
// bodies with bytes changed at random (seeded, so a failure repeats).
TEST_F(MalformedInputTest, NoAnswerIsAServerErrorOrALibrarysText) {
  const std::vector<std::string> odd_values = {"null",
                                               "true",
                                               "false",
                                               "0",
                                               "-1",
                                               "1.5",
                                               "1e308",
                                               "-9223372036854775809",
                                               "18446744073709551615",
                                               "\"\"",
                                               "\"1\"",
                                               "[]",
                                               "[1]",
                                               "{}",
                                               "{\"a\":1}",
                                               "\"\\ud800\"",
                                               std::string(2000, '[') + std::string(2000, ']')};
  // Whole bodies that are not a single JSON object: scalars, arrays, blank text, JSON cut short,
  // invalid UTF-8 bytes, an object followed by extra text, a missing colon, and a number outside
  // the double range.
  const std::vector<std::string> odd_bodies = {"null",      "0",      "\"x\"",   "[]",       "[{}]",
                                               "true",      " ",      "{\"a\":", "\xFF\xFE", "{\"a\":1}garbage",
                                               "{\"a\" 1}", "1e99999"};
  // A fixed seed makes the mangled bodies the same on every run, so a failure can be repeated.
  std::mt19937 random(20241214);
  constexpr int kMangledPerRoute = 40;
  int asked = 0;
  // Counts each request. It fails on a missing response, a 500, or any body that contains a
  // fragment of a library's exception or parser text.
  auto check = [&](const std::string& method, const std::string& path, Caller caller, const std::string& body) {
    ++asked;
    auto res = send(method, path, caller, body);
    ASSERT_TRUE(res) << method << " " << path << " " << body;
    // (The download route answers a malformed version with its own 502
    // "manifest_invalid"; only 500 is a failure of the server.)
    EXPECT_NE(res->status, 500) << method << " " << path << " " << body << " -> " << res->body;
    for (const char* library_text : {"json.exception", "type_error", "parse_error", "stoll", "basic_string"}) {
      EXPECT_EQ(res->body.find(library_text), std::string::npos) << path << " " << body << " -> " << res->body;
    }
  };
  // For each member, the odd value is spliced into the text instead of being built as a json
  // value. That way values such as the lone surrogate or 1e308 reach the server exactly as written
  // and are not reserialized.
  for (const auto& route : json_routes()) {
    for (const auto& [member, sound] : route.sound_body.items()) {
      for (const auto& value : odd_values) {
        json body = route.sound_body;
        body.erase(member);
        // For example, sound {"confirm":"NO","name":"x.db"} with member confirm leaves
        // {"name":"x.db"}. The rest is then ,"name":"x.db"}, which gives
        // {"confirm":null,"name":"x.db"}. When the body has only one member, the rest is just "}".
        const std::string rest = body.empty() ? "}" : "," + body.dump().substr(1);
        check(route.method, route.path, route.caller, "{\"" + member + "\":" + value + rest);
      }
    }
    for (const auto& body : odd_bodies) check(route.method, route.path, route.caller, body);
    const std::string sound = route.sound_body.dump();
    // Each mangled copy changes one to three positions to random bytes from 0 to 255, and a
    // position may be hit twice. A sound body is never empty, so the modulo always has something
    // to pick from.
    for (int i = 0; i < kMangledPerRoute; ++i) {
      std::string body = sound;
      const int changes = 1 + static_cast<int>(random() % 3);
      for (int k = 0; k < changes; ++k) body[random() % body.size()] = static_cast<char>(random() % 256);
      check(route.method, route.path, route.caller, body);
    }
  }
  // The id lengths run from 18 to 40 nines. Eighteen nines fits a signed 64-bit id, nineteen fits
  // only unsigned, and twenty or more fit neither, so every parse limit is crossed on all four
  // device routes.
  for (int digits = 18; digits <= 40; ++digits) {
    const std::string id = std::string(digits, '9');
    check("GET", "/api/devices/" + id, Caller::kUser, "");
    check("PUT", "/api/devices/" + id, Caller::kUser, "{}");
    check("POST", "/api/devices/" + id + "/force", Caller::kAdmin, "{}");
    check("DELETE", "/api/devices/" + id + "?version=1", Caller::kUser, "");
  }
  // Guards against loops that silently ran too few requests, for example if json_routes() or the
  // value lists were emptied.
  EXPECT_GT(asked, 1000);
}

}  // namespace
}  // namespace norvane::testing
