// Error codes, JSON answers and the request helpers, called directly.
#include "server/http_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "tests/support/expect_app_error.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

using testing::expect_app_error;

// The 49 codes of the API and the 6 refusals of the transport and the body
// rules.
TEST(ErrorStatusTableTest, HoldsTheFiftySixCodes) { EXPECT_EQ(error_status_table().size(), 56u); }

TEST(ErrorStatusTableTest, MapsCodesAndDefaultsTo500) {
  struct Case {
    const char* code;
    int status;
  } cases[] = {
      {"bad_request", 400},         {"logo_write", 400},        {"install_package_invalid", 400},
      {"invalid_credentials", 401}, {"unauthorized", 401},      {"update_disabled", 403},
      {"not_found", 404},           {"no_user", 409},           {"legacy_db", 409},
      {"locked", 423},              {"too_many_requests", 429}, {"db_error", 500},
      {"install_unsupported", 501}, {"manifest_invalid", 502},  {"checksum_mismatch", 502},
      {"length_required", 411},     {"payload_too_large", 413}, {"unsupported_encoding", 413},
      {"uri_too_long", 414},        {"header_too_large", 431},  {"too_many_connections", 503}, {"busy", 503},
      // Raised by the system but not listed.
      {"migration_checksum", 500},  {"conflict", 500},          {"schema_newer", 500},
  };
  for (const auto& c : cases) EXPECT_EQ(http_status_for(AppError(c.code, "x")), c.status) << c.code;
}

// Runs the exception hook over whatever `thrower` throws.
template <typename Thrower>
HttpResponse hook_answer(Thrower thrower) {
  HttpRequest req;
  HttpResponse res;
  try {
    thrower();
  } catch (...) {
    exception_to_json(req, res, std::current_exception());
  }
  return res;
}

TEST(ExceptionHookTest, AnswersEachKindOfException) {
  auto app = hook_answer([] { throw AppError("migration_checksum", "迁移校验失败"); });
  EXPECT_EQ(app.status, 500);
  EXPECT_EQ(app.body, R"({"error":"migration_checksum","message":"迁移校验失败"})");
  EXPECT_EQ(app.get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(app.get_header_value("Cache-Control"), "no-store");

  auto locked = hook_answer([] { throw AppError("locked", "账号已锁定"); });
  EXPECT_EQ(locked.status, 423);

  auto plain = hook_answer([] { throw std::runtime_error("x"); });
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.body, R"({"error":"internal","message":"x"})");

  auto other = hook_answer([] { throw 42; });
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.body, R"({"error":"internal","message":"未知错误"})");
}

TEST(ExceptionHookTest, InvalidUtf8InAMessageIsReplacedNotThrown) {
  // A query value such as %FF reaches a message as a lone byte.
  auto res = hook_answer([] { throw AppError("bad_version", std::string("版本号无效: \xFF")); });
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(is_valid_utf8(res.body)) << res.body;
  EXPECT_NE(res.body.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(ExceptionHookTest, KeepsHeadersSetBeforeTheThrowAndOneContentType) {
  HttpRequest req;
  HttpResponse res;
  res.set_header("Retry-After", "60");
  res.set_header("Content-Type", "text/plain");
  try {
    throw AppError("too_many_requests", "稍后再试");
  } catch (...) {
    exception_to_json(req, res, std::current_exception());
  }
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.get_header_value("Retry-After"), "60");
  EXPECT_EQ(res.get_header_value_count("Content-Type"), 1u);
}

TEST(SendJsonTest, CompactSortedRawUtf8) {
  HttpResponse res;
  send_json(res, nlohmann::json{{"b", 1}, {"a", "中文"}, {"c", {{"y", true}, {"x", nullptr}}}}, 201);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, R"({"a":"中文","b":1,"c":{"x":null,"y":true}})");
}

TEST(ConflictToJsonTest, CarriesTheCurrentRecordAndChangedFields) {
  Device current;
  current.id = 7;
  current.dev_name = "水泵";
  current.location = "B1";
  current.control_range = "全楼";
  current.version = 4;
  current.updated_by = "root";
  current.updated_at = "2024-05-06 07:08:09";
  ConflictError error("这条记录已被修改", ConflictDetail{current, {"location", "phone"}});
  auto body = conflict_to_json(error);
  EXPECT_EQ(body["error"], "conflict");
  EXPECT_EQ(body["message"], "这条记录已被修改");
  EXPECT_EQ(body["fields"], nlohmann::json::array({"location", "phone"}));
  EXPECT_EQ(body["current"]["id"], 7);
  EXPECT_EQ(body["current_version"], 4);
  EXPECT_EQ(body["updated_by"], "root");
  EXPECT_EQ(body["updated_at"], "2024-05-06 07:08:09");
  EXPECT_EQ(body.size(), 7u);
}

TEST(ParseJsonBodyTest, EmptyIsAnObjectAnythingStrictIsAccepted) {
  EXPECT_EQ(parse_json_body(""), nlohmann::json::object());
  EXPECT_EQ(parse_json_body("[1]"), nlohmann::json::array({1}));
  for (const char* bad : {"  ", "{", "{/*c*/}", "{'a':1}"}) {
    SCOPED_TRACE(bad);
    expect_app_error([&] { parse_json_body(bad); }, "bad_json", "请求体不是合法 JSON");
  }
}

TEST(QueryIntTest, ReadsLikeStoi) {
  struct Case {
    std::vector<std::string> values;  // of the parameter "n", in order
    int expected;
  } cases[] = {
      {{"12abc"}, 12}, {{"abc"}, -1}, {{}, -1},       {{""}, -1},
      {{"-3"}, -3},    {{"99999999999"}, -1}, {{" 7"}, 7}, {{"5", "6"}, 5},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    for (const auto& v : c.values) req.params.emplace("n", v);
    EXPECT_EQ(query_int(req, "n", -1), c.expected) << (c.values.empty() ? "(absent)" : c.values[0]);
  }
}

TEST(TrimBlanksTest, OnlyTheFourAsciiBlanks) {
  EXPECT_EQ(trim_blanks(" \tabc\r\n"), "abc");
  EXPECT_EQ(trim_blanks("\r\n"), "");
  EXPECT_EQ(trim_blanks(""), "");
  EXPECT_EQ(trim_blanks("\xE3\x80\x80" "a "), "\xE3\x80\x80" "a");
}

TEST(ReadFileBytesTest, MissingFileOrFolderIsEmptyAndBytesAreExact) {
  norvane::testing::TempDir dir;
  EXPECT_EQ(read_file_bytes(dir / "missing"), "");
  EXPECT_EQ(read_file_bytes(dir.path()), "");
  std::string bytes("a\r\n\0b", 5);
  norvane::testing::write_file(dir / "f", bytes);
  EXPECT_EQ(read_file_bytes(dir / "f"), bytes);
}

}  // namespace
}  // namespace norvane
