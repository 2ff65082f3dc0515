// The print-card route over HTTP: the ledger filters, pages of 1,000 up to
// the ceiling of 10,000 devices, the ids filter and the company name.
#include "server/print_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/settings.h"
#include "fonts/font_catalogue.h"
#include "tests/server/api_fixture.h"
#include "tests/support/expect_app_error.h"

namespace norvane {
namespace {

using nlohmann::json;
using testing::ApiTest;
using testing::expect_app_error;
using testing::ids_of;
using testing::json_of;

// Each case pairs a text with the set it must parse to, so repeats and order drop out: empty items
// between commas are skipped, a leading space or sign is taken, and letters after a number are
// ignored, e.g. "12abc" gives {12}.
TEST(PrintIdsTest, ReadsCommaSeparatedIdsLikeStrtoll) {
  const struct {
    const char* text;
    std::set<int64_t> ids;
  } cases[] = {
      {"3,1,3", {1, 3}},
      {"1,,2,", {1, 2}},
      {",7", {7}},
      {" 4,+5,-6", {-6, 4, 5}},
      {"12abc", {12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_print_ids(c.text), c.ids);
  }
  // Each of these must be refused with bad_json: a non-number item, a blank text, a number past
  // the int64 range, and a lone sign.
  for (const char* bad : {"1,x", " ", "99999999999999999999", "-"}) {
    SCOPED_TRACE(bad);
    expect_app_error([&] { parse_print_ids(bad); }, "bad_json", "ids 必须是逗号分隔的数字");
  }
}

TEST_F(ApiTest, PrintCardsOfAnEmptyLedger) {
  auto res = user().get("/api/print/cards");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Even with no devices, the answer still carries the company name, a total of 0 and truncated
  // false.
  EXPECT_EQ(res->body, R"({"company_name":"深圳市青岚物业管理有限公司","items":[],"total":0,"truncated":false})");
}

// The keyword case is expected to match only device 6, the sixth added, so a keyword hit can be
// told apart from the ids filter.
TEST_F(ApiTest, PrintCardsFilterByLedgerQueryAndIds) {
  add_devices(5);
  add_device("水泵");
  const struct {
    const char* query;
    std::vector<int64_t> ids;
    int64_t total;
  } cases[] = {
      // Paging and sorting parameters have no effect.
      {"?page=3&page_size=2&sort=dev_name&desc=1", {1, 2, 3, 4, 5, 6}, 6},
      {"?keyword=%E6%B0%B4", {6}, 1},
      {"?ids=3,1,3", {1, 3}, 2},
      {"?ids=1,,2,", {1, 2}, 2},
      {"?ids=", {1, 2, 3, 4, 5, 6}, 6},
      {"?ids=2,99", {2}, 1},
      {"?keyword=%E6%B0%B4&ids=1,6", {6}, 1},
  };
  // The answers come sorted by id and without repeats. An empty "ids=" filters nothing, an unknown
  // id such as 99 is dropped, and keyword and ids must both match: the keyword gives {6} and ids
  // gives {1,6}, so {6}.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = user().get(std::string("/api/print/cards") + c.query);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json answer = json_of(res);
    EXPECT_EQ(ids_of(answer), c.ids);
    EXPECT_EQ(answer["total"], c.total);
    EXPECT_EQ(answer["truncated"], false);
  }

  // A bad ids text reaches the client as a 400 carrying the same error that parse_print_ids
  // raises.
  auto bad = user().get("/api/print/cards?ids=1,x");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, R"({"error":"bad_json","message":"ids 必须是逗号分隔的数字"})");

  auto bad_field = user().get("/api/print/cards?keyword=a&field=version");
  ASSERT_TRUE(bad_field);
  EXPECT_EQ(bad_field->status, 400);
  EXPECT_EQ(json_of(bad_field)["error"], "bad_field");
}

// At exactly kPrintMaxDevices, every device comes back untruncated. After 500 more, items stop at
// ids 1 to 10000, total counts all 10,500, and truncated turns true.
TEST_F(ApiTest, PrintCardsStopAtTenThousand) {
  add_devices(static_cast<int>(kPrintMaxDevices));
  const json whole = json_of(user().get("/api/print/cards"));
  EXPECT_EQ(whole["items"].size(), 10000u);
  EXPECT_EQ(whole["total"], 10000);
  EXPECT_EQ(whole["truncated"], false);

  add_devices(500);
  const json cut = json_of(user().get("/api/print/cards"));
  ASSERT_EQ(cut["items"].size(), 10000u);
  EXPECT_EQ(cut["items"].front()["id"], 1);
  EXPECT_EQ(cut["items"].back()["id"], 10000);
  EXPECT_EQ(cut["total"], 10500);
  EXPECT_EQ(cut["truncated"], true);

  // A listed id past the first 10,000 is not returned.
  const json listed = json_of(user().get("/api/print/cards?ids=10,10001"));
  // total counts only the one match, yet truncated stays true because the ledger as a whole passes
  // the ceiling.
  EXPECT_EQ(ids_of(listed), std::vector<int64_t>{10});
  EXPECT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["truncated"], true);
}

TEST_F(ApiTest, PrintCardsCutTheCompanyNameToTheBox) {
  state_->db->write([](Tx& tx) {
    set_setting(tx, kSettingCompanyName, "ABCDEFGHIJKLMNOPQRSTUVWXYZ青岚物业管理有限公司");
  });
  const json answer = json_of(user().get("/api/print/cards"));
  // The name is cut so its width fits kCompanyBoxUnits, and the cut is expected to land right
  // after the 26 Latin letters.
  EXPECT_EQ(answer["company_name"], "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_LE(company_name_width(answer["company_name"].get<std::string>()), kCompanyBoxUnits);
}

// The coverage of the print font sits behind the session gate.
TEST_F(ApiTest, FontCoverageNeedsASession) {
  // A client with no session cookie must be refused with 401 by the gate.
  testing::ApiClient anonymous(port_);
  auto refused = anonymous.get("/api/fonts/coverage");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  auto res = user().get("/api/fonts/coverage");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The body must equal the loaded fonts' coverage as rendered by font_coverage_json.
  EXPECT_EQ(json_of(res), font_coverage_json(state_->fonts->coverage));
  EXPECT_EQ(json_of(res)["available"], true);
}

}  // namespace
}  // namespace norvane
