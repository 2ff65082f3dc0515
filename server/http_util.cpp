// The JSON senders, the exception hook, the request helpers and the body
// framing rules of the HTTP service.
#include "server/http_util.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <charconv>
#include <iostream>
#include <limits>
#include <system_error>

#include "core/http_status.h"
#include "core/text.h"
#include "ledger/device_json.h"
#include "platform/platform.h"

namespace norvane {

namespace {

constexpr char kJsonContentType[] = "application/json; charset=utf-8";
constexpr char kInternalErrorMessage[] = "服务器内部错误";
constexpr char kNotAnObjectMessage[] = "请求体必须是 JSON 对象";

// Methods whose body a request may carry without saying so.
bool method_reads_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

// The error body with the status of the code's row, and the connection
// closed after it.
void refuse_and_close(HttpResponse& res, const ErrorCode& code, const std::string& message) {
  send_json(res, error_json(code, message), code.status);
  res.close_connection = true;
}

// "8 MiB", "64 KiB": the size in the largest whole unit.
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = kKiB * kKiB;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " 字节";
}

// The detail of an unexpected failure, for whoever runs the server; the
// answer carries none of it.
void report_internal_error(const HttpRequest& req, const char* what) {
  std::string line = "警告：处理请求 " + req.method + " " + req.path + " 时出错：" + what + "\n";
  std::cerr << line << std::flush;
}

[[noreturn]] void throw_wrong_type(const char* name, const char* kind) {
  throw AppError(err::kBadJson, std::string("字段 ") + name + " 必须是" + kind);
}

}  // namespace

const std::map<std::string, int>& error_status_table() {
  static const std::map<std::string, int> table = [] {
    std::map<std::string, int> m;
    for (const ErrorCode& code : err::kAll) m.emplace(code.text, code.status);
    return m;
  }();
  return table;
}

int http_status_for(const AppError& error) {
  const auto& table = error_status_table();
  const auto it = table.find(error.code);
  return it == table.end() ? err::kInternal.status : it->second;
}

void exception_to_json(const HttpRequest& req, HttpResponse& res, std::exception_ptr error) {
  try {
    try {
      if (error) std::rethrow_exception(error);
      send_json(res, error_json(err::kInternal, kInternalErrorMessage), err::kInternal.status);
    } catch (const AppError& e) {
      send_json(res, error_json(e.code, e.what()), http_status_for(e));
    } catch (const std::exception& e) {
      report_internal_error(req, e.what());
      send_json(res, error_json(err::kInternal, kInternalErrorMessage), err::kInternal.status);
    } catch (...) {
      report_internal_error(req, "未知异常");
      send_json(res, error_json(err::kInternal, kInternalErrorMessage), err::kInternal.status);
    }
  } catch (...) {
    // Only a failed allocation gets here; the transport must not see it, or
    // the worker thread ends the process.
    res.status = err::kInternal.status;
  }
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json error_json(std::string_view code, const std::string& message) {
  return nlohmann::json{{"error", code}, {"message", message}};
}

nlohmann::json error_json(const ErrorCode& code, const std::string& message) {
  return error_json(code.text, message);
}

void send_json(HttpResponse& res, const nlohmann::json& value, int status) {
  set_json_body(res, json_text(value), status);
}

void set_json_body(HttpResponse& res, const std::string& body, int status) {
  // A handler that threw may have set a type already; one of each header.
  res.headers.erase("Content-Type");
  res.headers.erase("Cache-Control");
  res.status = status;
  res.set_header("Content-Type", kJsonContentType);
  res.set_header("Cache-Control", "no-store");
  res.body = body;
  res.shared_body.reset();
}

void send_static_text(HttpResponse& res, const std::string& body, const char* content_type) {
  res.status = kStatusOk;
  res.set_header("Content-Type", content_type);
  res.set_header("Cache-Control", "no-store");
  res.body = body;
  res.shared_body.reset();
}

void send_static_text(HttpResponse& res, std::shared_ptr<const std::string> body, const char* content_type) {
  res.status = kStatusOk;
  res.set_header("Content-Type", content_type);
  res.set_header("Cache-Control", "no-store");
  res.body.clear();
  res.shared_body = std::move(body);
}

nlohmann::json conflict_to_json(const ConflictError& error) {
  return nlohmann::json{
      {"error", err::kConflict.text},
      {"message", error.what()},
      {"fields", error.fields},
      {"current", device_to_json(error.current)},
      {"current_version", error.current.version},
      {"updated_by", error.current.updated_by},
      {"updated_at", error.current.updated_at},
  };
}

nlohmann::json parse_json_body(const std::string& body) {
  if (body.empty()) return nlohmann::json::object();
  // The key whose value is being read, so that a string the parser refuses
  // for a lone surrogate (which no stored text can carry) names its field.
  std::string value_key;
  auto track = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    value_key = event == nlohmann::json::parse_event_t::key ? parsed.get<std::string>() : std::string();
    return true;
  };
  try {
    return nlohmann::json::parse(body, track, true, false);
  } catch (const nlohmann::json::parse_error& e) {
    if (!value_key.empty() && std::string_view(e.what()).find("surrogate") != std::string_view::npos) {
      throw AppError(err::kBadJson, "字段 " + value_key + " 含有无法保存的字符（单独的 UTF-16 代理项），请删除后重试");
    }
    throw AppError(err::kBadJson, "请求体不是合法 JSON");
  } catch (const nlohmann::json::exception&) {
    throw AppError(err::kBadJson, "请求体不是合法 JSON");
  }
}

