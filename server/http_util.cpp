// The error-code table, the JSON senders, the exception hook, the request
// helpers and the body framing rules of the HTTP service.
#include "server/http_util.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <utility>

#include "core/text.h"
#include "ledger/device_json.h"
#include "platform/platform.h"

namespace norvane {

namespace {

constexpr char kJsonContentType[] = "application/json; charset=utf-8";
constexpr int kStatusLengthRequired = 411;
constexpr int kStatusPayloadTooLarge = 413;

struct StatusRow {
  int status;
  std::initializer_list<const char*> codes;
};

// Methods whose body the library reads (it waits for one even without a
// Content-Length).
bool method_reads_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

// Makes the library close the connection after the answer set in `res`.
// A hook cannot close a connection directly; the library closes one whose
// response body failed to write, so the body goes out through a provider
// that writes all of it and then reports failure. The request's Connection
// header makes the library announce the close.
void close_after_answer(const httplib::Request& req, httplib::Response& res) {
  auto& headers = const_cast<httplib::Request&>(req).headers;
  headers.erase("Connection");
  headers.emplace("Connection", "close");
  auto body = std::make_shared<const std::string>(std::move(res.body));
  res.body.clear();
  std::string content_type = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");
  res.set_content_provider(body->size(), content_type,
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             sink.write(body->data() + offset, length);
                             return false;
                           });
}

void send_json_and_close(const httplib::Request& req, httplib::Response& res, const nlohmann::json& value,
                         int status) {
  send_json(res, value, status);
  close_after_answer(req, res);
}

}  // namespace

const std::map<std::string, int>& error_status_table() {
  static const std::map<std::string, int> table = [] {
    const StatusRow rows[] = {
        {400,
         {"bad_request", "bad_version", "invalid_path", "invalid_device", "invalid_user", "weak_password",
          "bad_field", "bad_json", "bad_header", "bad_xlsx", "bad_backup", "backup_invalid",
          "old_password_required", "bad_logo", "logo_too_large", "bad_company_name", "logo_write",
          "endpoint_not_allowed", "no_update", "not_in_manifest", "update_package_missing",
          "install_package_invalid"}},
        {401, {"invalid_credentials", "unauthorized"}},
        {403, {"forbidden", "must_change_password", "update_disabled"}},
        {404, {"not_found"}},
        {409, {"duplicate", "last_admin", "self_delete", "no_user", "legacy_db", "update_busy", "install_busy"}},
        {423, {"locked"}},
        {429, {"too_many_requests"}},
        {500,
         {"install_failed", "backup_failed", "io_error", "db_error", "db_exec", "db_unexpected_row",
          "password_hash", "xlsx_write_failed"}},
        {501, {"install_unsupported"}},
        {502, {"manifest_invalid", "download_failed", "checksum_mismatch"}},
    };
    std::map<std::string, int> m;
    for (const auto& row : rows) {
      for (const char* code : row.codes) m.emplace(code, row.status);
    }
    return m;
  }();
  return table;
}

int http_status_for(const AppError& error) {
  const auto& table = error_status_table();
  auto it = table.find(error.code);
  return it == table.end() ? 500 : it->second;
}

void exception_to_json(const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
  try {
    try {
      if (error) std::rethrow_exception(error);
      send_json(res, error_json("internal", "未知错误"), 500);
    } catch (const AppError& e) {
      send_json(res, error_json(e.code, e.what()), http_status_for(e));
    } catch (const std::exception& e) {
      send_json(res, error_json("internal", e.what()), 500);
    } catch (...) {
      send_json(res, error_json("internal", "未知错误"), 500);
    }
  } catch (...) {
    // Only a failed allocation gets here; the library must not see it, or
    // the worker thread ends the process.
    res.status = 500;
  }
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json error_json(const std::string& code, const std::string& message) {
  return nlohmann::json{{"error", code}, {"message", message}};
}

void send_json(httplib::Response& res, const nlohmann::json& value, int status) {
  set_json_body(res, json_text(value), status);
}

void set_json_body(httplib::Response& res, const std::string& body, int status) {
  // A handler that threw may have set a type already; one of each header.
  res.headers.erase("Content-Type");
  res.headers.erase("Cache-Control");
  res.status = status;
  res.set_header("Content-Type", kJsonContentType);
  res.set_header("Cache-Control", "no-store");
  res.body = body;
}

void send_static_text(httplib::Response& res, const std::string& body, const char* content_type) {
  res.status = 200;
  res.set_header("Content-Type", content_type);
  res.set_header("Cache-Control", "no-store");
  res.body = body;
}

nlohmann::json conflict_to_json(const ConflictError& error) {
  return nlohmann::json{
      {"error", "conflict"},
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
  try {
    return nlohmann::json::parse(body, nullptr, true, false);
  } catch (const nlohmann::json::exception&) {
    throw AppError("bad_json", "请求体不是合法 JSON");
  }
}

int query_int(const httplib::Request& req, const char* name, int fallback) {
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

std::string trim_blanks(const std::string& text) {
  constexpr char kBlanks[] = " \t\r\n";
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool enforce_body_framing(const httplib::Request& req, httplib::Response& res) {
  if (req.has_header("Transfer-Encoding")) {
    send_json_and_close(req, res,
                        error_json("length_required", "请求体必须带 Content-Length，不接受 Transfer-Encoding"),
                        kStatusLengthRequired);
    return true;
  }
  if (req.has_header("Content-Encoding") &&
      to_lower_ascii(trim_blanks(req.get_header_value("Content-Encoding"))) != "identity") {
    send_json_and_close(req, res, error_json("unsupported_encoding", "请求体不接受压缩（Content-Encoding）"),
                        kStatusPayloadTooLarge);
    return true;
  }
  // The request object is the library's own, not yet routed; changing its
  // headers here is how the body is read (or not) as described above.
  auto& headers = const_cast<httplib::Request&>(req).headers;
  headers.erase("Content-Type");
  if (method_reads_body(req.method) && !req.has_header("Content-Length")) {
    headers.emplace("Content-Length", "0");
  }
  return false;
}

void close_if_body_unread(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value<uint64_t>("Content-Length") > 0) close_after_answer(req, res);
}

}  // namespace norvane
