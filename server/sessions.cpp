// Session tokens, the session table and sessions.json, and the local
// sign-in.
//
// The table and the file hold only SHA-256 digests of the tokens: the cookie
// is the one place a token travels in the clear. The file is a compact JSON
// array of {"created_seq", "last_seen", "password_fingerprint",
// "token_sha256", "user"} in ascending key order; a member of another type or
// a missing one drops that element at load, since only save_sessions ever
// writes the file, except "created_seq": files written before it was kept
// lack it, and their sessions load as older than any made since. Readers
// that predate it pass it over.
#include "server/sessions.h"

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json_file.h"
#include "core/sha256.h"
#include "ledger/user_json.h"
#include "platform/platform.h"
#include "server/gate.h"
#include "server/http_util.h"
#include "server/server_state.h"

namespace norvane {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr unsigned char kLowNibble = 0x0F;
// 64 bits of the hash's digest: enough to tell a changed password, too short
// to stand for the hash.
constexpr std::size_t kFingerprintLength = 16;
constexpr char kCookieBlanks[] = " \t\n\v\f\r";
constexpr int kStatusOk = 200;

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

bool is_live(const Session& session, int64_t now) { return now - session.last_seen <= kSessionIdleSeconds; }

// The creation order a new session gets: above every one in the table, so
// it holds across sign-outs and a restart (the loaded sessions keep theirs).
// The caller holds sessions_mutex.
int64_t next_created_seq(const ServerState& state) {
  int64_t highest = 0;
  for (const auto& item : state.sessions) highest = std::max(highest, item.second.created_seq);
  return highest + 1;
}

// Drops the stale sessions, then the oldest ones of `user` by creation order
// beyond kMaxSessionsPerAccount; the caller holds sessions_mutex. Sessions
// of an older file share the order 0: among them the least recently used
// goes first, then the lower key, so the choice never rests on chance.
void prune_sessions(ServerState& state, const std::string& user, int64_t now) {
  std::erase_if(state.sessions, [&](const auto& item) { return !is_live(item.second, now); });
  std::vector<std::map<std::string, Session>::iterator> own;
  for (auto it = state.sessions.begin(); it != state.sessions.end(); ++it) {
    if (it->second.user == user) own.push_back(it);
  }
  if (own.size() <= kMaxSessionsPerAccount) return;
  const std::size_t excess = own.size() - kMaxSessionsPerAccount;
  std::nth_element(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(excess), own.end(),
                   [](const auto& a, const auto& b) {
                     return std::tie(a->second.created_seq, a->second.last_seen, a->first) <
                            std::tie(b->second.created_seq, b->second.last_seen, b->first);
                   });
  for (std::size_t i = 0; i < excess; ++i) state.sessions.erase(own[i]);
}

// The token of the request's live session when it belongs to `account` as
// it is now (same password), refreshed by the look-up; "" otherwise.
std::string reusable_token(ServerState& state, const HttpRequest& req, const User& account) {
  auto session = find_session(state, req);
  if (!session || session->user != account.user_name ||
      session->password_fingerprint != password_fingerprint(account.password_hash)) {
    return {};
  }
  return get_cookie(req, kSessionCookieName);
}

}  // namespace

std::string random_hex_token() {
  std::string token;
  token.reserve(kTokenLength);
  for (std::size_t i = 0; i < kTokenLength; ++i) {
    unsigned char draw = 0;
    platform::random_bytes(&draw, sizeof draw);
    token.push_back(kHexDigits[draw & kLowNibble]);
  }
  return token;
}

std::string session_key(const std::string& token) { return sha256_hex(token); }

std::string password_fingerprint(const std::string& password_hash) {
  return sha256_hex(password_hash).substr(0, kFingerprintLength);
}

std::string create_session(ServerState& state, const User& account) {
  std::string token = random_hex_token();
  Session session{account.user_name, now_seconds(), password_fingerprint(account.password_hash)};
  const int64_t now = session.last_seen;
  std::lock_guard<std::mutex> lock(state.sessions_mutex);
  session.created_seq = next_created_seq(state);
  state.sessions[session_key(token)] = std::move(session);
  prune_sessions(state, account.user_name, now);
  save_sessions(state);
  return token;
}

std::optional<Session> find_session(ServerState& state, const HttpRequest& req) {
  std::string token = get_cookie(req, kSessionCookieName);
  if (token.empty()) return std::nullopt;
  std::string key = session_key(token);
  int64_t now = now_seconds();
  std::lock_guard<std::mutex> lock(state.sessions_mutex);
  auto it = state.sessions.find(key);
  if (it == state.sessions.end()) return std::nullopt;
  if (!is_live(it->second, now)) {
    state.sessions.erase(it);
    return std::nullopt;
  }
  it->second.last_seen = now;
  return it->second;
}

std::string session_user(ServerState& state, const HttpRequest& req) {
  auto session = find_session(state, req);
  if (!session) throw AppError("unauthorized", kNoSessionMessage);
  return session->user;
}

