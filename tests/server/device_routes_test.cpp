// The device routes over HTTP: the list's query parameters, options, get,
// create, the version conflicts of edit and delete, the administrator's
// forced overwrite and the merge of duplicates, with their audit rows.
#include "server/device_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ledger/device_json.h"
#include "tests/server/api_fixture.h"

namespace norvane {
namespace {

using nlohmann::json;
using testing::ApiClient;
using testing::ApiTest;
using testing::ids_of;
using testing::json_of;

// Enough rows that the full scans of searches asked for at once overlap.
constexpr int kConcurrentLedgerDevices = 20'000;
// Each of the eight browser threads runs every search case in turn, so all of them scan the large
// ledger at roughly the same time.
constexpr int kConcurrentSearches = 8;

// Builds the body of an edit or a forced overwrite: the device's own name, location and phone, the
// new control range, and the version the sender claims to have read. No id is sent, because the id
// comes from the path, as the edit of /api/devices/9 below shows with a 404.
std::string edit_body(const Device& d, const std::string& range, int64_t version) {
  return json{{"dev_name", d.dev_name},
              {"location", d.location},
              {"control_range", range},
              {"phone", d.phone},
              {"version", version}}
      .dump();
}

// Pages count from zero. With page_size=2 the first page holds ids 1 and 2, so page=1 answers only
// id 3. A negative page falls back to 0, an unreadable page_size falls back to 20, and 5000 is cut
// to 1000. Only desc=1 reverses the order; desc=true does not.
TEST_F(ApiTest, ListReadsItsQueryParameters) {
  add_device("水泵", "地下室");
  add_device("风机", "屋顶");
  add_device("水泵", "一层");
  // An unknown field does no harm while there is no keyword, or while the keyword trims to
  // nothing. With a real keyword it is refused as bad_field.
  const struct {
    const char* query;
    int status;
    std::vector<int64_t> ids;
    int page;
    int page_size;
    // Left empty for the accepted cases; only refusals name an error code.
    const char* error = "";
  } cases[] = {
      {"", 200, {1, 2, 3}, 0, 20},
      {"?page=-2", 200, {1, 2, 3}, 0, 20},
      {"?page_size=abc", 200, {1, 2, 3}, 0, 20},
      {"?page_size=5000", 200, {1, 2, 3}, 0, 1000},
      {"?page_size=2&page=1", 200, {3}, 1, 2},
      {"?desc=true", 200, {1, 2, 3}, 0, 20},
      {"?desc=1", 200, {3, 2, 1}, 0, 20},
      {"?sort=version&desc=1", 200, {3, 2, 1}, 0, 20},
      {"?sort=&desc=1", 200, {3, 2, 1}, 0, 20},
      {"?field=foo", 200, {1, 2, 3}, 0, 20},
      {"?keyword=%E6%B0%B4&field=dev_name", 200, {1, 3}, 0, 20},
      {"?keyword=x&field=foo", 400, {}, 0, 0, "bad_field"},
      // Blanks around a keyword are no part of it; blanks alone are none.
      {"?keyword=%20%E6%B0%B4%09&field=dev_name", 200, {1, 3}, 0, 20},
      {"?keyword=%20%20&field=foo", 200, {1, 2, 3}, 0, 20},
      // LIKE would end its pattern at the zero byte and match every row.
      {"?keyword=%00", 400, {}, 0, 0, "bad_request"},
      {"?keyword=%E6%B0%B4%00", 400, {}, 0, 0, "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = admin().get(std::string("/api/devices") + c.query);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, c.status) << res->body;
    const json page = json_of(res);
    // A refusal carries no page fields, so only its error code is compared.
    if (c.status != 200) {
      EXPECT_EQ(page["error"], c.error);
      continue;
    }
    // The ids are compared as an ordered vector, so this also checks the sort direction.
    EXPECT_EQ(ids_of(page), c.ids);
    EXPECT_EQ(page["page"], c.page);
    EXPECT_EQ(page["page_size"], c.page_size);
  }
}

TEST_F(ApiTest, ListCountsMatchesBesideTheWholeTable) {
  const Device pump = add_device("水泵", "地下室");
  add_device("风机", "屋顶");
  // The name filter matches only the pump. So total counts the matches (1), while total_all counts
  // the whole table (2).
  auto res = admin().get("/api/devices?name=%E6%B0%B4%E6%B3%B5");
  ASSERT_TRUE(res);
  // The body is compared as exact text. The server's key order and spacing must therefore equal
  // nlohmann's compact dump, whose object keys come out sorted.
  EXPECT_EQ(res->body, json({{"items", {device_to_json(pump)}}, {"page", 0}, {"page_size", 20}, {"total", 1},
                             {"total_all", 2}})
                           .dump());
}

// One account's searches asked for at the same moment (a shared account
// signed in on several PCs, or a search box typed into on many tabs) are
// all answered, whatever they read: none is refused busy.
TEST_F(ApiTest, SearchesAskedForAtOnceAreAllAnswered) {
  // The filler rows take ids 1 to kConcurrentLedgerDevices, so the two named devices get the next
  // two ids, which pump and fan below rely on.
  add_devices(kConcurrentLedgerDevices);
  add_device("水泵", "地下室");
  add_device("风机", "屋顶");
  const int64_t pump = kConcurrentLedgerDevices + 1;
  const int64_t fan = kConcurrentLedgerDevices + 2;
  struct Case {
    const char* query;
    int64_t total;
    std::vector<int64_t> ids;  // the first page's
  } cases[] = {
      {"?page_size=1", kConcurrentLedgerDevices + 2, {1}},
      {"?location=%E5%B1%8B%E9%A1%B6", 1, {fan}},  // 屋顶
      {"?keyword=%E6%B0%B4", 1, {pump}},          // 水: no trigram, a full scan
      {"?keyword=zz", 0, {}},                     // a full scan that finds nothing
      {"?keyword=13800000001&field=phone&page_size=1", kConcurrentLedgerDevices + 2, {1}},
      // Longer than every stored text.
      {"?keyword=13800000001000", 0, {}},
  };
  // Every thread reuses this one account's session token but opens its own ApiClient. The searches
  // therefore travel over separate connections under one sign-in.
  ApiClient& signed_in = user();
  // This counter is a spin barrier: each thread counts itself in and yields until all have
  // arrived, so the searches start together instead of one after another.
  std::atomic<int> ready{0};
  std::vector<std::thread> browsers;
  // There is one failure list per thread, indexed by b, so threads never write the same vector and
  // no lock is needed. The lists are read only after join.
  std::vector<std::vector<std::string>> failures(kConcurrentSearches);
  for (int b = 0; b < kConcurrentSearches; ++b) {
    browsers.emplace_back([&, b] {
      ApiClient browser(port_);
      browser.set_sid(signed_in.sid());
      ++ready;
      while (ready < kConcurrentSearches) std::this_thread::yield();
      for (const auto& c : cases) {
        auto res = browser.get(std::string("/api/devices") + c.query);
        // A refused or unanswered search is recorded rather than asserted, so one failure does not
        // stop that browser's remaining cases.
        if (!res || res->status != 200) {
          failures[b].push_back(std::string(c.query) + ": " + (res ? res->body : "no answer"));
          continue;
        }
        const json page = json_of(res);
        if (page["total"] != c.total || ids_of(page) != c.ids) failures[b].push_back(std::string(c.query) + ": " + res->body);
      }
    });
  }
  for (auto& t : browsers) t.join();
  // Comparing with an empty vector makes gtest print every recorded query and body of a failing
  // browser.
  for (const auto& f : failures) EXPECT_EQ(f, std::vector<std::string>{});
}

TEST_F(ApiTest, OptionsListDistinctNamesAndLocations) {
  auto empty = admin().get("/api/devices/options");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  // With no devices, both lists are empty arrays, and the exact text fixes locations before names.
  EXPECT_EQ(empty->body, R"({"locations":[],"names":[]})");

  add_device("水泵", "地下室");
  add_device("水泵", "一层");
  auto res = user().get("/api/devices/options");
  ASSERT_TRUE(res);
  // The two pumps give a single name entry; the two locations come back in the order shown.
  EXPECT_EQ(json_of(res), json({{"locations", {"一层", "地下室"}}, {"names", {"水泵"}}}));
}

// The page sends the tag of the lists it holds; only a change of the lists
// themselves (not of other device fields) sends them again.
TEST_F(ApiTest, OptionsAnswerNotModifiedWhileTheListsStay) {
  add_device("水泵", "地下室");
  auto first = user().get("/api/devices/options");
  ASSERT_TRUE(first);
  const std::string tag = first->get_header_value("ETag");
  // The tag is a quoted value of 16 characters, 18 with its quotes.
  ASSERT_EQ(tag.size(), 18u) << tag;
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');

  const auto conditional = [&](const std::string& sent) {
    return user().get("/api/devices/options", {{"If-None-Match", sent}});
  };
  auto same = conditional(tag);
  ASSERT_TRUE(same);
  // A matching If-None-Match is answered 304 with an empty body, still naming the same tag.
  EXPECT_EQ(same->status, 304);
  EXPECT_EQ(same->body, "");
  EXPECT_EQ(same->get_header_value("ETag"), tag);

  // This device has the same name and location as the existing pump and differs only in the third
  // field. Neither list changes, so the old tag still matches.
  add_device("水泵", "地下室", "二区");
  auto still = conditional(tag);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 304);

  // Neither a different tag nor the right tag stripped of its quotes counts as a match, so both
  // get the full answer. The lists are still unchanged, so the body equals the first one.
  struct Case {
    const char* name;
    std::string sent;
  } stale_cases[] = {{"other tag", "\"0000000000000000\""}, {"unquoted", tag.substr(1, tag.size() - 2)}};
  for (const auto& c : stale_cases) {
    auto res = conditional(c.sent);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
    EXPECT_EQ(res->body, first->body) << c.name;
  }

  // A new name changes the names list, so the old tag no longer matches and a new one is issued.
  add_device("风机", "地下室");
  auto changed = conditional(tag);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_NE(changed->get_header_value("ETag"), tag);
  EXPECT_EQ(json_of(changed), json({{"locations", {"地下室"}}, {"names", {"水泵", "风机"}}}));
}

TEST_F(ApiTest, GetAnswersTheRecordOrNotFound) {
  const Device pump = add_device("水泵");
  auto res = user().get("/api/devices/1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json_of(res), device_to_json(pump));

  auto missing = user().get("/api/devices/99");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"error":"not_found","message":"设备不存在"})");

