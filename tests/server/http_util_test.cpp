// Error codes, JSON answers and the request helpers, called directly.
#include "server/http_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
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

// The folders whose code may raise an error code.
constexpr const char* kSourceFolders[] = {"apps/server", "core",   "fonts",  "ledger",
                                          "platform",    "server", "update", "webclient"};

// Rows that no source raises.
const std::set<std::string> kRowsWithoutThrower = {};

// The text of every source file of those folders but the table's own.
std::vector<std::string> raising_sources() {
  // Lists only the direct entries of each folder, with no recursion. Only .cpp and .h files are
  // read, and error_codes.h is skipped so that the table's own mention of a name never counts as a
  // use.
  std::vector<std::string> sources;
  for (const char* folder : kSourceFolders) {
    for (const auto& entry : std::filesystem::directory_iterator(testing::source_dir() / folder)) {
      const auto ext = entry.path().extension();
      if (entry.path().filename() == "error_codes.h" || (ext != ".cpp" && ext != ".h")) continue;
      sources.push_back(testing::read_file(entry.path()));
    }
  }
  return sources;
}

// The compiler sees to it that every code raised has a row; this sees to it
// that every row is a code something raises.
TEST(ErrorStatusTableTest, EveryRowIsACodeTheSourcesUse) {
  struct Row {
    const char* constant;
    const char* text;
  };
// NORVANE_ERROR_CODES calls the given macro once per row with its name, text and status. This
// expansion keeps the name, turned into a string by #, and the text.
#define NORVANE_TEST_ROW(name, text, status) {#name, text},
  const Row rows[] = {NORVANE_ERROR_CODES(NORVANE_TEST_ROW)};
#undef NORVANE_TEST_ROW
  const auto sources = raising_sources();
  std::set<std::string> unused;
  for (const Row& row : rows) {
    // A plain substring search, so any occurrence of "err::" plus the constant in a source file
    // counts.
    const std::string use = std::string("err::") + row.constant;
    bool found = false;
    for (const auto& text : sources) found = found || text.find(use) != std::string::npos;
    // Missing rows are collected by their text form, so a failure lists the codes against the
    // expected empty set.
    if (!found) unused.insert(row.text);
  }
  EXPECT_EQ(unused, kRowsWithoutThrower);
}

// Runs the exception hook over whatever `thrower` throws.
template <typename Thrower>
HttpResponse hook_answer(Thrower thrower) {
  // A default HttpRequest has an empty method and path; this is why the log lines further on show
  // blanks where those would be.
  HttpRequest req;
  HttpResponse res;
  try {
    thrower();
  } catch (...) {
    // std::current_exception passes on whatever was thrown, including non-class values such as
    // int.
    exception_to_json(req, res, std::current_exception());
  }
  return res;
}

// The status each code is answered with, as clients know them; every code
// of the table is here once. The device routes send "conflict" themselves,
// with the current record, and at the same status.
struct StatusGroup {
  int status;
  std::vector<std::string> codes;
};
// Each code is meant to appear in one group only. A second appearance makes emplace in the next
// test return false and fail.
const StatusGroup kAnsweredStatuses[] = {
    {400, {"bad_request", "bad_version", "invalid_path", "invalid_device", "invalid_user", "weak_password",
           "bad_field", "bad_json", "bad_header", "bad_xlsx", "bad_backup", "backup_invalid",
           "old_password_required", "bad_logo", "logo_too_large", "bad_company_name", "logo_write",
           "endpoint_not_allowed", "no_update", "not_in_manifest", "update_package_missing",
           "install_package_invalid"}},
    {401, {"invalid_credentials", "unauthorized"}},
    {403, {"forbidden", "must_change_password", "update_disabled", "unsigned_package", "forbidden_source", "csrf"}},
    {404, {"not_found"}},
    {409, {"duplicate", "last_admin", "self_delete", "no_user", "legacy_db", "update_busy", "install_busy",
           "conflict"}},
    {411, {"length_required"}},
    {413, {"payload_too_large", "unsupported_encoding"}},
    {414, {"uri_too_long"}},
    {421, {"bad_host"}},
    {423, {"locked"}},
    {429, {"too_many_requests"}},
    {431, {"header_too_large"}},
    {500, {"internal", "install_failed", "backup_failed", "io_error", "db_error", "db_exec", "db_unexpected_row",
           "password_hash", "xlsx_write_failed", "save_failed", "app_started_marker", "bad_config", "bad_listen",
           "data_dir", "data_dir_unwritable", "db_dir", "db_open", "font_corrupt", "font_missing",
           "instance_in_use", "listen_failed", "migration_checksum", "port_in_use", "schema_newer", "web_assets"}},
    {501, {"install_unsupported"}},
    {502, {"manifest_invalid", "download_failed", "checksum_mismatch"}},
    {503, {"too_many_connections", "busy", "ledger_damaged"}},
    {507, {"disk_full"}},
};