User require_user(ServerState& state, const HttpRequest& req) {
  auto session = find_session(state, req);
  if (!session) throw AppError("unauthorized", kNoSessionMessage);
  User account;
  try {
    account = state.user_service->get(session->user);
  } catch (const AppError& e) {
    if (e.code == "not_found") throw AppError("unauthorized", "账号已不存在，请重新登录");
    throw;
  }
  // A password set since the sign-in (by the console, a restore) ends the
  // session's rights; the entry itself goes when it is revoked or stale.
  if (password_fingerprint(account.password_hash) != session->password_fingerprint) {
    throw AppError("unauthorized", kNoSessionMessage);
  }
  return account;
}

User require_admin(ServerState& state, const HttpRequest& req) {
  User account = require_user(state, req);
  if (account.role != kRoleAdmin) throw AppError("forbidden", "需要管理员权限");
  return account;
}

void revoke_user_sessions(ServerState& state, const std::string& user_name, const std::string& keep_token) {
  std::string keep_key = keep_token.empty() ? std::string() : session_key(keep_token);
  std::lock_guard<std::mutex> lock(state.sessions_mutex);
  bool removed = false;
  for (auto it = state.sessions.begin(); it != state.sessions.end();) {
    if (it->second.user == user_name && it->first != keep_key) {
      it = state.sessions.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) save_sessions(state);
}

void refresh_session_fingerprint(ServerState& state, const std::string& token, const std::string& fingerprint) {
  if (token.empty()) return;
  std::string key = session_key(token);
  std::lock_guard<std::mutex> lock(state.sessions_mutex);
  auto it = state.sessions.find(key);
  if (it == state.sessions.end()) return;
  it->second.password_fingerprint = fingerprint;
  save_sessions(state);
}

void end_session(ServerState& state, const std::string& token) {
  std::string key = session_key(token);
  std::lock_guard<std::mutex> lock(state.sessions_mutex);
  state.sessions.erase(key);
  save_sessions(state);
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
  res.set_header("Set-Cookie", std::string(kSessionCookieName) + "=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
}

void end_all_sessions(ServerState& state) {
  std::lock_guard<std::mutex> lock(state.sessions_mutex);
  state.sessions.clear();
  save_sessions(state);
}

void save_sessions(ServerState& state) {
  int64_t now = now_seconds();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [key, session] : state.sessions) {
    if (!is_live(session, now)) continue;
    list.push_back({{"created_seq", session.created_seq},
                    {"last_seen", session.last_seen},
                    {"password_fingerprint", session.password_fingerprint},
                    {"token_sha256", key},
                    {"user", session.user}});
  }
  // Unreported on purpose: the sessions in memory are valid either way.
  write_file_atomic(state.data_dir / kSessionsFileName, json_text(list), nullptr);
}

void load_sessions(ServerState& state) {
  std::string text = read_file_bytes(state.data_dir / kSessionsFileName);
  nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  if (!list.is_array()) return;
  int64_t now = now_seconds();
  std::lock_guard<std::mutex> lock(state.sessions_mutex);
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    auto key = item.find("token_sha256");
    auto user = item.find("user");
    auto last_seen = item.find("last_seen");
    auto fingerprint = item.find("password_fingerprint");
    if (key == item.end() || !key->is_string() || user == item.end() || !user->is_string() || last_seen == item.end() ||
        !last_seen->is_number_integer() || fingerprint == item.end() || !fingerprint->is_string()) {
      continue;
    }
    Session session{user->get<std::string>(), last_seen->get<int64_t>(), fingerprint->get<std::string>()};
    auto created_seq = item.find("created_seq");
    if (created_seq != item.end()) {
      if (!created_seq->is_number_integer() || created_seq->get<int64_t>() < 0) continue;
      session.created_seq = created_seq->get<int64_t>();
    }
    std::string token_key = key->get<std::string>();
    if (token_key.empty() || session.user.empty() || session.last_seen <= 0 || session.password_fingerprint.empty() ||
        !is_live(session, now)) {
      continue;
    }
    state.sessions[token_key] = std::move(session);
  }
}

void handle_local_session(ServerState& state, const HttpRequest& req, HttpResponse& res) {
  if (!is_loopback_address(req.remote_addr)) throw AppError("forbidden", "本地会话只能从本机建立");
  std::string token = JsonBody::parse(req.body).text("token");
  if (token.empty() || token != state.local_token) throw AppError("invalid_credentials", "本地会话令牌无效");
  std::string name = state.user_service->local_user();
  if (name.empty()) throw AppError("no_user", "没有可用账号，请执行 --set-password <用户名>");
  User account = state.user_service->get(name);
  // Every page load signs in again: a page that still holds a live session
  // of the local account keeps it, so reloads add no sessions.
  std::string session_token = reusable_token(state, req, account);
  if (session_token.empty()) session_token = create_session(state, account);
  set_session_cookie(res, session_token);
  send_json(res, nlohmann::json{{"user", user_to_json(account)}}, kStatusOk);
}

}  // namespace norvane