  // No device has an id past the 64-bit range.
  auto huge = user().get("/api/devices/" + std::string(20, '9'));
  // Twenty nines overflow int64, yet the answer is the same not_found as for id 99, not a parse
  // error.
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 404);
  EXPECT_EQ(huge->body, R"({"error":"not_found","message":"设备不存在"})");
}

TEST_F(ApiTest, CreateStoresOnceAndRefusesBadBodies) {
  // The name is sent with blanks around it; the answered name is trimmed.
  const std::string body = R"({"dev_name":" 水泵 ","location":"一层","control_range":"给水","phone":"138"})";
  auto created = user().post_text("/api/devices", body);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201);
  const json device = json_of(created);
  EXPECT_EQ(device["id"], 1);
  EXPECT_EQ(device["dev_name"], "水泵");
  EXPECT_EQ(device["version"], 1);
  // A new record starts at version 1 with updated_by empty, and the answer must equal what the
  // service stored.
  EXPECT_EQ(device["updated_by"], "");
  EXPECT_EQ(device, device_to_json(state_->device_service->get(1)));

  // The first refusal differs from the created record only in phone and is still a duplicate. A
  // body that is not JSON, not an object, or holds a wrongly typed field is bad_json.
  const struct {
    const char* body;
    int status;
    const char* error;
  } refusals[] = {
      {R"({"dev_name":"水泵","location":"一层","control_range":"给水","phone":"139"})", 409, "duplicate"},
      {R"({"dev_name":"","location":"一层","control_range":"给水","phone":"139"})", 400, "invalid_device"},
      {"{", 400, "bad_json"},
      {"[1]", 400, "bad_json"},
      {R"({"dev_name":7})", 400, "bad_json"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    auto res = user().post_text("/api/devices", r.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.status);
    EXPECT_EQ(json_of(res)["error"], r.error);
  }
  // None of the refusals stored a row.
  EXPECT_EQ(state_->device_service->list(DeviceQuery{}).total, 1);

  // The created row names the session's user in the audit log.
  const auto audit = audit_rows();
  // Only the successful create left an audit row; the refusals left none.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "create");
  EXPECT_EQ(audit[0].actor, testing::kUserName);
  EXPECT_EQ(audit[0].actor_ip, "127.0.0.1");
}

