// The request gate and the server-wide hooks of every answer.
#include "server/gate.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/http_status.h"
#include "core/text.h"
#include "ledger/user.h"
#include "server/http_util.h"
#include "server/server_state.h"
#include "server/sessions.h"

namespace norvane {

namespace {

using HandlerResponse = HttpServer::HandlerResponse;

constexpr char kHtmlType[] = "text/html";

constexpr std::string_view kApiPrefix = "/api/";
constexpr char kRequestHeader[] = "X-Requested-With";
constexpr char kRequestHeaderValue[] = "Norvane";
constexpr std::string_view kMappedIpv4Prefix = "::ffff:";

constexpr int kIpv4Fields = 4;
constexpr int kIpv4FieldMax = 255;
constexpr int kLoopbackFirstField = 127;
constexpr int kPrivateA = 10;
constexpr int kPrivateB = 172;
constexpr int kPrivateBSecondLow = 16;
constexpr int kPrivateBSecondHigh = 31;
constexpr int kPrivateC = 192;
constexpr int kPrivateCSecond = 168;

// The page reads the API with GET only; every other method, a HEAD
// included, must carry the request header, which a page of another site
// cannot send without a preflight this server never allows.
bool is_exempt_from_request_header(const std::string& method) { return method == "GET"; }

// The access of the matched route; a request whose path no route matches is
// refused under "/api/" as any signed-in route would be, so that the API
// shows its shape to nobody else, and elsewhere left to the not-found
// answer.
Access access_of(const HttpRequest& req) {
  if (req.access) return *req.access;
  return req.path.starts_with(kApiPrefix) ? Access::kSignedIn : Access::kPublic;
}

HandlerResponse refuse(const HttpRequest& req, HttpResponse& res, const ErrorCode& code, const std::string& message) {
  send_json(res, error_json(code, message), code.status);
  close_if_body_unread(req, res);
  return HandlerResponse::Handled;
}

// The four fields of a dotted IPv4 text, or nothing when it is not one.
std::optional<std::array<int, kIpv4Fields>> ipv4_fields(const std::string& text) {
  std::array<int, kIpv4Fields> fields{};
  int field = 0;
  int digits = 0;
  int value = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0 || field == kIpv4Fields - 1) return std::nullopt;
      fields[field++] = value;
      digits = 0;
      value = 0;
    } else if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      ++digits;
      if (value > kIpv4FieldMax) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || field != kIpv4Fields - 1) return std::nullopt;
  fields[field] = value;
  return fields;
}

HandlerResponse run_gate(ServerState& state, HttpRequest& req, HttpResponse& res) {
  const std::string host = req.get_header_value("Host");
  if (!is_allowed_host(state, host)) {
    return refuse(req, res, err::kBadHost, "Host 头不在允许列表内（防 DNS rebinding）：" + host);
  }
  if (state.config.network_mode) {
    const std::string source = unmap_ipv4_address(req.remote_addr);
    if (!is_loopback_source(source) && !is_private_ipv4(source)) {
      return refuse(req, res, err::kForbiddenSource,
                    "网络版只接受本机与内网（10/172.16–31/192.168）来源，当前来源 IP：" + req.remote_addr);
    }
  }
  const Access access = access_of(req);
  if (access == Access::kPublic) return HandlerResponse::Unhandled;
  // Also on the sign-in paths: a page of another site could otherwise post
  // sign-ins here (guessing passwords, locking accounts) or sign the browser
  // in as someone else. The custom header makes such a post a preflighted
  // request that this server never allows.
  if (!is_exempt_from_request_header(req.method) && req.get_header_value(kRequestHeader) != kRequestHeaderValue) {
    return refuse(req, res, err::kCsrf, "缺少 X-Requested-With: Norvane");
  }
  if (access == Access::kSignIn) return HandlerResponse::Unhandled;
  if (access == Access::kLocalSignIn) {
    if (!is_loopback_address(req.remote_addr)) return refuse(req, res, err::kForbidden, "本地会话只能从本机建立");
    return HandlerResponse::Unhandled;
  }

  std::optional<User> found;
  try {
    found = session_account(state.sessions, req,
                            [&state](const std::string& user_name) { return state.user_service->get(user_name); });
  } catch (const AppError& e) {
    // Only a missing account signs the browser out; a busy database answers
    // through the exception hook.
    if (!e.is(err::kNotFound)) throw;
    return refuse(req, res, err::kUnauthorized, "账号不存在");
  }
  if (!found) return refuse(req, res, err::kUnauthorized, kNoSessionMessage);
  User account = std::move(*found);
  if (access != Access::kForcedChangeOpen && account.must_change_password) {
    return refuse(req, res, err::kMustChangePassword, "首次登录必须修改密码");
  }
  if (access == Access::kAdmin && account.role != kRoleAdmin) {
    return refuse(req, res, err::kForbidden, "需要管理员权限");
  }
  req.caller = std::move(account);
  return HandlerResponse::Unhandled;
}

}  // namespace