// Every row of the table, raised and answered by the exception hook, comes
// out with the status its clients know it by; no row is missing here.
TEST(ErrorStatusTableTest, EveryCodeIsAnsweredWithItsKnownStatus) {
  // Maps each code text to its group's status, and flags any code listed twice.
  std::map<std::string, int> known;
  for (const StatusGroup& group : kAnsweredStatuses) {
    for (const std::string& code : group.codes) EXPECT_TRUE(known.emplace(code, group.status).second) << code;
  }
  std::set<std::string> rows;
  for (const ErrorCode& code : err::kAll) {
    const std::string text(code.text);
    rows.insert(text);
    auto it = known.find(text);
    // A table row with no known status is reported and skipped rather than thrown.
    if (it == known.end()) {
      ADD_FAILURE() << text << ": a code without a known status";
      continue;
    }
    // Each row is raised as an AppError and answered through the hook. Both the status and the
    // exact compact body are compared.
    const HttpResponse res = hook_answer([&] { throw AppError(code, "说明"); });
    EXPECT_EQ(res.status, it->second) << text;
    EXPECT_EQ(res.body, R"({"error":")" + text + R"(","message":"说明"})");
  }
  // The reverse check: every code listed here must be a row. Together with the loop above, this
  // makes the list and the table match exactly.
  for (const auto& [code, status] : known) EXPECT_EQ(rows.count(code), 1u) << code << ": not a row of the table";
  // The status map is a view of the same rows.
  EXPECT_EQ(error_status_table(), known);
}

TEST(ExceptionHookTest, AnswersEachKindOfException) {
  // An AppError whose code maps to 500 keeps its own code and message instead of the generic
  // internal answer.
  auto app = hook_answer([] { throw AppError(err::kMigrationChecksum, "迁移校验失败"); });
  EXPECT_EQ(app.status, 500);
  EXPECT_EQ(app.body, R"({"error":"migration_checksum","message":"迁移校验失败"})");
  EXPECT_EQ(app.get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(app.get_header_value("Cache-Control"), "no-store");

  auto locked = hook_answer([] { throw AppError(err::kLocked, "账号已锁定"); });
  EXPECT_EQ(locked.status, 423);

  // Anything else: one answer, whatever the text; the text goes to the log.
  ::testing::internal::CaptureStderr();
  // Text that looks like a JSON library error still gets only the generic body.
  auto plain = hook_answer([] { throw std::runtime_error("[json.exception.type_error.302] x"); });
  auto other = hook_answer([] { throw 42; });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.body, R"({"error":"internal","message":"服务器内部错误"})");
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.body, R"({"error":"internal","message":"服务器内部错误"})");
  // With an empty method and path, the log line has three spaces in a row: the one before the
  // method, the one between method and path, and the one after the path.
  EXPECT_EQ(err,
            "警告：处理请求   时出错：[json.exception.type_error.302] x\n"
            "警告：处理请求   时出错：未知异常\n");
}