// Characters that XML cannot hold would make every later export a file no
// spreadsheet program opens: a create or an edit holding one is refused,
// naming the field, and nothing is stored.
TEST_F(ApiTest, TextThatXmlCannotHoldIsRefusedNamingTheField) {
  add_device("水泵");
  const std::string unstorable = "含有无法保存的字符（控制字符或 U+FFFE、U+FFFF），请删除后重试";
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"dev_name":"\u0000","location":"一层","control_range":"给水","phone":"139"})", "设备名称"},
      {R"({"dev_name":"阀","location":"a\u0000b","control_range":"给水","phone":"139"})", "位置"},
      {R"({"dev_name":"阀","location":"一层","control_range":"给\u000b水","phone":"139"})", "控制范围"},
      {R"({"dev_name":"阀","location":"一层","control_range":"给水","phone":"139\ufffe"})", "维护电话"},
      {R"({"dev_name":"\uffff","location":"一层","control_range":"给水","phone":"139"})", "设备名称"},
      {R"({"dev_name":"阀\u001f","location":"一层","control_range":"给水","phone":"139"})", "设备名称"},
  };
  const Device stored = state_->device_service->get(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each bad body is sent both as a create and as an edit of device 1.
    for (const bool edit : {false, true}) {
      std::string body = c.body;
      // For the edit, a version field is spliced in before the closing brace, so the version check
      // passes and the request reaches the text check.
      if (edit) body.insert(body.size() - 1, R"(,"version":1)");
      auto res = edit ? user().put_text("/api/devices/1", body) : user().post_text("/api/devices", body);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 400);
      EXPECT_EQ(json_of(res)["error"], "invalid_device");
      // The message is the field's label followed by one shared explanation.
      EXPECT_EQ(json_of(res)["message"], c.message + unstorable);
    }
  }
  // A lone surrogate is no text at all: the JSON parser refuses it, and the
  // answer names the field whose value held it.
  for (const char* body : {R"({"dev_name":"\ud800","location":"一层","control_range":"给水","phone":"139"})",
                           R"({"dev_name":"阀","location":"\udc00","control_range":"给水","phone":"139"})"}) {
    SCOPED_TRACE(body);
    auto res = user().post_text("/api/devices", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(json_of(res)["error"], "bad_json");
    // The expected field is picked by which escape the body holds: the first body's sits in
    // dev_name, the second's in location.
    const std::string field = std::string(body).find("\\ud800") != std::string::npos ? "dev_name" : "location";
    EXPECT_EQ(json_of(res)["message"], "字段 " + field + " 含有无法保存的字符（单独的 UTF-16 代理项），请删除后重试");
  }
  EXPECT_EQ(state_->device_service->list(DeviceQuery{}).total, 1);
  // Neither creates nor edits changed anything: there is still one row, and it still has the
  // version read before the loop.
  EXPECT_EQ(state_->device_service->get(1).version, stored.version);

  // Tab, line feed and carriage return inside a field are text XML holds.
  auto kept = user().post_text("/api/devices", R"({"dev_name":"阀\t门","location":"一\r\n层","control_range":"给水","phone":"139"})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 201);
}

TEST_F(ApiTest, StaleEditGetsConflictAndAdministratorForces) {
  const Device pump = add_device("水泵", "一层", "给水");

  // Two browsers read version 1; the administrator saves first.
  auto first = admin().put_text("/api/devices/1", edit_body(pump, "消防", 1));
  ASSERT_TRUE(first);
  // The administrator's edit names version 1, the current one. It is accepted and moves the record
  // to version 2 under the administrator's name.
  ASSERT_EQ(first->status, 200) << first->body;
  const json saved = json_of(first);
  EXPECT_EQ(saved["version"], 2);
  EXPECT_EQ(saved["updated_by"], testing::kAdminName);

  // The user's edit also names version 1, which is now stale. The conflict lists only
  // control_range, because the body's other fields still equal the stored ones.
  auto stale = user().put_text("/api/devices/1", edit_body(pump, "喷淋", 1));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 409);
  // The record is read after the conflict to build the expected message and current record,
  // including the updated_at the server filled in.
  const Device current = state_->device_service->get(1);
  EXPECT_EQ(json_of(stale),
            json({{"error", "conflict"},
                  {"message", "这条记录已被 root 于 " + current.updated_at + " 修改，你的修改未保存；请刷新后重填。"},
                  {"fields", {"control_range"}},
                  {"current", device_to_json(current)},
                  {"current_version", 2},
                  {"updated_by", "root"},
                  {"updated_at", current.updated_at}}));

  // The plain user may not force; not even a malformed body is read first.
  auto refused = user().post_text("/api/devices/1/force", "{");
  ASSERT_TRUE(refused);
  // The role check comes before the body is parsed: a lone brace still gets 403, not bad_json.
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, R"({"error":"forbidden","message":"需要管理员权限"})");

  // The administrator overwrites whatever version the body names.
  auto forced = admin().post_text("/api/devices/1/force", edit_body(pump, "喷淋", 0));
  // The forced body names version 0, yet the overwrite is stored and moves version 2 to 3.
  ASSERT_TRUE(forced);
  ASSERT_EQ(forced->status, 200) << forced->body;
  EXPECT_EQ(json_of(forced)["version"], 3);
  EXPECT_EQ(json_of(forced)["control_range"], "喷淋");

  // Without a version the edit is refused before anything is read.
  auto unversioned = user().put_text("/api/devices/1", R"({"dev_name":"水泵","location":"一层","control_range":"给水",)"
                                                  R"("phone":"138"})");
  ASSERT_TRUE(unversioned);
  EXPECT_EQ(unversioned->status, 400);
  EXPECT_EQ(json_of(unversioned)["error"], "bad_version");

  auto gone = user().put_text("/api/devices/9", edit_body(pump, "给水", 1));
  ASSERT_TRUE(gone);
  // A valid body for an id with no record gets 404.
  EXPECT_EQ(gone->status, 404);

  std::vector<std::string> actions;
  for (const auto& row : audit_rows()) actions.push_back(row.action + " " + row.actor);
  // There are only two rows, because the stale, unversioned and missing edits left none and
  // neither did the fixture's add_device. The forced overwrite came later and is listed first.
  EXPECT_EQ(actions, (std::vector<std::string>{"force_overwrite root", "update root"}));
}

