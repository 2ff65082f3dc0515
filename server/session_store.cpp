// Session tokens, the session table and sessions.json.
//
// The table and the file hold only SHA-256 digests of the tokens: the cookie
// is the one place a token travels in the clear. The file is a compact JSON
// array of {"created_seq", "last_seen", "password_fingerprint",
// "token_sha256", "user"} in ascending key order; a member of another type or
// a missing one drops that element at load, since only this store ever
// writes the file, except "created_seq": files written before it was kept
// lack it, and their sessions load as older than any made since. Readers
// that predate it pass it over.
#include "server/session_store.h"

#include <algorithm>
#include <ctime>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_file.h"
#include "core/sha256.h"
#include "core/text.h"
#include "server/http_util.h"

namespace norvane {

namespace {

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

bool is_live(const Session& session, int64_t now) { return now - session.last_seen <= kSessionIdleSeconds; }

// One element of the file, or nothing when it is incomplete, of another
// type or stale.
std::optional<std::pair<std::string, Session>> session_from_json(const nlohmann::json& item, int64_t now) {
  if (!item.is_object()) return std::nullopt;
  auto key = item.find("token_sha256");
  auto user = item.find("user");
  auto last_seen = item.find("last_seen");
  auto fingerprint = item.find("password_fingerprint");
  if (key == item.end() || !key->is_string() || user == item.end() || !user->is_string() || last_seen == item.end() ||
      !last_seen->is_number_integer() || fingerprint == item.end() || !fingerprint->is_string()) {
    return std::nullopt;
  }
  Session session{user->get<std::string>(), last_seen->get<int64_t>(), fingerprint->get<std::string>()};
  auto created_seq = item.find("created_seq");
  if (created_seq != item.end()) {
    if (!created_seq->is_number_integer() || created_seq->get<int64_t>() < 0) return std::nullopt;
    session.created_seq = created_seq->get<int64_t>();
  }
  std::string token_key = key->get<std::string>();
  if (token_key.empty() || session.user.empty() || session.last_seen <= 0 || session.password_fingerprint.empty() ||
      !is_live(session, now)) {
    return std::nullopt;
  }
  return std::pair{std::move(token_key), std::move(session)};
}

}  // namespace

bool Session::accepts(const std::string& fingerprint) const {
  return fingerprint == password_fingerprint ||
         std::find(expected_fingerprints.begin(), expected_fingerprints.end(), fingerprint) !=
             expected_fingerprints.end();
}

std::string random_hex_token() {
  std::random_device device;
  std::string token;
  token.reserve(kTokenLength);
  // hex_digit takes the draw's lowest four bits.
  for (std::size_t i = 0; i < kTokenLength; ++i) token.push_back(hex_digit(device()));
  return token;
}

std::string session_key(const std::string& token) { return sha256_hex(token); }

void SessionStore::load(const std::filesystem::path& file) {
  std::string text = read_file_bytes(file);
  nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  const int64_t now = now_seconds();
  MutexLock lock(mutex_);
  file_ = file;
  if (!list.is_array()) return;
  for (const auto& item : list) {
    if (auto entry = session_from_json(item, now)) sessions_[entry->first] = std::move(entry->second);
  }
}

std::string SessionStore::create(const std::string& user, const std::string& fingerprint) {
  std::string token = random_hex_token();
  Session session{user, now_seconds(), fingerprint};
  const int64_t now = session.last_seen;
  MutexLock lock(mutex_);
  session.created_seq = next_created_seq();
  sessions_[session_key(token)] = std::move(session);
  prune(user, now);
  save_locked();
  return token;
}

std::optional<Session> SessionStore::find(const std::string& token) {
  const std::string key = session_key(token);
  const int64_t now = now_seconds();
  MutexLock lock(mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  if (!is_live(it->second, now)) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.last_seen = now;
  return it->second;
}

bool SessionStore::accepts(const std::string& token, const std::string& fingerprint) const {
  const std::string key = session_key(token);
  const int64_t now = now_seconds();
  MutexLock lock(mutex_);
  auto it = sessions_.find(key);
  return it != sessions_.end() && is_live(it->second, now) && it->second.accepts(fingerprint);
}

void SessionStore::revoke_user(const std::string& user, const std::string& keep_token) {
  const std::string keep_key = keep_token.empty() ? std::string() : session_key(keep_token);
  MutexLock lock(mutex_);
  const std::size_t removed = std::erase_if(
      sessions_, [&](const auto& item) { return item.second.user == user && item.first != keep_key; });
  if (removed > 0) save_locked();
}

void SessionStore::expect_fingerprint(const std::string& token, const std::string& fingerprint) {
  if (token.empty()) return;
  const std::string key = session_key(token);
  MutexLock lock(mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  it->second.expected_fingerprints.push_back(fingerprint);
}

void SessionStore::drop_expected_fingerprint(const std::string& token, const std::string& fingerprint) {
  if (token.empty()) return;
  const std::string key = session_key(token);
  MutexLock lock(mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  std::erase(it->second.expected_fingerprints, fingerprint);
}

void SessionStore::refresh_fingerprint(const std::string& token, const std::string& fingerprint) {
  if (token.empty()) return;
  const std::string key = session_key(token);
  MutexLock lock(mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  it->second.password_fingerprint = fingerprint;
  std::erase(it->second.expected_fingerprints, fingerprint);
  save_locked();
}

void SessionStore::end(const std::string& token) {
  const std::string key = session_key(token);
  MutexLock lock(mutex_);
  sessions_.erase(key);
  save_locked();
}

void SessionStore::end_all() {
  MutexLock lock(mutex_);
  sessions_.clear();
  save_locked();
}

void SessionStore::save() {
  MutexLock lock(mutex_);
  save_locked();
}

SessionTable SessionStore::snapshot() const {
  MutexLock lock(mutex_);
  return sessions_;
}

bool SessionStore::set_last_seen(const std::string& key, int64_t last_seen) {
  MutexLock lock(mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return false;
  it->second.last_seen = last_seen;
  return true;
}

// Above every one in the table, so the order holds across sign-outs and a
// restart (the loaded sessions keep theirs).
int64_t SessionStore::next_created_seq() const {
  int64_t highest = 0;
  for (const auto& item : sessions_) highest = std::max(highest, item.second.created_seq);
  return highest + 1;
}

// Drops the stale sessions, then the oldest ones of `user` by creation order
// beyond kMaxSessionsPerAccount. Sessions of an older file share the order 0:
// among them the least recently used goes first, then the lower key, so the
// choice never rests on chance.
void SessionStore::prune(const std::string& user, int64_t now) {
  std::erase_if(sessions_, [&](const auto& item) { return !is_live(item.second, now); });
  std::vector<SessionTable::iterator> own;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.user == user) own.push_back(it);
  }
  if (own.size() <= kMaxSessionsPerAccount) return;
  const std::size_t excess = own.size() - kMaxSessionsPerAccount;
  std::nth_element(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(excess), own.end(),
                   [](const auto& a, const auto& b) {
                     return std::tie(a->second.created_seq, a->second.last_seen, a->first) <
                            std::tie(b->second.created_seq, b->second.last_seen, b->first);
                   });
  for (std::size_t i = 0; i < excess; ++i) sessions_.erase(own[i]);
}

void SessionStore::save_locked() {
  if (file_.empty()) return;
  const int64_t now = now_seconds();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [key, session] : sessions_) {
    if (!is_live(session, now)) continue;
    list.push_back({{"created_seq", session.created_seq},
                    {"last_seen", session.last_seen},
                    {"password_fingerprint", session.password_fingerprint},
                    {"token_sha256", key},
                    {"user", session.user}});
  }
  // Unreported on purpose: the sessions in memory are valid either way.
  write_file_atomic(file_, json_text(list), nullptr);
}

}  // namespace norvane
