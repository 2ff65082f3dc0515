// Making, listing and restoring backups.
#include "core/backup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "core/backup_dao.h"
#include "core/error.h"
#include "core/text.h"
#include "platform/platform.h"

namespace norvane {

namespace {

namespace fs = std::filesystem;

constexpr char kBackupsFolder[] = "backups";
constexpr std::string_view kBackupPrefix = "norvane-";
constexpr std::string_view kBackupExtension = ".db";
constexpr char kEmptyKind[] = "auto";
constexpr char kPreRestoreKind[] = "pre-restore";
constexpr std::string_view kJournalSuffix = "-journal";
// A backup being written: "norvane-backup-<process id>-<n>.tmp", which the
// list never shows and a start of the server removes once its writer has
// ended.
constexpr std::string_view kTempPrefix = "norvane-backup-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr const char* kRequiredTables[] = {"device", "app_user", "app_setting", "schema_migration"};
// The digits of backup_timestamp: "%Y%m%d" and "%H%M%S".
constexpr std::size_t kDateDigits = 8;
constexpr std::size_t kTimeDigits = 6;

// The copy of a damaged ledger: "damaged-<timestamp>-devicedb.db".
constexpr std::string_view kDamagedPrefix = "damaged-";
// The files of a ledger beside it: its log, copied aside with it, and the
// log's index, which SQLite rebuilds from the log.
constexpr std::string_view kLogSuffix = "-wal";
constexpr std::string_view kLogIndexSuffix = "-shm";
// The backup's copy before it takes the ledger's place.
constexpr std::string_view kIncomingSuffix = ".restoring";

constexpr char kBadNameMessage[] = "非法的备份文件名";
constexpr char kEmptyBackupMessage[] = "备份文件是空的，不是完整的备份";
constexpr char kDamagedBackupMessage[] = "备份文件已损坏或不是 Norvane 数据库，无法恢复";
constexpr char kFailedCheckMessage[] = "备份完整性检查失败: ";
constexpr char kCannotOpenMessage[] = "无法打开备份文件: ";
constexpr char kUnfitRowsMessage[] = "备份中的数据不符合台账的规则，无法恢复";

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool is_kind_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` starts with `count` digits.
bool digits_at(std::string_view text, std::size_t count) {
  if (text.size() < count) return false;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(count), is_digit);
}

fs::path ensure_backups_dir(const fs::path& data_dir) {
  fs::path dir = backups_dir(data_dir);
  if (auto ec = platform::create_private_dirs(dir)) {
    throw AppError(err::kBackupFailed, "无法创建备份目录: " + ec.message());
  }
  return dir;
}

void remove_quietly(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

// An empty temporary file of this process (0600, made exclusively, so that
// another process's file is never taken over). One of the same name can
// only be left by an ended process that had this id.
fs::path create_temp_file(const fs::path& dir) {
  static std::atomic<std::uint64_t> counter{0};
  const fs::path temp = dir / (std::string(kTempPrefix) + std::to_string(platform::process_id()) + "-" +
                               std::to_string(counter.fetch_add(1)) + std::string(kTempSuffix));
  std::error_code ec = platform::create_new_private_file(temp);
  if (ec == std::errc::file_exists) {
    remove_quietly(fs::path(temp.string() + std::string(kJournalSuffix)));
    remove_quietly(temp);
    ec = platform::create_new_private_file(temp);
  }
  if (ec == std::errc::no_space_on_device) throw disk_full_error();
  if (ec) throw AppError(err::kBackupFailed, "无法创建备份文件: " + ec.message());
  return temp;
}

fs::path candidate_name(const fs::path& dir, const std::string& kind, int n) {
  std::string name = std::string(kBackupPrefix) + backup_timestamp() + "-" + kind;
  if (n > 1) name += "-" + std::to_string(n);
  return dir / (name + std::string(kBackupExtension));
}

// Moves the finished file under the first free backup name, never over an
// existing one (another process may have finished a backup of the same
// second meanwhile).
fs::path move_into_place(const fs::path& temp, const fs::path& dir, const std::string& kind) {
  for (int n = 1;; ++n) {
    const fs::path file = candidate_name(dir, kind, n);
    if (entry_exists(file)) continue;
    std::error_code ec = platform::rename_no_replace(temp, file);
    if (!ec) return file;
    if (ec != std::errc::file_exists) throw AppError(err::kBackupFailed, "无法保存备份文件: " + ec.message());
  }
}

// Lets `copy` fill a temporary file, flushes it to disk and only then gives
// it its backup name, so that a backup interrupted at any point (a killed
// process, a full disk) never appears under a name the list shows. A failed
// copy removes the temporary file.
fs::path write_backup_file(const fs::path& dir, const std::string& kind,
                           const std::function<void(const std::string&)>& copy) {
  const fs::path temp = create_temp_file(dir);
  try {
    copy(platform::utf8_from_path(temp));
    if (auto ec = platform::sync_file(temp)) {
      if (ec == std::errc::no_space_on_device) throw disk_full_error();
      throw AppError(err::kBackupFailed, "无法保存备份文件: " + ec.message());
    }
    const fs::path file = move_into_place(temp, dir, kind);
    // The backup is complete either way; only a crash right now could lose
    // its name.
    (void)platform::sync_dir(dir);
    return file;
  } catch (...) {
    remove_quietly(temp);
    remove_quietly(fs::path(temp.string() + std::string(kJournalSuffix)));
    throw;
  }
}

[[noreturn]] void throw_damaged() { throw AppError(err::kBadBackup, kDamagedBackupMessage); }

// Refuses, with "bad_backup", every file that is not a complete ledger:
// not a regular file, empty, not a database, damaged, without a table or a
// column the copy reads, or failing the integrity check (whose first answer
// the message carries); and with "backup_invalid" a file that cannot be
// opened.
void check_backup_file(const fs::path& file) {
  std::error_code ec;
  // Only a regular file (links followed) is ever opened: opening a FIFO
  // waits for a writer that never comes, and a device is no backup.
  if (!fs::is_regular_file(file, ec)) throw_damaged();
  if (fs::file_size(file, ec) == 0 && !ec) throw AppError(err::kBadBackup, kEmptyBackupMessage);
  std::unique_ptr<ReadOnlyConnection> conn;
  try {
    conn = std::make_unique<ReadOnlyConnection>(file, false);
  } catch (const AppError& e) {
    throw AppError(err::kBackupInvalid, kCannotOpenMessage + std::string(e.what()));
  }
  BackupDao dao;
  std::string result;
  try {
    for (const char* table : kRequiredTables) {
      if (!dao.has_table(conn->tx(), table)) throw AppError(err::kBadBackup, std::string("备份缺少表 ") + table);
    }
    const std::string table = dao.first_table_missing_columns(conn->tx());
    if (!table.empty()) throw AppError(err::kBadBackup, "备份中的表 " + table + " 缺少恢复所需的列");
    result = dao.integrity_check(conn->tx());
  } catch (const AppError& e) {
    if (e.is(err::kBadBackup)) throw;
    throw_damaged();
  }
  if (result != "ok") throw AppError(err::kBadBackup, kFailedCheckMessage + result);
}

// The process id in a temporary backup's name (with or without the journal
// suffix); 0 when the name is not one.
int64_t temp_owner(std::string_view name) {
  if (name.ends_with(kJournalSuffix)) name.remove_suffix(kJournalSuffix.size());
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return 0;
  name = name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || !digits_at(name, dash)) return 0;
  const std::string_view rest = name.substr(dash + 1);
  if (rest.empty() || !digits_at(rest, rest.size())) return 0;
  try {
    return std::stoll(std::string(name.substr(0, dash)));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

fs::path backups_dir(const fs::path& data_dir) { return data_dir / kBackupsFolder; }

std::string sanitize_backup_kind(std::string_view kind) {
  if (kind.empty()) return kEmptyKind;
  std::string out(kind);
  for (char& c : out) {
    if (!is_kind_byte(static_cast<unsigned char>(c))) c = '-';
  }
  return out;
}

BackupEntry create_backup(Db& db, const fs::path& data_dir, std::string_view kind) {
  const fs::path dir = ensure_backups_dir(data_dir);
  const std::string clean_kind = sanitize_backup_kind(kind);
  fs::path file;
  // Under the writer's hold, so that the copy holds exactly the committed
  // state and two backups of this process never run at once.
  db.with_writer([&](Tx& writer) {
    file = write_backup_file(dir, clean_kind, [&](const std::string& target) { BackupDao().vacuum_into(writer, target); });
  });
  return backup_entry_from_path(file);
}

BackupEntry backup_entry_from_path(const fs::path& file) {
  BackupEntry entry;
  entry.name = platform::utf8_from_path(file.filename());
  entry.path = platform::utf8_from_path(file);
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  entry.size = ec ? 0 : static_cast<int64_t>(size);
  const auto written = fs::last_write_time(file, ec);
  if (!ec) {
    const auto at = std::chrono::file_clock::to_sys(written);
    entry.modified = local_time_text(std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(at)));
  }
  return entry;
}

std::vector<BackupEntry> list_backups(const fs::path& data_dir) {
  std::vector<BackupEntry> out;
  std::error_code ec;
  fs::directory_iterator it(backups_dir(data_dir), ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;
    if (!is_backup_name(platform::utf8_from_path(entry.path().filename()))) continue;
    BackupEntry backup = backup_entry_from_path(entry.path());
    // No database is empty: a file of no bytes was never a backup.
    if (backup.size == 0) continue;
    out.push_back(std::move(backup));
  }
  std::sort(out.begin(), out.end(), [](const BackupEntry& a, const BackupEntry& b) { return a.modified > b.modified; });
  return out;
}

namespace {

// The backup file of this name, once it has passed every check.
fs::path checked_backup(const fs::path& data_dir, std::string_view name) {
  if (!is_backup_name(name)) throw AppError(err::kBadBackup, kBadNameMessage);
  const fs::path file = backups_dir(data_dir) / platform::path_from_utf8(name);
  if (!entry_exists(file)) throw AppError(err::kNotFound, "备份不存在");
  check_backup_file(file);
  return file;
}

// A byte-for-byte copy into a new file, flushed to disk.
void copy_flushed(const fs::path& from, const fs::path& to, const char* what) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (!ec) ec = platform::sync_file(to);
  if (!ec) return;
  remove_quietly(to);
  if (ec == std::errc::no_space_on_device) throw disk_full_error();
  throw AppError(err::kBackupFailed, std::string(what) + ": " + ec.message());
}

fs::path with_suffix(const fs::path& file, std::string_view suffix) {
  fs::path out = file;
  out += platform::path_from_utf8(suffix);
  return out;
}

}  // namespace

void restore_backup(Db& db, const fs::path& data_dir, std::string_view name) {
  const fs::path file = checked_backup(data_dir, name);
  if (db.damaged()) throw db.damage_error();

  const fs::path dir = ensure_backups_dir(data_dir);
  bool copying = false;
  db.with_writer([&](Tx& writer) {
    try {
      BackupDao().copy_from(writer, platform::utf8_from_path(file), [&] {
        // The writer's immediate transaction keeps every other writer out,
        // so this snapshot is exactly what the copy replaces.
        write_backup_file(dir, kPreRestoreKind, [&](const std::string& target) {
          ReadOnlyConnection snapshot(db.path(), true);
          BackupDao().vacuum_into(snapshot.tx(), target);
        });
        copying = true;
      });
    } catch (const AppError& e) {
      // Past the safety copy, only the backup's rows can fail the copy (a
      // name too long for the ledger's rules, two accounts of one name)
      // unless the disk is full or the ledger is damaged.
      if (!copying || is_disk_full(e) || is_ledger_damaged(e)) throw;
      throw AppError(err::kBadBackup, kUnfitRowsMessage);
    }
  });
}

bool is_backup_name(std::string_view name) {
  if (!name.starts_with(kBackupPrefix) || !name.ends_with(kBackupExtension)) return false;
  std::string_view rest = name.substr(kBackupPrefix.size(), name.size() - kBackupPrefix.size() - kBackupExtension.size());
  if (!digits_at(rest, kDateDigits) || rest.size() <= kDateDigits || rest[kDateDigits] != '-') return false;
  rest.remove_prefix(kDateDigits + 1);
  if (!digits_at(rest, kTimeDigits) || rest.size() <= kTimeDigits + 1 || rest[kTimeDigits] != '-') return false;
  rest.remove_prefix(kTimeDigits + 1);
  return std::all_of(rest.begin(), rest.end(), [](char c) { return is_kind_byte(static_cast<unsigned char>(c)); });
}

void remove_backup_leftovers(const fs::path& data_dir) {
  std::error_code ec;
  fs::directory_iterator it(backups_dir(data_dir), ec);
  if (ec) return;
  const int64_t self = platform::process_id();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = platform::utf8_from_path(it->path().filename());
    const int64_t owner = temp_owner(name);
    if (owner != 0) {
      // This process has no backup under way yet; a file of its id was left
      // by an ended process that had the same id.
      if (owner == self || !platform::process_alive(owner)) remove_quietly(it->path());
      continue;
    }
    // An earlier program wrote backups in place under their final names: a
    // name beside its own journal, or an empty one, is a copy it never
    // completed.
    if (is_backup_name(name)) {
      std::error_code size_ec;
      if (fs::is_regular_file(it->path(), size_ec) && fs::file_size(it->path(), size_ec) == 0 && !size_ec) {
        remove_quietly(it->path());
      }
      continue;
    }
    if (name.ends_with(kJournalSuffix) && is_backup_name(std::string_view(name).substr(0, name.size() - kJournalSuffix.size()))) {
      fs::path file = it->path();
      file.replace_filename(platform::path_from_utf8(name.substr(0, name.size() - kJournalSuffix.size())));
      remove_quietly(file);
      remove_quietly(it->path());
    }
  }
}

std::string damaged_ledger_message(const fs::path& data_dir) {
  std::string message = "台账数据库文件已损坏：" + platform::utf8_from_path(data_dir / kLedgerFileName) +
                        "\n已停止保存任何修改，损坏的文件保持原样。";
  const std::vector<BackupEntry> backups = list_backups(data_dir);
  if (backups.empty()) {
    return message + "\n备份文件夹里没有备份，无法恢复：请不要删除或改动 devicedb.db 及其 -wal 文件，交给技术人员从中挽救数据。";
  }
  const BackupEntry& newest = backups.front();
  return message + "\n最新的备份是 " + newest.name + "（" + newest.modified +
         "）。恢复方法：关闭 Norvane，在命令行运行\n  norvane-server --data-dir \"" + platform::utf8_from_path(data_dir) +
         "\" --restore " + newest.name + "\n恢复前会先把损坏的文件原样另存到 backups 文件夹。";
}

void check_ledger(const Db& db) {
  db.read([](Tx& tx) {
    if (BackupDao().quick_check(tx) != "ok") throw AppError(err::kLedgerDamaged, kLedgerDamagedMessage);
  });
}

fs::path restore_over_damaged_ledger(const fs::path& data_dir, std::string_view name) {
  const fs::path file = checked_backup(data_dir, name);
  const fs::path dir = ensure_backups_dir(data_dir);
  const fs::path ledger = data_dir / kLedgerFileName;
  const fs::path log = with_suffix(ledger, kLogSuffix);

  fs::path aside;
  for (int n = 1;; ++n) {
    std::string aside_name = std::string(kDamagedPrefix) + backup_timestamp() + "-";
    if (n > 1) aside_name += std::to_string(n) + "-";
    aside = dir / (aside_name + kLedgerFileName);
    if (!entry_exists(aside) && !entry_exists(with_suffix(aside, kLogSuffix))) break;
  }
  copy_flushed(ledger, aside, "无法另存损坏的台账文件");
  if (entry_exists(log)) copy_flushed(log, with_suffix(aside, kLogSuffix), "无法另存损坏的台账日志文件");

  const fs::path incoming = with_suffix(ledger, kIncomingSuffix);
  remove_quietly(incoming);
  copy_flushed(file, incoming, "无法复制备份文件");
  // The log and its index belong to the damaged file: left beside the
  // backup's copy, SQLite would apply the old log to it. They go first, so
  // that no moment has the copy beside them.
  std::error_code ec;
  for (const std::string_view suffix : {kLogSuffix, kLogIndexSuffix}) {
    fs::remove(with_suffix(ledger, suffix), ec);
    if (ec) {
      remove_quietly(incoming);
      throw AppError(err::kBackupFailed, "无法移走损坏的台账日志文件: " + ec.message());
    }
  }
  if (auto replace_ec = platform::replace_file(incoming, ledger)) {
    remove_quietly(incoming);
    throw AppError(err::kBackupFailed, "无法用备份替换损坏的台账文件: " + replace_ec.message());
  }
  (void)platform::sync_dir(data_dir);
  return aside;
}

void copy_from_backup(const fs::path& file, Tx& writer) { BackupDao().copy_from(writer, platform::utf8_from_path(file), {}); }

}  // namespace norvane