TEST(ExceptionHookTest, InvalidUtf8InAMessageIsReplacedNotThrown) {
  // A query value such as %FF reaches a message as a lone byte.
  auto res = hook_answer([] { throw AppError(err::kBadVersion, std::string("版本号无效: \xFF")); });
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(is_valid_utf8(res.body)) << res.body;
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character.
  EXPECT_NE(res.body.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(ExceptionHookTest, KeepsHeadersSetBeforeTheThrowAndOneContentType) {
  HttpRequest req;
  HttpResponse res;
  // Headers set before the throw must survive the hook.
  res.set_header("Retry-After", "60");
  res.set_header("Content-Type", "text/plain");
  try {
    throw AppError(err::kTooManyRequests, "稍后再试");
  } catch (...) {
    exception_to_json(req, res, std::current_exception());
  }
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.get_header_value("Retry-After"), "60");
  // The hook's JSON Content-Type replaces "text/plain" rather than adding a second header.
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
  // ConflictDetail carries the current record and the names of the fields that changed.
  ConflictError error("这条记录已被修改", ConflictDetail{current, {"location", "phone"}});
  auto body = conflict_to_json(error);
  EXPECT_EQ(body["error"], "conflict");
  EXPECT_EQ(body["message"], "这条记录已被修改");
  EXPECT_EQ(body["fields"], nlohmann::json::array({"location", "phone"}));
  EXPECT_EQ(body["current"]["id"], 7);
  EXPECT_EQ(body["current_version"], 4);
  EXPECT_EQ(body["updated_by"], "root");
  EXPECT_EQ(body["updated_at"], "2024-05-06 07:08:09");
  // Exactly seven members: error, message, fields, current, current_version, updated_by and
  // updated_at.
  EXPECT_EQ(body.size(), 7u);
}

TEST(ParseJsonBodyTest, EmptyIsAnObjectAnythingStrictIsAccepted) {
  // Only a truly empty body stands for {}. Whitespace alone, comments and single quotes are all
  // rejected as not legal JSON.
  EXPECT_EQ(parse_json_body(""), nlohmann::json::object());
  // parse_json_body accepts any legal JSON value, arrays included; the object-only rule belongs to
  // JsonBody.
  EXPECT_EQ(parse_json_body("[1]"), nlohmann::json::array({1}));
  for (const char* bad : {"  ", "{", "{/*c*/}", "{'a':1}"}) {
    SCOPED_TRACE(bad);
    expect_app_error([&] { parse_json_body(bad); }, "bad_json", "请求体不是合法 JSON");
  }
}

TEST(JsonBodyTest, ObjectsOnlyAndEachMemberOfItsType) {
  for (const char* body : {"[]", "null", "1", "\"x\"", "true"}) {
    SCOPED_TRACE(body);
    expect_app_error([&] { JsonBody::parse(body); }, "bad_json", "请求体必须是 JSON 对象");
    expect_app_error([&] { JsonBody::parse_nonempty(body); }, "bad_json", "请求体必须是 JSON 对象");
  }
  expect_app_error([&] { JsonBody::parse("{"); }, "bad_json", "请求体不是合法 JSON");
  // parse_nonempty answers "" and even malformed "{" with the must-be-an-object message, not the
  // not-legal-JSON message that parse gives at 488.
  for (const char* body : {"", "{"}) {
    expect_app_error([&] { JsonBody::parse_nonempty(body); }, "bad_json", "请求体必须是 JSON 对象");
  }
  // parse("") gives an empty object, so no member is present.
  EXPECT_FALSE(JsonBody::parse("").has("a"));

  // "big" is INT64_MAX and "over" is INT64_MAX + 1, so the integer reading is tested at both sides
  // of the 64-bit boundary.
  const JsonBody body = JsonBody::parse(
      R"({"name":"水泵","n":-7,"big":9223372036854775807,"over":9223372036854775808,"half":1.5,"whole":2.0,)"
      R"("null":null,"list":[],"object":{},"yes":true,"digits":"12"})");
  EXPECT_EQ(body.text("name"), "水泵");
  EXPECT_EQ(body.text("absent"), "");
  EXPECT_EQ(body.text("absent", "默认"), "默认");
  EXPECT_EQ(body.integer("n"), -7);
  EXPECT_EQ(body.integer("big"), INT64_MAX);
  EXPECT_EQ(body.integer("absent", 3), 3);
  // A member holding null counts as present, yet neither text nor integer accepts it.
  EXPECT_TRUE(body.has("null"));
  for (const char* member : {"n", "null", "list", "object", "yes"}) {
    expect_app_error([&] { body.text(member); }, "bad_json", std::string("字段 ") + member + " 必须是文本");
  }
  // integer() accepts only whole numbers that fit in int64. It rejects 2.0, a string of digits and
  // the value one past INT64_MAX.
  for (const char* member : {"over", "half", "whole", "null", "list", "object", "yes", "digits"}) {
    expect_app_error([&] { body.integer(member); }, "bad_json", std::string("字段 ") + member + " 必须是整数");
  }
}

TEST(PathNumberTest, DigitsThatFitSixtyFourBits) {
  // Group 1 holds the digits that path_number reads.
  const std::regex pattern(R"(/d/(\d+))");
  struct Case {
    std::string path;
    std::optional<int64_t> expected;
  } cases[] = {
      {"/d/0", 0},
      {"/d/007", 7},
      {"/d/9223372036854775807", INT64_MAX},
      {"/d/9223372036854775808", std::nullopt},
      {"/d/" + std::string(40, '9'), std::nullopt},
      {"/d/" + std::string(40, '0') + "5", 5},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.path = c.path;
    ASSERT_TRUE(std::regex_match(req.path, req.matches, pattern)) << c.path;
    EXPECT_EQ(path_number(req, 1), c.expected) << c.path;
  }
  HttpRequest unmatched;
  // A request with no regex match gives nullopt for group 1.
  EXPECT_EQ(path_number(unmatched, 1), std::nullopt);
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
    // params keeps the values in insertion order, and query_int reads the first of them, as the
    // {"5", "6"} case shows.
    for (const auto& v : c.values) req.params.emplace("n", v);
    EXPECT_EQ(query_int(req, "n", -1), c.expected) << (c.values.empty() ? "(absent)" : c.values[0]);
  }
}

TEST(ReadFileBytesTest, MissingFileOrFolderIsEmptyAndBytesAreExact) {
  norvane::testing::TempDir dir;
  EXPECT_EQ(read_file_bytes(dir / "missing"), "");
  EXPECT_EQ(read_file_bytes(dir.path()), "");
  // Five bytes, including CR LF and a NUL. They must come back exactly, with no newline
  // translation and no stop at the NUL.
  std::string bytes("a\r\n\0b", 5);
  norvane::testing::write_file(dir / "f", bytes);
  EXPECT_EQ(read_file_bytes(dir / "f"), bytes);
}

}  // namespace
}  // namespace norvane