JsonBody JsonBody::parse(const std::string& body) {
  nlohmann::json value = parse_json_body(body);
  if (!value.is_object()) throw AppError(err::kBadJson, kNotAnObjectMessage);
  return JsonBody(std::move(value));
}

JsonBody JsonBody::parse_nonempty(const std::string& body) {
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false, false);
  if (!value.is_object()) throw AppError(err::kBadJson, kNotAnObjectMessage);
  return JsonBody(std::move(value));
}

bool JsonBody::has(const char* name) const { return member(name) != nullptr; }

const nlohmann::json* JsonBody::member(const char* name) const {
  auto it = object_.find(name);
  return it == object_.end() ? nullptr : &*it;
}

std::string JsonBody::text(const char* name, const std::string& fallback) const {
  const nlohmann::json* value = member(name);
  if (!value) return fallback;
  if (!value->is_string()) throw_wrong_type(name, "文本");
  return value->get<std::string>();
}

int64_t JsonBody::integer(const char* name, int64_t fallback) const {
  const nlohmann::json* value = member(name);
  if (!value) return fallback;
  if (value->is_number_unsigned()) {
    const auto n = value->get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw_wrong_type(name, "整数");
    return static_cast<int64_t>(n);
  }
  if (!value->is_number_integer()) throw_wrong_type(name, "整数");
  return value->get<int64_t>();
}

std::optional<int64_t> path_number(const HttpRequest& req, std::size_t group) {
  if (group >= req.matches.size()) return std::nullopt;
  const std::string digits = req.matches[group].str();
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

int query_int(const HttpRequest& req, const char* name, int fallback) {
  std::string value = req.get_param_value(name);
  if (value.empty()) return fallback;
  const char* begin = value.c_str();
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || n < INT_MIN || n > INT_MAX) return fallback;
  return static_cast<int>(n);
}

std::string read_file_bytes(const std::filesystem::path& file) {
  std::string bytes;
  // On Linux a folder opens like a file and fails only when read: both count
  // as a file that cannot be opened.
  auto ec = platform::read_file_chunks(file, [&](const char* data, std::size_t size) { bytes.append(data, size); });
  return ec ? std::string() : bytes;
}

bool enforce_body_framing(const HttpRequest& req, HttpResponse& res) {
  if (req.has_header("Transfer-Encoding")) {
    refuse_and_close(res, err::kLengthRequired, kLengthRequiredMessage);
    return true;
  }
  if (req.has_header("Content-Encoding") &&
      to_lower_ascii(trim_blanks(req.get_header_value("Content-Encoding"))) != "identity") {
    refuse_and_close(res, err::kUnsupportedEncoding, "请求体不接受压缩（Content-Encoding）");
    return true;
  }
  const std::size_t limit = std::min(req.max_body, kMaxRequestBodyBytes);
  if (req.get_header_value<uint64_t>("Content-Length") > limit) {
    refuse_and_close(res, err::kPayloadTooLarge, "请求体超过 " + size_text(limit));
    return true;
  }
  // The request is not yet routed; changing its headers here is how the
  // body is read (or not) as described above.
  auto& headers = const_cast<HttpRequest&>(req).headers;
  headers.erase("Content-Type");
  if (method_reads_body(req.method) && !req.has_header("Content-Length")) {
    headers.emplace("Content-Length", "0");
  }
  return false;
}

void close_if_body_unread(const HttpRequest& req, HttpResponse& res) {
  if (req.get_header_value<uint64_t>("Content-Length") > 0) res.close_connection = true;
}

}  // namespace norvane
