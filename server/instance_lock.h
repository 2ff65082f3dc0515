// The instance lock file and the database's in-use marker: two of the three
// guards that let only one server use a data directory and its database.
//
// The lock file norvane.lock lies in the canonical form of the data
// directory (symbolic links resolved, so every way of naming the folder
// meets the same file). Byte 0 is locked exclusively for the server's whole
// life and never written; from byte 1 the file holds UTF-8 text naming the
// holder: "PID <pid>，启动于 <local time>", after the bind followed by
// "，监听 <host>:<port>". A refused second server reads that text and names
// the holder. The file is never deleted; an unlocked file means a free
// directory whatever its text says.
//
// The in-use marker is the database file's identity on this computer
// (platform::mark_file_in_use: on Linux a file "Norvane-Db-<st_dev>-<st_ino>"
// in the user's private run-time folder, its byte 0 locked while the server
// runs; on Windows a named mutex of the volume serial and file index). It
// catches a second server that reaches the same database
// through another data directory path. devicedb.db itself is never locked
// here: SQLite's own locks live in it.
//
// Both locks belong to the open files (open-file-description locks), so
// they end when the InstanceLock is destroyed or the process ends in any
// way, and a second server in the same process is refused like one in
// another process. Acquisition runs on the starting thread only; nothing
// touches the object again until the rewrite after the bind and the release
// at stop.
#ifndef NORVANE_SERVER_INSTANCE_LOCK_H_
#define NORVANE_SERVER_INSTANCE_LOCK_H_

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/platform.h"

namespace norvane {

inline constexpr char kLockFileName[] = "norvane.lock";

class InstanceLock {
 public:
  InstanceLock() = default;
  // Releases both locks (release_instance_lock).
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  std::filesystem::path path;        // full path of the lock file
  std::string content;               // the text last written from byte 1
  int file = platform::kNoFile;      // the open lock file
  int db_mutex = platform::kNoFile;  // the open in-use marker, once claimed
};

// Takes the lock file of the data directory (created with its missing
// parents). Null when the directory cannot be held; *message (may be null)
// then says why: the directory cannot be made, the file cannot be made or
// opened for writing (a read-only disk or folder), or another server holds
// it (instance_lock_conflict_message), which alone sets *in_use (may be
// null) to true.
std::unique_ptr<InstanceLock> acquire_instance_lock(const std::filesystem::path& data_dir, std::string* message,
                                                    bool* in_use = nullptr);

// Marks the database file as in use. False only when another server already
// has it marked (*message set); true when the mark was made, and also when
// the file's identity cannot be read or the marker cannot be made (then none
// is held).
bool claim_db_mutex(InstanceLock& lock, const std::filesystem::path& db_file, std::string* message);

// Replaces the holder text after byte 0 and flushes; failures are ignored.
void rewrite_lock_content(InstanceLock& lock, const std::string& text);

// Unlocks and closes the lock file and the marker. Never fails; a second call
// does nothing.
void release_instance_lock(InstanceLock& lock);

// The directory's path with every link resolved; the weakly canonical form
// when it cannot be resolved (ec tells why).
std::filesystem::path canonical_dir_path(const std::filesystem::path& dir, std::error_code& ec);

// The text of a path for messages: an extended-length prefix "\\?\UNC\"
// becomes "\\", a prefix "\\?\" is dropped; other texts are unchanged.
std::string display_path(const std::string& text);

// "PID <pid>，启动于 <now>": the holder text before the bind.
std::string lock_holder_text();

// The refusal message that names the held directory and its holder's text
// ("未知（锁文件无内容）" when the text is empty).
std::string instance_lock_conflict_message(const std::filesystem::path& canonical_dir, const std::string& holder);

}  // namespace norvane

#endif  // NORVANE_SERVER_INSTANCE_LOCK_H_
