// The "sid" cookie, the request's session and the local sign-in.
#include "server/sessions.h"

#include <cstddef>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/http_status.h"
#include "core/sha256.h"
#include "ledger/user_json.h"
#include "ledger/user_service.h"
#include "server/gate.h"
#include "server/http_util.h"
#include "server/server_state.h"

namespace norvane {

namespace {

// 64 bits of the hash's digest: enough to tell a changed password, too short
// to stand for the hash.
constexpr std::size_t kFingerprintLength = 16;
constexpr char kCookieBlanks[] = " \t\n\v\f\r";

// The token of the request's live session when it belongs to `account` as
// it is now (same password), refreshed by the look-up; "" otherwise.
std::string reusable_token(SessionStore& sessions, const HttpRequest& req, const User& account) {
  auto session = find_session(sessions, req);
  if (!session || session->user != account.user_name ||
      !session->accepts(password_fingerprint(account.password_hash))) {
    return {};
  }
  return get_cookie(req, kSessionCookieName);
}

}  // namespace

std::string password_fingerprint(const std::string& password_hash) {
  return sha256_hex(password_hash).substr(0, kFingerprintLength);
}

std::string create_session(SessionStore& sessions, const User& account) {
  return sessions.create(account.user_name, password_fingerprint(account.password_hash));
}

std::optional<Session> find_session(SessionStore& sessions, const HttpRequest& req) {
  const std::string token = get_cookie(req, kSessionCookieName);
  if (token.empty()) return std::nullopt;
  return sessions.find(token);
}

std::optional<User> session_account(SessionStore& sessions, const HttpRequest& req, const AccountReader& read_account) {
  const std::string token = get_cookie(req, kSessionCookieName);
  if (token.empty()) return std::nullopt;
  const std::optional<Session> found = sessions.find(token);
  if (!found) return std::nullopt;
  User account = read_account(found->user);
  const std::string fingerprint = password_fingerprint(account.password_hash);
  if (!found->accepts(fingerprint) && !sessions.accepts(token, fingerprint)) return std::nullopt;
  return account;
}

std::string get_cookie(const HttpRequest& req, const std::string& name) {
  const std::string header = req.get_header_value("Cookie");
  const std::string prefix = name + "=";
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    std::string piece = header.substr(start, end - start);
    std::size_t first = piece.find_first_not_of(kCookieBlanks);
    piece.erase(0, first == std::string::npos ? piece.size() : first);
    if (piece.compare(0, prefix.size(), prefix) == 0) return piece.substr(prefix.size());
    start = end + 1;
  }
  return {};
}

void set_session_cookie(HttpResponse& res, const std::string& token) {
  res.set_header("Set-Cookie", std::string(kSessionCookieName) + "=" + token +
                                   "; Path=/; HttpOnly; SameSite=Lax; Max-Age=" + std::to_string(kSessionIdleSeconds));
}

void clear_session_cookie(HttpResponse& res) {
  std::string cookie(kSessionCookieName);
  cookie += "=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0";
  res.set_header("Set-Cookie", cookie);
}

void handle_local_session(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  std::string token = JsonBody::parse(req.body).text("token");
  if (token.empty() || token != state.config.local_token) throw AppError(err::kInvalidCredentials, "本地会话令牌无效");
  std::string name = state.user_service->local_user();
  if (name.empty()) throw AppError(err::kNoUser, "没有可用账号，请执行 --set-password <用户名>");
  User account = state.user_service->get(name);
  // Every page load signs in again: a page that still holds a live session
  // of the local account keeps it, so reloads add no sessions.
  std::string session_token = reusable_token(state.sessions, req, account);
  if (session_token.empty()) session_token = create_session(state.sessions, account);
  set_session_cookie(res, session_token);
  send_json(res, nlohmann::json{{"user", user_to_json(account)}}, kStatusOk);
}

}  // namespace norvane