HandlerResponse check_request(ServerState& state, HttpRequest& req, HttpResponse& res) {
  try {
    return run_gate(state, req, res);
  } catch (...) {
    exception_to_json(req, res, std::current_exception());
    close_if_body_unread(req, res);
    return HandlerResponse::Handled;
  }
}

const User& caller_of(const HttpRequest& req) {
  if (!req.caller) throw AppError(err::kUnauthorized, kNoSessionMessage);
  return *req.caller;
}

User require_user(ServerState& state, const HttpRequest& req) {
  const User& caller = caller_of(req);
  try {
    return state.user_service->get(caller.user_name);
  } catch (const AppError& e) {
    if (!e.is(err::kNotFound)) throw;
    throw AppError(err::kUnauthorized, "账号已不存在，请重新登录");
  }
}

User require_admin(ServerState& state, const HttpRequest& req) {
  User account = require_user(state, req);
  if (account.role != kRoleAdmin) throw AppError(err::kForbidden, "需要管理员权限");
  return account;
}

bool is_allowed_host(const ServerState& state, const std::string& host_header) {
  if (host_header.empty()) return false;
  std::string host = to_lower_ascii(host_header);
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close != std::string::npos) host = host.substr(1, close - 1);
  } else {
    auto colon = host.find(':');
    if (colon != std::string::npos) host.erase(colon);
  }
  if (host == "127.0.0.1" || host == "localhost" || host == "::1") return true;
  if (!state.config.network_mode) return false;
  if (!state.config.bind_host.empty() && host == to_lower_ascii(state.config.bind_host)) return true;
  if (!state.config.computer_name.empty() && host == to_lower_ascii(state.config.computer_name)) return true;
  for (const auto& allowed : state.config.allowed_hosts) {
    if (host == to_lower_ascii(allowed)) return true;
  }
  return false;
}

bool is_loopback_address(const std::string& address) {
  return address == "127.0.0.1" || address == "::1" || address == "::ffff:127.0.0.1";
}

bool is_loopback_source(const std::string& address) {
  if (address == "::1") return true;
  const auto fields = ipv4_fields(unmap_ipv4_address(address));
  return fields && (*fields)[0] == kLoopbackFirstField;
}

bool is_private_ipv4(const std::string& address) {
  auto fields = ipv4_fields(address);
  if (!fields) return false;
  const auto& f = *fields;
  return f[0] == kPrivateA || (f[0] == kPrivateB && f[1] >= kPrivateBSecondLow && f[1] <= kPrivateBSecondHigh) ||
         (f[0] == kPrivateC && f[1] == kPrivateCSecond);
}

std::string unmap_ipv4_address(const std::string& address) {
  if (address.size() <= kMappedIpv4Prefix.size() ||
      to_lower_ascii(address.substr(0, kMappedIpv4Prefix.size())) != kMappedIpv4Prefix) {
    return address;
  }
  std::string tail = address.substr(kMappedIpv4Prefix.size());
  return ipv4_fields(tail) ? tail : address;
}

void add_security_headers(const HttpRequest&, HttpResponse& res) {
  try {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    if (res.get_header_value("Content-Type").compare(0, sizeof kHtmlType - 1, kHtmlType) == 0) {
      res.set_header("Content-Security-Policy", kContentSecurityPolicy);
      res.set_header("X-Frame-Options", "DENY");
    }
  } catch (...) {
    // Only a failed allocation gets here; the answer goes out as it is.
  }
}

void not_found_to_json(const HttpRequest&, HttpResponse& res) {
  try {
    if (res.status == kStatusNotFound && res.body.empty()) {
      send_json(res, error_json(err::kNotFound, "接口不存在"), err::kNotFound.status);
    }
  } catch (...) {
    // As above: the bare 404 goes out.
  }
}

}  // namespace norvane