TEST_F(ApiTest, DeleteNeedsTheVersionItRead) {
  const Device pump = add_device("水泵");
  // Two edits bring the record to version 3.
  ASSERT_EQ(admin().put_text("/api/devices/1", edit_body(pump, "一", 1))->status, 200);
  // Each edit names the version the previous one produced: 1 becomes 2, then 2 becomes 3.
  ASSERT_EQ(admin().put_text("/api/devices/1", edit_body(pump, "二", 2))->status, 200);

  // A missing or empty version, non-numeric text, a value past int64, and 0 each get their own 400
  // message. An id with no record gets 404.
  const struct {
    const char* path;
    int status;
    std::string body;
  } refusals[] = {
      {"/api/devices/1", 400,
       R"({"error":"bad_version","message":"删除需要带 ?version=N：请先刷新列表，避免用过期页面删掉别人刚改过的记录"})"},
      {"/api/devices/1?version=", 400,
       R"({"error":"bad_version","message":"删除需要带 ?version=N：请先刷新列表，避免用过期页面删掉别人刚改过的记录"})"},
      {"/api/devices/1?version=abc", 400, R"({"error":"bad_version","message":"version 必须是整数：abc"})"},
      {"/api/devices/1?version=99999999999999999999", 400,
       R"({"error":"bad_version","message":"version 必须是整数：99999999999999999999"})"},
      {"/api/devices/1?version=0", 400,
       R"({"error":"bad_version","message":"缺少 version（记录版本号）。请刷新列表后重新编辑，不要用过期页面覆盖别人的修改。"})"},
      {"/api/devices/7?version=1", 404, R"({"error":"not_found","message":"设备不存在"})"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.path);
    auto res = user().del(r.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.status);
    EXPECT_EQ(res->body, r.body);
  }

  auto stale = user().del("/api/devices/1?version=2");
  ASSERT_TRUE(stale);
  // Version 2 is no longer current, so the delete is a conflict. The fields list is empty because
  // a delete sends no fields, and the answer reports version 3.
  EXPECT_EQ(stale->status, 409);
  const json conflict = json_of(stale);
  EXPECT_EQ(conflict["error"], "conflict");
  EXPECT_EQ(conflict["fields"], json::array());
  EXPECT_EQ(conflict["current_version"], 3);

  // Read like std::stoll: "3x" is version 3.
  auto deleted = user().del("/api/devices/1?version=3x");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  EXPECT_EQ(deleted->body, R"({"ok":true})");
  // The row is gone, and the newest audit row records the user's delete of id 1.
  EXPECT_EQ(state_->device_service->list(DeviceQuery{}).total, 0);
  const auto audit = audit_rows();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit[0].action, "delete");
  EXPECT_EQ(audit[0].actor, testing::kUserName);
  EXPECT_EQ(audit[0].entity_id, "1");
}

