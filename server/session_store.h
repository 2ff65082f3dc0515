// The session table of one server and its file "sessions.json", behind the
// one mutex that guards both; and the random tokens that name sessions.
//
// A token is 24 lowercase hexadecimal digits, each from its own draw of the
// system's random device. The same function makes the server's local sign-in
// token at start, and the first 16 digits of another token name the server
// in the heartbeat row.
//
// The table is keyed by the SHA-256 digest of a token (session_key), never
// by the token itself, and so is the file: whoever reads the file cannot sign
// in with it. A session is live while it was used within the last 12 hours;
// every lookup of a live session refreshes it in memory only, a stale one is
// dropped when it is presented or when a session is created. A user keeps at
// most kMaxSessionsPerAccount sessions: a new one beyond them ends the oldest
// by creation order, so the newest kMaxSessionsPerAccount always survive
// however close together they were made.
//
// The file is written whole (temporary file, then rename; mode 0600) on
// creation, an ending, a revocation that removed something and a new
// fingerprint, and read once at start. Failures to write it are not
// reported: the table in memory stays right. A store that has loaded no file
// writes none. Expected fingerprints (below) are not written: they last no
// longer than the request that set them.
//
// Every member may be called from any thread. The mutex is held for every
// touch of the table and through the writing of the file; no other lock is
// taken under it, and it is never held during a database call (the store
// makes none).
#ifndef NORVANE_SERVER_SESSION_STORE_H_
#define NORVANE_SERVER_SESSION_STORE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/thread_annotations.h"

namespace norvane {

inline constexpr std::size_t kTokenLength = 24;
// A session unused for longer than this is stale (12 hours).
inline constexpr int64_t kSessionIdleSeconds = 43200;
inline constexpr std::size_t kMaxSessionsPerAccount = 20;
inline constexpr char kSessionsFileName[] = "sessions.json";

// The value of the session table.
struct Session {
  std::string user;                  // the account's user name
  int64_t last_seen = 0;             // seconds since 1970-01-01 UTC of the last use
  std::string password_fingerprint;  // of the account's password hash at sign-in
  // Creation order: above every session in the table when it was made; 0 for
  // a session read from a file written before the order was kept.
  int64_t created_seq = 0;
  // Of the passwords that changes made through this very session are
  // committing: each counts as well from just before its change commits
  // until the change has ended (SessionStore::expect_fingerprint).
  std::vector<std::string> expected_fingerprints{};

  // Whether the session counts for an account whose password hash has this
  // fingerprint.
  bool accepts(const std::string& fingerprint) const;
};

// session_key(token) -> session.
using SessionTable = std::map<std::string, Session>;

// Throws std::runtime_error (std::system_error is one) when the random
// device cannot be opened or read.
std::string random_hex_token();

// The key of a token in the session table and in "sessions.json".
std::string session_key(const std::string& token);

class SessionStore {
 public:
  SessionStore() = default;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Reads the file into the table, once at start, and writes it from now on;
  // anything unreadable means no sessions.
  void load(const std::filesystem::path& file) NORVANE_EXCLUDES(mutex_);

  // Adds a session of the user (with last_seen = now, the fingerprint as
  // given and the next creation order), drops the stale sessions and the
  // user's oldest ones beyond kMaxSessionsPerAccount, saves the file and
  // returns the new token.
  std::string create(const std::string& user, const std::string& fingerprint) NORVANE_EXCLUDES(mutex_);

  // The live session of the token (refreshed by this call), or nothing; a
  // stale one is erased. Never saves.
  std::optional<Session> find(const std::string& token) NORVANE_EXCLUDES(mutex_);

  // Whether the token has a live session that accepts the fingerprint
  // (Session::accepts) as the table holds it now; nothing refreshed.
  bool accepts(const std::string& token, const std::string& fingerprint) const NORVANE_EXCLUDES(mutex_);

  // Ends every session of the user except the one of keep_token ("" keeps
  // none); saves the file when something was removed.
  void revoke_user(const std::string& user, const std::string& keep_token) NORVANE_EXCLUDES(mutex_);

  // The session of the token accepts the fingerprint as well as its own
  // until refresh_fingerprint makes it its own or drop_expected_fingerprint
  // gives it up. For a change of the account's password made through this
  // session, just before the change commits: from then on the table holds
  // the session accepting whichever of the two passwords the account has,
  // so a request of the session that reads the account and then asks the
  // table (session_account, server/sessions.h) is never refused on account
  // of the change. Nothing when the token has no session; never saves.
  void expect_fingerprint(const std::string& token, const std::string& fingerprint) NORVANE_EXCLUDES(mutex_);

  // The session of the token no longer expects the fingerprint (its change
  // failed before it committed); never saves.
  void drop_expected_fingerprint(const std::string& token, const std::string& fingerprint) NORVANE_EXCLUDES(mutex_);

  // Gives the session of the token a new password fingerprint, no longer
  // merely expected, and saves the file; nothing when the token has no
  // session.
  void refresh_fingerprint(const std::string& token, const std::string& fingerprint) NORVANE_EXCLUDES(mutex_);

  // Ends the session of the token, if any, and saves the file either way.
  void end(const std::string& token) NORVANE_EXCLUDES(mutex_);

  // Ends every session and saves the file.
  void end_all() NORVANE_EXCLUDES(mutex_);

  // Writes the file from the live sessions.
  void save() NORVANE_EXCLUDES(mutex_);

  // A copy of the whole table as it is, nothing refreshed or dropped.
  SessionTable snapshot() const NORVANE_EXCLUDES(mutex_);

  // Sets the last use of the session under the key, without saving; false
  // when the key has none. For tests that age a session.
  bool set_last_seen(const std::string& key, int64_t last_seen) NORVANE_EXCLUDES(mutex_);

 private:
  int64_t next_created_seq() const NORVANE_REQUIRES(mutex_);
  void prune(const std::string& user, int64_t now) NORVANE_REQUIRES(mutex_);
  void save_locked() NORVANE_REQUIRES(mutex_);

  mutable Mutex mutex_;
  SessionTable sessions_ NORVANE_GUARDED_BY(mutex_);
  std::filesystem::path file_ NORVANE_GUARDED_BY(mutex_);  // empty: write nothing
};

}  // namespace norvane

#endif  // NORVANE_SERVER_SESSION_STORE_H_
