// The instance lock file and the database's in-use marker.
#include "server/instance_lock.h"

#include <cstdint>

#include "core/text.h"
#include "platform/platform.h"

namespace norvane {

namespace {

// The lock is held on byte 0 and the holder text starts at byte 1, so a refused process can read
// the text while byte 0 stays locked by the other process.
constexpr std::int64_t kLockedByte = 0;
constexpr std::int64_t kTextOffset = 1;
// How much of a holder's text a refused server shows.
constexpr std::size_t kMaxHolderTextBytes = 511;

// display_path tests the UNC prefix first, because the plain prefix is also the start of the UNC
// prefix.
constexpr char kExtendedPrefix[] = "\\\\?\\";
constexpr char kExtendedUncPrefix[] = "\\\\?\\UNC\\";

// The refusal of a folder whose lock file cannot be opened for writing: the
// folder is not in use, it cannot be written.
std::string unwritable_dir_message(const std::filesystem::path& dir, const std::filesystem::path& file,
                                   std::error_code ec) {
  std::string why;
  if (ec == std::errc::read_only_file_system) {
    why = "所在磁盘是只读的";
  } else if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    why = "没有写入权限";
  } else {
    why = "无法创建实例锁文件 " + platform::utf8_from_path(file) + "：" + ec.message();
  }
  return "数据目录无法写入：" + display_path(platform::utf8_from_path(dir)) + "（" + why +
         "）\n请检查该文件夹的权限和所在磁盘，或用 --data-dir 指定一个可写的目录。";
}

}  // namespace

// release_instance_lock resets each handle to kNoFile, so an explicit release followed by this
// destructor closes nothing twice.
InstanceLock::~InstanceLock() { release_instance_lock(*this); }

std::filesystem::path canonical_dir_path(const std::filesystem::path& dir, std::error_code& ec) {
  // canonical fails for a path that does not exist; weakly_canonical then resolves the part that
  // does exist, and when both fail the path is used as given. ec keeps canonical's error for the
  // caller.
  auto resolved = std::filesystem::canonical(dir, ec);
  if (!ec) return resolved;
  std::error_code weak_ec;
  auto weak = std::filesystem::weakly_canonical(dir, weak_ec);
  return weak_ec ? dir : weak;
}

std::string display_path(const std::string& text) {
  const std::string unc = kExtendedUncPrefix;
  const std::string extended = kExtendedPrefix;
  // "\\?\UNC\host\share" is shown as "\\host\share", and "\\?\C:\data" as "C:\data".
  if (text.compare(0, unc.size(), unc) == 0) return "\\\\" + text.substr(unc.size());
  if (text.compare(0, extended.size(), extended) == 0) return text.substr(extended.size());
  return text;
}

std::string lock_holder_text() {
  return "PID " + std::to_string(platform::process_id()) + "，启动于 " + now_local_text();
}

std::string instance_lock_conflict_message(const std::filesystem::path& canonical_dir, const std::string& holder) {
  return "数据目录已被另一个 Norvane 进程占用：" + display_path(platform::utf8_from_path(canonical_dir)) + "\n" + "占用者: " +
         (holder.empty() ? std::string("未知（锁文件无内容）") : holder) + "\n" +
         "如果确认没有其他实例，请先结束该进程；不要删除 devicedb.db 或 -wal/-shm。";
}

std::unique_ptr<InstanceLock> acquire_instance_lock(const std::filesystem::path& data_dir, std::string* message,
                                                    bool* in_use) {
  // Cleared first, so every failure except a lock held by another process reports false.
  if (in_use) *in_use = false;
  // The folder must exist before it can be resolved and before the lock file can be opened in it.
  if (auto ec = platform::create_private_dirs(data_dir)) {
    if (message) *message = "无法创建数据目录: " + platform::utf8_from_path(data_dir) + "（" + ec.message() + "）";
    return nullptr;
  }
  std::error_code canonical_ec;
  auto dir = canonical_dir_path(data_dir, canonical_ec);

  auto lock = std::make_unique<InstanceLock>();
  lock->path = dir / kLockFileName;
  lock->content = lock_holder_text();

  std::error_code open_ec;
  int file = platform::open_lock_file(lock->path, &open_ec);
  if (file == platform::kNoFile) {
    if (message) *message = unwritable_dir_message(dir, lock->path, open_ec);
    return nullptr;
  }
  // A failed byte lock means another process holds the folder; its text, at most 511 bytes, is
  // read for the message, and this handle is closed because it is not kept.
  if (!platform::try_lock_byte(file, kLockedByte)) {
    std::string holder = platform::read_file_from(file, kTextOffset, kMaxHolderTextBytes);
    platform::close_file(file);
    if (message) *message = instance_lock_conflict_message(dir, holder);
    if (in_use) *in_use = true;
    return nullptr;
  }
  lock->file = file;
  // The holder text is written only after byte 0 is locked, so a process that was refused never
  // overwrites the text of the one holding the lock.
  platform::rewrite_file_from(file, kTextOffset, lock->content);
  return lock;
}

bool claim_db_mutex(InstanceLock& lock, const std::filesystem::path& db_file, std::string* message) {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // When the file's identity cannot be read, the claim succeeds but no marker is taken.
  if (!platform::file_identity(db_file, &device, &inode)) return true;
  bool held_elsewhere = false;
  // The marker is keyed by device and inode rather than by path, so two data folders that reach
  // the same database file through different paths collide here.
  int marker = platform::mark_file_in_use(device, inode, &held_elsewhere);
  if (held_elsewhere) {
    if (message) {
      *message = "数据库文件已被另一个 Norvane 进程以另一个路径打开：" + platform::utf8_from_path(db_file) +
                 "\n请确认只有一个 server 在写这个库；不要同时用两个 --data-dir 指向同一份 devicedb.db。";
    }
    return false;
  }
  // Kept on the lock so that release_instance_lock closes it together with the lock file.
  lock.db_mutex = marker;
  return true;
}

void rewrite_lock_content(InstanceLock& lock, const std::string& text) {
  lock.content = text;
  // content is updated even when no file is open, so the lock keeps the latest text in either
  // case.
  if (lock.file != platform::kNoFile) platform::rewrite_file_from(lock.file, kTextOffset, text);
}

void release_instance_lock(InstanceLock& lock) {
  if (lock.file != platform::kNoFile) {
    // Byte 0 is unlocked before the handle is closed; resetting each handle to kNoFile makes a
    // second release do nothing.
    platform::unlock_byte(lock.file, kLockedByte);
    platform::close_file(lock.file);
    lock.file = platform::kNoFile;
  }
  if (lock.db_mutex != platform::kNoFile) {
    platform::close_file(lock.db_mutex);
    lock.db_mutex = platform::kNoFile;
  }
}

}  // namespace norvane