TEST_F(ApiTest, DedupeNeedsTheAdministratorAndTheConfirmWord) {
  add_device("水泵", "一层", "给水", "1");
  add_devices(2);
  // A second 设备1 in 一层/照明 through an import, which stores duplicates.
  add_devices(1);

  // A plain user is refused before the confirm word is read, and a lowercase or missing word is
  // refused. The first confirmed merge removes the one duplicate and leaves three rows; a second
  // finds nothing to remove.
  const struct {
    bool as_admin;
    const char* body;
    int status;
    std::string answer;
  } cases[] = {
      {false, R"({"confirm":"MERGE_DUPLICATES"})", 403, R"({"error":"forbidden","message":"需要管理员权限"})"},
      {true, R"({"confirm":"merge_duplicates"})", 400,
       R"({"error":"bad_request","message":"合并重复需要确认：请求体带 {\"confirm\":\"MERGE_DUPLICATES\"}"})"},
      {true, "", 400,
       R"({"error":"bad_request","message":"合并重复需要确认：请求体带 {\"confirm\":\"MERGE_DUPLICATES\"}"})"},
      {true, R"({"confirm":"MERGE_DUPLICATES"})", 200, R"({"remaining":3,"removed":1})"},
      {true, R"({"confirm":"MERGE_DUPLICATES"})", 200, R"({"remaining":3,"removed":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = (c.as_admin ? admin() : user()).post_text("/api/devices/dedupe", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.answer);
  }
  const auto audit = audit_rows();
  // Both confirmed merges are audited, even the one that removed nothing; the refusals are not.
  // The earlier merge sits at index 1.
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1].action, "dedupe");
  EXPECT_EQ(audit[1].actor, testing::kAdminName);
}

TEST_F(ApiTest, DevicePathsMatchWholeAndByMethod) {
  add_device("水泵");
  // Each path almost matches a real route: force is a POST route, the record path has no PATCH or
  // POST, and x1 is not a numeric id.
  const struct {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/api/devices/1/force", 404},
      {"PATCH", "/api/devices/1", 404},
      {"GET", "/api/devices/x1", 404},
      {"POST", "/api/devices/1", 404},
  };
  // A raw httplib request lets the test send any method. It carries the request header and the
  // administrator's cookie, so the gate lets it through and the 404 comes from route matching.
  httplib::Client c = testing::patient_client(port_);
  for (const auto& r : cases) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    httplib::Request req;
    req.method = r.method;
    req.path = r.path;
    req.set_header("X-Requested-With", "Norvane");
    req.set_header("Cookie", "sid=" + admin().sid());
    auto res = c.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.status);
    EXPECT_EQ(res->body, R"({"error":"not_found","message":"接口不存在"})");
  }
}

}  // namespace
}  // namespace norvane
