// How the HTTP service answers, and the small request helpers every handler
// shares.
//
// A handler either sends a JSON value with send_json or throws. Expected
// failures are AppError values; the exception hook exception_to_json turns
// them into the JSON error body {"error": code, "message": text} with the
// status of the code's row in the one table of codes (core/error_codes.h),
// any other exception into 500 "internal" "服务器内部错误": the text
// of such an exception (a library's, in English) never reaches an answer; it
// goes to standard error as a warning line naming the request. No handler
// writes an error body for an expected failure itself; the one exception is
// the version conflict of a device change, whose 409 body conflict_to_json
// builds.
//
// Every JSON answer is compact UTF-8 with its keys in sorted order and the
// headers Content-Type "application/json; charset=utf-8" and Cache-Control
// "no-store". Text that is not valid UTF-8 (a request's own bytes echoed in a
// message, say) is written with U+FFFD in place of the bad bytes, so that
// building an answer never fails on it.
//
// Nothing here keeps state apart from the status map, which is built once
// from core/error_codes.h under the thread-safe initialisation of a
// function-local static; every function may run on any worker thread at the
// same time, and the exception hook never throws.
#ifndef NORVANE_SERVER_HTTP_UTIL_H_
#define NORVANE_SERVER_HTTP_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/http_server.h"
#include "server/http_types.h"
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "ledger/device.h"

namespace norvane {

// The largest request body the server reads: 8 MiB (the workbook import).
inline constexpr std::size_t kMaxRequestBodyBytes = kMaxBodyBytes;
// The largest body of every other route: a JSON request is small.
inline constexpr std::size_t kMaxJsonBodyBytes = 64 * 1024;

// Every code of core/error_codes.h by its wire text, with its status: a
// view of that one table, built from it on first use.
const std::map<std::string, int>& error_status_table();
// The status of the error's code in error_status_table(); 500 for a code
// the table does not hold.
int http_status_for(const AppError& error);

// The exception hook: answers the pending exception with its status and the
// JSON error body; for anything but an AppError also writes
// "警告：处理请求 <method> <path> 时出错：<text>" to standard error. Never
// throws.
void exception_to_json(const HttpRequest& req, HttpResponse& res, std::exception_ptr error);

// The compact serialisation of every JSON answer (invalid UTF-8 replaced).
std::string json_text(const nlohmann::json& value);
// The error body {"error": code, "message": message}.
nlohmann::json error_json(const ErrorCode& code, const std::string& message);
// The same for the wire text of a code that an AppError carries.
nlohmann::json error_json(std::string_view code, const std::string& message);

void send_json(HttpResponse& res, const nlohmann::json& value, int status);
void set_json_body(HttpResponse& res, const std::string& body, int status);
// A 200 answer of fixed text, never cached; the second form shares the
// bytes instead of copying them (HttpResponse::shared_body).
void send_static_text(HttpResponse& res, const std::string& body, const char* content_type);
void send_static_text(HttpResponse& res, std::shared_ptr<const std::string> body, const char* content_type);

// The 409 body of a stale device change: "error", "message", "fields",
// "current", "current_version", "updated_by", "updated_at".
nlohmann::json conflict_to_json(const ConflictError& error);

// The request body as JSON; an empty body is {}. Throws AppError "bad_json"
// "请求体不是合法 JSON" for anything the strict parser refuses. The result
// need not be an object.
nlohmann::json parse_json_body(const std::string& body);

// A request's JSON body, read member by member with a fixed type. Every
// route that takes a JSON body reads it through this, so that malformed
// input is refused in one way: a body that is not a JSON object, or a member
// of another type than the route reads (null included), throws AppError
// "bad_json" with a message that names the member ("字段 dev_name 必须是
// 文本", "字段 size 必须是整数"), never the JSON library's own text. An
// absent member gives the fallback.
class JsonBody {
 public:
  // The body as parse_json_body reads it (empty is {}, malformed JSON is
  // "请求体不是合法 JSON"); any value but an object "请求体必须是 JSON 对象".
  static JsonBody parse(const std::string& body);
  // For the routes whose body may not be empty: an empty or malformed body
  // and any value but an object are all "请求体必须是 JSON 对象".
  static JsonBody parse_nonempty(const std::string& body);

  bool has(const char* name) const;
  // A string member.
  std::string text(const char* name, const std::string& fallback = std::string()) const;
  // An integer member that fits 64 bits with a sign (1.0, 1e3 and 2^63 are
  // not).
  int64_t integer(const char* name, int64_t fallback = 0) const;

 private:
  explicit JsonBody(nlohmann::json object) : object_(std::move(object)) {}
  // The member, or nullptr when it is absent.
  const nlohmann::json* member(const char* name) const;

  nlohmann::json object_;
};

// The path group `group` of a route whose pattern admits digits only, as a
// number; nothing when it does not fit 64 bits with a sign.
std::optional<int64_t> path_number(const HttpRequest& req, std::size_t group);

// The first value of a query parameter read like std::stoi (leading blanks,
// a sign, the leading digits; the rest ignored), or `fallback` when it is
// absent, has no digits or lies outside int.
int query_int(const HttpRequest& req, const char* name, int fallback);

// Every byte of a file; "" when it cannot be opened or read (a folder).
std::string read_file_bytes(const std::filesystem::path& file);

// The framing rules of request bodies, applied before routing, before any
// byte of the body is read:
//   - a request with Transfer-Encoding answers 411 "length_required", one
//     with a Content-Encoding other than identity 413 "unsupported_encoding",
//     one whose Content-Length exceeds the matched route's limit (64 KiB for
//     a JSON body, more for the uploads, never more than 8 MiB) 413
//     "payload_too_large" "请求体超过 " + the limit ("8 MiB", "64 KiB"); each
//     with the JSON error body, after which the connection is closed (its
//     unread body must not be taken for the next request);
//   - a POST, PUT, PATCH or DELETE without Content-Length gets
//     "Content-Length: 0", so its body is empty at once;
//   - the request's Content-Type is removed: no handler examines it, and
//     uploads are the raw body.
// Returns true when it has answered the request.
bool enforce_body_framing(const HttpRequest& req, HttpResponse& res);

// For a hook that has answered before routing: the request's body is unread
// then. When the request carries one, the answer already set in `res` goes
// out and the connection is closed after it.
void close_if_body_unread(const HttpRequest& req, HttpResponse& res);

}  // namespace norvane

#endif  // NORVANE_SERVER_HTTP_UTIL_H_
